#!/usr/bin/env bash
# A Kerberos KDC of the database user on host1 and GSSAPI client authentication of the database
# servers, on one CM cluster installed once on the three test hosts (host3 behind host1). Real are
# the KDC, its principal database, the service principal and keytabs, the tickets, the crontab
# lines run as cron runs them, PostgreSQL's settings and access rules, and a client's GSSAPI login
# over TCP; the cluster manager is the stand-ins' fake. Every case leaves the cluster as it found
# it: refusals and failed installs change nothing (a failed one undoes its finished steps), and each
# install is taken back by its removal, which gives back what the install replaced.
set -uo pipefail
zuvak="$1"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck disable=SC1091
. "$here/hosts_lib.sh"
hosts="host1 host2 host3"
h1="$ZT_HOST1_ADDR" h2="$ZT_HOST2_ADDR" h3="$ZT_HOST3_ADDR"
name=ztkrb user=ztkrb port=29000 base=/data/ztkrb
app=$base/app logdir=$base/log data=$base/data tmpdir=$base/tmp cmdir=$base/cm
realm=ZUVAK.LOCAL principal="$user/zuvak.local@ZUVAK.LOCAL"
kdc_port=8088
# What the test puts on the hosts besides the cluster: a kdb5_util that keeps its standard input
# (to find the master password), a kinit moved aside.
restore_hosts() {
  local h
  for h in $hosts; do
    on "$h" "rm -f /usr/local/bin/kdb5_util /var/tmp/zt-kdb-stdin /var/tmp/zt-kdb-fail /var/tmp/zt-krb5*
      [ -e /usr/bin/kinit.zt ] && mv -f /usr/bin/kinit.zt /usr/bin/kinit; true" >/dev/null 2>&1
  done
}
trap 'restore_hosts; clean_install "$user" "$base" $hosts; rm -rf "$work"' EXIT

krb() {  # cluster subcommand args...: rc and out (both streams), no terminal
  "$zuvak" cluster -n "$name" "$@" >"$work/out" 2>&1 </dev/null
  rc=$?
  out="$(cat "$work/out")"
  crash_guard "$rc"
}
# install-kerberos-server on a pseudo-terminal answering the two file questions; sets rc and tty.
krb_tty() {  # answer1 answer2 args...
  local a1="$1" a2="$2"
  shift 2
  drive "Confirm and continue" "$a1" "Confirm and continue" "$a2" -- \
    "$zuvak" cluster -n "$name" install-kerberos-server "$@"
}
# Everything of Kerberos on the hosts and in the metadata home, one line per item: directories,
# exports that are not empty, crontab lines, rules of the realm, KDC processes, the record.
krb_state() {
  local h
  for h in $hosts; do
    on "$h" "cd /; for d in $app/krb5 $app/krb5_auth $logdir/krb5; do [ -e \$d ] && echo \$d; done
      grep -E '^export KRB5_(CONFIG|KDC_PROFILE)=' ~$user/.zuvak_vyxdb_env
      crontab -u $user -l 2>/dev/null | grep -E 'kinit|zuvak_kdc_srv'
      grep -c 'krb_realm=$realm' $data/pg_hba.conf
      pgrep -u $user -x krb5kdc >/dev/null && echo krb5kdc running; true" 2>&1 | sed "s/^/$h: /"
  done
  grep -A2 '^ *kerberos_server:' "$ZUVAK_HOME/data/$name/topology.yml"
}
none_state="$(for h in $hosts; do echo "$h: 0"; done)"
# What the clients' install replaces or adds on every host, whole: the access rules, the
# environment file, the crontab and the application directory's entries.
client_state() {
  local h
  for h in $hosts; do
    on "$h" "cat $data/pg_hba.conf ~$user/.zuvak_vyxdb_env; crontab -u $user -l 2>&1; ls -a $app" |
      sed "s/^/$h: /"
  done
}
expect_none() {  # case
  local got
  got="$(krb_state)"
  [ "$got" = "$none_state" ] || fail "$1: Kerberos left behind:
$got"
}
# The command of the user's crontab line holding `key`, run as cron runs it: /bin/sh, a bare
# environment, the user's home.
cron_run() {  # host key
  on "$1" "cmd=\$(crontab -u $user -l | grep -F -- '$2' | head -1 | cut -d' ' -f6-)
    home=\$(getent passwd $user | cut -d: -f6)
    cd \$home && env -i HOME=\$home LOGNAME=$user USER=$user SHELL=/bin/sh PATH=/usr/bin:/bin \
      setpriv --reuid=$user --regid=\$(id -g $user) --init-groups /bin/sh -c \"\$cmd\""
}
kdc_pids() { on host1 "pgrep -u $user -x krb5kdc | sort | tr '\n' ' '"; }
reload() { local h; for h in $hosts; do as "$user" "$h" "gs_ctl reload -D $data" >/dev/null 2>&1 || fail "reload $h"; done; }
# A client on host2 with a ticket of its own principal logs in over TCP to host1's database as the
# role of that principal (the rules keep the realm in the name), naming the service principal's
# instance as the server's host; sets rc and out.
gss_client=ztclient gss_password="Zt_$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')"
gss_login() {
  out="$(on host2 "export KRB5_CONFIG=/var/tmp/zt-krb5.conf KRB5CCNAME=FILE:/var/tmp/zt-krb5cc
    /usr/lib/postgresql/15/bin/psql -w -tA -c 'select gss_authenticated, principal from pg_stat_gssapi where pid = pg_backend_pid()' \
      'host=zuvak.local hostaddr=$h1 port=$port dbname=postgres user=$gss_client@$realm krbsrvname=$user gssencmode=disable'" 2>&1)"
  rc=$?
}

echo "== $SECONDS s: install a CM cluster"
three_node_topology "$name" "$user" "$port" "$base" "  enable_cm: true
  cm_option:
    cm_server_port: $((port + 100))" >"$work/cm.yml"
sed -i '/^db_servers:/i cm_servers:\n  - host: '"$h1"'\n  - host: '"$h2"'\n  - host: '"$h3"'\n    ssh_option:\n      user: '"$ZT_SUDO_NOPASS_USER"'\n      key_file: '"$ZT_KEY"'\n      proxy:\n        host: '"$ZT_HOST3_JUMP"'\n        user: '"$ZT_SUDO_NOPASS_USER"'\n        key_file: '"$ZT_KEY" "$work/cm.yml"
"$zuvak" install -f "$work/cm.yml" -y --skip-check-os --install-cm -p "$work/pkgs/vyxdb-5.0.6.tar.gz" \
  >"$work/install.out" 2>"$work/install.err" || { fail "install: $(tail -20 "$work/install.err")"; exit 1; }
expect_none "installed cluster"
# An export of the host's own that the clients' install replaces and their removal gives back.
as "$user" host3 "sed -i '1a export KRB5_CONFIG=/etc/krb5.conf' ~/.zuvak_vyxdb_env"
none_state="$(krb_state)"
for h in $hosts; do
  on "$h" "printf '#!/bin/sh\nif [ -e /var/tmp/zt-kdb-fail ]; then cat >/dev/null; echo \"kdb5_util: failing (test)\" >&2; exit 1; fi\ntee /var/tmp/zt-kdb-stdin | /usr/sbin/kdb5_util \"\$@\"\n' >/usr/local/bin/kdb5_util
    chmod 755 /usr/local/bin/kdb5_util; : >/var/tmp/zt-kdb-stdin; chown $user /var/tmp/zt-kdb-stdin
    chmod 600 /var/tmp/zt-kdb-stdin"
done

echo "== $SECONDS s: refusals before any change"
krb install-kerberos-server -H "$h1" -i 1
[ "$rc" -ne 0 ] && [[ "$out" == *"specify value one of ['--host', '-id']"* ]] || fail "-H and -i: rc=$rc $out"
krb install-kerberos-server
[ "$rc" -ne 0 ] && [[ "$out" == *"specify value one of ['--host', '-id']"* ]] || fail "neither: rc=$rc $out"
krb install-kerberos-server -H "$h1" --kdc-port "$port"
[ "$rc" -ne 0 ] && [[ "$out" == *"port[$port] is used, specify another port by --kdc-port"* ]] ||
  fail "port in use: rc=$rc $out"
expect_none "refusals"

echo "== $SECONDS s: no to kadm5.acl after yes to kdc.conf"
krb_tty y n -H "$h1"
[ "$rc" -eq 127 ] && [[ "$tty" == *"[ZUVAK-4038] abort operation by user"* ]] || fail "no to kadm5.acl: rc=$rc $tty"
[[ "$tty" == *'file content of "kadm5.acl":'* ]] || fail "no to kadm5.acl: not shown: $tty"
expect_none "no to kadm5.acl"

# The KDC database module is linked into the kernel's lib, but Debian's KDC tools fall back to
# their own module directory when that link is gone: the failure is the wrapper's.
echo "== $SECONDS s: kdb5_util failing undoes the finished steps newest first"
on host1 "test -L $app/lib/krb5/plugins/kdb/db2.so && test -e $app/lib/krb5/plugins/kdb/db2.so" ||
  fail "no KDC database module link in the kernel's lib"
on host1 "touch /var/tmp/zt-kdb-fail"
krb_tty y y -H "$h1"
on host1 "rm -f /var/tmp/zt-kdb-fail"
[ "$rc" -ne 0 ] || fail "kdb5_util failing: rc=$rc"
undo="$(grep -oE 'unset the krb5 env\[[^]]*\]|remove the krb5 dir\[[^]]*\]|remove kerberos server info|kill krb5kdc service|remove krb5kdc cron task' <<<"$tty")"
[ "$undo" = "unset the krb5 env[KRB5_KDC_PROFILE]
remove the krb5 dir[$app/krb5]" ] || fail "kdb5_util failing: undone: $undo
$tty"
expect_none "kdb5_util failing"

echo "== $SECONDS s: install-kerberos-server -H host1"
before_log="$(ls "$ZUVAK_HOME/log")"
export ZUVAK_SKIP_DELETE_DEBUG_LOG=true
krb_tty y y -H "$h1"
unset ZUVAK_SKIP_DELETE_DEBUG_LOG
[ "$rc" -eq 0 ] || fail "install server: rc=$rc $tty"
[[ "$tty" == *"install kerberos server on node[$h1] successfully"* ]] || fail "install server: $tty"
on host1 "ss -lntup" | grep -E ":$kdc_port .*krb5kdc" | grep -q tcp || fail "KDC does not listen on $kdc_port"
[ "$(on host1 "ps -o user= -C krb5kdc")" = "$user" ] || fail "krb5kdc runs as $(on host1 "ps -o user= -C krb5kdc")"
cat >"$work/kdc.conf" <<EOF
## The cluster's KDC, filled in by zuvak from:
##   AppDir     $app
##   Krb5Dir    $app/krb5
##   Krb5LogDir $logdir/krb5
##   Port       $kdc_port
##   TempDir    $tmpdir
## Keep db_module_dir as it is: the KDC loads its database module db2.so from there.
[kdcdefaults]
    kdc_listen = $kdc_port
    kdc_tcp_listen = $kdc_port

[libdefaults]
    default_realm = $realm
    default_ccache_name = FILE:$tmpdir/krb5cc_%{uid}

[realms]
    $realm = {
        kdc = $kdc_port
        acl_file = $app/krb5/kadm5.acl
        key_stash_file = $app/krb5/.k5.$realm
    }

[logging]
    kdc = FILE:$logdir/krb5/krb5kdc.log
    default = SYSLOG:NOTICE:DAEMON

[dbmodules]
    db_module_dir = $app/lib/krb5/plugins/kdb
    $realm = {
        database_name = $app/krb5/krb5kdc/principal
    }
EOF
on host1 "cat $app/krb5/kdc.conf" | diff "$work/kdc.conf" - || fail "kdc.conf differs from the template"
[ "$(on host1 "cat $app/krb5/kadm5.acl")" = "*/admin@$realm *" ] || fail "kadm5.acl: $(on host1 "cat $app/krb5/kadm5.acl")"
as "$user" host1 "kadmin.local -q listprincs" | grep -qxF "$principal" ||
  fail "principal not listed: $(as "$user" host1 "kadmin.local -q listprincs" 2>&1)"
on host1 "test -s $app/krb5/$user.keytab" || fail "no keytab $app/krb5/$user.keytab"
watchdog="*/1 * * * * . /home/$user/.zuvak_vyxdb_env; zuvak_kdc_srv=\$(ps x -u $user | grep -E krb5kdc| grep -v grep | awk '{print \$1}') && (if [ X\$zuvak_kdc_srv = X ]; then krb5kdc; fi)"
[ "$(on host1 "crontab -u $user -l" | grep -F zuvak_kdc_srv)" = "$watchdog" ] ||
  fail "watchdog line: $(on host1 "crontab -u $user -l")"
[ "$(grep -A2 '^ *kerberos_server:' "$ZUVAK_HOME/data/$name/topology.yml" | tr -d ' ' | tr '\n' ' ')" = \
  "kerberos_server: host:$h1 port:$kdc_port " ] || fail "record: $(grep -A2 kerberos_server "$ZUVAK_HOME/data/$name/topology.yml")"
# The master password: what kdb5_util read, three times; nowhere in what the program said, logged or
# stored, nor in the KDC's or the user's files.
password="$(on host1 "head -1 /var/tmp/zt-kdb-stdin")"
[[ "$password" =~ ^[A-Za-z]{6}$ ]] && [ "$(on host1 "sort -u /var/tmp/zt-kdb-stdin")" = "$password" ] &&
  [ "$(on host1 "wc -l </var/tmp/zt-kdb-stdin")" = 3 ] || fail "master password on kdb5_util's input: '$password'"
new_logs="$(comm -13 <(echo "$before_log") <(ls "$ZUVAK_HOME/log"))"
[ -n "$new_logs" ] || fail "no debug log kept"
if [ -n "$password" ]; then
  grep -rqF -- "$password" "$ZUVAK_HOME" "$work/tty" && fail "master password in the metadata home or the output"
  on host1 "grep -rlF -- '$password' $app/krb5 $logdir ~$user /var/spool/cron 2>/dev/null" | grep -q . &&
    fail "master password in a file on host1"
fi
on host1 ": >/var/tmp/zt-kdb-stdin"

echo "== $SECONDS s: the KDC recorded: a second install is refused"
krb install-kerberos-server -H "$h2"
[ "$rc" -ne 0 ] && [[ "$out" == *"kerberos server had installed in [$h1:$kdc_port]"* ]] || fail "second KDC: rc=$rc $out"
[ -z "$(on host2 "ls -d $app/krb5 2>/dev/null")" ] || fail "second KDC: host2 changed"

echo "== $SECONDS s: the watchdog line, run as cron runs it, starts a killed KDC"
on host1 "pkill -9 -u $user -x krb5kdc"
[ -z "$(kdc_pids)" ] || fail "krb5kdc not killed"
cron_run host1 zuvak_kdc_srv
sleep 1
[ -n "$(kdc_pids)" ] || fail "the watchdog line did not start krb5kdc"
on host1 "ss -lntup" | grep -qE ":$kdc_port .*krb5kdc" || fail "restarted KDC does not listen"
pids="$(kdc_pids)"
cron_run host1 zuvak_kdc_srv
[ "$(kdc_pids)" = "$pids" ] || fail "the watchdog line started a second KDC: $(kdc_pids)"

keytab="$app/krb5/$user.keytab"
echo "== $SECONDS s: kinit missing on host2: nothing changes"
state_before="$(krb_state)"
on host2 "mv /usr/bin/kinit /usr/bin/kinit.zt"
krb add-kerberos-auth --keytab "$h1:$keytab"
on host2 "mv /usr/bin/kinit.zt /usr/bin/kinit"
[ "$rc" -ne 0 ] && [[ "$out" == *"node[$h2] command 'kinit' not found"* ]] || fail "kinit missing: rc=$rc $out"
[ "$(krb_state)" = "$state_before" ] || fail "kinit missing: changed: $(krb_state)"

echo "== $SECONDS s: one client failing in configDB: its three steps and the others' four undone"
hosts_before="$(client_state)"
on host2 "echo exit.guc_set=1 >$data/standin.fault; chown $user $data/standin.fault"
krb add-kerberos-auth --keytab "$h1:$keytab"
on host2 "rm -f $data/standin.fault"
[ "$rc" -ne 0 ] && [[ "$out" == *"[$h2]"* ]] || fail "configDB failing: rc=$rc $out"
for h in "$h1" "$h2" "$h3"; do
  n_db="$(grep -cF "[$h][$user] remove kerberos rules of pg_hba.conf" <<<"$out")"
  n_cron="$(grep -cF "[$h][$user] remove kinit cron task" <<<"$out")"
  n_env="$(grep -cF "[$h][$user] unset the krb5 env[KRB5_CONFIG]" <<<"$out")"
  want=1
  [ "$h" = "$h2" ] && want=0
  [ "$n_db $n_cron $n_env" = "$want 1 1" ] || fail "configDB failing: $h undone: rules $n_db cron $n_cron env $n_env"
done
[ "$(krb_state)" = "$state_before" ] || fail "configDB failing: left: $(krb_state)"
[ "$(client_state)" = "$hosts_before" ] || fail "configDB failing: hosts differ: $(diff <(echo "$hosts_before") <(client_state))"

echo "== $SECONDS s: add-kerberos-auth with the KDC host's keytab"
hosts_before="$(client_state)"
for h in $hosts; do on "$h" "cat $data/pg_hba.conf" >"$work/hba.$h"; done
declare -A monitor
for h in $hosts; do monitor[$h]="$(on "$h" "pgrep -u $user -f '^/usr/bin/python3 [^ ]*/bin/om_monitor'")"; done
krb add-kerberos-auth --keytab "$h1:$keytab"
[ "$rc" -eq 0 ] && [[ "$out" == *"add kerberos auth on nodes[$h1,$h2,$h3] successfully"* ]] || fail "add auth: rc=$rc $out"
fetched="$ZUVAK_HOME/tmp/$name.keytab"
[ ! -e "$fetched" ] || fail "the fetched keytab stayed in the metadata home"
[ "$(stat -c %a "$ZUVAK_HOME/tmp" 2>&1)" = 700 ] || fail "metadata home's tmp: $(stat -c %a "$ZUVAK_HOME/tmp" 2>&1)"
kinit_line="*/1 * * * * . ~/.zuvak_vyxdb_env;kinit -k -t $app/krb5_auth/key.tab $principal"
want_rules="host all all $h1/32 gss include_realm=1 krb_realm=$realm
host all all $h2/32 gss include_realm=1 krb_realm=$realm
host all all $h3/32 gss include_realm=1 krb_realm=$realm
host all all 127.0.0.1/32 gss include_realm=1 krb_realm=$realm
host replication $user ::1/128 gss include_realm=1 krb_realm=$realm"
for h in $hosts; do
  addr="$(eval echo "\$ZT_${h^^}_ADDR")"
  tickets="$(as "$user" "$h" "klist" 2>&1)"
  [[ "$tickets" == *"Default principal: $principal"* && "$tickets" == *"krbtgt/$realm@$realm"* ]] ||
    fail "$h: klist: $tickets"
  on host1 "grep -F 'AS_REQ' $logdir/krb5/krb5kdc.log" | grep -F "$addr: ISSUE" | grep -qF "$principal" ||
    fail "$h: the KDC issued no ticket to $addr"
  [ "$(on "$h" "stat -c '%U %a' $app/krb5_auth/key.tab")" = "$user 600" ] || fail "$h: key.tab: $(on "$h" "stat -c '%U %a' $app/krb5_auth/key.tab")"
  on host1 "cat $keytab" | on "$h" "cmp -s $app/krb5_auth/key.tab /dev/stdin" || fail "$h: key.tab is not the KDC's keytab"
  on "$h" "grep -q '^ *kdc = $h1:$kdc_port\$' $app/krb5_auth/krb5.conf" || fail "$h: krb5.conf: $(on "$h" "cat $app/krb5_auth/krb5.conf")"
  [ "$(on "$h" "grep -F KRB5_CONFIG ~$user/.zuvak_vyxdb_env")" = "export KRB5_CONFIG=$app/krb5_auth/krb5.conf" ] ||
    fail "$h: export: $(on "$h" "grep -F KRB5 ~$user/.zuvak_vyxdb_env")"
  [ "$(on "$h" "crontab -u $user -l" | grep -F kinit)" = "$kinit_line" ] || fail "$h: kinit line: $(on "$h" "crontab -u $user -l")"
  [ "$(on "$h" "grep '^krb_server_keyfile' $data/postgresql.conf")" = "krb_server_keyfile = '$app/krb5_auth/key.tab'" ] ||
    fail "$h: keyfile: $(on "$h" "grep krb_server $data/postgresql.conf")"
  # The rules in the order given, as gs_guc files them: a rule takes the place of the one of the
  # same type, database, user and address, the others follow at the end (the stand-in's gs_guc
  # adds a replication line beside each rule on all databases, left out here).
  rules="$(on "$h" "grep -F 'krb_realm=$realm' $data/pg_hba.conf" | awk '$2 != "replication" || $3 != "all" { print $1, $2, $3, $4, $5, $6, $7 }')"
  filed="$(awk -v want="$want_rules" '
    BEGIN { n = split(want, w, "\n"); for (i = 1; i <= n; i++) { split(w[i], f, " "); k[f[1] " " f[2] " " f[3] " " f[4]] = i } }
    /^host/ { key = $1 " " $2 " " $3 " " $4; if ((key in k) && !(key in done)) { print w[k[key]]; done[key] = 1 } }
    END { for (i = 1; i <= n; i++) { split(w[i], f, " "); if (!((f[1] " " f[2] " " f[3] " " f[4]) in done)) print w[i] } }' "$work/hba.$h")"
  [ "$rules" = "$filed" ] && [ "$(sort <<<"$rules")" = "$(sort <<<"$want_rules")" ] ||
    fail "$h: rules:
$rules
filed as:
$filed"
  as "$user" "$h" "gs_ctl reload -D $data" >/dev/null 2>&1 || fail "$h: reload"
  sleep 0.5
  [ "$(sql "$user" "$port" "$h" "select setting from pg_settings where name = 'krb_server_keyfile'")" = "$app/krb5_auth/key.tab" ] ||
    fail "$h: pg_settings: $(sql "$user" "$port" "$h" "select setting from pg_settings where name = 'krb_server_keyfile'" 2>&1)"
  [ "$(sql "$user" "$port" "$h" "select count(*) from pg_hba_file_rules where error is not null")" = 0 ] ||
    fail "$h: pg_hba_file_rules: $(sql "$user" "$port" "$h" "select line_number, error from pg_hba_file_rules where error is not null" 2>&1)"
  [ "$(sql "$user" "$port" "$h" "select count(*) from pg_hba_file_rules where auth_method = 'gss'")" -ge 5 ] ||
    fail "$h: gss rules not read"
  cms="$(on "$h" "grep -E '^cm_(auth_method|krb_server_keyfile)' $cmdir/cm_server/cm_server.conf | sort")"
  [ "$cms" = "cm_auth_method = 'gss'
cm_krb_server_keyfile = '$app/krb5_auth/key.tab'" ] || fail "$h: cm_server.conf: $cms"
  now="$(on "$h" "pgrep -u $user -f '^/usr/bin/python3 [^ ]*/bin/om_monitor'")"
  [ -n "$now" ] && [ "$now" != "${monitor[$h]}" ] || fail "$h: om_monitor not started anew: ${monitor[$h]} -> $now"
done

echo "== $SECONDS s: a GSSAPI login over TCP with a ticket of a principal the rules admit"
as "$user" host1 "kadmin.local -q 'addprinc -pw $gss_password $gss_client@$realm'" >/dev/null 2>&1 || fail "addprinc $gss_client"
sql "$user" "$port" host1 "create role \\\"$gss_client@$realm\\\" login" >/dev/null || fail "create role $gss_client@$realm"
on host2 "printf '[libdefaults]\n    default_realm = $realm\n    dns_canonicalize_hostname = false\n    rdns = false\n[realms]\n    $realm = {\n        kdc = $h1:$kdc_port\n    }\n' >/var/tmp/zt-krb5.conf
  echo '$gss_password' | KRB5_CONFIG=/var/tmp/zt-krb5.conf KRB5CCNAME=FILE:/var/tmp/zt-krb5cc kinit $gss_client >/dev/null" ||
  fail "kinit $gss_client"
gss_login
[ "$rc" -eq 0 ] && [ "$out" = "t|$gss_client@$realm" ] || fail "GSSAPI login: rc=$rc $out"

echo "== $SECONDS s: the kinit line, run as cron runs it, gets a destroyed ticket back"
for h in $hosts; do
  # Cron runs the same line at the start of every minute: the ticket is destroyed and checked away
  # from it.
  as "$user" "$h" 'while s=$(date +%-S); [ "$s" -lt 10 ] || [ "$s" -gt 50 ]; do sleep 1; done; kdestroy' \
    >/dev/null 2>&1
  as "$user" "$h" "klist -s" && fail "$h: ticket not destroyed"
  cron_run "$h" "kinit -k"
  as "$user" "$h" "klist" 2>&1 | grep -qF "Default principal: $principal" || fail "$h: the kinit line got no ticket"
done

echo "== $SECONDS s: del-kerberos-auth"
krb del-kerberos-auth
[ "$rc" -eq 0 ] && [[ "$out" == *"delete kerberos auth on nodes[$h1,$h2,$h3] successfully"* ]] || fail "del auth: rc=$rc $out"
[ "$(client_state)" = "$hosts_before" ] || fail "del auth: hosts differ: $(diff <(echo "$hosts_before") <(client_state))"
for h in $hosts; do
  [ "$(on "$h" "grep '^krb_server_keyfile' $data/postgresql.conf")" = "krb_server_keyfile = ''" ] ||
    fail "$h: keyfile: $(on "$h" "grep krb_server $data/postgresql.conf")"
  [ "$(on "$h" "grep -E '^cm_(auth_method|krb_server_keyfile)' $cmdir/cm_server/cm_server.conf | sort")" = "cm_auth_method = 'trust'
cm_krb_server_keyfile = ''" ] || fail "$h: cm_server.conf: $(on "$h" "grep ^cm_ $cmdir/cm_server/cm_server.conf")"
done
reload
[ "$(sql "$user" "$port" host1 "select count(*) from pg_hba_file_rules where auth_method = 'gss'")" = 0 ] ||
  fail "gss rules still read after del"
gss_login
# The rule of host2's address asks for the password again.
[ "$rc" -ne 0 ] && [[ "$out" == *"fe_sendauth: no password supplied"* ]] || fail "GSSAPI login after del: rc=$rc $out"
sql "$user" "$port" host1 "drop role \\\"$gss_client@$realm\\\"" >/dev/null || fail "drop role"

echo "== $SECONDS s: add, a scale-out's password rule, add again, a rule removed by hand, del"
# As if host3 joined between two adds: host1's and host2's files hold no rule of its address before
# the first add, then the scale-out files its password rule there as it does (through gs_guc, over
# the realm's rule of that address). On host2 the realm's rule of host1's address is removed by hand
# before del: its password rule comes back where the first remaining rule of the realm stood (every
# line above that one is kept as it is), not after a catch-all rule at the end.
of_h3() { awk -v a="$h3/32" -v keep="$1" '($1 == "host" && ($2 == "all" || $2 == "replication") && $3 == "all" && $4 == a) == keep'; }
for h in host1 host2; do
  on "$h" "cat $data/pg_hba.conf" | of_h3 0 >"$work/hba.new"
  on "$h" "cat >$data/pg_hba.conf" <"$work/hba.new"
done
for h in $hosts; do on "$h" "cat $data/pg_hba.conf" >"$work/before.$h"; done
krb add-kerberos-auth --keytab "$h1:$keytab"
[ "$rc" -eq 0 ] || fail "first add: rc=$rc $out"
for h in host1 host2; do
  as "$user" "$h" "gs_guc set -D $data -h 'host all all $h3/32 sha256'" >/dev/null 2>&1 || fail "$h: scale-out's rule"
  on "$h" "cat $data/pg_hba.conf" | of_h3 1 >"$work/joined.$h"
  [ -s "$work/joined.$h" ] && ! grep -q krb_realm "$work/joined.$h" || fail "$h: scale-out's rule: $(cat "$work/joined.$h")"
done
krb add-kerberos-auth --keytab "$h1:$keytab"
[ "$rc" -eq 0 ] || fail "second add: rc=$rc $out"
for h in host1 host2; do
  [ "$(on "$h" "cat $data/pg_hba.conf" | of_h3 1 | grep -c "krb_realm=$realm")" = "$(wc -l <"$work/joined.$h")" ] ||
    fail "$h: second add: $(on "$h" "cat $data/pg_hba.conf")"
done
on host2 "sed -i -E '/^host\s+all\s+all\s+$h1\/32\s.*krb_realm=$realm/d' $data/pg_hba.conf"
on host2 "cat $data/pg_hba.conf" >"$work/hand.host2"
awk -v a="$h1/32" '$2 == "all" && $3 == "all" && $4 == a' "$work/hand.host2" | grep -q . &&
  fail "host2: the rule of $h1 not removed by hand"
at="$(awk -v r="krb_realm=$realm" '$1 !~ /^#/ { for (i = 1; i <= NF; i++) if ($i == r) { print NR; exit } }' "$work/hand.host2")"
[ -n "$at" ] || fail "host2: no rule of the realm left after the one removed by hand"
krb del-kerberos-auth
[ "$rc" -eq 0 ] || fail "del after two adds: rc=$rc $out"
cat "$work/before.host1" "$work/joined.host1" >"$work/want.host1"
own="$(awk -v a="$h1/32" '$1 == "host" && $2 == "all" && $3 == "all" && $4 == a' "$work/before.host2")"
[ -n "$own" ] || fail "host2: no rule of $h1 before the first add"
{ grep -vxF -- "$own" "$work/before.host2"; cat "$work/joined.host2"; } |
  awk -v at="$at" -v own="$own" 'NR == at { print own } { print }' >"$work/want.host2"
cp "$work/before.host3" "$work/want.host3"
for h in $hosts; do
  on "$h" "cat $data/pg_hba.conf" | diff "$work/want.$h" - >&2 || fail "$h: pg_hba.conf after add, scale-out's rule, add, del"
done

echo "== $SECONDS s: uninstall-kerberos-server naming another host is refused"
pids="$(kdc_pids)"
krb uninstall-kerberos-server -H "$h2"
[ "$rc" -ne 0 ] && [[ "$out" == *"kerberos server is installed in [$h1:$kdc_port], not on node[$h2]"* ]] ||
  fail "uninstall on host2: rc=$rc $out"
grep -q '^ *kerberos_server:' "$ZUVAK_HOME/data/$name/topology.yml" || fail "uninstall on host2: record lost"
[ "$(kdc_pids)" = "$pids" ] || fail "uninstall on host2: KDC changed: $(kdc_pids)"
on host1 "grep -q '^export KRB5_KDC_PROFILE=' ~$user/.zuvak_vyxdb_env" || fail "uninstall on host2: export stripped"

echo "== $SECONDS s: uninstall-kerberos-server -H host1"
krb uninstall-kerberos-server -H "$h1"
[ "$rc" -eq 0 ] && [[ "$out" == *"uninstall kerberos server on node[$h1] successfully"* ]] || fail "uninstall: rc=$rc $out"
for _ in $(seq 50); do [ -z "$(kdc_pids)" ] && break; sleep 0.2; done
expect_none "uninstall"
on host1 "grep -q KRB5_KDC_PROFILE ~$user/.zuvak_vyxdb_env" && fail "uninstall: KRB5_KDC_PROFILE left"

echo "== $SECONDS s: done, $failures failures"
[ "$failures" -eq 0 ]
