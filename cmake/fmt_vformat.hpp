// Given to every C++ source (see korvan.cmake). fmt 9's header defines the
// formatter behind every fmt and spdlog call, detail::vformat_to<char>, and
// each source that formats compiled and optimised a copy of its own: up to a
// fifth of an instrumented source that logs. Declared here, every call goes
// to the one copy libs/base/src/fmt_vformat.cpp compiles.
#pragma once
#if __has_include(<fmt/core.h>)
#include <fmt/core.h>
#if FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY)
FMT_BEGIN_NAMESPACE
FMT_BEGIN_DETAIL_NAMESPACE
extern template FMT_API void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                              basic_format_args<FMT_BUFFER_CONTEXT(type_identity_t<char>)>,
                                              locale_ref);
FMT_END_DETAIL_NAMESPACE
FMT_END_NAMESPACE
#endif
#endif
