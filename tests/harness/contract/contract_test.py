#!/usr/bin/env python3
"""Contract test of the database-tool stand-ins on three test hosts: a primary, a
standby and a cascade standby with real streaming replication, driven through the
tools' command lines and read back in the layouts the program parses."""

import argparse
import os
import re
import shlex
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
HARNESS = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(HARNESS, "lib"))

from standin_cluster import (ENV_FILE, HOSTS, Failed, Node, access_rules, conninfo, db_state,  # noqa: E402
                             drop_user, hosts_file, install, read_hosts, wait)

USER = "standin"
PORT = 27400  # apart from the ports the program's own host tests use
PASSWORD = "Stand1n#pw"  # of throw-away instances inside the test hosts
KERNEL = "vyxdb-5.0.6-kernel-64bit.tar.gz"


# ---------------------------------------------------------------- readers of the tools' output

def senders(text):
    """The sender blocks of gs_ctl query, each a map with the derived peer_ip."""
    lines = text.split("\n")
    collected, inside = [], False
    for i, line in enumerate(lines):
        if "Senders info:" in line:
            if i + 1 >= len(lines) or "No information" in lines[i + 1]:
                return []
            inside = True
            continue
        if "Receiver info:" in line:
            break
        if inside:
            collected.append(None if not line.strip() else line)
    if collected and collected[-1] is None:
        collected.pop()
    maps = [{}] if collected else []
    for line in collected:
        if line is None:
            maps.append({})
            continue
        fields = [f for f in re.split(r"[\s:]+", line) if f]
        if not fields:
            continue
        maps[-1][fields[0]] = ":".join(fields[1:])
        if fields[0] == "channel" and "-->" in maps[-1][fields[0]]:
            maps[-1]["peer_ip"] = maps[-1]["channel"].split("-->", 1)[1].split(":", 1)[0]
    return maps


# ---------------------------------------------------------------- the test

def check(cond, what):
    if not cond:
        raise Failed(what)
    print("ok - %s" % what, flush=True)


def same_status_as_pg_ctl(node, what):
    """gs_ctl status answers without pg_ctl where it can: its text and status stay pg_ctl's, also
    for a directory that holds no cluster or none at all, and for a pid file of a process gone."""
    pg_ctl = "$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)/pg_ctl"
    status = 'out="$(%s status -D %s 2>&1)"; rc=$?; printf "%%s\\n" "$out" | sed s/pg_ctl/gs_ctl/g; exit $rc'

    def same(d, label):
        got = node.run(status % ("gs_ctl", d), check=False)[:2]
        check(got == node.run(status % (pg_ctl, d), check=False)[:2],
              "gs_ctl status of %s (%s) is pg_ctl's: %r" % (d, label, got))

    for d in (node.data, node.data + "/base", "/nonexistent"):
        same(d, what)
    if what == "stopped":
        node.ok("echo 2147483647 >%s/postmaster.pid" % node.data)  # no process has it
        try:
            same(node.data, "a stale pid file")
        finally:
            node.ok("rm -f %s/postmaster.pid" % node.data)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--keep", action="store_true", help="leave the instances running afterwards")
    a = p.parse_args()
    if not os.path.exists(hosts_file()):
        print("SKIP: no hosts file at %s; start the fleet with: %s up 3" % (hosts_file(), HOSTS))
        return 77
    env = read_hosts()
    if env.get("ZT_MODE") != "containers":
        print("SKIP: test hosts run in %s mode" % env.get("ZT_MODE"))
        return 77
    if int(env.get("ZT_COUNT", "0")) < 3:
        print("the contract test needs three test hosts, the fleet has %s" % env.get("ZT_COUNT"))
        return 1
    # host1 sits on both segments: the standby in the middle; its primary on segment A,
    # its cascade standby on segment B.
    primary = Node("primary", "host2", [env["ZT_HOST2_ADDR"]], USER, PORT)
    standby = Node("standby", "host1", [env["ZT_HOST1_ADDR"], env["ZT_HOST1_ADDR_B"]], USER, PORT)
    cascade = Node("cascade", "host3", [env["ZT_HOST3_ADDR"]], USER, PORT)
    nodes = [primary, standby, cascade]
    tmp = tempfile.mkdtemp(prefix="standin-contract.")
    subprocess.run([os.path.join(HARNESS, "mkpkg"), "-o", tmp, KERNEL], check=True, stdout=subprocess.DEVNULL)
    try:
        run_contract(nodes, primary, standby, cascade, os.path.join(tmp, KERNEL), env)
        print("PASS")
        return 0
    except (Failed, AssertionError) as e:
        print("FAIL: %s" % e)
        for n in nodes:
            r = n.root("tail -n 25 %s/.standin/*/*.log 2>/dev/null" % n.home, check=False)
            print("---- logs on %s (%s)\n%s" % (n.host, n.name, r.stdout.decode(errors="replace")))
        return 1
    finally:
        if not a.keep:
            for n in nodes:
                drop_user(n)
        subprocess.run(["rm", "-rf", tmp])


def run_contract(nodes, primary, standby, cascade, kernel, env):
    for n in nodes:
        install(n, [kernel])
    # gs_initdb takes the password on its command line, as the program passes it; the line
    # is run from a private script file.
    for n in nodes:
        rc, out, err = n.script(". ~/%s; gs_initdb --nodename dn_6001_6002_6003 --no-locale --encoding=UTF-8 "
                                "-D %s --pwpasswd %s\n" % (ENV_FILE, n.data, shlex.quote(PASSWORD)))
        check(rc == 0, "gs_initdb on %s" % n.name)
        check(n.ok("od -An -N1 -t x1 %s/gaussdb.state" % n.data).strip() == "00",
              "gaussdb.state of a new instance reads unknown (%s)" % n.name)
    settings = {
        primary: [conninfo(primary.addr, standby.addrs[0], PORT),
                  conninfo(primary.addr, cascade.addr, PORT, True)],
        standby: [conninfo(standby.addrs[0], primary.addr, PORT),
                  conninfo(standby.addrs[1], cascade.addr, PORT, True)],
        cascade: [conninfo(cascade.addr, standby.addrs[1], PORT), conninfo(cascade.addr, primary.addr, PORT)],
    }
    for n in nodes:
        opts = ["port=%d" % PORT, "listen_addresses='*'", "local_bind_address='%s'" % n.addr,
                "unix_socket_directory='/home/%s/tmp'" % USER, "most_available_sync=on",
                "shared_buffers=3GB", "max_connections=1000", "application_name='%s'" % n.name,
                "trace_notify=off"]
        opts += ["replconninfo%d='%s'" % (i + 1, c) for i, c in enumerate(settings[n])]
        opts += ["replconninfo%d=''" % i for i in range(3, 9)]
        n.ok("gs_guc set -D %s %s" % (n.data, " ".join("-c %s" % shlex.quote(o) for o in opts)))
        n.ok("gs_guc set -D %s %s" % (n.data, " ".join("-h %s" % shlex.quote(r) for r in access_rules(nodes))))
    conf = primary.ok("cat %s/postgresql.conf" % primary.data)
    check("shared_buffers = 128MB" in conf and "max_connections = 200" in conf,
          "machine-wide memory settings are capped in postgresql.conf")
    check("replconninfo1" not in conf and "replconninfo1" in primary.ok("cat %s/standin.conf" % primary.data),
          "parameters PostgreSQL does not know go to the side file")
    check("trace_notify = off" in conf, "a parameter PostgreSQL knows but does not describe goes to postgresql.conf")
    rc, out, err = primary.run("gs_guc set -D %s -c \"work_mem='12XB'\"" % primary.data, check=False)
    check(rc != 0 and "work_mem" in out, "a value PostgreSQL refuses fails gs_guc set with the reason on stdout")

    # Start: primary, then the standbys on data directories that were never copied.
    check(primary.run("gs_ctl start -w -D %s -M primary -t 120" % primary.data)[0] == 0, "start primary")
    for n, role in ((standby, "standby"), (cascade, "cascade_standby")):
        check(n.run("gs_ctl -D %s start -M %s -t 120" % (n.data, role))[0] == 0, "start %s" % n.name)
        st = db_state(n.query())
        check(st["state"] == "Need repair" and st["role"] == role,
              "a %s that was never built stays up and reports Need repair" % role)
    check(primary.run("gs_ctl status -D %s" % primary.data, check=False)[0] == 0, "status of a running server is 0")
    same_status_as_pg_ctl(primary, "running")
    check(primary.ok("ps -u %s -o comm,cmd | awk '$1==\"vyxdb\"' | head -1" % USER).split()[1:2]
          == ["/home/%s/app/bin/vyxdb" % USER], "the server runs under the product's name from the app directory")

    # Build the standby from the primary, the cascade standby from the standby.
    check(standby.run("gs_ctl build -w -D %s -t 600 -M standby -b full -r 300" % standby.data)[0] == 0,
          "build the standby")
    check(cascade.run("gs_ctl build -w -D %s -t 600 -M cascade_standby -b full -r 300" % cascade.data)[0] == 0,
          "build the cascade standby")
    expect = {primary: ("primary", "01"), standby: ("standby", "03"), cascade: ("cascade_standby", "04")}

    def healthy():
        states = {n: db_state(n.query()) for n in nodes}
        return all(states[n]["role"] == expect[n][0] and states[n]["state"] == "Normal" for n in nodes) and states

    states = wait("all three instances Normal in their roles", healthy)
    check(True, "gs_ctl query shows primary, standby and cascade_standby, all Normal")
    check(states[cascade]["upstream"] == standby.addrs[1], "the cascade standby names its upstream")
    for n in nodes:
        check(n.ok("od -An -N1 -t x1 %s/gaussdb.state" % n.data).strip() == expect[n][1],
              "gaussdb.state holds the role byte of the %s" % n.name)
    fp = senders(primary.query())
    check([f.get("peer_ip") for f in fp] == [standby.addrs[0]] and fp[0].get("peer_role").lower() == "standby"
          and fp[0].get("sync_state") == "Async", "the primary's sender channel leads to the standby")
    fs = senders(standby.query())
    check([f.get("peer_ip") for f in fs] == [cascade.addr] and fs[0].get("peer_role").lower() == "cascade:standby",
          "the standby's sender channel leads to the cascade standby")
    check(senders(cascade.query()) == [], "the cascade standby has no senders")
    rows = standby.sql("SELECT sender_pid,local_role,peer_role,peer_state,state,sender_sent_location,"
                       "sender_write_location,sender_flush_location,sender_replay_location,"
                       "receiver_received_location,receiver_write_location,receiver_flush_location,"
                       "receiver_replay_location,sync_percent,sync_state,sync_priority,sync_most_available,"
                       "channel FROM pg_stat_get_wal_senders()")
    check(len(rows) == 1 and len(rows[0]) == 18 and "-->" + cascade.addr + ":" in rows[0][17],
          "gsql answers the senders view with its 18 columns")
    rows = cascade.sql("SELECT receiver_pid,local_role,peer_role,peer_state,state,sender_sent_location,"
                       "sender_write_location,sender_flush_location,sender_replay_location,"
                       "receiver_received_location,receiver_write_location,receiver_flush_location,"
                       "receiver_replay_location,sync_percent,channel FROM pg_catalog.pg_stat_get_wal_receiver()")
    check(len(rows) == 1 and len(rows[0]) == 15 and rows[0][1] == "Cascade Standby",
          "gsql answers the receiver view with its 15 columns")
    check(primary.sql("show pgxc_node_name") == [["dn_6001_6002_6003"]], "gsql answers show pgxc_node_name")
    check(primary.sql("select channel,sync_state from pg_stat_get_wal_senders()")[0][1] == "Async",
          "the standby map query reads a sync state")

    primary.sql("create table contract_t(v int); insert into contract_t values (1)")
    wait("the row on the cascade standby", lambda: cascade.sql("select count(*) from contract_t") == [["1"]])
    check(True, "a row written on the primary is readable on the cascade standby")

    # Switchover from the standby's host: the old primary is demoted over the HA port.
    rc, out, err = standby.run("gs_ctl switchover -w -D %s -m fast" % standby.data, check=False)
    check(rc == 0, "switchover on the standby's host")
    expect = {primary: ("standby", "03"), standby: ("primary", "01"), cascade: ("cascade_standby", "04")}
    wait("roles swapped and all Normal", healthy)
    check(True, "after the switchover the roles are swapped and every instance is Normal")
    standby.sql("insert into contract_t values (2)")
    for n in (primary, cascade):
        wait("the new row on the %s" % n.name, lambda n=n: n.sql("select count(*) from contract_t") == [["2"]])
    check(True, "replication continues from the new primary to both other instances")

    # Failover: the primary (now on host1) stops, the standby (host2) is promoted.
    check(standby.run("gs_ctl stop -w -D %s -m fast" % standby.data)[0] == 0, "stop the primary")
    rc, out, err = standby.run("gs_ctl stop -w -D %s -m fast" % standby.data, check=False)
    check(rc != 0 and "Is server running" in out + err, "stopping a stopped server says Is server running")
    check(standby.run("gs_ctl status -D %s" % standby.data, check=False)[0] == 3, "status of a stopped server is 3")
    same_status_as_pg_ctl(standby, "stopped")
    check(primary.run("gs_ctl failover -w -D %s" % primary.data)[0] == 0, "failover on the standby")
    check(db_state(primary.query())["role"] == "primary", "the promoted standby reports primary")
    primary.sql("insert into contract_t values (3)")
    check(primary.sql("select count(*) from contract_t") == [["3"]], "the new primary takes writes")

    # The old primary and, behind it, the cascade standby are rebuilt from the new primary.
    check(standby.run("gs_ctl build -D %s -b full -M standby" % standby.data)[0] == 0,
          "rebuild the old primary as a standby, the source found through the replication settings")
    check(cascade.run("gs_ctl build -D %s -b full -M cascade_standby" % cascade.data)[0] == 0,
          "rebuild the cascade standby")
    expect = {primary: ("primary", "01"), standby: ("standby", "03"), cascade: ("cascade_standby", "04")}
    wait("the rebuilt cluster Normal", healthy)
    wait("the rows on the cascade standby", lambda: cascade.sql("select count(*) from contract_t") == [["3"]])
    check(True, "the rebuilt instances follow the new primary")

    # Parameters and access rules.
    primary.ok("gs_guc reload -D %s -c \"work_mem='7MB'\"" % primary.data)
    check(primary.sql("select setting from pg_settings where name='work_mem'") == [["7168"]],
          "gs_guc reload -c changes a setting visible in pg_settings")
    check(primary.sql("select setting from pg_settings where name='most_available_sync'") == [["on"]],
          "pg_settings through gsql also answers the side file's parameters")
    check(primary.sql("show upgrade_mode") == [["0"]]
          and primary.sql("select setting from pg_settings where name='enable_stream_replication'") == [["on"]],
          "show and pg_settings answer the product's defaults when the side file has no value")
    primary.ok("gs_guc reload -D %s -c \"upgrade_mode=2\"" % primary.data)
    check(primary.sql("show upgrade_mode") == [["2"]], "a side-file value replaces the default")
    primary.ok("gs_guc reload -D %s -c upgrade_mode" % primary.data)
    check(primary.run("gs_ctl restart -w -D %s -M primary -o '-u 92623'" % primary.data)[0] == 0
          and "start with upgrade number 92623" in primary.run("cat ~/.standin/*/standin.log")[1],
          "gs_ctl start with the old catalogue number starts and writes it to the stand-in log")
    check(primary.sql("SET IsInplaceUpgrade = on; select 1") == [["1"]],
          "gsql drops the catalogue scripts' in-place upgrade switch")
    out = primary.ok("gsql -d \"dbname='template0'\" -p %d -h $PGHOST -t -A -c 'select current_database()'" % PORT)
    check(out.strip() == "template0"
          and primary.sql("select datallowconn from pg_database where datname='template0'") == [["f"]],
          "gsql reaches template0 and leaves it closed to other clients")
    rc, out, err = primary.script(". ~/%s; gsql -d postgres -p %d -h $PGHOST -v ON_ERROR_STOP=1 <<'EOF'\n"
                                  "create role contract_app login password '%s';\nEOF\n"
                                  % (ENV_FILE, PORT, PASSWORD.replace("'", "''")))
    check(rc == 0, "create a client role with a password")
    client = env["ZT_MACHINE_ADDR"]

    def connect():
        penv = dict(os.environ, PGPASSWORD=PASSWORD, PGCONNECT_TIMEOUT="5")
        return subprocess.run(["psql", "-X", "-w", "-h", primary.addr, "-p", str(PORT), "-U", "contract_app",
                               "-d", "postgres", "-tAc", "select current_user"], env=penv,
                              capture_output=True, text=True)

    r = connect()
    check(r.returncode != 0 and "pg_hba.conf" in r.stderr, "a client without an access rule is refused")
    primary.ok("gs_guc set -D %s -h \"host    all    contract_app    %s/32    sha256\"" % (primary.data, client))
    primary.ok("gs_ctl reload -D %s" % primary.data)
    r = connect()
    check(r.returncode == 0 and r.stdout.strip() == "contract_app",
          "gs_guc set -h adds an access rule that lets the client in with its password")

    # The fault switch.
    cascade.ok("printf 'state=Need repair\\ndetail=xlog lost\\nexit.status=1\\n' > %s/standin.fault" % cascade.data)
    st = db_state(cascade.query())
    check(st["state"] == "Need repair" and st["detail"] == "xlog lost", "the fault switch produces Need repair")
    check(cascade.run("gs_ctl status -D %s" % cascade.data, check=False)[0] == 1,
          "the fault switch forces an exit status")
    # The host-wide file: its keys for every instance of the host, the data directory's winning.
    cascade.root("printf 'exit.status=6\\nexit.build=4\\nexit.guc_set=5\\n' > /etc/standin.fault")
    try:
        check(cascade.run("gs_ctl status -D %s" % cascade.data, check=False)[0] == 1,
              "the data directory's fault wins over the host-wide one")
        check(cascade.run("gs_ctl build -D %s -b full -M cascade_standby" % cascade.data, check=False)[0] == 4,
              "the host-wide fault forces the build's exit status")
        check(cascade.run("gs_guc set -D %s -c \"work_mem='8MB'\"" % cascade.data, check=False)[0] == 5,
              "the host-wide fault forces the exit status of gs_guc set")
        cascade.ok("rm %s/standin.fault" % cascade.data)
        check(cascade.run("gs_ctl status -D %s" % cascade.data, check=False)[0] == 6,
              "the host-wide fault applies without the data directory's")
        # gs_initdb hears the host-wide file before any data directory exists.
        cascade.root("printf 'exit.initdb=3\\npause.status=600\\n' > /etc/standin.fault")
        fresh = cascade.data + ".fresh"
        check(cascade.run("gs_initdb --nodename dn_x -D %s" % fresh, check=False)[0] == 3
              and cascade.run("test -e %s" % fresh, check=False)[0] != 0,
              "the host-wide fault forces gs_initdb's exit status before it acts")
        # A pause holds the tool after it acted: status answers, then the tool is still there.
        rc, out = cascade.run("timeout 5 gs_ctl status -D %s" % cascade.data, check=False)[:2]
        check(rc == 124 and "server is running" in out, "pause.<action> holds the tool after it acted")
    finally:
        cascade.root("rm -f /etc/standin.fault")
    check(db_state(cascade.query())["state"] == "Normal", "without the fault the state is Normal again")


if __name__ == "__main__":
    sys.exit(main())
