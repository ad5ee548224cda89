#!/usr/bin/env bash
# A run that ends while a connection is still being made exits with its own status, never by a
# signal and never hanging. collect over two hosts, one that answers over SSH and one whose port
# refuses, fails naming the refusing host: fifty runs, each exits 1 within 20 s. Then fifty runs
# over the answering host with a key it does not take, each given one SIGINT at a random moment
# after the program has started: 130, or 1 where the login had failed first.
set -uo pipefail
zuvak="$1"
runs="${2:-50}"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck disable=SC1091
. "$here/fleet_lib.sh"
trap 'rm -rf "$work"' EXIT

ssh-keygen -q -t ed25519 -N '' -f "$work/stranger" || exit 1
topology() {  # key, servers as "address:port"...
  printf 'global:\n  cluster_name: dialexit\n  db_password: Db#Dial-9071\n'
  printf '  ssh_option:\n    user: root\n    key_file: %s\n' "$1"
  printf 'db_servers:\n'
  shift
  local role=primary s
  for s in "$@"; do
    printf '  - host: %s\n    role: %s\n    ssh_option:\n      port: %s\n' "${s%:*}" "$role" "${s#*:}"
    role=standby
  done
}
# Nothing listens on port 1 of host2: the connection is refused at once.
topology "$ZT_KEY" "$ZT_HOST1_ADDR:22" "$ZT_HOST2_ADDR:1" >"$work/two.yml"
topology "$work/stranger" "$ZT_HOST1_ADDR:22" >"$work/one.yml"
mkdir -p "$work/run"

# The runs are started from Python, which tells an exit status from a death by a signal.
python3 - "$zuvak" "$runs" "$work" "$ZT_HOST1_ADDR" "$ZT_HOST2_ADDR" <<'PY'
import os, random, signal, subprocess, sys, time

zuvak, runs, work, answering, refusing = sys.argv[1], int(sys.argv[2]), *sys.argv[3:6]
zuvak = os.path.abspath(zuvak)
failures = []

def blocks_sigint(pid):
    """Whether the program has started: it blocks SIGINT before anything else."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigBlk:"):
                    return int(line.split()[1], 16) & (1 << (signal.SIGINT - 1)) != 0
    except OSError:
        pass
    return False

def collect(topology, sigint_after=None):
    """One run: its status (negative: the signal that ended it; None: it hung), its output and
    the seconds from its start until it blocked SIGINT."""
    with open(os.path.join(work, "out"), "w+") as out:
        start = time.monotonic()
        p = subprocess.Popen([zuvak, "--disable-debug-log", "collect", "-f", topology],
                             cwd=os.path.join(work, "run"), stdin=subprocess.DEVNULL,
                             stdout=out, stderr=subprocess.STDOUT)
        while p.poll() is None and not blocks_sigint(p.pid):
            time.sleep(0.0005)
        started = time.monotonic() - start
        if sigint_after is not None:
            time.sleep(sigint_after)
            p.send_signal(signal.SIGINT)
        try:
            rc = p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            rc = None
        out.seek(0)
        return rc, out.read(), started

def check(what, rc, text, allowed, names):
    if rc in allowed and names in text:
        return
    said = "hung" if rc is None else (
        "died of " + signal.Signals(-rc).name if rc < 0 else "exited %d" % rc)
    failures.append("%s: %s\n%s" % (what, said, "\n".join(text.splitlines()[-5:])))

two, one = os.path.join(work, "two.yml"), os.path.join(work, "one.yml")
print("== an answering host and a refusing port, %d runs" % runs, flush=True)
for i in range(runs):
    rc, text, _ = collect(two)
    check("run %d" % (i + 1), rc, text, (1,), refusing)

print("== one SIGINT while the answering host is dialled, %d runs" % runs, flush=True)
# How long a run goes on after it has started until the login fails: the signals spread over it.
start = time.monotonic()
rc, text, started = collect(one)
took = time.monotonic() - start - started
check("the refused login", rc, text, (1,), answering)
interrupted = 0
for i in range(runs):
    delay = random.uniform(0, took)
    rc, text, _ = collect(one, delay)
    check("SIGINT %.3f s after the start" % delay, rc, text, (1, 130), "")
    interrupted += rc == 130
print("%d of %d runs ended by the signal (%.3f s from the start to the refused login)" %
      (interrupted, runs, took))
if os.listdir(os.path.join(work, "run")):
    failures.append("files left: %s" % os.listdir(os.path.join(work, "run")))
for f in failures:
    print("FAIL: " + f, file=sys.stderr)
sys.exit(1 if failures else 0)
PY
status=$?
[ "$status" -eq 0 ] && echo PASS
exit "$status"
