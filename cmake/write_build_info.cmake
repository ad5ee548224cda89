# Writes build_info.cpp. The date is renewed only when the commit or toolchain changes, so a
# rebuild of the same tree does not relink every program and test for a new time stamp.
execute_process(COMMAND git -C ${SRC} rev-parse --short=8 HEAD
                OUTPUT_VARIABLE hash OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR hash STREQUAL "")
  set(hash "00000000")
endif()
if(COMPILER STREQUAL "GNU")
  set(toolchain_name "GCC")
else()
  set(toolchain_name "${COMPILER}")
endif()
set(toolchain "${COMPILER_VERSION}")
set(key "// key: ${hash} ${toolchain_name} ${toolchain}")
if(EXISTS ${OUT})
  file(STRINGS ${OUT} first LIMIT_COUNT 1)
  if(first STREQUAL key)
    return()
  endif()
endif()
string(TIMESTAMP date "%Y-%m-%dT%H:%M:%S")
file(WRITE ${OUT} "${key}
namespace zuvak::buildinfo {
extern const char kGitHash[] = \"${hash}\";
extern const char kBuildDate[] = \"${date}\";
extern const char kToolchainName[] = \"${toolchain_name}\";
extern const char kToolchainVersion[] = \"${toolchain}\";
}  // namespace zuvak::buildinfo
")
