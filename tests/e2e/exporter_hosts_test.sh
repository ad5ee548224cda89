#!/usr/bin/env bash
# The metrics exporters on the running stand-in cluster, logged in as the fleet's password-less
# sudoer with a database user that has no sudo: the node exporter from a local package and from a
# loopback URL, each a root-owned unit that systemd runs and whose /metrics answers on every host;
# --skip-start; the refusals (port, a wrong published digest, hosts without unzip); unknown -H
# addresses; the subcommands hidden from the help unless experimental. Every unit and directory
# made is removed again.
set -uo pipefail
zuvak="$1"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck disable=SC1091
. "$here/fleet_lib.sh"
"$harness/standin-cluster" up >/dev/null || { echo "FAIL: standin-cluster up"; rm -rf "$work"; exit 1; }
# shellcheck disable=SC1090
. "${ZUVAK_TEST_CLUSTER_FILE:-$(dirname "$hosts_file")/cluster.env}"

user="$ZT_CLUSTER_USER"
cluster_hosts="$ZT_CLUSTER_PRIMARY_HOST $ZT_CLUSTER_STANDBY_HOST $ZT_CLUSTER_CASCADE_HOST"
dir="$ZT_CLUSTER_HOME/ztexporter"
units="/usr/lib/systemd/system/node_exporter.service /usr/lib/systemd/system/db_exporter.service"
remove_all() {
  for h in $cluster_hosts; do
    on "$h" "systemctl stop node_exporter db_exporter 2>/dev/null; rm -f $units; systemctl daemon-reload; rm -rf $dir" \
      >/dev/null 2>&1
  done
}
cleanup() {
  remove_all
  [ -n "${http_env:-}" ] && "$harness/http-server" stop --env-file "$http_env" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
remove_all
run() { out="$("$zuvak" "$@" 2>&1 </dev/null)"; rc=$?; }

"$harness/mkpkg" -o "$work/pkgs" exporter >/dev/null || fail "mkpkg exporter"
pkgs="$work/pkgs/exporter"
node_pkg="$pkgs/node_exporter-latest.linux-amd64.tar.gz"
[ "$(uname -m)" = aarch64 ] && node_pkg="$pkgs/node_exporter-latest.linux-arm64.tar.gz"
stem="$(basename "$node_pkg" .tar.gz)"
http_env="$work/http.env"
"$harness/http-server" start --root "$pkgs" --env-file "$http_env" >/dev/null || fail "http-server start"
# shellcheck disable=SC1090
. "$http_env"

name=ztexporter
mkdir -p "$ZUVAK_HOME/data/$name"
cat >"$ZUVAK_HOME/data/$name/topology.yml" <<YAML
global:
  cluster_name: $name
  user: $user
  db_port: $ZT_CLUSTER_PORT
  app_dir: $ZT_CLUSTER_HOME/app
  data_dir: $ZT_CLUSTER_HOME/data
  log_dir: $ZT_CLUSTER_HOME/log
  tool_dir: $ZT_CLUSTER_HOME/tool
  tmp_dir: $ZT_CLUSTER_HOME/tmp
  ssh_option:
    user: $ZT_SUDO_NOPASS_USER
    key_file: $ZT_KEY
db_servers:
  - host: $ZT_CLUSTER_PRIMARY
    role: primary
    ssh_option:
      user: $ZT_SUDO_NOPASS_USER
      key_file: $ZT_KEY
      proxy:
        host: $ZT_HOST3_JUMP
        user: $ZT_SUDO_NOPASS_USER
        key_file: $ZT_KEY
  - host: $ZT_CLUSTER_STANDBY
    role: standby
    ha_ips: [$ZT_CLUSTER_STANDBY_HA]
  - host: $ZT_CLUSTER_CASCADE
    role: cascade_standby
    upstream_host: $ZT_CLUSTER_STANDBY
YAML
on "$ZT_CLUSTER_STANDBY_HOST" "sudo -l -U $user 2>&1 | grep -q 'not allowed'" ||
  fail "the database user $user may use sudo: the test needs one without"

metrics() {  # host, port: the body of /metrics asked on the host, once it listens
  on "$1" "python3 -c 'import sys, time, urllib.request
for i in range(40):
    try:
        sys.stdout.write(urllib.request.urlopen(\"http://127.0.0.1:$2/metrics\").read().decode()); break
    except OSError: time.sleep(0.25)'"
}
# The unit is root's, systemd runs it, /metrics answers there; the install directory is the
# database user's, 0700, without the package.
served() {  # what, port
  local h got
  for h in $cluster_hosts; do
    got="$(on "$h" "stat -c '%U %a' /usr/lib/systemd/system/node_exporter.service; systemctl is-active node_exporter;
      stat -c '%U %a' $dir; ls $dir")"
    [ "$got" = "root 644"$'\n'"active"$'\n'"$user 700"$'\n'"$stem" ] || fail "$1: $h: $got"
    got="$(metrics "$h" "$2")"
    [[ "$got" == *'exporter_info{program="node_exporter"} 1'* ]] || fail "$1: $h: /metrics: $got"
  done
}
want_unit="[Unit]
Description=node exporter service

[Service]
User=$user
Group=$user
ExecStart=$dir/$stem/node_exporter --web.listen-address=:19100
KillMode=process

[Install]
WantedBy=multi-user.target"

run cluster -n "$name" install-node-exporter -p "$node_pkg" -d "$dir" -P 19100
[ "$rc" -eq 0 ] || fail "local package: rc=$rc $out"
served "local package" 19100
got="$(on "$ZT_CLUSTER_STANDBY_HOST" "cat /usr/lib/systemd/system/node_exporter.service")"
[ "$got" = "$want_unit" ] || fail "unit: $got"
remove_all

run cluster -n "$name" install-node-exporter -p "$ZT_HTTP_URL/$(basename "$node_pkg")" -d "$dir" -P 19101
[ "$rc" -eq 0 ] || fail "loopback URL: rc=$rc $out"
served "loopback URL" 19101
remove_all

# Installed only: nothing started.
run cluster -n "$name" install-node-exporter -p "$node_pkg" -d "$dir" -P 19102 --skip-start
[ "$rc" -eq 0 ] || fail "--skip-start: rc=$rc $out"
for h in $cluster_hosts; do
  got="$(on "$h" "stat -c '%U %a' /usr/lib/systemd/system/node_exporter.service; systemctl is-active node_exporter; ls $dir")"
  [ "$got" = "root 644"$'\n'"inactive"$'\n'"$stem" ] || fail "--skip-start: $h: $got"
done
[[ "$out" == *"systemctl"* ]] && fail "--skip-start ran systemctl: $out"
remove_all

# Refusals before any host changes.
nothing_left() {  # what
  local h
  for h in $cluster_hosts; do
    [ "$(on "$h" "ls $units $dir 2>/dev/null | wc -l")" = 0 ] || fail "$1 left files on $h"
  done
}
run cluster -n "$name" install-node-exporter -p "$node_pkg" -d "$dir" -P 65536
[ "$rc" -ne 0 ] && [[ "$out" == *"the port 65536 is illegal"* ]] || fail "port 65536: rc=$rc $out"
nothing_left "port 65536"
bad="$(basename "$node_pkg" | sed 's/latest/badsha/')"
run cluster -n "$name" install-node-exporter -p "$ZT_HTTP_URL/$bad" -d "$dir" -P 19103
[ "$rc" -ne 0 ] || fail "wrong digest accepted: $out"
nothing_left "wrong digest"
# The hosts have no unzip: each fails before anything is changed there.
run cluster -n "$name" install-db-exporter -p "$pkgs/vyxdb_exporter-latest-CentOS-x86_64.zip" -d "$dir"
[ "$rc" -ne 0 ] || fail "db exporter without unzip: rc=0 $out"
for h in $ZT_CLUSTER_PRIMARY $ZT_CLUSTER_STANDBY $ZT_CLUSTER_CASCADE; do
  [[ "$out" == *"[$h]: command 'unzip' not found"* ]] || fail "no unzip on $h not reported: $out"
done
nothing_left "db exporter without unzip"

# Unknown addresses only: a warning each, every host served.
run cluster -n "$name" install-node-exporter -p "$node_pkg" -d "$dir" -P 19104 -H 10.9.9.9 -H 10.9.9.8
[ "$rc" -eq 0 ] || fail "-H unknown: rc=$rc $out"
[ "$(grep -c 'not found host: 10.9.9.' <<<"$out")" = 2 ] || fail "-H unknown: warnings: $out"
served "-H unknown" 19104
remove_all

# Hidden from the help unless experimental; run either way (above without it).
run cluster --help
[[ "$out" == *install-node-exporter* || "$out" == *install-db-exporter* ]] && fail "listed in help: $out"
out="$(ZUVAK_EXPERIMENTAL=true "$zuvak" cluster --help 2>&1)"
[[ "$out" == *install-node-exporter* && "$out" == *install-db-exporter* ]] || fail "experimental help: $out"

[ "$failures" -eq 0 ] && echo PASS
exit $((failures > 0))
