# Sourced by the end-to-end scripts that install a cluster on the test hosts: reads the fleet's
# file (or skips), makes a work directory and a metadata home with the hosts' OS profile, and
# offers fail, on (a command on a host as root), a scrambled password, a test package and
# install_cluster. Needs `here` (the scripts' directory) set.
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

work="$(mktemp -d)"
export ZUVAK_HOME="$work/home" ZUVAK_NO_CHECK_VERSION=true LANG=C ZUVAK_SSH_CONNECT_TIMEOUT=5s
unset ZUVAK_EXPERIMENTAL LC_ALL LC_MESSAGES
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
on() { "$harness/hosts" exec "$@"; }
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
# Runs the program in a pseudo-terminal answering its prompts (pty_drive.py); sets rc and tty
# (carriage returns and colours removed).
drive() {  # prompt answer ... -- program args...
  "$here/pty_drive.py" "$@" >"$work/tty" 2>&1
  rc=$?
  tty="$(tr -d '\r' <"$work/tty" | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g')"
}
