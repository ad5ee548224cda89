# Sourced by the end-to-end scripts that install a cluster on the test hosts: fleet_lib.sh, the
# hosts' OS profile in the metadata home, a scrambled password, a test package and
# install_cluster. Needs `here` (the scripts' directory) set.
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
# Runs the program in a pseudo-terminal answering its prompts (pty_drive.py); sets rc and tty
# (carriage returns and colours removed).
drive() {  # prompt answer ... -- program args...
  "$here/pty_drive.py" "$@" >"$work/tty" 2>&1
  rc=$?
  tty="$(tr -d '\r' <"$work/tty" | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g')"
}
