#include "korvan/nat/ipv4.hpp"

#include <algorithm>

namespace korvan::nat {
namespace {

struct Block {
  Ipv4 base;
  int prefix;
  bool contains(Ipv4 a) const {
    std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (a.value() & mask) == (base.value() & mask);
  }
};

constexpr Block kNotPublic[] = {
    {Ipv4::of(0, 0, 0, 0), 8},       {Ipv4::of(10, 0, 0, 0), 8},     {Ipv4::of(100, 64, 0, 0), 10},
    {Ipv4::of(127, 0, 0, 0), 8},     {Ipv4::of(169, 254, 0, 0), 16}, {Ipv4::of(172, 16, 0, 0), 12},
    {Ipv4::of(192, 0, 0, 0), 24},    {Ipv4::of(192, 0, 2, 0), 24},   {Ipv4::of(192, 168, 0, 0), 16},
    {Ipv4::of(198, 18, 0, 0), 15},   {Ipv4::of(198, 51, 100, 0), 24}, {Ipv4::of(203, 0, 113, 0), 24},
    {Ipv4::of(224, 0, 0, 0), 4},     {Ipv4::of(240, 0, 0, 0), 4},
};

constexpr Block kPrivateLan[] = {
    {Ipv4::of(10, 0, 0, 0), 8},
    {Ipv4::of(172, 16, 0, 0), 12},
    {Ipv4::of(192, 168, 0, 0), 16},
    {Ipv4::of(169, 254, 0, 0), 16},
};

}  // namespace

std::string Ipv4::to_string() const {
  return std::to_string(bytes[0]) + '.' + std::to_string(bytes[1]) + '.' + std::to_string(bytes[2]) + '.' +
         std::to_string(bytes[3]);
}

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  Ipv4 out;
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    std::size_t start = i;
    unsigned v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) v = v * 10 + unsigned(text[i++] - '0');
    // A leading zero could be read as octal elsewhere; such text is refused.
    if (i == start || v > 255 || (i - start > 1 && text[start] == '0')) return std::nullopt;
    out.bytes[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(v);
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

bool is_public(Ipv4 a) {
  return std::none_of(std::begin(kNotPublic), std::end(kNotPublic), [&](const Block& b) { return b.contains(a); });
}

bool is_private_lan(Ipv4 a) {
  return std::any_of(std::begin(kPrivateLan), std::end(kPrivateLan), [&](const Block& b) { return b.contains(a); });
}

}  // namespace korvan::nat
