# Sourced by the end-to-end scripts. The programs never end by a signal, so a script whose program
# died of one fails at once, even where it only asked for a failure.
# crash_guard STATUS [SIGNAL]: STATUS as the shell gave it (128 plus the signal after a death by one:
# 134 after an abort, 139 after a segmentation fault); SIGNAL, the number of one the script sent.
crash_guard() {
  local rc="$1" sent="${2:-0}"
  ((rc > 128 && rc <= 128 + 64 && rc != 128 + sent)) || return 0
  echo "FAIL: the program died of signal $((rc - 128)) ($(kill -l "$((rc - 128))" 2>/dev/null)):" \
    "status $rc; its last output:" >&2
  printf '%s\n' "${out:-}" "${err:-}" "${tty:-}" | tail -n 20 >&2
  exit 1
}
