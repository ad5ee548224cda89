#!/usr/bin/env bash
# The minor upgrades on one cluster installed on the three test hosts (a primary, a standby and a
# cascade behind it): 5.0.6 to a 5.0.7 package without OM for the whole cluster, with plugin work
# switched off, and its rollback; then node by node to 5.0.7 with pg_trgm reinstalled, one node
# failing and resumed, one rolled back, a switchover, the rest upgraded and the commit, while a
# client writes on the primary. Each run is checked the way an operator would: the state file,
# the software and configuration on every host, the database, and a row written before the upgrade
# read on every instance after it.
set -uo pipefail
zuvak="$1"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck disable=SC1091
. "$here/hosts_lib.sh"
# shellcheck disable=SC1091
. "$here/upgrade_lib.sh"
hosts="host1 host2 host3"
h2="$ZT_HOST2_ADDR" h3="$ZT_HOST3_ADDR"
b_name=ztupgb b_user=ztupb b_port=29800 b_base=/data/ztupb
cleanup() {
  clean_install "$b_user" "$b_base" $hosts
  rm -rf "$work"
}
trap cleanup EXIT
"$harness/mkpkg" -o "$work/pkgs" vyxdb-5.0.7-no-om.tar.gz vyxdb-5.0.7.tar.gz plugins >/dev/null ||
  { fail "mkpkg"; exit 1; }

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

echo "== $SECONDS s: B node by node: pg_trgm of 5.0.6, the target's plugin archives"
plugins="$work/pkgs/plugins"
run cluster -n "$b_name" install-plugin -P pg_trgm -p "$plugins/pg_trgm-1.0-5.0.6-01-CentOS-x86_64.tar.gz"
[ "$rc" -eq 0 ] || fail "install-plugin on B: rc=$rc $(tail -5 <<<"$err")"
mkdir -p "$work/plugdir"
cp "$plugins"/*-5.0.7-01-*.tar.gz "$work/plugdir/"
r_pkg="$work/pkgs/vyxdb-5.0.7.tar.gz"
# A client on the primary's host writes a row and reads it back every moment of a run; a statement
# that fails (or hangs) is counted.
client_start() {  # host
  on "$1" "rm -f $b_base/zt_client_stop"
  as "$b_user" "$1" "n=0; while [ ! -e $b_base/zt_client_stop ]; do n=\$((n + 1)); r=client-\$n
    timeout 20 gsql -d postgres -p $b_port -t -A -c \"insert into zt_rows values ('\$r'); select v from zt_rows where v = '\$r'\" 2>&1 | grep -qx \"\$r\" || echo \"FAILED \$r\"
    sleep 0.2; done; echo \"statements: \$n\"" >"$work/client.out" 2>&1 &
  client_pid=$!
  client_host=$1
}
client_stop() {  # label
  on "$client_host" "touch $b_base/zt_client_stop"
  wait "$client_pid"
  grep -q '^statements: [1-9]' "$work/client.out" && ! grep -q FAILED "$work/client.out" ||
    fail "$1: the client on $client_host: $(head -5 "$work/client.out")"
}
# The version gs_ctl reports on each host, and the one bin/upgrade_version holds when they differ
# (a node never upgraded has none).
b_versions() {
  local h v u line=""
  for h in $hosts; do
    v="$(as "$b_user" "$h" 'gs_ctl --version' | grep -o '5\.0\.[0-9]' | head -1)"
    u="$(on "$h" "head -1 $b_base/app/bin/upgrade_version 2>/dev/null")"
    [ -z "$u" ] || [ "$u" = "$v" ] || v+="/$u"
    line+="$h=$v "
  done
  echo "${line% }"
}
versions_are() {  # label want
  local got
  got="$(b_versions)"
  [ "$got" = "$2" ] || fail "$1: versions $got, want $2"
}
trgm_of() { on "$1" "cat $b_base/app/lib/postgresql/pg_trgm.so"; }
app_of() { on "$1" "cd $b_base/app && find . -printf '%p %s %m\n' | grep -v upgrade_version | sort | md5sum; md5sum $b_base/data/postgresql.conf $b_base/data/pg_hba.conf"; }
rows_reach "$b_user" "$b_port" host1 before-rolling
host3_before="$(app_of host3)"

echo "== $SECONDS s: B run 1: host2 and host3 at once on a terminal, host3 fails to start"
on host3 "echo exit.start=1 >> $b_base/data/standin.fault"
client_start host1
drive "stopped during upgrade process" y "in nodes[$h2]" y "in nodes[$h3]" y -- \
  "$zuvak" cluster -n "$b_name" upgrade -H "$h2" -H "$h3" -p "$r_pkg" --plugin-dir "$work/plugdir"
client_stop "B run 1"
ids="$(meta_of "$b_name" | grep -o '"id":[0-9]*' | cut -d: -f2 | tr '\n' ' ')"
read -r id1 id2 id3 <<<"$ids"
[ "$rc" -ne 0 ] && [[ "$tty" == *"These nodes will be stopped during upgrade process: [$id2 $id3]"* ]] ||
  fail "B run 1: rc=$rc ids $ids: $(tail -5 <<<"$tty")"
# One question a host, in unit order (the terminal redraws a question as it is answered).
asked="$(grep -o 'Then will upgrade the plugin list in nodes\[[^]]*\]: pg_trgm' <<<"$tty" | uniq | tr '\n' ' ')"
[ "$asked" = "Then will upgrade the plugin list in nodes[$h2]: pg_trgm Then will upgrade the plugin list in nodes[$h3]: pg_trgm " ] ||
  fail "B run 1: plugin questions: $asked"
grep -q "^\[$h3\]: gs_ctl" <<<"$tty" && ! grep -q "^\[$h2\]: " <<<"$tty" ||
  fail "B run 1: the error: $(tail -5 <<<"$tty")"
meta_of "$b_name" | grep -q '"is_rolling":true' && [ "$(steps_of "$b_name")" = "0 9 7" ] ||
  fail "B run 1 state file: $(meta_of "$b_name")"
[[ "$(trgm_of host2)" == *"pg_trgm 5.0.7"* ]] || fail "B run 1: pg_trgm on host2: $(trgm_of host2)"
versions_are "B run 1" "host1=5.0.6 host2=5.0.7 host3=5.0.7"
run cluster -n "$b_name" build -H "$h3"
[ "$rc" -eq 1 ] && [[ "$err" == *"the cluster \"$b_name\" is in upgrade process"* ]] ||
  fail "B build during the upgrade: rc=$rc $(tail -3 <<<"$err")"
status_of "$b_name"
[[ "$out" == *"upgrading to: 5.0.7"* ]] || fail "B status during the upgrade: $out"

echo "== $SECONDS s: B run 2: no options, no terminal: host3 resumed at its start"
on host3 "sed -i '/^exit.start=/d' $b_base/data/standin.fault"
client_start host1
run cluster -n "$b_name" upgrade
client_stop "B run 2"
[ "$rc" -eq 0 ] && [ "$(steps_of "$b_name")" = "0 9 9" ] ||
  fail "B run 2: rc=$rc $(steps_of "$b_name") $(tail -5 <<<"$err")"
[ "$(grep -c '\] upgrade: ' <<<"$err")" = 1 ] &&
  grep -q "\[$h3\]\[$b_user\] upgrade: start_dn_with_old_number->restart_dn_finally" <<<"$err" ||
  fail "B run 2: $(grep '\] upgrade: ' <<<"$err")"
[[ "$out" == *"There are still some datanodes not upgraded"* ]] || fail "B run 2: no upgrade tip: $out"
versions_are "B run 2" "host1=5.0.6 host2=5.0.7 host3=5.0.7"

echo "== $SECONDS s: B run 3: host3 rolled back alone"
client_start host1
run cluster -n "$b_name" upgrade-rollback -H "$h3"
client_stop "B run 3"
[ "$rc" -eq 0 ] && [ "$(steps_of "$b_name")" = "0 9 0" ] ||
  fail "B run 3: rc=$rc $(steps_of "$b_name") $(tail -5 <<<"$err")"
versions_are "B run 3" "host1=5.0.6 host2=5.0.7 host3=5.0.6"
[ "$(app_of host3)" = "$host3_before" ] || fail "B run 3: host3's files differ from before run 1"
[[ "$(trgm_of host3)" != *5.0.7* ]] || fail "B run 3: pg_trgm on host3: $(trgm_of host3)"
on host3 "test ! -e $b_base/tmp/upgrade" || fail "B run 3: host3 keeps its upgrade directory"
grep -q '^version: 5.0.6' "$ZUVAK_HOME/data/$b_name/version.yml" || fail "B run 3: version.yml"

echo "== $SECONDS s: B switchover to host2 during the upgrade"
run cluster -n "$b_name" switchover -H "$h2"
[ "$rc" -eq 0 ] || fail "B switchover: rc=$rc $(tail -5 <<<"$err")"
[ "$(host_roles "$b_user" | cut -d' ' -f1-2)" = "host1=Standby host2=Primary" ] ||
  fail "B switchover: $(host_roles "$b_user")"

echo "== $SECONDS s: B run 5: the rest, host1 and host3 at once, then the commit"
client_start host2
run cluster -n "$b_name" upgrade -y -R -p "$r_pkg" --plugin-dir "$work/plugdir"
client_stop "B run 5"
[ "$rc" -eq 0 ] && [ "$(steps_of "$b_name")" = "9 9 9" ] ||
  fail "B run 5: rc=$rc $(steps_of "$b_name") $(tail -5 <<<"$err")"
started="$(grep -o 'start to upgrade datanodes: \[.*\]' <<<"$err")"
[[ "$started" == *"$id1"* && "$started" == *"$id3"* && "$started" != *"$id2"* ]] ||
  fail "B run 5: $started"
[[ "$out" == *"cluster -n $b_name upgrade-commit"* ]] || fail "B run 5: no commit tip: $out"
grep -q '^version: 5.0.7' "$ZUVAK_HOME/data/$b_name/version.yml" || fail "B run 5: version.yml"
versions_are "B run 5" "host1=5.0.7 host2=5.0.7 host3=5.0.7"
# Each unit started its instance in the role the switchover gave it.
[ "$(host_roles "$b_user" | cut -d' ' -f1-2)" = "host1=Standby host2=Primary" ] ||
  fail "B run 5: roles $(host_roles "$b_user")"
for h in host1 host3; do
  [[ "$(trgm_of "$h")" == *"pg_trgm 5.0.7"* ]] || fail "B run 5: pg_trgm on $h: $(trgm_of "$h")"
done
run cluster -n "$b_name" upgrade -p "$r_pkg"
[ "$rc" -ne 0 ] && [[ "$err" == *"all datanodes have been upgraded"* && "$err" == *"no datanode need to upgrade"* ]] &&
  [[ "$out" == *"cluster -n $b_name upgrade-commit"* ]] || fail "B upgrade once more: rc=$rc $(tail -5 <<<"$err") $out"
run cluster -n "$b_name" upgrade-commit
[ "$rc" -eq 0 ] && [[ "$err" == *"commit success"* ]] || fail "B commit: rc=$rc $(tail -10 <<<"$err")"
[ -z "$(meta_of "$b_name")" ] && [ ! -e "$ZUVAK_HOME/data/$b_name/tmp/upgrade" ] || fail "B commit left the state file"
rows_everywhere "B rolling" "$b_user" "$b_port" before-rolling
rows_reach "$b_user" "$b_port" host2 after-rolling

echo "== $SECONDS s: done, $failures failure(s)"
[ "$failures" -eq 0 ]
