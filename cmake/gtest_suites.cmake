# Run after a GoogleTest program is built (project_discover_tests): lists its cases and writes
# OUTPUT, a CTest file with one test per suite, which runs the suite's cases in one process.
#
#   PROGRAM      the test program
#   NAME         its target name, the first part of every test name
#   OUTPUT       the file to write
#   SET_COUNT    how many sets of cases follow, each FILTER_<i> (a GoogleTest filter) and
#                MODIFICATION_<i> (an ENVIRONMENT_MODIFICATION or empty): the cases a filter
#                lists run with that set's environment (ASan's unwinder)
#   ENVIRONMENT  the environment of every test
#   PEER_SUITES  the suites (Suite1:Suite2) whose tests carry the label `peer`
#   TIMEOUT      seconds the listing may take
#
# One process per case would start the program, and under the sanitizers map its shadow memory
# and check for leaks, once for each of some 900 cases: most of the suite's time on two cores.
# A suite shares a fixture and a subject, so its cases go in one process; a failure or a leak
# report names the suite, and the program's output names the case. A suite whose cases fall in
# two sets is registered once per set, the second with the set's place in its name.

set(lines "")
string(REPLACE ":" ";" peer_suites "${PEER_SUITES}")
math(EXPR last_set "${SET_COUNT} - 1")
foreach(set_index RANGE ${last_set})
  set(filter "${FILTER_${set_index}}")
  set(modification "${MODIFICATION_${set_index}}")
  execute_process(COMMAND "${PROGRAM}" --gtest_list_tests "--gtest_filter=${filter}"
    OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT ${TIMEOUT})
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${listing}")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" listing "${listing}")
  set(suites "")
  foreach(line IN LISTS listing)
    # "Suite." then "  Case", each perhaps followed by "  # GetParam() = ..." or "# TypeParam".
    string(REGEX REPLACE " *#.*$" "" line "${line}")
    if(line MATCHES "^  (.+)$")
      list(APPEND cases_${suite} "${suite}.${CMAKE_MATCH_1}")
    elseif(line MATCHES "^(.+)\\.$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set(cases_${suite} "")
    endif()
  endforeach()
  foreach(suite IN LISTS suites)
    list(JOIN cases_${suite} ":" filter_of_suite)
    list(LENGTH cases_${suite} count)
    set(test_name "${NAME}.${suite}")
    if(registered_${suite})
      set(test_name "${test_name} (${set_index})")
    endif()
    set(registered_${suite} TRUE)
    string(APPEND lines "add_test([=[${test_name}]=] [=[${PROGRAM}]=] [=[--gtest_filter=${filter_of_suite}]=])\n")
    # Larger suites start first, so that two cores do not end on one long suite.
    string(APPEND lines "set_tests_properties([=[${test_name}]=] PROPERTIES COST ${count} ENVIRONMENT [=[${ENVIRONMENT}]=]")
    if(modification)
      string(APPEND lines " ENVIRONMENT_MODIFICATION [=[${modification}]=]")
    endif()
    list(FIND peer_suites "${suite}" peer_index)
    if(NOT peer_index EQUAL -1)
      string(APPEND lines " LABELS peer")
    endif()
    string(APPEND lines ")\n")
  endforeach()
endforeach()
file(WRITE "${OUTPUT}" "${lines}")
