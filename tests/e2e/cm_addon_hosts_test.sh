#!/usr/bin/env bash
# The cluster-manager add-on on one cluster installed once on the three test hosts with the cluster
# manager: database servers on host1 and host2, CM servers on all three (host3 CM-only, behind the
# jump host), the gateway in cm_server_conf. Each case leaves the cluster as the next expects: the
# removal of the component, refusals that change nothing, install-cm from the tool directories,
# the service VIP, a second removal, a failed install from a URL that rolls back, and an install of
# the bare CM package.
set -uo pipefail
zuvak="$1"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck disable=SC1091
. "$here/hosts_lib.sh"
hosts="host1 host2 host3"
h1="$ZT_HOST1_ADDR" h2="$ZT_HOST2_ADDR" h3="$ZT_HOST3_ADDR"
name=ztcmadd user=ztcma port=29400 base=/data/ztcma
cms_port=$((port + 100))
cleanup() {
  [ -f "$work/http.env" ] && "$harness/http-server" stop --env-file "$work/http.env" >/dev/null 2>&1
  on host2 "rm -f $base/cm /tmp/ztcma.hold" >/dev/null 2>&1
  clean_install "$user" "$base" $hosts
  rm -rf "$work"
}
trap cleanup EXIT
"$harness/mkpkg" -o "$work/pkgs" vyxdb-5.0.6-cm-only.tar.gz openvodav-5.0.0.tar.gz >/dev/null ||
  { fail "mkpkg"; exit 1; }
topo() { cat "$ZUVAK_HOME/data/$name/topology.yml"; }
crontabs() { for h in $hosts; do echo "[$h]"; on "$h" "crontab -l -u $user 2>/dev/null"; done; }
cm_procs() {  # host: the user's CM processes, one name a line
  on "$1" "ps -u $user -o args= 2>/dev/null" | grep -oE 'om_monitor|cm_agent|cm_server' | sort -u
}
cm_query() { as "$user" host1 'cm_ctl query -Cv'; }
# What the host's cluster_static_config holds, read with the stand-ins' reader: the local node,
# how many nodes name a CM server, and the datanodes as node:role.
static_conf() {  # host
  on "$1" "python3 - $base" <<'PY'
import sys
sys.path.insert(0, sys.argv[1] + "/app/lib")
from standin import cmconf
c = cmconf.read(sys.argv[1] + "/app/bin/cluster_static_config")
if c:
    dns = ["%d:%s" % (n["node_id"], n["dn"]["role"]) for n in c["nodes"] if n["dn"]]
    cms = sum(1 for n in c["nodes"] if n["cm_server_id"] or n["cm_addrs"])
    print("local=%d cms=%d dns=%s" % (c["local_node_id"], cms, ",".join(dns)))
PY
}
# Every database host's static configuration: its own node, `cms` CM servers, both datanodes.
static_confs() {  # label cms
  local h i=0 got
  for h in host1 host2; do
    i=$((i + 1))
    got="$(static_conf "$h")"
    [ "$got" = "local=$i cms=$2 dns=1:primary,2:standby" ] || fail "$1 $h: static config: $got"
  done
}
cm_servers_stored() { topo | sed -n '/^cm_servers:/,/^[^ ]/p' | grep -c '^ *- id:'; }
cm_log_total() {  # text: the stand-in cm_ctl's log lines on all hosts together
  local h
  for h in $hosts; do
    on "$h" "cat ~$user/.standin/*/standin.log 2>/dev/null" | grep -c "\[cm_ctl [0-9]*\] $1\$"
  done | awk '{ n += $1 } END { print n + 0 }'
}
# What a refused run must leave alone, per host: the user, the server's pid, the CM files, the
# crontab; and the stored topology.
host_state() {
  local h
  for h in $hosts; do
    echo "[$h]"
    on "$h" "id -u $user 2>&1; head -1 $base/data/postmaster.pid 2>&1; ls $base $base/app/bin $base/tmp 2>&1;
      crontab -l -u $user 2>&1"
  done
  # The state query stores the unchanged topology again: its times may move.
  topo | grep -v '_time:'
}
refused() { refused_unchanged host_state "$@"; }  # label want args...
# What a failed install-cm must give back, per host: the user's processes, its crontab, the
# cron.allow list, the files of the cluster's directories (the data directory one level deep, of
# the log directory its subdirectories, the stand-ins' bytecode caches left out), and the stored
# topology.
cm_host_state() {
  local h
  for h in $hosts; do
    echo "[$h]"
    on "$h" "ps -u $user -o comm= | sort -u; crontab -l -u $user 2>&1; cat /etc/cron.allow 2>&1
      cd $base 2>/dev/null && find . \\( -path ./data -o -path ./log -o -name __pycache__ \\) -prune -o -printf '%y %m %u %p\\n' | sort
      ls -A data 2>&1; find log -maxdepth 1 -type d 2>&1 | sort"
  done
  topo | grep -v '_time:'
}
# A cluster with the CM component as install-cm leaves it: files, both configuration files, the
# static configuration, the cron line and a running monitor on each of `on_hosts`.
cm_installed() {  # label on_hosts...
  local label="$1" h conf
  shift
  for h in "$@"; do
    on "$h" "test -x $base/app/bin/cm_ctl && test -f $base/app/bin/cluster_static_config" ||
      fail "$label $h: no cm files"
    conf="$(on "$h" "cat $base/cm/cm_server/cm_server.conf")"
    grep -q "^third_party_gateway_ip = $ZT_MACHINE_ADDR" <<<"$conf" || fail "$label $h: no gateway in cm_server.conf"
    grep -q '^datastorage_threshold_value_check = 99' <<<"$conf" || fail "$label $h: no default in cm_server.conf"
    grep -Eq "^log_dir = '?$base/log/cm/cm_agent'?([[:space:]]|\$)" <<<"$(on "$h" "cat $base/cm/cm_agent/cm_agent.conf")" ||
      fail "$label $h: no default in cm_agent.conf"
    on "$h" "crontab -l -u $user" | grep -q om_monitor || fail "$label $h: no om_monitor cron line"
    cm_procs "$h" | grep -qx om_monitor || fail "$label $h: om_monitor not running"
  done
  grep -q 'enable_cm: true' <<<"$(topo)" || fail "$label: enable_cm not stored"
  for _ in $(seq 50); do cm_query | grep -q 'cluster_state.*Normal' && break; sleep 0.3; done
  cm_query | grep -q 'cluster_state.*Normal' || fail "$label: cm_ctl query: $(cm_query)"
}
# No CM left on any host, the database instances still serve.
cm_removed() {  # label
  local label="$1" h
  for h in $hosts; do
    [ -z "$(cm_procs "$h")" ] || fail "$label $h: cm processes: $(cm_procs "$h")"
    ! on "$h" "crontab -l -u $user 2>/dev/null" | grep -q om_monitor || fail "$label $h: om_monitor cron line"
    on "$h" "ls $base/app/bin 2>/dev/null" | grep -qE '^(cm_ctl|cm_server|cm_agent|om_monitor|cluster_manual_start)' &&
      fail "$label $h: cm files left: $(on "$h" "ls $base/app/bin")"
  done
  grep -q 'enable_cm: true' <<<"$(topo)" && fail "$label: enable_cm still stored"
  [ "$(cm_servers_stored)" = 0 ] || fail "$label: cm servers still stored"
  hosts="host1 host2" rows_reach "$user" "$port" host1 "$label"
}

echo "== $SECONDS s: install with the cluster manager"
cat >"$work/topology.yml" <<YAML
global:
  cluster_name: $name
  user: $user
  db_password: $scrambled
  db_port: $port
  base_dir: $base
  enable_cm: true
  cm_option:
    cm_server_port: $cms_port
    cm_server_conf:
      third_party_gateway_ip: $ZT_MACHINE_ADDR
  ssh_option:
    user: $ZT_SUDO_NOPASS_USER
    key_file: $ZT_KEY
cm_servers:
  - host: $h1
  - host: $h2
  - host: $h3
    ssh_option:
      user: $ZT_SUDO_NOPASS_USER
      key_file: $ZT_KEY
      proxy:
        host: $ZT_HOST3_JUMP
        user: $ZT_SUDO_NOPASS_USER
        key_file: $ZT_KEY
db_servers:
  - host: $h1
    role: primary
  - host: $h2
    role: standby
YAML
crons_before="$(crontabs)"
"$zuvak" install -f "$work/topology.yml" -y --skip-check-os --install-cm -p "$work/pkgs/vyxdb-5.0.6.tar.gz" \
  >"$work/install.out" 2>"$work/install.err" || { fail "install: $(tail -20 "$work/install.err")"; exit 1; }
hosts="host1 host2" rows_reach "$user" "$port" host1 installed
static_confs install 3

echo "== $SECONDS s: refusals with the component present"
refused "already installed" "cm component already installed" cluster -n "$name" install-cm -y

echo "== $SECONDS s: uninstall-cm"
on host3 "echo keep >$base/foreign"
auths3() { sqlite3 "$ZUVAK_HOME/data/$name/auth.db" "select count(*) from kv where cast(key as text) = '/$h3/$user'" 2>&1; }
[ "$(auths3)" -ge 1 ] 2>/dev/null || fail "no stored credentials of host3 before uninstall-cm: $(auths3)"
run cluster -n "$name" uninstall-cm
[ "$rc" -eq 0 ] || fail "uninstall-cm: rc=$rc $(tail -5 <<<"$err")"
[[ "$err$out" == *"uninstall succeeded"* ]] || fail "uninstall-cm: no success line"
[[ "$err$out" == *"No db instance exist after uninstalling cm on host $user@$h3"* ]] || fail "uninstall-cm: no warning for host3"
cm_removed "uninstall-cm"
static_confs uninstall-cm 0
on host3 "ls -d $base/app $base/data $base/tool $base/log 2>/dev/null" | grep -q . && fail "host3 keeps dirs: $(on host3 "ls $base")"
[ "$(on host3 "cat $base/foreign")" = keep ] || fail "host3 lost a foreign file of its base directory"
on host3 "id -u $user" >/dev/null || fail "host3 lost its user"
[ "$(auths3)" = 0 ] || fail "host3 keeps its stored credentials: $(auths3)"
on host3 "rm -f $base/foreign"
[ "$(crontabs)" = "$crons_before" ] || fail "uninstall-cm: crontabs: $(diff <(echo "$crons_before") <(crontabs))"

echo "== $SECONDS s: refusals without the component"
refused "load-cm-vip without cm" "only cm cluster support to load vip" cluster -n "$name" load-cm-vip --action install
refused "other vendor" "vendor or version mismatch with current cluster" \
  cluster -n "$name" install-cm -y -p "$work/pkgs/openvodav-5.0.0.tar.gz"
pkg2="$(on host2 "ls $base/tool/*-64bit-cm.tar.gz")"
on host2 "mv $pkg2 $pkg2.away"
refused "no package" "not found cm package in $base/tool" cluster -n "$name" install-cm -y
on host2 "cp $pkg2.away $pkg2 && cp $pkg2.away ${pkg2%-64bit-cm.tar.gz}-x-64bit-cm.tar.gz && rm $pkg2.away"
refused "two packages" "found multiple cm packages in $base/tool" cluster -n "$name" install-cm -y
on host2 "rm ${pkg2%-64bit-cm.tar.gz}-x-64bit-cm.tar.gz"
on host2 "python3 -c 'import socket,time;s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1);s.bind((\"0.0.0.0\",$cms_port));s.listen();time.sleep(120)' >/dev/null 2>&1 & echo \$! >/tmp/ztcma.port.pid"
sleep 1
refused "port in use" "port $cms_port already in use on host $h2" cluster -n "$name" install-cm -y -P "$cms_port"
on host2 'kill $(cat /tmp/ztcma.port.pid); rm -f /tmp/ztcma.port.pid'
as "$user" host2 'gs_ctl stop -D $PGDATA' >/dev/null 2>&1
refused "degraded" "can't install cm component during cluster state is" cluster -n "$name" install-cm -y
run cluster -n "$name" start -H "$h2"
[ "$rc" -eq 0 ] || fail "start host2 again: $err"

echo "== $SECONDS s: install-cm from the tool directories"
run cluster -n "$name" install-cm -y -P "$cms_port" -s cms_custom=11 -a cma_custom=12
[ "$rc" -eq 0 ] || fail "install-cm: rc=$rc $(tail -10 <<<"$err")"
cm_installed "install-cm" host1 host2
for h in host1 host2; do
  on "$h" "grep -q '^cms_custom = 11' $base/cm/cm_server/cm_server.conf" || fail "$h: -s item missing"
  on "$h" "grep -q '^cma_custom = 12' $base/cm/cm_agent/cm_agent.conf" || fail "$h: -a item missing"
done
[ "$(cm_servers_stored)" = 2 ] || fail "install-cm: stored cm servers: $(cm_servers_stored)"
static_confs install-cm 2
starts="$(cm_log_total "start cluster")"
run cluster -n "$name" stop
[ "$rc" -eq 0 ] || fail "stop: rc=$rc $err"
[ "$(cm_log_total "stop cluster")" -ge 1 ] || fail "stop not through cm_ctl: $(cm_log_total "stop cluster")"
run cluster -n "$name" start
[ "$rc" -eq 0 ] || fail "start: rc=$rc $err"
[ "$(cm_log_total "start cluster")" -gt "$starts" ] || fail "start not through cm_ctl"
hosts="host1 host2" rows_reach "$user" "$port" host1 after-install-cm

echo "== $SECONDS s: load-cm-vip"
vip="${h1%.*}.$(( ${h1##*.} + 150 ))"
# The CM hosts' user may not run ifconfig under sudo yet: the operator is asked first.
sudoers="/etc/sudoers.d/zuvak_ifconfig_$user"
ask="to /etc/sudoers on nodes [$h1,$h2]"
drive "$ask" n -- "$zuvak" cluster -n "$name" load-cm-vip --action install --vip "$vip"
[ "$rc" -ne 0 ] && [[ "$tty" == *"abort operation by user"* ]] || fail "vip declined: rc=$rc $(tail -5 <<<"$tty")"
for h in host1 host2; do on "$h" "test ! -e $sudoers" || fail "vip declined: $h got $sudoers"; done
drive "$ask" y -- "$zuvak" cluster -n "$name" load-cm-vip --action install --vip "$vip"
[ "$rc" -eq 0 ] || fail "vip install: rc=$rc $(tail -5 <<<"$tty")"
for h in host1 host2; do
  as "$user" "$h" 'sudo -n ifconfig' >/dev/null 2>&1 || fail "vip install: $user on $h may not run ifconfig under sudo"
done
as "$user" host1 'cm_ctl show' | grep -q "float_ip *: $vip" || fail "vip install: $(as "$user" host1 'cm_ctl show')"
# Without a terminal: a question now would fail the run.
run cluster -n "$name" load-cm-vip --action refresh --vip "$vip"
[ "$rc" -eq 0 ] || fail "vip refresh: rc=$rc $(tail -5 <<<"$err")"
# The lock file names a live process: this script.
lockf="$ZUVAK_HOME/data/$name/.pid.lock"
echo $$ >"$lockf"
run cluster -n "$name" load-cm-vip --action refresh --vip "$vip"
rm -f "$lockf"
[ "$rc" -ne 0 ] && [[ "$err$out" == *"cluster locked by other process"* ]] && [[ "$err$out" == *"time elapsed:"* ]] ||
  fail "vip under a held lock: rc=$rc $err$out"
run cluster -n "$name" load-cm-vip --action uninstall --vip "$vip"
[ "$rc" -eq 0 ] || fail "vip uninstall: rc=$rc $(tail -5 <<<"$err")"
as "$user" host1 'cm_ctl show' | grep -q "float_ip *: $vip" && fail "vip uninstall: still listed"

echo "== $SECONDS s: uninstall-cm again"
run cluster -n "$name" uninstall-cm
[ "$rc" -eq 0 ] || fail "uninstall-cm again: rc=$rc $(tail -5 <<<"$err")"
cm_removed "uninstall-cm again"
[ "$(crontabs)" = "$crons_before" ] || fail "crontabs after the second removal: $(diff <(echo "$crons_before") <(crontabs))"

echo "== $SECONDS s: install-cm from a URL, host2's CM directory taken by a file"
cp "$work/pkgs/vyxdb-5.0.6.tar.gz" "$work/pkgs/vyxdb-5.0.6-bad.tar.gz"
echo "0000000000000000000000000000000000000000000000000000000000000000  vyxdb-5.0.6-bad.tar.gz" \
  >"$work/pkgs/vyxdb-5.0.6-bad.tar.gz.sha256"
"$harness/http-server" start --root "$work/pkgs" --env-file "$work/http.env" >/dev/null || fail "http-server"
# shellcheck disable=SC1091
. "$work/http.env"
refused "wrong checksum" "but $ZT_HTTP_URL/vyxdb-5.0.6-bad.tar.gz.sha256 publishes" cluster -n "$name" install-cm -y -P "$cms_port" -p "$ZT_HTTP_URL/vyxdb-5.0.6-bad.tar.gz"
# host1 runs its whole setup while host2 waits for the /etc lock of its cron.allow edit; host2 then
# fails on its CM directory, and host1 must be undone as well: the hosts as they were before.
before="$(cm_host_state)"
on host2 "touch $base/cm /tmp/ztcma.hold"
on host2 "setsid flock /etc -c 'while [ -e /tmp/ztcma.hold ]; do sleep 0.2; done' >/dev/null 2>&1 </dev/null &"
"$zuvak" cluster -n "$name" install-cm -y -P "$cms_port" -p "$ZT_HTTP_URL/vyxdb-5.0.6.tar.gz" \
  >"$work/out" 2>"$work/err" </dev/null &
zpid=$!
for _ in $(seq 900); do on host1 "crontab -l -u $user 2>/dev/null" | grep -q om_monitor && break; sleep 0.2; done
on host1 "crontab -l -u $user 2>/dev/null" | grep -q om_monitor || fail "install-cm over a file: host1 never finished"
on host2 "rm -f /tmp/ztcma.hold"
wait "$zpid"
rc=$?
[ "$rc" -ne 0 ] || fail "install-cm over a file: rc=0"
grep -q "\[$h2\]" "$work/err" || fail "install-cm over a file: host2 not named: $(tail -5 "$work/err")"
on host2 "rm -f $base/cm"
[ "$(cm_host_state)" = "$before" ] ||
  fail "failed install-cm left: $(diff <(echo "$before") <(cm_host_state))"
run cluster -n "$name" uninstall-cm
[ "$rc" -ne 0 ] && [[ "$err$out" == *"The CM component is not installed"* ]] ||
  fail "uninstall-cm after the failed install: rc=$rc $(tail -3 <<<"$err$out")"

echo "== $SECONDS s: install-cm from the bare CM package"
run cluster -n "$name" install-cm -y -P "$cms_port" -p "$work/pkgs/vyxdb-5.0.6-cm-only.tar.gz"
[ "$rc" -eq 0 ] || fail "install-cm -p cm-only: rc=$rc $(tail -10 <<<"$err")"
cm_installed "install-cm -p" host1 host2
hosts="host1 host2" rows_reach "$user" "$port" host1 after-cm-only

echo "== $SECONDS s: done"
[ "$failures" -eq 0 ] && echo PASS
exit $((failures > 0))
