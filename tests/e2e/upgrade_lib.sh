# Sourced by the upgrade scripts after hosts_lib.sh: readers of the state file and checks of a
# cluster after an upgrade, a rollback or a commit. Needs `hosts` ("host1 host2 host3").
meta_of() { cat "$ZUVAK_HOME/data/$1/tmp/upgrade/.upgrade.meta" 2>/dev/null; }
steps_of() {  # cluster: the recorded steps, blank-separated
  meta_of "$1" | grep -o '"cur_step":[0-9]*' | cut -d: -f2 | tr '\n' ' ' | sed 's/ $//'
}
guc() {  # user host parameter: its value as the server takes it, unquoted
  as "$1" "$2" "gs_guc check -D \$PGDATA -c $3" | sed -n "s/^$3=//p" | tr -d "'"
}
# Every instance reads the row written before the upgrade.
rows_everywhere() {  # label user port value
  local h got
  for h in $hosts; do
    got="$(sql "$2" "$3" "$h" "select v from zt_rows where v = '$4'" 2>/dev/null)"
    [ "$got" = "$4" ] || fail "$1: $h reads '$got'"
  done
}
status_of() {  # cluster: sets out; the run must succeed
  run cluster -n "$1" status
  [ "$rc" -eq 0 ] || fail "$1 status: rc=$rc $err"
}
# A rolled back (or committed) cluster: the old software and version record, Normal, writable,
# upgrade mode 0, the earlier rows and a new one on every instance, no trace of the upgrade.
back_to() {  # label cluster user port base version row
  local label="$1" name="$2" user="$3" port="$4" base="$5" version="$6" h v
  for h in $hosts; do
    v="$(as "$user" "$h" 'gs_ctl --version')"
    [[ "$v" == *"$version"* ]] || fail "$label: $h gs_ctl --version: $v"
    on "$h" "test ! -e $base/tmp/upgrade && test ! -e $base/app.bak" ||
      fail "$label: $h keeps an upgrade directory or app.bak"
  done
  grep -q "^version: $version" "$ZUVAK_HOME/data/$name/version.yml" ||
    fail "$label: version.yml: $(grep '^version' "$ZUVAK_HOME/data/$name/version.yml")"
  [ ! -e "$ZUVAK_HOME/data/$name/tmp/upgrade" ] || fail "$label: local upgrade directory left"
  status_of "$name"
  grep -q 'cluster_state.*Normal' <<<"$out" || fail "$label: not Normal: $out"
  [ "$(guc "$user" host1 upgrade_mode)" = 0 ] || fail "$label: upgrade_mode $(guc "$user" host1 upgrade_mode)"
  [ "$(guc "$user" host1 support_extended_features)" != on ] || fail "$label: support_extended_features on"
  [ "$(sql "$user" "$port" host1 "show default_transaction_read_only")" = off ] || fail "$label: read-only"
  rows_reach "$user" "$port" host1 "$7"
}
logged_by() {  # pid file text: waits up to two minutes for the running program to log text
  local _
  for _ in $(seq 240); do
    grep -q "$3" "$2" && return 0
    kill -0 "$1" 2>/dev/null || break
    sleep 0.5
  done
  grep -q "$3" "$2"
}
