#!/usr/bin/env bash
# Start-up cost of `zuvak -h` against /bin/true, whole processes run in turn (zuvak, true, zuvak,
# true, ...): each pair's ratio is taken on the same machine state, so a drifting load moves both.
# Prints the median of the pair ratios (target: at most 2) with the load at the start. By hand only,
# on a release build: bench/startup.sh [build/release/app/zuvak] [pairs]
set -euo pipefail
zuvak="${1:-build/release/app/zuvak}"
pairs="${2:-${PAIRS:-101}}"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export ZUVAK_HOME="$home" ZUVAK_NO_CHECK_VERSION=true
# The first run sets up the metadata home, which later runs only read.
"$zuvak" -h >/dev/null
echo "load: $(uptime | sed 's/.*load average: //')"
python3 - "$zuvak" "$pairs" <<'PY'
import os, statistics, sys, time
exe, pairs = sys.argv[1], int(sys.argv[2])
devnull = os.open(os.devnull, os.O_WRONLY)

def run(argv):
    t = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1)])
    _, status = os.waitpid(pid, 0)
    took = time.perf_counter() - t
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(argv)} failed")
    return took * 1000

for _ in range(3):  # warm the page cache for both
    run([exe, "-h"]); run(["/bin/true"])
a, b, ratios = [], [], []
for _ in range(pairs):
    ta = run([exe, "-h"])
    tb = run(["/bin/true"])
    a.append(ta); b.append(tb); ratios.append(ta / tb)
q = statistics.quantiles(ratios, n=4)
print(f"zuvak -h:  median {statistics.median(a):.2f} ms (min {min(a):.2f})")
print(f"/bin/true: median {statistics.median(b):.2f} ms (min {min(b):.2f})")
print(f"ratio zuvak/true over {pairs} pairs: median {statistics.median(ratios):.2f} "
      f"(quartiles {q[0]:.2f}-{q[2]:.2f}; target <= 2)")
PY
