#!/usr/bin/env bash
# zuvak manage on the test hosts: a one-instance cluster installed on host2 is taken into a fresh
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
trap 'clean_install "$user" "$base" host2; rm -rf "$work"' EXIT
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
untouched "manage"
"$zuvak" cluster -n "$name" status >"$work/out" 2>&1
rc=$?
[ "$rc" -eq 0 ] && grep -q "$addr" "$work/out" && grep -qi primary "$work/out" ||
  fail "status: rc=$rc $(cat "$work/out")"

[ "$failures" -eq 0 ] && echo PASS
exit $((failures > 0))
