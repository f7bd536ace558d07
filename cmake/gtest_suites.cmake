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
# The longest suites' seconds on two cores under the sanitizers. ctest starts
# the costliest first; without these a fresh clone, which has no record of
# earlier runs, would start them in listing order, and one of them starting
# last would hold the whole run on its own.
set(suite_costs ClientVoiceLive=79 Image=37 SessionSoak=33 MeasureLive=30 BossRoom=27 SetupXlsx=26 Zip=26
                RelayLive=22 SessionPassword=22 SessionStalledReaders=20 HttpServer=19 ProgramLive=18
                RelayTask=17 Window=17 AiAsking=17 Outside=16 UpdateDownload=15 Upload=15 EndToEnd=15
                WebTransport=15 RemoteProgram=14 VoiceChain=14 AiParticipant=14 RemoteServers=13
                SessionImages=13 ServerProgram=12 HostingTest=12 QuicFlood=12 Program=11 SessionIds=10)
# Suite lines start at the line's start and end in a dot; cases are indented.
string(REGEX MATCHALL "\n[A-Za-z_][A-Za-z_0-9/]*\\." suites "\n${listing}")
foreach(suite IN LISTS suites)
  string(REGEX REPLACE "^\n(.*)\\.$" "\\1" suite "${suite}")
  add_test("${suite}" "${binary}" "--gtest_filter=${suite}.*")
  set_tests_properties("${suite}" PROPERTIES WORKING_DIRECTORY "${dir}" ${properties})
  if(";${suite_costs};" MATCHES ";${suite}=([0-9]+);")
    set_tests_properties("${suite}" PROPERTIES COST "${CMAKE_MATCH_1}")
  endif()
endforeach()
