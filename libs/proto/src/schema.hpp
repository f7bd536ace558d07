/*
 * Encodes, sizes and decodes messages by walking their Schema tuples at compile time and choosing
 * code by each member's C++ type. Writing takes two passes: message_len adds up the bytes and
 * records nested lengths in a SizeCache, then write_message replays them in the same order, so the
 * cache's next must be rewound in between. Reading loops over keys, dispatches known numbers to
 * read_value and skips the rest. The format is that of Protocol Buffers, with zero, false and
 * empty values left out.
 */
#pragma once
// The one description of every message's fields, and the generic size, write,
// read and print operations derived from it. Private to korvan-proto.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/base/utf8.hpp"
#include "korvan/proto/messages.hpp"

namespace korvan::proto::schema {

// The member pointer carries both the owner and the value type, so the templates can pick their
// branch without a separate type tag.
template <class M, class T>
struct Field {
  uint32_t number;
  const char* name;
  T M::*member;
};

template <class M, class T>
constexpr Field<M, T> field(uint32_t number, const char* name, T M::*member) {
  return {number, name, member};
}

// Specialised once per message in descriptions.hpp.
template <class M>
struct Schema;

// True only where a complete Schema specialisation is visible. It separates nested messages from
// strings and bytes inside a vector.
template <class T>
concept Message = requires { Schema<T>::fields; };

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {
  using element = T;
};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
  using element = T;
};

// These values are the low three bits of a key. The writer below uses only kVarint and kLen; the
// others matter when skipping unknown fields.
enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// The type bits can be ignored, since they fill the three zero bits left by the shift and never
// lengthen the varint. Number 15 gives 120 and one byte, number 16 gives 128 and two.
constexpr std::size_t key_size(uint32_t number) { return varint_size(uint64_t{number} << 3); }

// The comma fold runs strictly in tuple order. Sizing and writing both depend on that, because
// cached lengths are matched by position only.
template <class M, class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... fd) { (f(fd), ...); }, Schema<M>::fields);
}

// ---------------------------------------------------------------- sizes

// Lengths of nested messages, in the order the writer meets them, so that a
// frame's sizes are computed once. Past its capacity lengths are recomputed.
struct SizeCache {
  static constexpr std::size_t kCapacity = 1024;
  // Left uninitialised; a slot is meaningful only after nested_len has filled it. The next counter
  // may run past kCapacity, which is why both users check the index.
  uint64_t len[kCapacity];
  std::size_t next = 0;
};

template <Message M>
uint64_t message_len(const M& m, SizeCache* cache = nullptr);

template <Message E>
uint64_t nested_len(const E& e, SizeCache* cache) {
  if (!cache) return message_len(e);
  // The slot is claimed before descending, so a parent comes before its children, as the writer
  // meets them. If A contains B, A takes slot 0 and B slot 1, although B's length is known first.
  const std::size_t at = cache->next++;
  const uint64_t len = message_len(e, cache);
  if (at < SizeCache::kCapacity) cache->len[at] = len;
  return len;
}

// Must agree byte for byte with write_value, or the length prefixes will be wrong. The result
// includes the key, and is zero for a value that is not written.
template <class T>
uint64_t value_len(uint32_t number, const T& v, SizeCache* cache) {
  const uint64_t key = key_size(number);
  if constexpr (std::is_same_v<T, bool>) {
    return v ? key + 1 : 0;
  } else if constexpr (std::is_integral_v<T>) {
    return v ? key + varint_size(v) : 0;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
    return v.empty() ? 0 : key + varint_size(v.size()) + v.size();
  } else if constexpr (std::is_same_v<T, std::vector<uint32_t>>) {
    if (v.empty()) return 0;
    uint64_t payload = 0;
    for (uint32_t x : v) payload += varint_size(x);
    // Packed form has one key and one length for the whole list. For {1, 300} at number 2 the
    // payload is 1 + 2 = 3 bytes, so the total is 1 + 1 + 3 = 5.
    return key + varint_size(payload) + payload;
  } else if constexpr (is_vector<T>::value) {
    using E = typename is_vector<T>::element;
    uint64_t n = 0;
    for (const E& e : v) {
      uint64_t len;
      if constexpr (Message<E>) {
        len = nested_len(e, cache);
      } else {
        len = e.size();
      }
      n += key + varint_size(len) + len;
    }
    return n;
  } else {
    static_assert(is_optional<T>::value);
    // An optional that is set but holds an empty message still costs a key and a zero length,
    // which keeps it distinct from an unset one.
    if (!v) return 0;
    const uint64_t len = nested_len(*v, cache);
    return key + varint_size(len) + len;
  }
}

template <Message M>
uint64_t message_len(const M& m, SizeCache* cache) {
  uint64_t n = 0;
  for_each_field<M>([&](const auto& fd) { n += value_len(fd.number, m.*fd.member, cache); });
  return n;
}

// ---------------------------------------------------------------- writing

template <Message M>
void write_message(SpanWriter& w, const M& m, SizeCache* cache);

// Needs a non-null cache, unlike the sizing functions.
template <Message E>
void write_nested(SpanWriter& w, const E& e, SizeCache* cache) {
  const std::size_t at = cache->next++;
  // Past the capacity the length is worked out without the cache, so next does not move and the
  // children still claim their own positions in write_message.
  w.varint(at < SizeCache::kCapacity ? cache->len[at] : message_len(e));
  write_message(w, e, cache);
}

inline void write_key(SpanWriter& w, uint32_t number, WireType type) {
  w.varint((uint64_t{number} << 3) | type);
}

template <class T>
void write_value(SpanWriter& w, uint32_t number, const T& v, SizeCache* cache) {
  if constexpr (std::is_same_v<T, bool>) {
    if (v) {
      write_key(w, number, kVarint);
      w.u8(1);
    }
  } else if constexpr (std::is_integral_v<T>) {
    if (v) {
      write_key(w, number, kVarint);
      w.varint(v);
    }
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
    if (!v.empty()) {
      write_key(w, number, kLen);
      w.varint(v.size());
      w.bytes(as_bytes({reinterpret_cast<const char*>(v.data()), v.size()}));
    }
  } else if constexpr (std::is_same_v<T, std::vector<uint32_t>>) {
    if (v.empty()) return;
    uint64_t payload = 0;
    for (uint32_t x : v) payload += varint_size(x);
    write_key(w, number, kLen);
    w.varint(payload);
    for (uint32_t x : v) w.varint(x);
  } else if constexpr (is_vector<T>::value) {
    using E = typename is_vector<T>::element;
    for (const E& e : v) {
      write_key(w, number, kLen);
      // List elements are written even when empty, unlike single strings, so the number of
      // elements survives a round trip.
      if constexpr (Message<E>) {
        write_nested(w, e, cache);
      } else {
        w.varint(e.size());
        w.bytes(as_bytes({reinterpret_cast<const char*>(e.data()), e.size()}));
      }
    }
  } else {
    static_assert(is_optional<T>::value);
    if (v) {
      write_key(w, number, kLen);
      write_nested(w, *v, cache);
    }
  }
}

// Writes the fields of m; the cache holds the lengths message_len recorded
// for m's nested messages, starting at cache->next.
template <Message M>
void write_message(SpanWriter& w, const M& m, SizeCache* cache) {
  for_each_field<M>([&](const auto& fd) { write_value(w, fd.number, m.*fd.member, cache); });
}

// ---------------------------------------------------------------- reading

// Reads a key; false for a key above 32 bits, wire type 6 or 7, or field 0.
inline bool read_key(ByteReader& r, uint32_t& number, uint32_t& type) {
  uint64_t key;
  if (!r.read_varint(key) || key > 0xFFFFFFFFull) return false;
  type = static_cast<uint32_t>(key & 7);
  number = static_cast<uint32_t>(key >> 3);
  return type < 6 && number != 0;
}

inline bool read_len(ByteReader& r, ByteSpan& out) {
  uint64_t n;
  // The length is compared as 64 bits before the cast, so a huge value cannot be cut down to a
  // small size_t.
  if (!r.read_varint(n) || n > r.remaining()) return false;
  return r.read_bytes(static_cast<std::size_t>(n), out);
}

// Skips one unknown field; a group's fields are skipped with one less budget.
inline bool skip_field(ByteReader& r, uint32_t number, uint32_t type, int budget) {
  // The budget bounds recursion on nested groups. With a budget of 1 an empty group passes, but
  // any field inside it gets 0 and fails.
  if (budget <= 0) return false;
  switch (type) {
    case kVarint: {
      uint64_t v;
      return r.read_varint(v);
    }
    case kFixed64:
      return r.skip(8);
    case kLen: {
      ByteSpan s;
      return read_len(r, s);
    }
    case kFixed32:
      return r.skip(4);
    case kStartGroup:
      for (;;) {
        uint32_t n, t;
        if (!read_key(r, n, t)) return false;
        // A group must be closed by an end key with the number that opened it.
        if (t == kEndGroup) return n == number;
        if (!skip_field(r, n, t, budget - 1)) return false;
      }
    default:  // an end of group outside a group
      return false;
  }
}

template <Message M>
bool read_message(ByteReader& r, M& m, int budget);

// Repeated input is handled by type: a single value is overwritten by the last one, lists grow,
// and an optional message is merged into. On failure v may already be partly filled.
template <class T>
bool read_value(ByteReader& r, uint32_t type, T& v, int budget) {
  if constexpr (std::is_integral_v<T>) {
    uint64_t x;
    if (type != kVarint || !r.read_varint(x)) return false;
    if constexpr (std::is_same_v<T, bool>) {
      v = x != 0;
    } else {
      // Wider input keeps only its low bits: for a uint32_t, 4294967301 becomes 5.
      v = static_cast<T>(x);
    }
    return true;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
    ByteSpan s;
    if (type != kLen || !read_len(r, s)) return false;
    if constexpr (std::is_same_v<T, std::string>) {
      if (!valid_utf8(s)) return false;
    }
    v.assign(s.begin(), s.end());
    return true;
  } else if constexpr (std::is_same_v<T, std::vector<uint32_t>>) {
    uint64_t x;
    // Both forms are accepted, one element under its own key or a packed run, and they may be
    // mixed within a message.
    if (type == kVarint) {
      if (!r.read_varint(x)) return false;
      v.push_back(static_cast<uint32_t>(x));
      return true;
    }
    ByteSpan s;
    if (type != kLen || !read_len(r, s)) return false;
    ByteReader p(s);
    while (!p.empty()) {
      if (!p.read_varint(x)) return false;
      v.push_back(static_cast<uint32_t>(x));
    }
    return true;
  } else if constexpr (is_vector<T>::value) {
    using E = typename is_vector<T>::element;
    ByteSpan s;
    if (type != kLen || !read_len(r, s)) return false;
    if constexpr (Message<E>) {
      ByteReader sub(s);
      // The nested reader covers just this element's bytes, so the element cannot run into its
      // parent's fields.
      return read_message(sub, v.emplace_back(), budget - 1);
    } else {
      if constexpr (std::is_same_v<E, std::string>) {
        if (!valid_utf8(s)) return false;
      }
      v.emplace_back(s.begin(), s.end());
      return true;
    }
  } else {
    static_assert(is_optional<T>::value);
    ByteSpan s;
    if (type != kLen || !read_len(r, s)) return false;
    if (!v) v.emplace();
    ByteReader sub(s);
    return read_message(sub, *v, budget - 1);
  }
}

template <Message M, std::size_t... I>
bool read_field(ByteReader& r, M& m, uint32_t number, uint32_t type, int budget, std::index_sequence<I...>) {
  constexpr auto& fields = Schema<M>::fields;
  bool ok = false;
  // The fold stops at the first matching number. The comma yields true even when the read fails,
  // so a known field with bad data is reported through ok and not passed to skip_field.
  const bool known =
      ((number == std::get<I>(fields).number
            ? (ok = read_value(r, type, m.*(std::get<I>(fields).member), budget), true)
            : false) ||
       ...);
  return known ? ok : skip_field(r, number, type, budget);
}

// Reads until r is empty, so the caller must bound r to this message. Empty input succeeds and
// leaves m unchanged.
template <Message M>
bool read_message(ByteReader& r, M& m, int budget) {
  constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(Schema<M>::fields)>>;
  while (!r.empty()) {
    uint32_t number, type;
    if (!read_key(r, number, type)) return false;
    if (!read_field(r, m, number, type, budget, std::make_index_sequence<n>{})) return false;
  }
  return true;
}

}  // namespace korvan::proto::schema
