#!/usr/bin/env bash
# A one-instance cluster installed on host2: the cluster list with its version read from the
# host, "unknown" while the host is unreachable; an access rule that lets a client on host1 in;
# the autostart unit that systemd runs the instance with. Then zuvak manage takes it into a fresh
# metadata home under a name asked for (a name that cannot be a directory refused, asked again),
# after which cluster status works on it. A user without GAUSSHOME gets three questions, then
# 4045. A link planted at the old fixed path of the fetched file stays untouched, and no temporary
# file remains, after a failure either.
set -uo pipefail
zuvak="$1"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck disable=SC1091
. "$here/hosts_lib.sh"
user=ztmg
port=28700
base=/data/ztmg
addr="$ZT_HOST2_ADDR"
unit="vyxdb_ztmgsrc.service"
unit_path="/usr/lib/systemd/system/$unit"
trap 'on host2 "systemctl start ssh; systemctl disable --now $unit; rm -f $unit_path;
  systemctl daemon-reload" >/dev/null 2>&1; clean_install "$user" "$base" host2; rm -rf "$work"' EXIT
cat >"$work/topology.yml" <<YAML
global:
  cluster_name: ztmgsrc
  user: $user
  db_password: $scrambled
  db_port: $port
  base_dir: $base
  ssh_option:
    user: $ZT_SUDO_NOPASS_USER
    key_file: $ZT_KEY
db_servers:
  - host: $addr
YAML
install_cluster "$work/topology.yml"

echo "== ls: the version from the host, unknown while it is unreachable"
rm "$ZUVAK_HOME/data/ztmgsrc/version.yml"
version() { awk -F'|' '$2 ~ /6001/ { gsub(/^ +| +$/, "", $6); print $6 }' "$work/out"; }
run ls
[ "$rc" -eq 0 ] && [[ "$(version)" == *" (build "* ]] || fail "ls: rc=$rc $out $err"
on host2 "systemctl stop ssh"
run ls
on host2 "systemctl start ssh"
[ "$rc" -eq 0 ] && [ "$(version)" = unknown ] && [[ "$err" == *"$addr"* ]] ||
  fail "ls, host2 unreachable: rc=$rc $out $err"

echo "== set-hba: a password client on host1"
sql "$user" "$port" host2 "create role zt_hba login password 'Zt_hba#2026'" >/dev/null
login() {
  on host1 "PGPASSWORD='Zt_hba#2026' PGCONNECT_TIMEOUT=10 psql -h $addr -p $port -U zt_hba \
    -d postgres -t -A -c 'select 7' 2>&1"
}
[[ "$(login)" == *"no pg_hba.conf entry"* ]] || fail "set-hba: host1 let in before: $(login)"
run cluster -n ztmgsrc set-hba -H "$addr" -v "host all all $ZT_HOST1_ADDR/32 sha256"
[ "$rc" -eq 0 ] && [[ "$err" == *"set done"* ]] || fail "set-hba: rc=$rc $err"
for _ in $(seq 20); do [ "$(login)" = 7 ] && break; sleep 0.5; done
[ "$(login)" = 7 ] || fail "set-hba: host1 not let in: $(login)"

echo "== autostart"
run cluster -n ztmgsrc enable-autostart
[ "$rc" -eq 0 ] || fail "enable-autostart: rc=$rc $err"
[ "$(on host2 "stat -c '%U %G %a' $unit_path")" = "root root 644" ] &&
  [ "$(on host2 "systemctl is-enabled $unit")" = enabled ] || fail "enable-autostart: unit"
run cluster -n ztmgsrc stop
[ "$rc" -eq 0 ] && ! sql "$user" "$port" host2 "select 7" >/dev/null 2>&1 || fail "stop: rc=$rc $err"
on host2 "systemctl start $unit" || fail "systemctl start: $(on host2 "journalctl -u $unit | tail")"
[ "$(sql "$user" "$port" host2 "select 7")" = 7 ] || fail "systemctl start: the instance is not up"
on host2 "systemctl stop $unit" || fail "systemctl stop"
sql "$user" "$port" host2 "select 7" >/dev/null 2>&1 && fail "systemctl stop: the instance is up"
run cluster -n ztmgsrc enable-autostart
[ "$rc" -eq 0 ] && [[ "$err" == *"instance $addr:$port is already enabled"* ]] ||
  fail "enable-autostart again: rc=$rc $err"
run cluster -n ztmgsrc disable-autostart
[ "$rc" -eq 0 ] && on host2 "test ! -e $unit_path" || fail "disable-autostart: rc=$rc $err"
run cluster -n ztmgsrc start
[ "$rc" -eq 0 ] || fail "start: rc=$rc $err"

# The operator's key logs in as the database user; manage uses ~/.ssh/id_rsa of the workstation.
on host2 "cat /root/.ssh/authorized_keys >>~$user/.ssh/authorized_keys" ||
  fail "authorize the key for $user"
export HOME="$work/ws" TMPDIR="$work/tmp" ZUVAK_HOME="$work/fresh"
mkdir -p "$HOME/.ssh" "$TMPDIR"
cp "$ZT_KEY" "$HOME/.ssh/id_rsa"
chmod 600 "$HOME/.ssh/id_rsa"
ln -s "$work/victim" "$TMPDIR/cluster_static_config"
untouched() {  # what
  [ "$(ls -A "$TMPDIR")" = cluster_static_config ] || fail "$1: temporary files left: $(ls -A "$TMPDIR")"
  [ -L "$TMPDIR/cluster_static_config" ] && [ ! -e "$work/victim" ] || fail "$1: the planted link was used"
}
echo "== a name that cannot be a directory, from the flag"
"$zuvak" manage --clustername ../x -H "$addr" -U "$user" >"$work/out" 2>&1
rc=$?
[ "$rc" -eq 127 ] || fail "--clustername ../x: rc=$rc $(cat "$work/out")"
[ -e "$ZUVAK_HOME/known_hosts" ] && fail "--clustername ../x: a host was contacted"

echo "== no GAUSSHOME: three questions, then 4045"
q="please input the GAUSSHOME:"
drive "$q" relative "$q" /nope "$q" /nope2 -- "$zuvak" manage --clustername adopted -H "$addr" \
  -U "$ZT_SUDO_NOPASS_USER"
[ "$rc" -eq 127 ] && [[ "$tty" == *"[ZUVAK-4045] maximum retries was exceeded"* ]] ||
  fail "no GAUSSHOME: rc=$rc $tty"
[[ "$tty" == *"GAUSSHOME must be an absolute path"* ]] || fail "no GAUSSHOME: no hint: $tty"
# The third answer was typed: three questions, no fourth.
[[ "$tty" == *"/nope2"* ]] || fail "no GAUSSHOME: questions: $tty"
[ -e "$ZUVAK_HOME/data/adopted" ] && fail "no GAUSSHOME: metadata written"
untouched "no GAUSSHOME"

echo "== manage under a name asked for"
q="please input cluster name:"
drive "$q" ../x "$q" "" -- "$zuvak" manage -H "$addr" -U "$user"
[ "$rc" -eq 0 ] || fail "manage: rc=$rc $tty"
[[ "$tty" == *"[ZUVAK-4017]"* ]] || fail "manage: ../x not refused: $tty"
# The empty answer took the default offered by the second question.
offered="$(grep -o "$q (default: [a-z]*)" <<<"$tty" | tail -1 | sed 's/.*default: \(.*\))/\1/')"
name="$(ls "$ZUVAK_HOME/data" 2>/dev/null)"
[ -n "$name" ] && [ "$name" = "$offered" ] && [ -f "$ZUVAK_HOME/data/$name/topology.yml" ] ||
  fail "manage: '$name' stored, '$offered' offered: $tty"
[[ "$tty" == *"manage cluster \"$name\" successful"* ]] || fail "manage: no success line: $tty"
[ "$(stat -c %a "$ZUVAK_HOME/data/$name")" = 700 ] || fail "manage: cluster directory mode $(stat -c %a "$ZUVAK_HOME/data/$name")"
untouched "manage"
"$zuvak" cluster -n "$name" status >"$work/out" 2>&1
rc=$?
[ "$rc" -eq 0 ] && grep -q "$addr" "$work/out" && grep -qi primary "$work/out" ||
  fail "status: rc=$rc $(cat "$work/out")"

[ "$failures" -eq 0 ] && echo PASS
exit $((failures > 0))
