"""Instances of the database-tool stand-ins on the test hosts: one database user
per instance, its installation and data directory in that user's home, reached
with the fleet's exec; and the streaming-replication layout of a primary, a
standby and a cascade standby that the contract suite and the standin-cluster
fixture build."""

import os
import shlex
import subprocess
import threading
import time

HARNESS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOSTS = os.path.join(HARNESS, "hosts")
ENV_FILE = ".zuvak_vyxdb_env"


def hosts_file():
    """The file of the group of test hosts this run was given (hosts file)."""
    r = subprocess.run([HOSTS, "file"], capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit("hosts file: " + r.stderr.strip())
    return r.stdout.strip()


def read_env(path):
    env = {}
    with open(path) as f:
        for line in f:
            k, sep, v = line.strip().partition("=")
            if sep and not k.startswith("#"):
                env[k] = v
    return env


def read_hosts():
    return read_env(hosts_file())


class Failed(Exception):
    pass


class Node:
    """One instance of `user` on one test host."""

    def __init__(self, name, host, addrs, user, port):
        self.name, self.host, self.addrs = name, host, addrs
        self.addr = addrs[0]
        self.user, self.port = user, port
        self.home = "/home/%s" % user
        self.data = self.home + "/data"
        self.bind = self.addr  # the address a switchover names this instance by

    def root(self, cmd, input=None, check=True):
        r = subprocess.run([HOSTS, "exec", self.host, cmd], input=input, capture_output=True,
                           timeout=900)
        if check and r.returncode != 0:
            raise AssertionError("%s: %s failed (%d):\n%s%s" % (
                self.host, cmd, r.returncode, r.stdout.decode(errors="replace"),
                r.stderr.decode(errors="replace")))
        return r

    def run(self, cmd, check=True):
        """Runs a command as the database user after its environment file, as the program does."""
        line = "su - %s -c %s" % (self.user, shlex.quote(". ~/%s; %s" % (ENV_FILE, cmd)))
        r = self.root(line, check=check)
        return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")

    def ok(self, cmd):
        return self.run(cmd)[1]

    def sql(self, statement):
        out = self.ok("gsql -U %s -d postgres -p %d -h $PGHOST -t -A -c %s" % (
            self.user, self.port, shlex.quote(statement)))
        return [line.split("|") for line in out.splitlines() if line]

    def script(self, text):
        """Runs a script as the database user from a private file, so that what it carries
        stays off every command line."""
        path = "%s/.standin-script.sh" % self.home
        self.root("umask 077; cat > %s; chown %s: %s" % (path, self.user, path), input=text.encode())
        try:
            return self.run("bash %s" % path, check=False)
        finally:
            self.root("rm -f %s" % path, check=False)

    def query(self):
        return self.ok("gs_ctl query -D %s" % self.data)


def db_state(text):
    """Role, state, detail and upstream the way the program reads gs_ctl query."""
    st = {"role": "", "state": "", "detail": "", "upstream": ""}

    def value(line):
        return line.split(":")[1].strip() if ":" in line else None

    for raw in text.split("\n"):
        line = raw.strip()
        low = line.lower()
        if low.startswith("local_role"):
            v = value(line)
            if v is not None:
                v = v.lower()
                st["role"] = "primary" if v == "normal" else "cascade_standby" if "cascade" in v else v
        elif low.startswith("db_state"):
            st["state"] = value(line) if value(line) is not None else st["state"]
        elif low.startswith("detail_information"):
            st["detail"] = value(line) if value(line) is not None else st["detail"]
        elif st["role"] == "cascade_standby" and "<--" in line:
            st["upstream"] = line.split("<--", 1)[1].split(":", 1)[0]
    return st


def wait(what, fn, timeout=60):
    deadline, last = time.time() + timeout, None
    while time.time() < deadline:
        try:
            last = fn()
            if last:
                return last
        except AssertionError as e:
            last = e
        time.sleep(1)
    raise Failed("timed out waiting for %s (last: %s)" % (what, last))


def parallel(fn, items):
    """Calls fn on every item at once; the first failure is raised after all have ended."""
    errors = []

    def one(item):
        try:
            fn(item)
        except BaseException as e:  # noqa: B902 - handed to the caller
            errors.append(e)

    threads = [threading.Thread(target=one, args=(i,)) for i in items]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def conninfo(local, remote, port, cascade=False):
    return "localhost=%s localport=%d localheartbeatport=%d remotehost=%s remoteport=%d " \
           "remoteheartbeatport=%d%s" % (local, port + 1, port + 5, remote, port + 1, port + 5,
                                         " iscascade=true" if cascade else "")


def drop_user(node):
    """Removes the database user. Its logins (su) left a systemd user manager behind: logind
    ends it first, since killing it from under logind stalls every new login on the host, the
    test suites' SSH logins included, for a minute."""
    node.root("id -u %(u)s >/dev/null 2>&1 || exit 0; loginctl terminate-user %(u)s 2>/dev/null; "
              "for i in $(seq 100); do loginctl show-user %(u)s >/dev/null 2>&1 || break; sleep 0.1; done; "
              "for p in $(pgrep -u %(u)s); do kill -9 $p; done; userdel -r -f %(u)s >/dev/null 2>&1; true"
              % {"u": node.user}, check=False)


def install(node, packages):
    """A fresh user with the packages unpacked into ~/app and the environment file."""
    drop_user(node)
    node.root("useradd -m -s /bin/bash %s" % node.user)
    home = node.home
    for i, pkg in enumerate(packages):
        with open(pkg, "rb") as f:
            node.root("cat > %s/pkg%d.tar.gz" % (home, i), input=f.read())
    profile = "\n".join([
        "export PGDATA=%s" % node.data, "export PGHOST=%s/tmp" % home, "export PGUSER=%s" % node.user,
        "export PGPORT=%d" % node.port, "export PGDATABASE=postgres", "export GAUSSHOME=%s/app" % home,
        "export PATH=$GAUSSHOME/bin:$PATH", "umask 077", ""])
    node.root("cat > %s/%s" % (home, ENV_FILE), input=profile.encode())
    untar = " && ".join("tar -xzf pkg%d.tar.gz -C app && rm pkg%d.tar.gz" % (i, i)
                        for i in range(len(packages)))
    # The CM component's VIP script goes into bin, as the installation's CM step puts it.
    vip = "if [ -f app/script/cm_manage_vip.py ]; then cp app/script/cm_manage_vip.py app/bin/; fi"
    node.root("cd %s && mkdir -p app tmp log && %s && %s && chmod 700 tmp && chown -R %s: %s"
              % (home, untar, vip, node.user, home))


def access_rules(nodes):
    rules = []
    for n in nodes:
        for a in n.addrs:
            rules += ["host    all    %s    %s/32    trust" % (n.user, a),
                      "host    all    all    %s/32    sha256" % a]
    return rules


def initdb(node, password):
    """gs_initdb takes the password on its command line, as the program passes it; the line is
    run from a private script file."""
    rc, out, err = node.script(". ~/%s; gs_initdb --nodename dn_6001_6002_6003 --no-locale "
                               "--encoding=UTF-8 -D %s --pwpasswd %s\n"
                               % (ENV_FILE, node.data, shlex.quote(password)))
    if rc != 0:
        raise Failed("gs_initdb on %s failed:\n%s%s" % (node.name, out, err))


def configure(node, links, nodes):
    """Ports, addresses and replication connections (`links`: conninfo texts) of one instance,
    and the access rules of every instance's addresses."""
    opts = ["port=%d" % node.port, "listen_addresses='*'", "local_bind_address='%s'" % node.bind,
            "unix_socket_directory='%s/tmp'" % node.home, "most_available_sync=on",
            "shared_buffers=3GB", "max_connections=1000", "application_name='%s'" % node.name]
    opts += ["replconninfo%d='%s'" % (i + 1, c) for i, c in enumerate(links)]
    opts += ["replconninfo%d=''" % i for i in range(len(links) + 1, 9)]
    node.ok("gs_guc set -D %s %s" % (node.data, " ".join("-c %s" % shlex.quote(o) for o in opts)))
    node.ok("gs_guc set -D %s %s" % (node.data, " ".join("-h %s" % shlex.quote(r)
                                                         for r in access_rules(nodes))))


def replication_links(primary, standby, cascade, up, down):
    """The standby in the middle: its address `up` faces the primary, `down` the cascade
    standby."""
    p = primary.port
    return {
        primary: [conninfo(primary.addr, up, p), conninfo(primary.addr, cascade.addr, p, True)],
        standby: [conninfo(up, primary.addr, p), conninfo(down, cascade.addr, p, True)],
        cascade: [conninfo(cascade.addr, down, p), conninfo(cascade.addr, primary.addr, p)],
    }


def healthy(expect):
    """{node: state} when every node of `expect` ({node: role}) runs Normal in its role."""
    states = {}

    def ask(n):
        rc, out, _ = n.run("gs_ctl query -D %s" % n.data, check=False)
        states[n] = db_state(out) if rc == 0 else {}

    parallel(ask, list(expect))
    if all(states[n].get("role") == expect[n] and states[n].get("state") == "Normal" for n in expect):
        return states
    return None
