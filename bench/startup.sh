#!/usr/bin/env bash
# Start-up time of `zuvak --help`, whole process, median of many runs (target: under 10 ms on the
# development machine). Run by hand on a release build: bench/startup.sh build/release/app/zuvak
set -euo pipefail
zuvak="${1:-build/release/app/zuvak}"
runs="${RUNS:-101}"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export ZUVAK_HOME="$home" ZUVAK_NO_CHECK_VERSION=true
"$zuvak" --help >/dev/null
python3 - "$zuvak" "$runs" <<'PY'
import statistics, subprocess, sys, time
exe, runs = sys.argv[1], int(sys.argv[2])
times = []
for _ in range(runs):
    t = time.perf_counter()
    subprocess.run([exe, "--help"], stdout=subprocess.DEVNULL, check=True)
    times.append((time.perf_counter() - t) * 1000)
med = statistics.median(times)
print(f"zuvak --help: median {med:.2f} ms, min {min(times):.2f} ms over {runs} runs (target < 10 ms)")
PY
