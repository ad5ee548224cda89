#!/usr/bin/env bash
# By hand, as root, on a release build: times `zuvak install` of the same shape (a primary on
# host1, the rest standbys, the last one a cascade standby under host2) on 3 and on 8 test hosts
# (the most one cluster of this shape takes: an instance's static configuration holds seven
# peers) in one run, the two sizes alternating over N pairs (the small one first in odd pairs), the hosts
# cleaned after each run. Prints every pair, the median of the paired ratios (8 hosts / 3 hosts;
# target: at most 1.3) and the median of each size's stage timers: a cost that grows with the
# hosts shows up as a stage that grows. Each run also shows the processor seconds the whole machine
# spent while it ran (the hosts share this machine's processors): work that grows faster than the
# hosts shows up there.
#   tests/harness/hosts up 8
#   bench/install_scale.sh [-n PAIRS] [build/release/app/zuvak]
# Runs on the test hosts already up, of the group ZUVAK_TEST_HOSTS_GROUP (else 1), or of the hosts
# file HOSTS_ENV names; it brings no host up or down. --small-only runs the 3-host installs alone
# (N of them, their times and stage timers, no ratio): a check of the script on a group of three.
set -euo pipefail
shopt -s inherit_errexit
pairs=3 small_only=0
while [ $# -gt 0 ]; do
  case $1 in
    -n) pairs=$2; shift 2 ;;
    --small-only) small_only=1; shift ;;
    -*) echo "usage: $0 [-n PAIRS] [--small-only] [zuvak]" >&2; exit 2 ;;
    *) break ;;
  esac
done
top="$(cd "$(dirname "$0")/.." && pwd)"
zuvak="$(realpath "${1:-$top/build/release/app/zuvak}")"
harness="$top/tests/harness"
small=3 large=8
HOSTS_ENV="${HOSTS_ENV:-$("$harness/hosts" file)}"
[ -r "$HOSTS_ENV" ] || { echo "no test hosts: tests/harness/hosts up $large first" >&2; exit 1; }
# shellcheck disable=SC1090
. "$HOSTS_ENV"
[ "$ZT_MODE" = containers ] || { echo "test hosts unavailable: ${ZT_REASON:-}" >&2; exit 1; }
((small_only)) && large=$small
((ZT_COUNT >= large)) || {
  echo "$large hosts needed, $ZT_COUNT up: tests/harness/hosts up $large (or --small-only)" >&2
  exit 1
}
export ZUVAK_TEST_HOSTS_GROUP="$ZT_GROUP"

work="$(mktemp -d)"
export ZUVAK_NO_CHECK_VERSION=true LANG=C
export HARNESS="$harness"
# shellcheck disable=SC1091
. "$harness/lib/install_clean.sh"
user=ztscale base=/data/ztscale port=29800
all_hosts="$(seq -f 'host%g' "$large" | paste -sd' ')"
trap '# shellcheck disable=SC2086
clean_install $user $base $all_hosts; rm -rf "$work"' EXIT
# shellcheck disable=SC2086
clean_install $user $base $all_hosts
"$harness/mkpkg" -o "$work" vyxdb-5.0.6.tar.gz >/dev/null
pkg="$work/vyxdb-5.0.6.tar.gz"
password="Zb_$(head -c 5 /dev/urandom | od -An -tx1 | tr -d ' \n')"
secret="$(ZUVAK_HOME="$work/home0" "$zuvak" encrypt "$password" | sed 's/^[^:]*: //')"

topology() {  # hosts: the shape on host1..hostN
  local n=$1 i a j
  cat <<YAML
global:
  cluster_name: ztscale$n
  user: $user
  db_password: $secret
  db_port: $port
  base_dir: $base
  ssh_option:
    user: root
    key_file: $ZT_KEY
db_servers:
YAML
  for i in $(seq "$n"); do
    a="ZT_HOST${i}_ADDR" j="ZT_HOST${i}_JUMP"
    echo "  - host: ${!a}"
    if ((i == 1)); then
      echo "    role: primary"
    elif ((i == n)); then
      echo "    role: cascade_standby"
      echo "    upstream_host: $ZT_HOST2_ADDR"
    else
      echo "    role: standby"
    fi
    [ -n "${!j}" ] && cat <<YAML
    ssh_option:
      user: root
      key_file: $ZT_KEY
      proxy:
        host: ${!j}
        user: root
        key_file: $ZT_KEY
YAML
    true
  done
}
topology "$small" >"$work/topology$small.yml"
topology "$large" >"$work/topology$large.yml"

busy() {  # processor seconds the whole machine has spent busy since boot
  awk '/^cpu / {printf "%.2f\n", ($2 + $3 + $4 + $7 + $8) / 100}' /proc/stat
}
run() {  # hosts, run number; prints the seconds taken, appends the machine's busy seconds to cpuN
  local n=$1 i=$2 start cpu
  # A fresh metadata home each time: the cluster's name is taken once installed.
  ZUVAK_HOME="$(mktemp -d "$work/home$n-$i.XXXX")"
  export ZUVAK_HOME
  mkdir -p "$ZUVAK_HOME/profile/os"
  cp "$top/tests/fixtures/profile/os/debian12-x86_64.yaml" "$ZUVAK_HOME/profile/os/"
  cpu=$(busy)
  start=$(date +%s.%N)
  "$zuvak" install -f "$work/topology$n.yml" -p "$pkg" -y --skip-check-os --skip-gen-davido \
    --log-level debug >"$work/out" 2>"$ZUVAK_HOME.err" || {
    tail -30 "$ZUVAK_HOME.err" >&2
    exit 1
  }
  echo "$(date +%s.%N) - $start" | bc
  echo "$(busy) - $cpu" | bc >>"$work/cpu$n"
  # shellcheck disable=SC2086
  clean_install $user $base $(seq -f 'host%g' "$n")
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }
seconds() {  # a stage time as the timer prints it (1m2.5s, 850ms, 4s) in seconds
  awk '{t = 0; s = $0
    if (match(s, /[0-9.]+m[^s]/)) { t += 60 * substr(s, RSTART, RLENGTH - 2); s = substr(s, RSTART + RLENGTH - 1) }
    if (match(s, /[0-9.]+ms/)) t += substr(s, RSTART, RLENGTH - 2) / 1000
    else if (match(s, /[0-9.]+s/)) t += substr(s, RSTART, RLENGTH - 1)
    print t}'
}
echo "load: $(uptime | sed 's/.*load average: //')"
stages() {  # hosts; each run's stage timers as "name seconds-text", one a line
  local f
  for f in "$work"/home"$1"-*.err; do
    sed 's/\x1b\[[0-9;]*m//g; s/[[:space:]]*$//' "$f" |
      sed -nE 's/.*\] +([A-Za-z]+|time elapsed): ([0-9.]+(ms|s|m[0-9.]+s))$/\1 \2/p'
  done
}
stage_median() {  # stage name, file of stages
  if [ "$1" = total ]; then
    awk '$1 == "time" {print $3}' "$2"
  else
    awk -v s="$1" '$1 == s {print $2}' "$2"
  fi | seconds | median
}

if ((small_only)); then
  for i in $(seq "$pairs"); do
    printf 'run %d: %d hosts %.1fs\n' "$i" "$small" "$(run "$small" "$i")"
  done
  stages "$small" >"$work/stages$small"
  printf 'stages, median over the runs (seconds):\n  %-20s %8s\n' stage "$small"
  for st in $(awk '!seen[$1]++ {print $1}' "$work/stages$small" | grep -v '^time$') total; do
    printf '  %-20s %8.1f\n' "$st" "$(stage_median "$st" "$work/stages$small")"
  done
  exit 0
fi

: >"$work/ratios"
for i in $(seq "$pairs"); do
  if ((i % 2)); then
    a=$(run "$small" "$i")
    b=$(run "$large" "$i")
  else
    b=$(run "$large" "$i")
    a=$(run "$small" "$i")
  fi
  ratio=$(echo "scale=3; $b / $a" | bc)
  echo "$ratio" >>"$work/ratios"
  printf 'pair %d: %d hosts %.1fs (%.0f cpu-s)   %d hosts %.1fs (%.0f cpu-s)   ratio %.2f\n' "$i" \
    "$small" "$a" "$(tail -1 "$work/cpu$small")" "$large" "$b" "$(tail -1 "$work/cpu$large")" "$ratio"
done
printf 'ratio %d/%d hosts over %d pairs: min %.2f  median %.2f  max %.2f (target: median <= 1.3)\n' \
  "$large" "$small" "$pairs" "$(sort -g "$work/ratios" | head -1)" "$(median <"$work/ratios")" \
  "$(sort -g "$work/ratios" | tail -1)"
for n in "$small" "$large"; do stages "$n" >"$work/stages$n"; done
printf 'stages, median over the runs (seconds):\n  %-20s %8s %8s\n' stage "$small" "$large"
for st in $(awk '!seen[$1]++ {print $1}' "$work/stages$small" | grep -v '^time$') total; do
  printf '  %-20s %8.1f %8.1f\n' "$st" "$(stage_median "$st" "$work/stages$small")" \
    "$(stage_median "$st" "$work/stages$large")"
done
