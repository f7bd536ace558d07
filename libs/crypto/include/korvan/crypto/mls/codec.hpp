#pragma once
// The TLS presentation language as RFC 9420 uses it: big-endian integers and
// vectors prefixed with the variable-length integers of RFC 9420 section 2.1.2,
// which must use the shortest form.
#include <cstdint>
#include <vector>

#include "korvan/base/bytes.hpp"

namespace korvan::mls {

// Largest vector length a prefix can express (30 bits).
inline constexpr std::uint64_t kMaxVectorLength = (1u << 30) - 1;

inline void put_varint(ByteWriter& w, std::uint64_t v) {
  if (v < 64) {
    w.u8(static_cast<std::uint8_t>(v));
  } else if (v < 16384) {
    w.u16(static_cast<std::uint16_t>(v | 0x4000));
  } else {
    w.u32(static_cast<std::uint32_t>(v | 0x80000000u));
  }
}

inline bool get_varint(ByteReader& r, std::uint64_t& out) {
  std::uint8_t first;
  ByteReader probe = r;
  if (!probe.read_u8(first)) return false;
  const unsigned prefix = first >> 6;
  if (prefix == 3) return false;
  std::uint64_t v = 0;
  if (prefix == 0) {
    v = first;
  } else if (prefix == 1) {
    std::uint16_t x;
    if (!r.read_u16(x)) return false;
    v = x & 0x3FFF;
    if (v < 64) return false;
    out = v;
    return true;
  } else {
    std::uint32_t x;
    if (!r.read_u32(x)) return false;
    v = x & 0x3FFFFFFF;
    if (v < 16384) return false;
    out = v;
    return true;
  }
  r.skip(1);
  out = v;
  return true;
}

inline void put_opaque(ByteWriter& w, ByteSpan b) {
  put_varint(w, b.size());
  w.bytes(b);
}

inline bool get_opaque(ByteReader& r, Bytes& out) {
  std::uint64_t n;
  ByteSpan s;
  if (!get_varint(r, n) || !r.read_bytes(n, s)) return false;
  out.assign(s.begin(), s.end());
  return true;
}

// A vector whose body is written by `body` into the writer it is given.
template <class F>
void put_vector(ByteWriter& w, F&& body) {
  Bytes inner;
  ByteWriter iw(inner);
  body(iw);
  put_opaque(w, inner);
}

inline bool get_vector(ByteReader& r, ByteReader& body) {
  std::uint64_t n;
  return get_varint(r, n) && r.read_sub(n, body);
}

// A vector of elements read one after another until its body is used up.
template <class T, class F>
bool get_list(ByteReader& r, std::vector<T>& out, F&& read_one) {
  ByteReader body;
  if (!get_vector(r, body)) return false;
  out.clear();
  while (!body.empty()) {
    T v{};
    if (!read_one(body, v)) return false;
    out.push_back(std::move(v));
  }
  return true;
}

inline bool get_u16_list(ByteReader& r, std::vector<std::uint16_t>& out) {
  return get_list(r, out, [](ByteReader& b, std::uint16_t& v) { return b.read_u16(v); });
}
inline void put_u16_list(ByteWriter& w, const std::vector<std::uint16_t>& v) {
  put_vector(w, [&](ByteWriter& iw) {
    for (auto x : v) iw.u16(x);
  });
}

// optional<T>: one presence byte, 0 or 1.
inline bool get_presence(ByteReader& r, bool& present) {
  std::uint8_t b;
  if (!r.read_u8(b) || b > 1) return false;
  present = b == 1;
  return true;
}

}  // namespace korvan::mls
