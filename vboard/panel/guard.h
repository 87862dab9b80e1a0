// Who may talk to the panel: a request naming exactly the loopback address
// and port served as its Host, and, when the browser sends an Origin, that
// same address as the origin. Anything else (another site's page, a name
// rebound to 127.0.0.1, "localhost") is refused.
#pragma once

#include <string>

namespace vboard {

// origin is nullptr when the request carries none.
bool panel_request_allowed(int port, const std::string& host, const std::string* origin);

}  // namespace vboard
