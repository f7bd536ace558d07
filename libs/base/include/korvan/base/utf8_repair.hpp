#pragma once
#include <string>
#include <string_view>

namespace korvan::utf8 {

// Any bytes as valid UTF-8: each invalid sequence becomes one U+FFFD (a
// sequence cut short counts once, as far as its bytes fit).
std::string repair(std::string_view s);

}  // namespace korvan::utf8
