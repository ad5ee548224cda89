#!/usr/bin/env bash
# zuvak install on the three test hosts (host3 behind host1): failed runs that roll back and leave
# every host as before, a failed standby build that keeps the cluster, then the main road to a
# replicating primary, standby and cascade with its certificates, davido and the transfer script,
# uninstalled to hosts as before (a first run that cannot remove everything fails and keeps the
# metadata); --skip-launch-db (the same name again, an old version with grpc
# certificates; a failing certificate step that only warns) and --install-cm. Scenarios may be
# named as arguments after the program (default: all).
set -uo pipefail
zuvak="$1"
shift
scenarios="${*:-${ZUVAK_INSTALL_SCENARIOS:-guc_fault sigint sshd_cut build_fault main skip_launch cert_fault cm}}"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck disable=SC1091
. "$here/fleet_lib.sh"
hosts="host1 host2 host3"
name=ztinstall
user=ztinst
port=28500
base=/data/ztinst
password="Zt_$(head -c 5 /dev/urandom | od -An -tx1 | tr -d ' \n')"
"$harness/mkpkg" -o "$work/pkgs" vyxdb-5.0.6.tar.gz vyxdb-2.1.1.tar.gz >/dev/null || { echo "FAIL: mkpkg"; exit 1; }
pkg="$work/pkgs/vyxdb-5.0.6.tar.gz"

# Everything an install may leave on a host, as root sees it.
snapshot() {
  on "$1" "getent passwd | cut -d: -f1 | sort; echo --; getent group | cut -d: -f1 | sort; echo --;
    cat /etc/security/limits.conf; echo --; cat /etc/cron.allow 2>/dev/null; echo --;
    ls /var/spool/cron/crontabs 2>/dev/null; echo --; ls -a /data 2>/dev/null; ls /tmp; echo --;
    pgrep -af '[/]${base#/}' || true"
}
take_snapshots() {
  for h in $hosts; do
    snapshot "$h" >"$work/before.$h"
    on "$h" "ls /tmp" >"$work/tmp.$h"
  done
}
same_as_before() {  # hosts to compare; what differs is named
  for h in "$@"; do
    snapshot "$h" >"$work/after.$h"
    diff -u "$work/before.$h" "$work/after.$h" >"$work/diff.$h" || fail "$h changed: $(cat "$work/diff.$h")"
  done
}
# What an install that was not rolled back left (there is no uninstall command here).
HARNESS="$harness"
# shellcheck disable=SC1091
. "$harness/lib/install_clean.sh"
clean_hosts() {
  clean_install "$user" "$base" $hosts
  rm -rf "$ZUVAK_HOME/data/$name"
}
# The hosts' Debian 12 is known through the registered test profile.
mkdir -p "$ZUVAK_HOME/profile/os"
cp "$here/../fixtures/profile/os/debian12-x86_64.yaml" "$ZUVAK_HOME/profile/os/"
trap 'clean_hosts; rm -rf "$work"' EXIT
# The base directories' parent is there before any install, as on a database host; what an install
# leaves inside it is what the snapshots compare (on a fresh group no earlier test has made it).
for h in $hosts; do on "$h" "mkdir -p /data"; done

scrambled="$("$zuvak" encrypt "$password" | sed 's/^[^:]*: //')"
topology() { three_node_topology "$name" "$user" "$port" "$base" "$1"; }
topology "" >"$work/topology.yml"
# The containers lack numactl and libaio1 and show no rdtscp: the OS items are skipped.
install() {
  "$zuvak" install -f "$work/topology.yml" -y --skip-check-os "$@" >"$work/out" 2>"$work/err"
  rc=$?
  out="$(cat "$work/out")"
  err="$(cat "$work/err")"
  crash_guard "$rc"
}
rows() { grep -c " $1 " "$work/out"; }
rolled_back() {  # scenario; the hosts that must be as before
  local what="$1"
  shift
  [ "$rc" -ne 0 ] || fail "$what: exit 0"
  [[ "$out" == *cluste_name* ]] || fail "$what: no result table: $out"
  [ -e "$ZUVAK_HOME/data/$name" ] && fail "$what: metadata left: $(ls "$ZUVAK_HOME/data/$name")"
  same_as_before "$@"
}
# Certificate sets as the install leaves them: module, directory (the user's variables expand),
# mode of every file, files.
bin_certs="server.key.cipher server.key.rand"
om_certs="openssl.cnf cacert.pem client.crt client.key client.key.cipher client.key.rand
  client.key.pk8 server.crt server.key server.key.cipher server.key.rand"
grpc_certs="openssl.cnf cacertnew.pem clientnew.crt clientnew.key client.key.cipher client.key.rand
  servernew.crt servernew.key server.key.cipher server.key.rand"
data_certs="server.crt server.key cacert.pem server.key.cipher server.key.rand"
certs_are() {  # what, host, directory, mode, files
  local what="$1" h="$2" dir="$3" mode="$4" f want=""
  for f in $5; do want+="$mode $f $user"$'\n'; done
  got="$(as "$user" "$h" "cd $dir && stat -c '%a %n %U' $(echo $5)" 2>&1)"
  [ "$got" = "${want%$'\n'}" ] || fail "$what: $h $dir: $got"
}

for scenario in $scenarios; do
  echo "== $scenario"
  case "$scenario" in
  guc_fault)
    # A parameter tool that fails on host2, armed before its data directory exists.
    take_snapshots
    on host2 "echo exit.guc_set=1 >/etc/standin.fault"
    install -p "$pkg"
    on host2 "rm -f /etc/standin.fault"
    rolled_back "$scenario" $hosts
    [ "$(rows rollback_success)" -eq 3 ] || fail "$scenario: rows: $out"
    ;;
  sigint)
    # Interrupted while a padded package travels: rollback and clean-up still run.
    take_snapshots
    "$harness/mkpkg" -o "$work/slow" --pad-mb 256 vyxdb-5.0.6.tar.gz >/dev/null || fail "mkpkg --pad-mb"
    "$zuvak" install -f "$work/topology.yml" -y --skip-check-os -p "$work/slow/vyxdb-5.0.6.tar.gz" \
      >"$work/out" 2>"$work/err" &
    pid=$!
    for _ in $(seq 600); do
      grep -q "start distribute installation package" "$work/err" && break
      sleep 0.1
    done
    sleep 1
    kill -INT "$pid"
    wait "$pid"
    rc=$?
    out="$(cat "$work/out")"
    [ "$rc" -ne 0 ] || fail "$scenario: exit 0"
    grep -q "start rollback" "$work/err" || fail "$scenario: no rollback: $(tail -5 "$work/err")"
    [ -e "$ZUVAK_HOME/data/$name" ] && fail "$scenario: metadata left"
    same_as_before $hosts
    ;;
  sshd_cut)
    # host2's sshd stops and its sessions end once its user exists: the others roll back, the
    # dead host is named.
    take_snapshots
    "$zuvak" install -f "$work/topology.yml" -y --skip-check-os -p "$pkg" >"$work/out" 2>"$work/err" &
    pid=$!
    for _ in $(seq 600); do
      on host2 "id $user" >/dev/null 2>&1 && break
      sleep 0.1
    done
    on host2 "systemctl stop ssh; pkill -9 sshd" >/dev/null 2>&1
    wait "$pid"
    rc=$?
    out="$(cat "$work/out")"
    err="$(cat "$work/err")"
    on host2 "systemctl start ssh"
    rolled_back "$scenario" host1 host3
    grep -q "rollback failed: .*$ZT_HOST2_ADDR" "$work/err" || fail "$scenario: host2 not named: $err"
    grep -q "maybe you should clear by yourself" "$work/err" || fail "$scenario: no clean-up hint"
    clean_hosts
    ;;
  build_fault)
    # A standby that cannot be built: the cluster and its metadata stay, the run fails.
    on host2 "echo exit.build=1 >/etc/standin.fault"
    install -p "$pkg"
    on host2 "rm -f /etc/standin.fault"
    [ "$rc" -ne 0 ] || fail "$scenario: exit 0"
    [[ "$out" == *cluste_name* ]] || fail "$scenario: no table"
    [ -f "$ZUVAK_HOME/data/$name/topology.yml" ] || fail "$scenario: metadata removed"
    grep -q "start rollback" "$work/err" && fail "$scenario: rolled back"
    # The same name again is refused before any host is touched.
    install -p "$pkg"
    [ "$rc" -eq 127 ] && [[ "$err" == *"[ZUVAK-4012] cluster name '$name' already exist"* ]] ||
      fail "$scenario again: rc=$rc $err"
    clean_hosts
    ;;
  main)
    take_snapshots
    install -p "$pkg"
    if [ "$rc" -ne 0 ]; then
      fail "main: rc=$rc $(tail -40 "$work/err")"
      clean_hosts
      continue
    fi
    [ "$(rows start_success)" -eq 3 ] || fail "main: rows: $out"
    grep -q "role: cascade_standby" "$ZUVAK_HOME/data/$name/topology.yml" || fail "main: topology not stored"
    grep -q "dn_name" "$ZUVAK_HOME/data/$name/topology.yml" || fail "main: no dn_name stored"
    [ -f "$ZUVAK_HOME/data/$name/version.yml" ] || fail "main: no version.yml"
    # Replication: a row written on the primary is read on the cascade standby.
    sql "$user" "$port" host1 "create table zt_road(v int); insert into zt_road values (42)" >/dev/null ||
      fail "main: write on the primary"
    got=
    for _ in $(seq 50); do
      got="$(sql "$user" "$port" host3 "select v from zt_road" 2>/dev/null)"
      [ "$got" = 42 ] && break
      sleep 0.2
    done
    [ "$got" = 42 ] || fail "main: cascade reads '$got'"
    # The role holds the topology's password: a rule that asks for it, then right and wrong.
    as "$user" host1 'sed -i "1i host all all 127.0.0.1/32 scram-sha-256" $PGDATA/pg_hba.conf &&
      gs_ctl reload -D $PGDATA' >/dev/null || fail "main: no password rule"
    for pw in "$password" wrong; do
      got="$(as "$user" host1 "PGPASSWORD='$pw' gsql -h 127.0.0.1 -p $port -d postgres -U $user -t -A -c 'select 7'" 2>/dev/null)"
      want=7; [ "$pw" = wrong ] && want=
      [ "$got" = "$want" ] || fail "main: password '$pw' gives '$got'"
    done
    for h in $hosts; do
      [ "$(on "$h" "ls /tmp")" = "$(cat "$work/tmp.$h")" ] || fail "main: temporary directory left on $h"
    done
    log="$(ls "$ZUVAK_HOME"/log/*-debug.log 2>/dev/null | head -1)"
    grep -q -F "$password" "$log" "$work/err" "$work/out" && fail "main: the password reached a log"
    for h in $hosts; do
      on "$h" "journalctl -b --no-pager" | grep -q -F "$password" && fail "main: password in $h's journal"
    done
    for h in $hosts; do
      certs_are main "$h" '$GAUSSHOME/bin' 600 "$bin_certs"
      certs_are main "$h" '$GAUSSHOME/share/sslcert/om' 600 "$om_certs"
      certs_are main "$h" '$PGDATA' 600 "$data_certs"
      # davido waits beside every instance and runs there.
      got="$(as "$user" "$h" 'd=$GPHOME/zuvak_tool/bin/davido; stat -c "%a %U" $d && $d --version | head -1' 2>&1)"
      [[ "$got" == "700 $user"$'\n'"DAVIDO Version:"* ]] || fail "main: davido on $h: $got"
    done
    # The database user's transfer script reaches every node through the users' trust.
    as "$user" host1 'echo "zt transfer $RANDOM" >~/zt.src && python3 $GAUSSHOME/bin/transfer.py 1 ~/zt.src $GAUSSHOME/zt.copy' \
      >"$work/transfer" 2>&1 || fail "main: transfer.py: $(cat "$work/transfer")"
    sent="$(as "$user" host1 'cat ~/zt.src')"
    for h in $hosts; do
      got="$(as "$user" "$h" 'stat -c %U $GAUSSHOME/zt.copy && cat $GAUSSHOME/zt.copy' 2>&1)"
      [ "$got" = "$user"$'\n'"$sent" ] || fail "main: transfer.py copy on $h: $got"
    done
    # Stopped, then uninstalled with data and users: every host as before, the metadata gone.
    # The next scenario installs the same name again. A directory of root's in host2's
    # installation, which the database user cannot empty, first fails the run and keeps the
    # metadata and host2's user for the run after it.
    "$zuvak" cluster -n "$name" stop >"$work/out" 2>&1 || fail "main: stop: $(tail -5 "$work/out")"
    on host2 "mkdir $base/app/ztlocked && touch $base/app/ztlocked/f"
    "$zuvak" uninstall -n "$name" --remove-data y --remove-user y --skip-confirm >"$work/out" 2>&1
    rc=$?
    on host2 "rm -rf $base/app/ztlocked"
    [ "$rc" -ne 0 ] || fail "main: uninstall with a failed removal: exit 0"
    grep -q "uninstall successfully" "$work/out" && fail "main: failed uninstall reports success"
    grep -q "\[$ZT_HOST2_ADDR\]: removal incomplete, failed steps: remove files: $base/app" "$work/out" ||
      fail "main: failed removal not named: $(tail -5 "$work/out")"
    [ -f "$ZUVAK_HOME/data/$name/topology.yml" ] || fail "main: metadata removed by a failed uninstall"
    on host2 "id $user" >/dev/null 2>&1 || fail "main: host2's user removed by a failed uninstall"
    "$zuvak" uninstall -n "$name" --remove-data y --remove-user y --skip-confirm >"$work/out" 2>&1 ||
      fail "main: uninstall: $(tail -5 "$work/out")"
    [ -e "$ZUVAK_HOME/data/$name" ] && fail "main: metadata left after uninstall"
    same_as_before $hosts
    clean_hosts
    ;;
  skip_launch)
    # A version below 3.0.0 also carries the grpc certificates.
    install -p "$work/pkgs/vyxdb-2.1.1.tar.gz" --skip-launch-db
    [ "$rc" -eq 0 ] || fail "$scenario: rc=$rc $(tail -5 "$work/err")"
    [ "$(rows need_start_manually)" -eq 3 ] || fail "$scenario: rows: $out"
    [ -z "$(on host1 "pgrep -af '[/]${base#/}'")" ] || fail "$scenario: something runs"
    for h in $hosts; do
      certs_are "$scenario" "$h" '$GAUSSHOME/share/sslcert/grpc' 600 "$grpc_certs"
      certs_are "$scenario" "$h" '$GAUSSHOME/bin' 600 "$bin_certs"
      certs_are "$scenario" "$h" '$GAUSSHOME/share/sslcert/om' 600 "$om_certs"
    done
    clean_hosts
    ;;
  cert_fault)
    # The certificates are made on the primary's host; a failing key encryption there only warns.
    on host1 "echo exit.guc_encrypt=1 >/etc/standin.fault"
    install -p "$pkg" --skip-launch-db
    on host1 "rm -f /etc/standin.fault"
    [ "$rc" -eq 0 ] || fail "$scenario: rc=$rc $(tail -5 "$work/err")"
    [ "$(rows need_start_manually)" -eq 3 ] || fail "$scenario: rows: $out"
    grep -q "failed to generate cert files, skip" "$work/err" "$work/out" ||
      fail "$scenario: no warning: $(tail -5 "$work/err")"
    clean_hosts
    ;;
  cm)
    topology "  enable_cm: true
  cm_option:
    cm_server_port: 28600" >"$work/topology.yml"
    sed -i '/^db_servers:/i cm_servers:\n  - host: '"$ZT_HOST1_ADDR"'\n  - host: '"$ZT_HOST2_ADDR"'\n  - host: '"$ZT_HOST3_ADDR"'\n    ssh_option:\n      user: '"$ZT_SUDO_NOPASS_USER"'\n      key_file: '"$ZT_KEY"'\n      proxy:\n        host: '"$ZT_HOST3_JUMP"'\n        user: '"$ZT_SUDO_NOPASS_USER"'\n        key_file: '"$ZT_KEY" "$work/topology.yml"
    # host2's public host keys cannot be read, so the users' trust fails: nothing starts, the
    # rows say so and the run fails, keeping the cluster for a start by hand.
    on host2 "mkdir -p /root/ztkeys && mv /etc/ssh/ssh_host_*_key.pub /root/ztkeys/"
    install -p "$pkg" --install-cm
    on host2 "mv /root/ztkeys/* /etc/ssh/ && rmdir /root/ztkeys"
    [ "$rc" -ne 0 ] || fail "$scenario without trust: exit 0"
    [ "$(rows need_start_manually)" -eq 3 ] || fail "$scenario without trust: rows: $out"
    grep -q "generate ssh key file: " "$work/err" ||
      fail "$scenario without trust: cause not shown: $(tail -5 "$work/err")"
    [ -f "$ZUVAK_HOME/data/$name/topology.yml" ] || fail "$scenario without trust: metadata removed"
    for h in $hosts; do
      on "$h" "cat ~$user/.standin/*/standin.log 2>/dev/null" | grep -q '\[cm_ctl [0-9]*\] start' &&
        fail "$scenario without trust: cm_ctl started on $h"
    done
    clean_hosts
    install -p "$pkg" --install-cm
    [ "$rc" -eq 0 ] || fail "$scenario: rc=$rc $(tail -5 "$work/err")"
    # Started by one cm_ctl on the primary's node once the database users trust each other; every
    # row carries the primary's start status.
    [ "$(rows start_success)" -eq 3 ] || fail "$scenario: rows: $out"
    for h in $hosts; do
      want=0; [ "$h" = host1 ] && want=1
      got="$(on "$h" "cat ~$user/.standin/*/standin.log 2>/dev/null" | grep -c '\[cm_ctl [0-9]*\] start cluster$')"
      [ "$got" = "$want" ] || fail "$scenario: $got cluster starts on $h"
      certs_are "$scenario" "$h" '$GAUSSHOME/share/sslcert/cm' 400 \
        "$(ls "$ZUVAK_HOME/data/$name/ca/cm" 2>/dev/null | tr '\n' ' ')"
    done
    for h in $hosts; do
      on "$h" "pgrep -f om_monitor >/dev/null" || fail "$scenario: no om_monitor on $h"
      on "$h" "crontab -l -u $user" | grep -q om_monitor || fail "$scenario: no cron line on $h"
    done
    clean_hosts
    topology "" >"$work/topology.yml"
    ;;
  *) fail "unknown scenario $scenario" ;;
  esac
done
[ "$failures" -eq 0 ] && echo PASS
exit $((failures > 0))
