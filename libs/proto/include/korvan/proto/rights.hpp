#pragma once
// Rights: an unsigned 64-bit set whose bits 0 to 18 are the 19 rights.
#include <cstdint>
#include <string_view>
#include <vector>

namespace korvan::proto {

enum class Right : std::uint8_t {
  switch_channel = 0,
  temp_channels = 1,
  images = 2,
  speak = 3,
  whisper = 4,
  priority_speaker = 5,
  enter_locked = 6,
  skip_password = 7,
  move = 8,
  kick = 9,
  ban = 10,
  admit = 11,
  give_rank = 12,
  give_custom = 13,
  move_in_own = 14,
  bot = 15,
  administer = 16,
  invite = 17,
  medals = 18,
};

struct RightName {
  Right right;
  std::string_view name;
};

// The 19 rights in their fixed table order, the order of every list of names.
extern const RightName kRightTable[19];

struct Rights {
  std::uint64_t bits = 0;

  static constexpr std::uint64_t kAll = 0x7FFFF;

  constexpr bool has(Right r) const { return (bits >> static_cast<unsigned>(r)) & 1; }
  constexpr Rights with(Right r) const { return {bits | (std::uint64_t{1} << static_cast<unsigned>(r))}; }
  constexpr Rights operator|(Rights o) const { return {bits | o.bits}; }
  constexpr bool operator==(const Rights&) const = default;

  // Names of the rights in the set, in table order; bits 19 to 63 are ignored.
  static std::vector<std::string_view> names(Rights set);
};

}  // namespace korvan::proto
