# Sourced by the end-to-end scripts that install a cluster on the test hosts: fleet_lib.sh, the
# hosts' OS profile in the metadata home, a scrambled password, a test package, install_cluster
# and helpers that read an installed cluster. Needs `here` (the scripts' directory) set; the
# helpers that go over every host need `hosts` ("host1 host2 host3").
# shellcheck disable=SC1091
. "$here/fleet_lib.sh"
HARNESS="$harness"
# shellcheck disable=SC1091
. "$harness/lib/install_clean.sh"
mkdir -p "$ZUVAK_HOME/profile/os"
cp "$here/../fixtures/profile/os/debian12-x86_64.yaml" "$ZUVAK_HOME/profile/os/"
"$harness/mkpkg" -o "$work/pkgs" vyxdb-5.0.6.tar.gz >/dev/null || { echo "FAIL: mkpkg"; exit 1; }
scrambled="$("$zuvak" encrypt "Zt_$(head -c 5 /dev/urandom | od -An -tx1 | tr -d ' \n')" |
  sed 's/^[^:]*: //')"

# Installs the topology file; the run ends when the install fails.
install_cluster() {  # topology file
  "$zuvak" install -f "$1" -y --skip-check-os -p "$work/pkgs/vyxdb-5.0.6.tar.gz" \
    >"$work/install.out" 2>"$work/install.err" || {
    fail "install: $(tail -20 "$work/install.err")"
    exit 1
  }
}
# The three-node cluster of a day-2 script (three_node_topology in $work/topology.yml). Under CTest
# (ZT_DAY2_SHARED=1) the day-2 scripts share one per group of hosts, kept beside the group's hosts
# file: the first script there installs it, the next reuse it while it runs in its layout (each
# leaves the roles as it found them), and a script that fails drops it, so the next installs
# afresh. A script run alone installs and removes its own. Sets name, user, port and base.
day2_cluster() {  # name user port base
  if [ "${ZT_DAY2_SHARED:-}" = 1 ]; then
    name=ztday2 user=ztday2 port=28400 base=/data/ztday2
    day2_dir="$(dirname "$hosts_file")/day2"
    mkdir -p "$day2_dir"
    # CTest gives a group to one test at a time; the lock covers runs by hand beside it.
    exec {day2_lock}>"$day2_dir/lock"
    flock "$day2_lock"
    export ZUVAK_HOME="$day2_dir/home"
    # A test of the group may have given a host new keys (harness_hosts_smoke rekeys the last
    # host): the stored cluster and the keys its home and its users recorded are dropped.
    if ! cmp -s "$ZT_KNOWN_HOSTS" "$day2_dir/known_hosts"; then
      rm -f "$day2_dir/ready" "$ZUVAK_HOME/known_hosts"
    fi
    # The stored cluster keeps the password it was installed with.
    [ -s "$day2_dir/password" ] || echo "$scrambled" >"$day2_dir/password"
    scrambled="$(cat "$day2_dir/password")"
  else
    name="$1" user="$2" port="$3" base="$4"
  fi
  three_node_topology "$name" "$user" "$port" "$base" >"$work/topology.yml"
}
day2_install() {
  if [ "${ZT_DAY2_SHARED:-}" != 1 ]; then
    install_cluster "$work/topology.yml"
    return
  fi
  if [ -e "$day2_dir/ready" ] &&
    [ "$(hosts="host1 host2 host3" host_roles "$user")" = "host1=Primary host2=Standby host3=Cascade Standby" ]; then
    echo "== the group's day-2 cluster, installed by an earlier script"
    return
  fi
  rm -f "$day2_dir/ready"
  clean_install "$user" "$base" host1 host2 host3
  rm -rf "$ZUVAK_HOME"
  install_cluster "$work/topology.yml"
  cp "$ZT_KNOWN_HOSTS" "$day2_dir/known_hosts"
  touch "$day2_dir/ready"
}
day2_remove() {
  if [ "${ZT_DAY2_SHARED:-}" = 1 ]; then
    [ "$failures" -eq 0 ] || rm -f "$day2_dir/ready"
  else
    clean_install "$user" "$base" host1 host2 host3
  fi
}
# Runs the program; sets rc, out and err.
run() {
  "$zuvak" "$@" >"$work/out" 2>"$work/err" </dev/null
  rc=$?
  out="$(cat "$work/out")"
  err="$(cat "$work/err")"
  crash_guard "$rc"
}
# Runs the program in a pseudo-terminal answering its prompts (pty_drive.py); sets rc and tty
# (carriage returns and colours removed).
drive() {  # prompt answer ... -- program args...
  "$here/pty_drive.py" "$@" >"$work/tty" 2>&1
  rc=$?
  tty="$(tr -d '\r' <"$work/tty" | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g')"
  # A Ctrl-C typed as an answer sends SIGINT.
  local sent=0
  [[ "$*" == *$'\x03'* ]] && sent=2
  crash_guard "$rc" "$sent"
}
# The role gs_ctl reports on each host of $hosts, as "host1=Primary host2=... host3=...".
host_roles() {  # user
  local h r line=""
  for h in $hosts; do
    r="$(as "$1" "$h" 'gs_ctl query | sed -n "s/^[[:space:]]*local_role[[:space:]]*: //p" | head -1')"
    line+="$h=$r "
  done
  echo "${line% }"
}
# Host, role and upstream of each stored db server, one a line.
stored_roles() {  # cluster
  awk '/^[^ #-]/ { db = /^db_servers:/; next }
    !db { next }
    /^ *- / { if (h != "") print h, r, u; h = r = u = ""; ind = index($0, "-") + 1; sub(/- /, "  ") }
    { match($0, /^ */); if (RLENGTH != ind) next
      k = substr($0, ind + 1); v = k; sub(/:.*/, "", k); sub(/^[^:]*: */, "", v); gsub(/["'"'"']/, "", v)
      if (k == "host") h = v; else if (k == "role") r = v; else if (k == "upstream_host") u = v }
    END { if (h != "") print h, r, u }' "$ZUVAK_HOME/data/$1/topology.yml" | sed 's/ *$//'
}
# Runs a command that must be refused: it fails with `want` in its output and leaves what the
# state function prints as it was. Needs the script's `run` (setting rc, out and err).
refused_unchanged() {  # state-function label want args...
  local state="$1" label="$2" want="$3" before
  shift 3
  before="$("$state")"
  run "$@"
  [ "$rc" -ne 0 ] && [[ "$err$out" == *"$want"* ]] || fail "$label: rc=$rc want '$want': $(tail -5 <<<"$err$out")"
  [ "$("$state")" = "$before" ] || fail "$label: hosts changed: $(diff <(echo "$before") <("$state"))"
}
# A row written on the primary's host is read on the others of $hosts.
rows_reach() {  # user port primary-host value
  local h got
  sql "$1" "$2" "$3" "create table if not exists zt_rows(v text); delete from zt_rows where v = '$4'; insert into zt_rows values ('$4')" \
    >/dev/null 2>&1 || { fail "rows $4: write on $3"; return; }
  for h in $hosts; do
    [ "$h" = "$3" ] && continue
    got=
    for _ in $(seq 100); do
      got="$(sql "$1" "$2" "$h" "select v from zt_rows where v = '$4'" 2>/dev/null)"
      [ "$got" = "$4" ] && break
      sleep 0.3
    done
    [ "$got" = "$4" ] || fail "rows $4: $h reads '$got'"
  done
}
