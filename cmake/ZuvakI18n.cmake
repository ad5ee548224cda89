# Message catalogues: the ids are extracted from src/ at build time, the default, en_US and ja_JP
# catalogues are derived from them, all four are compiled to .mo, and the results are embedded
# under translations/ beside the Chinese catalogue kept in embeds/. Include before the programs.

foreach(tool xgettext msgen msgfmt)
  find_program(ZUVAK_${tool} ${tool})
  if(NOT ZUVAK_${tool})
    message(FATAL_ERROR "${tool} not found: install the gettext package (scripts/deps)")
  endif()
endforeach()

file(GLOB_RECURSE zuvak_i18n_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cpp
     ${PROJECT_SOURCE_DIR}/src/*.h)
set(zuvak_i18n_script ${PROJECT_SOURCE_DIR}/embeds/translations/update.sh)
set(zuvak_i18n_dir ${PROJECT_BINARY_DIR}/i18n)
set(zuvak_i18n_files template.pot)
foreach(lang default en_US ja_JP)
  list(APPEND zuvak_i18n_files zuvak/${lang}/LC_MESSAGES/zuvak.po)
endforeach()
foreach(lang default en_US ja_JP zh_CN)
  list(APPEND zuvak_i18n_files zuvak/${lang}/LC_MESSAGES/zuvak.mo)
endforeach()

set(zuvak_i18n_outputs "")
foreach(f IN LISTS zuvak_i18n_files)
  list(APPEND zuvak_i18n_outputs ${zuvak_i18n_dir}/${f})
endforeach()
# The script rewrites only changed files; Ninja's restat then spares the relinks.
add_custom_command(
  OUTPUT ${zuvak_i18n_outputs}
  COMMAND sh ${zuvak_i18n_script} build ${zuvak_i18n_dir}
  DEPENDS ${zuvak_i18n_sources} ${zuvak_i18n_script}
          ${PROJECT_SOURCE_DIR}/embeds/translations/zuvak/zh_CN/LC_MESSAGES/zuvak.po
  COMMENT "Message catalogues"
  VERBATIM)
add_custom_target(zuvak_i18n DEPENDS ${zuvak_i18n_outputs})

foreach(f IN LISTS zuvak_i18n_files)
  zuvak_embed_generated(translations/${f} ${zuvak_i18n_dir}/${f} zuvak_i18n)
endforeach()
