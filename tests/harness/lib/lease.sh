# Leases on a shared fixture (sourced). A lease names the process that took
# the fixture for its run: CTest runs a fixture's setup and cleanup tests as
# its own children, so the parent process stands for the run. A lease whose
# process is gone counts for nothing. Needs LEASES set to a folder.

proc_start() {  # start time of a process, which tells a reused PID apart
  local stat
  read -r stat 2>/dev/null </proc/"$1"/stat || return 1
  stat=${stat##*) }
  set -- $stat
  echo "${20}"
}
my_lease() { echo "$PPID-$(proc_start "$PPID")"; }
# An orphan (parent now init) stands for no run: its lease would never end.
take_lease() { [[ $PPID == 1 ]] || { mkdir -p "$LEASES" && : >"$LEASES/$(my_lease)"; }; }
drop_lease() { rm -f "$LEASES/$(my_lease)"; }
live_leases() {  # prints the live leases other than ours, drops dead ones
  local f l mine
  mine=$(my_lease)
  for f in "$LEASES"/*; do
    [[ -e $f ]] || continue
    l=${f##*/}
    if [[ $(proc_start "${l%%-*}" 2>/dev/null) == "${l#*-}" ]]; then
      [[ $l == "$mine" ]] || echo "$l"
    else
      rm -f "$f"
    fi
  done
}
