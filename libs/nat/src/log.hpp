#pragma once
// Debug events under the library's targets, with named fields after the
// fixed message text.
#include <string_view>

namespace korvan::nat::log {

inline constexpr std::string_view nat = "korvan_nat";
inline constexpr std::string_view upnp = "korvan_nat::upnp";

bool enabled(std::string_view target);
// `fields` is already written as "name=value name=value".
void debug(std::string_view target, std::string_view message, std::string_view fields);

}  // namespace korvan::nat::log
