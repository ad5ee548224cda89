#!/usr/bin/env bash
# The metrics exporters on the running stand-in cluster, logged in as the fleet's password-less
# sudoer with a database user that has no sudo: both exporters from a local package and from a
# loopback URL, each a root-owned unit that systemd runs and whose /metrics answers on every host
# (the database one through the cluster's socket); --skip-start; the refusals (port, a wrong
# published digest) and a missing digest taken; one host without unzip and one whose chain fails
# after the uploads, the others served; a re-install failing on one host leaves the exporter
# running there as it was; unknown -H addresses; the subcommands hidden from the help
# unless experimental. Every unit, directory and moved file is put back.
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
# The program logs in as the database user with a key of its own: the user's ~/.ssh is put back.
keys="$ZT_CLUSTER_HOME/.ssh"
cleanup() {
  for h in $cluster_hosts; do
    on "$h" "rm -rf $keys; if [ -e $keys.zt-saved ]; then mv $keys.zt-saved $keys; fi" >/dev/null 2>&1
  done
  [ -n "${aside:-}" ] && on "$ZT_CLUSTER_CASCADE_HOST" "[ ! -e $aside.zt-aside ] || mv $aside.zt-aside $aside"
  [ -n "${failing_unzip:-}" ] && on "$broken" "rm -f $failing_unzip"
  remove_all
  [ -n "${http_env:-}" ] && "$harness/http-server" stop --env-file "$http_env" >/dev/null 2>&1
  rm -rf "$work"
}
for h in $cluster_hosts; do
  on "$h" "rm -rf $keys.zt-saved; if [ -e $keys ]; then cp -a $keys $keys.zt-saved; fi"
done
trap cleanup EXIT
remove_all
run() { out="$("$zuvak" "$@" 2>&1 </dev/null)"; rc=$?; crash_guard "$rc"; }

"$harness/mkpkg" -o "$work/pkgs" exporter >/dev/null || fail "mkpkg exporter"
pkgs="$work/pkgs/exporter"
node_pkg="$pkgs/node_exporter-latest.linux-amd64.tar.gz"
[ "$(uname -m)" = aarch64 ] && node_pkg="$pkgs/node_exporter-latest.linux-arm64.tar.gz"
stem="$(basename "$node_pkg" .tar.gz)"
db_pkg="$pkgs/vodav_exporter-latest-CentOS-$(uname -m).zip"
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
served() {  # what, unit, port, listing of the install directory, text of /metrics, hosts...
  local what="$1" unit="$2" port="$3" listing="$4" want="$5" h got
  shift 5
  for h in ${*:-$cluster_hosts}; do
    got="$(on "$h" "stat -c '%U %a' /usr/lib/systemd/system/$unit.service; systemctl is-active $unit;
      stat -c '%U %a' $dir; ls $dir")"
    [ "$got" = "root 644"$'\n'"active"$'\n'"$user 700"$'\n'"$listing" ] || fail "$what: $h: $got"
    got="$(metrics "$h" "$port")"
    [[ "$got" == *"$want"* ]] || fail "$what: $h: /metrics: $got"
  done
}
node_served() {  # what, port, stem, hosts...
  local what="$1" port="$2" s="$3"
  shift 3
  served "$what" node_exporter "$port" "$s" 'exporter_info{program="node_exporter"} 1' "$@"
}
# The database exporter read the cluster's socket directory (tmp_dir) with the database user.
db_metrics="db_up{socket=\"$ZT_CLUSTER_HOME/tmp/.s.PGSQL.$ZT_CLUSTER_PORT\",server_version="
db_served() {  # what, port, hosts...
  local what="$1" port="$2"
  shift 2
  served "$what" db_exporter "$port" "vodav_exporter"$'\n'"vodav_exporter_default.yaml" \
    "$db_metrics" "$@"
}
unit_of() { on "$ZT_CLUSTER_STANDBY_HOST" "cat /usr/lib/systemd/system/$1.service"; }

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
[ "$rc" -eq 0 ] || fail "node, local package: rc=$rc $out"
node_served "node, local package" 19100 "$stem"
got="$(unit_of node_exporter)"
[ "$got" = "$want_unit" ] || fail "node unit: $got"
remove_all

run cluster -n "$name" install-node-exporter -p "$ZT_HTTP_URL/$(basename "$node_pkg")" -d "$dir" -P 19101
[ "$rc" -eq 0 ] || fail "node, loopback URL: rc=$rc $out"
node_served "node, loopback URL" 19101 "$stem"
remove_all

# The database exporter unpacks with unzip, which the hosts' root must hold.
no_unzip=""
for h in $cluster_hosts; do
  on "$h" "command -v unzip" >/dev/null || no_unzip="$no_unzip $h"
done
if [ -n "$no_unzip" ]; then
  fail "no unzip on$no_unzip (a root built before it was added): the database exporter cases not run"
else
  want_unit="[Unit]
Description=db exporter service

[Service]
User=$user
Group=$user
Environment=DATA_SOURCE_NAME=\"host=$ZT_CLUSTER_HOME/tmp port=$ZT_CLUSTER_PORT user=$user dbname=postgres\"
ExecStart=$dir/vodav_exporter --config=$dir/vodav_exporter_default.yaml --web.listen-address=:19090
KillMode=process

[Install]
WantedBy=multi-user.target"
  run cluster -n "$name" install-db-exporter -p "$db_pkg" -d "$dir" -P 19090
  [ "$rc" -eq 0 ] || fail "db, local package: rc=$rc $out"
  db_served "db, local package" 19090
  got="$(unit_of db_exporter)"
  [ "$got" = "$want_unit" ] || fail "db unit: $got"

  # A re-install with another build and port, whose unpack fails on one host after it wrote the
  # new program there (an unzip that fails at its end, as on a full disk): that host keeps the
  # running exporter, its unit and its files as they were; the others take the new build.
  broken="$ZT_CLUSTER_STANDBY_HOST"
  real_unzip="$(on "$broken" "command -v unzip")"
  failing_unzip=/usr/local/bin/unzip
  on "$broken" "printf '#!/bin/sh\n%s \"\$@\" || exit\ncase \"\$1\" in -Z*) exit 0;; esac\necho \"unzip: write error\" >&2\nexit 50\n' $real_unzip >$failing_unzip && chmod 755 $failing_unzip"
  state() {  # host: unit, install directory, running process
    on "$1" "cd $dir && stat -c '%n %U %G %a %s %Y' /usr/lib/systemd/system/db_exporter.service &&
      sha256sum /usr/lib/systemd/system/db_exporter.service && find . -printf '%p %y %u %g %m\n' |
      sort && find . -type f -exec sha256sum {} + | sort && systemctl is-active db_exporter &&
      systemctl show -p MainPID db_exporter"
  }
  before="$(state "$broken")"
  mkdir -p "$work/pkgs2"
  db_pkg2="$work/pkgs2/$(basename "$db_pkg")"
  # The second build's program differs; its digest is printed.
  new_program="$(python3 - "$db_pkg" "$db_pkg2" <<'PY'
import hashlib, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as src, zipfile.ZipFile(sys.argv[2], "w") as dst:
    for info in src.infolist():
        data = src.read(info)
        if info.filename.endswith("/vodav_exporter"):
            data += b"# second build\n"
            print(hashlib.sha256(data).hexdigest())
        dst.writestr(info, data)
PY
)"
  run cluster -n "$name" install-db-exporter -p "$db_pkg2" -d "$dir" -P 19093
  on "$broken" "rm -f $failing_unzip"
  [ "$rc" -ne 0 ] || fail "re-install failing on one host: rc=0 $out"
  [[ "$out" == *"[$ZT_CLUSTER_STANDBY]: "* && "$out" != *"[$ZT_CLUSTER_PRIMARY]: "* &&
    "$out" != *"[$ZT_CLUSTER_CASCADE]: "* ]] || fail "re-install failing on one host: $out"
  after="$(state "$broken")"
  [ "$before" = "$after" ] ||
    fail "failed re-install changed the host: $(diff <(echo "$before") <(echo "$after"))"
  got="$(metrics "$broken" 19090)"
  [[ "$got" == *"$db_metrics"* ]] || fail "failed re-install: $broken: /metrics: $got"
  for h in $ZT_CLUSTER_PRIMARY_HOST $ZT_CLUSTER_CASCADE_HOST; do
    got="$(on "$h" "ls -A $dir; sha256sum <$dir/vodav_exporter | cut -d' ' -f1; grep ExecStart= /usr/lib/systemd/system/db_exporter.service")"
    [ "$got" = "vodav_exporter"$'\n'"vodav_exporter_default.yaml"$'\n'"$new_program"$'\n'"ExecStart=$dir/vodav_exporter --config=$dir/vodav_exporter_default.yaml --web.listen-address=:19093" ] ||
      fail "re-install on $h: $got"
  done
  remove_all

  run cluster -n "$name" install-db-exporter -p "$ZT_HTTP_URL/$(basename "$db_pkg")" -d "$dir" -P 19091
  [ "$rc" -eq 0 ] || fail "db, loopback URL: rc=$rc $out"
  db_served "db, loopback URL" 19091
  remove_all

  # unzip moved aside on one host: that host fails before anything changes there, the others
  # are served.
  aside="$(on "$ZT_CLUSTER_CASCADE_HOST" "command -v unzip")"
  on "$ZT_CLUSTER_CASCADE_HOST" "mv $aside $aside.zt-aside"
  run cluster -n "$name" install-db-exporter -p "$db_pkg" -d "$dir" -P 19092
  on "$ZT_CLUSTER_CASCADE_HOST" "mv $aside.zt-aside $aside"
  [ "$rc" -ne 0 ] || fail "db without unzip on one host: rc=0 $out"
  [[ "$out" == *"[$ZT_CLUSTER_CASCADE]: command 'unzip' not found"* ]] ||
    fail "no unzip on the cascade's host not reported: $out"
  [ "$(grep -c "not found" <<<"$out")" = 1 ] || fail "db without unzip on one host: $out"
  db_served "db, unzip on the others" 19092 "$ZT_CLUSTER_PRIMARY_HOST" "$ZT_CLUSTER_STANDBY_HOST"
  [ "$(on "$ZT_CLUSTER_CASCADE_HOST" "ls /usr/lib/systemd/system/db_exporter.service $dir 2>/dev/null | wc -l")" = 0 ] ||
    fail "the host without unzip was changed"
  remove_all
fi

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
# A server that publishes no digest: taken as it comes.
nosha="$(basename "$node_pkg" | sed 's/latest/nosha/')"
run cluster -n "$name" install-node-exporter -p "$ZT_HTTP_URL/$nosha" -d "$dir" -P 19105
[ "$rc" -eq 0 ] || fail "no digest published: rc=$rc $out"
node_served "no digest published" 19105 "$(basename "$nosha" .tar.gz)"
remove_all

# The chain fails on one host after the uploads: a directory of root's, not writable, holds the
# name of the archive's top directory there. That host keeps neither unit nor package, the
# others are served.
broken="$ZT_CLUSTER_STANDBY_HOST"
on "$broken" "install -d -o $user -g $user -m 700 $dir && install -d -m 555 $dir/$stem"
run cluster -n "$name" install-node-exporter -p "$node_pkg" -d "$dir" -P 19106
[ "$rc" -ne 0 ] || fail "chain failure on one host: rc=0 $out"
[[ "$out" == *"[$ZT_CLUSTER_STANDBY]: "* && "$out" != *"[$ZT_CLUSTER_PRIMARY]: "* &&
  "$out" != *"[$ZT_CLUSTER_CASCADE]: "* ]] || fail "chain failure on one host: $out"
got="$(on "$broken" "ls /usr/lib/systemd/system/node_exporter.service 2>&1 >/dev/null | wc -l; ls -A $dir")"
[ "$got" = "1"$'\n'"$stem" ] || fail "chain failure left on the host: $got"
node_served "chain failure on another host" 19106 "$stem" "$ZT_CLUSTER_PRIMARY_HOST" "$ZT_CLUSTER_CASCADE_HOST"
remove_all

# Unknown addresses only: a warning each, every host served (run experimental, the rest is not).
ZUVAK_EXPERIMENTAL=true run cluster -n "$name" install-node-exporter -p "$node_pkg" -d "$dir" -P 19104 -H 10.9.9.9 -H 10.9.9.8
[ "$rc" -eq 0 ] || fail "-H unknown: rc=$rc $out"
[ "$(grep -c 'not found host: 10.9.9.' <<<"$out")" = 2 ] || fail "-H unknown: warnings: $out"
node_served "-H unknown" 19104 "$stem"
remove_all

# Hidden from the help unless experimental; run either way (above).
run cluster --help
[[ "$out" == *install-node-exporter* || "$out" == *install-db-exporter* ]] && fail "listed in help: $out"
out="$(ZUVAK_EXPERIMENTAL=true "$zuvak" cluster --help 2>&1)"
[[ "$out" == *install-node-exporter* && "$out" == *install-db-exporter* ]] || fail "experimental help: $out"

[ "$failures" -eq 0 ] && echo PASS
exit $((failures > 0))
