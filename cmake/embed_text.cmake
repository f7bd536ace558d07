# Writes the bytes of SOURCE into OUTPUT as a C++ text named NAME in the
# namespace SPACE, so that a program carries the file as it was built:
#   cmake -DSOURCE=... -DOUTPUT=... -DSPACE=... -DNAME=... -P embed_text.cmake
file(READ "${SOURCE}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," chars "${hex}")
set(text "// Made from ${SOURCE} at build time.\n#include <string_view>\n\nnamespace ${SPACE} {\nnamespace {\nconstexpr char kBytes[] = {${chars}'\\0'};\n}\nextern const std::string_view ${NAME}(kBytes, ${size});\n}\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
