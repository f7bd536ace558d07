#pragma once
// korvan::expected is std::expected marked [[nodiscard]], so a result that is
// dropped does not compile. The libFuzzer build uses clang 14, whose concepts
// level hides <expected> in libstdc++ 12; there a small stand-in with the same
// interface takes its place.
#include <utility>

#if __has_include(<expected>)
#include <expected>
#endif

// Returns the failure of the expected `...` from the enclosing function; on
// success it does nothing. `...` may name a local or be a call (variadic, so
// that braced arguments with commas pass through).
#define KORVAN_TRY(...)                                                                                 \
  do {                                                                                                  \
    auto&& korvan_try_ = (__VA_ARGS__);                                                                 \
    if (!korvan_try_) return ::korvan::unexpected(std::forward<decltype(korvan_try_)>(korvan_try_).error()); \
  } while (0)

#if defined(__cpp_lib_expected)
namespace korvan {

template <class T, class E>
class [[nodiscard]] expected : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  constexpr expected(std::expected<T, E> b) : std::expected<T, E>(std::move(b)) {}
};

using std::unexpected;

}  // namespace korvan
#else
#include <type_traits>
#include <variant>

namespace korvan {

template <class E>
class unexpected {
 public:
  constexpr explicit unexpected(E e) : e_(std::move(e)) {}
  constexpr const E& error() const& noexcept { return e_; }
  constexpr E& error() & noexcept { return e_; }
  constexpr E&& error() && noexcept { return std::move(e_); }

 private:
  E e_;
};
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class [[nodiscard]] expected {
 public:
  using value_type = T;
  using error_type = E;
  constexpr expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // Not from an expected itself: a bool would take a copy through operator bool.
  template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, expected> && std::is_constructible_v<T, U &&>)
  constexpr expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  constexpr expected(unexpected<G> u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr T& value() & { return std::get<0>(v_); }
  constexpr const T& value() const& { return std::get<0>(v_); }
  constexpr T&& value() && { return std::get<0>(std::move(v_)); }
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::get<1>(std::move(v_)); }
  template <class U>
  constexpr T value_or(U&& d) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(d));
  }
  template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, expected>)
  friend constexpr bool operator==(const expected& x, const U& v) {
    return x.has_value() && static_cast<bool>(*x == v);
  }
  template <class G>
  friend constexpr bool operator==(const expected& x, const unexpected<G>& u) {
    return !x.has_value() && static_cast<bool>(x.error() == u.error());
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  constexpr expected() = default;
  template <class G>
  constexpr expected(unexpected<G> u) : e_(std::move(u).error()), ok_(false) {}
  constexpr bool has_value() const noexcept { return ok_; }
  constexpr explicit operator bool() const noexcept { return ok_; }
  constexpr void value() const {}
  constexpr void operator*() const {}
  constexpr E& error() & { return e_; }
  constexpr const E& error() const& { return e_; }

 private:
  E e_{};
  bool ok_ = true;
};

}  // namespace korvan
#endif
