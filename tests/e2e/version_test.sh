#!/usr/bin/env bash
# Both programs print their own five-line version block; zuvak carries the davido image.
set -euo pipefail
zuvak="$1" davido="$2"
fail() { echo "FAIL: $*" >&2; exit 1; }

out="$("$zuvak" version)"
[ "$(printf '%s\n' "$out" | wc -l)" -eq 5 ] || fail "zuvak version block is not five lines: $out"
[[ "$(printf '%s\n' "$out" | head -1)" == $'ZUVAK Version:\tv1.4.5 release' ]] || fail "first line: $out"
printf '%s\n' "$out" | grep -q $'^OS/Arch:\tlinux/' || fail "no OS/Arch line: $out"
[[ "$("$zuvak" -v)" == "$out" ]] || fail "-v differs from version"

# davido reads no static configuration for its version, wherever it runs.
dout="$(env -u GAUSSHOME "$davido" --version)"
[[ "$(printf '%s\n' "$dout" | head -1)" == $'DAVIDO Version:\tv1.4.5 release' ]] || fail "davido: $dout"
[ "$(printf '%s\n' "$dout" | wc -l)" -eq 5 ] || fail "davido version block is not five lines: $dout"
[[ "$("$davido" -v)" == "$dout" ]] || fail "davido -v differs from --version"
for flag in -h --help; do
  help="$("$davido" "$flag")"
  grep -q '^  davido \[flags\] <command> \[args...\]$' <<<"$help" &&
    grep -q '^  switchover  *Promote a standby server to primary and demote' <<<"$help" ||
    fail "davido $flag: $help"
done
# Neither zuvak's commands nor the framework's own: unknown, on standard output, status 1.
for word in help completion version; do
  rc=0; dout="$("$davido" "$word" 2>/dev/null)" || rc=$?
  [ "$rc" -eq 1 ] && [[ "$dout" == "unknown command \"$word\" for \"davido\""* ]] ||
    fail "davido $word: rc=$rc $dout"
done

# The embedded image is byte-identical to the built davido.
python3 - "$zuvak" "$davido" <<'PY' || fail "zuvak does not carry the davido image"
import sys
z = open(sys.argv[1], "rb").read()
d = open(sys.argv[2], "rb").read()
sys.exit(0 if d in z else 1)
PY
echo ok
