# Run by ctest before the tests: one test per GoogleTest suite of a binary
# (binary, dir and properties are set by the including file). Each test is a
# process, and an instrumented binary takes a noticeable moment to start: per
# suite rather than per case keeps that to a few hundred starts.
execute_process(COMMAND "${binary}" --gtest_list_tests WORKING_DIRECTORY "${dir}" TIMEOUT 120
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc)
get_filename_component(name "${binary}" NAME)
if(NOT rc EQUAL 0)
  # A binary that cannot list its tests fails as a test of its own.
  add_test("${name}_LIST" "${binary}" --gtest_list_tests)
  return()
endif()
# Suite lines start at the line's start and end in a dot; cases are indented.
string(REGEX MATCHALL "\n[A-Za-z_][A-Za-z_0-9/]*\\." suites "\n${listing}")
foreach(suite IN LISTS suites)
  string(REGEX REPLACE "^\n(.*)\\.$" "\\1" suite "${suite}")
  add_test("${suite}" "${binary}" "--gtest_filter=${suite}.*")
  set_tests_properties("${suite}" PROPERTIES WORKING_DIRECTORY "${dir}" ${properties})
endforeach()
