# One static library per subsystem folder under src/, one test executable per folder under tests/unit/.

# zuvak_library(<name> [DIR <folder under src>] [EXCLUDE <subfolder>...] [DEPS ...]): the folder
# defaults to the name; an excluded subfolder is a library of its own.
function(zuvak_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;EXCLUDE" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${name})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${ARG_DIR}/*.cpp)
  foreach(sub ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/src/${ARG_DIR}/${sub}/")
  endforeach()
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(zuvak_${name} STATIC ${srcs})
  target_include_directories(zuvak_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(zuvak_${name} PUBLIC ${ARG_DEPS})
  if(ZUVAK_PCH AND NOT name STREQUAL "base")
    target_precompile_headers(zuvak_${name} REUSE_FROM zuvak_pch)
  endif()
endfunction()

# zuvak_unit_tests(<subsystem> [WITH_DAVIDO] [DEPS ...] [PROPERTIES ...] [HOST_TESTS <filter>]
#                  [HOST_FIXTURE <fixture>] [HOST_TIMEOUT <seconds>] [EMBED <path> <file>...]):
# links the subsystem's library and every lower one it pulls in, embeds the data files, registers
# the tests with CTest. Tests matching the gtest filter of HOST_TESTS need the test hosts: each is a
# CTest test with the fleet's fixture (test_hosts, or HOST_FIXTURE, such as hosts_cluster for the
# fleet with the stand-in cluster), a group of hosts of its own, the label "hosts" and a cost that
# starts it before the quick ones (the groups are what the run waits for); the others run without
# them, a suite to a process (zuvak_suite_tests).
# PROPERTIES values must be single words: gtest discovery flattens a list into separate words.
# Seconds a suite of tests without the hosts, and one test on the hosts (unless HOST_TIMEOUT), may
# take at most.
set(ZUVAK_SUITE_TIMEOUT 300)
set(ZUVAK_HOST_TEST_TIMEOUT 600)
function(zuvak_unit_tests name)
  cmake_parse_arguments(ARG "WITH_DAVIDO" "HOST_TESTS;HOST_FIXTURE;HOST_TIMEOUT"
                        "DEPS;PROPERTIES;EMBED" ${ARGN})
  if(NOT ARG_HOST_FIXTURE)
    set(ARG_HOST_FIXTURE test_hosts)
  endif()
  if(NOT ARG_HOST_TIMEOUT)
    set(ARG_HOST_TIMEOUT ${ZUVAK_HOST_TEST_TIMEOUT})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/unit/${name}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  file(GLOB_RECURSE support CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)
  # The one unit that holds this build's paths is compiled anew in every clone: keep it small.
  set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/support/test_paths.cpp PROPERTIES
                              SKIP_PRECOMPILE_HEADERS ON)
  set(target ${name}_test)
  add_executable(${target} ${srcs} ${support})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src
                             ${PROJECT_BINARY_DIR}/generated/tests)
  target_link_libraries(${target} PRIVATE zuvak_${name} ${ARG_DEPS} GTest::gtest GTest::gmock
                        GTest::gtest_main)
  if(ZUVAK_PCH AND NOT name STREQUAL "base")
    target_precompile_headers(${target} REUSE_FROM zuvak_test_pch)
  endif()
  set(embed_args "")
  if(ARG_WITH_DAVIDO)
    list(APPEND embed_args WITH_DAVIDO)
  endif()
  if(ARG_EMBED)
    list(APPEND embed_args FILES ${ARG_EMBED})
  endif()
  zuvak_embed(${target} ${embed_args})
  # Time-outs that let a hang fail by its own name within minutes; a TIMEOUT among PROPERTIES comes
  # later and wins.
  if(ARG_HOST_TESTS)
    zuvak_suite_tests(${target} ${name} "-${ARG_HOST_TESTS}" TIMEOUT ${ZUVAK_SUITE_TIMEOUT}
                      ${ARG_PROPERTIES})
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         TEST_FILTER "${ARG_HOST_TESTS}"
                         PROPERTIES FIXTURES_REQUIRED ${ARG_HOST_FIXTURE}
                                    RESOURCE_GROUPS ${ZUVAK_HOST_GROUP} COST 60
                                    LABELS hosts TIMEOUT ${ARG_HOST_TIMEOUT}
                                    ${ARG_PROPERTIES})
  else()
    zuvak_suite_tests(${target} ${name} "" TIMEOUT ${ZUVAK_SUITE_TIMEOUT} ${ARG_PROPERTIES})
  endif()
endfunction()

# zuvak_suite_tests(<target> <name> <negative gtest filter> [property value]...): one CTest test
# "<name>:<Suite>" per gtest suite of the target outside the filter, found when ctest runs
# (cmake/ZuvakSuites.cmake); a suite of one test keeps the test's name. The tests on the fleet stay
# one process each: they hold a group of hosts, and their own start is small beside their run.
function(zuvak_suite_tests target name filter)
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites)
  file(GENERATE OUTPUT ${base}_include.cmake CONTENT "\
set(ZUVAK_SUITES_EXE [==[$<TARGET_FILE:${target}>]==])
set(ZUVAK_SUITES_NAME [==[${name}]==])
set(ZUVAK_SUITES_FILTER [==[${filter}]==])
set(ZUVAK_SUITES_PROPERTIES [==[${ARGN}]==])
set(ZUVAK_SUITES_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(ZUVAK_SUITES_OUT [==[${base}.cmake]==])
set(ZUVAK_SUITES_SPEC [==[${base}_include.cmake]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/ZuvakSuites.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()
