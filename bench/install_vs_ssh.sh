#!/usr/bin/env bash
# By hand, as root, on a release build: times `zuvak install` of a primary, a standby and a
# cascade standby on the three test hosts against a plain script that does the same database
# steps over ssh on the same hosts (user and limits, upload, unpack, gs_initdb, gs_guc, start,
# builds, password). The two alternate over N pairs (zuvak first in odd pairs, the script first
# in even ones), the hosts cleaned after each run; prints every pair, min/median/max of the paired
# ratios (zuvak / script; target: median within 1.3) and the median of zuvak's stage timers.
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
# HOSTS_ENV=<a group's hosts.env> runs on the hosts of a fleet already up instead.
if [ -z "${HOSTS_ENV:-}" ]; then
  "$harness/hosts" up 3 >/dev/null
  HOSTS_ENV=/var/lib/zuvak-test-hosts/hosts.env
fi
# shellcheck disable=SC1090
. "$HOSTS_ENV"
export ZUVAK_TEST_HOSTS_GROUP="$ZT_GROUP"
[ "$ZT_MODE" = containers ] || { echo "test hosts unavailable: $ZT_REASON" >&2; exit 1; }

work="$(mktemp -d)"
export ZUVAK_NO_CHECK_VERSION=true LANG=C
export HARNESS="$harness"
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
  collect_guc
  clean_install $user $base $hosts
}

# ---------------------------------------------------------------- the script
# The same database steps as the install, in its layout (tool, app, data, log and tmp directories
# under the base directory): the user with the install's limits, the package uploaded and its
# collection, OM and kernel archives unpacked, gs_initdb, gs_guc with exactly the parameters and
# access rules the install gave each host (read from the stand-in's log after each install run),
# start, the builds and the password.
ssh_to() { ssh -F "$ZT_SSH_CONFIG" -o BatchMode=yes "$@"; }
as_user() {  # host, commands as the database user with its environment
  printf '. ~/.env\n%s\n' "$2" | ssh_to "$1" "su - $user -c bash"
}
# The install's own gs_guc calls, one shell-quoted argument list a line per host; the install runs
# first in the first pair.
collect_guc() {
  local h
  for h in $hosts; do
    ssh_to "$h" "cat /home/$user/.standin/*/standin.log" | python3 -c '
import json, shlex, sys
for line in sys.stdin:
    _, sep, given = line.partition("] set ")
    if sep:
        a = json.loads(given)
        print(" ".join(shlex.quote(x) for k in "ch" for v in a[k] for x in ("-" + k, v)))' \
      >"$work/guc-$h.new"
    [ -s "$work/guc-$h.new" ] || { echo "no gs_guc call of the install found on $h" >&2; exit 1; }
    mv "$work/guc-$h.new" "$work/guc-$h"
  done
}
limits() {  # the install's eight lines, soft and hard
  local kind item
  for kind in hard soft; do
    for item in as:unlimited nofile:1000000 nproc:unlimited stack:unlimited; do
      printf '%s\t%s\t%s\t%s  # zuvak added\n' "$user" "$kind" "${item%:*}" "${item#*:}"
    done
  done
}
prepare() {  # host: user, limits, directories, upload, unpack, initdb
  local h=$1 kernel=VyxDB-5.0.6-Debian12-x86_64-64bit
  # The install's node name: dn_ and every instance's number, from the parameters it set.
  local nodename
  nodename="dn_$(grep -ho "application_name=[^ ]*dn_[0-9]*" "$work"/guc-host* | grep -o "[0-9]*$" |
    sort | paste -sd_)"
  ssh_to "$h" "useradd -m -s /bin/bash $user && printf '%s\\n' '$(limits)' >>/etc/security/limits.conf &&
    mkdir -p $base && chown $user: $base"
  ssh_to "$h" "cat >/tmp/ztbench.tgz && chown $user: /tmp/ztbench.tgz" <"$pkg"
  ssh_to "$h" "cat >/home/$user/.env && chown $user: /home/$user/.env" <<ENV
export GAUSSHOME=$base/app PGDATA=$base/data PGHOST=$base/tmp PGPORT=$port
export PATH=\$GAUSSHOME/bin:\$PATH LD_LIBRARY_PATH=\$GAUSSHOME/lib
ENV
  local dn
  dn=$(grep -o "application_name=[^ ]*dn_[0-9]*" "$work/guc-$h" | grep -o "dn_[0-9]*$")
  as_user "$h" "umask 077 && mkdir -p $base/tool/zuvak_tool/bin $base/app $base/data $base/tmp &&
    mkdir -p $base/log/gs_profile $base/log/bin $base/log/pg_log/$dn $base/log/pg_audit/$dn &&
    tar -xf /tmp/ztbench.tgz -C $base/tool && rm /tmp/ztbench.tgz &&
    tar -xf $base/tool/$kernel-om.tar.gz -C $base/tool &&
    tar -xf $base/tool/$kernel.tar.gz -C $base/app &&
    printf '%s\n' '$password' >$base/tmp/pw &&
    gs_initdb --nodename $nodename --no-locale --encoding=UTF-8 -D \$PGDATA --pwpasswd \"\$(cat $base/tmp/pw)\" >/dev/null &&
    rm $base/tmp/pw"
}
configure() {  # host: the install's gs_guc calls, parameters then access rules
  local h=$1 args cmds=""
  while IFS= read -r args; do
    cmds+="gs_guc set -D \$PGDATA $args >/dev/null && "
  done <"$work/guc-$h"
  as_user "$h" "${cmds}true"
}
run_script() {  # prints the seconds taken
  local start
  start=$(date +%s.%N)
  for h in $hosts; do prepare "$h" & done
  wait
  for h in $hosts; do configure "$h" & done
  wait
  as_user host1 "gs_ctl start -D \$PGDATA -M primary -t 600 >/dev/null" &
  as_user host2 "gs_ctl start -D \$PGDATA -M standby -t 600 >/dev/null" &
  as_user host3 "gs_ctl start -D \$PGDATA -M cascade_standby -t 600 >/dev/null" &
  wait
  as_user host2 "gs_ctl build -D \$PGDATA -b full -M standby >/dev/null"
  as_user host3 "gs_ctl build -D \$PGDATA -b full -M cascade_standby >/dev/null"
  # The statement in the remote script itself: standard input there is the script.
  as_user host1 "gsql -d postgres -p $port -v ON_ERROR_STOP=1 >/dev/null <<'SQL'
ALTER ROLE $user PASSWORD '$password';
SQL"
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
printf 'ratio over %d pairs: min %.2f  median %.2f  max %.2f (target: median <= 1.3)\n' "$pairs" \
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
