#!/bin/sh
# Keeps the message catalogues in step with the sources.
#   update.sh build OUTDIR  extracts the message ids of src/ into OUTDIR/template.pot, derives the
#                           default, en_US and ja_JP catalogues from it and compiles all four to
#                           .mo; a file is replaced only when its content changes (the build runs
#                           this step and embeds the results)
#   update.sh merge         adds new ids to the Chinese catalogue kept in the repository (untranslated,
#                           never guessed) and drops ids the sources no longer have
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
zh_po="$here/zuvak/zh_CN/LC_MESSAGES/zuvak.po"

# Ids come from T("...") and from N_("...") for texts that reach T through tables and variables.
extract() {
  (cd "$root" && find src -type f \( -name '*.cpp' -o -name '*.h' \) | LC_ALL=C sort |
    xgettext --files-from=- --language=C++ --from-code=UTF-8 --keyword= --keyword=T:1 \
      --keyword=N_:1 --no-wrap --force-po --package-name=zuvak -o -) |
    sed -e '/^"POT-Creation-Date:/d' -e 's/charset=CHARSET/charset=UTF-8/' >"$1"
}

# Identity catalogue for language $2 from template $1.
identity() {
  msgen --no-wrap --force-po "$1" |
    sed -e '0,/^#, fuzzy$/{/^#, fuzzy$/d}' -e "s/^\"Language: .*\\\\n\"$/\"Language: $2\\\\n\"/"
}

# Replaces $2 with $1 unless both are equal, so that unchanged catalogues keep their time stamps.
install_if_changed() {
  if cmp -s "$1" "$2"; then rm -f "$1"; else mv -f "$1" "$2"; fi
}

build() {
  out=$1
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  extract "$tmp/template.pot"
  for lang in default en_US ja_JP zh_CN; do
    mkdir -p "$out/zuvak/$lang/LC_MESSAGES"
  done
  identity "$tmp/template.pot" default >"$tmp/default.po"
  identity "$tmp/template.pot" en_US >"$tmp/en_US.po"
  # Japanese: every id is listed; one in four carries itself as translation, the rest are empty,
  # so every text comes out in English.
  identity "$tmp/template.pot" ja_JP | awk '
    skip && /^"/ { next }
    { skip = 0 }
    /^msgid / { n++ }
    /^msgstr / && (n - 1) % 4 != 0 { print "msgstr \"\""; skip = 1; next }
    { print }' >"$tmp/ja_JP.po"
  cp "$zh_po" "$tmp/zh_CN.po"
  for lang in default en_US ja_JP zh_CN; do
    msgfmt --check-format -o "$tmp/$lang.mo" "$tmp/$lang.po"
  done
  install_if_changed "$tmp/template.pot" "$out/template.pot"
  for lang in default en_US ja_JP; do
    install_if_changed "$tmp/$lang.po" "$out/zuvak/$lang/LC_MESSAGES/zuvak.po"
  done
  for lang in default en_US ja_JP zh_CN; do
    install_if_changed "$tmp/$lang.mo" "$out/zuvak/$lang/LC_MESSAGES/zuvak.mo"
  done
}

merge() {
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  extract "$tmp/template.pot"
  msgmerge --quiet --no-fuzzy-matching --no-wrap -o "$tmp/merged.po" "$zh_po" "$tmp/template.pot"
  msgattrib --no-obsolete --no-wrap -o "$zh_po" "$tmp/merged.po"
}

case "${1:-}" in
  build) [ $# -eq 2 ] || { echo "usage: $0 build OUTDIR" >&2; exit 2; }; build "$2" ;;
  merge) merge ;;
  *) echo "usage: $0 build OUTDIR | merge" >&2; exit 2 ;;
esac
