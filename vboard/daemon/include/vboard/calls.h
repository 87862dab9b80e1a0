// How a node call of the wire's table (how = node) rides on its messages.
// The node table's method is the call's descriptor: its parameter types say
// what the ask carries and its result what the answer brings, so that
// RemoteNodes packs the call and the daemon unpacks it and calls the same
// method on the machine's table by one rule. In order, the parameters take:
// the file (the first int of a call whose ask names one) the handle; each
// other integer the next of a, b, c; a text (std::string) the data; a
// buffer (const void*, then its size_t) the data, cut at kMaxData as a
// driver may cut a write. The result is the answer's a (0 for none).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>

#include "vboard/node_table.h"
#include "vboard/protocol.h"

namespace vboard::wire {

template <Kind K>
struct Call;  // defined for the node calls only

#define VBOARD_WIRE_CALL_own(...)
#define VBOARD_WIRE_CALL_node(name, file, a, b, c, data, method)   \
  template <>                                                       \
  struct Call<Kind::k##name> {                                      \
    static constexpr bool kFile = file;                             \
    static constexpr Field kFields[3] = {Field::a, Field::b, Field::c}; \
    static constexpr Data kData = Data::data;                       \
    static constexpr auto kMethod = &NodeTable::method;             \
  };
#define VBOARD_WIRE_CALL(name, file, a, b, c, data, how, method) \
  VBOARD_WIRE_CALL_##how(name, file, a, b, c, data, method)
VBOARD_WIRE_CALLS(VBOARD_WIRE_CALL)
#undef VBOARD_WIRE_CALL
#undef VBOARD_WIRE_CALL_node
#undef VBOARD_WIRE_CALL_own

template <typename M>
struct Signature;
template <typename R, typename... P>
struct Signature<R (NodeTable::*)(P...)> {
  using Result = R;
  using Params = std::tuple<std::decay_t<P>...>;
};
template <Kind K>
using Params = typename Signature<std::remove_const_t<decltype(Call<K>::kMethod)>>::Params;
template <Kind K>
using Result = typename Signature<std::remove_const_t<decltype(Call<K>::kMethod)>>::Result;

// Where the next parameter goes, as the walk over them proceeds.
struct Slots {
  bool file;           // the next int is the file
  int next = 0;        // of a, b, c
  bool sized = false;  // the last was a buffer: the next integer is its size
};

inline int64_t& field(View& m, const Slots& s) { return s.next == 0 ? m.a : s.next == 1 ? m.b : m.c; }
inline int64_t field(const View& m, const Slots& s) { return s.next == 0 ? m.a : s.next == 1 ? m.b : m.c; }

// Whether a call's method fits its row: the file where the ask names one,
// an integer for each field the row lets be other than 0 (those first),
// and a text, a buffer or nothing as the row's data says. A row and a
// method that disagree do not build.
struct Shape {
  Slots s;
  int ints = 0, texts = 0, buffers = 0;
};
template <typename T>
constexpr void count(Shape& sh) {
  if constexpr (std::is_same_v<T, std::string>) {
    ++sh.texts;
  } else if constexpr (std::is_pointer_v<T>) {
    ++sh.buffers;
    sh.s.sized = true;
  } else if (sh.s.file) {
    sh.s.file = false;
  } else if (sh.s.sized) {
    sh.s.sized = false;
  } else {
    ++sh.ints;
  }
}
template <Kind K, typename... P>
constexpr bool fits(std::tuple<P...>*) {
  using C = Call<K>;
  Shape sh{{C::kFile}};
  (count<P>(sh), ...);
  int fields = 0;
  while (fields < 3 && C::kFields[fields] != Field::kZero) ++fields;
  for (int i = fields; i < 3; ++i)
    if (C::kFields[i] != Field::kZero) return false;
  const bool text = C::kData == Data::kPath || C::kData == Data::kName;
  return !sh.s.file && !sh.s.sized && sh.ints == fields && sh.texts == (text ? 1 : 0) &&
         sh.buffers == (C::kData == Data::kBytes ? 1 : 0) && (text || sh.buffers || C::kData == Data::kNoData);
}
template <Kind K>
constexpr bool fits() {
  return fits<K>(static_cast<Params<K>*>(nullptr));
}

// The client's side: one parameter into the ask, the file as its handle.
template <typename T>
void put(View& m, Slots& s, uint32_t handle, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    m.data = reinterpret_cast<const uint8_t*>(v.data());
    m.size = v.size();
  } else if constexpr (std::is_pointer_v<T>) {
    m.data = static_cast<const uint8_t*>(v);
    s.sized = true;
  } else {
    static_assert(std::is_integral_v<T>, "a node call takes integers, texts and buffers");
    if (s.file) {
      m.handle = handle;
      s.file = false;
    } else if (s.sized) {
      m.size = std::min<uint64_t>(uint64_t(v), kMaxData);
      s.sized = false;
    } else {
      field(m, s) = int64_t(v);
      ++s.next;
    }
  }
}

template <Kind K, typename... A>
View pack([[maybe_unused]] uint32_t handle, const A&... args) {
  static_assert(std::is_same_v<std::tuple<A...>, Params<K>>, "the call as its method takes it");
  static_assert(fits<K>(), "the method fits its row");
  View m;
  m.kind = K;
  [[maybe_unused]] Slots s{Call<K>::kFile};
  (put(m, s, handle, args), ...);
  return m;
}

// The daemon's side: one parameter out of an ask the decoder has checked.
template <typename T>
T take(const View& m, Slots& s) {
  if constexpr (std::is_same_v<T, std::string>) {
    return std::string(reinterpret_cast<const char*>(m.data), m.size);
  } else if constexpr (std::is_pointer_v<T>) {
    s.sized = true;
    return m.data;
  } else if (s.file) {
    s.file = false;
    return T(m.handle);
  } else if (s.sized) {
    s.sized = false;
    return T(m.size);
  } else {
    const int64_t v = field(m, s);
    ++s.next;
    return T(v);
  }
}

template <Kind K, typename... P>
std::tuple<P...> unpack_as([[maybe_unused]] const View& m, std::tuple<P...>*) {
  [[maybe_unused]] Slots s{Call<K>::kFile};
  // A braced list is evaluated in order: the walk goes left to right.
  return std::tuple<P...>{take<P>(m, s)...};
}
template <Kind K>
Params<K> unpack(const View& m) {
  static_assert(fits<K>(), "the method fits its row");
  return unpack_as<K>(m, static_cast<Params<K>*>(nullptr));
}

// Makes the call on a table: its result as the answer's a.
template <Kind K>
int64_t call(NodeTable& table, const View& ask) {
  const auto invoke = [&table](const auto&... p) { return (table.*Call<K>::kMethod)(p...); };
  if constexpr (std::is_void_v<Result<K>>) {
    std::apply(invoke, unpack<K>(ask));
    return 0;
  } else {
    return int64_t(std::apply(invoke, unpack<K>(ask)));
  }
}

}  // namespace vboard::wire
