// Any packet a process may send the daemon, and any the daemon may send a
// process: the decoder takes exactly the messages the encoder makes, and
// refuses the rest without reading past the packet.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vboard/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vboard::wire;
  for (Role role : {Role::kAsk, Role::kAnswer}) {
    Message m;
    if (!decode(data, size, role, &m)) continue;
    // What decodes encodes back to the same bytes, and decodes again.
    const std::vector<uint8_t> again = encode(m);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
    Message twice;
    if (!decode(again.data(), again.size(), role, &twice) || !(twice == m)) std::abort();
  }
  return 0;
}
