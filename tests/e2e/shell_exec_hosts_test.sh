#!/usr/bin/env bash
# zuvak exec and cluster shell on a cluster installed on the three test hosts (primary on host1,
# standby on host2, cascade standby on host3 behind host1): exec from the topology file before
# the install, then from the stored cluster; shell in command, script and interactive mode;
# parameters and access rules shown and set on chosen hosts (one failing), the stored
# configuration and its comment, the autostart refusal and the cluster list; a host whose sshd is
# stopped fails both runs after every other host has printed.
set -uo pipefail
zuvak="$1"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck disable=SC1091
. "$here/hosts_lib.sh"
day2_cluster ztshell ztsh 28600 /data/ztsh
h1="$ZT_HOST1_ADDR" h2="$ZT_HOST2_ADDR" h3="$ZT_HOST3_ADDR"
trap 'on host2 "systemctl start ssh" >/dev/null 2>&1; day2_remove;
  on host1 "rm -f /tmp/zt_exec_stranger"; rm -rf "$work"' EXIT
blocks() {  # the shell's blocks of `out` for a command that prints the host name
  printf '****** Host[%s] Result ******\n%s\n\n' "$h1" host1 "$h2" host2 "$h3" host3
}

echo "== exec before the install"
run exec -f "$work/topology.yml" -c 'echo "pre $(hostname)"'
[ "$rc" -eq 0 ] || fail "exec -f: rc=$rc $err"
for i in 1 2 3; do
  addr="ZT_HOST${i}_ADDR"
  grep -A1 -F "Host[${!addr}] Output" "$work/out" | grep -qx "pre host$i" || fail "exec -f: host$i: $out"
done

echo "== install"
day2_install

echo "== shell: command, script, chosen hosts"
run cluster -n "$name" shell -c hostname
[ "$rc" -eq 0 ] && [ "$out" = "$(blocks)" ] || fail "shell -c: rc=$rc [$out] $err"
printf 'echo "$(id -un)@$(hostname)"\nexit 0\n' >"$work/who.sh"
run cluster -n "$name" shell -s "$work/who.sh" -H "$h3" -i 6001
want="$(printf '****** Host[%s] Result ******\n%s\n\n' "$h3" "$user@host3" "$h1" "$user@host1")"
[ "$rc" -eq 0 ] && [ "$out" = "$want" ] || fail "shell -s: rc=$rc [$out] $err"

echo "== shell: interactive"
# A subshell in the line is no filter; a mistyped exclusion runs the line nowhere.
drive '>>>' 'hostname (i 6001)' '>>>' 'hostname (e 6001)' '>>>' 'df (i 10.77.9.9)' '>>>' '\h' \
  '>>>' 'echo "zt-who:$(id -un)"' '>>>' "hostname (e ${h2}x)" \
  '>>>' '\Q' -- "$zuvak" cluster -n "$name" shell
[ "$rc" -eq 0 ] || fail "interactive: rc=$rc $tty"
[ "$(grep -c -x "zt-who:$user" <<<"$tty")" -eq 3 ] || fail "interactive: \$(id -un) not on every host: $tty"
for want in "$h1(id:6001)|$h2(id:6002)|$h3(id:6003)" "=====insert instance:  6003" \
  "include invalid ip(10.77.9.9)" '\h,\help: get help info.' '\q,\quit: quit.' \
  "exclude invalid item(${h2}x): neither a host nor an instance ID" \
  'command (i ${id},${ip}): execute command with include hosts. can indicate id or ip, multi machine split with comma.' \
  'command (e ${id},${ip}): execute command without exclude hosts. can indicate id or ip, multi machine split with comma.'; do
  grep -qF -- "$want" <<<"$tty" || fail "interactive: no '$want' in: $tty"
done
# (i 6001) runs on host1 alone, (e 6001) on the two others, the subshell line on all three.
[ "$(grep -c -F "Host[$h1] Result" <<<"$tty")" -eq 2 ] || fail "interactive: host1 blocks: $tty"
[ "$(grep -c -F "Host[$h2] Result" <<<"$tty")" -eq 2 ] || fail "interactive: host2 blocks: $tty"
[ "$(grep -c -F "Host[$h3] Result" <<<"$tty")" -eq 2 ] || fail "interactive: host3 blocks: $tty"

echo "== exec on the stored cluster"
run exec -n "$name" -c 'echo out; sh -c "exit 3"'
[ "$rc" -eq 0 ] || fail "exit 3: rc=$rc $err"
[ "$(grep -c 'Output ━' "$work/out")" -eq 3 ] && [ "$(grep -cx out "$work/out")" -eq 3 ] &&
  [ "$(wc -l <"$work/out")" -eq 6 ] || fail "exit 3: $out"
run exec -n "$name" -H "$h1" -H 10.77.9.9 -c 'touch /tmp/zt_exec_stranger'
[ "$rc" -eq 1 ] && [[ "$err" == *"[ZUVAK-50106] not found host 10.77.9.9 in cluster"* ]] ||
  fail "stranger: rc=$rc $err"
on host1 "test -e /tmp/zt_exec_stranger" && fail "stranger: the command ran"
run exec -n "$name" -c 'echo first' -s "$work/who.sh"
[ "$rc" -eq 0 ] || fail "command and script: rc=$rc $err"
for i in 1 2 3; do
  addr="ZT_HOST${i}_ADDR"
  got="$(grep -A1 -F "Host[${!addr}] Output" "$work/out" | grep -v -- '━' | grep -v '^--$' | tr '\n' ' ')"
  [ "$got" = "first $user@host$i " ] || fail "command and script: host$i: '$got' in $out"
done
run exec -n "$name" -c true -s "$work/nosuch.sh"
[ "$rc" -eq 1 ] && [[ "$err" == *"file \"$work/nosuch.sh\" is not exist or not a file"* ]] ||
  fail "missing script: rc=$rc $err"
[ "$(grep -c 'Output ━' "$work/out")" -eq 3 ] || fail "missing script: the command did not run: $out"
# Long outputs at the same time: each block holds one host's lines, in their order.
run exec -n "$name" -c 'for i in $(seq 300); do echo "$(hostname) $i"; done'
awk '/Output ━/ { if (n && n != 300) bad = 1; host = ""; n = 0; next }
  NF == 0 { next }
  { if (host == "") host = $1; if ($1 != host || $2 != n + 1) bad = 1; n = $2 }
  END { exit bad || n != 300 }' "$work/out" || fail "interleaved blocks: $(head -c 2000 "$work/out")"

echo "== parameters"
data="$base/data"
setting() { sql "$user" "$port" "$1" "select setting from pg_settings where name = '$2'"; }  # host, name
# A value with a comma stays one pair; host3 is not named and keeps its value.
host3_before="$(setting host3 log_min_duration_statement)"
run cluster -n "$name" set-guc -H "$h1" -H "$h2" -c "application_name=zt, app" \
  -c log_min_duration_statement=1234
[ "$rc" -eq 0 ] || fail "set-guc: rc=$rc $err"
for h in host1 host2; do
  [ "$(setting $h log_min_duration_statement)" = 1234 ] || fail "set-guc: $h not set"
done
[ "$(setting host3 log_min_duration_statement)" = "$host3_before" ] && [ "$host3_before" != 1234 ] ||
  fail "set-guc: host3 changed from '$host3_before'"
# Names that try to end the statement or run commands on the host are names not found (a list
# flag reads its values as CSV: the name is given as one quoted field).
ran=/tmp/zt_guc_ran
odd="x'\"\$(touch ${ran}1)\`touch ${ran}2\`"
run cluster -n "$name" show-guc -k application_name,log_min_duration_statement -k nosuch \
  -k "\"${odd//\"/\"\"}\""
want="$(printf '%s\n' "application_name = 'zt, app'" "log_min_duration_statement = 1234" \
  "nosuch not found" "$odd not found")"
[ "$rc" -eq 0 ] && [ "$out" = "$want" ] || fail "show-guc: rc=$rc [$out] $err"
[ -z "$(on host1 "ls $ran* 2>/dev/null")" ] || fail "show-guc: a name ran on the host"
# gs_guc fails on host2: host1 gets both pairs, host2 none, and the error names host2.
on host2 "echo exit.guc_reload=1 >$data/standin.fault && chmod 644 $data/standin.fault"
run cluster -n "$name" set-guc -H "$h1" -H "$h2" -c log_min_duration_statement=2345 \
  -c statement_timeout=999
[ "$rc" -ne 0 ] && [[ "$err" == *"[$h2]: gs_guc"* ]] && [[ "$err" != *"[$h1]"* ]] ||
  fail "set-guc, host2 failing: rc=$rc $err"
[ "$(setting host1 log_min_duration_statement)/$(setting host1 statement_timeout)" = 2345/999 ] ||
  fail "set-guc, host2 failing: host1 not set"
[ "$(setting host2 log_min_duration_statement)/$(setting host2 statement_timeout)" = 1234/0 ] ||
  fail "set-guc, host2 failing: host2 changed"
on host2 "rm -f $data/standin.fault"
run cluster -n "$name" set-guc -H "$h2" -c log_min_duration_statement=
[ "$rc" -eq 0 ] && [ "$(setting host2 log_min_duration_statement)" = -1 ] ||
  fail "set-guc key=: rc=$rc $err"
run cluster -n "$name" set-guc -H "$h1" -c statement_timeout=5 -c work_mem
[ "$rc" -ne 0 ] && [[ "$err" == *'invalid guc setting "work_mem"'* ]] &&
  [ "$(setting host1 statement_timeout)" = 999 ] || fail "set-guc without =: rc=$rc $err"

echo "== access rules"
run cluster -n "$name" show-hba
[ "$rc" -eq 0 ] && [ "$out" = "$(on host1 "cat $data/pg_hba.conf")" ] && [[ "$out" == *"$h3/32"* ]] ||
  fail "show-hba: rc=$rc [$out] $err"
on host1 "mv $data/pg_hba.conf $data/pg_hba.conf.zt"
run cluster -n "$name" show-hba
on host1 "mv $data/pg_hba.conf.zt $data/pg_hba.conf"
[ "$rc" -eq 0 ] && [ "$out" = "not found pg_hba.conf" ] || fail "show-hba, no file: rc=$rc [$out]"
run cluster -n "$name" set-hba -H "$h1" -v ""
[ "$rc" -ne 0 ] && [[ "$err" == *"no value"* ]] || fail "set-hba no value: rc=$rc $err"
run cluster -n "$name" set-hba -v "host all all 10.77.9.9/32 sha256"
[ "$rc" -ne 0 ] && [[ "$err" == *"no db server specify"* ]] || fail "set-hba no server: rc=$rc $err"

echo "== stored configuration and comment"
stored="$ZUVAK_HOME/data/$name/topology.yml"
run cluster -n "$name" show-config
[ "$rc" -eq 0 ] && [ "$out" = "$(cat "$stored")" ] || fail "show-config: rc=$rc [$out] $err"
created="$(grep '^create_time:' "$stored")" updated="$(grep '^update_time:' "$stored")"
run cluster -n "$name" modify-comment --comment "zt note"
[ "$rc" -eq 0 ] && grep -qx 'comment: zt note' "$stored" || fail "modify-comment: rc=$rc $err"
[ "$(grep '^update_time:' "$stored")" != "$updated" ] || fail "modify-comment: update_time kept"
run cluster -n "$name" modify-comment --comment ""
[ "$rc" -eq 0 ] && ! grep -q '^comment:' "$stored" &&
  [ "$(grep '^create_time:' "$stored")" = "$created" ] || fail "modify-comment '': $(cat "$stored")"

echo "== autostart of two servers, cluster list"
run cluster -n "$name" enable-autostart
[ "$rc" -eq 1 ] && [ "$out" = "enable autostart only support single instance" ] ||
  fail "enable-autostart: rc=$rc [$out] $err"
on host1 "test -e /usr/lib/systemd/system/vyxdb_$name.service" && fail "enable-autostart: a unit"
# The version comes from the metadata home, else from the first server's host, alike.
run ls
table="$out"
for i in 1 2 3; do
  addr="ZT_HOST${i}_ADDR"
  grep -qE "\| 600$i +\| ${!addr}:$port +\| $user +\| $base/data +\|" <<<"$table" ||
    fail "ls: no row of host$i: rc=$rc $table $err"
done
version="$(awk -F'|' '$2 ~ /6001/ { gsub(/^ +| +$/, "", $6); print $6 }' <<<"$table")"
[[ "$version" == *" (build "* ]] || fail "ls: version '$version' in $table"
rm "$ZUVAK_HOME/data/$name/version.yml"
run ls
[ "$rc" -eq 0 ] && [ "$out" = "$table" ] || fail "ls, version from the host: rc=$rc [$out] $err"
[ -e "$ZUVAK_HOME/data/$name/version.yml" ] && fail "ls: a version was stored"

echo "== a host whose sshd is stopped"
on host2 "systemctl stop ssh" >/dev/null
run cluster -n "$name" shell -c hostname
[ "$rc" -ne 0 ] || fail "shell, host2 down: exit 0"
for i in 1 3; do
  grep -A1 -F "Result" "$work/out" | grep -qx "host$i" || fail "shell, host2 down: no host$i: $out"
done
grep -A1 -F "Host[$h2] Result" "$work/out" | tail -1 | grep -q "$h2" ||
  fail "shell, host2 down: no error block: $out"
run exec -n "$name" -c hostname
[ "$rc" -ne 0 ] || fail "exec, host2 down: exit 0"
[ "$(grep -cx 'host[13]' "$work/out")" -eq 2 ] || fail "exec, host2 down: others: $out"
on host2 "systemctl start ssh" >/dev/null
# The parameters set above go back to their defaults for the scripts that follow on the cluster.
run cluster -n "$name" set-guc -H "$h1" -H "$h2" -H "$h3" -c application_name= \
  -c log_min_duration_statement= -c statement_timeout=0
[ "$rc" -eq 0 ] && [ "$(setting host1 statement_timeout)" = 0 ] || fail "set-guc back: rc=$rc $err"

[ "$failures" -eq 0 ] && echo PASS
exit $((failures > 0))
