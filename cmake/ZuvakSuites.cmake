# Run by ctest (the include file zuvak_suite_tests writes sets the ZUVAK_SUITES_* variables): lists
# the gtest suites of one test program whose tests match a filter and adds one test per suite, so
# a suite's tests share one process. A process of the sanitizer build costs about a tenth of a
# processor second before its first test and more on a loaded machine; a suite of one test keeps
# its test's own name. The list is made again when the program, or the settings that name it and
# its properties, are newer than it.
set(out "${ZUVAK_SUITES_OUT}")
if(NOT EXISTS "${ZUVAK_SUITES_EXE}")
  add_test("${ZUVAK_SUITES_NAME}_NOT_BUILT" "${ZUVAK_SUITES_NAME}_NOT_BUILT")
  return()
endif()
if(NOT EXISTS "${out}" OR NOT "${out}" IS_NEWER_THAN "${ZUVAK_SUITES_EXE}" OR
   NOT "${out}" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}" OR
   NOT "${out}" IS_NEWER_THAN "${ZUVAK_SUITES_SPEC}")
  execute_process(COMMAND "${ZUVAK_SUITES_EXE}" --gtest_list_tests
                          "--gtest_filter=*${ZUVAK_SUITES_FILTER}"
                  WORKING_DIRECTORY "${ZUVAK_SUITES_DIR}" TIMEOUT 60
                  OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ZUVAK_SUITES_EXE} --gtest_list_tests: ${rc}\n${listing}")
  endif()
  # Suite lines start in the first column and end with a dot (then, for typed suites, a comment);
  # test lines are indented. Each line gets its own newlines so that no match eats the next one's.
  string(REPLACE "\n" "\n\n" listing "\n${listing}\n")
  string(REGEX MATCHALL "\n[A-Za-z0-9_/]+\\.[ \n]|\n  [A-Za-z0-9_/]+[ \n]" lines "${listing}")
  set(script "")
  set(suite "")
  set(tests "")
  # A sentinel suite line flushes the last suite.
  foreach(line IN LISTS lines ITEMS "\nEND. ")
    string(STRIP "${line}" line)
    if(line MATCHES "^(.+)\\.$")
      list(LENGTH tests n)
      if(n EQUAL 1)
        # Its own process either way: the test's own name, and skipped when gtest skips it.
        set(name "${suite}.${tests}")
        string(APPEND script
               "add_test([==[${name}]==] [==[${ZUVAK_SUITES_EXE}]==] "
               "[==[--gtest_filter=${name}]==] --gtest_also_run_disabled_tests)\n"
               "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY "
               "[==[${ZUVAK_SUITES_DIR}]==] SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==] "
               "${ZUVAK_SUITES_PROPERTIES})\n")
      elseif(n GREATER 1)
        # No skip expression here: ctest would call the whole suite skipped, a failure with it.
        set(name "${ZUVAK_SUITES_NAME}:${suite}")
        string(APPEND script
               "add_test([==[${name}]==] [==[${ZUVAK_SUITES_EXE}]==] "
               "[==[--gtest_filter=${suite}.*${ZUVAK_SUITES_FILTER}]==])\n"
               "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY "
               "[==[${ZUVAK_SUITES_DIR}]==] ${ZUVAK_SUITES_PROPERTIES})\n")
      endif()
      set(suite "${CMAKE_MATCH_1}")
      set(tests "")
    else()
      list(APPEND tests "${line}")
    endif()
  endforeach()
  file(WRITE "${out}" "${script}")
endif()
include("${out}")
