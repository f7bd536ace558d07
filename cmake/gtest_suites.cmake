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
# The longest suites' seconds under the sanitizers, four at a time on two
# cores as CI runs them. ctest starts the costliest first; without these a
# fresh clone, which has no record of earlier runs, would start them in
# listing order, and one of them starting last would hold the whole run on
# its own.
set(suite_costs BossRoom=48 Image=33 ClientVoiceLive=32 MeasureLive=28 RelayLive=24 SessionStalledReaders=24
                SessionPassword=21 SessionSoak=20 HttpServer=20 SessionLogin=20 SetupXlsx=19 UpdateDownload=19
                ServerProgram=18 ProgramLive=18 EndToEnd=18 Zip=16 AiAsking=16 RelayTask=15 Window=15
                AdminApiProgram=15 RemoteProgram=14 Help=13 WebTransport=13 RemoteServers=13 Outside=13
                QuicFlood=12 AiVision=12 Program=11 VoiceChain=11 Upload=10 SessionLive=10 AiParticipant=10)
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
