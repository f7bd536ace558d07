#include "korvan/base/variant_index.hpp"

#include <gtest/gtest.h>

namespace korvan {
namespace {

struct A {};
struct B {};
using V = std::variant<A, int, double, B>;

// Each alternative's index is the one std::variant gives it, first and last included.
template <class T>
constexpr bool agrees() {
  return variant_index<T, V> == V(std::in_place_type<T>).index();
}

TEST(VariantIndex, AgreesWithTheVariant) {
  static_assert(agrees<A>() && agrees<int>() && agrees<double>() && agrees<B>());
  static_assert(variant_index<int, std::variant<int>> == 0);
  SUCCEED();
}

}  // namespace
}  // namespace korvan
