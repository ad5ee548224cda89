# Build identity (git hash, build date, toolchain) is produced at build time into one small
# library, so it never goes stale the way a configure-time value would.
set(ZUVAK_BUILDINFO_CPP ${PROJECT_BINARY_DIR}/generated/build_info.cpp)
add_custom_target(zuvak_buildinfo_gen
  COMMAND ${CMAKE_COMMAND} -DSRC=${PROJECT_SOURCE_DIR} -DOUT=${ZUVAK_BUILDINFO_CPP}
          -DCOMPILER=${CMAKE_CXX_COMPILER_ID} -DCOMPILER_VERSION=${CMAKE_CXX_COMPILER_VERSION}
          -P ${PROJECT_SOURCE_DIR}/cmake/write_build_info.cmake
  BYPRODUCTS ${ZUVAK_BUILDINFO_CPP}
  COMMENT "Build identity"
  VERBATIM)
add_library(zuvak_buildinfo STATIC ${ZUVAK_BUILDINFO_CPP})
add_dependencies(zuvak_buildinfo zuvak_buildinfo_gen)
