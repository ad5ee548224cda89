#!/usr/bin/env bash
# By hand, as root, on a release build: times `zuvak install` of a primary, a standby and a
# cascade standby on the three test hosts against a plain script that does the same database
# steps over ssh on the same hosts (user and limits, upload, unpack, gs_initdb, gs_guc, start,
# builds, password). The two alternate over N pairs (zuvak first in odd pairs, the script first
# in even ones), the hosts cleaned after each run; prints every pair, min/median/max of the paired
# ratios (zuvak / script; target: median within 1.5) and the median of zuvak's stage timers.
#   bench/install_vs_ssh.sh [-n PAIRS] [build/release/app/zuvak]
set -euo pipefail
shopt -s inherit_errexit
pairs=3
if [ "${1:-}" = -n ]; then
  pairs=$2
  shift 2
fi
top="$(cd "$(dirname "$0")/.." && pwd)"
zuvak="$(realpath "${1:-$top/build/release/app/zuvak}")"
harness="$top/tests/harness"
"$harness/hosts" up 3 >/dev/null
# shellcheck disable=SC1091
. /var/lib/zuvak-test-hosts/hosts.env
[ "$ZT_MODE" = containers ] || { echo "test hosts unavailable: $ZT_REASON" >&2; exit 1; }

work="$(mktemp -d)"
export ZUVAK_NO_CHECK_VERSION=true LANG=C
HARNESS="$harness"
# shellcheck disable=SC1091
. "$harness/lib/install_clean.sh"
user=ztbench base=/data/ztbench port=29700 hosts="host1 host2 host3"
trap 'clean_install $user $base $hosts; rm -rf "$work"' EXIT
clean_install $user $base $hosts
"$harness/mkpkg" -o "$work" vyxdb-5.0.6.tar.gz >/dev/null
pkg="$work/vyxdb-5.0.6.tar.gz"
password="Zb_$(head -c 5 /dev/urandom | od -An -tx1 | tr -d ' \n')"

# ---------------------------------------------------------------- zuvak
cat >"$work/topology.yml" <<YAML
global:
  cluster_name: ztbench
  user: $user
  db_password: $(ZUVAK_HOME="$work/home0" "$zuvak" encrypt "$password" | sed 's/^[^:]*: //')
  db_port: $port
  base_dir: $base
  ssh_option:
    user: root
    key_file: $ZT_KEY
db_servers:
  - host: $ZT_HOST1_ADDR
    role: primary
  - host: $ZT_HOST2_ADDR
    role: standby
  - host: $ZT_HOST3_ADDR
    role: cascade_standby
    upstream_host: $ZT_HOST2_ADDR
    ssh_option:
      user: root
      key_file: $ZT_KEY
      proxy:
        host: $ZT_HOST3_JUMP
        user: root
        key_file: $ZT_KEY
YAML
run_zuvak() {  # run number; prints the seconds taken
  # A fresh metadata home each time: the cluster's name is taken once installed.
  export ZUVAK_HOME="$work/home$1"
  mkdir -p "$ZUVAK_HOME/profile/os"
  cp "$top/tests/fixtures/profile/os/debian12-x86_64.yaml" "$ZUVAK_HOME/profile/os/"
  local start
  start=$(date +%s.%N)
  "$zuvak" install -f "$work/topology.yml" -p "$pkg" -y --skip-check-os --skip-gen-davido \
    --log-level debug >"$work/zuvak.out" 2>"$work/zuvak$1.err" || {
    tail -30 "$work/zuvak$1.err" >&2
    exit 1
  }
  echo "$(date +%s.%N) - $start" | bc
  clean_install $user $base $hosts
}

# ---------------------------------------------------------------- the script
ssh_to() { ssh -F "$ZT_SSH_CONFIG" -o BatchMode=yes "$@"; }
as_user() {  # host, commands as the database user with its environment
  printf '. ~/.env\n%s\n' "$2" | ssh_to "$1" "su - $user -c bash"
}
addr() { local v="ZT_HOST${1#host}_ADDR"; echo "${!v}"; }
conninfo() {  # local, remote[, cascade]
  echo "localhost=$1 localport=$((port + 1)) localheartbeatport=$((port + 5)) remotehost=$2 remoteport=$((port + 1)) remoteheartbeatport=$((port + 5))${3:+ iscascade=true}"
}
prepare() {  # host: user, limits, upload, unpack, initdb, parameters, access rules
  local h=$1
  ssh_to "$h" "useradd -m -s /bin/bash $user && echo '$user soft nofile 1000000 # zuvak added' >>/etc/security/limits.conf &&
    mkdir -p $base/tool $base/app $base/data && chown -R $user: $base && chmod 700 $base/data"
  ssh_to "$h" "cat >/tmp/ztbench.tgz && chown $user: /tmp/ztbench.tgz" <"$pkg"
  as_user "$h" "true" 2>/dev/null || true
  ssh_to "$h" "cat >/home/$user/.env && chown $user: /home/$user/.env" <<ENV
export GAUSSHOME=$base/app PGDATA=$base/data/dn PGHOST=$base/tmp PGPORT=$port
export PATH=\$GAUSSHOME/bin:\$PATH LD_LIBRARY_PATH=\$GAUSSHOME/lib
ENV
  as_user "$h" "mkdir -p $base/tmp && tar -xzf /tmp/ztbench.tgz -C $base/tool && rm /tmp/ztbench.tgz &&
    tar -xzf $base/tool/VyxDB-5.0.6-Debian12-x86_64-64bit.tar.gz -C $base/app &&
    printf '%s\n' '$password' >$base/tmp/pw && chmod 600 $base/tmp/pw &&
    gs_initdb --nodename dn_$h --no-locale --encoding=UTF-8 -D \$PGDATA --pwpasswd \"\$(cat $base/tmp/pw)\" >/dev/null &&
    rm $base/tmp/pw"
}
configure() {  # host, replication links...
  local h=$1 opts="" i=1 link
  shift
  for link in "$@"; do opts+=" -c \"replconninfo$i='$link'\""; i=$((i + 1)); done
  as_user "$h" "gs_guc set -D \$PGDATA -c port=$port -c \"listen_addresses='*'\" \
    -c \"unix_socket_directory='$base/tmp'\" -c \"local_bind_address='$(addr "$h")'\" $opts >/dev/null &&
    gs_guc set -D \$PGDATA -h 'host all $user $ZT_HOST1_ADDR/32 trust' \
      -h 'host all $user $ZT_HOST2_ADDR/32 trust' -h 'host all $user $ZT_HOST3_ADDR/32 trust' >/dev/null"
}
run_script() {  # prints the seconds taken
  local start
  start=$(date +%s.%N)
  for h in $hosts; do prepare "$h" & done
  wait
  a1=$ZT_HOST1_ADDR a2=$ZT_HOST2_ADDR a3=$ZT_HOST3_ADDR
  configure host1 "$(conninfo "$a1" "$a2")" &
  configure host2 "$(conninfo "$a2" "$a1")" "$(conninfo "$a2" "$a3" c)" &
  configure host3 "$(conninfo "$a3" "$a2")" &
  wait
  as_user host1 "gs_ctl start -D \$PGDATA -M primary >/dev/null" &
  as_user host2 "gs_ctl start -D \$PGDATA -M standby >/dev/null" &
  as_user host3 "gs_ctl start -D \$PGDATA -M cascade_standby >/dev/null" &
  wait
  as_user host2 "gs_ctl build -D \$PGDATA -b full -M standby >/dev/null"
  as_user host3 "gs_ctl build -D \$PGDATA -b full -M cascade_standby >/dev/null"
  as_user host1 "gsql -d postgres -p $port -v ON_ERROR_STOP=1 >/dev/null" <<SQL
  ALTER ROLE $user PASSWORD '$password';
SQL
  echo "$(date +%s.%N) - $start" | bc
  clean_install $user $base $hosts
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }
seconds() {  # a stage time as the timer prints it (1m2.5s, 850ms, 4s) in seconds
  awk '{t = 0; s = $0
    if (match(s, /[0-9.]+m[^s]/)) { t += 60 * substr(s, RSTART, RLENGTH - 2); s = substr(s, RSTART + RLENGTH - 1) }
    if (match(s, /[0-9.]+ms/)) t += substr(s, RSTART, RLENGTH - 2) / 1000
    else if (match(s, /[0-9.]+s/)) t += substr(s, RSTART, RLENGTH - 1)
    print t}'
}
: >"$work/ratios"
for i in $(seq "$pairs"); do
  if [ $((i % 2)) -eq 1 ]; then
    zuvak_s=$(run_zuvak "$i") || exit 1
    script_s=$(run_script) || exit 1
  else
    script_s=$(run_script) || exit 1
    zuvak_s=$(run_zuvak "$i") || exit 1
  fi
  ratio=$(echo "scale=3; $zuvak_s / $script_s" | bc)
  echo "$ratio" >>"$work/ratios"
  printf 'pair %d: zuvak install %.1fs   script over ssh %.1fs   ratio %.2f\n' "$i" "$zuvak_s" "$script_s" "$ratio"
done
printf 'ratio over %d pairs: min %.2f  median %.2f  max %.2f (target: median <= 1.5)\n' "$pairs" \
  "$(sort -g "$work/ratios" | head -1)" "$(median <"$work/ratios")" "$(sort -g "$work/ratios" | tail -1)"
echo "zuvak stages, median over the runs (seconds):"
# The timer's lines, without colours and padding: "<stage>: <duration>".
for f in "$work"/zuvak*.err; do
  sed 's/\x1b\[[0-9;]*m//g; s/[[:space:]]*$//' "$f" |
    sed -nE 's/.*\] +([A-Za-z]+|time elapsed): ([0-9.]+(ms|s|m[0-9.]+s))$/\1 \2/p'
done >"$work/stages"
for st in $(awk '!seen[$1]++ {print $1}' "$work/stages" | grep -v '^time$'); do
  printf '  %-20s %6.1f\n' "$st" "$(awk -v s="$st" '$1 == s {print $2}' "$work/stages" | seconds | median)"
done
printf '  %-20s %6.1f\n' total "$(awk '$1 == "time" {print $3}' "$work/stages" | seconds | median)"
