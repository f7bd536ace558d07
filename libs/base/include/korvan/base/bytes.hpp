#pragma once
// One bounds-checked reader cursor and one growing writer for every binary
// format of the system. Nothing outside these two classes walks raw pointers
// over outside bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace korvan {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

inline ByteSpan as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(ByteSpan b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Reads forward over a span. Every read checks the bytes left and, when they
// are too few, fails without moving.
class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(ByteSpan data) : p_(data.data()), end_(data.data() + data.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  bool empty() const { return p_ == end_; }
  ByteSpan rest() const { return {p_, remaining()}; }

  bool read_u8(std::uint8_t& v) {
    if (p_ == end_) return false;
    v = *p_++;
    return true;
  }
  bool read_u16(std::uint16_t& v) { return read_be(v, 2); }
  bool read_u24(std::uint32_t& v) { return read_be(v, 3); }
  bool read_u32(std::uint32_t& v) { return read_be(v, 4); }
  bool read_u64(std::uint64_t& v) { return read_be(v, 8); }
  bool read_u32_le(std::uint32_t& v) { return read_le(v, 4); }
  bool read_u64_le(std::uint64_t& v) { return read_le(v, 8); }

  bool read_bytes(std::size_t n, ByteSpan& out) {
    if (remaining() < n) return false;
    out = {p_, n};
    p_ += n;
    return true;
  }
  bool read_sub(std::size_t n, ByteReader& out) {
    ByteSpan s;
    if (!read_bytes(n, s)) return false;
    out = ByteReader(s);
    return true;
  }
  bool skip(std::size_t n) {
    if (remaining() < n) return false;
    p_ += n;
    return true;
  }

  // Protocol Buffers varint: at most 10 bytes, the tenth no more than 1.
  bool read_varint(std::uint64_t& v) {
    if (p_ != end_ && *p_ < 0x80) {
      v = *p_++;
      return true;
    }
    std::uint64_t r = 0;
    const std::uint8_t* q = p_;
    for (int i = 0; i < 10; ++i) {
      if (q == end_) return false;
      std::uint8_t b = *q++;
      if (i == 9 && b > 1) return false;
      r |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        p_ = q;
        v = r;
        return true;
      }
    }
    return false;
  }

  // QUIC variable-length integer (RFC 9000, section 16): 1, 2, 4 or 8 bytes.
  bool read_quic_varint(std::uint64_t& v) {
    if (p_ == end_) return false;
    std::size_t n = std::size_t{1} << (*p_ >> 6);
    if (remaining() < n) return false;
    std::uint64_t r = *p_ & 0x3F;
    for (std::size_t i = 1; i < n; ++i) r = (r << 8) | p_[i];
    p_ += n;
    v = r;
    return true;
  }

 private:
  template <class T>
  bool read_be(T& v, std::size_t n) {
    if (remaining() < n) return false;
    T r = 0;
    for (std::size_t i = 0; i < n; ++i) r = static_cast<T>((r << 8) | p_[i]);
    p_ += n;
    v = r;
    return true;
  }
  template <class T>
  bool read_le(T& v, std::size_t n) {
    if (remaining() < n) return false;
    T r = 0;
    for (std::size_t i = n; i-- > 0;) r = static_cast<T>((r << 8) | p_[i]);
    p_ += n;
    v = r;
    return true;
  }

  const std::uint8_t* p_ = nullptr;
  const std::uint8_t* end_ = nullptr;
};

// Appends to a byte buffer owned by the caller.
class ByteWriter {
 public:
  explicit ByteWriter(Bytes& out) : out_(out) {}

  Bytes& buffer() { return out_; }
  std::size_t size() const { return out_.size(); }

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { be(v, 2); }
  void u24(std::uint32_t v) { be(v, 3); }
  void u32(std::uint32_t v) { be(v, 4); }
  void u64(std::uint64_t v) { be(v, 8); }
  void u32_le(std::uint32_t v) { le(v, 4); }
  void u64_le(std::uint64_t v) { le(v, 8); }
  void bytes(ByteSpan b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void bytes(std::string_view s) { bytes(as_bytes(s)); }
  void zeros(std::size_t n) { out_.resize(out_.size() + n, 0); }

  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(v));
  }

  // Shortest QUIC varint form; values must be below 2^62.
  void quic_varint(std::uint64_t v) {
    if (v < 64) {
      u8(static_cast<std::uint8_t>(v));
    } else if (v < 16384) {
      u16(static_cast<std::uint16_t>(v | 0x4000));
    } else if (v < (1u << 30)) {
      u32(static_cast<std::uint32_t>(v | 0x80000000u));
    } else {
      u64(v | 0xC000000000000000ull);
    }
  }

 private:
  template <class T>
  void be(T v, std::size_t n) {
    for (std::size_t i = n; i-- > 0;) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  template <class T>
  void le(T v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  Bytes& out_;
};

// Writes into room sized beforehand (for encoders that know their exact size):
// the cursor stays in a register instead of going through the vector.
class SpanWriter {
 public:
  explicit SpanWriter(std::span<std::uint8_t> room) : p_(room.data()), end_(room.data() + room.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  void u8(std::uint8_t v) {
    check(1);
    *p_++ = v;
  }
  void bytes(ByteSpan b) {
    check(b.size());
    if (!b.empty()) std::memcpy(p_, b.data(), b.size());
    p_ += b.size();
  }
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      u8(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    u8(static_cast<std::uint8_t>(v));
  }

 private:
  void check(std::size_t n) const {
    if (static_cast<std::size_t>(end_ - p_) < n) __builtin_trap();  // the size was computed wrong
  }

  std::uint8_t* p_;
  std::uint8_t* end_;
};

constexpr std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

constexpr std::size_t quic_varint_size(std::uint64_t v) {
  return v < 64 ? 1 : v < 16384 ? 2 : v < (1u << 30) ? 4 : 8;
}

}  // namespace korvan
