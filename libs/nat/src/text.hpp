#pragma once
// Small text helpers of the router library.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvan/base/bytes.hpp"

namespace korvan::nat::text {

std::string_view trim(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view s, std::string_view prefix);
std::string lower(std::string_view s);
// Decimal (a leading "+" allowed, nothing else) no larger than `max`.
std::optional<std::uint64_t> decimal(std::string_view s, std::uint64_t max);
// Hexadecimal of either case, a leading "+" allowed.
std::optional<std::uint64_t> hexadecimal(std::string_view s, std::uint64_t max);

}  // namespace korvan::nat::text
