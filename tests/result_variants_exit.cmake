# Runs the self-check in a home of its own holding a perch named
# "nonexistent-test-perch-xyz": selecting the scenario that relies on that
# perch's absence must fail with 101, the other scenarios must pass with 0.
# Usage: cmake -DRESULT_VARIANTS=<exe> [-DEMULATOR=<wine>] -DHOME_DIR=<dir> -P result_variants_exit.cmake
file(REMOVE_RECURSE "${HOME_DIR}")
file(MAKE_DIRECTORY "${HOME_DIR}/moxery/nonexistent-test-perch-xyz")
set(ENV{JARN_HOME} "${HOME_DIR}")

execute_process(COMMAND ${EMULATOR} "${RESULT_VARIANTS}" test_send_result_no_perch
                RESULT_VARIABLE failing OUTPUT_QUIET ERROR_QUIET)
execute_process(COMMAND ${EMULATOR} "${RESULT_VARIANTS}" --gtest_filter=-*no_perch*
                RESULT_VARIABLE passing OUTPUT_QUIET ERROR_QUIET)
file(REMOVE_RECURSE "${HOME_DIR}")

if(NOT failing EQUAL 101)
  message(FATAL_ERROR "a failing scenario gave exit status ${failing}, expected 101")
endif()
if(NOT passing EQUAL 0)
  message(FATAL_ERROR "the twelve other scenarios gave exit status ${passing}, expected 0")
endif()
