# Compiles every file under embeds/ (plus files generated at build time, and for zuvak the davido
# images) into a target through a generated assembler .incbin file plus a C++ index from path to
# bytes (src/core/embed.h reads it).

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(ZUVAK_ARCH amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(ZUVAK_ARCH arm64)
else()
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" ZUVAK_ARCH)
endif()

# zuvak_embed_generated(<path> <file> <producer>): every later zuvak_embed also carries <file>,
# made at build time by the custom target <producer>, under <path>.
function(zuvak_embed_generated rel file producer)
  set_property(GLOBAL APPEND PROPERTY ZUVAK_EMBED_GENERATED_PATHS "${rel}")
  set_property(GLOBAL APPEND PROPERTY ZUVAK_EMBED_GENERATED_FILES "${file}")
  set_property(GLOBAL APPEND PROPERTY ZUVAK_EMBED_GENERATED_PRODUCERS "${producer}")
endfunction()

# zuvak_embed(<target> [WITH_DAVIDO] [FILES <path> <file>...]): FILES adds more files to this
# target only.
function(zuvak_embed target)
  cmake_parse_arguments(ARG "WITH_DAVIDO" "" "FILES" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${PROJECT_SOURCE_DIR}/embeds/*)
  list(SORT files)
  set(paths "")
  set(sources "")
  foreach(f IN LISTS files)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/embeds ${f})
    # Editor and VCS droppings never belong in the binary.
    if(rel MATCHES "(^|/)\\.|~$" OR rel STREQUAL "README.md")
      continue()
    endif()
    list(APPEND paths "${rel}")
    list(APPEND sources "${f}")
  endforeach()
  get_property(gen_paths GLOBAL PROPERTY ZUVAK_EMBED_GENERATED_PATHS)
  get_property(gen_files GLOBAL PROPERTY ZUVAK_EMBED_GENERATED_FILES)
  get_property(gen_producers GLOBAL PROPERTY ZUVAK_EMBED_GENERATED_PRODUCERS)
  list(APPEND paths ${gen_paths})
  list(APPEND sources ${gen_files})
  if(gen_producers)
    list(REMOVE_DUPLICATES gen_producers)
    add_dependencies(${target} ${gen_producers})
  endif()
  if(ARG_WITH_DAVIDO)
    list(APPEND paths "davido/davido_${ZUVAK_ARCH}")
    list(APPEND sources "${ZUVAK_DAVIDO_FILE}")
    add_dependencies(${target} davido)
    # The other processors' images, where this build makes them (cmake/ZuvakCross.cmake).
    get_property(cross_archs GLOBAL PROPERTY ZUVAK_CROSS_DAVIDO_ARCHS)
    get_property(cross_files GLOBAL PROPERTY ZUVAK_CROSS_DAVIDO_FILES)
    foreach(arch file IN ZIP_LISTS cross_archs cross_files)
      list(APPEND paths "davido/davido_${arch}")
      list(APPEND sources "${file}")
      add_dependencies(${target} davido_${arch})
    endforeach()
  endif()
  while(ARG_FILES)
    list(POP_FRONT ARG_FILES rel src)
    list(APPEND paths "${rel}")
    list(APPEND sources "${src}")
  endwhile()

  set(asm "\t.section .rodata.zuvak_embed,\"a\"\n")
  set(decls "")
  set(rows "")
  set(i 0)
  foreach(rel src IN ZIP_LISTS paths sources)
    string(REPLACE "\\" "\\\\" qsrc "${src}")
    string(REPLACE "\"" "\\\"" qsrc "${qsrc}")
    string(APPEND asm "\t.balign 16\n\t.globl zuvak_embed_${i}\nzuvak_embed_${i}:\n\t.incbin \"${qsrc}\"\n"
                      "\t.globl zuvak_embed_${i}_end\nzuvak_embed_${i}_end:\n\t.byte 0\n")
    string(APPEND decls "extern \"C\" const char zuvak_embed_${i}[];\nextern \"C\" const char zuvak_embed_${i}_end[];\n")
    string(REPLACE "\"" "\\\"" qrel "${rel}")
    string(APPEND rows "    {\"${qrel}\", zuvak_embed_${i}, zuvak_embed_${i}_end},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  string(APPEND asm "\t.section .note.GNU-stack,\"\",@progbits\n")

  set(dir ${CMAKE_CURRENT_BINARY_DIR}/embed_${target})
  file(GENERATE OUTPUT ${dir}/embed_data.S CONTENT "${asm}")
  file(GENERATE OUTPUT ${dir}/embed_index.cpp CONTENT
"// Generated: index of the files compiled into this program.
#include \"core/embed_table.h\"
${decls}
namespace zuvak::embed::detail {
namespace {
const Entry kEntries[] = {
${rows}    {nullptr, nullptr, nullptr},
};
}  // namespace
std::span<const Entry> Entries() { return {kEntries, ${i}}; }
}  // namespace zuvak::embed::detail
")
  set_source_files_properties(${dir}/embed_data.S PROPERTIES OBJECT_DEPENDS "${sources}")
  target_sources(${target} PRIVATE ${dir}/embed_data.S ${dir}/embed_index.cpp)
endfunction()
