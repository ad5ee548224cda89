#!/usr/bin/env bash
# What the commands make of a cluster's upgrade state file, on the running stand-in cluster with a
# planted version record: none, empty or malformed files read as no upgrade; one in progress
# answers is-in-upgrade, notes the target in status, refuses the guarded subcommands and, while
# the catalogue number changes, switchover; ls shows each server's version by its step; all
# entries finished read as ready to commit; an unknown cluster fails in the pre-run.
set -uo pipefail
zuvak="$1"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck disable=SC1091
. "$here/fleet_lib.sh"
"$harness/standin-cluster" up >/dev/null || { echo "FAIL: standin-cluster up"; rm -rf "$work"; exit 1; }
# shellcheck disable=SC1090
. "${ZUVAK_TEST_CLUSTER_FILE:-$(dirname "$hosts_file")/cluster.env}"
trap 'rm -rf "$work"' EXIT
run() { out="$("$zuvak" "$@" 2>"$work/err")"; rc=$?; err="$(cat "$work/err")"; crash_guard "$rc"; }

name=ztupgstate
dir="$ZUVAK_HOME/data/$name"
meta="$dir/tmp/upgrade/.upgrade.meta"
mkdir -p "$dir/tmp/upgrade"
cat >"$dir/topology.yml" <<YAML
global:
  cluster_name: $name
  user: $ZT_CLUSTER_USER
  db_port: $ZT_CLUSTER_PORT
  app_dir: $ZT_CLUSTER_HOME/app
  data_dir: $ZT_CLUSTER_HOME/data
  log_dir: $ZT_CLUSTER_HOME/log
  tool_dir: $ZT_CLUSTER_HOME/tool
  tmp_dir: $ZT_CLUSTER_HOME/tmp
  ssh_option:
    user: root
    key_file: $ZT_KEY
db_servers:
  - host: $ZT_CLUSTER_PRIMARY
    role: primary
    ssh_option:
      user: root
      key_file: $ZT_KEY
      proxy:
        host: $ZT_HOST3_JUMP
        user: root
        key_file: $ZT_KEY
  - host: $ZT_CLUSTER_STANDBY
    role: standby
    ha_ips: [$ZT_CLUSTER_STANDBY_HA]
  - host: $ZT_CLUSTER_CASCADE
    role: cascade_standby
    upstream_host: $ZT_CLUSTER_STANDBY
YAML
cat >"$dir/version.yml" <<YAML
vendor: VyxDB
version: 3.0.6
number: "92.623"
commit_id: c0ffee11
raw_version: VyxDB 3.0.6
YAML

# The servers' IDs as ls numbers them, by address.
run ls
[ "$rc" -eq 0 ] || fail "ls: rc=$rc $err"
id_of() { printf '%s\n' "$out" | awk -v a="$1:" 'index($0, a) { for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+$/) { print $i; exit } }'; }
p_id="$(id_of "$ZT_CLUSTER_PRIMARY")" s_id="$(id_of "$ZT_CLUSTER_STANDBY")" c_id="$(id_of "$ZT_CLUSTER_CASCADE")"
[ -n "$p_id" ] && [ -n "$s_id" ] && [ -n "$c_id" ] || fail "ids from ls: '$p_id' '$s_id' '$c_id' in $out"

ver() {  # version number commit
  printf '{"vendor":"VyxDB","version":"%s","number":"%s","commit_id":"%s","raw_version":"VyxDB %s"}' "$1" "$2" "$3" "$1"
}
entry() {  # id step
  printf '{"cur_step":%s,"id":%s,"role":"x","upgrade_time":"0001-01-01T00:00:00Z","rollback_time":"0001-01-01T00:00:00Z"}' "$1" "$2"
}
plant() {  # old new steps of primary, standby, cascade
  printf '{"is_in_upgrade":true,"is_rolling":false,"need_upgrade_plugin":false,"plugin_upgrade_patch":"","old_ver_cfg":%s,"new_ver_cfg":%s,"new_pkg":null,"sql_data":null,"postgresql_map":{},"node_infos":[%s,%s,%s]}' \
    "$1" "$2" "$(entry "$3" "$p_id")" "$(entry "$4" "$s_id")" "$(entry "$5" "$c_id")" >"$meta"
}
v306="$(ver 3.0.6 92.623 c0ffee11)" v507="$(ver 5.0.7 92.920 beef5070)"

# No upgrade: no file, an empty one, malformed ones.
n=0
for content in none "" "{" '{"is_in_upgrade":"yes"}' '{"is_in_upgrade":false}'; do
  n=$((n + 1))
  if [ "$content" = none ]; then rm -f "$meta"; else printf '%s' "$content" >"$meta"; fi
  run cluster -n "$name" is-in-upgrade
  [ "$rc" -eq 0 ] && [ "$out" = false ] || fail "is-in-upgrade with '$content': rc=$rc out=$out $err"
  run cluster -n "$name" status
  [ "$rc" -eq 0 ] || fail "status with '$content': rc=$rc $err"
  [[ "$out" != *"upgrading to"* && "$out" != *"ready to commit"* ]] || fail "status note with '$content': $out"
  run cluster -n "$name" modify-comment --comment "free $n"
  [ "$rc" -eq 0 ] || fail "modify-comment with '$content': rc=$rc $err"
  grep -q "free $n" "$dir/topology.yml" || fail "comment not stored with '$content'"
done

# A pipe or a device in the state file's place is refused at once: neither waited on nor read.
for kind in fifo device; do
  rm -f "$meta"
  if [ "$kind" = fifo ]; then mkfifo "$meta"; else ln -s /dev/zero "$meta"; fi
  for cmd in "cluster -n $name is-in-upgrade" "cluster -n $name status" ls; do
    # shellcheck disable=SC2086
    timeout 120 "$zuvak" $cmd >/dev/null 2>"$work/state.err" </dev/null
    rc=$?
    [ "$rc" -eq 0 ] || fail "$cmd with a $kind as the state file: rc=$rc $(tail -3 "$work/state.err")"
  done
done
rm -f "$meta"

# In progress, towards another catalogue number.
plant "$v306" "$v507" 6 5 0
run cluster -n "$name" is-in-upgrade
[ "$rc" -eq 0 ] && [ "$out" = true ] || fail "is-in-upgrade in progress: rc=$rc out=$out $err"
run cluster -n "$name" status
[ "$rc" -eq 0 ] && [[ "$out" == *"upgrading to: 5.0.7"* ]] || fail "status in progress: rc=$rc $out $err"
run cluster -n "$name" modify-comment --comment refused
[ "$rc" -eq 1 ] && [[ "$err" == *"the cluster \"$name\" is in upgrade process"* ]] ||
  fail "modify-comment in upgrade: rc=$rc $err"
grep -q refused "$dir/topology.yml" && fail "a refused modify-comment stored its comment"
# Aimed at the primary: were the refusal missing, the operation would refuse and change nothing.
run cluster -n "$name" switchover -H "$ZT_CLUSTER_PRIMARY"
[ "$rc" -eq 1 ] && [[ "$err" == *"cluster $name is in big upgrading, switchover forbidden"* ]] ||
  fail "switchover in a big upgrade: rc=$rc $err"
# Above step 5 a server shows the new version, at 5 and below the old one.
run ls
row_of() { printf '%s\n' "$out" | grep -F "$1:"; }
[[ "$(row_of "$ZT_CLUSTER_PRIMARY")" == *"VyxDB 5.0.7 (build beef5070)"* ]] || fail "ls primary at step 6: $out"
[[ "$(row_of "$ZT_CLUSTER_STANDBY")" == *"VyxDB 3.0.6 (build c0ffee11)"* ]] || fail "ls standby at step 5: $out"
[[ "$(row_of "$ZT_CLUSTER_CASCADE")" == *"VyxDB 3.0.6 (build c0ffee11)"* ]] || fail "ls cascade at step 0: $out"

# Every entry finished.
plant "$v306" "$v507" 9 9 9
run cluster -n "$name" status
[ "$rc" -eq 0 ] && [[ "$out" == *"ready to commit"* ]] || fail "status all finished: rc=$rc $out $err"

# Equal catalogue numbers: switchover meets the operation's own refusal.
plant "$(ver 5.0.6 92.920 c0ffee11)" "$v507" 3 3 3
run cluster -n "$name" switchover -H "$ZT_CLUSTER_PRIMARY"
[ "$rc" -ne 0 ] && [[ "$err" == *"is already primary"* && "$err" != *"big upgrading"* ]] ||
  fail "switchover with equal numbers: rc=$rc $err"

# An unknown cluster: the pre-run's error, nothing printed.
run cluster -n ztnosuch is-in-upgrade
[ "$rc" -ne 0 ] && [ -z "$out" ] && [[ "$err" == *"ztnosuch"* ]] || fail "unknown cluster: rc=$rc out=$out $err"

[ "$failures" -eq 0 ] && echo PASS
exit $((failures > 0))
