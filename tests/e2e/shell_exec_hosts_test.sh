#!/usr/bin/env bash
# zuvak exec and cluster shell on a cluster installed on the three test hosts (primary on host1,
# standby on host2, cascade standby on host3 behind host1): exec from the topology file before
# the install, then from the stored cluster; shell in command, script and interactive mode; a
# host whose sshd is stopped fails both runs after every other host has printed.
set -uo pipefail
zuvak="$1"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck disable=SC1091
. "$here/hosts_lib.sh"
name=ztshell
user=ztsh
port=28600
base=/data/ztsh
h1="$ZT_HOST1_ADDR" h2="$ZT_HOST2_ADDR" h3="$ZT_HOST3_ADDR"
trap 'on host2 "systemctl start ssh" >/dev/null 2>&1; clean_install "$user" "$base" host1 host2 host3;
  on host1 "rm -f /tmp/zt_exec_stranger"; rm -rf "$work"' EXIT
cat >"$work/topology.yml" <<YAML
global:
  cluster_name: $name
  user: $user
  db_password: $scrambled
  db_port: $port
  base_dir: $base
  ssh_option:
    user: $ZT_SUDO_NOPASS_USER
    key_file: $ZT_KEY
db_servers:
  - host: $h1
    role: primary
  - host: $h2
    role: standby
  - host: $h3
    role: cascade_standby
    upstream_host: $h2
    ssh_option:
      user: $ZT_SUDO_NOPASS_USER
      key_file: $ZT_KEY
      proxy:
        host: $ZT_HOST3_JUMP
        user: $ZT_SUDO_NOPASS_USER
        key_file: $ZT_KEY
YAML
run() {
  "$zuvak" "$@" >"$work/out" 2>"$work/err" </dev/null
  rc=$?
  out="$(cat "$work/out")"
  err="$(cat "$work/err")"
}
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
install_cluster "$work/topology.yml"

echo "== shell: command, script, chosen hosts"
run cluster -n "$name" shell -c hostname
[ "$rc" -eq 0 ] && [ "$out" = "$(blocks)" ] || fail "shell -c: rc=$rc [$out] $err"
printf 'echo "$(id -un)@$(hostname)"\nexit 0\n' >"$work/who.sh"
run cluster -n "$name" shell -s "$work/who.sh" -H "$h3" -i 6001
want="$(printf '****** Host[%s] Result ******\n%s\n\n' "$h3" "$user@host3" "$h1" "$user@host1")"
[ "$rc" -eq 0 ] && [ "$out" = "$want" ] || fail "shell -s: rc=$rc [$out] $err"

echo "== shell: interactive"
drive '>>>' 'hostname (i 6001)' '>>>' 'hostname (e 6001)' '>>>' 'df (i 10.77.9.9)' '>>>' '\h' \
  '>>>' '\Q' -- "$zuvak" cluster -n "$name" shell
[ "$rc" -eq 0 ] || fail "interactive: rc=$rc $tty"
for want in "$h1(id:6001)|$h2(id:6002)|$h3(id:6003)" "=====insert instance:  6003" \
  "include invalid ip(10.77.9.9)" '\h,\help: get help info.' '\q,\quit: quit.' \
  'command (i ${id},${ip}): execute command with include hosts. can indicate id or ip, multi machine split with comma.' \
  'command (e ${id},${ip}): execute command without exclude hosts. can indicate id or ip, multi machine split with comma.'; do
  grep -qF -- "$want" <<<"$tty" || fail "interactive: no '$want' in: $tty"
done
# (i 6001) runs on host1 alone, (e 6001) on the two others.
[ "$(grep -c -F "Host[$h1] Result" <<<"$tty")" -eq 1 ] || fail "interactive: host1 blocks: $tty"
[ "$(grep -c -F "Host[$h2] Result" <<<"$tty")" -eq 1 ] || fail "interactive: host2 blocks: $tty"
[ "$(grep -c -F "Host[$h3] Result" <<<"$tty")" -eq 1 ] || fail "interactive: host3 blocks: $tty"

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

[ "$failures" -eq 0 ] && echo PASS
exit $((failures > 0))
