# Shared build rules: warnings, sanitizers, and one helper each for a library,
# its test binary, a fuzz target and a benchmark.

set(KORVAN_WARNINGS -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 reports these for inlined std::vector copies and std::string
  # concatenations at -O2/-O3 where no overflow or overlap exists; they stay
  # visible as warnings.
  list(APPEND KORVAN_WARNINGS -Wno-error=stringop-overflow -Wno-error=stringop-overread -Wno-error=array-bounds
       -Wno-error=restrict)
  if(KORVAN_SANITIZE)
    # The sanitizers' instrumentation makes GCC 12 see uninitialised reads in
    # moved-from variants and vectors that the plain build does not.
    list(APPEND KORVAN_WARNINGS -Wno-error=maybe-uninitialized)
  else()
    # So does the inlining of -O3 (Release) in strings held by tables and
    # optionals; the other build types keep it an error.
    list(APPEND KORVAN_WARNINGS $<$<CONFIG:Release>:-Wno-error=maybe-uninitialized>)
  endif()
endif()

# The instrumented build of CI: light optimisation and line tables only, a
# fifth less compile time than -O2 -g, and the sanitizers' reports still name
# file and line. KORVAN_TEST_FLAGS go to the test binaries' own sources only
# (CI compiles them -O0, half the time: they are half of the build and little
# of the run).
set(CMAKE_C_FLAGS_CI "-O1 -gline-tables-only -DNDEBUG")
set(CMAKE_CXX_FLAGS_CI "-O1 -gline-tables-only -DNDEBUG")
set(KORVAN_TEST_FLAGS "" CACHE STRING "Extra compile flags for the test binaries' own sources")
set(korvan_test_options ${KORVAN_TEST_FLAGS})
if(KORVAN_FUZZ)
  # The fuzzers' coverage hooks belong in the code the fuzz targets run; in
  # the tests' own sources they only cost a quarter of their compile time.
  list(APPEND korvan_test_options -fno-sanitize=fuzzer-no-link)
endif()
if(KORVAN_SANITIZE AND KORVAN_TEST_FLAGS)
  # So do the undefined-behaviour checks, a third of an unoptimised test
  # source's compile time: the code under test keeps them, and the address
  # checks stay on in the tests' sources too.
  list(APPEND korvan_test_options -fno-sanitize=undefined)
endif()

# Every C++ source calls the one compiled copy of fmt's formatter instead of
# compiling its own (cmake/fmt_vformat.hpp).
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/fmt_vformat.hpp>")

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Asio detects C++20 coroutines only under GCC; clang 14 has them with libstdc++ as well,
  # but its function sanitizer cannot emit coroutine frames.
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()
set(korvan_sanitizers)
if(KORVAN_SANITIZE OR KORVAN_FUZZ)
  set(korvan_sanitizers address,undefined)
endif()
if(KORVAN_FUZZ)
  # The libraries, tests and programs carry the fuzzers' coverage hooks, so
  # that one instrumented build serves the tests and the fuzz targets.
  set(korvan_sanitizers fuzzer-no-link,${korvan_sanitizers})
endif()
if(korvan_sanitizers)
  add_compile_options(-fsanitize=${korvan_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-fno-sanitize=function)
  endif()
endif()

# korvan_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# makes target korvan-<name> with its public headers in include/.
function(korvan_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(korvan-${name} STATIC ${ARG_SOURCES})
  add_library(korvan::${name} ALIAS korvan-${name})
  target_include_directories(korvan-${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                            PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(korvan-${name} PRIVATE ${KORVAN_WARNINGS})
  target_link_libraries(korvan-${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# korvan_tests(<name> SOURCES ... [DEPS ...]): the one test binary of a library.
function(korvan_tests name)
  if(NOT KORVAN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(korvan-${name}-tests ${ARG_SOURCES})
  target_compile_options(korvan-${name}-tests PRIVATE ${KORVAN_WARNINGS} ${korvan_test_options})
  target_include_directories(korvan-${name}-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                  ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(korvan-${name}-tests PRIVATE korvan-${name} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  korvan_test_suites(korvan-${name}-tests WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests
                     PROPERTIES ENVIRONMENT "KORVAN_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# korvan_test_suites(<target> [WORKING_DIRECTORY <dir>] [PROPERTIES <name> <value> ...]):
# one ctest test per GoogleTest suite of the test binary, listed when ctest runs.
function(korvan_test_suites target)
  cmake_parse_arguments(ARG "" "WORKING_DIRECTORY" "PROPERTIES" ${ARGN})
  if(NOT ARG_WORKING_DIRECTORY)
    set(ARG_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  file(GENERATE OUTPUT ${include} CONTENT "set(binary [==[$<TARGET_FILE:${target}>]==])
set(dir [==[${ARG_WORKING_DIRECTORY}]==])
set(properties [==[${ARG_PROPERTIES}]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
  if(KORVAN_TEST_FLAGS)
    # Once every directory has added its links (a deferred call reads its
    # arguments when it runs, so the name goes in now).
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL korvan_libraries_first [[${target}]])")
  endif()
endfunction()

# The linker keeps the first copy it meets of each inline function and
# template, and the test binary's own objects come first on its command line:
# with KORVAN_TEST_FLAGS (-O0) the code under test then ran the tests'
# unoptimised copies of the standard library (a vector copied a byte per call,
# a third of the tests' CPU time in CI). The project's libraries are loaded
# ahead of the test's objects, so that their own copies are the ones kept.
function(korvan_libraries_first target)
  list(GET korvan_test_options 0 test_flag)
  set(todo ${target})
  set(libraries)
  set(umbrellas)
  while(todo)
    list(POP_FRONT todo t)
    get_target_property(links ${t} LINK_LIBRARIES)
    if(NOT t STREQUAL target)
      get_target_property(links ${t} INTERFACE_LINK_LIBRARIES)
    endif()
    foreach(l IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" l "${l}")
      if(NOT TARGET ${l})
        continue()
      endif()
      get_target_property(real ${l} ALIASED_TARGET)
      if(real)
        set(l ${real})
      endif()
      get_target_property(type ${l} TYPE)
      get_target_property(imported ${l} IMPORTED)
      if(type STREQUAL "INTERFACE_LIBRARY" AND NOT imported AND NOT l IN_LIST umbrellas)
        # A library made of others (the server's layers): theirs come first.
        list(APPEND umbrellas ${l})
        list(APPEND todo ${l})
        continue()
      endif()
      get_target_property(options ${l} COMPILE_OPTIONS)
      if(NOT type STREQUAL "STATIC_LIBRARY" OR imported OR l IN_LIST libraries
         OR (options AND test_flag IN_LIST options))
        continue()
      endif()
      list(APPEND libraries ${l})
      list(APPEND todo ${l})
    endforeach()
  endwhile()
  set(first)
  foreach(l IN LISTS libraries)
    list(APPEND first $<TARGET_FILE:${l}>)
  endforeach()
  if(first)
    set_property(TARGET ${target} APPEND PROPERTY LINK_OPTIONS
                 "LINKER:--whole-archive" ${first} "LINKER:--no-whole-archive")
  endif()
endfunction()

# korvan_fuzz(<name> SOURCE <file> DEPS ...): a libFuzzer target fuzz-<name>.
function(korvan_fuzz name)
  cmake_parse_arguments(ARG "" "SOURCE" "DEPS" ${ARGN})
  add_executable(fuzz-${name} ${ARG_SOURCE})
  target_compile_options(fuzz-${name} PRIVATE ${KORVAN_WARNINGS})
  target_link_options(fuzz-${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz-${name} PRIVATE ${ARG_DEPS})
endfunction()

# korvan_bench(<name> SOURCES ... DEPS ...): a Google Benchmark program bench-<name>.
function(korvan_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(bench-${name} ${ARG_SOURCES})
  target_compile_options(bench-${name} PRIVATE ${KORVAN_WARNINGS})
  target_link_libraries(bench-${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# korvan_protoc(<target> <proto file>): a test-only library of protoc-generated code.
function(korvan_protoc target proto)
  find_package(Protobuf REQUIRED)
  get_filename_component(stem ${proto} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target})
  file(MAKE_DIRECTORY ${out})
  get_filename_component(dir ${proto} DIRECTORY)
  add_custom_command(
    OUTPUT ${out}/${stem}.pb.cc ${out}/${stem}.pb.h
    COMMAND protobuf::protoc --cpp_out=${out} -I ${dir} ${proto}
    DEPENDS ${proto} VERBATIM)
  add_library(${target} STATIC ${out}/${stem}.pb.cc)
  target_include_directories(${target} SYSTEM PUBLIC ${out})
  target_compile_options(${target} PRIVATE -w ${korvan_test_options})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf)
endfunction()

# korvan_unity_alone(<file> ...): sources kept out of the unity batches that CI
# compiles (CMAKE_UNITY_BUILD), because a name at their file scope, or a
# header's macros, clash with a neighbour's.
function(korvan_unity_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
