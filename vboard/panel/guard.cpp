#include "guard.h"

namespace vboard {

bool panel_request_allowed(int port, const std::string& host, const std::string* origin) {
  const std::string served = "127.0.0.1:" + std::to_string(port);
  if (host != served) return false;
  return !origin || *origin == "http://" + served;
}

}  // namespace vboard
