#!/usr/bin/env bash
# gen-static-config (and its alias distribute) on three test hosts with the stand-in kernel and CM
# packages: the file lands on every instance, the replaced one stays under its time suffix, cm_ctl
# lists the cluster from it; one host by its replication address; refusals; and a generation that
# cannot finish leaves a host its current file.
set -uo pipefail
zuvak="$1"
here="$(cd "$(dirname "$0")" && pwd)"
harness="$here/../harness"
hosts_file="${ZUVAK_TEST_HOSTS_FILE:-/var/lib/zuvak-test-hosts/hosts.env}"
no_hosts() {
  if [ "${ZUVAK_TEST_REQUIRE_SSH:-}" = 1 ]; then echo "FAIL: $1" >&2; exit 1; fi
  echo "SKIP: $1"; exit 77
}
[ -r "$hosts_file" ] || no_hosts "no hosts file at $hosts_file"
# shellcheck disable=SC1090
. "$hosts_file"
[ "${ZT_MODE:-}" = containers ] || no_hosts "test hosts run in ${ZT_MODE:-no} mode"
[ "${ZT_COUNT:-0}" -ge 3 ] || { echo "FAIL: three test hosts needed"; exit 1; }

user=ztstatic
app=/opt/ztstatic/app
conf="$app/bin/cluster_static_config"
work="$(mktemp -d)"
export ZUVAK_HOME="$work/home" ZUVAK_NO_CHECK_VERSION=true LANG=C ZUVAK_SSH_CONNECT_TIMEOUT=5s
unset ZUVAK_EXPERIMENTAL LC_ALL LC_MESSAGES
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
on() { "$harness/hosts" exec "$@"; }
run() { out="$("$zuvak" "$@" 2>"$work/err")"; rc=$?; err="$(cat "$work/err")"; }
cleanup() {
  for h in host1 host2 host3; do
    on "$h" "userdel -r -f $user >/dev/null 2>&1; rm -rf /opt/ztstatic; true" >/dev/null 2>&1
  done
  rm -rf "$work"
}
trap cleanup EXIT

"$harness/mkpkg" -o "$work/pkgs" vyxdb-5.0.6-kernel-64bit.tar.gz vyxdb-5.0.6-cm-only.tar.gz >/dev/null ||
  { echo "FAIL: mkpkg"; exit 1; }
for h in host1 host2 host3; do
  on "$h" "userdel -r -f $user >/dev/null 2>&1; rm -rf /opt/ztstatic
    useradd -m -s /bin/bash $user && mkdir -p $app && echo 'export GAUSSHOME=$app' > /home/$user/.zuvak_vyxdb_env" ||
    { echo "FAIL: user on $h"; exit 1; }
  for p in kernel-64bit cm-only; do
    on "$h" "tar -xzf - -C $app" <"$work/pkgs/vyxdb-5.0.6-$p.tar.gz" || { echo "FAIL: unpack on $h"; exit 1; }
  done
  on "$h" "echo old > $conf && chown -R $user: /opt/ztstatic /home/$user/.zuvak_vyxdb_env"
done

# Clusters the program manages: their metadata directories exist.
mkdir -p "$ZUVAK_HOME/data/ztstatic" "$ZUVAK_HOME/data/ztsilent"
topology() {  # the servers' lines follow
  cat <<YAML
global:
  cluster_name: ztstatic
  user: $user
  base_dir: /opt/ztstatic
  db_port: 27600
  enable_cm: true
  ssh_option:
    user: root
    key_file: $ZT_KEY
db_servers:
YAML
}
{
  topology
  cat <<YAML
  - host: $ZT_HOST2_ADDR
    role: primary
    ha_ips: [${ZT_HOST2_ADDR%.*}.212]
  - host: $ZT_HOST1_ADDR
    role: standby
    ha_ips: [$ZT_HOST1_ADDR_B]
  - host: $ZT_HOST3_ADDR
    role: standby
    ha_ips: [${ZT_HOST3_ADDR%.*}.213]
    ssh_option:
      user: root
      key_file: $ZT_KEY
      proxy:
        host: $ZT_HOST1_ADDR
        user: root
        key_file: $ZT_KEY
YAML
} >"$work/three.yml"

# Every instance: the new file in place, the old one beside it, no upload left over.
run gen-static-config -f "$work/three.yml"
[ "$rc" -eq 0 ] || fail "gen-static-config: rc=$rc $err"
for h in host1 host2 host3; do
  listing="$(on "$h" "stat -c '%s %U' $conf; cat $conf.20*; ls $app/bin | grep -c zuvak_new")"
  [ "$listing" = $'106496 ztstatic\nold\n0' ] || fail "$h after gen-static-config: $listing"
done
listing="$(on host2 "su - $user -c '. ~/.zuvak_vyxdb_env; \$GAUSSHOME/bin/cm_ctl query -Cv'")"
for h in host1 host2 host3; do
  printf '%s\n' "$listing" | grep -q "^[0-9]*  $h .*27600" || fail "cm_ctl does not list $h: $listing"
done

# One host by its replication address; the alias is the same command.
for h in host1 host2 host3; do on "$h" "rm -f $conf $conf.20*"; done
run distribute -f "$work/three.yml" -H "$ZT_HOST1_ADDR_B"
[ "$rc" -eq 0 ] || fail "distribute -H: rc=$rc $err"
for h in host1 host2 host3; do
  want=no; [ "$h" = host1 ] && want=yes
  got="$(on "$h" "test -f $conf && echo yes || echo no")"
  [ "$got" = "$want" ] || fail "$h has a file after -H: $got"
done

run gen-static-config
[ "$rc" -eq 127 ] && [[ "$err" == *"[ZUVAK-4023] config yaml is required"* ]] || fail "no -f: rc=$rc $err"
run gen-static-config -f "$work/three.yml" -H 10.9.9.9
[ "$rc" -eq 1 ] && [[ "$err" == *"[ZUVAK-50106] not found host 10.9.9.9 in cluster"* ]] || fail "unknown host: rc=$rc $err"

# A host that never answers: no file is generated, and host1 keeps the one it has.
on host1 "echo current > $conf && chown $user: $conf"
{
  topology | sed 's/cluster_name: ztstatic/cluster_name: ztsilent/'
  cat <<YAML
  - host: $ZT_HOST1_ADDR
    role: primary
  - host: $ZT_SILENT_ADDR
    role: standby
YAML
} >"$work/silent.yml"
run gen-static-config -f "$work/silent.yml"
[ "$rc" -ne 0 ] && [[ "$err" == *"failed to generate static config"* ]] || fail "silent host: rc=$rc $err"
got="$(on host1 "cat $conf; ls $app/bin | grep -c 'cluster_static_config\.'")"
[ "$got" = $'current\n0' ] || fail "host1 after a failed generation: $got"

[ "$failures" -eq 0 ] && echo PASS
exit $((failures > 0))
