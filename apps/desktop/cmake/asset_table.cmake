# Writes the asset table of a built page: one C++ file whose assembler block
# includes every file named in its assets.list, and the table that points at
# them. Each file's hash is written beside it, so that a compiler cache sees a
# changed file as a changed source.
#   cmake -DPAGE=<folder> -DPREFIX=<symbol prefix> -DOUT=<file.cpp> -P asset_table.cmake
file(STRINGS ${PAGE}/assets.list names)
list(SORT names)
set(asm "")
set(decl "")
set(rows "")
set(i 0)
foreach(name IN LISTS names)
  if(name STREQUAL "")
    continue()
  endif()
  file(SHA256 ${PAGE}/${name} hash)
  string(APPEND asm "    \".balign 16\\n.globl ${PREFIX}${i}\\n${PREFIX}${i}:\\n\"\n")
  string(APPEND asm "    \".incbin \\\"${PAGE}/${name}\\\"\\n\"  // ${hash}\n")
  string(APPEND asm "    \".globl ${PREFIX}${i}_end\\n${PREFIX}${i}_end:\\n\"\n")
  string(APPEND decl "extern \"C\" const std::uint8_t ${PREFIX}${i}[];\nextern \"C\" const std::uint8_t ${PREFIX}${i}_end[];\n")
  string(APPEND rows "    {\"${name}\", {${PREFIX}${i}, ${PREFIX}${i}_end}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT} "// Generated from ${PAGE}/assets.list.
#include <cstdint>

#include \"korvan/app/assets.hpp\"

__asm__(
    \".section .rodata\\n\"
${asm}    \".previous\\n\");

${decl}
namespace korvan::app {

namespace {
const Asset kTable[] = {
${rows}};
}  // namespace

std::span<const Asset> page_assets() { return kTable; }

}  // namespace korvan::app
")
