# Helpers shared by the harness smoke tests (sourced, not run).

passed=0 failed=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  local out t=$SECONDS
  if out=$("$@" 2>&1); then
    passed=$((passed + 1)); echo "ok   $what ($((SECONDS - t))s)"
  else
    failed=$((failed + 1)); echo "FAIL $what ($((SECONDS - t))s)"
    [[ -n $out ]] && sed 's/^/     /' <<<"$out"
  fi
  return 0
}
refute() { ! "$@"; }
finish() {
  echo "$passed passed, $failed failed"
  (( failed == 0 ))
}

# with_password PASSWORD ssh ARGS...: answers ssh's password prompt without a
# terminal, through an askpass helper that reads the secret from the
# environment. PASSWORD_OPTS keep ssh from trying keys first.
PASSWORD_OPTS=(-o PubkeyAuthentication=no -o PreferredAuthentications=password,keyboard-interactive
               -o NumberOfPasswordPrompts=1)
ASKPASS=$(mktemp)
trap 'rm -f "$ASKPASS"' EXIT
printf '#!/bin/sh\nprintf "%%s\\n" "$ZT_ASKPASS_SECRET"\n' >"$ASKPASS"
chmod 700 "$ASKPASS"
with_password() {
  local pw=$1; shift
  ZT_ASKPASS_SECRET=$pw SSH_ASKPASS=$ASKPASS SSH_ASKPASS_REQUIRE=force DISPLAY=none "$@" </dev/null
}
