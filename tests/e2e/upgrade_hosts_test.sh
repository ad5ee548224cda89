#!/usr/bin/env bash
# The whole-cluster minor upgrade on one cluster installed on the three test hosts (a primary, a
# standby and a cascade behind it): 5.0.6 to a 5.0.7 package without OM, with plugin work switched
# off, and its rollback. Each run is checked the way an operator would: the state file, the
# software and configuration on every host, the database, and a row written before the upgrade
# read on every instance after it.
set -uo pipefail
zuvak="$1"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck disable=SC1091
. "$here/hosts_lib.sh"
# shellcheck disable=SC1091
. "$here/upgrade_lib.sh"
hosts="host1 host2 host3"
h1="$ZT_HOST1_ADDR"
b_name=ztupgb b_user=ztupb b_port=29800 b_base=/data/ztupb
cleanup() {
  clean_install "$b_user" "$b_base" $hosts
  rm -rf "$work"
}
trap cleanup EXIT
"$harness/mkpkg" -o "$work/pkgs" vyxdb-5.0.7-no-om.tar.gz >/dev/null || { fail "mkpkg"; exit 1; }

echo "== $SECONDS s: install B (5.0.6)"
three_node_topology "$b_name" "$b_user" "$b_port" "$b_base" >"$work/b.yml"
install_cluster "$work/b.yml"
rows_reach "$b_user" "$b_port" host1 before-b

echo "== $SECONDS s: B refusals"
b_pkg="$work/pkgs/vyxdb-5.0.7-no-om.tar.gz"
# What a refusal leaves alone: the servers, their configuration and software, read-only off.
b_state() {
  local h
  for h in $hosts; do
    on "$h" "head -1 $b_base/data/postmaster.pid; md5sum $b_base/data/postgresql.conf; ls -R $b_base/app $b_base/tool | md5sum" 2>&1
  done
  sql "$b_user" "$b_port" host1 "show default_transaction_read_only"
}
b_before="$(b_state)"
drive "are you ready" n -- "$zuvak" cluster -n "$b_name" upgrade -p "$b_pkg"
[ "$rc" -ne 0 ] && [[ "$tty" == *"[ZUVAK-4038] abort operation by user"* ]] ||
  fail "B no to read-only: rc=$rc $(tail -5 <<<"$tty")"
[ -z "$(meta_of "$b_name")" ] || fail "B state file after no: $(meta_of "$b_name")"
run cluster -n "$b_name" upgrade -y -H "$h1" -p "$b_pkg"
[ "$rc" -ne 0 ] && [[ "$err" == *"rolling upgrade is not available in this build"* ]] ||
  fail "B one host: rc=$rc $(tail -3 <<<"$err")"
[ -z "$(meta_of "$b_name")" ] || fail "B state file after one host: $(meta_of "$b_name")"
[ "$(b_state)" = "$b_before" ] || fail "B refusals changed the hosts: $(diff <(echo "$b_before") <(b_state))"

echo "== $SECONDS s: B 5.0.6 -> 5.0.7 without OM, plugin work off"
export ZUVAK_SKIP_UPGRADE_PLUGIN=true
run cluster -n "$b_name" upgrade -y -p "$b_pkg"
unset ZUVAK_SKIP_UPGRADE_PLUGIN
[ "$rc" -eq 0 ] || fail "B upgrade: rc=$rc $(tail -20 <<<"$err")"
[ "$(steps_of "$b_name")" = "9 9 9" ] || fail "B state file: $(meta_of "$b_name")"
n="$(sql "$b_user" "$b_port" host1 "select count(*) from pg_tables where tablename like 'zt_upgrade%'")"
[ "$n" = 0 ] || fail "B: catalogue SQL ran ($n trace tables)"
on host1 "test -e ~$b_user/zt_upgrade_hooks.log" && fail "B: a hook script ran"
[ "$(sql "$b_user" "$b_port" host1 "show default_transaction_read_only")" = on ] ||
  fail "B: not read-only after the run"
for h in $hosts; do
  on "$h" "test -d $b_base/tool/lib && test -d $b_base/tool/script" ||
    fail "B: $h lost the tool directory's lib or script"
  [ "$(on "$h" "head -1 $b_base/app/bin/upgrade_version")" = 5.0.7 ] || fail "B: $h upgrade_version"
done
rows_everywhere "B after" "$b_user" "$b_port" before-b

echo "== $SECONDS s: B rollback of its minor upgrade"
run cluster -n "$b_name" upgrade-rollback
[ "$rc" -eq 0 ] && [[ "$err" == *"rollback successfully"* ]] || fail "B rollback: rc=$rc $(tail -20 <<<"$err")"
[[ "$err" == *"exec rollback"* || "$err" == *"restart all datanodes with old number"* ]] &&
  fail "B rollback ran catalogue work"
back_to "B rollback" "$b_name" "$b_user" "$b_port" "$b_base" 5.0.6 after-rollback-b
rows_everywhere "B rollback" "$b_user" "$b_port" before-b
for h in $hosts; do
  on "$h" "test -f $b_base/tool/bin/gs_om && test -f $b_base/tool/script/gspylib/etc/sql/pmk_schema.sql" || fail "B rollback: $h lost its OM tools"
done
b_before="$(b_state)"
for sub in upgrade-rollback upgrade-commit; do
  run cluster -n "$b_name" "$sub"
  [ "$rc" -ne 0 ] && [[ "$err" == *"the cluster \"$b_name\" not in upgrading process"* ]] ||
    fail "B $sub after the rollback: rc=$rc $(tail -3 <<<"$err")"
done
[ "$(b_state)" = "$b_before" ] || fail "B refused subcommands changed the hosts"

echo "== $SECONDS s: done, $failures failure(s)"
[ "$failures" -eq 0 ]
