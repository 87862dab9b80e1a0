// Who may talk to the panel. A request must name exactly the loopback
// address and port served as its Host, and, when the browser sends an
// Origin, that same address as the origin: anything else (another site's
// page, a name rebound to 127.0.0.1, "localhost") is refused. And it must
// carry the owner's token, in the query or in the cookie the first load
// sets: any local account can reach the port, only the owner was told the
// token.
#pragma once

#include <string>

namespace vboard {

// origin is nullptr when the request carries none.
bool panel_request_allowed(int port, const std::string& host, const std::string* origin);

// 128 random bits from the kernel, as 32 hex digits. Throws
// std::runtime_error when there is no randomness to be had.
std::string new_token();

// Compares in time that depends on the lengths only, so a guess learns
// nothing from how long its refusal took.
bool token_matches(const std::string& token, const std::string& given);

// The value of cookie `name` in a Cookie header ("a=1; b=2"), or "".
std::string cookie_value(const std::string& header, const std::string& name);

}  // namespace vboard
