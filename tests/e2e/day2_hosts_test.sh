#!/usr/bin/env bash
# The day-2 scripts on one three-node cluster installed once on the test hosts (primary on host1,
# standby on host2, cascade standby on host3 behind host1): exec and cluster shell, the cluster's
# operations, then its role changes. Each leaves the cluster in its layout for the next; the
# cluster goes at the end.
set -uo pipefail
zuvak="$1"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck disable=SC1091
. "$here/hosts_lib.sh"
hosts="host1 host2 host3"
export ZT_DAY2_NAME=ztday2 ZT_DAY2_USER=ztday2 ZT_DAY2_PORT=28400 ZT_DAY2_BASE=/data/ztday2
export ZT_DAY2_HOME="$ZUVAK_HOME"
trap 'clean_install "$ZT_DAY2_USER" "$ZT_DAY2_BASE" $hosts; rm -rf "$work"' EXIT
three_node_topology "$ZT_DAY2_NAME" "$ZT_DAY2_USER" "$ZT_DAY2_PORT" "$ZT_DAY2_BASE" >"$work/topology.yml"

echo "== $SECONDS s: install"
install_cluster "$work/topology.yml"
for script in shell_exec cluster_ops cluster_roles; do
  echo "== $SECONDS s: $script"
  "$here/${script}_hosts_test.sh" "$zuvak" || fail "$script"
done
echo "== $SECONDS s: done"
[ "$failures" -eq 0 ] && echo PASS
exit $((failures > 0))
