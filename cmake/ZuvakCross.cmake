# davido for the other processors zuvak installs onto: each image is built by a separate build
# tree of this project with a cross compiler (cmake/toolchain-<triplet>.cmake), only its davido
# target, and zuvak embeds every image built (zuvak_embed WITH_DAVIDO). scripts/deps installs the
# compilers and the libraries; big-endian POWER's libraries are built from Debian's sources by
# scripts/cross-libs (cached across builds and clones). Include before the programs.

include(ExternalProject)

option(ZUVAK_CROSS_DAVIDO "Build davido for 64-bit Arm and POWER; zuvak embeds them" OFF)
# Jobs of each cross build's own Ninja (0: Ninja's default); they run one after the other.
set(ZUVAK_CROSS_JOBS 0 CACHE STRING "Parallel jobs of each cross build of davido")

if(ZUVAK_CROSS_DAVIDO)
  if(ZUVAK_SANITIZE OR ZUVAK_TSAN)
    message(FATAL_ERROR "ZUVAK_CROSS_DAVIDO is for release builds, not sanitizer builds")
  endif()
  set(jobs "")
  if(ZUVAK_CROSS_JOBS GREATER 0)
    set(jobs -j ${ZUVAK_CROSS_JOBS})
  endif()
  set(previous "")
  # <image name>:<GNU triplet>; the build machine's own processor is the host image already.
  foreach(pair arm64:aarch64-linux-gnu ppc64le:powerpc64le-linux-gnu ppc64:powerpc64-linux-gnu)
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 arch)
    list(GET pair 1 triplet)
    if(arch STREQUAL ZUVAK_ARCH)
      continue()
    endif()
    find_program(ZUVAK_CXX_${arch} ${triplet}-g++)
    if(NOT ZUVAK_CXX_${arch})
      message(FATAL_ERROR "${triplet}-g++ not found: scripts/deps installs the cross compilers")
    endif()
    set(dir ${PROJECT_BINARY_DIR}/cross/${arch})
    set(extra "")
    if(arch STREQUAL "ppc64")
      # Its libraries first, into a cached prefix that ${dir}-libs links to (seconds once built).
      add_custom_target(davido_${arch}_libs
        COMMAND ${CMAKE_COMMAND} -E env ZUVAK_CROSS_JOBS=${ZUVAK_CROSS_JOBS}
                ${PROJECT_SOURCE_DIR}/scripts/cross-libs ${dir}-libs
        USES_TERMINAL)
      if(previous)
        add_dependencies(davido_${arch}_libs ${previous})
      endif()
      set(previous davido_${arch}_libs)
      set(extra -DZUVAK_CROSS_PREFIX=${dir}-libs)
    endif()
    # Always run: the cross tree's own Ninja decides what changed (nothing costs it a second).
    ExternalProject_Add(davido_${arch}
      SOURCE_DIR ${PROJECT_SOURCE_DIR}
      BINARY_DIR ${dir}
      CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchain-${triplet}.cmake
                 -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DZUVAK_TESTS=OFF -DZUVAK_STATIC_LINK=ON
                 -DZUVAK_WERROR=${ZUVAK_WERROR} -DZUVAK_CROSS_DAVIDO=OFF ${extra}
      BUILD_COMMAND ${CMAKE_COMMAND} --build ${dir} --target davido ${jobs}
      BUILD_ALWAYS ON
      BUILD_BYPRODUCTS ${dir}/app/davido
      INSTALL_COMMAND ""
      DEPENDS ${previous})
    set(previous davido_${arch})
    set_property(GLOBAL APPEND PROPERTY ZUVAK_CROSS_DAVIDO_ARCHS ${arch})
    set_property(GLOBAL APPEND PROPERTY ZUVAK_CROSS_DAVIDO_FILES ${dir}/app/davido)
  endforeach()
endif()
