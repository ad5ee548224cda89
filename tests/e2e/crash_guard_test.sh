#!/usr/bin/env bash
# The scripts' helpers that run the programs fail the script when the program died of a signal,
# whatever status the script asks for; a signal the script sent itself is its own business. Each
# helper is taken from its script as it stands and given stand-in programs.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
[ -d "$work" ] || exit 1
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

mkdir -p "$work/bin"
standin() {  # name body
  printf '#!/bin/sh\n%s\n' "$2" >"$work/bin/$1"
  chmod +x "$work/bin/$1"
}
standin segv 'kill -SEGV $$'
standin abort 'kill -ABRT $$'
standin refusal 'echo refused >&2; exit 1'

# The definition of function NAME in FILE: one line, or up to the first line that is "}".
definition() {  # file name
  awk -v f="$2" '
    !on && index($0, f "() {") == 1 { on = 1; print; if ($0 ~ /}$/) exit; next }
    on { print; if ($0 ~ /^}/) exit }' "$here/$1"
}

# Runs helper NAME of FILE (with crash_guard and the helpers it calls) in a subshell with the
# program given; its status ends up in $status, its messages in $work/said.
try() {  # program file name [helper args...]
  local program="$1" file="$2" fn="$3" a args=()
  shift 3
  for a in "$@"; do args+=("${a/PROGRAM/$work/bin/$program}"); done
  # davido, which the hosts' helper runs by name.
  ln -sf "$program" "$work/bin/davido"
  (
    zuvak="$work/bin/$program"
    export PATH="$work/bin:$PATH"
    name=guard user=nobody h=host1 home="$work"
    # shellcheck disable=SC1091
    . "$here/crash_guard.sh"
    as() { sh -c "$3"; }
    eval "$(definition "$file" "$fn")"
    [ "$fn" = bg_end ] && eval "$(definition "$file" bg)" && bg -- "$zuvak"
    "$fn" "${args[@]}"
    echo "returned rc=$rc"
  ) >"$work/said" 2>&1
  status=$?
}

helpers=(
  "bad_input_test.sh run" "exporter_hosts_test.sh run" "hosts_lib.sh run"
  "main_road_test.sh run" "static_config_hosts_test.sh run" "upgrade_state_hosts_test.sh run"
  "vyxha_hosts_test.sh ha" "cluster_ops_hosts_test.sh ops" "kerberos_hosts_test.sh krb"
  "install_hosts_test.sh install" "cluster_ops_hosts_test.sh dv host1"
  "hosts_lib.sh drive prompt answer -- PROGRAM" "cluster_roles_hosts_test.sh bg_end"
)
for h in "${helpers[@]}"; do
  read -r file name args <<<"$h"
  [ -n "$(definition "$file" "$name")" ] || { fail "$file: no helper $name"; continue; }
  for program in segv abort refusal; do
    # shellcheck disable=SC2086
    try "$program" "$file" "$name" $args
    if [ "$program" = refusal ]; then
      [ "$status" -eq 0 ] && grep -qF "returned rc=1" "$work/said"
    else
      [ "$status" -ne 0 ] && grep -qF "FAIL: the program died of signal" "$work/said"
    fi || fail "$file $name, $program: status $status $(cat "$work/said")"
  done
done

# A signal the script sent: a Ctrl-C typed as an answer, or one named to the guard.
(
  . "$here/crash_guard.sh"
  eval "$(definition hosts_lib.sh drive)"
  drive prompt $'\x03' -- sh -c 'echo prompt; sleep 5'
  echo "returned rc=$rc"
) >"$work/said" 2>&1
[ $? -eq 0 ] && grep -qF "returned rc=130" "$work/said" || fail "typed Ctrl-C: $(cat "$work/said")"
(
  . "$here/crash_guard.sh"
  crash_guard 130 2 && crash_guard 143 15 && crash_guard 255 && crash_guard 0 && echo passed
) >"$work/said" 2>&1
grep -qx passed "$work/said" || fail "statuses of signals sent, and others: $(cat "$work/said")"

if [ "$failures" -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo PASS
