#!/usr/bin/env bash
# Scale-in and address refresh on a cluster installed once on the three test hosts: a primary, a
# standby and a cascade behind it (host3 behind host1). Each case leaves the cluster as the next
# expects: refusals that change nothing, host2 moved to another address and back with a refresh
# after each move, an unreachable host3 removed without and with --force (host2's update failing,
# then finished by the rerun that the error names), host2 removed. Then
# scale-outs of the lone primary left, each scaled back in: refusals, a standby and a cascade, a
# failing second node that takes the first back with it, a failing build, SIGINT during a start.
set -uo pipefail
zuvak="$1"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck disable=SC1091
. "$here/hosts_lib.sh"
name=ztscale user=ztsc port=28600 base=/data/ztsc
# shellcheck disable=SC1091
. "$here/scale_lib.sh"
# clean_install also removes the stand-in's host-wide faults.
trap '"$harness/hosts" move host2 >/dev/null 2>&1; on host3 "systemctl start ssh" >/dev/null 2>&1
  clean_install "$user" "$base" $hosts; rm -rf "$work"' EXIT

echo "== $SECONDS s: install primary, standby and cascade"
three_node_topology "$name" "$user" "$port" "$base" >"$work/topology.yml"
install_cluster "$work/topology.yml"
layout="$h1 primary
$h2 standby
$h3 cascade_standby $h2"
[ "$(stored_roles "$name")" = "$layout" ] || fail "stored after install: $(stored_roles "$name")"

echo "== $SECONDS s: refusals"
refused "no target" "no host to be scale-in" cluster -n "$name" scale-in -y
refused "unknown address" "no host to be scale-in" cluster -n "$name" scale-in -y -H 10.99.0.1
refused "unknown id" "[ZUVAK-50108] not found db server id 99999 in cluster" \
  cluster -n "$name" scale-in -y -i 99999
refused "the primary's host" "can not scale-in primary" cluster -n "$name" scale-in -y -H "$h1"
as "$user" host3 'gs_ctl stop -D $PGDATA' >/dev/null 2>&1
refused "stopped cascade" "cluster state is not Normal" cluster -n "$name" scale-in -y -H "$h2"
run cluster -n "$name" start -H "$h3"
[ "$rc" -eq 0 ] || fail "start host3 again: $err"
on host3 "printf 'state=Wait promoting\n' >$data/standin.fault"
refused "promoting target" "db state is \"Wait promoting\", can not scale-in" \
  cluster -n "$name" scale-in -y -H "$h3"
on host3 "rm -f $data/standin.fault"
before="$(host_state)"
drive "Please confirm cluster after scale-in" n -- "$zuvak" cluster -n "$name" scale-in -H "$h3"
[ "$rc" -ne 0 ] && [[ "$tty" == *"[ZUVAK-4038] abort operation by user"* ]] || fail "no at the prompt: rc=$rc $tty"
[[ "$tty" == *"Cluster Name: \"$name\""* ]] || fail "no table before the question: $tty"
[ "$(host_state)" = "$before" ] || fail "no at the prompt: hosts changed"

echo "== $SECONDS s: refresh errors"
refused "bad value" "invalid value: $h2" cluster -n "$name" refresh --replace-ip "$h2"
refused "bad address" "not a valid IPv4 address: 10.77.1.300" cluster -n "$name" refresh --replace-ip "$h2=10.77.1.300"
on host3 "chown root $data"
refused "foreign data directory" "[ZUVAK-50304] the file/dir path '$data' not belongs to $user" \
  cluster -n "$name" refresh --replace-ip "$h2=$h2"
on host3 "chown $user $data"
as "$user" host3 'gs_ctl stop -D $PGDATA' >/dev/null 2>&1
saved="$(grep update_time <(topo "$name"))"
run cluster -n "$name" refresh --replace-ip "$h1=$h1"
[ "$rc" -ne 0 ] || fail "refresh with the cascade stopped: rc=0"
[ "$(grep update_time <(topo "$name"))" = "$saved" ] || fail "refresh with the cascade stopped saved the topology"
run cluster -n "$name" start -H "$h3"
[ "$rc" -eq 0 ] || fail "start host3 again: $err"

echo "== $SECONDS s: refresh without replacements"
pids="$(for h in $hosts; do on "$h" "head -1 $data/postmaster.pid; md5sum $data/pg_hba.conf $data/postgresql.conf $data/standin.conf"; done)"
run cluster -n "$name" refresh
[ "$rc" -eq 0 ] || fail "refresh: rc=$rc $err"
[ "$(for h in $hosts; do on "$h" "head -1 $data/postmaster.pid; md5sum $data/pg_hba.conf $data/postgresql.conf $data/standin.conf"; done)" = "$pids" ] ||
  fail "refresh without replacements touched the servers"
for h in $hosts; do
  [ -n "$(on "$h" "ls $base/app/bin/ | grep 'cluster_static_config\.'")" ] || fail "refresh: no static config moved aside on $h"
done

echo "== $SECONDS s: host2 moved, refresh, moved back, refresh"
extended="${h2}3"
for h in $hosts; do on "$h" "echo 'host all all $extended/32 trust' >>$data/pg_hba.conf"; done
"$harness/hosts" move host2 "$spare" || fail "move host2"
run cluster -n "$name" refresh --replace-ip "$h2=$spare"
[ "$rc" -eq 0 ] || fail "refresh to $spare: rc=$rc $(tail -5 <<<"$err")"
for h in $hosts; do
  [ -z "$(hba_lines "$h" "$h2")" ] || fail "$h pg_hba.conf keeps $h2: $(hba_lines "$h" "$h2")"
  [ -n "$(hba_lines "$h" "$extended")" ] || fail "$h pg_hba.conf lost $extended"
  [ "$(hba_lines "$h" "$spare" | wc -l)" -ge 2 ] || fail "$h pg_hba.conf lacks $spare: $(hba_lines "$h" "$spare")"
done
[ "$(guc host2 local_bind_address)" = "$spare" ] || fail "host2 local_bind_address: $(guc host2 local_bind_address)"
[[ "$(guc host1 replconninfo1)$(guc host1 replconninfo2)" == *"remotehost=$spare "* ]] || fail "host1 replconninfo: $(guc host1 replconninfo1)"
[[ "$(guc host3 replconninfo1)$(guc host3 replconninfo2)" == *"remotehost=$spare "* ]] || fail "host3 replconninfo: $(guc host3 replconninfo1)"
[ "$(stored_roles "$name")" = "$h1 primary
$spare standby
$h3 cascade_standby $spare" ] || fail "stored after refresh: $(stored_roles "$name")"
rows_reach "$user" "$port" host1 moved
status_normal "$name"
"$harness/hosts" move host2 || fail "move host2 back"
run cluster -n "$name" refresh --replace-ip "$spare=$h2"
[ "$rc" -eq 0 ] || fail "refresh back to $h2: rc=$rc $(tail -5 <<<"$err")"
[ "$(stored_roles "$name")" = "$layout" ] || fail "stored after moving back: $(stored_roles "$name")"
for h in $hosts; do [ -z "$(hba_lines "$h" "$spare")" ] || fail "$h pg_hba.conf keeps $spare"; done
rows_reach "$user" "$port" host1 back
status_normal "$name"

echo "== $SECONDS s: unreachable host3"
on host3 'systemctl stop ssh; pkill -f "[s]shd: " || true'
run cluster -n "$name" status
grep -q 'SSH Disconnect' <<<"$out" && grep -q 'cluster_state.*Normal' <<<"$out" ||
  fail "status with host3 unreachable: $out"
p1="$(on host1 "head -1 $data/postmaster.pid; md5sum $data/pg_hba.conf")"
run cluster -n "$name" scale-in -y -H "$h3"
[ "$rc" -ne 0 ] && [[ "$err" == *"drop node $user@$h3"* ]] || fail "scale-in unreachable: rc=$rc $(tail -5 <<<"$err")"
[ "$(on host1 "head -1 $data/postmaster.pid; md5sum $data/pg_hba.conf")" = "$p1" ] || fail "scale-in unreachable changed host1"
[ "$(stored_roles "$name")" = "$layout" ] || fail "stored after a failed scale-in: $(stored_roles "$name")"
# The update of host2 fails after the drop: host1 is updated all the same, and the error names the
# command that finishes the job.
fault host2 exit.guc_set=1
run cluster -n "$name" scale-in -y -H "$h3" --force
fault host2 exit.guc_set=
[ "$rc" -ne 0 ] && [[ "$err" == *"scale-in not finished, run \"zuvak cluster -n $name scale-in -H $h3\" to finish it: "*"update $h2 db config"* ]] ||
  fail "scale-in --force, host2's update failing: rc=$rc $(tail -5 <<<"$err")"
[[ "$err$out" == *"drop node $user@$h3"* ]] || fail "scale-in --force: no warning of the drop"
[ "$(stored_roles "$name")" = "$h1 primary
$h2 standby" ] || fail "stored after --force: $(stored_roles "$name")"
[ -z "$(hba_lines host1 "$h3")" ] || fail "host1 pg_hba.conf keeps $h3"
[ -n "$(hba_lines host2 "$h3")" ] || fail "host2 pg_hba.conf lost $h3 although its update failed"
run cluster -n "$name" scale-in -y -H "$h3"
[ "$rc" -eq 0 ] && [[ "$err" == *"scale-in success"* ]] || fail "finishing scale-in: rc=$rc $(tail -5 <<<"$err")"
forgets "$h3" host1 host2
run cluster -n "$name" scale-in -y -H "$h3"
[ "$rc" -ne 0 ] && [[ "$err" == *"no host to be scale-in"* ]] || fail "finished scale-in named again: rc=$rc $(tail -3 <<<"$err")"
on host3 'systemctl start ssh'
clean_install "$user" "$base" host3

echo "== $SECONDS s: scale-in host2"
uid="$(on host2 "id -u $user")"
hba_before="$(on host1 "cat $data/pg_hba.conf")"
run cluster -n "$name" scale-in -y -H "$h2"
[ "$rc" -eq 0 ] || fail "scale-in host2: rc=$rc $(tail -5 <<<"$err")"
[[ "$err$out" == *"ZUVAK Version: "*"db instance count reduce from 2 to 1"*"scale-in success"* ]] ||
  fail "scale-in host2: log lines: $err"
left="$(on host2 "id $user 2>/dev/null; ps -eo uid= | grep -xw ' *$uid'; ipcs | awk '\$3 == \"$uid\" || \$3 == \"$user\"';
  ls -d $base /home/$user /var/spool/cron/crontabs/$user 2>/dev/null; grep -x $user /etc/cron.allow 2>/dev/null;
  grep '^$user[[:space:]]' /etc/security/limits.conf")"
[ -z "$left" ] || fail "host2 keeps: $left"
[ "$(sqlite3 "$ZUVAK_HOME/data/$name/auth.db" "select count(*) from kv where cast(key as text) like '/$h2/%'" 2>&1)" = 0 ] ||
  fail "stored credentials of $h2 left"
[ "$(diff <(echo "$hba_before") <(on host1 "cat $data/pg_hba.conf") | grep '^[<>]' | grep -v "$h2/")" = "" ] &&
  [ -z "$(hba_lines host1 "$h2")" ] || fail "host1 pg_hba.conf: not exactly $h2's rules went"
for i in 1 2 3 4 5 6 7 8; do
  [[ "$(guc host1 replconninfo$i)" != *remotehost* ]] || fail "host1 replconninfo$i names a peer"
done
[ "$(as "$user" host1 'gs_guc check -D $PGDATA -c most_available_sync' | grep most_available_sync)" = "most_available_sync=on" ] ||
  fail "host1 most_available_sync: $(as "$user" host1 'gs_guc check -D $PGDATA -c most_available_sync')"
status_normal "$name"
[ "$(stored_roles "$name")" = "$h1 primary" ] || fail "stored after scale-in: $(stored_roles "$name")"

# The scale-out cases run on the lone primary left above; each returns it to that state.
echo "== $SECONDS s: scale-out refusals"
cat >"$work/out2.yml" <<YAML
db_servers:
  - host: $h2
    role: standby
  - host: $h3
    role: cascade_standby
    upstream_host: $h2
$jump3
YAML
printf 'db_servers:\n  - host: %s\n    role: standby\n' "$h2" >"$work/out1.yml"
# What a scale-out that failed must leave on the primary: its settings, rules and static
# configuration (the stand-in keeps the replication settings in standin.conf).
primary_files() {
  on host1 "md5sum $data/postgresql.conf $data/standin.conf $data/pg_hba.conf $base/app/bin/cluster_static_config"
}
new_hosts_state() { for h in host2 host3; do on "$h" "id -u $user 2>&1; ls -d $base 2>&1; ls /tmp"; done; }
start="$(primary_files; new_hosts_state)"
as "$user" host1 'gs_ctl stop -D $PGDATA' >/dev/null 2>&1
run cluster -n "$name" scale-out -y --skip-check-os -c "$work/out2.yml"
[ "$rc" -ne 0 ] && [[ "$err" == *"cluster is not available"* ]] || fail "scale-out of a stopped cluster: rc=$rc $(tail -3 <<<"$err")"
run cluster -n "$name" start
[ "$rc" -eq 0 ] || fail "start again: $err"
[ "$(primary_files; new_hosts_state)" = "$start" ] || fail "scale-out of a stopped cluster changed hosts"
mkdir "$work/tmp"
TMPDIR="$work/tmp" drive "Please confirm cluster after scale-out" n -- "$zuvak" cluster -n "$name" scale-out --skip-check-os -c "$work/out2.yml"
[ "$rc" -ne 0 ] && [[ "$tty" == *"[ZUVAK-4038] abort operation by user"* ]] || fail "scale-out, no at the prompt: rc=$rc $tty"
[[ "$tty" == *"Cluster Name: \"$name\""*"$h3"*"Please confirm"* ]] || fail "scale-out: no table before the question: $tty"
[ "$(primary_files; new_hosts_state)" = "$start" ] || fail "scale-out, no at the prompt: hosts changed"
[ -z "$(ls -A "$work/tmp")" ] || fail "scale-out, no at the prompt: local temporary files: $(ls -A "$work/tmp")"

echo "== $SECONDS s: scale-out by a standby and a cascade behind it"
run cluster -n "$name" scale-out -y --skip-check-os -c "$work/out2.yml"
[ "$rc" -eq 0 ] || fail "scale-out: rc=$rc $(tail -8 <<<"$err")"
[[ "$err" == *"start scale out to $user@$h2"*"start scale out to $user@$h3"*"build db as standby from $h1"*"scale out success"* ]] ||
  fail "scale-out: log lines: $(grep -E 'scale out|build db' <<<"$err")"
[ "$(stored_roles "$name")" = "$layout" ] || fail "stored after scale-out: $(stored_roles "$name")"
rows_reach "$user" "$port" host1 scaled-out
# Host, role, state and upstream of each row of the status table.
status_rows() {
  "$zuvak" cluster -n "$1" status 2>&1 |
    awk -F'|' 'NF >= 10 && $2 ~ /^ *[0-9]+ *$/ { gsub(/ /, ""); print $3, $7, $8, $10 }'
}
[ "$(status_rows "$name")" = "$h1 primary Normal -
$h2 standby Normal -
$h3 cascade_standby Normal $h2" ] || fail "status after scale-out: $(status_rows "$name")"
all3="$(printf '%s\n' "$h1" "$h2" "$h3" | sort | tr '\n' ' ')"
for h in $hosts; do
  repl="$(as "$user" "$h" 'gs_guc check -D $PGDATA -c replconninfo1 -c replconninfo2 -c replconninfo3')"
  for peer in $h1 $h2 $h3; do
    [ "$(on "$h" hostname -I | tr ' ' '\n' | grep -cx "$peer")" -eq 0 ] || continue
    [[ "$repl" == *"remotehost=$peer "* ]] || fail "$h replconninfo lacks $peer: $repl"
    [ -n "$(hba_lines "$h" "$peer")" ] || fail "$h pg_hba.conf lacks $peer"
  done
  [ "$(static_nodes "$h") " = "$all3" ] || fail "$h cluster_static_config: $(static_nodes "$h")"
  # The database users reach each other without a password.
  left="$(as "$user" "$h" "for p in $h1 $h2 $h3; do ssh -o BatchMode=yes -o ConnectTimeout=5 \$p true </dev/null >/dev/null 2>&1 || echo \$p; done")"
  [ -z "$left" ] || fail "trust from $h to: $left"
done
for h in host2 host3; do
  [[ "$(as "$user" "$h" "$base/tool/zuvak_tool/bin/davido --version")" == *"DAVIDO Version"* ]] || fail "$h: no davido that runs"
done
run cluster -n "$name" scale-in -y -H "$h2" -H "$h3"
[ "$rc" -eq 0 ] || fail "scale-in of both: rc=$rc $(tail -5 <<<"$err")"
[ "$(stored_roles "$name")" = "$h1 primary" ] || fail "stored after scale-in of both: $(stored_roles "$name")"
[ "$(status_rows "$name")" = "$h1 primary Normal -" ] || fail "status after scale-in of both: $(status_rows "$name")"

echo "== $SECONDS s: scale-out whose second node fails"
start="$(primary_files; new_hosts_state)"
fault host3 exit.initdb=1
run cluster -n "$name" scale-out -y --skip-check-os -c "$work/out2.yml"
fault host3 exit.initdb=
[ "$rc" -ne 0 ] && [[ "$err" == *"node $user@$h3"* ]] && ! succeeded ||
  fail "failing second node: rc=$rc $(tail -5 <<<"$err")"
# Every node of the run goes back: nothing runs outside the cluster, and the same file runs again.
[ "$(grep -c 'start rollback \.\.\.' <<<"$err")" -eq 2 ] || fail "failing second node: rollbacks: $(grep rollback <<<"$err")"
[ "$(primary_files; new_hosts_state)" = "$start" ] || fail "failing second node: hosts changed: $(new_hosts_state)"
left="$(on host2 "pgrep -af '[${base:0:1}]${base:1}/' || true")"
[ -z "$left" ] || fail "failing second node: processes left on host2: $left"
[ "$(stored_roles "$name")" = "$h1 primary" ] || fail "stored after a failing second node: $(stored_roles "$name")"
[ "$(status_rows "$name")" = "$h1 primary Normal -" ] || fail "status after a failing second node: $(status_rows "$name")"

echo "== $SECONDS s: scale-out whose build fails"
fault host2 exit.build=1
run cluster -n "$name" scale-out -y --skip-check-os -c "$work/out1.yml"
fault host2 exit.build=
[ "$rc" -ne 0 ] && [[ "$err" == *"failed to build $h2"* ]] && ! succeeded ||
  fail "failing build: rc=$rc $(tail -5 <<<"$err")"
[ "$(stored_roles "$name")" = "$h1 primary
$h2 standby" ] || fail "stored after a failing build: $(stored_roles "$name")"
run cluster -n "$name" scale-in -y --force -H "$h2"
[ "$rc" -eq 0 ] || fail "scale-in --force after the failing build: rc=$rc $(tail -5 <<<"$err")"
[ "$(stored_roles "$name")" = "$h1 primary" ] || fail "stored after removing host2 again: $(stored_roles "$name")"

echo "== $SECONDS s: SIGINT while the new node starts"
start="$(primary_files)"
fault host2 pause.start=60
"$zuvak" cluster -n "$name" scale-out -y --skip-check-os -c "$work/out1.yml" >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 600); do grep -q "start db as standby" "$work/err" || ! kill -0 "$pid" 2>/dev/null && break; sleep 0.2; done
uid="$(on host2 "id -u $user")"
sleep 3
kill -INT "$pid"
wait "$pid"
rc=$?
fault host2 pause.start=
err="$(cat "$work/err")"
[ "$rc" -ne 0 ] && ! succeeded || fail "sigint: rc=$rc $(tail -5 <<<"$err")"
[ "$(grep -c 'start rollback \.\.\.' <<<"$err")" -eq 1 ] || fail "sigint: rollbacks: $(grep -E 'rollback|signal' <<<"$err")"
[ -n "$uid" ] && [ -z "$(on host2 "ps -e -o uid=,args= | awk '\$1 == $uid'")" ] ||
  fail "sigint: processes of $user left on host2: $(on host2 "ps -e -o uid=,args= | awk '\$1 == $uid'")"
[ "$(on host2 "id -u $user 2>/dev/null; ls -d $base 2>/dev/null")" = "" ] || fail "sigint: host2 not rolled back"
[ "$(primary_files)" = "$start" ] || fail "sigint: the primary's files changed"
[ "$(stored_roles "$name")" = "$h1 primary" ] || fail "stored after sigint: $(stored_roles "$name")"

echo "== $SECONDS s: done"
[ "$failures" -eq 0 ] && echo PASS
exit $((failures > 0))
