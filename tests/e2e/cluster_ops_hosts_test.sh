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

[ "$failures" -eq 0 ] && echo PASS
exit $((failures > 0))
