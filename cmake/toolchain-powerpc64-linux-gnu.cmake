# Debian's cross compiler for big-endian powerpc64-linux-gnu. Debian has no libraries of that
# architecture: scripts/cross-libs builds them from Debian's sources into a prefix, which
# ZUVAK_CROSS_PREFIX names (found before anything else); for davido images, and for those libraries'
# own builds.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ppc64)
set(CMAKE_C_COMPILER powerpc64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER powerpc64-linux-gnu-g++)
set(CMAKE_ASM_COMPILER powerpc64-linux-gnu-gcc)
set(CMAKE_LIBRARY_ARCHITECTURE powerpc64-linux-gnu)
if(NOT ZUVAK_CROSS_PREFIX)
  message(FATAL_ERROR "ZUVAK_CROSS_PREFIX: the prefix of the powerpc64 libraries (scripts/cross-libs)")
endif()
# The compiler checks' own projects need it too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZUVAK_CROSS_PREFIX)
list(PREPEND CMAKE_PREFIX_PATH ${ZUVAK_CROSS_PREFIX})
# Only the prefix's .pc files: the build machine's would name its own archives.
set(ENV{PKG_CONFIG_LIBDIR} ${ZUVAK_CROSS_PREFIX}/lib/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
