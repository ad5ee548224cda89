#!/usr/bin/env bash
# The davido images of the other processors that the release zuvak carries: each is a static
# program of its processor, prints zuvak's version and commit (run under qemu) and is embedded
# byte for byte; gen-davido writes the arm64 one out.
set -euo pipefail
zuvak="$(realpath "$1")" cross="$2"  # cross: the release build's folder of cross builds
fail() { echo "FAIL: $*" >&2; exit 1; }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

version="$("$zuvak" version)"
want_version="$(sed -n 's/^ZUVAK Version:\t//p' <<<"$version")"
want_hash="$(sed -n 's/^Git Hash:\t//p' <<<"$version")"
[ -n "$want_version" ] && [ -n "$want_hash" ] || fail "zuvak version: $version"

# image name : readelf's machine : qemu's name : byte order
for spec in arm64:AArch64:aarch64:little ppc64le:PowerPC64:ppc64le:little \
  ppc64:PowerPC64:ppc64:big; do
  IFS=: read -r arch machine qemu order <<<"$spec"
  image="$cross/$arch/app/davido"
  [ -s "$image" ] || fail "no $arch image at $image"
  header="$(readelf -h "$image")"
  grep -Eq "^ *Machine: *$machine\$" <<<"$header" || fail "$arch machine: $header"
  grep -Eq "^ *Data: .*, $order endian\$" <<<"$header" || fail "$arch byte order: $header"
  if readelf -d "$image" | grep -q '(NEEDED)'; then
    fail "$arch image needs $(readelf -d "$image" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')"
  fi
  out="$(env -u GAUSSHOME "qemu-$qemu-static" "$image" --version)"
  [[ "$(head -1 <<<"$out")" == $'DAVIDO Version:\t'"$want_version" ]] || fail "$arch: $out"
  grep -qx $'Git Hash:\t'"$want_hash" <<<"$out" || fail "$arch commit: $out"
  grep -qx $'OS/Arch:\tlinux/'"$arch" <<<"$out" || fail "$arch OS/Arch: $out"
  python3 - "$zuvak" "$image" <<'PY' || fail "zuvak does not carry the $arch image"
import sys
sys.exit(0 if open(sys.argv[2], "rb").read() in open(sys.argv[1], "rb").read() else 1)
PY
done

# gen-davido writes the image with mode 0777 less the umask.
(cd "$tmp" && umask 077 && "$zuvak" gen-davido --arch arm64 >/dev/null)
cmp -s "$tmp/davido" "$cross/arm64/app/davido" || fail "gen-davido --arch arm64 wrote other bytes"
[ "$(stat -c %a "$tmp/davido")" = 700 ] || fail "gen-davido mode $(stat -c %a "$tmp/davido")"
# Its --arch takes x86_64 and arm64 only; POWER hosts get their image by their uname -m.
for arch in ppc64le ppc64 riscv64; do
  rc=0
  out="$("$zuvak" gen-davido --arch "$arch" -o "$tmp/none" 2>&1)" || rc=$?
  [ "$rc" -ne 0 ] && grep -qF "arch only support [x86_64 arm64]" <<<"$out" ||
    fail "gen-davido --arch $arch: rc=$rc $out"
done
echo ok
