#!/usr/bin/env bash
# Scale-in and address refresh on two clusters installed once on the three test hosts: a primary,
# a standby and a cascade behind it (host3 behind host1), and a cluster with a CM server on every
# host. Each case leaves its cluster as the next expects: refusals that change nothing, host2
# moved to another address and back with a refresh after each move, an unreachable host3 removed
# without and with --force, host2 removed; on the CM cluster a refresh that restarts the cluster
# manager, a refused removal of two hosts and the removal of host3.
set -uo pipefail
zuvak="$1"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck disable=SC1091
. "$here/hosts_lib.sh"
hosts="host1 host2 host3"
h1="$ZT_HOST1_ADDR" h2="$ZT_HOST2_ADDR" h3="$ZT_HOST3_ADDR"
spare="${h2%.*}.$(( ${h2##*.} + 100 ))"
name=ztscale user=ztsc port=28600 base=/data/ztsc
cm_name=ztscalecm cm_user=ztscm cm_port=29000 cm_base=/data/ztscm
cleanup() {
  "$harness/hosts" move host2 >/dev/null 2>&1
  on host3 'systemctl start ssh' >/dev/null 2>&1
  clean_install "$user" "$base" $hosts
  clean_install "$cm_user" "$cm_base" $hosts
  rm -rf "$work"
}
trap cleanup EXIT
data="$base/data"
topo() { cat "$ZUVAK_HOME/data/$1/topology.yml"; }

# What a refused run must leave alone, per host: the user, the server's pid, the files the
# scale-in and refresh rewrite, the crontab; and the stored layout.
host_state() {
  local h
  for h in $hosts; do
    echo "[$h]"
    on "$h" "id -u $user 2>&1; head -1 $data/postmaster.pid 2>&1;
      md5sum $data/postgresql.conf $data/standin.conf $data/pg_hba.conf $base/app/bin/cluster_static_config 2>&1;
      crontab -l -u $user 2>&1; ls $base 2>&1"
  done
  stored_roles "$name"
}
# Runs a refused command: it must fail with `want` in its error and change nothing.
refused() {  # label want args...
  local label="$1" want="$2" before
  shift 2
  before="$(host_state)"
  run "$@"
  [ "$rc" -ne 0 ] && [[ "$err$out" == *"$want"* ]] || fail "$label: rc=$rc want '$want': $(tail -5 <<<"$err")"
  [ "$(host_state)" = "$before" ] || fail "$label: hosts changed: $(diff <(echo "$before") <(host_state))"
}
hba_lines() {  # host address: the rules of pg_hba.conf naming the address as a whole one
  on "$1" "grep -E '(^|[^0-9.])${2//./\\.}([^0-9]|\$)' $data/pg_hba.conf" | grep -v '^#'
}
guc() {  # host parameter: its value as the server takes it, unquoted
  as "$user" "$1" "gs_guc check -D \$PGDATA -c $2" | sed -n "s/^$2=//p"
}
status_normal() {  # cluster
  run cluster -n "$1" status
  [ "$rc" -eq 0 ] && grep -q 'cluster_state.*Normal' <<<"$out" || fail "$1 status: rc=$rc $out $err"
}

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
run cluster -n "$name" scale-in -y -H "$h3" --force
[ "$rc" -eq 0 ] || fail "scale-in --force: rc=$rc $(tail -5 <<<"$err")"
[[ "$err$out" == *"drop node $user@$h3"* ]] || fail "scale-in --force: no warning of the drop"
[ "$(stored_roles "$name")" = "$h1 primary
$h2 standby" ] || fail "stored after --force: $(stored_roles "$name")"
[ -z "$(hba_lines host1 "$h3")" ] || fail "host1 pg_hba.conf keeps $h3"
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

echo "== $SECONDS s: install a CM cluster"
three_node_topology "$cm_name" "$cm_user" "$cm_port" "$cm_base" "  enable_cm: true
  cm_option:
    cm_server_port: $((cm_port + 100))
    cm_server_conf:
      third_party_gateway_ip: $ZT_MACHINE_ADDR" >"$work/cm.yml"
sed -i '/^db_servers:/i cm_servers:\n  - host: '"$h1"'\n  - host: '"$h2"'\n  - host: '"$h3"'\n    ssh_option:\n      user: '"$ZT_SUDO_NOPASS_USER"'\n      key_file: '"$ZT_KEY"'\n      proxy:\n        host: '"$ZT_HOST3_JUMP"'\n        user: '"$ZT_SUDO_NOPASS_USER"'\n        key_file: '"$ZT_KEY" "$work/cm.yml"
"$zuvak" install -f "$work/cm.yml" -y --skip-check-os --install-cm -p "$work/pkgs/vyxdb-5.0.6.tar.gz" \
  >"$work/install.out" 2>"$work/install.err" || { fail "cm install: $(tail -20 "$work/install.err")"; exit 1; }
cm_query() { as "$cm_user" host1 'cm_ctl query -Cv'; }
crons="$(for h in $hosts; do on "$h" "crontab -l -u $cm_user"; done)"

echo "== $SECONDS s: CM refresh of an address by itself"
run cluster -n "$cm_name" refresh --replace-ip "$h1=$h1"
[ "$rc" -eq 0 ] || fail "cm refresh: rc=$rc $(tail -5 <<<"$err")"
[[ "$err$out" == *"reload all nodes"*"restart cm cluster"*"refresh successfully"* ]] || fail "cm refresh: steps: $err"
for _ in $(seq 50); do cm_query | grep -q 'cluster_state.*Normal' && break; sleep 0.3; done
cm_query | grep -q 'cluster_state.*Normal' || fail "cm refresh: $(cm_query)"
[ "$(for h in $hosts; do on "$h" "crontab -l -u $cm_user"; done)" = "$crons" ] || fail "cm refresh: crontabs changed"

echo "== $SECONDS s: CM scale-in"
user="$cm_user" base="$cm_base" data="$cm_base/data" name="$cm_name" \
  refused "two of three hosts" "scale-in too many hosts, at least remain 2 db instances when CM installed" \
  cluster -n "$cm_name" scale-in -y -H "$h2" -H "$h3"
crons12="$(for h in host1 host2; do on "$h" "crontab -l -u $cm_user"; done)"
run cluster -n "$cm_name" scale-in -y -H "$h3"
[ "$rc" -eq 0 ] || fail "cm scale-in host3: rc=$rc $(tail -5 <<<"$err")"
for h in host1 host2; do
  [ "$(on "$h" "grep -c '^third_party_gateway_ip = $ZT_MACHINE_ADDR' $cm_base/cm/cm_server/cm_server.conf")" = 1 ] ||
    fail "$h cm_server.conf: $(on "$h" "grep gateway $cm_base/cm/cm_server/cm_server.conf")"
  # The stand-in's cm_ctl lists the nodes of the host's own static configuration.
  [ -n "$(as "$cm_user" "$h" 'cm_ctl query -Cv')" ] && ! as "$cm_user" "$h" 'cm_ctl query -Cv' | grep -q "$h3" ||
    fail "$h static config: $(as "$cm_user" "$h" 'cm_ctl query -Cv')"
  for p in om_monitor cm_agent; do
    on "$h" "pgrep -u $cm_user -x $p" >/dev/null || on "$h" "pgrep -u $cm_user -f bin/$p" >/dev/null || fail "$h: no $p running"
  done
done
for _ in $(seq 50); do cm_query | grep -q 'cluster_state.*Normal' && break; sleep 0.3; done
q="$(cm_query)"
grep -q 'cluster_state.*Normal' <<<"$q" && ! grep -q "$h3" <<<"$q" || fail "cm query after scale-in: $q"
[ "$(for h in host1 host2; do on "$h" "crontab -l -u $cm_user"; done)" = "$crons12" ] ||
  fail "cm scale-in: crontabs changed"

echo "== $SECONDS s: done"
[ "$failures" -eq 0 ] && echo PASS
exit $((failures > 0))
