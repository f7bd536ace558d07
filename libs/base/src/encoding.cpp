/*
 * Turns bytes into hex, Base32, Base64 and URL-safe Base64 text and back. Hex has its own loops;
 * the others share one encoder and one decoder, which are told the alphabet and its width of 5 or
 * 6 bits. Malformed text gives nullopt, not a partial result, and empty input gives empty output
 * both ways.
 */
#include "korvan/base/encoding.hpp"

#include <array>

namespace korvan {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Maps each possible byte to its place in the alphabet, or to -1. Having 256 entries lets the
// decoder index with any byte unchecked.
std::array<signed char, 256> reverse_table(const char* alphabet, std::size_t n) {
  std::array<signed char, 256> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < n; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return t;
}

// Generic RFC 4648 encoder for 5-bit and 6-bit alphabets.
std::string encode_bits(ByteSpan data, const char* alphabet, int bits, bool padding) {
  std::string out;
  out.reserve((data.size() * 8 + bits - 1) / bits + 8);
  std::uint32_t acc = 0;
  int have = 0;
  for (std::uint8_t b : data) {
    // Old bits fall off the top of acc, which does no harm: at most 13 unread bits are held at a
    // time.
    acc = (acc << 8) | b;
    have += 8;
    while (have >= bits) {
      have -= bits;
      out.push_back(alphabet[(acc >> have) & ((1u << bits) - 1)]);
    }
  }
  // The last bits are filled with zeros on the right. The byte 0xFF in Base64 gives 63, then the
  // two bits left over become 110000, which is 48, so the text is "/w", or "/w==" when padded.
  if (have > 0) out.push_back(alphabet[(acc << (bits - have)) & ((1u << bits) - 1)]);
  if (padding) {
    const std::size_t group = bits == 5 ? 8 : 4;
    while (out.size() % group != 0) out.push_back('=');
  }
  return out;
}

// Undoes encode_bits(). "/w" gives 0xFF and leaves four zero bits; "/x" leaves 0001 and is
// refused, and so is a lone "/", whose six bits make no byte.
std::optional<Bytes> decode_bits(std::string_view text, const std::array<signed char, 256>& table, int bits) {
  const std::size_t group = bits == 5 ? 8 : 4;
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  // Padding may be left out, but if there is any the whole text must fill its groups: "/w=="
  // passes and "/w=" does not.
  if (end != text.size() && text.size() % group != 0) return std::nullopt;
  Bytes out;
  out.reserve(end * bits / 8);
  std::uint32_t acc = 0;
  int have = 0;
  for (std::size_t i = 0; i < end; ++i) {
    int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    acc = (acc << bits) | static_cast<std::uint32_t>(v);
    have += bits;
    if (have >= 8) {
      have -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> have));
    }
  }
  // Leftover bits must be zero and fewer than one character's worth.
  if (have >= bits || (acc & ((1u << have) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string to_hex(ByteSpan data) {
  std::string out;
  out.resize(data.size() * 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0xF];
  }
  return out;
}

// Takes both letter cases, though to_hex() writes lower case only. An odd number of digits is
// refused.
std::optional<Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string to_base32(ByteSpan data, bool padding) { return encode_bits(data, kBase32, 5, padding); }

std::optional<Bytes> from_base32(std::string_view text) {
  static const auto table = reverse_table(kBase32, 32);
  return decode_bits(text, table, 5);
}

std::string to_base64(ByteSpan data, bool padding) { return encode_bits(data, kBase64, 6, padding); }
std::string to_base64url(ByteSpan data, bool padding) { return encode_bits(data, kBase64Url, 6, padding); }

std::optional<Bytes> from_base64(std::string_view text) {
  static const auto table = reverse_table(kBase64, 64);
  return decode_bits(text, table, 6);
}

std::optional<Bytes> from_base64url(std::string_view text) {
  static const auto table = reverse_table(kBase64Url, 64);
  return decode_bits(text, table, 6);
}

}  // namespace korvan
