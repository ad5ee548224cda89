#!/usr/bin/env bash
# The release programs bring their libraries with them: zuvak needs nothing from the system but
# the C library (libc, libm, the loader and the kernel's vDSO), davido not even that. A library
# that has no static form must not slip back in as a shared one.
set -euo pipefail
zuvak="$1" davido="$2"
fail() { echo "FAIL: $*" >&2; exit 1; }
allowed='^(libc\.so\.6|libm\.so\.6|ld-linux[-a-z0-9_.]*\.so\.[0-9]+|linux-vdso\.so\.1|linux-gate\.so\.1)$'

needed="$(readelf -d "$zuvak" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')"
[ -n "$needed" ] || fail "zuvak names no shared library: is it still dynamic? $(readelf -d "$zuvak" | head -3)"
extra="$(printf '%s\n' "$needed" | grep -Ev "$allowed" || true)"
[ -z "$extra" ] || fail "zuvak needs $(tr "\n" " " <<<"$extra")"
# ldd also shows what those libraries pull in.
loaded="$(ldd "$zuvak" | awk '{ print $1 }' | sed 's|.*/||')"
extra="$(printf '%s\n' "$loaded" | grep -Ev "$allowed" || true)"
[ -z "$extra" ] || fail "zuvak loads $(tr "\n" " " <<<"$extra")"

if readelf -d "$davido" | grep -q '(NEEDED)'; then
  fail "davido needs $(readelf -d "$davido" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | tr '\n' ' ')"
fi
readelf -l "$davido" | grep -q 'INTERP' && fail "davido asks for a program interpreter"
echo ok
