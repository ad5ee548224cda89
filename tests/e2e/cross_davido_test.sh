#!/usr/bin/env bash
# The davido images of the other processors that the release zuvak carries: each is a static
# program of its processor, prints zuvak's version and commit (run under qemu), reads the static
# configurations the project's writer made and refuses what their model refuses, and is embedded
# byte for byte; gen-davido writes the arm64 one out.
set -euo pipefail
zuvak="$(realpath "$1")" cross="$2"  # cross: the release build's folder of cross builds
top="$(cd "$(dirname "$0")/../.." && pwd)"
fail() { echo "FAIL: $*" >&2; exit 1; }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# The writer's files for three nodes without and with the cluster manager, as its unit test pins
# them (a sparse hex listing), each in an installation's bin folder; node 1 (10.0.0.1, not this
# machine) is the one they name as their own, as in a file copied from a peer.
for name in three three-cm; do
  mkdir -p "$tmp/$name/bin" "$tmp/$name/log"
  python3 - "$top/tests/fixtures/static_config/$name.hex" "$tmp/$name/bin/cluster_static_config" <<'PY'
import sys
lines = open(sys.argv[1]).read().splitlines()
data = bytearray(int(lines[0].split()[1]))
for line in lines[1:]:
    offset, hexbytes = line.split(":", 1)
    chunk = bytes.fromhex(hexbytes)
    data[int(offset, 16):int(offset, 16) + len(chunk)] = chunk
open(sys.argv[2], "wb").write(data)
PY
done
# The big-endian image's libraries are built from the newest sources that could be fetched: an
# older one (a mirror without a security update's sources) is said here, in the release checks,
# on every run and not only on the one that built them.
if grep -F "could not be fetched" "$cross/ppc64-libs/VERSIONS" >"$tmp/older" 2>/dev/null; then
  sed 's/^/WARNING: the ppc64 image links older sources than the other images: /' "$tmp/older" >&2
fi
# file : arguments : the refusal, printed on standard output with status 1
refusals=(
  "three:stop -m smart:stop mode must be one of [immediate fast]"
  "three:failover:ip '10.0.0.1' is not local host"
  "three-cm:start:couldn't use this subcommand due to cm installed"
)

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
  for refusal in "${refusals[@]}"; do
    IFS=: read -r name args want <<<"$refusal"
    rc=0
    # shellcheck disable=SC2086
    out="$(GAUSSHOME="$tmp/$name" GAUSSLOG="$tmp/$name/log" GPHOME="$tmp/$name" PGHOST="$tmp" \
      "qemu-$qemu-static" "$image" $args 2>&1)" || rc=$?
    [ "$rc" = 1 ] && [ "$out" = "$want" ] || fail "$arch davido $args ($name): rc=$rc $out"
  done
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
