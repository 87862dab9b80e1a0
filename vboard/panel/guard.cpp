/*
 * Checks a request's Host and Origin against the served loopback address, and makes the panel's
 * token, compares it and finds it in a cookie header, with no state kept between calls.
 */
#include "guard.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace vboard {

bool panel_request_allowed(int port, const std::string& host, const std::string* origin) {
  const std::string served = "127.0.0.1:" + std::to_string(port);
  if (host != served) return false;
  return !origin || *origin == "http://" + served;
}

std::string new_token() {
  uint8_t bytes[16];
  size_t got = 0;
  // getrandom may be interrupted or give fewer bytes than asked, so each round goes on from what
  // has come.
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("panel: no random bytes for the token");
    got += size_t(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (uint8_t b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

bool token_matches(const std::string& token, const std::string& given) {
  // An empty token matches nothing, since an empty guess would otherwise leave diff at 0.
  if (token.empty() || given.size() != token.size()) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < token.size(); ++i) diff |= unsigned(uint8_t(token[i]) ^ uint8_t(given[i]));
  return diff == 0;
}

std::string cookie_value(const std::string& header, const std::string& name) {
  size_t at = 0;
  while (at < header.size()) {
    size_t end = header.find(';', at);
    if (end == std::string::npos) end = header.size();
    size_t first = at;
    while (first < end && header[first] == ' ') ++first;
    const size_t eq = header.find('=', first);
    // A part without its own '=' has eq at or past end and is skipped. For b in "a=1; b=2", first
    // is 5, eq 6 and end 8, which gives "2".
    if (eq < end && header.compare(first, eq - first, name) == 0) return header.substr(eq + 1, end - eq - 1);
    at = end + 1;
  }
  return "";
}

}  // namespace vboard
