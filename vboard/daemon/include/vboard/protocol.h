// The messages between a daemon's machine and the processes that run on
// it. One message is one packet of a SOCK_SEQPACKET Unix socket: the packet
// boundary is the message boundary, and a descriptor the daemon hands out
// rides on the answer it belongs to. The client asks, the daemon answers
// with the same kind (or kError), one at a time.
//
// Layout, little-endian: kind u8, handle u32, a i64, b i64, c i64, data
// length u32, data. What a, b, c and data mean depends on the kind and on
// the direction (see VBOARD_WIRE_CALLS). The codec is a pure function pair; decode
// accepts exactly what encode makes, checked against the kind's rules.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vboard::wire {

// Every call a process makes on the daemon's machine, one row each: the kind
// of its messages, whether its ask names an open file, what its ask's a, b,
// c and data may hold (see Field and Data), what the answer brings, and how
// it is carried out. A `node` call is the node table's method named in its
// row, forwarded as it is: its parameters ride on the ask by their types and
// its result comes back as a (see vboard/calls.h), so beside this row and
// the method it needs only a one-line forward in RemoteNodes. An `own` call
// has plumbing of its own: a handler in the daemon (on_Name) and its side in
// RemoteNodes; its method column only names it. The kinds, the decoder's
// checks and the daemon's dispatch (which also refuses a file the connection
// does not hold) all come from these rows.
//
//  X(Name,   file,  a,         b,       c,      data,     how,  method)   answer
#define VBOARD_WIRE_CALLS(X)                                                                                  \
  X(Hello,   false, kZero,     kZero,   kZero,  kNoData,  own,  hello)    /* data = sandbox '\0' node path '\0' ...; \
                                                                             a = 1 when the board's time is virtual \
                                                                             and shared (Now, Sleep), b = timing,   \
                                                                             c = where its clock's zero is on the   \
                                                                             host's CLOCK_MONOTONIC                 */ \
  X(Open,    false, kInt,      kZero,   kZero,  kPath,    own,  open)     /* a = handle, b = Passed, data = requests */ \
  X(Close,   true,  kZero,     kZero,   kZero,  kNoData,  own,  close)    /* a = result                              */ \
  X(Read,    true,  kCount,    kZero,   kZero,  kNoData,  own,  read)     /* a = result, data = the bytes            */ \
  X(Write,   true,  kZero,     kZero,   kZero,  kBytes,   node, write)    /* a = result                              */ \
  X(Ioctl,   true,  kRequest,  kFlag,   kZero,  kArgument, own, ioctl)    /* a = result, data = the argument after   */ \
  X(Tcflush, true,  kQueue,    kZero,   kZero,  kNoData,  node, tcflush)  /* a = result                              */ \
  X(Mmap,    true,  kPositive, kCount,  kProt,  kNoData,  own,  mmap)     /* a = 0 or -errno; the client maps its own */ \
  X(Access,  false, kZero,     kZero,   kZero,  kPath,    node, access)   /* a = result                              */ \
  X(System,  false, kZero,     kZero,   kZero,  kName,    node, system)   /* a = wait status                         */ \
  X(Sync,    false, kZero,     kZero,   kZero,  kNoData,  node, sync)     /* a = 0                                   */ \
  X(Fork,    false, kZero,     kZero,   kZero,  kNoData,  own,  fork)     /* a = 0 with a connection of its own for  \
                                                                             the child, holding this one's files;   \
                                                                             or -errno                              */ \
  X(Now,     false, kZero,     kZero,   kZero,  kNoData,  own,  now)      /* a = the board's clock (a shared virtual  \
                                                                             one: see Hello)                        */ \
  X(Sleep,   false, kCount,    kZero,   kZero,  kNoData,  own,  sleep)    /* a = 0 once the board's clock has passed \
                                                                             the end of a sleep of a ns             */

// What a number of an ask may be: 0; a C int (open's flags); a count or
// offset, >= 0; a length, > 0; a 32-bit request number; 0 or 1 (an ioctl's
// argument present); a terminal queue (0-2); mapping protection bits (0-7).
enum class Field { kZero, kInt, kCount, kPositive, kRequest, kFlag, kQueue, kProt };
// What an ask's data may be: none; an absolute path; a command (a name of
// no NUL, not empty, at most kMaxPath); any bytes up to kMaxData; an ioctl
// argument (at most what a request's 13 size bits describe, none unless
// b says there is an argument).
enum class Data { kNoData, kPath, kName, kBytes, kArgument };

enum class Kind : uint8_t {
  kNone = 0,  // no call: the kinds start at 1
#define VBOARD_WIRE_KIND(name, ...) k##name,
  VBOARD_WIRE_CALLS(VBOARD_WIRE_KIND)
#undef VBOARD_WIRE_KIND
  kError,  // answer only: a = -errno; the ask was not understood
};

// Whether a call's ask names an open file of the connection.
constexpr bool names_file(Kind k) {
  constexpr bool kNamesFile[] = {
      false,
#define VBOARD_WIRE_NAMES_FILE(name, file, ...) file,
      VBOARD_WIRE_CALLS(VBOARD_WIRE_NAMES_FILE)
#undef VBOARD_WIRE_NAMES_FILE
  };
  return size_t(k) < sizeof kNamesFile && kNamesFile[size_t(k)];
}

// What the descriptor passed with an open answer stands for.
enum Passed : int64_t {
  kNoDescriptor = 0,
  kMemory = 1,    // the node's memory: the client maps it
  // a terminal: the process sets its line there (tcgetattr and tcsetattr
  // never reach a node table, in this process or any); its reads, writes,
  // flushes and ioctls come to the daemon like every other node's
  kTerminal = 2,
};

// One row of an open answer's requests: number u32, argument bytes u16,
// direction u8 (ioc::kRead, ioc::kWrite or both: which way the bytes go).
constexpr size_t kRequestRowSize = 4 + 2 + 1;
struct RequestSize {
  uint32_t number = 0;
  uint16_t size = 0;
  uint8_t dir = 0;
};
void put_request(std::vector<uint8_t>* out, const RequestSize& r);
RequestSize request_at(const uint8_t* row);

struct Message {
  Kind kind = Kind::kError;
  uint32_t handle = 0;
  int64_t a = 0, b = 0, c = 0;
  std::vector<uint8_t> data;
  bool operator==(const Message& o) const {
    return kind == o.kind && handle == o.handle && a == o.a && b == o.b && c == o.c && data == o.data;
  }
};

constexpr size_t kHeaderSize = 1 + 4 + 8 + 8 + 8 + 4;
// The most data one message carries; bigger reads and writes are cut, as a
// driver may cut them. Well under the socket's buffer, so a packet always fits.
constexpr size_t kMaxData = 64 * 1024;
constexpr size_t kMaxMessage = kHeaderSize + kMaxData;
constexpr size_t kMaxPath = 4096;

enum class Role { kAsk, kAnswer };

// A message whose data stays where it is (the caller's buffer, the packet
// it came in): what both ends use for each call, so that forwarding one
// allocates and copies nothing of its own.
struct View {
  Kind kind = Kind::kError;
  uint32_t handle = 0;
  int64_t a = 0, b = 0, c = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
};
inline View view(const Message& m) { return {m.kind, m.handle, m.a, m.b, m.c, m.data.data(), m.data.size()}; }

std::vector<uint8_t> encode(const Message& m);
// true with *out set when the bytes are exactly one well-formed message of
// that direction; false for anything else (cut short, too long, unknown
// kind, fields out of range), leaving *out untouched. A view's data points
// into bytes.
bool decode(const uint8_t* bytes, size_t n, Role role, Message* out);
bool decode(const uint8_t* bytes, size_t n, Role role, View* out);

// The message's text (a path, a command).
inline std::string text(const Message& m) { return std::string(m.data.begin(), m.data.end()); }
inline std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// --- Transport over a connected SOCK_SEQPACKET socket.

// Sends one message with an optional descriptor (-1: none), in one
// sendmsg. false when the peer is gone.
bool send(int sock, const View& m, int fd = -1);
inline bool send(int sock, const Message& m, int fd = -1) { return send(sock, view(m), fd); }
// One packet as it is (the tests send malformed ones), a descriptor along
// when fd >= 0.
bool send_packet(int sock, const std::vector<uint8_t>& bytes, int fd = -1);

// One packet as it came: its bytes, whether it was cut (longer than
// kMaxMessage, or with more descriptors than one), and every descriptor
// it carried (the receiver owns them).
struct Packet {
  std::vector<uint8_t> buffer;  // kept between packets: sized once
  size_t size = 0;
  bool truncated = false;
  std::vector<int> fds;
  const uint8_t* bytes() const { return buffer.data(); }
};
// 1 with *p filled, 0 when the peer has closed, -errno on an error.
int receive(int sock, Packet* p);

}  // namespace vboard::wire
