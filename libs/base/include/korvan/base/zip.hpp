#pragma once
// A small ZIP writer and reader over whole archives in memory: single disk,
// no encryption, no ZIP64. Every entry is written DEFLATE-compressed; the
// reader takes stored and DEFLATE entries and checks each one's size and
// CRC-32 against the central directory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"

namespace korvan::zip {

// What one entry may unpack to, and what a whole archive may.
inline constexpr std::size_t kMaxEntry = 32u << 20;
inline constexpr std::size_t kMaxTotal = 64u << 20;

struct Entry {
  std::string name;  // UTF-8, neither checked nor normalised
  Bytes data;        // uncompressed
  // MS-DOS modification time and date; 0 unless a caller sets them.
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  bool operator==(const Entry&) const = default;
};

struct Error {
  enum class Kind : std::uint8_t {
    invalid,      // any fault of the structure, or data past a bound
    unsupported,  // a method other than stored and DEFLATE
    damaged,      // length or CRC-32 differs from the directory's
  };
  Kind kind = Kind::invalid;
  std::string name;  // the entry, for unsupported and damaged
  // "not a valid xlsx (zip) file", "{name}: unsupported compression", "{name}: damaged"
  std::string text() const;
  bool operator==(const Error&) const = default;
};

// The CRC-32 of ZIP (ISO 3309).
std::uint32_t crc32(ByteSpan data);

Bytes write(const std::vector<Entry>& entries);
// Every entry in central-directory order, or the first fault.
expected<std::vector<Entry>, Error> read(ByteSpan archive);

}  // namespace korvan::zip
