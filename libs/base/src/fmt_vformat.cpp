// The one copy of fmt's formatter that every source calls (cmake/fmt_vformat.hpp).
// fmt's shared library holds one too, but under a name that clang 14 mangles
// differently from GCC, so clang builds would not find it there.
#include <fmt/format.h>

#if FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY)
FMT_BEGIN_NAMESPACE
FMT_BEGIN_DETAIL_NAMESPACE
template FMT_API void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                       basic_format_args<FMT_BUFFER_CONTEXT(type_identity_t<char>)>, locale_ref);
FMT_END_DETAIL_NAMESPACE
FMT_END_NAMESPACE
#endif
