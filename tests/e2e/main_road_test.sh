#!/usr/bin/env bash
# zuvak as an operator meets it: help, version, errors and exit codes, env, encrypt, the debug
# log and colour.
set -uo pipefail
zuvak="$1"
# shellcheck disable=SC1091
. "$(dirname "$0")/crash_guard.sh"
# --release: the program is the release build, which must write a heap profile.
release=0
[ "${2:-}" = --release ] && release=1
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export ZUVAK_HOME="$home" ZUVAK_NO_CHECK_VERSION=true LANG=C
unset ZUVAK_CMD_EXECUTE_TIMEOUT ZUVAK_EXPERIMENTAL LC_ALL LC_MESSAGES
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
run() { out="$("$zuvak" "$@" 2>"$home/err")"; rc=$?; err="$(cat "$home/err")"; crash_guard "$rc"; }

# Help: groups in order, after the ungrouped commands.
for args in "" "-h"; do
  run $args
  [ "$rc" -eq 0 ] || fail "zuvak $args exited $rc"
  order="$(printf '%s\n' "$out" | grep -n -E '^(Available Commands|Pre Install Commands|Install Commands|Post Install Commands|Experimental Commands|Flags|Global Flags):$' | cut -d: -f2 | tr '\n' '|')"
  [ "$order" = "Available Commands|Pre Install Commands|Install Commands|Post Install Commands|Experimental Commands|Flags|" ] || fail "sections: $order"
  printf '%s\n' "$out" | grep -q '^  prof-cpu' && fail "hidden profiling flag shown"
done
run help
[ "$rc" -eq 1 ] && [[ "$err" == *'unknown command "help" for "zuvak"'* ]] || fail "zuvak help: rc=$rc err=$err"

# Version block, five lines, from both forms.
run -v
[ "$rc" -eq 0 ] && [ "$(printf '%s\n' "$out" | wc -l)" -eq 5 ] || fail "-v: $out"
v="$out"; run version
[ "$out" = "$v" ] || fail "version differs from -v"

# Unknown commands: exit 1, with a suggestion when one is near.
run nosuch
[ "$rc" -eq 1 ] && [[ "$err" == 'unknown command "nosuch" for "zuvak"'* ]] || fail "nosuch: rc=$rc $err"
run verson
[[ "$err" == *$'Did you mean this?\n\tversion'* ]] || fail "no suggestion: $err"
run install
[ "$rc" -eq 127 ] && [ "$out" = "Please specify config file with '-f'" ] || fail "install: rc=$rc $out $err"
# An unknown flag fails the run; a parent with subcommands shows its help for an unknown word.
run ls --nosuch-flag anything
[ "$rc" -eq 1 ] && [[ "$err" == *'unknown flag: --nosuch-flag'* ]] || fail "ls: rc=$rc $err"
run meta nosuch
[ "$rc" -eq 0 ] && [[ "$out" == *"Available Commands:"* ]] || fail "meta nosuch: rc=$rc $out"

# Output that cannot be written fails the run.
"$zuvak" encrypt secretpass >/dev/full 2>"$home/err"; rc=$?
[ "$rc" -eq 1 ] && grep -q 'write /dev/stdout: no space left on device' "$home/err" || fail "encrypt >/dev/full: rc=$rc $(cat "$home/err")"
"$zuvak" version >&- 2>"$home/err"; rc=$?
[ "$rc" -eq 1 ] && grep -q 'write /dev/stdout: bad file descriptor' "$home/err" || fail "version >&-: rc=$rc $(cat "$home/err")"

# Chinese group titles.
out="$(LANG=zh_CN.UTF-8 "$zuvak")"
[[ "$out" == *"安装前命令："* && "$out" == *"实验性命令："* ]] || fail "no Chinese titles"

# env shows effective time-outs.
run env
[[ "$out" == *'ZUVAK_CMD_EXECUTE_TIMEOUT="10m0s"'* && "$out" == *"ZUVAK_HOME=\"$home\""* ]] || fail "env: $out"
out="$(ZUVAK_CMD_EXECUTE_TIMEOUT=90s "$zuvak" env ZUVAK_CMD_EXECUTE_TIMEOUT NOSUCH)"
[ "$out" = $'1m30s\n' ] || [ "$out" = "1m30s" ] || fail "env KEY: '$out'"

# encrypt masks what it was given and prints the scrambled form.
run encrypt secretpass
[ "$rc" -eq 0 ] && [[ "$out" =~ ^se\*\*\*\*\*s:\ zUv6[A-Za-z0-9+/=]+$ ]] || fail "encrypt: rc=$rc $out"
[[ "$out" == *secretpass* ]] && fail "encrypt printed its input"
grep -rq secretpass "$home/log" 2>/dev/null && fail "encrypt input reached the debug log"

# Debug log: removed after success, kept after failure with the exit line last.
rm -rf "$home/log"/*
run meta home
[ "$out" = "$home" ] || fail "meta home: $out"
[ -z "$(ls "$home/log")" ] || fail "debug log left after success"
run install
log="$(ls "$home/log"/*-debug.log 2>/dev/null | head -1)"
[ -n "$log" ] && tail -1 "$log" | grep -q 'msg=exit with code: 127$' || fail "debug log after failure: $(tail -1 "$log" 2>/dev/null)"
[ "$(stat -c %a "$log")" = 600 ] || fail "debug log mode $(stat -c %a "$log")"

# JSON log lines; plain console without any escape when colour is off and no terminal.
run --log-format json --log-level debug meta home
# The first line read without a pipe: head leaving early would fail printf under pipefail.
[[ ${err%%$'\n'*} == '{"level":"debug","msg":"cmd: '* ]] || fail "json: $err"
run --disable-color --log-level debug meta home
[[ "$out$err" == *$'\x1b'* ]] && fail "escape written with --disable-color and no terminal"
run --log-level debug meta home
[[ "$err" == *$'\x1b[37mDEBU'* ]] || fail "console log line not coloured: $err"

# A registered OS profile that does not parse is named in a warning; the command still runs.
mkdir -p "$home/profile/os" && printf 'a: [\n' >"$home/profile/os/broken.yaml"
run candidate os
[ "$rc" -eq 0 ] && [[ "$err" == *"parse os file $home/profile/os/broken.yaml failed"* ]] || fail "broken profile: rc=$rc $err"
rm -f "$home/profile/os/broken.yaml"

# Profiling flags write their files into the working directory. The heap profile needs the
# profiler's allocator, which only the release build has; a sanitizer build must say so and fail.
mkdir -p "$home/prof"
(cd "$home/prof" && ZUVAK_EXPERIMENTAL=1 "$zuvak" --prof-cpu version >/dev/null 2>"$home/err")
rc=$?
[ "$rc" -eq 0 ] && [ -s "$home/prof/cpu.pprof" ] || fail "prof-cpu: rc=$rc $(cat "$home/err")"
(cd "$home/prof" && ZUVAK_EXPERIMENTAL=1 "$zuvak" --prof-mem version >/dev/null 2>"$home/err")
rc=$?
if [ "$release" = 1 ]; then
  [ "$rc" -eq 0 ] || fail "prof-mem: rc=$rc $(cat "$home/err")"
  [ -s "$home/prof/mem.pprof" ] && head -c 12 "$home/prof/mem.pprof" | grep -q '^heap profile' || fail "mem.pprof: $(head -c 80 "$home/prof/mem.pprof" 2>&1)"
else
  [ "$rc" -eq 1 ] && grep -q '^could not create memory profile: ' "$home/err" || fail "prof-mem: rc=$rc $(cat "$home/err")"
fi

[ "$failures" -eq 0 ] || exit 1
echo ok
