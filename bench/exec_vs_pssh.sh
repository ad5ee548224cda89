#!/usr/bin/env bash
# By hand, as root, on a release build: times `zuvak exec -c true` on the nine test hosts (three
# of them behind host1) against parallel-ssh (Debian package pssh) running the same command on
# the same hosts as the same user, in one run, alternating. Prints every pair and the median of
# the paired ratios zuvak/parallel-ssh (below 1: zuvak is faster). Brings up nine test hosts.
#   bench/exec_vs_pssh.sh [build/release/app/zuvak] [pairs]
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
zuvak="${1:-$top/build/release/app/zuvak}"
pairs="${2:-15}"
harness="$top/tests/harness"
command -v parallel-ssh >/dev/null || { echo "parallel-ssh missing: apt-get install pssh" >&2; exit 1; }
# HOSTS_ENV=<a group's hosts.env> runs on the hosts of a fleet already up instead.
if [ -z "${HOSTS_ENV:-}" ]; then
  "$harness/hosts" up 9 >/dev/null
  HOSTS_ENV=/var/lib/zuvak-test-hosts/hosts.env
fi
# shellcheck disable=SC1090
. "$HOSTS_ENV"
[ "$ZT_MODE" = containers ] || { echo "test hosts unavailable: ${ZT_REASON:-}" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export ZUVAK_HOME="$work/home" ZUVAK_NO_CHECK_VERSION=true LANG=C
user="$ZT_SUDO_NOPASS_USER"
{
  cat <<YAML
global:
  cluster_name: ztexecbench
  user: ztexec
  db_password: $("$zuvak" encrypt "Zb_$(head -c 5 /dev/urandom | od -An -tx1 | tr -d ' \n')" | sed 's/^[^:]*: //')
  base_dir: /data/ztexec
  ssh_option:
    user: $user
    key_file: $ZT_KEY
db_servers:
YAML
  for i in $(seq "$ZT_COUNT"); do
    a="ZT_HOST${i}_ADDR" j="ZT_HOST${i}_JUMP"
    echo "  - host: ${!a}"
    [ -n "${!j}" ] && cat <<YAML
    ssh_option:
      user: $user
      key_file: $ZT_KEY
      proxy:
        host: ${!j}
        user: $user
        key_file: $ZT_KEY
YAML
    true
  done
} >"$work/topology.yml"
for i in $(seq "$ZT_COUNT"); do echo "host$i"; done >"$work/hosts"

run_zuvak() { "$zuvak" exec -f "$work/topology.yml" -c true >/dev/null 2>&1; }
run_pssh() {
  parallel-ssh -h "$work/hosts" -l "$user" -x "-F $ZT_SSH_CONFIG -o BatchMode=yes" -p "$ZT_COUNT" -i true \
    >/dev/null 2>&1
}
seconds() {  # command: wall time in seconds
  local start
  start=$(date +%s.%N)
  "$@" || { echo "failed: $*" >&2; exit 1; }
  echo "$(date +%s.%N) - $start" | bc
}
# Warm up: host keys recorded, programs and libraries in the page cache.
run_zuvak
run_pssh
ratios=()
for n in $(seq "$pairs"); do
  if ((n % 2)); then
    z=$(seconds run_zuvak)
    p=$(seconds run_pssh)
  else
    p=$(seconds run_pssh)
    z=$(seconds run_zuvak)
  fi
  r=$(echo "scale=4; $z / $p" | bc)
  ratios+=("$r")
  printf 'pair %2d  zuvak %6.3fs  parallel-ssh %6.3fs  ratio %s\n' "$n" "$z" "$p" "$r"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ a[NR] = $1 } END {
  print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }')
echo "median ratio zuvak/parallel-ssh over $pairs pairs: $median"
