#!/usr/bin/env bash
# The VyxHA daemon (the stand-in of mkpkg, a process that manages nothing) on one cluster
# installed once on the three test hosts: a primary on host1, standbys on host2 and host3 (behind
# host1), the primary's synchronous_standby_names set by the test. Lite and full mode, the
# selection menu of two synchronous standbys, a running daemon recorded without an install, the
# uninstall with and without a record as a database user without sudo, the refusals before any
# host changes (install directories over the cluster's and the user's home among them, one inside
# the home used), and an install.sh failing on one host. install.sh notes what it finds through
# its own path: nothing there may be another account's than root's, or writable by group or
# others, while it runs; afterwards the tree is the user's, but for the helper install.sh made and
# the setuid bit and capability it gave the daemon. Each removal and failed install is
# compared with the hosts as they were before (the units' enablement among it); real are the
# systemd units, sudo, ping and the replication state.
set -uo pipefail
zuvak="$1"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck disable=SC1091
. "$here/hosts_lib.sh"
name=ztvyxha user=ztvyxha port=28600 base=/data/ztvyxha
hosts="host1 host2 host3"
h1="$ZT_HOST1_ADDR" h2="$ZT_HOST2_ADDR" h3="$ZT_HOST3_ADDR"
dir="$base/ha"
marker=/etc/zt-vyxha-install-fails
seen=/etc/zt-vyxha-seen
units=/usr/lib/systemd/system
wants=/etc/systemd/system/multi-user.target.wants
listener=""
remove_all() {  # every unit, directory and marker this script may have left
  local h
  for h in $hosts; do
    on "$h" "for s in vyxha ztha; do systemctl stop \$s 2>/dev/null; systemctl disable \$s 2>/dev/null; rm -f $units/\$s.service $wants/\$s.service; done
      systemctl daemon-reload; systemctl reset-failed 2>/dev/null; rm -rf $dir $base/ha ${home:+$home/ha} $base/vyxha $base/secret $marker $seen
      ip route del blackhole $ZT_HOST1_ADDR_B 2>/dev/null; true" >/dev/null 2>&1
  done
  rm -f "$ZUVAK_HOME/data/$name/vyxha.info"
}
cleanup() {
  [ -n "$listener" ] && on host3 "kill $listener" >/dev/null 2>&1
  remove_all
  clean_install "$user" "$base" $hosts
  [ -n "${http_env:-}" ] && "$harness/http-server" stop --env-file "$http_env" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# Two standbys of the primary: the three-node layout with host3 a standby instead of a cascade.
three_node_topology "$name" "$user" "$port" "$base" |
  sed '/role: cascade_standby/{s//role: standby/;n;d}' >"$work/topology.yml"
echo "== $SECONDS s: install"
install_cluster "$work/topology.yml"
on host2 "sudo -l -U $user 2>&1 | grep -q 'not allowed'" ||
  fail "the database user $user may use sudo: the test needs one without"
home="$(on host1 "getent passwd $user | cut -d: -f6")"
[ -n "$home" ] || fail "no home of $user"

"$harness/mkpkg" -o "$work/pkgs" vyxha >/dev/null || fail "mkpkg vyxha"
pkgdir="$work/pkgs/vyxha/2.4.20"
pkg="$pkgdir/vyxha-2.4.20-CentOS-$(uname -m).tar.gz"
marker_pkg="$pkgdir/vyxha-2.4.20-marker-CentOS-$(uname -m).tar.gz"
http_env="$work/http.env"
"$harness/http-server" start --root "$work/pkgs" --env-file "$http_env" >/dev/null ||
  fail "http-server start"
# shellcheck disable=SC1090
. "$http_env"

ha() {  # cluster subcommand args...: rc and out (both streams)
  "$zuvak" cluster -n "$name" "$@" >"$work/out" 2>&1 </dev/null
  rc=$?
  out="$(cat "$work/out")"
  crash_guard "$rc"
}
sync_names() {  # synchronous_standby_names of the primary, applied
  sql "$user" "$port" host1 "ALTER SYSTEM SET synchronous_standby_names = '$1'" >/dev/null
  sql "$user" "$port" host1 "SELECT pg_reload_conf()" >/dev/null
  local i
  for i in $(seq 40); do
    [ "$(sql "$user" "$port" host1 "SELECT count(*) FROM pg_stat_replication WHERE sync_state IN ('sync','quorum')")" = "$2" ] &&
      return
    sleep 0.25
  done
  fail "synchronous_standby_names $1: not $2 synchronous standbys"
}
sync_host() {  # the address of the one synchronous standby
  sql "$user" "$port" host1 "SELECT host(client_addr) FROM pg_stat_replication WHERE sync_state = 'sync'"
}
# node.conf: lite or full mode; the hosts each zone names (zone1 zone2 ...).
conf() {  # lite, zone hosts...
  local lite="$1" i=1 z
  shift
  {
    printf '[config]\ndb_port=%s\ndb_user=%s\ndb_datadir=%s\nlite_mode=%s\nagent_port=28699\n' \
      "$port" "$user" "$base/data" "$lite"
    printf 'primary_info=%s/meta/primary_info\nstandby_info=%s/meta/standby_info\nlog_dir=%s/log/x\n' \
      "$dir" "$dir" "$dir"
    printf '[host1]\nip=%s\nheartbeat_ips=\n[host2]\nip=%s\nheartbeat_ips=\n[host3]\nip=%s\nheartbeat_ips=\n' \
      "$h1" "$h2" "$h3"
    for z in "$@"; do
      printf '[zone%d]\nvip=\nhosts=%s\nping_list=%s\ncascades=\narping=\n' "$i" "$z" "$ZT_HOST1_ADDR_B"
      i=$((i + 1))
    done
  } >"$work/node.conf"
}
host_of() { case "$1" in "$h1") echo host1 ;; "$h2") echo host2 ;; "$h3") echo host3 ;; esac; }
# The unit's state, its owner and the install directory's listing on every host, one line each.
placed() {  # service
  local h
  for h in $hosts; do
    echo "$h $(on "$h" "systemctl is-active $1; stat -c %U $units/$1.service 2>/dev/null; ls $dir 2>/dev/null | grep -v '\\.tar\\.gz\$'" | tr '\n' ' ')"
  done
}
want_placed() {  # service, hosts with the daemon...
  local svc="$1" h line=""
  shift
  for h in $hosts; do
    if [[ " $* " == *" $h "* ]]; then
      line+="$h active root install.sh lib log meta node.conf vyxha "$'\n'
    else
      line+="$h inactive "$'\n'
    fi
  done
  printf '%s' "${line%$'\n'}"
}
daemons() {  # the hosts where a daemon process of the user runs
  local h line=""
  for h in $hosts; do
    on "$h" "pgrep -u $user -f '^$dir/vyxha -c $dir/node.conf'" >/dev/null && line+="$h "
  done
  echo "${line% }"
}
want_daemons() { local h line=""; for h in $hosts; do [[ " $* " == *" $h "* ]] && line+="$h "; done; echo "${line% }"; }
record() { cat "$ZUVAK_HOME/data/$name/vyxha.info" 2>/dev/null; }
want_record() {  # service, addresses...
  local svc="$1" a
  shift
  printf 'install_dir: %s\nis_install: true\nhosts:\n' "$dir"
  for a in "$@"; do printf '    - %s\n' "$a"; done
  printf 'service_name: %s' "$svc"
}
# What an install changes and a removal or failed install must give back, per host: the units
# and their state, the user's processes, the files of the cluster's base directory (the data and
# log directories one level deep, the stand-ins' bytecode caches left out) and the sudo login's
# temporary directories.
ha_state() {
  local h
  for h in $hosts; do
    echo "[$h]"
    on "$h" "ls $units/vyxha.service $units/ztha.service $wants/vyxha.service $wants/ztha.service 2>&1
      systemctl is-active vyxha ztha
      ps -u $user -o comm= | sort -u; find /tmp -maxdepth 1 -name 'tmp.*' | sort
      cd $base && find . \\( -path ./data -o -path ./log -o -name __pycache__ \\) -prune -o -printf '%y %m %u %p\\n' | sort
      ls -A data log"
  done
}
uninstalled() {  # what, service
  ha uninstall-vyxha
  [ "$rc" -eq 0 ] || fail "$1: uninstall: rc=$rc $out"
  [ "$(placed "$2")" = "$(want_placed "$2")" ] || fail "$1: uninstall left: $(placed "$2")"
  [ -z "$(daemons)" ] || fail "$1: daemons left on $(daemons)"
  [ -z "$(record)" ] || fail "$1: vyxha.info left: $(record)"
  as_before || fail "$1: hosts not as before: $(diff <(echo "$clean") <(ha_state))"
}
# The hosts are as before the installs. The user's SSH sessions of the run that just ended may take
# a moment to go on the hosts' side: the state is given a few seconds to settle.
as_before() {
  local _
  for _ in 1 2 3 4 5; do
    [ "$(ha_state)" = "$clean" ] && return 0
    sleep 1
  done
  return 1
}
# Nothing placed anywhere and no record.
untouched() {  # what
  [ "$(placed vyxha)" = "$(want_placed vyxha)" ] && [ -z "$(record)" ] ||
    fail "$1: hosts changed: $(placed vyxha) $(record)"
}

clean="$(ha_state)"

echo "== $SECONDS s: lite mode"
sync_names 'FIRST 1 (standby)' 1
sync="$(sync_host)"
conf true host1,host2,host3
ha install-vyxha -c "$work/node.conf" -p "$pkg" -d "$dir" -y
[ "$rc" -eq 0 ] || fail "lite: rc=$rc $out"
[ "$(placed vyxha)" = "$(want_placed vyxha host1 "$(host_of "$sync")")" ] || fail "lite: $(placed vyxha)"
[ "$(record)" = "$(want_record vyxha "$h1" "$sync")" ] || fail "lite: record: $(record)"
# While install.sh ran the tree was root's alone; now it is the user's again, but for what
# install.sh made or changed: its helper and the daemon keep root, the setuid bit and the
# capability it gave them.
for h in host1 "$(host_of "$sync")"; do
  [ "$(on "$h" "cat $seen")" = "root 700" ] || fail "lite: install.sh on $h saw: $(on "$h" "cat $seen")"
  kept="$(on "$h" "find $dir ! -user $user -printf '%u %P\n' | sort; stat -c %a $dir/vyxha")"
  [ "$kept" = "root lib/vip.sh"$'\n'"root vyxha"$'\n'"4755" ] || fail "lite: not $user's on $h: $kept"
  if on "$h" "command -v getcap" >/dev/null; then
    on "$h" "getcap $dir/vyxha" | grep -q cap_net_admin || fail "lite: no capability on $h: $(on "$h" "getcap $dir/vyxha")"
  fi
done
grep -qF "not given back to $user, as install.sh left them, in $dir:" <<<"$out" || fail "lite: what stays root's is not named: $out"
ha stop
[ "$rc" -ne 0 ] && grep -qF "the vyxha is running, please stop it first" <<<"$out" ||
  fail "stop with the daemon: rc=$rc $out"
for h in host1 "$(host_of "$sync")"; do
  as "$user" "$h" 'gs_ctl status -D $PGDATA' >/dev/null 2>&1 || fail "stop with the daemon: $h stopped"
done
[ "$(daemons)" = "$(want_daemons host1 "$(host_of "$sync")")" ] || fail "stop with the daemon: daemons on $(daemons)"
ha start
[ "$rc" -eq 0 ] || fail "start after the refused stop: rc=$rc $out"
uninstalled lite vyxha

echo "== $SECONDS s: lite mode, two synchronous standbys: the menu, in the user's home"
sync_names 'FIRST 2 (standby)' 2
dir="$home/ha"
conf true host1,host2,host3
drive "Please choose a sync standby ip" $'\r' -- "$zuvak" cluster -n "$name" install-vyxha \
  -c "$work/node.conf" -p "$pkg" -d "$dir" -y
[ "$rc" -eq 0 ] || fail "menu: rc=$rc $tty"
chosen="$(sed -n '/^hosts:/,/^service_name/p' <<<"$(record)" | sed -n 's/^ *- //p' | tail -1)"
[ "$chosen" = "$h2" ] || [ "$chosen" = "$h3" ] || fail "menu: record: $(record)"
[ "$(placed vyxha)" = "$(want_placed vyxha host1 "$(host_of "$chosen")")" ] || fail "menu: $(placed vyxha)"
uninstalled menu vyxha
dir="$base/ha"
# Both standbys synchronous but host3 in no zone: the address is the cluster's, not the file's.
conf true host1,host2
ha install-vyxha -c "$work/node.conf" -p "$pkg" -d "$dir" -y --sync-standby "$h3"
[ "$rc" -ne 0 ] && grep -qF "The specified ip conflicts with the ip in the config" <<<"$out" ||
  fail "--sync-standby outside the file: rc=$rc $out"
untouched "--sync-standby outside the file"
sync_names '' 0
ha install-vyxha -c "$work/node.conf" -p "$pkg" -d "$dir" -y --sync-standby "$ZT_HOST1_ADDR_B"
[ "$rc" -ne 0 ] && grep -qF "ip $ZT_HOST1_ADDR_B is not in cluster" <<<"$out" ||
  fail "--sync-standby outside the cluster: rc=$rc $out"
untouched "--sync-standby outside the cluster"

echo "== $SECONDS s: full mode, from a URL"
# host3 named twice: the daemon goes to the hosts the zones name once.
conf false host1,host2 host3
sed -i 's/^\[host3\]/[host4]/' "$work/node.conf"
printf '[host3]\nip=%s\n' "$h3" >>"$work/node.conf"
sed -i 's/^hosts=host3$/hosts=host3,host4/' "$work/node.conf"
ha install-vyxha -c "$work/node.conf" -p "$ZT_HTTP_URL/vyxha/2.4.20/$(basename "$pkg")" -d "$dir" -y --service-name ztha.service
[ "$rc" -eq 0 ] || fail "full: rc=$rc $out"
[ "$(placed ztha)" = "$(want_placed ztha host1 host2)" ] || fail "full: $(placed ztha)"
[ "$(record)" = "$(want_record ztha "$h1" "$h2")" ] || fail "full: record: $(record)"
ha install-vyxha -c "$work/node.conf" -p "$pkg" -d "$dir" -y --sync-standby "$h2" --skip-check
[ "$rc" -ne 0 ] && grep -qF "Non-lite mode cannot use --sync-standby" <<<"$out" ||
  fail "full with --sync-standby: rc=$rc $out"

echo "== $SECONDS s: a running daemon without its record"
rm -f "$ZUVAK_HOME/data/$name/vyxha.info"
ha install-vyxha -c "$work/node.conf" -p "$pkg" -d "$base/other" -y
[ "$rc" -eq 0 ] && grep -qF "VyxHA has been installed on primary instance" <<<"$out" ||
  fail "detection: rc=$rc $out"
[ "$(record)" = "$(want_record ztha "$h1" "$h2")" ] || fail "detection: record: $(record)"
[ "$(placed ztha)" = "$(want_placed ztha host1 host2)" ] || fail "detection installed: $(placed ztha)"
on host1 "ls -d $base/other" >/dev/null 2>&1 && fail "detection installed into $base/other"
uninstalled detected ztha

echo "== $SECONDS s: uninstall without a record, and where no daemon runs"
conf false host1,host2,host3
ha install-vyxha -c "$work/node.conf" -p "$pkg" -d "$dir" -y
[ "$rc" -eq 0 ] || fail "full, every host: rc=$rc $out"
rm -f "$ZUVAK_HOME/data/$name/vyxha.info"
# host3's daemon gone already: that node counts as finished.
on host3 "systemctl stop vyxha"
ha uninstall-vyxha
[ "$rc" -eq 0 ] || fail "uninstall without record: rc=$rc $out"
grep -qF "not installed vyxha" <<<"$out" || fail "uninstall without record: host3: $out"
[ "$(placed vyxha | sed -n '1,2p')" = "$(want_placed vyxha | sed -n '1,2p')" ] ||
  fail "uninstall without record: $(placed vyxha)"
[ -z "$(daemons)" ] || fail "uninstall without record: daemons on $(daemons)"
# What is left on host3 goes with a removal that has the record again.
want_record vyxha "$h1" "$h2" "$h3" >"$ZUVAK_HOME/data/$name/vyxha.info"
uninstalled "with the record again" vyxha

echo "== $SECONDS s: refusals before any host changes"
conf false host1,host2,host3
ha stop -H "$h3"
ha install-vyxha -c "$work/node.conf" -p "$pkg" -d "$dir" -y
[ "$rc" -ne 0 ] && grep -qF "cluster state is not Normal" <<<"$out" || fail "degraded: rc=$rc $out"
untouched degraded
ha start -H "$h3"
[ "$rc" -eq 0 ] || fail "start host3 again: rc=$rc $out"

listener="$(on host3 "setsid python3 -c 'import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((\"0.0.0.0\", 28699)); s.listen(); time.sleep(600)' >/dev/null 2>&1 </dev/null & echo \$!")"
sleep 1
ha install-vyxha -c "$work/node.conf" -p "$pkg" -d "$dir" -y
[ "$rc" -ne 0 ] && grep -qF "[$h3]: agent port 28699 already in use" <<<"$out" ||
  fail "agent port: rc=$rc $out"
on host3 "kill $listener" >/dev/null 2>&1
listener=""
untouched "agent port"

on host2 "install -d -m 755 -o $user $base/secret && install -d -m 700 $base/secret/x"
sed -i "s|^log_dir=.*|log_dir=$base/secret/x/log|" "$work/node.conf"
ha install-vyxha -c "$work/node.conf" -p "$pkg" -d "$dir" -y
[ "$rc" -ne 0 ] && grep -qF "[$h2]: user $user can not access to dir $base/secret/x" <<<"$out" ||
  fail "unreadable directory: rc=$rc $out"
untouched "unreadable directory"
on host2 "rm -rf $base/secret"
conf false host1,host2,host3

on host2 "ip route add blackhole $ZT_HOST1_ADDR_B"
ha install-vyxha -c "$work/node.conf" -p "$pkg" -d "$dir" -y
on host2 "ip route del blackhole $ZT_HOST1_ADDR_B"
[ "$rc" -ne 0 ] && grep -qF "[$h2]: ip $ZT_HOST1_ADDR_B in ping_list cannot be pinged from $h2" <<<"$out" ||
  fail "ping: rc=$rc $out"
untouched ping

drive "Please confirm the node that needs to install vyxha" n -- "$zuvak" cluster -n "$name" \
  install-vyxha -c "$work/node.conf" -p "$pkg" -d "$dir"
[ "$rc" -ne 0 ] && grep -qF "abort operation by user" <<<"$tty" || fail "no at the prompt: rc=$rc $tty"
untouched "no at the prompt"

ha install-vyxha -c "$work/node.conf" -p "$pkg" -d "$dir" -y --service-name 'x;touch /tmp/zt-p'
[ "$rc" -ne 0 ] && grep -qF "invalid service name" <<<"$out" || fail "service name: rc=$rc $out"
for h in $hosts; do
  on "$h" "ls /tmp/zt-p" >/dev/null 2>&1 && fail "service name: /tmp/zt-p on $h"
done
untouched "service name"

echo "== $SECONDS s: install directories that would take the cluster's files"
for d in "$base" "$base/data/ha" "$home"; do
  ha install-vyxha -c "$work/node.conf" -p "$pkg" -d "$d" -y
  [ "$rc" -ne 0 ] && grep -qF "install directory \"$d\" overlaps the" <<<"$out" || fail "-d $d: rc=$rc $out"
  [ "$(ha_state)" = "$clean" ] || fail "-d $d: hosts changed: $(diff <(echo "$clean") <(ha_state))"
  want_record vyxha "$h1" "$h2" "$h3" | sed "s|^install_dir: .*|install_dir: $d|" >"$ZUVAK_HOME/data/$name/vyxha.info"
  if [ "$d" = "$base/data/ha" ]; then
    # A record naming a directory that is not there, and no daemon: nothing to remove.
    ha uninstall-vyxha
    [ "$rc" -eq 0 ] && grep -qF "not installed vyxha" <<<"$out" || fail "uninstall of $d: rc=$rc $out"
  else
    # A record naming it, and an enabled unit of its name running on host1: the removal stops,
    # disables and removes the unit, and refuses the rm -rf.
    on host1 "printf '[Service]\nExecStart=/bin/sleep 600\n[Install]\nWantedBy=multi-user.target\n' >$units/vyxha.service &&
      systemctl daemon-reload && systemctl enable --now vyxha" >/dev/null 2>&1 || fail "a unit vyxha on host1"
    ha uninstall-vyxha
    [ "$rc" -ne 0 ] && grep -qF "install directory \"$d\" overlaps the" <<<"$out" ||
      fail "uninstall of $d: rc=$rc $out"
  fi
  [ "$(ha_state)" = "$clean" ] || fail "uninstall of $d: hosts changed: $(diff <(echo "$clean") <(ha_state))"
  rm -f "$ZUVAK_HOME/data/$name/vyxha.info"
done

echo "== $SECONDS s: install.sh failing on host2"
on host2 "touch $marker"
ha install-vyxha -c "$work/node.conf" -p "$marker_pkg" -d "$dir" -y
on host2 "rm -f $marker"
[ "$rc" -ne 0 ] && grep -qF "[$h2]: " <<<"$out" || fail "install.sh failing: rc=$rc $out"
[ -z "$(record)" ] || fail "install.sh failing: vyxha.info written: $(record)"
# host1 and host3 finished first: they are taken back too.
as_before || fail "install.sh failing: hosts not as before: $(diff <(echo "$clean") <(ha_state))"

echo "== $SECONDS s: done"
[ "$failures" -eq 0 ] && echo PASS
exit $((failures > 0))
