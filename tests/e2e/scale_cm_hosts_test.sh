#!/usr/bin/env bash
# Scale-in, refresh and scale-out on a cluster installed once with a CM server on each of the three
# test hosts (host3 behind host1): a refresh that restarts the cluster manager, a refused removal
# of two hosts, the removal of host3 interrupted while the cluster manager never reports Normal,
# then host3 added back as a database and CM node with a VIP, removed again while host2's update
# fails and finished by the rerun that the error names, and added once more with the same
# interrupt.
set -uo pipefail
zuvak="$1"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck disable=SC1091
. "$here/hosts_lib.sh"
cm_name=ztscalecm cm_user=ztscm cm_port=29000 cm_base=/data/ztscm
name=$cm_name user=$cm_user port=$cm_port base=$cm_base
# shellcheck disable=SC1091
. "$here/scale_lib.sh"
# clean_install also removes the ifconfig rule of the VIP loader.
trap 'clean_install "$cm_user" "$cm_base" $hosts; rm -rf "$work"' EXIT

echo "== $SECONDS s: install a CM cluster"
three_node_topology "$cm_name" "$cm_user" "$cm_port" "$cm_base" "  enable_cm: true
  cm_option:
    cm_server_port: $((cm_port + 100))
    cm_server_conf:
      third_party_gateway_ip: $ZT_MACHINE_ADDR" >"$work/cm.yml"
sed -i '/^db_servers:/i cm_servers:\n  - host: '"$h1"'\n  - host: '"$h2"'\n  - host: '"$h3"'\n    ssh_option:\n      user: '"$ZT_SUDO_NOPASS_USER"'\n      key_file: '"$ZT_KEY"'\n      proxy:\n        host: '"$ZT_HOST3_JUMP"'\n        user: '"$ZT_SUDO_NOPASS_USER"'\n        key_file: '"$ZT_KEY" "$work/cm.yml"
"$zuvak" install -f "$work/cm.yml" -y --skip-check-os --install-cm -p "$work/pkgs/vyxdb-5.0.6.tar.gz" \
  >"$work/install.out" 2>"$work/install.err" || { fail "cm install: $(tail -20 "$work/install.err")"; exit 1; }
cm_query() { as "$cm_user" host1 'cm_ctl query -Cv'; }
crons="$(for h in $hosts; do on "$h" "crontab -l -u $cm_user"; done)"
cm_running() {  # label host...: the monitor and the agent run on each host
  local h p
  for h in "${@:2}"; do
    for p in om_monitor cm_agent; do
      on "$h" "pgrep -u $cm_user -x $p" >/dev/null || on "$h" "pgrep -u $cm_user -f bin/$p" >/dev/null ||
        fail "$1: $h: no $p running"
    done
  done
}
# Runs the program while the cluster manager never reports Normal, and sends SIGINT once the run's
# last stage waits for that; sets rc, out and err.
interrupted_in_reload_wait() {  # args...
  local pid
  fault host1 cluster_state=Degraded
  "$zuvak" "$@" >"$work/out" 2>"$work/err" </dev/null &
  pid=$!
  for _ in $(seq 1500); do
    grep -q 'current cm cluster state' "$work/err" || ! kill -0 "$pid" 2>/dev/null && break
    sleep 0.2
  done
  kill -INT "$pid"
  wait "$pid"
  rc=$?
  fault host1 cluster_state=
  out="$(cat "$work/out")"
  err="$(cat "$work/err")"
}
# An interrupted run saved what it did and says so, but is no success.
saved_but_interrupted() {  # label success-line
  [ "$rc" -ne 0 ] && [[ "$err" == *"cm reload interrupted"*"save metadata successfully"* ]] &&
    [[ "$err" != *"$2"* ]] || fail "$1: rc=$rc $(tail -5 <<<"$err")"
}

echo "== $SECONDS s: CM refresh of an address by itself"
run cluster -n "$cm_name" refresh --replace-ip "$h1=$h1"
[ "$rc" -eq 0 ] || fail "cm refresh: rc=$rc $(tail -5 <<<"$err")"
[[ "$err$out" == *"reload all nodes"*"restart cm cluster"*"refresh successfully"* ]] || fail "cm refresh: steps: $err"
for _ in $(seq 50); do cm_query | grep -q 'cluster_state.*Normal' && break; sleep 0.3; done
cm_query | grep -q 'cluster_state.*Normal' || fail "cm refresh: $(cm_query)"
[ "$(for h in $hosts; do on "$h" "crontab -l -u $cm_user"; done)" = "$crons" ] || fail "cm refresh: crontabs changed"

echo "== $SECONDS s: CM scale-in"
user="$cm_user" base="$cm_base" data="$cm_base/data" name="$cm_name" \
  refused "two of three hosts" "scale-in too many hosts, at least remain 2 db instances when CM installed" \
  cluster -n "$cm_name" scale-in -y -H "$h2" -H "$h3"
crons12="$(for h in host1 host2; do on "$h" "crontab -l -u $cm_user"; done)"
interrupted_in_reload_wait cluster -n "$cm_name" scale-in -y -H "$h3"
saved_but_interrupted "cm scale-in host3, interrupted" "scale-in success"
[ "$(stored_roles "$cm_name")" = "$h1 primary
$h2 standby" ] || fail "stored after the interrupted scale-in: $(stored_roles "$cm_name")"
for h in host1 host2; do
  [ "$(on "$h" "grep -c '^third_party_gateway_ip = $ZT_MACHINE_ADDR' $cm_base/cm/cm_server/cm_server.conf")" = 1 ] ||
    fail "$h cm_server.conf: $(on "$h" "grep gateway $cm_base/cm/cm_server/cm_server.conf")"
  # The stand-in's cm_ctl lists the nodes of the host's own static configuration.
  [ -n "$(as "$cm_user" "$h" 'cm_ctl query -Cv')" ] && ! as "$cm_user" "$h" 'cm_ctl query -Cv' | grep -q "$h3" ||
    fail "$h static config: $(as "$cm_user" "$h" 'cm_ctl query -Cv')"
done
cm_running "cm scale-in host3" host1 host2
for _ in $(seq 50); do cm_query | grep -q 'cluster_state.*Normal' && break; sleep 0.3; done
q="$(cm_query)"
grep -q 'cluster_state.*Normal' <<<"$q" && ! grep -q "$h3" <<<"$q" || fail "cm query after scale-in: $q"
[ "$(for h in host1 host2; do on "$h" "crontab -l -u $cm_user"; done)" = "$crons12" ] ||
  fail "cm scale-in: crontabs changed"


echo "== $SECONDS s: CM scale-out by a database and CM node on host3"
# A VIP resource and the ifconfig rules of the old users, as load-cm-vip leaves them.
vip_rule="$cm_user ALL=(ALL) NOPASSWD:/usr/sbin/ifconfig"
for h in host1 host2; do
  as "$cm_user" "$h" 'cm_ctl res --add --res_name VIP_1 --res_attr resources_type=VIP,port=0,float_ip=10.77.9.45' >/dev/null ||
    fail "$h: cm_ctl res --add"
  on "$h" "echo '$vip_rule' >/etc/sudoers.d/zuvak_ifconfig_$cm_user && chmod 440 /etc/sudoers.d/zuvak_ifconfig_$cm_user"
done
cat >"$work/cm-out.yml" <<YAML
db_servers:
  - host: $h3
    role: standby
$jump3
cm_servers:
  - host: $h3
$jump3
YAML
log_before="$(ls "$ZUVAK_HOME/log")"
run cluster -n "$cm_name" scale-out -y --skip-check-os -c "$work/cm-out.yml"
[ "$rc" -eq 0 ] && [[ "$err" == *"scale out success"* ]] || fail "cm scale-out: rc=$rc $(tail -8 <<<"$err")"
debug_log="$ZUVAK_HOME/log/$(comm -13 <(echo "$log_before") <(ls "$ZUVAK_HOME/log") | grep debug | tail -1)"
# The old nodes' cluster manager is resumed before the new node is started.
resumed="$(grep -n 'kill -18' "$debug_log" | tail -1 | cut -d: -f1)"
launched="$(grep -n 'cm_ctl start -n 3' "$debug_log" | head -1 | cut -d: -f1)"
[ -n "$resumed" ] && [ -n "$launched" ] && [ "$resumed" -lt "$launched" ] ||
  fail "cm scale-out: restart at line ${resumed:-none}, cm_ctl start -n 3 at ${launched:-none}"
[[ "$err" == *"restart cm cluster success"*"launch new cm nodes success"*"save metadata successfully"*"execute load vip script, action: refresh"*"script executed successful"* ]] ||
  fail "cm scale-out: steps: $(grep -E 'cm cluster|cm nodes|metadata|vip' <<<"$err")"
[ "$(on host3 "cat /etc/sudoers /etc/sudoers.d/* 2>/dev/null | grep -cxF '$vip_rule'; visudo -c >/dev/null && echo ok")" = "1
ok" ] || fail "cm scale-out: host3 sudoers: $(on host3 "grep -r ifconfig /etc/sudoers /etc/sudoers.d; visudo -c")"
[[ "$(as "$cm_user" host3 'cm_ctl show')" == *"float_ip          : 10.77.9.45"* ]] || fail "cm scale-out: no VIP on host3"
for _ in $(seq 50); do cm_query | grep -q 'cluster_state.*Normal' && break; sleep 0.3; done
q="$(cm_query)"
[ "$(grep -cE '^[0-9]+  \S+ \S+  [0-9]+  (Primary|Standby)$' <<<"$q")" -eq 3 ] &&
  grep -q 'cluster_state.*Normal' <<<"$q" && grep -q "^3 .*$h3.* Standby  Normal" <<<"$q" || fail "cm query after scale-out: $q"
rows_reach "$cm_user" "$cm_port" host1 cm-scaled-out
# The update of host2 fails after the drop: the cluster manager restarts all the same, and the
# command that the error names finishes the job.
fault host2 exit.guc_set=1
run cluster -n "$cm_name" scale-in -y -H "$h3"
fault host2 exit.guc_set=
[ "$rc" -ne 0 ] && [[ "$err" == *"scale-in not finished, run \"zuvak cluster -n $cm_name scale-in -H $h3\" to finish it: "*"update $h2 db config"* ]] ||
  fail "cm scale-in of host3 again, host2's update failing: rc=$rc $(tail -5 <<<"$err")"
[[ "$err" == *"restart cm cluster success"* ]] || fail "cm scale-in, host2's update failing: no cm restart"
[ "$(on host3 "id -u $cm_user 2>/dev/null")" = "" ] || fail "cm scale-in of host3 again: the user stays"
[ -n "$(hba_lines host2 "$h3")" ] || fail "host2 pg_hba.conf lost $h3 although its update failed"
run cluster -n "$cm_name" scale-in -y -H "$h3"
[ "$rc" -eq 0 ] && [[ "$err" == *"restart cm cluster success"*"scale-in success"* ]] ||
  fail "finishing cm scale-in: rc=$rc $(tail -5 <<<"$err")"
cm_running "finished cm scale-in" host1 host2
forgets "$h3" host1 host2
for _ in $(seq 50); do cm_query | grep -q 'cluster_state.*Normal' && break; sleep 0.3; done
q="$(cm_query)"
grep -q 'cluster_state.*Normal' <<<"$q" && ! grep -q "$h3" <<<"$q" || fail "cm query after the scale-in: $q"

echo "== $SECONDS s: CM scale-out interrupted in its last stage"
interrupted_in_reload_wait cluster -n "$cm_name" scale-out -y --skip-check-os -c "$work/cm-out.yml"
saved_but_interrupted "cm scale-out, interrupted" "scale out success"
[[ "$err" == *"please execute command 'zuvak cluster -n $cm_name load-cm-vip --action refresh 'to refresh cm vip manually"* ]] ||
  fail "cm scale-out, interrupted: no word of the skipped VIP refresh: $(tail -5 <<<"$err")"
[ "$(stored_roles "$cm_name")" = "$h1 primary
$h2 standby
$h3 standby" ] || fail "stored after the interrupted scale-out: $(stored_roles "$cm_name")"
cm_running "cm scale-out, interrupted" $hosts
for _ in $(seq 50); do cm_query | grep -q 'cluster_state.*Normal' && break; sleep 0.3; done
q="$(cm_query)"
grep -q 'cluster_state.*Normal' <<<"$q" && grep -q "^3 .*$h3.* Standby  Normal" <<<"$q" ||
  fail "cm query after the interrupted scale-out: $q"

echo "== $SECONDS s: done"
[ "$failures" -eq 0 ] && echo PASS
exit $((failures > 0))
