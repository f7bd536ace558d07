#pragma once
// The position of a type among a variant's alternatives, for tables whose
// rows are keyed by the alternative they handle. A type that is not exactly
// one of the alternatives does not compile.
#include <cstddef>
#include <type_traits>
#include <variant>

namespace korvan {

namespace variant_detail {

template <class T, class V>
struct Index;

template <class T, class... U>
struct Index<T, std::variant<U...>> {
  static_assert((std::size_t{std::is_same_v<T, U>} + ... + 0) == 1,
                "the type must be exactly one of the variant's alternatives");
  static constexpr std::size_t value = [] {
    std::size_t i = 0;
    (void)((!std::is_same_v<T, U> && (++i, true)) && ...);
    return i;
  }();
};

}  // namespace variant_detail

template <class T, class Variant>
inline constexpr std::size_t variant_index = variant_detail::Index<T, Variant>::value;

}  // namespace korvan
