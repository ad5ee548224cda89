#!/usr/bin/env bash
# The whole-cluster big upgrade on one cluster installed on the three test hosts (a primary, a
# standby and a cascade behind it): 3.0.6 with dblink and pg_trgm to 5.0.6, with catalogue SQL,
# plugins reinstalled from a plugin directory and the parameter rules; then its commit refusals,
# two rollbacks and a commit. Each run is checked the way an operator would: the state file, the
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
a_name=ztupga a_user=ztupa a_port=29600 a_base=/data/ztupa
cleanup() {
  clean_install "$a_user" "$a_base" $hosts
  rm -rf "$work"
}
trap cleanup EXIT
"$harness/mkpkg" -o "$work/pkgs" vyxdb-3.0.6.tar.gz plugins >/dev/null || { fail "mkpkg"; exit 1; }
plugins="$work/pkgs/plugins"
# The target's plugin archives only: the upgrade reinstalls from them by their leading name.
mkdir -p "$work/plugdir"
cp "$plugins"/*-5.0.6-01-*.tar.gz "$work/plugdir/"

echo "== $SECONDS s: install A (3.0.6)"
three_node_topology "$a_name" "$a_user" "$a_port" "$a_base" >"$work/a.yml"
"$zuvak" install -f "$work/a.yml" -y --skip-check-os -p "$work/pkgs/vyxdb-3.0.6.tar.gz" \
  >"$work/a.out" 2>"$work/a.err" </dev/null || { fail "install A: $(tail -20 "$work/a.err")"; exit 1; }
rows_reach "$a_user" "$a_port" host1 before-a
run cluster -n "$a_name" install-plugin -P dblink,pg_trgm -p "$plugins/Plugins-3.0.6-CentOS-x86_64.tar.gz"
[ "$rc" -eq 0 ] || fail "install-plugin on A: rc=$rc $(tail -5 <<<"$err")"

echo "== $SECONDS s: A before its upgrade"
h2="$ZT_HOST2_ADDR"
sql "$a_user" "$a_port" host1 "create database fail_upgrade" >/dev/null || fail "A: fail_upgrade"
as "$a_user" host1 "gs_guc reload -D \$PGDATA -c \"rewrite_rule='magicset'\"" >/dev/null ||
  fail "A: rewrite_rule magicset"
for h in $hosts; do
  as "$a_user" "$h" "echo \"zt.retired_setting = 'old'\" >> \$PGDATA/postgresql.conf" ||
    fail "A: delete_guc parameter on $h"
done
sql "$a_user" "$a_port" host2 "select pg_wal_replay_pause()" >/dev/null || fail "A: pause replay"
sql "$a_user" "$a_port" host1 "insert into zt_rows values ('during-a')" >/dev/null ||
  fail "A: write on the primary"
upgrade_a() { run cluster -n "$a_name" upgrade "$@" -p "$work/pkgs/vyxdb-5.0.6.tar.gz" --plugin-dir "$work/plugdir"; }
# What a refused subcommand must leave alone: the servers' pids and configuration, the state file.
a_state() {
  local h
  for h in $hosts; do
    on "$h" "head -1 $a_base/data/postmaster.pid; md5sum $a_base/data/postgresql.conf $a_base/app/bin/cluster_static_config" 2>&1
  done
  meta_of "$a_name"
}
refused() {  # label want args...
  local label="$1" want="$2" before
  shift 2
  before="$(a_state)"
  run "$@"
  [ "$rc" -eq 1 ] && [[ "$err" == *"$want"* ]] || fail "$label: rc=$rc want '$want': $(tail -3 <<<"$err")"
  [ "$(a_state)" = "$before" ] || fail "$label: changed: $(diff <(echo "$before") <(a_state))"
}

echo "== $SECONDS s: A run 1: step 1 waits for the paused standby, Ctrl-C"
"$zuvak" cluster -n "$a_name" upgrade -y -p "$work/pkgs/vyxdb-5.0.6.tar.gz" --plugin-dir "$work/plugdir" \
  >"$work/r1.out" 2>"$work/r1.err" </dev/null &
r1=$!
logged_by "$r1" "$work/r1.err" 'sleep 5 seconds to wait xlog catchup' || fail "A run 1: no wait: $(tail -5 "$work/r1.err")"
upgrade_a -y
[ "$rc" -ne 0 ] && [[ "$err" == *"cluster locked by other process"* ]] || fail "A second upgrade: rc=$rc $err"
run cluster -n "$a_name" is-in-upgrade
[ "$out" = true ] || fail "A is-in-upgrade during step 1: $out"
refused "A build" "the cluster \"$a_name\" is in upgrade process" cluster -n "$a_name" build -H "$h2"
refused "A promote" "the cluster \"$a_name\" is in upgrade process" cluster -n "$a_name" promote -H "$h2"
kill -INT "$r1"
wait "$r1"
r1_rc=$?
[ "$r1_rc" -ne 0 ] || fail "A run 1: Ctrl-C exited 0"
[ "$(steps_of "$a_name")" = "1 1 1" ] && meta_of "$a_name" | grep -q '"is_in_upgrade":true' ||
  fail "A after Ctrl-C: $(meta_of "$a_name")"

echo "== $SECONDS s: A run 2: fails in step 2, then in step 3"
sql "$a_user" "$a_port" host2 "select pg_wal_replay_resume()" >/dev/null || fail "A: resume replay"
on host2 "echo secret > $a_base/app/zt_root_only && chmod 600 $a_base/app/zt_root_only" ||
  fail "A: unreadable file"
# Made by a few processes, not one per name: process start is dear on the test hosts.
on host3 "mkdir -p $a_base/tool/zt_many && cd $a_base/tool/zt_many &&
  seq -f 'f%0199.0f' \$(( \$(getconf ARG_MAX) / 200 + 500 )) | xargs touch" ||
  fail "A: many names"
upgrade_a
[ "$rc" -ne 0 ] && [ "$(steps_of "$a_name")" = "2 2 2" ] || fail "A run 2a: rc=$rc $(steps_of "$a_name") $(tail -5 <<<"$err")"
grep -q 'finished: wait_xlog_sync' <<<"$err" || fail "A run 2a: step 1 not finished"
on host2 "chmod 644 $a_base/app/zt_root_only"
upgrade_a
[ "$rc" -ne 0 ] && [ "$(steps_of "$a_name")" = "3 3 3" ] && [[ "$err" == *fail_upgrade* ]] ||
  fail "A run 2b: rc=$rc $(steps_of "$a_name") $(tail -5 <<<"$err")"
for h in $hosts; do
  on "$h" "diff -r $a_base/app $a_base/tmp/upgrade/backup_app_*/app" >/dev/null ||
    fail "A: $h backup_app differs from the application directory"
done
files="$(as "$a_user" host3 "cd $a_base/tool && find . -type f -readable | wc -l")"
held="$(on host3 "tar -tzf $a_base/tmp/upgrade/backup_tool_*.tar.gz | wc -l")"
[ "$files" -gt 1000 ] && [ "$held" = "$files" ] || fail "A: tool archive holds $held of $files files"
status_of "$a_name"
[[ "$out" == *"upgrading to: 5.0.6"* ]] || fail "A status during the upgrade: $out"
run cluster -n "$a_name" switchover -H "$h2"
[ "$rc" -ne 0 ] && [[ "$err" == *"cluster $a_name is in big upgrading, switchover forbidden"* ]] ||
  fail "A switchover: rc=$rc $err"

echo "== $SECONDS s: A run 3: fails in step 7 after extracting a cut kernel package again"
sql "$a_user" "$a_port" host1 "drop database fail_upgrade" >/dev/null || fail "A: drop fail_upgrade"
on host3 "echo exit.start=1 >> $a_base/data/standin.fault"
kernel=VyxDB-5.0.6-Debian12-x86_64-64bit.tar.gz
local_kernel="$ZUVAK_HOME/data/$a_name/tmp/upgrade/$kernel"
whole="$(tar -xzOf "$work/pkgs/vyxdb-5.0.6.tar.gz" "$kernel" | wc -c)"
tar -xzOf "$work/pkgs/vyxdb-5.0.6.tar.gz" "$kernel" | head -c 1000 >"$local_kernel"
upgrade_a
[ "$rc" -ne 0 ] && [ "$(steps_of "$a_name")" = "7 7 7" ] || fail "A run 3: rc=$rc $(steps_of "$a_name") $(tail -5 <<<"$err")"
grep -q 'begin: exec_pre_sql' <<<"$err" && ! grep -q 'begin: backup_old_files' <<<"$err" ||
  fail "A run 3 did not resume at step 3"
grep -q 'extract new package locally' <<<"$err" || fail "A run 3: the cut package was not extracted again"
[ "$(wc -c <"$local_kernel")" = "$whole" ] || fail "A run 3: local kernel $(wc -c <"$local_kernel") bytes, want $whole"

echo "== $SECONDS s: A run 4: resumes at step 7, fails in the final restart"
# Only a start without the old catalogue number fails: step 7 passes, step 9 does not.
on host3 "sed -i 's/^exit.start=1\$/exit.start_plain=1/' $a_base/data/standin.fault"
upgrade_a
[ "$rc" -ne 0 ] && [ "$(steps_of "$a_name")" = "9 9 9" ] || fail "A run 4: rc=$rc $(steps_of "$a_name") $(tail -5 <<<"$err")"
grep -q 'begin: start_dn_with_old_number' <<<"$err" && ! grep -q 'begin: exec_pre_sql' <<<"$err" ||
  fail "A run 4 did not resume at step 7"
grep -q 'begin: restart_dn_finally' <<<"$err" || fail "A run 4 did not reach the final restart"
meta_of "$a_name" | grep -q '"last_step_pending":true' || fail "A run 4: state file: $(meta_of "$a_name")"
status_of "$a_name"
[[ "$out" == *"upgrading to: 5.0.6"* ]] || fail "A status after the failed restart: $out"
run cluster -n "$a_name" upgrade-commit
[ "$rc" -ne 0 ] && [[ "$err" == *"these datanodes have not been upgraded: ["* ]] ||
  fail "A commit after the failed restart: rc=$rc $(tail -3 <<<"$err")"

echo "== $SECONDS s: A run 5: the rerun restarts again and finishes"
on host3 "sed -i '/^exit.start_plain=/d' $a_base/data/standin.fault"
upgrade_a
[ "$rc" -eq 0 ] || fail "A upgrade: rc=$rc $(tail -20 <<<"$err")"
grep -q 'begin: restart_dn_finally' <<<"$err" && ! grep -q 'begin: exec_post_sql' <<<"$err" &&
  ! grep -q 'completed earlier' <<<"$err" || fail "A run 5 did not run the final restart alone"
[[ "$out" == *"cluster -n $a_name upgrade-commit"* ]] || fail "A upgrade: no commit tip: $out"
[ "$(steps_of "$a_name")" = "9 9 9" ] || fail "A state file: $(meta_of "$a_name")"
meta_of "$a_name" | grep -q '"is_in_upgrade":true' || fail "A state file not in upgrade"
# The state file written after the step-0 sequence and after each of the nine steps, over the runs.
written="$(cat "$ZUVAK_HOME"/log/*-debug.log | grep -o 'write .upgrade.meta: .*' |
  grep -o '"cur_step":[0-9]*' | awk -F: 'NR % 3 == 1 { printf "%s ", $2 }')"
# Steps 3 and 8 write once more after their first hook script, which a rerun then skips; step 3
# once more inside: the old support_extended_features before it is switched on. Step 9 is written
# by its success in run 5 alone.
[ "$written" = "1 2 3 3 3 4 5 6 7 8 8 9 9 " ] || fail "A: state file steps written: $written"
for h in $hosts; do
  on "$h" "cat ~$a_user/.standin/*/standin.log" | grep -q 'start with upgrade number 92623' ||
    fail "A: $h not started with the old number"
  v="$(as "$a_user" "$h" 'gs_ctl --version')"
  [[ "$v" == *5.0.6* ]] || fail "A: $h gs_ctl --version: $v"
  [ "$(on "$h" "head -1 $a_base/app/bin/upgrade_version")" = 5.0.6 ] || fail "A: $h upgrade_version"
  on "$h" "grep -q '^zt.retired_setting' $a_base/data/postgresql.conf" &&
    fail "A: $h still has the deleted parameter"
done
[ "$(guc "$a_user" host1 rewrite_rule)" = "magicset,reduce_orderby" ] ||
  fail "A: rewrite_rule on the primary: $(guc "$a_user" host1 rewrite_rule)"
grep -q '^version: 5.0.6' "$ZUVAK_HOME/data/$a_name/version.yml" || fail "A: version.yml"
# The catalogue files leave their trace tables: the main database's in postgres, the others' in
# every other database.
for db in $(sql "$a_user" "$a_port" host1 "select datname from pg_database where datname <> 'template0'"); do
  kind=otherdb
  [ "$db" = postgres ] && kind=maindb
  n="$(as "$a_user" host1 "gsql -d $db -p $a_port -t -A -c \"select count(*) from pg_tables where tablename like 'zt_upgrade%_${kind}_%'\"")"
  [ "${n:-0}" -eq 6 ] || fail "A: $n catalogue trace tables in $db"
done
hooks="$(on host1 "cat ~$a_user/zt_upgrade_hooks.log" | cut -d' ' -f1 | tr '\n' ' ')"
# Step 3 ran its first hook in run 2 before it failed on fail_upgrade; run 3 did not run it again.
[ "$hooks" = "before_pre_upgrade_script after_pre_upgrade_script before_post_upgrade_script after_post_upgrade_script " ] ||
  fail "A: hook lines: $hooks"
for p in dblink pg_trgm; do
  grep -qE "plugdir/$p-[^ /]*-5\.0\.6-01-[^ /]*\.tar\.gz" "$ZUVAK_HOME"/log/*-debug.log ||
    fail "A: $p not reinstalled from the plugin directory"
  # The replacement removed the old library; only the reinstall brings it back.
  for h in $hosts; do
    on "$h" "test -f $a_base/app/lib/postgresql/$p.so" || fail "A: $h has no $p.so"
  done
done
status_of "$a_name"
[[ "$out" == *"ready to commit"* ]] || fail "A status: not ready to commit: $out"
grep -q 'cluster_state.*Normal' <<<"$out" || fail "A status: not Normal: $out"
rows_everywhere "A after" "$a_user" "$a_port" before-a
rows_everywhere "A after" "$a_user" "$a_port" during-a
upgrade_a -y
[ "$rc" -eq 0 ] && [[ "$err" == *"the upgrade process was completed earlier"* ]] ||
  fail "A rerun: rc=$rc $(tail -5 <<<"$err")"

hook_lines() { on host1 "cat ~$a_user/zt_upgrade_hooks.log" | cut -d' ' -f1 | tr '\n' ' '; }
a_meta="$ZUVAK_HOME/data/$a_name/tmp/upgrade/.upgrade.meta"

echo "== $SECONDS s: A commit refusals from planted state files"
cp -p "$a_meta" "$work/a.meta"
sed -i '0,/"cur_step":9/s//"cur_step":8/' "$a_meta"
refused "A commit below 9" "these datanodes have not been upgraded: [" cluster -n "$a_name" upgrade-commit
python3 -c 'import json,sys; m=json.load(open(sys.argv[1])); m["node_infos"].pop(); print(json.dumps(m), end="")' \
  "$work/a.meta" >"$a_meta"
refused "A commit unlisted" "there are some datanodes not upgrade, please upgrade them first" \
  cluster -n "$a_name" upgrade-commit
[[ "$out" == *"Current Step"* && "$out" == *"0:start"* && "$out" == *"9:restart_dn_finally"* ]] ||
  fail "A commit unlisted: no step table: $out"
cp -p "$work/a.meta" "$a_meta"

echo "== $SECONDS s: A rollback of the finished upgrade: Ctrl-C in the status wait of step 8"
# The many names were made by root; the database user restores the tool directory over them.
on host3 "chown -R $a_user: $a_base/tool/zt_many"
hooks_before="$(hook_lines)"
on host2 "echo 'state=Need repair' >> $a_base/data/standin.fault"
"$zuvak" cluster -n "$a_name" upgrade-rollback >"$work/rb.out" 2>"$work/rb.err" </dev/null &
rb=$!
logged_by "$rb" "$work/rb.err" 'retry after 3 seconds' || fail "A rollback: no status wait: $(tail -5 "$work/rb.err")"
kill -INT "$rb"
wait "$rb"
[ $? -ne 0 ] || fail "A rollback: Ctrl-C exited 0"
[ "$(steps_of "$a_name")" = "8 8 8" ] || fail "A rollback after Ctrl-C: $(steps_of "$a_name")"
grep -q 'restart all datanodes with old number' "$work/rb.err" || fail "A rollback: step 9 did not restart"
on host2 "sed -i '/^state=/d' $a_base/data/standin.fault"
run cluster -n "$a_name" upgrade-rollback
[ "$rc" -eq 0 ] && [[ "$err" == *"rollback successfully"* ]] || fail "A rollback: rc=$rc $(tail -20 <<<"$err")"
grep -q 'restart all datanodes with old number' <<<"$err" && fail "A rollback rerun repeated step 9"
[[ "$err" == *"exec rollback post sql"* && "$err" == *"exec rollback sql"* ]] ||
  fail "A rollback: catalogue SQL: $(grep -c 'exec rollback' <<<"$err")"
hooks="$(hook_lines)"
[ "${hooks#"$hooks_before"}" = "before_post_rollback_script after_post_rollback_script before_pre_rollback_script after_pre_rollback_script " ] ||
  fail "A rollback hook lines: ${hooks#"$hooks_before"}"
back_to "A rollback" "$a_name" "$a_user" "$a_port" "$a_base" 3.0.6 after-rollback-a
rows_everywhere "A rollback" "$a_user" "$a_port" before-a
n="$(sql "$a_user" "$a_port" host1 "select count(*) from pg_tables where tablename like 'zt_upgrade%'")"
[ "$n" = 0 ] || fail "A rollback: $n catalogue trace tables left"
run cluster -n "$a_name" list-plugins
for p in dblink pg_trgm; do
  [[ "$out" == *"$p"* ]] || fail "A rollback: list-plugins lacks $p: $out"
  for h in $hosts; do
    on "$h" "test -f $a_base/app/lib/postgresql/$p.so" || fail "A rollback: $h has no $p.so"
  done
done

echo "== $SECONDS s: A upgraded again, fails in step 2, rolled back from there"
# Made anew: the rollback restored the copy of run 2 as the database user's.
on host2 "rm -f $a_base/app/zt_root_only && echo secret > $a_base/app/zt_root_only && chmod 600 $a_base/app/zt_root_only" ||
  fail "A: unreadable file"
upgrade_a -y
[ "$rc" -ne 0 ] && [ "$(steps_of "$a_name")" = "2 2 2" ] || fail "A step-2 run: rc=$rc $(steps_of "$a_name") $(tail -5 <<<"$err")"
on host2 "rm -f $a_base/app/zt_root_only"
run cluster -n "$a_name" upgrade-rollback
[ "$rc" -eq 0 ] && [[ "$err" == *"backup of old files never completed, nothing to restore"* ]] ||
  fail "A rollback from step 2: rc=$rc $(tail -20 <<<"$err")"
back_to "A rollback from step 2" "$a_name" "$a_user" "$a_port" "$a_base" 3.0.6 after-step2-a

echo "== $SECONDS s: A upgraded to the end with plugin work off, then committed"
hooks_before="$(hook_lines)"
export ZUVAK_SKIP_UPGRADE_PLUGIN=true
upgrade_a -y
unset ZUVAK_SKIP_UPGRADE_PLUGIN
[ "$rc" -eq 0 ] && [ "$(steps_of "$a_name")" = "9 9 9" ] || fail "A third upgrade: rc=$rc $(tail -20 <<<"$err")"
[ "$(hook_lines)" = "$hooks_before" ] || fail "A third upgrade ran a hook: $(hook_lines)"
[ "$(sql "$a_user" "$a_port" host1 "show default_transaction_read_only")" = on ] ||
  fail "A third upgrade: not read-only after the run"
on host2 "mkdir -p $a_base/tmp/upgrade/zt_root_dir && touch $a_base/tmp/upgrade/zt_root_dir/f"
run cluster -n "$a_name" upgrade-commit
[ "$rc" -eq 0 ] && [[ "$err" == *"commit success"* ]] || fail "A commit: rc=$rc $(tail -20 <<<"$err")"
[[ "$err" == *"clear tmp dir failed, please delete it manually"* && "$err" == *'$PGHOST/upgrade'* ]] ||
  fail "A commit: no clean-up warning: $(tail -10 <<<"$err")"
on host2 "rm -rf $a_base/tmp/upgrade"
[ "$(guc "$a_user" host1 support_extended_features)" = off ] ||
  fail "A commit: support_extended_features $(guc "$a_user" host1 support_extended_features)"
[ "$(hook_lines)" = "${hooks_before}on_commit_script " ] || fail "A commit hook lines: $(hook_lines)"
back_to "A commit" "$a_name" "$a_user" "$a_port" "$a_base" 5.0.6 after-commit-a
run cluster -n "$a_name" upgrade-commit
[ "$rc" -ne 0 ] && [[ "$err" == *"the cluster \"$a_name\" not in upgrading process"* ]] ||
  fail "A second commit: rc=$rc $(tail -3 <<<"$err")"

echo "== $SECONDS s: done, $failures failure(s)"
[ "$failures" -eq 0 ]
