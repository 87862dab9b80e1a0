#include "vboard/protocol.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vboard::wire {

namespace {

void put(std::vector<uint8_t>* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(uint8_t(v >> (8 * i)));
}

uint64_t get(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

bool in(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// An absolute path or a command: not empty, no NUL, not too long.
bool name_ok(const std::vector<uint8_t>& d) {
  return !d.empty() && d.size() <= kMaxPath && std::find(d.begin(), d.end(), 0) == d.end();
}

// The largest argument a request number can describe (13 size bits).
constexpr size_t kMaxIoctlArg = 0x1fff;

bool ask_ok(const Message& m) {
  const bool no_abc = m.a == 0 && m.b == 0 && m.c == 0;
  const bool no_data = m.data.empty();
  switch (m.kind) {
    case Kind::kHello:
    case Kind::kSync:
    case Kind::kFork:
      return m.handle == 0 && no_abc && no_data;
    case Kind::kOpen:
      return m.handle == 0 && in(m.a, INT32_MIN, INT32_MAX) && m.b == 0 && m.c == 0 && name_ok(m.data) &&
             m.data[0] == '/';
    case Kind::kAccess:
      return m.handle == 0 && no_abc && name_ok(m.data) && m.data[0] == '/';
    case Kind::kSystem:
      return m.handle == 0 && no_abc && name_ok(m.data);
    case Kind::kClose:
      return no_abc && no_data;
    case Kind::kRead:
      return m.a >= 0 && m.b == 0 && m.c == 0 && no_data;
    case Kind::kWrite:
      return no_abc;
    case Kind::kIoctl:
      return in(m.a, 0, 0xffffffffLL) && in(m.b, 0, 1) && m.c == 0 && m.data.size() <= kMaxIoctlArg &&
             (m.b == 1 || no_data);
    case Kind::kIoctlSize:
      return in(m.a, 0, 0xffffffffLL) && m.b == 0 && m.c == 0 && no_data;
    case Kind::kTcflush:
      return in(m.a, 0, 2) && m.b == 0 && m.c == 0 && no_data;
    case Kind::kMmap:
      return m.a > 0 && m.b >= 0 && in(m.c, 0, 7) && no_data;
    case Kind::kError:
      return false;
  }
  return false;
}

bool answer_ok(const Message& m) {
  switch (m.kind) {
    case Kind::kOpen:
      return in(m.b, kNoDescriptor, kTerminal) && m.c == 0;
    case Kind::kError:
      return m.a < 0 && m.b == 0 && m.c == 0 && m.data.empty();
    default:
      return m.kind >= Kind::kHello && m.kind <= Kind::kFork && m.b == 0 && m.c == 0;
  }
}

}  // namespace

std::vector<uint8_t> encode(const Message& m) {
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize + m.data.size());
  put(&out, uint8_t(m.kind), 1);
  put(&out, m.handle, 4);
  for (int64_t v : {m.a, m.b, m.c}) put(&out, uint64_t(v), 8);
  put(&out, m.data.size(), 4);
  out.insert(out.end(), m.data.begin(), m.data.end());
  return out;
}

bool decode(const uint8_t* bytes, size_t n, Role role, Message* out) {
  if (n < kHeaderSize || n > kMaxMessage) return false;
  Message m;
  m.kind = Kind(bytes[0]);
  m.handle = uint32_t(get(bytes + 1, 4));
  m.a = int64_t(get(bytes + 5, 8));
  m.b = int64_t(get(bytes + 13, 8));
  m.c = int64_t(get(bytes + 21, 8));
  const size_t len = size_t(get(bytes + 29, 4));
  if (len != n - kHeaderSize) return false;
  m.data.assign(bytes + kHeaderSize, bytes + n);
  if (!(role == Role::kAsk ? ask_ok(m) : answer_ok(m))) return false;
  *out = std::move(m);
  return true;
}

bool send(int sock, const Message& m, int fd) { return send_packet(sock, encode(m), fd); }

bool send_packet(int sock, const std::vector<uint8_t>& bytes, int fd) {
  iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  msghdr h{};
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (fd >= 0) {
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  for (;;) {
    const ssize_t n = ::sendmsg(sock, &h, MSG_NOSIGNAL);
    if (n >= 0) return size_t(n) == bytes.size();
    if (errno != EINTR) return false;
  }
}

int receive(int sock, Packet* p) {
  // One byte more than any message may have, to tell a long one apart.
  if (p->buffer.size() != kMaxMessage + 1) p->buffer.resize(kMaxMessage + 1);
  p->fds.clear();
  p->truncated = false;
  p->size = 0;
  iovec iov{p->buffer.data(), p->buffer.size()};
  msghdr h{};
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  // Room for a few descriptors, so that a client that sends some has them
  // all taken and closed rather than left in flight.
  alignas(cmsghdr) char control[CMSG_SPACE(8 * sizeof(int))];
  h.msg_control = control;
  h.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(sock, &h, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -errno;
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      p->fds.push_back(fd);
    }
  }
  if (n == 0 && p->fds.empty()) return 0;
  p->truncated = (h.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || size_t(n) > kMaxMessage;
  p->size = std::min(size_t(n), kMaxMessage);
  return 1;
}

}  // namespace vboard::wire
