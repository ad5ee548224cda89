# Sourced by the end-to-end scripts on the test hosts: reads the file of the group of hosts the run
# was given (or skips, or fails where the hosts must run), makes a work directory with its own metadata home, and offers fail,
# on (a command on a host as root), as (a script as a database user), sql and crash_guard. Needs
# `here` (the scripts' directory) set.
harness="$here/../harness"
# shellcheck disable=SC1091
. "$here/crash_guard.sh"
hosts_file="$("$harness/hosts" file)" || { echo "FAIL: no hosts file for this run's group"; exit 1; }
no_hosts() {
  if [ "${ZUVAK_TEST_REQUIRE_SSH:-}" = 1 ]; then echo "FAIL: $1" >&2; exit 1; fi
  echo "SKIP: $1"; exit 77
}
[ -r "$hosts_file" ] || no_hosts "no hosts file at $hosts_file"
# shellcheck disable=SC1090
. "$hosts_file"
[ "${ZT_MODE:-}" = containers ] || no_hosts "test hosts run in ${ZT_MODE:-no} mode"
echo "== test hosts: group ${ZT_GROUP:-1} ($hosts_file)"

work="$(mktemp -d)"
export ZUVAK_HOME="$work/home" ZUVAK_NO_CHECK_VERSION=true LANG=C ZUVAK_SSH_CONNECT_TIMEOUT=5s
unset ZUVAK_EXPERIMENTAL LC_ALL LC_MESSAGES
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
on() { "$harness/hosts" exec "$@"; }
as() {  # database user, host, script run with the user's environment
  printf '. ~/.zuvak_vyxdb_env\n%s\n' "$3" | on "$2" "su - $1 -c bash"
}
sql() {  # user, port, host, statement: rows unaligned
  as "$1" "$3" "gsql -d postgres -p $2 -t -A -c \"$4\""
}
# A primary on host1, a standby on host2 and a cascade on host3 under it, reached through host1's
# jump address; the fleet's sudo user logs in and $scrambled is the database password.
three_node_topology() {  # name user port base [extra global lines]
  cat <<YAML
global:
  cluster_name: $1
  user: $2
  db_password: $scrambled
  db_port: $3
  base_dir: $4
${5:-}
  ssh_option:
    user: $ZT_SUDO_NOPASS_USER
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
      user: $ZT_SUDO_NOPASS_USER
      key_file: $ZT_KEY
      proxy:
        host: $ZT_HOST3_JUMP
        user: $ZT_SUDO_NOPASS_USER
        key_file: $ZT_KEY
YAML
}
