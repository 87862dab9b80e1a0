/*
 * Turns messages into packets and back, and moves those packets over a connected socket, each with
 * an optional descriptor. On the way out, the header is written in a fixed little-endian layout
 * and gathered with the caller's data into one sendmsg. On the way in, receive fills a reusable
 * Packet, and decode then checks the header against the rules for its direction: a table built
 * from the call list for asks, a switch for answers. A decoded View points into the packet's
 * buffer, so it is good only until the next receive into that Packet. Nothing here takes a lock;
 * callers sharing a socket or a Packet must take turns.
 */
#include "vboard/protocol.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vboard::wire {

namespace {

// Lowest byte first whatever the host's byte order: put(out, 0x1234, 2) writes 0x34, then 0x12.
void put(uint8_t* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = uint8_t(v >> (8 * i));
}

// The offsets are running sums of the field widths (1, 4, 8, 8, 8, 4) and end at 33, which is
// kHeaderSize; decode reads the same ones, so both must change together.
void put_header(const View& m, uint8_t* out) {
  put(out, uint8_t(m.kind), 1);
  put(out + 1, m.handle, 4);
  put(out + 5, uint64_t(m.a), 8);
  put(out + 13, uint64_t(m.b), 8);
  put(out + 21, uint64_t(m.c), 8);
  put(out + 29, m.size, 4);
}

uint64_t get(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

bool in(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// An absolute path or a command: not empty, no NUL, not too long.
bool name_ok(const View& m) {
  return m.size != 0 && m.size <= kMaxPath && std::find(m.data, m.data + m.size, 0) == m.data + m.size;
}
// name_ok has to come first: it rules out empty data before data[0] is read.
bool path_ok(const View& m) { return name_ok(m) && m.data[0] == '/'; }

// The largest argument a request number can describe (13 size bits).
constexpr size_t kMaxIoctlArg = 0x1fff;

bool field_ok(Field f, int64_t v) {
  switch (f) {
    case Field::kZero:
      return v == 0;
    case Field::kInt:
      return in(v, INT32_MIN, INT32_MAX);
    case Field::kCount:
      return v >= 0;
    case Field::kPositive:
      return v > 0;
    case Field::kRequest:
      return in(v, 0, 0xffffffffLL);
    case Field::kFlag:
      return in(v, 0, 1);
    case Field::kQueue:
      return in(v, 0, 2);
    case Field::kProt:
      return in(v, 0, 7);
  }
  return false;
}

bool data_ok(Data d, const View& m) {
  switch (d) {
    case Data::kNoData:
      return m.size == 0;
    case Data::kPath:
      return path_ok(m);
    case Data::kName:
      return name_ok(m);
    case Data::kBytes:
      // Length needs no test here, since decode has already refused packets above kMaxMessage.
      return true;
    case Data::kArgument:
      // An argument may be flagged with no bytes (b = 1, size 0), but bytes without the flag are
      // refused.
      return m.size <= kMaxIoctlArg && (m.b == 1 || m.size == 0);
  }
  return false;
}

struct AskRule {
  Kind kind;
  bool file;
  Field a, b, c;
  Data data;
};
constexpr AskRule kAskRules[] = {
#define VBOARD_WIRE_RULE(name, file, a, b, c, data, ...) {Kind::k##name, file, Field::a, Field::b, Field::c, Data::data},
    VBOARD_WIRE_CALLS(VBOARD_WIRE_RULE)
#undef VBOARD_WIRE_RULE
};

// Kinds without a row, kNone and kError among them, fall through to false. Whether a handle is
// really open is not checked here.
bool ask_ok(const View& m) {
  for (const AskRule& r : kAskRules)
    if (r.kind == m.kind)
      return (r.file || m.handle == 0) && field_ok(r.a, m.a) && field_ok(r.b, m.b) && field_ok(r.c, m.c) &&
             data_ok(r.data, m);
  return false;
}

bool answer_ok(const View& m) {
  switch (m.kind) {
    case Kind::kOpen:
      // a is left free, as it may be a handle or -errno. The data must be whole 7-byte rows, so 21
      // bytes pass as three requests and 20 are refused.
      return in(m.b, kNoDescriptor, kTerminal) && m.c == 0 && m.size % kRequestRowSize == 0;
    case Kind::kHello:
      return in(m.a, 0, 1) && in(m.b, 0, 1) && m.c >= 0;
    case Kind::kError:
      return m.a < 0 && m.b == 0 && m.c == 0 && m.size == 0;
    default:
      // The kind came from a raw byte, so this range test is what refuses values outside the enum.
      return m.kind > Kind::kNone && m.kind < Kind::kError && m.b == 0 && m.c == 0;
  }
}

}  // namespace

void put_request(std::vector<uint8_t>* out, const RequestSize& r) {
  uint8_t row[kRequestRowSize];
  put(row, r.number, 4);
  put(row + 4, r.size, 2);
  row[6] = r.dir;
  out->insert(out->end(), row, row + kRequestRowSize);
}

RequestSize request_at(const uint8_t* row) {
  return {uint32_t(get(row, 4)), uint16_t(get(row + 4, 2)), row[6]};
}

std::vector<uint8_t> encode(const Message& m) {
  std::vector<uint8_t> out(kHeaderSize + m.data.size());
  put_header(view(m), out.data());
  std::copy(m.data.begin(), m.data.end(), out.begin() + kHeaderSize);
  return out;
}

bool decode(const uint8_t* bytes, size_t n, Role role, View* out) {
  if (n < kHeaderSize || n > kMaxMessage) return false;
  View m;
  m.kind = Kind(bytes[0]);
  m.handle = uint32_t(get(bytes + 1, 4));
  m.a = int64_t(get(bytes + 5, 8));
  m.b = int64_t(get(bytes + 13, 8));
  m.c = int64_t(get(bytes + 21, 8));
  m.size = size_t(get(bytes + 29, 4));
  m.data = bytes + kHeaderSize;
  // The stated length must match exactly: a 38-byte packet has to claim 5 bytes of data.
  if (m.size != n - kHeaderSize) return false;
  if (!(role == Role::kAsk ? ask_ok(m) : answer_ok(m))) return false;
  *out = m;
  return true;
}

bool decode(const uint8_t* bytes, size_t n, Role role, Message* out) {
  View v;
  if (!decode(bytes, n, role, &v)) return false;
  *out = Message{v.kind, v.handle, v.a, v.b, v.c, std::vector<uint8_t>(v.data, v.data + v.size)};
  return true;
}

namespace {

bool send_iov(int sock, iovec* iov, int count, size_t total, int fd) {
  msghdr h{};
  h.msg_iov = iov;
  h.msg_iovlen = size_t(count);
  // Declared outside the if because h still points to it when sendmsg runs.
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
    // MSG_NOSIGNAL makes a closed peer an EPIPE error, hence false, instead of a SIGPIPE that
    // could end the process.
    const ssize_t n = ::sendmsg(sock, &h, MSG_NOSIGNAL);
    if (n >= 0) return size_t(n) == total;
    if (errno != EINTR) return false;
  }
}

}  // namespace

bool send(int sock, const View& m, int fd) {
  uint8_t header[kHeaderSize];
  put_header(m, header);
  iovec iov[2] = {{header, kHeaderSize}, {const_cast<uint8_t*>(m.data), m.size}};
  // Without data the second piece is left out, so a null data pointer is never handed over.
  return send_iov(sock, iov, m.size ? 2 : 1, kHeaderSize + m.size, fd);
}

bool send_packet(int sock, const std::vector<uint8_t>& bytes, int fd) {
  iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  return send_iov(sock, &iov, 1, bytes.size(), fd);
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
    // cmsg_len counts the header too; taking that off leaves 8 bytes for two descriptors.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      p->fds.push_back(fd);
    }
  }
  // An empty packet that carried descriptors is still reported, so that the caller gets to close
  // them.
  if (n == 0 && p->fds.empty()) return 0;
  // A packet of exactly kMaxMessage + 1 bytes fits the buffer and sets no MSG_TRUNC, so its length
  // is tested as well.
  p->truncated = (h.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || size_t(n) > kMaxMessage;
  p->size = std::min(size_t(n), kMaxMessage);
  return 1;
}

}  // namespace vboard::wire
