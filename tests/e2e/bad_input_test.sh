#!/usr/bin/env bash
# zuvak given files that are not what they claim: pipes and devices for topologies, an alias bomb,
# SSH ports that would wrap, a stored topology under another cluster's name, metadata packages
# that lie or expand without bound, stored files that are pipes or devices. Each is refused at once
# with an error naming what is wrong, and the metadata home stays as it was; so are packages,
# archives and keytabs that are pipes. Then signals: a run ended by one ends with 130 and names it,
# also where its work failed host by host, a loop over all clusters stops at it, and a second
# signal ends a run that cannot stop with 130.
set -uo pipefail
zuvak="$1"
# shellcheck disable=SC1091
. "$(dirname "$0")/crash_guard.sh"
work="$(mktemp -d)"
[ -d "$work" ] || exit 1
home="$work/home"
trap 'touch "$work/release"; sleep 0.3; rm -rf "$work"' EXIT
export ZUVAK_HOME="$home" ZUVAK_NO_CHECK_VERSION=true LANG=C
unset ZUVAK_DATA_DIR ZUVAK_CMD_EXECUTE_TIMEOUT ZUVAK_EXPERIMENTAL LC_ALL LC_MESSAGES
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# A run that hangs is killed after a bound far beyond any refusal (status 137).
run() {
  out="$(timeout -s KILL 20 "$zuvak" --disable-debug-log "$@" 2>"$work/err" </dev/null)"
  rc=$?
  err="$(cat "$work/err")"
  crash_guard "$rc"
}
# refused STATUS TEXT WHAT: the last run ended with STATUS and its error holds TEXT.
refused() {
  [ "$rc" -eq "$1" ] && [[ "$err" == *"$2"* ]] || fail "$3: rc=$rc err=$err"
}

# A topology on this machine, logging in as the current user: nothing leaves it.
topology() { # NAME [SSH_PORT]
  cat <<EOF
global:
  cluster_name: $1
  user: vyx
  base_dir: $work/opt
  ssh_option:
    user: $(id -un)
    port: ${2:-22}
db_servers:
  - host: 127.0.0.1
    role: primary
EOF
}
store() { # DIR NAME: a stored topology in the cluster directory DIR naming cluster NAME
  mkdir -p "$home/data/$1"
  topology "$2" >"$home/data/$1/topology.yml"
}
run meta home

echo "== topologies that are no regular files, or too large"
mkfifo "$work/fifo"
run gen-om-xml -f "$work/fifo"
refused 1 "$work/fifo is not a regular file" "topology as a pipe"
run install -y -f /dev/zero
refused 1 "/dev/zero is not a regular file" "topology as /dev/zero"
truncate -s 17M "$work/large.yml"
run gen-om-xml -f "$work/large.yml"
refused 1 "$work/large.yml is larger than 16777216 bytes" "topology of 17 MiB"
# A stored topology that is a pipe: even listing the clusters used to wait for a writer. The
# others are still listed, and the run fails naming it.
mkdir -p "$home/data/piped"
mkfifo "$home/data/piped/topology.yml"
store listed listed
# A stored version: ls asks no host.
printf 'vendor: VyxDB\nversion: 5.0.6\nnumber: "92.920"\ncommit_id: abc\nraw_version: VyxDB 5.0.6\n' \
  >"$home/data/listed/version.yml"
run ls
refused 1 "$home/data/piped/topology.yml is not a regular file" "stored topology as a pipe"
[[ "$err" == "cluster \"piped\": "* ]] || fail "ls beside a pipe: the cluster is not named: $err"
[[ "$out" == *" listed "*"VyxDB 5.0.6"* ]] || fail "ls beside a pipe: the readable cluster is missing: $out"
rm -rf "$home/data/piped" "$home/data/listed"

echo "== an alias bomb"
{
  echo 'a: &a ["lol","lol","lol","lol","lol","lol","lol","lol","lol"]'
  prev=a
  for level in b c d e f g h i; do
    echo "$level: &$level [*$prev,*$prev,*$prev,*$prev,*$prev,*$prev,*$prev,*$prev,*$prev]"
    prev=$level
  done
} >"$work/bomb.yml"
run gen-om-xml -f "$work/bomb.yml"
refused 1 "aliases expand the document beyond" "alias bomb"

echo "== SSH ports that would wrap"
for port in 65536 65558 -1; do
  topology wrap "$port" >"$work/port.yml"
  run gen-om-xml -f "$work/port.yml" -o "$work"
  refused 127 "[ZUVAK-4051] invalid ssh port '$port', should between 1~65535" \
    "ssh port $port"
done
ls "$work"/*.xml >/dev/null 2>&1 && fail "an XML file was written"

echo "== a stored topology under another cluster's name"
store c1 c1
store c2 c1
cp "$home/data/c1/topology.yml" "$work/c1.before"
run cluster -n c2 status
refused 1 "topology $home/data/c2/topology.yml names cluster \"c1\", not \"c2\" of its directory" \
  "status of c2"
cmp -s "$work/c1.before" "$home/data/c1/topology.yml" || fail "c1's topology was rewritten"
rm -rf "$home/data/c1" "$home/data/c2"

echo "== metadata packages that lie or expand"
package() { # NAME DIR...: a gzip package of the directories under $work/pkg
  tar -czf "$work/$1" -C "$work/pkg" "${@:2}"
}
mkdir -p "$work/pkg/c2" "$work/pkg/big"
topology c1 >"$work/pkg/c2/topology.yml"
package lying.tar.gz c2
run meta merge -p "$work/lying.tar.gz"
refused 1 "cluster \"c2\" of package $work/lying.tar.gz: topology " "merge of c2 naming c1"
[[ "$err" == *"names cluster \"c1\", not \"c2\" of its directory"* ]] || fail "merge of c2: $err"
topology big >"$work/pkg/big/topology.yml"
head -c 65M /dev/zero >"$work/pkg/big/zeros"
package big.tar.gz big
[ "$(stat -c %s "$work/big.tar.gz")" -lt 1000000 ] || fail "the expanding package is not small"
run meta merge -p "$work/big.tar.gz"
refused 1 "unpacks to more than 67108864 bytes" "merge of an expanding package"
run meta merge -p "$work/fifo"
refused 1 "$work/fifo is not a regular file" "merge of a pipe"
[ -z "$(ls "$home/data")" ] || fail "merged: $(ls "$home/data")"
[ -z "$(ls "$home/tmp")" ] || fail "staging left: $(ls "$home/tmp")"

echo "== meta dump of a stored file that is a pipe or a device"
# Each used to be read without end: a pipe waited for a writer through the first Ctrl-C, /dev/zero
# filled the staging directory. Now refused at once; a Ctrl-C that still finds the run ends it.
store dumped dumped
mkdir -p "$work/dumps"
for kind in pipe zero; do
  if [ "$kind" = pipe ]; then
    mkfifo "$home/data/dumped/vyxha.info"
  else
    ln -s /dev/zero "$home/data/dumped/vyxha.info"
  fi
  # Bounded files: a run that drains the device again is stopped at 20 MB.
  (ulimit -f 20000 && exec "$zuvak" --disable-debug-log meta dump -n dumped -o "$work/dumps" \
    >"$work/out" 2>"$work/err" </dev/null) &
  pid=$!
  # A signal before the program blocks it ends the process before it can say anything: under load
  # the sanitizer build takes most of a second to get there.
  for _ in $(seq 200); do
    sigblk="$(awk '/^SigBlk:/ {print $2}' "/proc/$pid/status" 2>/dev/null)"
    [ -z "$sigblk" ] || (((16#$sigblk & 2) != 0)) && break
    sleep 0.05
  done
  sleep 0.5
  kill -INT "$pid" 2>/dev/null
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid"
  rc=$?
  err="$(cat "$work/err")"
  [ "$rc" -ne 0 ] && [ "$rc" -ne 137 ] || fail "dump of a $kind: rc=$rc $err"
  [[ "$err" == *"$home/data/dumped/vyxha.info is not a regular file"* || "$err" == *"receive signal: ^C"* ]] ||
    fail "dump of a $kind: $err"
  [ -z "$(ls "$home/tmp")" ] || fail "dump of a $kind: staging left: $(ls "$home/tmp")"
  [ -z "$(ls "$work/dumps")" ] || fail "dump of a $kind: a package: $(ls "$work/dumps")"
  rm -f "$home/data/dumped/vyxha.info"
done
rm -rf "$home/data/dumped"

echo "== packages, archives and keytabs that are pipes"
# Opening a pipe waits for a writer: the package's type detection used to hold the run, ignore the
# first Ctrl-C and leave the lock and an empty upgrade state behind. Each is refused at once by
# name, before the cluster is locked or its model built.
store piped piped
cp "$home/data/piped/topology.yml" "$work/piped.before"
for args in "upgrade -p" "upgrade --plugin-upgrade-patch" "install-cm -p" \
  "install-db-exporter -p" "install-node-exporter -p" "install-vyxha -c $work/fifo -p" \
  "install-plugin -p" "add-kerberos-auth --keytab"; do
  # shellcheck disable=SC2086
  run cluster -n piped $args "$work/fifo"
  refused 1 "$work/fifo is not a regular file" "$args a pipe"
  # Only the cluster's scratch directory, which the pre-run's look for an upgrade state makes, and
  # that empty.
  left="$(cd "$home/data/piped" && find . -mindepth 1 ! -name topology.yml ! -path ./tmp)"
  [ -z "$left" ] || fail "$args a pipe: left in the cluster's directory: $left"
  cmp -s "$work/piped.before" "$home/data/piped/topology.yml" || fail "$args: topology rewritten"
done
rm -rf "$home/data/piped"
topology fresh >"$work/fresh.yml"
run install -y -f "$work/fresh.yml" -p "$work/fifo"
refused 1 "$work/fifo is not a regular file" "install -p a pipe"
[ -e "$home/data/fresh" ] && fail "install -p a pipe: the cluster was stored"
run self upgrade -p "$work/fifo"
refused 1 "$work/fifo is not a regular file" "self upgrade -p a pipe"

echo "== signals while a host is slow to give its name (the name is read whatever the signal)"
mkdir -p "$work/bin"
# Waits for the release, for 30 s at most.
printf '#!/bin/sh\ntouch "%s"\nfor i in $(seq 300); do [ -e "%s" ] && break; sleep 0.1; done\necho slowhost\n' \
  "$work/asked" "$work/release" >"$work/bin/hostname"
chmod +x "$work/bin/hostname"
topology slow >"$work/slow.yml"
wait_for() { for _ in $(seq 200); do eval "$1" && return 0; sleep 0.1; done; return 1; }
# gen-om-xml in the background, once it waits for the host name.
hang() {
  rm -f "$work/asked" "$work/release" "$work/slow.xml"
  PATH="$work/bin:$PATH" "$zuvak" --disable-debug-log gen-om-xml -f "$work/slow.yml" \
    -o "$work/slow.xml" >"$work/out" 2>"$work/err" </dev/null &
  pid=$!
  wait_for '[ -e "$work/asked" ]' || fail "the host name was not asked for"
}
# Its status; a run still going after 20 s is killed (137).
ended() {
  wait_for '! kill -0 "$pid" 2>/dev/null' || kill -KILL "$pid"
  wait "$pid"
  rc=$?
  touch "$work/release"
  sleep 0.3  # the name's wait sees it before the next run takes it away
}
for second in INT TERM; do
  hang
  kill -INT "$pid"
  # Two signals of one kind pending at once would count as one.
  wait_for 'grep -q "received signal: interrupt" "$work/err"' || fail "INT not taken"
  kill -"$second" "$pid"
  ended
  [ "$rc" -eq 130 ] || fail "INT then $second: rc=$rc $(cat "$work/out" "$work/err")"
  [ -e "$work/slow.xml" ] && fail "INT then $second: the file was written"
done
# One signal: the name comes after it, and the run ends interrupted, saying by which signal,
# without writing the file.
for sig in INT:interrupt:'receive signal: ^C' TERM:terminated:'receive signal: terminated'; do
  IFS=: read -r name taken text <<<"$sig"
  hang
  kill -"$name" "$pid"
  wait_for 'grep -q "received signal: $taken" "$work/err"' || fail "$name not taken"
  touch "$work/release"
  ended
  [ "$rc" -eq 130 ] && grep -qF "$text" "$work/err" && ! grep -q "context canceled" "$work/err" ||
    fail "$name: rc=$rc $(cat "$work/err")"
  [ -e "$work/slow.xml" ] && fail "$name: the file was written"
done

echo "== commands interrupted while their hosts do not answer"
# The hosts lie behind a jump host on loopback that takes the connection and never speaks, so each
# command waits in its first login until the signal. Each names the signal where it used to end
# with "context canceled" (around a tool's or a host's name, in a list of hosts).
python3 -c '
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(64)
print(s.getsockname()[1], flush=True)
held = []
while True:
    c, _ = s.accept()
    held.append(c)
    open(sys.argv[1], "a").close()
' "$work/dialled" >"$work/silent.port" &
silent=$!
trap 'kill "$silent" 2>/dev/null; touch "$work/release"; sleep 0.3; rm -rf "$work"' EXIT
wait_for '[ -s "$work/silent.port" ]' || fail "the silent jump host did not start"
mkdir -p "$home/data/mute"
cat >"$home/data/mute/topology.yml" <<EOF
global:
  cluster_name: mute
  user: vyx
  base_dir: $work/opt
  ssh_option:
    user: root
    proxy:
      host: 127.0.0.1
      port: $(cat "$work/silent.port")
      user: root
db_servers:
  - host: 10.77.1.250
    role: primary
  - host: 10.77.1.251
    role: standby
EOF
printf 'db_servers:\n  - host: 10.77.1.252\n' >"$work/out.yml"
printf 'not an archive\n' >"$work/exporter.tar.gz"
# An interrupted dial through a jump host leaves an allocation of OpenSSL's that the sanitizers'
# leak check would report at exit, changing the status.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
for case in "INT:^C:exec -n mute -c true" "TERM:terminated:exec -n mute -c true" \
  "INT:^C:cluster -n mute scale-in -H 10.77.1.251 -y" \
  "INT:^C:cluster -n mute scale-out -c $work/out.yml -y" \
  "TERM:terminated:cluster -n mute uninstall-vyxha" \
  "INT:^C:cluster -n mute install-node-exporter -p $work/exporter.tar.gz"; do
  IFS=: read -r sig said args <<<"$case"
  rm -f "$work/dialled"
  # shellcheck disable=SC2086
  "$zuvak" --disable-debug-log --disable-color $args >"$work/out" 2>"$work/err" </dev/null &
  pid=$!
  wait_for '[ -e "$work/dialled" ]' || fail "$args: no login was tried"
  kill -"$sig" "$pid"
  wait_for '! kill -0 "$pid" 2>/dev/null' || kill -KILL "$pid"
  wait "$pid"
  rc=$?
  # The report, without the log lines before it.
  report="$(grep -vE '^(INFO|WARN|ERRO|DEBU)|^time=' "$work/err")"
  [ "$rc" -eq 130 ] && [[ "$report" == *"receive signal: $said"* ]] &&
    [[ "$report$(cat "$work/out")" != *"context canceled"* ]] ||
    fail "$args, SIG$sig: rc=$rc $(cat "$work/out" "$work/err")"
  [ -e "$home/data/mute/.pid.lock" ] && fail "$args, SIG$sig: the lock was left"
done

echo "== stop --all interrupted while the first cluster's hosts do not answer"
# Four stored clusters behind the silent jump host: one SIGINT ends the loop in the first. The
# others are not tried (no banner, nothing saved), and the report names the signal, the cluster
# that failed and those not tried.
allhome="$work/allhome"
for c in c1 c2 c3 c4; do
  mkdir -p "$allhome/data/$c"
  sed "s/cluster_name: mute/cluster_name: $c/" "$home/data/mute/topology.yml" \
    >"$allhome/data/$c/topology.yml"
done
touch -d '-1 min' "$allhome"/data/*/topology.yml
touch "$work/stamp"
rm -f "$work/dialled"
ZUVAK_HOME="$allhome" "$zuvak" --disable-debug-log --disable-color cluster stop --all \
  >"$work/out" 2>"$work/err" </dev/null &
pid=$!
wait_for '[ -e "$work/dialled" ]' || fail "stop --all: no login was tried"
kill -INT "$pid"
wait_for '! kill -0 "$pid" 2>/dev/null' || kill -KILL "$pid"
wait "$pid"
rc=$?
first="$(sed -n 's/^=* stop cluster: "\(c[1-4]\)" =*$/\1/p' "$work/out")"
others="$(printf '%s\n' c1 c2 c3 c4 | grep -vx "$first" | tr '\n' ' ')"
# The report's last lines (the log lines of the instances' stop come before them).
report="$(tail -n 3 "$work/err")"
untried="$(sed -n 's/^These clusters were not tried: \[\(.*\)\]$/\1/p' <<<"$report" |
  tr ' ' '\n' | sort | tr '\n' ' ')"
[ "$rc" -eq 130 ] && [ "$(grep -c 'stop cluster:' "$work/out")" -eq 1 ] &&
  [ "$(sed -n 1,2p <<<"$report")" = "receive signal: ^C
Failed to stop these clusters: [$first]" ] && [ "$untried" = "$others" ] &&
  grep -qF "stop cluster \"$first\" failed: " "$work/err" ||
  fail "stop --all, SIGINT: rc=$rc $(cat "$work/out" "$work/err")"
saved="$(find "$allhome/data" -name topology.yml -newer "$work/stamp" | grep -v "/$first/")"
[ -z "$saved" ] || fail "stop --all, SIGINT: clusters not tried were saved: $saved"
[ -z "$(find "$allhome/data" -name .pid.lock)" ] || fail "stop --all, SIGINT: a lock was left"

[ "$failures" -eq 0 ] || exit 1
echo "all bad inputs refused, all interrupted runs failed"
