#!/usr/bin/env bash
# The release programs bring their libraries with them: zuvak needs nothing from the system but
# the C library (libc, libm on first use, the loader and the kernel's vDSO), davido not even that. A library
# that has no static form must not slip back in as a shared one.
set -euo pipefail
zuvak="$1" davido="$2"
fail() { echo "FAIL: $*" >&2; exit 1; }
allowed='^(libc\.so\.6|libm\.so\.6|ld-linux[-a-z0-9_.]*\.so\.[0-9]+|linux-vdso\.so\.1|linux-gate\.so\.1)$'

needed="$(readelf -d "$zuvak" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')"
[ -n "$needed" ] || fail "zuvak names no shared library: is it still dynamic? $(readelf -d "$zuvak" | head -3)"
extra="$(printf '%s\n' "$needed" | grep -Ev "$allowed" || true)"
[ -z "$extra" ] || fail "zuvak needs $(tr "\n" " " <<<"$extra")"
# On x86-64 libm is loaded on first use: a start that maps it pays a tenth more. A new math
# function called from zuvak's code or libraries belongs in app/libm_on_demand.cpp.
if [ "$(uname -m)" = x86_64 ] && grep -q '^libm\.so' <<<"$needed"; then
  libm="$(ldconfig -p | awk '/libm\.so\.6 .*x86-64/ { print $NF; exit }')"
  calls="$(comm -12 <(nm -D --undefined-only "$zuvak" | awk '{ sub(/@.*/, "", $2); print $2 }' | sort -u) \
    <(nm -D --defined-only "$libm" | awk '{ sub(/@.*/, "", $3); print $3 }' | sort -u) | tr '\n' ' ')"
  fail "zuvak needs libm at start, for: $calls"
fi
# ldd also shows what those libraries pull in.
loaded="$(ldd "$zuvak" | awk '{ print $1 }' | sed 's|.*/||')"
extra="$(printf '%s\n' "$loaded" | grep -Ev "$allowed" || true)"
[ -z "$extra" ] || fail "zuvak loads $(tr "\n" " " <<<"$extra")"

if readelf -d "$davido" | grep -q '(NEEDED)'; then
  fail "davido needs $(readelf -d "$davido" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | tr '\n' ' ')"
fi
readelf -l "$davido" | grep -q 'INTERP' && fail "davido asks for a program interpreter"
echo ok
