#!/usr/bin/env bash
# Time of a scale-out's checks of its file against the number of entries: files of N database
# entries, each run ending at the first login (the hosts sit behind a jump host on a closed
# loopback port), so the time is the decoding, completion and checks of the file. Prints the time
# per entry for each N; about the same figure for every N means the checks grow linearly. By hand
# only, on a release build: bench/scale_out_file.sh [build/release/app/zuvak] [N...]
set -euo pipefail
zuvak="${1:-build/release/app/zuvak}"
shift || true
sizes=("${@:-10000 20000 50000}")
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export ZUVAK_HOME="$work/home" ZUVAK_NO_CHECK_VERSION=true LANG=C
# A port nothing listens on: bound once and given back.
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
mkdir -p "$ZUVAK_HOME/data/bench"
cat >"$ZUVAK_HOME/data/bench/topology.yml" <<EOF
global:
  cluster_name: bench
  user: vyx
  base_dir: /opt/vyx
  ssh_option:
    user: root
    proxy: {host: 127.0.0.1, port: $port, user: root}
db_servers:
  - host: 10.77.1.250
    role: primary
EOF
# shellcheck disable=SC2068
for n in ${sizes[@]}; do
  python3 - "$n" "$work/out.yml" <<'PY'
import sys
n, path = int(sys.argv[1]), sys.argv[2]
with open(path, "w") as f:
    f.write("db_servers:\n")
    for i in range(n):
        f.write(f"  - host: 10.{100 + (i >> 16)}.{(i >> 8) & 255}.{i & 255}\n    user_password: x\n")
PY
  start=$(date +%s.%N)
  "$zuvak" --disable-debug-log --silence cluster -n bench scale-out -c "$work/out.yml" -y \
    >/dev/null 2>&1 </dev/null || true
  end=$(date +%s.%N)
  awk -v n="$n" -v s="$start" -v e="$end" \
    'BEGIN { printf "%6d entries: %6.2f s, %5.1f us per entry\n", n, e - s, (e - s) * 1e6 / n }'
done
