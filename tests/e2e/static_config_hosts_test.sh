#!/usr/bin/env bash
# gen-static-config (and its alias distribute) on the running stand-in cluster of the test hosts:
# the file lands on every instance, the replaced one stays under its time suffix, cm_ctl lists the
# cluster from it; one host by its replication address; refusals; and a generation that cannot
# finish leaves a host its current file.
set -uo pipefail
zuvak="$1"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck disable=SC1091
. "$here/fleet_lib.sh"
"$harness/standin-cluster" up >/dev/null || { echo "FAIL: standin-cluster up"; rm -rf "$work"; exit 1; }
# shellcheck disable=SC1090
. "${ZUVAK_TEST_CLUSTER_FILE:-$(dirname "$hosts_file")/cluster.env}"

user="$ZT_CLUSTER_USER"
app="$ZT_CLUSTER_HOME/app"
conf="$app/bin/cluster_static_config"
run() { out="$("$zuvak" "$@" 2>"$work/err")"; rc=$?; err="$(cat "$work/err")"; crash_guard "$rc"; }
cluster_hosts="$ZT_CLUSTER_PRIMARY_HOST $ZT_CLUSTER_STANDBY_HOST $ZT_CLUSTER_CASCADE_HOST"
cleanup() {
  for h in $cluster_hosts; do on "$h" "rm -f $conf.20* $conf.zuvak_new" >/dev/null 2>&1; done
  rm -rf "$work"
}
trap cleanup EXIT
for h in $cluster_hosts; do on "$h" "echo old > $conf && chown $user: $conf"; done
# Clusters the program manages: their metadata directories exist, with a stored topology the
# file given to the command must not replace.
for c in ztstatic ztsilent; do
  mkdir -p "$ZUVAK_HOME/data/$c"
  printf 'global:\n  cluster_name: %s\n  user: stored\n' "$c" >"$ZUVAK_HOME/data/$c/topology.yml"
  cp "$ZUVAK_HOME/data/$c/topology.yml" "$work/$c.stored"
done
stored_unchanged() {
  for c in ztstatic ztsilent; do
    cmp -s "$ZUVAK_HOME/data/$c/topology.yml" "$work/$c.stored" || fail "$1 rewrote the stored topology of $c"
  done
}

login="user: root
    key_file: $ZT_KEY"
topology() {  # cluster name; the servers' lines follow
  cat <<YAML
global:
  cluster_name: $1
  user: $user
  db_port: $ZT_CLUSTER_PORT
  app_dir: $app
  data_dir: $ZT_CLUSTER_HOME/data
  log_dir: $ZT_CLUSTER_HOME/log
  tool_dir: $ZT_CLUSTER_HOME/tool
  tmp_dir: $ZT_CLUSTER_HOME/tmp
  enable_cm: true
  cm_option:
    dir: $ZT_CLUSTER_HOME/cm
    cm_server_port: $ZT_CLUSTER_CM_PORT
  ssh_option:
    $login
db_servers:
YAML
}
{
  topology ztstatic
  cat <<YAML
  - host: $ZT_CLUSTER_PRIMARY
    role: primary
    ha_ips: [${ZT_CLUSTER_PRIMARY%.*}.213]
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
    ha_ips: [${ZT_CLUSTER_CASCADE%.*}.212]
    upstream_host: $ZT_CLUSTER_STANDBY
YAML
} >"$work/three.yml"
size=$((8192 + 3 * 32768))
# Replication addresses on all servers or none: the primary's and the cascade's are unused ones.

# Every instance: the new file in place, the old one beside it, no upload left over.
run gen-static-config -f "$work/three.yml"
[ "$rc" -eq 0 ] || fail "gen-static-config: rc=$rc $err"
for h in $cluster_hosts; do
  listing="$(on "$h" "stat -c '%s %U' $conf; cat $conf.20*; ls $app/bin | grep -c zuvak_new")"
  [ "$listing" = "$size $user"$'\nold\n0' ] || fail "$h after gen-static-config: $listing"
done
listing="$(on "$ZT_CLUSTER_STANDBY_HOST" "su - $user -c '. ~/.zuvak_vyxdb_env; cm_ctl query -Cv'")"
for h in $cluster_hosts; do
  printf '%s\n' "$listing" | grep -q "^[0-9]*  $h .* $ZT_CLUSTER_PORT " || fail "cm_ctl does not list $h: $listing"
done
printf '%s\n' "$listing" | grep -q "cluster_state   : Normal" || fail "cluster not normal: $listing"

# One host by its replication address; the alias is the same command.
for h in $cluster_hosts; do on "$h" "rm -f $conf $conf.20*"; done
run distribute -f "$work/three.yml" -H "$ZT_CLUSTER_STANDBY_HA"
[ "$rc" -eq 0 ] || fail "distribute -H: rc=$rc $err"
for h in $cluster_hosts; do
  want=no; [ "$h" = "$ZT_CLUSTER_STANDBY_HOST" ] && want=yes
  got="$(on "$h" "test -f $conf && echo yes || echo no")"
  [ "$got" = "$want" ] || fail "$h has a file after -H: $got"
done

run gen-static-config
[ "$rc" -eq 127 ] && [[ "$err" == *"[ZUVAK-4023] config yaml is required"* ]] || fail "no -f: rc=$rc $err"
run gen-static-config -f "$work/three.yml" -H 10.9.9.9
[ "$rc" -eq 1 ] && [[ "$err" == *"[ZUVAK-50106] not found host 10.9.9.9 in cluster"* ]] || fail "unknown host: rc=$rc $err"

# A host that never answers: no file is generated, and the standby keeps the one it has.
on "$ZT_CLUSTER_STANDBY_HOST" "echo current > $conf && chown $user: $conf"
{
  topology ztsilent
  cat <<YAML
  - host: $ZT_CLUSTER_STANDBY
    role: primary
  - host: $ZT_SILENT_ADDR
    role: standby
YAML
} >"$work/silent.yml"
run gen-static-config -f "$work/silent.yml"
[ "$rc" -ne 0 ] && [[ "$err" == *"failed to generate static config"* ]] || fail "silent host: rc=$rc $err"
got="$(on "$ZT_CLUSTER_STANDBY_HOST" "cat $conf; ls $app/bin | grep -c 'cluster_static_config\.'")"
[ "$got" = $'current\n0' ] || fail "standby after a failed generation: $got"
stored_unchanged gen-static-config

# The cluster's own files again, for the tests after this one.
"$harness/standin-cluster" cm >/dev/null || fail "standin-cluster cm"
[ "$failures" -eq 0 ] && echo PASS
exit $((failures > 0))
