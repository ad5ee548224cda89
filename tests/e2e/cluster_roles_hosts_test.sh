#!/usr/bin/env bash
# zuvak cluster on clusters installed on the three test hosts (host3 behind host1): promote and
# demote with rows read after each, Ctrl-C at their last question that restarts nothing, a failed
# and an interrupted promote that put the old roles back, the lock held by a promote waiting at
# its question, gen-cert-files; a CM cluster started, stopped, switched over and rebuilt by
# cm_ctl; --all over the two and an unreachable cluster.
set -uo pipefail
zuvak="$1"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck disable=SC1091
. "$here/hosts_lib.sh"
hosts="host1 host2 host3"
h1="$ZT_HOST1_ADDR" h2="$ZT_HOST2_ADDR" h3="$ZT_HOST3_ADDR"
day2_cluster ztroles ztrl 28800 /data/ztrl
cm_name=ztrolecm cm_user=ztrc cm_port=28900 cm_base=/data/ztrc
trap 'day2_remove; clean_install "$cm_user" "$cm_base" $hosts; rm -rf "$work"' EXIT
confirm="It will restart datanode in process, do you want to continue"

# A run in a pseudo-terminal in the background, its output in $work/bg: bg_pid is the driver's.
# Answers wait while $work/gate exists.
bg() {  # prompt answer ... -- program args...
  : >"$work/bg"
  PTY_DRIVE_GATE="$work/gate" "$here/pty_drive.py" "$@" >"$work/bg" 2>&1 &
  bg_pid=$!
}
bg_wait_for() {  # text: waits until the background run printed it
  for _ in $(seq 600); do
    grep -qF -- "$1" "$work/bg" && return 0
    kill -0 "$bg_pid" 2>/dev/null || break
    sleep 0.2
  done
  grep -qF -- "$1" "$work/bg"
}
bg_end() {  # [number of a signal the script sent]: sets rc and tty
  wait "$bg_pid"
  rc=$?
  tty="$(tr -d '\r' <"$work/bg" | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g')"
  crash_guard "$rc" "${1:-0}"
}
layout="$h1 primary
$h2 standby
$h3 cascade_standby $h2"
layout_roles="host1=Primary host2=Standby host3=Cascade Standby"
# Whole-cluster cm_ctl lines in the stand-ins' logs of every host, as "host1=N host2=N host3=N".
cm_log_count() {  # text
  local h line=""
  for h in $hosts; do
    line+="$h=$(on "$h" "cat ~$cm_user/.standin/*/standin.log 2>/dev/null" | grep -c "\[cm_ctl [0-9]*\] $1\$") "
  done
  echo "${line% }"
}
cm_log_total() {  # text: the lines on all hosts together
  cm_log_count "$1" | tr ' ' '\n' | awk -F= '{ n += $2 } END { print n + 0 }'
}
banners() {  # format cluster...: the banners of an --all run, newest first
  local f="$1"
  shift
  # shellcheck disable=SC2059
  printf "==================== $f ====================\n" "$@"
}

echo "== --all without a stored cluster"
for sub in stop status; do
  ZUVAK_HOME="$work/empty-home" run cluster -n nosuch "$sub" --all
  [ "$rc" -eq 0 ] && [ -z "$out$err" ] || fail "$sub --all, nothing stored: rc=$rc [$out] [$err]"
done

echo "== install primary, standby and cascade"
day2_install
[ "$(stored_roles "$name")" = "$layout" ] || fail "stored after install: $(stored_roles "$name")"

echo "== promote the cascade"
drive "$confirm" y -- "$zuvak" cluster -n "$name" promote -H "$h3"
[ "$rc" -eq 0 ] && [[ "$tty" == *"promote ${h3}[cascade_standby->standby] successful"* ]] ||
  fail "promote: rc=$rc $tty"
[ "$(host_roles "$user")" = "host1=Primary host2=Standby host3=Standby" ] ||
  fail "promote: hosts: $(host_roles "$user")"
[ "$(stored_roles "$name")" = "$h1 primary
$h2 standby
$h3 standby" ] || fail "promote: stored: $(stored_roles "$name")"
rows_reach "$user" "$port" host1 promoted

echo "== Ctrl-C at the last question of promote and demote: nothing restarts"
started() { for h in $hosts; do sql "$user" "$port" "$h" "select pg_postmaster_start_time()"; done; }
before="$(started)"
for what in "promote -H $h3|There is an active primary in cluster" \
  "demote -H $h1|It will restart the primary as standby"; do
  # shellcheck disable=SC2086
  drive "$confirm" y "${what#*|}" $'\x03' -- "$zuvak" cluster -n "$name" ${what%|*}
  [ "$rc" -ne 0 ] && [[ "$tty" == *"receive signal: ^C"* ]] || fail "ctrl-c ${what%|*}: rc=$rc $tty"
  [[ "$tty" == *"restart db"* ]] && fail "ctrl-c ${what%|*}: restarted: $tty"
done
[ "$(started)" = "$before" ] || fail "ctrl-c: restarted: $before / $(started)"
[ "$(host_roles "$user")" = "host1=Primary host2=Standby host3=Standby" ] ||
  fail "ctrl-c: hosts: $(host_roles "$user")"
[ "$(stored_roles "$name")" = "$h1 primary
$h2 standby
$h3 standby" ] || fail "ctrl-c: stored: $(stored_roles "$name")"

echo "== demote a standby under the other"
drive "$confirm" y -- "$zuvak" cluster -n "$name" demote -H "$h3" --upstream "$h2"
[ "$rc" -eq 0 ] && [[ "$tty" == *"demote ${h3}[standby->cascade_standby] successful"* ]] ||
  fail "demote: rc=$rc $tty"
[ "$(host_roles "$user")" = "$layout_roles" ] || fail "demote: hosts: $(host_roles "$user")"
[ "$(stored_roles "$name")" = "$layout" ] || fail "demote: stored: $(stored_roles "$name")"
rows_reach "$user" "$port" host1 demoted

echo "== a parameter update failing on the primary, then SIGINT: the old roles come back"
back="restart db $h3 with role cascade_standby"
as "$user" host1 'echo exit.guc_set=1 >$PGDATA/standin.fault'
drive "$confirm" y -- "$zuvak" cluster -n "$name" promote -H "$h3"
as "$user" host1 'rm -f $PGDATA/standin.fault'
[ "$rc" -ne 0 ] && [[ "$tty" == *"update $h1 db config: "* ]] || fail "guc fault: rc=$rc $tty"
[ "$(grep -c -F "$back" <<<"$tty")" -eq 1 ] || fail "guc fault: rollbacks: $tty"
[ "$(host_roles "$user")" = "$layout_roles" ] || fail "guc fault: hosts: $(host_roles "$user")"
[ "$(stored_roles "$name")" = "$layout" ] || fail "guc fault: stored: $(stored_roles "$name")"
bg "$confirm" y -- "$zuvak" cluster -n "$name" promote -H "$h3"
bg_wait_for "restart db $h3 with role standby" || fail "sigint: no restart: $(cat "$work/bg")"
kill -INT "$(pgrep -P "$bg_pid")"
bg_end 2
[ "$rc" -ne 0 ] && [[ "$tty" == *"received signal: interrupt"* ]] || fail "sigint: rc=$rc $tty"
[ "$(grep -c -F "$back" <<<"$tty")" -eq 1 ] || fail "sigint: rollbacks: $tty"
[ "$(host_roles "$user")" = "$layout_roles" ] || fail "sigint: hosts: $(host_roles "$user")"
[ "$(stored_roles "$name")" = "$layout" ] || fail "sigint: stored: $(stored_roles "$name")"
rows_reach "$user" "$port" host1 "rolled back"

echo "== the lock of a promote waiting at its question"
lock="$ZUVAK_HOME/data/$name/.pid.lock"
touch "$work/gate"
bg "$confirm" n -- "$zuvak" cluster -n "$name" promote -H "$h3"
bg_wait_for "$confirm" || fail "lock: no question: $(cat "$work/bg")"
holder="$(cat "$lock" 2>/dev/null)"
[ -n "$holder" ] || fail "lock: no lock file"
stored="$(cat "$ZUVAK_HOME/data/$name/topology.yml")"
run cluster -n "$name" stop
[ "$rc" -eq 1 ] && [[ "$err" == *"cluster locked by other process"* ]] || fail "lock: stop: rc=$rc $err"
[ "$(cat "$lock" 2>/dev/null)" = "$holder" ] || fail "lock: the holder's lock file changed"
run cluster -n "$name" status
[ "$rc" -eq 0 ] && [[ "$out" == *"$h3"* ]] || fail "lock: status: rc=$rc $out $err"
run cluster -n "$name" inspect
[ "$rc" -eq 0 ] && python3 -c 'import json, sys; d = json.load(sys.stdin); assert len(d["db_instances"]) == 3' \
  <<<"$out" || fail "lock: inspect: rc=$rc $out $err"
# What they saw is not stored under the holder's hands; a change of the comment is refused.
[ "$(cat "$ZUVAK_HOME/data/$name/topology.yml")" = "$stored" ] || fail "lock: status or inspect stored the topology"
[ "$(cat "$lock" 2>/dev/null)" = "$holder" ] || fail "lock: status or inspect took the lock"
run cluster -n "$name" modify-comment --comment "zt locked"
[ "$rc" -eq 1 ] && [[ "$err" == *"cluster locked by other process"* ]] || fail "lock: modify-comment: rc=$rc $err"
[ "$(cat "$ZUVAK_HOME/data/$name/topology.yml")" = "$stored" ] || fail "lock: modify-comment stored the topology"
rm -f "$work/gate"
bg_end
[ "$rc" -eq 127 ] && [[ "$tty" == *"[ZUVAK-4038] abort operation by user"* ]] || fail "lock: no: rc=$rc $tty"
[ -e "$lock" ] && fail "lock: left behind"
[ "$(host_roles "$user")" = "$layout_roles" ] || fail "lock: hosts: $(host_roles "$user")"

echo "== gen-cert-files, twice"
mkdir "$work/cwd"
sslcerts="$(as "$user" host1 'ls $GAUSSHOME/share/sslcert')"
for _ in 1 2; do
  (cd "$work/cwd" && "$zuvak" cluster -n "$name" gen-cert-files) >>"$work/certs" 2>&1 ||
    fail "gen-cert-files: $(cat "$work/certs")"
done
dirs="$(ls "$work/cwd/cert-files" 2>/dev/null)"
[ "$(wc -w <<<"$dirs")" -eq 2 ] || fail "gen-cert-files: directories: $dirs"
for d in $dirs; do
  [ "$(stat -c %a "$work/cwd/cert-files/$d")" = 700 ] || fail "gen-cert-files: $d not 0700"
  files="$(find "$work/cwd/cert-files/$d" -type f)"
  [ -n "$files" ] || fail "gen-cert-files: $d empty"
  for f in $files; do
    [ "$(stat -c %a "$f")" = 600 ] || fail "gen-cert-files: $f is $(stat -c %a "$f")"
  done
  grep -qF "generate successfully, stored in \"$work/cwd/cert-files/$d\"" "$work/certs" ||
    fail "gen-cert-files: $d not reported: $(cat "$work/certs")"
done
[ "$(as "$user" host1 'ls $GAUSSHOME/share/sslcert')" = "$sslcerts" ] ||
  fail "gen-cert-files: left on the primary: $(as "$user" host1 'ls $GAUSSHOME/share/sslcert')"

echo "== install a CM cluster"
three_node_topology "$cm_name" "$cm_user" "$cm_port" "$cm_base" "  enable_cm: true
  cm_option:
    cm_server_port: $((cm_port + 100))" >"$work/cm.yml"
sed -i '/^db_servers:/i cm_servers:\n  - host: '"$h1"'\n  - host: '"$h2"'\n  - host: '"$h3"'\n    ssh_option:\n      user: '"$ZT_SUDO_NOPASS_USER"'\n      key_file: '"$ZT_KEY"'\n      proxy:\n        host: '"$ZT_HOST3_JUMP"'\n        user: '"$ZT_SUDO_NOPASS_USER"'\n        key_file: '"$ZT_KEY" "$work/cm.yml"
"$zuvak" install -f "$work/cm.yml" -y --skip-check-os --install-cm -p "$work/pkgs/vyxdb-5.0.6.tar.gz" \
  >"$work/install.out" 2>"$work/install.err" || { fail "cm install: $(tail -20 "$work/install.err")"; exit 1; }

echo "== CM: davido refuses what cm_ctl would undo, and reports"
for sub in start stop restart build failover; do
  as "$cm_user" host2 "davido $sub" >"$work/out" 2>&1
  rc=$?
  [ "$rc" -eq 1 ] && grep -qF "couldn't use this subcommand due to cm installed" "$work/out" ||
    fail "cm davido $sub: rc=$rc $(cat "$work/out")"
done
as "$cm_user" host2 "davido status" >"$work/out" 2>&1 || fail "cm davido status: $(cat "$work/out")"
grep -qF " $h3 " "$work/out" || fail "cm davido status: $(cat "$work/out")"

echo "== CM: one cm_ctl stop and start for the cluster"
starts="$(cm_log_total "start cluster")"
run cluster -n "$cm_name" stop
[ "$rc" -eq 0 ] || fail "cm stop: rc=$rc $err"
[ "$(cm_log_total "stop cluster")" = 1 ] || fail "cm stop: $(cm_log_count "stop cluster")"
[ -z "$(as "$cm_user" host2 'gs_ctl status -D $PGDATA | grep "server is running"')" ] ||
  fail "cm stop: host2 still runs"
run cluster -n "$cm_name" start
[ "$rc" -eq 0 ] || fail "cm start: rc=$rc $err"
[ "$(cm_log_total "start cluster")" = $((starts + 1)) ] ||
  fail "cm start: before $starts, now $(cm_log_count "start cluster")"

echo "== CM: switchover to the standby, build, failover"
run cluster -n "$cm_name" switchover -H "$h2"
[ "$rc" -eq 0 ] || fail "cm switchover: rc=$rc $err"
[ "$(cm_log_count switchover)" = "host1=0 host2=1 host3=0" ] || fail "cm switchover: $(cm_log_count switchover)"
[ "$(host_roles "$cm_user" | cut -d' ' -f1-2)" = "host1=Standby host2=Primary" ] ||
  fail "cm switchover: hosts: $(host_roles "$cm_user")"
[ "$(stored_roles "$cm_name" | sort)" = "$h1 standby
$h2 primary
$h3 cascade_standby $h2" ] || fail "cm switchover: stored: $(stored_roles "$cm_name")"
rows_reach "$cm_user" "$cm_port" host2 switched
run cluster -n "$cm_name" build -H "$h1"
[ "$rc" -eq 0 ] || fail "cm build: rc=$rc $err"
[ "$(cm_log_count build)" = "host1=1 host2=0 host3=0" ] || fail "cm build: $(cm_log_count build)"
rows_reach "$cm_user" "$cm_port" host2 rebuilt
run cluster -n "$cm_name" failover -H "$h1"
# The notice is the run's error.
[ "$rc" -eq 1 ] && [[ "$err" == *"failover not supported on cm-enabled cluster"* ]] ||
  fail "cm failover: rc=$rc [$out] $err"
[ "$(cm_log_count switchover)" = "host1=0 host2=1 host3=0" ] || fail "cm failover: something switched"

echo "== --all: one cluster held by a promote, one unreachable"
# Stored by hand and newest; its host refuses SSH connections.
mkdir -p "$ZUVAK_HOME/data/ztgone"
cat >"$ZUVAK_HOME/data/ztgone/topology.yml" <<YAML
global:
  cluster_name: ztgone
  user: ztgone
  db_password: $scrambled
  db_port: 28950
  base_dir: /data/ztgone
  ssh_option:
    user: $ZT_SUDO_NOPASS_USER
    key_file: $ZT_KEY
    port: 1
db_servers:
  - host: $h2
create_time: $(date -u -d '+1 day' +%Y-%m-%dT%H:%M:%SZ)
YAML
touch "$work/gate"
bg "$confirm" n -- "$zuvak" cluster -n "$name" promote -H "$h3"
bg_wait_for "$confirm" || fail "--all: no question: $(cat "$work/bg")"
# status takes no lock: every cluster has its banner.
run cluster status --all
[ "$rc" -eq 1 ] || fail "status --all: rc=$rc"
[ "$(grep '^=' <<<"$out")" = "$(banners 'cluster: "%s" status' ztgone "$cm_name" "$name")" ] ||
  fail "status --all: banners: $out"
[[ "$err" == *"cluster \"ztgone\" status error: "* ]] || fail "status --all: ztgone not reported: $err"
[[ "$out" == *"$h3"* ]] || fail "status --all: no report: $out"
stops="$(cm_log_total "stop cluster")"
run cluster -n "$name" stop --all
[ "$rc" -eq 1 ] || fail "--all: rc=$rc"
[ "$(grep '^=' <<<"$out")" = "$(banners 'stop cluster: "%s"' ztgone "$cm_name")" ] ||
  fail "--all: banners: $out"
[[ "$err" == *"lock cluster \"$name\": cluster locked by other process"* ]] || fail "--all: no lock line: $err"
[[ "$err" =~ (initial|stop)\ cluster\ \"ztgone\"\ failed ]] || fail "--all: ztgone not reported: $err"
[[ "$err" == *"$cm_name"*failed* ]] && fail "--all: $cm_name failed: $err"
[ "$(cm_log_total "stop cluster")" = $((stops + 1)) ] ||
  fail "--all: $cm_name not stopped: before $stops, now $(cm_log_count "stop cluster")"
rm -f "$work/gate"
bg_end
[ "$rc" -eq 127 ] || fail "--all: the promote: rc=$rc $tty"

[ "$failures" -eq 0 ] && echo PASS
exit $((failures > 0))
