#!/usr/bin/env bash
# The cluster's day-2 commands on one cluster installed on the three test hosts (primary on host1,
# standby on host2, cascade standby on host3 behind host1 following host2), driven as an operator
# would: stop, start and restart in role order, a stop refused by the HA daemon; the refusals of
# switchover and failover; failover after the primary's stop, the old primary rebuilt as standby,
# a switchover back, rows followed to every instance; the rebuild of a standby in "Need repair"
# with its stopped cascade, and one from a named standby. Each step leaves the cluster usable.
set -uo pipefail
zuvak="$1"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck disable=SC1091
. "$here/hosts_lib.sh"
day2_cluster ztops ztops 28400 /data/ztops
h1="$ZT_HOST1_ADDR" h2="$ZT_HOST2_ADDR" h3="$ZT_HOST3_ADDR"
hosts="host1 host2 host3"
trap 'day2_remove; rm -rf "$work"' EXIT
# The cluster command; rc, and out with both streams.
ops() {
  "$zuvak" cluster -n "$name" "$@" >"$work/out" 2>&1 </dev/null
  rc=$?
  out="$(cat "$work/out")"
  crash_guard "$rc"
}
addr_of() { local v="ZT_${1^^}_ADDR"; echo "${!v}"; }
# The order of the per-instance lines "<what> db [<addr>:<port>] ..." of the last run.
order() {  # start or stop
  grep -o "$1 db \[[0-9.]*:$port\] \.\.\." "$work/out" | sed 's/.*\[\([0-9.]*\):.*/\1/' | tr '\n' ' '
}
status_role() {  # address: its role in the status report
  grep -F " $1 " <<<"$status" | grep -o -E 'cascade_standby|standby|primary' | head -1
}
# Checks the roles everywhere they show: the status report, gs_ctl on the hosts, the topology.
roles_are() {  # what, primary, standby, cascade host, the cascade's upstream (default: the standby)
  local what="$1" up="${5:-$3}" h role label tail want_hosts="" want_stored=""
  "$zuvak" cluster -n "$name" status >"$work/status" 2>&1 </dev/null || fail "$what: status failed"
  status="$(cat "$work/status")"
  for h in $hosts; do
    case "$h" in
    "$2") role=primary label=Primary tail="" ;;
    "$3") role=standby label=Standby tail="" ;;
    *) role=cascade_standby label="Cascade Standby" tail=" $(addr_of "$up")" ;;
    esac
    [ "$(status_role "$(addr_of "$h")")" = "$role" ] || fail "$what: status: $h not $role: $status"
    want_hosts+="$h=$label "
    want_stored+="$(addr_of "$h") $role$tail"$'\n'
  done
  [ "$(host_roles "$user")" = "${want_hosts% }" ] || fail "$what: gs_ctl query: $(host_roles "$user")"
  [ "$(stored_roles "$name" | sort)" = "$(sort <<<"${want_stored%$'\n'}")" ] ||
    fail "$what: stored: $(stored_roles "$name")"
}
refused() {  # what, message; the last run must fail with it and exit 1
  [ "$rc" -eq 1 ] && grep -qF -- "$2" <<<"$out" || fail "$1: rc=$rc $out"
}
ok() {  # what
  [ "$rc" -eq 0 ] || fail "$1: rc=$rc $out"
}
fault() {  # host, fault line ('' removes the file)
  if [ -n "$2" ]; then
    as "$user" "$1" "echo '$2' >\$PGDATA/standin.fault"
  else
    as "$user" "$1" 'rm -f $PGDATA/standin.fault'
  fi
}
running() { as "$user" "$1" 'gs_ctl status -D $PGDATA' >/dev/null 2>&1; }

echo "== $SECONDS s: install"
day2_install
roles_are install host1 host2 host3
rows_reach "$user" "$port" host1 install

echo "== $SECONDS s: stop, start, restart"
ops start
ok "start on Normal"
grep -qF "cluster current status is already Normal" <<<"$out" && [ -z "$(order start)" ] ||
  fail "start on Normal: $out"
ops stop
ok stop
[ "$(order stop)" = "$h3 $h2 $h1 " ] || fail "stop order: $(order stop): $out"
ops stop
ok "stop again"
[ "$(grep -c "is already stopped, skip" <<<"$out")" -eq 3 ] && [ -z "$(order stop)" ] ||
  fail "stop again: $out"
ops start
ok start
[ "$(order start)" = "$h1 $h2 $h3 " ] && grep -qF "start cluster successfully" <<<"$out" ||
  fail "start order: $(order start): $out"
ops restart
ok restart
[ "$(order stop)" = "$h3 $h2 $h1 " ] && [ "$(order start)" = "$h1 $h2 $h3 " ] ||
  fail "restart order: stop $(order stop), start $(order start): $out"
roles_are restart host1 host2 host3

echo "== $SECONDS s: the HA daemon refuses its instance's stop"
on host2 "su $user -c \"setsid bash -c 'exec -a \\\"vyxha -c node.conf\\\" sleep 600' >/dev/null 2>&1 </dev/null &\""
ops stop
refused "vyxha" "Failed to stop these instances: [$h2]"
grep -qF "the vyxha is running, please stop it first" <<<"$out" || fail "vyxha: no reason: $out"
running host2 || fail "vyxha: the standby stopped"
running host1 && fail "vyxha: the primary runs"
running host3 && fail "vyxha: the cascade runs"
on host2 "pkill -u $user -f '^vyxha -c'; true"
ops stop -H "$h2"
ok "stop the standby"
ops start
ok "start after vyxha"
roles_are "after vyxha" host1 host2 host3

echo "== $SECONDS s: switchover and failover refusals"
ops switchover -H "$h1"
refused "switchover to the primary" "db $h1 is already primary"
ops switchover -H "$h3"
refused "switchover to the cascade" "can not switchover to cascade_standby: $h3"
fault host2 "state=Need repair"
ops switchover -H "$h2"
refused "switchover to Need repair" "target db state is Need repair, only can switchover to a 'Normal' db"
fault host2 ""
ops failover -H "$h2"
refused "failover on Normal" 'cluster state is "Normal", can not failover'
ops stop -H "$h3"
ok "stop the cascade"
ops failover -H "$h2"
refused "failover while the primary runs" "old primary $h1 is still running, state: Normal"
ops start -H "$h3"
ok "start the cascade"
roles_are "after the refusals" host1 host2 host3

echo "== $SECONDS s: failover after the primary's stop, the old primary rebuilt"
ops stop -H "$h1"
ok "stop the primary"
ops failover -H "$h2"
ok failover
grep -qF "failover successfully" <<<"$out" || fail "failover: $out"
"$zuvak" cluster -n "$name" status >"$work/status" 2>&1
status="$(cat "$work/status")"
[ "$(status_role "$h2")" = primary ] || fail "failover: status: $status"
[ "$(hosts="host2 host3" host_roles "$user")" = "host2=Primary host3=Cascade Standby" ] ||
  fail "failover: gs_ctl query: $(hosts="host2 host3" host_roles "$user")"
[ "$(stored_roles "$name" | sort)" = "$(printf '%s\n' "$h1 standby" "$h2 primary" \
  "$h3 cascade_standby $h2" | sort)" ] || fail "failover: stored: $(stored_roles "$name")"
hosts=host3 rows_reach "$user" "$port" host2 failover
ops build -H "$h1"
ok "build the old primary"
rows_reach "$user" "$port" host2 rebuilt
# The cascade still follows host2, now the primary.
roles_are "build the old primary" host2 host1 host3 host2

echo "== $SECONDS s: switchover back"
ops switchover -H "$h1"
ok switchover
grep -qF "switchover successfully" <<<"$out" || fail "switchover: $out"
roles_are switchover host1 host2 host3
rows_reach "$user" "$port" host1 switched

echo "== $SECONDS s: build"
ops build -H "$h1"
refused "build the primary" "can't build the primary host[$h1]"
fault host2 "state=Need repair"
ops status
grep -F " $h2 " <<<"$out" | grep -qF "Need repair" || fail "Need repair not shown: $out"
fault host2 ""
ops stop -H "$h3"
ok "stop the cascade"
ops build -H "$h2"
ok "build the standby"
grep -qF "build $h2 as role standby from" <<<"$out" &&
  grep -qF "build $h3 as role cascade_standby from" <<<"$out" || fail "build the standby: $out"
running host3 || fail "build the standby: the cascade was not rebuilt"
roles_are "build the standby" host1 host2 host3
rows_reach "$user" "$port" host1 repaired
ops build -H "$h3" --build-from "$h2"
ok "build from the standby"
as "$user" host3 'cat ~/.standin/*/standin.log' 2>/dev/null | grep "build (" | tail -1 >"$work/built"
grep -qF "build (standby_full) as cascade_standby from $h2:$port with -C 'localhost=$h3 localport=$port remotehost=$h2 remoteport=$port'" \
  "$work/built" || fail "build from the standby: $(cat "$work/built")"
roles_are "build from the standby" host1 host2 host3
rows_reach "$user" "$port" host1 from_standby

echo "== $SECONDS s: davido on the hosts"
# The davido that the install delivered, as the database user after its profile: rc, out (standard
# output) and err; both in $work/out for order. dv_env goes before the program.
dv() {  # host, davido args...
  local h="$1"
  shift
  as "$user" "$h" "${dv_env:-} davido $*" >"$work/dvout" 2>"$work/err" </dev/null
  rc=$?
  out="$(cat "$work/dvout")"
  err="$(cat "$work/err")"
  cat "$work/dvout" "$work/err" >"$work/out"
  crash_guard "$rc"
}
dv_ok() {  # what
  [ "$rc" -eq 0 ] || fail "davido $1: rc=$rc $out $err"
}
debug_logs() { as "$user" "$1" 'ls $GAUSSLOG | grep -c "^davido-.*-debug\.log$"'; }
logs_before="$(debug_logs host1)"
dv host1 status
dv_ok status
for h in "$h1" "$h2" "$h3"; do grep -qF " $h " <<<"$out" || fail "davido status: no $h: $out"; done
[ "$(debug_logs host1)" = "$logs_before" ] || fail "davido status: its debug log stayed"
dv host1 status -H "$h3" --detail
dv_ok "status -H --detail"
# host2 shows only as the cascade's upstream.
grep -qF "| $h3 |" <<<"$out" && ! grep -qF "| $h2 |" <<<"$out" || fail "davido status -H $h3: $out"
dv host1 stop -l
dv_ok "stop -l"
running host1 && fail "davido stop -l: the primary runs"
running host2 || fail "davido stop -l: the standby stopped"
dv host1 start -l
dv_ok "start -l"
running host1 || fail "davido start -l: the primary is stopped"
dv host1 stop
dv_ok stop
[ "$(order stop)" = "$h3 $h2 $h1 " ] || fail "davido stop order: $(order stop): $out $err"
dv host1 start
dv_ok start
[ "$(order start)" = "$h1 $h2 $h3 " ] || fail "davido start order: $(order start): $out $err"
dv host1 restart -H "$h2" -r standby
dv_ok "restart -H"
[ "$(order stop)" = "$h2 " ] && [ "$(order start)" = "$h2 " ] || fail "davido restart -H: $out $err"
dv host2 build
dv_ok build
grep -qF "build $h2 as role standby from $h1" <<<"$out$err" || fail "davido build: $out $err"
hosts=host2 rows_reach "$user" "$port" host1 davido_built
dv host1 show-guc -k max_connections,work_mem
dv_ok show-guc
for k in max_connections work_mem; do
  v="$(sql "$user" "$port" host1 "select setting from pg_settings where name = '$k'")"
  grep -q "$k.*$v" <<<"$out" || fail "davido show-guc: $k is $v: $out"
done
for h in host1 host2; do
  [ "$h" = host1 ] && dv host1 show-hba || dv host1 show-hba -H "$h2"
  dv_ok "show-hba $h"
  [ "$out" = "$(as "$user" "$h" 'cat $PGDATA/pg_hba.conf')" ] || fail "davido show-hba $h: $out"
done
echo "== $SECONDS s: davido's refusals: status 1, nothing touched, the debug log kept"
logs_before="$(debug_logs host1)"
dv host1 stop -m smart
[ "$rc" -eq 1 ] && [ "$out" = "stop mode must be one of [immediate fast]" ] ||
  fail "davido stop -m smart: rc=$rc $out $err"
for h in $hosts; do running "$h" || fail "davido stop -m smart: $h stopped"; done
[ "$(debug_logs host1)" = $((logs_before + 1)) ] || fail "davido stop -m smart: no debug log kept"
dv host1 build --local=false
[ "$rc" -eq 1 ] && [ "$out" = "no db server specified to build" ] ||
  fail "davido build --local=false: rc=$rc $out $err"
# The file of a peer names the peer's node as this host's.
as "$user" host2 'base64 -w0 $GAUSSHOME/bin/cluster_static_config' >"$work/peer.b64"
as "$user" host1 "mkdir -p ~/peer/bin && echo $(cat "$work/peer.b64") | base64 -d >~/peer/bin/cluster_static_config"
dv_env="GAUSSHOME=~/peer" dv host1 failover
[ "$rc" -eq 1 ] && [ "$out" = "ip '$h2' is not local host" ] || fail "davido failover, peer's file: rc=$rc $out $err"
as "$user" host1 'rm -rf ~/peer'
dv_env="env -u GAUSSHOME" dv host1 status
[ "$rc" -eq 1 ] && [ "$out" = "open bin/cluster_static_config: no such file or directory" ] ||
  fail "davido without GAUSSHOME: rc=$rc $out $err"

echo "== $SECONDS s: davido checks host keys in the user's known_hosts"
kh='~/.ssh/known_hosts'
as "$user" host1 "cp $kh $kh.saved && grep -v '^$h2 ' $kh.saved >$kh"
dv host1 status -H "$h2"
dv_ok "status, host2 unknown"
grep -qF "host $h2 seen for the first time, its key SHA256:" <<<"$err" || fail "davido, new key: $err"
[ "$(as "$user" host1 "grep -c '^$h2 ' $kh")" -ge 1 ] || fail "davido, new key: not recorded"
# Another host's key under host2's address.
as "$user" host1 "grep -v '^$h2 ' $kh.saved >$kh && grep '^$h3 ' $kh.saved | sed 's/^$h3 /$h2 /' >>$kh"
dv host1 stop -H "$h2"
[ "$rc" -eq 1 ] && grep -qF "host key verification failed: $h2 offered" <<<"$out" ||
  fail "davido, changed key: rc=$rc $out $err"
running host2 || fail "davido, changed key: the standby stopped"
as "$user" host1 "mv -f $kh.saved $kh"

echo "== $SECONDS s: Ctrl-C while davido start waits"
fault host2 "state=Starting"
as "$user" host1 'set -m; davido start >~/dvint.out 2>&1 & p=$!
for _ in $(seq 200); do grep -q "wait following dn" ~/dvint.out && break; sleep 0.2; done
kill -INT $p; wait $p'
rc=$?
fault host2 ""
[ "$rc" -ne 0 ] || fail "davido start, Ctrl-C: status 0: $(as "$user" host1 'cat ~/dvint.out')"
as "$user" host1 'grep -q "wait following dn" ~/dvint.out' || fail "davido start, Ctrl-C: it did not wait"
roles_are "davido, after the refusals" host1 host2 host3

echo "== $SECONDS s: davido switchover and failover"
dv host2 switchover
dv_ok switchover
[ "$(host_roles "$user")" = "host1=Standby host2=Primary host3=Cascade Standby" ] ||
  fail "davido switchover: $(host_roles "$user")"
# The cascade followed host2, which is primary now: it is rebuilt at the end.
hosts=host1 rows_reach "$user" "$port" host2 davido_switched
dv host2 stop -l
dv_ok "stop the new primary"
dv host1 failover
dv_ok failover
[ "$(hosts="host1" host_roles "$user")" = "host1=Primary" ] || fail "davido failover: $(host_roles "$user")"
# Back to the layout the next script expects.
dv host2 build
dv_ok "build the old primary"
ops build -H "$h3" --build-from "$h2"
ok "build the cascade"
roles_are "davido, back" host1 host2 host3
rows_reach "$user" "$port" host1 davido_back

[ "$failures" -eq 0 ] && echo PASS
exit $((failures > 0))
