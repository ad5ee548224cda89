"""Shared pieces of the database-tool stand-ins: where the PostgreSQL programs
are, the files an instance keeps beside its data, and how to reach its peers."""

import fcntl
import os
import pwd
import sys
import time

# Every tool call of a test starts Python anew: modules only some paths need are imported there
# (subprocess, json and re, with what they pull in, cost more than the most frequent call's work:
# a status that reads two files).
try:
    from _sha1 import sha1  # without loading OpenSSL
except ImportError:
    from hashlib import sha1

_RESULT_END = "-- end of result f3a9c1 --"  # a line no statement of ours returns

PRIMARY = "primary"
STANDBY = "standby"
CASCADE = "cascade_standby"
ROLES = (PRIMARY, STANDBY, CASCADE)
ROLE_LABELS = {PRIMARY: "Primary", STANDBY: "Standby", CASCADE: "Cascade Standby"}
# First byte of gaussdb.state per role; 0 means unknown.
ROLE_BYTES = {PRIMARY: 0x01, STANDBY: 0x03, CASCADE: 0x04}

SIDE_FILE = "standin.conf"  # parameters PostgreSQL does not know
STATE_FILE = "standin.state"  # remembered role
FAULT_FILE = "standin.fault"  # forced role, state or exit codes for tests
# The same keys for every instance of a host; a test arms it before an install has made the data
# directory. The data directory's file wins on a key both set.
HOST_FAULT_FILE = "/etc/standin.fault"
REPL_FILE = "standin.replication.conf"  # derived from the role and the peers
ROLE_STATE_FILE = "gaussdb.state"
INCLUDE_LINE = "include_if_exists = '%s'" % REPL_FILE
# Files an instance keeps when it is rebuilt from another one.
OWN_FILES = ("postgresql.conf", "pg_hba.conf", "pg_ident.conf", SIDE_FILE, STATE_FILE, FAULT_FILE)
SERVER_NAMES = ("vyxdb", "ranqo", "gaussdb")
WAL_KEEP = "256MB"  # keeps standbys that fall behind a little from needing a rebuild


class Fail(Exception):
    """A failure the tool reports with its message and exit status."""

    def __init__(self, message, code=1):
        super().__init__(message)
        self.code = code


def tool_name():
    return os.path.basename(sys.argv[0])


def main_wrapper(fn):
    """Runs a tool's main, turning Fail into a message and an exit status."""
    try:
        code = fn(sys.argv[1:])
    except Fail as e:
        if str(e):
            print("%s: %s" % (tool_name(), e), file=sys.stderr)
        code = e.code
    except KeyboardInterrupt:
        code = 130
    sys.exit(code or 0)


def app_dir():
    """The installation directory: this module lives in its lib/standin."""
    return os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))


def pg_bin_dir():
    env = os.environ.get("STANDIN_PG_BIN")
    if env:
        return env
    try:
        versions = [v for v in os.listdir("/usr/lib/postgresql")
                    if os.path.isfile("/usr/lib/postgresql/%s/bin/pg_ctl" % v)]
    except OSError:
        versions = []
    if not versions:
        raise Fail("PostgreSQL programs not found (install postgresql or set STANDIN_PG_BIN)")
    newest = max(versions, key=lambda v: (v.isdigit(), int(v) if v.isdigit() else 0, v))
    return "/usr/lib/postgresql/%s/bin" % newest


def pg_prog(name):
    return os.path.join(pg_bin_dir(), name)


def server_program(app=None):
    """The link under the installation that runs the server under the product's name."""
    app = app or app_dir()
    for name in SERVER_NAMES:
        p = os.path.join(app, "bin", name)
        if os.path.lexists(p):
            return p
    return pg_prog("postgres")


class suppress:
    """contextlib.suppress without importing contextlib and what it pulls in."""

    def __init__(self, *errors):
        self.errors = errors

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        return kind is not None and issubclass(kind, self.errors)


def run(cmd, env=None, input=None, timeout=None):
    """Runs a program, capturing text output; never raises on its exit status."""
    import subprocess
    try:
        return subprocess.run(cmd, env=env, input=input, timeout=timeout, text=True,
                              stdin=None if input is not None else subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except subprocess.TimeoutExpired as e:
        return subprocess.CompletedProcess(cmd, 124, e.stdout or "", (e.stderr or "") + "timed out\n")
    except OSError as e:
        return subprocess.CompletedProcess(cmd, 127, "", "%s\n" % e)


def current_user():
    return pwd.getpwuid(os.getuid()).pw_name


def user_home():
    """Where the tools keep their own state: $HOME when it is the user's to write, else the
    home directory of the password database (sudo may leave another user's HOME)."""
    home = os.environ.get("HOME")
    if home and os.path.isdir(home) and os.access(home, os.W_OK):
        return home
    return pwd.getpwuid(os.getuid()).pw_dir


# ---------------------------------------------------------------- configuration files

_NAME = r"^\s*([A-Za-z_][A-Za-z0-9_.\-]*)\s*(=\s*|\s+)(.*)$"
_SIMPLE = r"^[A-Za-z0-9_.:+\-]+$"


def _match(pattern, text):
    import re  # compiled once per process through re's own cache
    return re.match(pattern, text)


def _split_value(rest):
    """The raw value at the start of rest (quotes kept), without a trailing comment."""
    rest = rest.strip()
    if rest.startswith("'"):
        i = 1
        while i < len(rest):
            if rest[i] == "\\":
                i += 2
                continue
            if rest[i] == "'":
                if i + 1 < len(rest) and rest[i + 1] == "'":
                    i += 2
                    continue
                return rest[:i + 1]
            i += 1
        return rest
    return rest.split("#", 1)[0].strip()


def quote(value):
    return "'" + value.replace("'", "''") + "'"


def unquote(raw):
    if raw is None:
        return None
    if len(raw) >= 2 and raw[0] == "'" and raw[-1] == "'":
        inner = raw[1:-1]
        import re
        return re.sub(r"''|\\(.)", lambda m: "'" if m.group(0) == "''" else m.group(1), inner)
    return raw


def normalize(value):
    """A value as given on a command line, in the form a configuration file needs."""
    value = value.strip()
    if value == "" or (len(value) >= 2 and value[0] == "'" and value[-1] == "'"):
        return value or "''"
    return value if _match(_SIMPLE, value) else quote(value)


class ConfFile:
    """A configuration file in PostgreSQL's syntax, edited line by line."""

    def __init__(self, path):
        self.path = path
        try:
            with open(path, encoding="utf-8", errors="surrogateescape") as f:
                self.lines = f.read().splitlines()
        except FileNotFoundError:
            self.lines = []

    def _active(self):
        for i, line in enumerate(self.lines):
            m = _match(_NAME, line)
            if m and not line.lstrip().startswith("#"):
                yield i, m.group(1).lower(), _split_value(m.group(3))

    def get(self, name):
        name, found = name.lower(), None
        for _, n, raw in self._active():
            if n == name:
                found = raw
        return found

    def items(self):
        out = {}
        for _, n, raw in self._active():
            out[n] = raw
        return out

    def set(self, name, raw):
        lname, done, keep = name.lower(), False, []
        for i, line in enumerate(self.lines):
            m = _match(_NAME, line)
            if m and not line.lstrip().startswith("#") and m.group(1).lower() == lname:
                if not done:
                    keep.append("%s = %s" % (name, raw))
                    done = True
                continue
            keep.append(line)
        if not done:
            keep.append("%s = %s" % (name, raw))
        self.lines = keep

    def remove(self, name):
        lname = name.lower()
        self.lines = [l for l in self.lines
                      if not (_match(_NAME, l) and not l.lstrip().startswith("#")
                              and _match(_NAME, l).group(1).lower() == lname)]

    def save(self):
        write_file(self.path, "\n".join(self.lines) + "\n")


def write_file(path, content, mode=0o600):
    """Replaces a file atomically with text or bytes."""
    # The temporary name holds the pid and thread, so nothing else alive writes it (and tempfile
    # stays unimported); a leftover of a killed tool whose pid came back is truncated, never followed.
    import _thread
    tmp = os.path.join(os.path.dirname(path) or ".", ".%s.%d.%d.tmp" % (
        os.path.basename(path), os.getpid(), _thread.get_ident()))
    if isinstance(content, str):
        content = content.encode("utf-8", "surrogateescape")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(content)
        os.chmod(tmp, mode)
        os.replace(tmp, path)
    except BaseException:
        with suppress(OSError):
            os.unlink(tmp)
        raise


# ---------------------------------------------------------------- peers

class Peer:
    """One replication connection string: a peer's address and its HA port."""

    def __init__(self, host, ha_port, cascade):
        self.host, self.ha_port, self.cascade = host, ha_port, cascade
        self.db_port = ha_port - 1

    def __repr__(self):
        return "%s:%d%s" % (self.host, self.db_port, " (cascade)" if self.cascade else "")


def parse_conninfo(raw):
    fields = {}
    for part in (unquote(raw) or "").split():
        k, _, v = part.partition("=")
        fields[k] = v
    return fields


# ---------------------------------------------------------------- the instance

def read_fault(path):
    out = {}
    try:
        with open(path) as f:
            for line in f:
                k, sep, v = line.strip().partition("=")
                if sep and not k.startswith("#"):
                    out[k.strip()] = v.strip()
    except OSError:
        pass
    return out


class _Lock:
    def __init__(self, path, wait):
        self.path, self.wait, self.f = path, wait, None

    def __enter__(self):
        self.f = open(self.path, "w")
        try:
            fcntl.flock(self.f, fcntl.LOCK_EX | (0 if self.wait else fcntl.LOCK_NB))
        except BlockingIOError:
            return False
        except BaseException:
            self.f.close()
            raise
        return True

    def __exit__(self, kind, value, tb):
        self.f.close()
        return False


class Instance:
    """A data directory with the stand-ins' files beside PostgreSQL's own."""

    def __init__(self, data_dir):
        if not data_dir:
            raise Fail("no data directory given (-D) and PGDATA is not set")
        self.data = os.path.abspath(data_dir)
        digest = sha1(self.data.encode()).hexdigest()[:12]
        self.home = os.path.join(user_home(), ".standin", digest)

    def path(self, name):
        return os.path.join(self.data, name)

    def exists(self):
        return os.path.isfile(self.path("PG_VERSION"))

    def require(self):
        if not self.exists():
            raise Fail('directory "%s" is not a database cluster directory' % self.data)

    def conf(self):
        return ConfFile(self.path("postgresql.conf"))

    def side(self):
        return ConfFile(self.path(SIDE_FILE))

    def param(self, name):
        raw = self.conf().get(name)
        if raw is None:
            raw = self.side().get(name)
        return unquote(raw)

    @property
    def port(self):
        v = unquote(self.conf().get("port"))
        return int(v) if v and v.isdigit() else 5432

    @property
    def socket_dir(self):
        v = unquote(self.conf().get("unix_socket_directories")) or ""
        first = v.split(",")[0].strip()
        return first or "/tmp"

    def ensure_home(self):
        os.makedirs(self.home, mode=0o700, exist_ok=True)
        return self.home

    def home_file(self, name):
        return os.path.join(self.ensure_home(), name)

    def lock(self, wait=True):
        """Serialises the tools and the HA agent on one instance: a context giving whether it
        holds the lock (False only without wait, while another holds it)."""
        return _Lock(self.home_file("lock"), wait)

    def log(self, message):
        with suppress(OSError):
            with open(self.home_file("standin.log"), "a") as f:
                f.write("%s [%s %d] %s\n" % (time.strftime("%Y-%m-%d %H:%M:%S"), tool_name(),
                                             os.getpid(), message))

    # remembered role
    def state(self):
        import json
        try:
            with open(self.path(STATE_FILE)) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def save_state(self, **changes):
        st = self.state()
        st.update(changes)
        import json
        write_file(self.path(STATE_FILE), json.dumps(st, sort_keys=True) + "\n")

    @property
    def role(self):
        return self.state().get("role", "")

    def set_role(self, role):
        self.save_state(role=role)
        self.write_role_byte(role)

    def write_role_byte(self, role):
        forced = self.fault().get("role")
        if forced:
            role = convert_role(forced)
        content = bytes([ROLE_BYTES.get(role, 0)]) + bytes(15)
        try:
            # Every query writes it, and nearly always finds it as it should be.
            with open(self.path(ROLE_STATE_FILE), "rb") as f:
                if f.read(17) == content and os.fstat(f.fileno()).st_mode & 0o7777 == 0o600:
                    return
        except OSError:
            pass
        with suppress(OSError):
            write_file(self.path(ROLE_STATE_FILE), content)

    def fault(self):
        """Key=value lines a test writes to force a role, state, detail or exit status."""
        out = read_fault(HOST_FAULT_FILE)
        out.update(read_fault(self.path(FAULT_FILE)))
        return out

    def forced_exit(self, action):
        v = self.fault().get("exit." + action)
        return int(v) if v is not None and v.lstrip("-").isdigit() else None

    def pause_after(self, action):
        """Holds the tool the seconds of `pause.<action>` once it has acted (a test's window)."""
        v = self.fault().get("pause." + action)
        if v is not None and v.isdigit():
            sys.stdout.flush()
            sys.stderr.flush()
            time.sleep(int(v))

    # process state
    def server_pid(self):
        """The server's pid while it runs, found as pg_ctl status finds it (a live pid in
        postmaster.pid), without starting a program: the HA agents ask every few seconds."""
        try:
            with open(self.path("postmaster.pid")) as f:
                pid = int(f.readline())
        except (OSError, ValueError):
            return None
        if pid <= 0:
            return None
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return None
        except PermissionError:
            pass
        return pid

    def is_running(self):
        return self.server_pid() is not None

    def server_titles(self):
        """The process titles of the running server's children ("postgres: startup recovering
        ...", "postgres: walreceiver streaming ..."); empty when it does not run."""
        pid = self.server_pid()
        if pid is None:
            return []
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                kids = f.read().split()
        except OSError:
            kids = []
            for d in os.listdir("/proc"):
                with suppress(OSError, ValueError, IndexError):
                    with open("/proc/%s/stat" % d) as f:
                        if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                            kids.append(d)
        titles = []
        for k in kids:
            with suppress(OSError):
                with open("/proc/%s/cmdline" % k, "rb") as f:
                    titles.append(f.read().replace(b"\0", b" ").decode(errors="replace").strip())
        return titles

    def controldata(self):
        r = run([pg_prog("pg_controldata"), "-D", self.data], env=dict(os.environ, LC_ALL="C"))
        out = {}
        for line in r.stdout.splitlines():
            k, sep, v = line.partition(":")
            if sep:
                out[k.strip()] = v.strip()
        return out

    # peers and addresses
    def peers(self):
        side = self.side().items()
        nums = sorted(int(k[len("replconninfo"):]) for k in side
                      if k.startswith("replconninfo") and k[len("replconninfo"):].isdigit())
        out = []
        for n in nums:
            f = parse_conninfo(side["replconninfo%d" % n])
            if f.get("remotehost") and f.get("remoteport", "").isdigit():
                out.append(Peer(f["remotehost"], int(f["remoteport"]), f.get("iscascade") == "true"))
        return out

    def local_addrs(self):
        addrs = {"127.0.0.1", "::1"}
        bind = unquote(self.side().get("local_bind_address"))
        if bind:
            addrs.add(bind)
        for p in self.side().items():
            if p.startswith("replconninfo"):
                h = parse_conninfo(self.side().get(p)).get("localhost")
                if h:
                    addrs.add(h)
        return addrs

    def local_addr(self):
        bind = unquote(self.side().get("local_bind_address"))
        if bind and bind not in ("*", "0.0.0.0"):
            return bind
        return parse_conninfo(self.side().get("replconninfo1")).get("localhost") or os.uname().nodename

    # SQL on the local server
    def psql(self, sql, timeout=30):
        return self.psql_many([sql], timeout)[0]

    def psql_many(self, sqls, timeout=30):
        """The rows of each statement, all run by one client over one connection: a client
        start and a server backend cost more here than the statements."""
        results = _socket_query(self.socket_dir, self.port, sqls, timeout)
        if results is not None:
            return results
        args = []
        for sql in sqls:
            args += ["-c", sql, "-c", "SELECT '%s'" % _RESULT_END]
        r = run([pg_prog("psql"), "-X", "-q", "-t", "-A", "-F", "\x1f", "-h", self.socket_dir,
                 "-p", str(self.port), "-d", "postgres", "-v", "ON_ERROR_STOP=1"] + args,
                env=client_env(), timeout=timeout)
        if r.returncode != 0:
            raise Fail(r.stderr.strip() or "psql failed with status %d" % r.returncode)
        results, rows = [], []
        for line in r.stdout.splitlines():
            if line == _RESULT_END:
                results.append(rows)
                rows = []
            elif line != "":
                rows.append(line.split("\x1f"))
        return results

    # replication wiring
    def ensure_include(self):
        conf = self.conf()
        if not any(l.strip() == INCLUDE_LINE for l in conf.lines):
            conf.lines.append(INCLUDE_LINE)
            conf.save()

    def write_replication(self, role, upstream=None):
        """Writes the role's recovery settings: a standby follows upstream (host, port)."""
        lines = ["# Written by the database tools from the instance's role; do not edit.",
                 "wal_keep_size = '%s'" % WAL_KEEP]
        signal = self.path("standby.signal")
        if role in (STANDBY, CASCADE):
            if upstream:
                # The application name tells the upstream which role its peer plays.
                conninfo = "host=%s port=%d user=%s application_name=%s connect_timeout=5" % (
                    upstream[0], upstream[1], current_user(), role)
                lines.append("primary_conninfo = %s" % quote(conninfo))
            else:
                lines.append("primary_conninfo = ''")
            if not os.path.exists(signal):
                write_file(signal, "")
        else:
            lines.append("primary_conninfo = ''")
            with suppress(FileNotFoundError):
                os.unlink(signal)
        self.ensure_include()
        write_file(self.path(REPL_FILE), "\n".join(lines) + "\n")

    def upstream(self):
        """The (host, port) the instance is configured to follow, if any."""
        f = parse_conninfo(ConfFile(self.path(REPL_FILE)).get("primary_conninfo"))
        if f.get("host") and f.get("port", "").isdigit():
            return f["host"], int(f["port"])
        return None


DB_STATE_SQL = ("select pg_catalog.pg_is_in_recovery(), "
                "coalesce((select status from pg_catalog.pg_stat_wal_receiver), '')")


def db_state(inst, probe_upstream=True, row=None):
    """The product's database state and its detail for a running instance, faults applied;
    row is DB_STATE_SQL's when the caller asked it already."""
    if row is None:
        row = inst.psql(DB_STATE_SQL)[0]
    state, detail = "Normal", "Normal"
    if row[0] == "t" and row[1] != "streaming":
        state, detail = "Need repair", "Disconnected"
        target = inst.upstream() if probe_upstream else None
        if target:
            st = ha_request(target[0], target[1] + 1, {"op": "status"}, timeout=1.5)
            mine = inst.controldata().get("Database system identifier")
            if st and st.get("system_identifier") and st["system_identifier"] != mine:
                detail = "System id not matched"
    fault = inst.fault()
    return fault.get("state", state), fault.get("detail", detail)


def client_env():
    env = dict(os.environ)
    for k in ("PGPASSWORD", "PGPASSFILE", "PGSERVICE", "PGOPTIONS", "PGSSLMODE"):
        env.pop(k, None)
    env.setdefault("PGCONNECT_TIMEOUT", "5")
    return env


def convert_role(text):
    t = text.strip().lower()
    if t in ("normal", PRIMARY):
        return PRIMARY
    if "cascade" in t:
        return CASCADE
    return t


def remote_in_recovery(host, port, timeout=3):
    """Asks a peer's server whether it is in recovery: True, False, or None when unreachable."""
    env = client_env()
    env["PGCONNECT_TIMEOUT"] = str(timeout)
    r = run([pg_prog("psql"), "-X", "-q", "-t", "-A", "-h", host, "-p", str(port), "-d", "postgres",
             "-c", "select pg_is_in_recovery()"], env=env, timeout=timeout + 5)
    if r.returncode != 0:
        return None
    return r.stdout.strip() == "t"


# ---------------------------------------------------------------- SQL without psql

# The environment psql -X would read besides what its command line above overrides; any other
# PG variable may change the session, and psql answers then.
_PLAIN_PG_ENV = {"PGDATA", "PGHOST", "PGPORT", "PGDATABASE", "PGUSER", "PGCONNECT_TIMEOUT"}


def _socket_query(socket_dir, port, sqls, timeout):
    """The rows psql_many's psql would print, asked over the server's Unix socket in the frontend
    protocol (psql's start costs more than most statements here); None wherever psql has more
    to say: a server asking for a password, any error or notice it would print, values that do
    not print as one plain line, an environment that changes the session."""
    env = client_env()
    if any(k.startswith("PG") and k not in _PLAIN_PG_ENV for k in env) or not socket_dir.startswith("/"):
        return None
    ctype = env.get("LC_ALL") or env.get("LC_CTYPE") or env.get("LANG") or ""
    if ctype.lower().replace("-", "").rpartition(".")[2] != "utf8":
        return None  # psql would pick another client encoding
    import socket
    import struct
    user = env.get("PGUSER") or pwd.getpwuid(os.geteuid()).pw_name
    params = b"".join(k + b"\0" + v.encode("utf-8", "surrogateescape") + b"\0" for k, v in (
        (b"user", user), (b"database", "postgres"), (b"application_name", "psql"),
        (b"client_encoding", "UTF8"))) + b"\0"
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.settimeout(timeout)
        s.connect(os.path.join(socket_dir, ".s.PGSQL.%d" % port))
    except OSError:
        s.close()
        return None  # psql says why
    try:
        with s:
            s.sendall(struct.pack("!ii", 8 + len(params), 196608) + params)
            buf = bytearray()

            def message():
                while len(buf) < 5 or len(buf) < 1 + struct.unpack_from("!i", buf, 1)[0]:
                    chunk = s.recv(65536)
                    if not chunk:
                        raise OSError("connection closed")
                    buf.extend(chunk)
                n = 1 + struct.unpack_from("!i", buf, 1)[0]
                kind, body = chr(buf[0]), bytes(buf[5:n])
                del buf[:n]
                return kind, body

            while True:
                kind, body = message()
                if kind in "EN" or (kind == "R" and struct.unpack("!i", body[:4])[0] != 0):
                    return None
                if kind == "Z":
                    break
            results = []
            for sql in sqls:
                q = sql.encode("utf-8", "surrogateescape") + b"\0"
                s.sendall(b"Q" + struct.pack("!i", 4 + len(q)) + q)
                rows, failed = [], False
                while True:
                    kind, body = message()
                    if kind in "EN":
                        failed = True
                    elif kind == "D":
                        values, at = [], 2
                        for _ in range(struct.unpack_from("!h", body)[0]):
                            n = struct.unpack_from("!i", body, at)[0]
                            at += 4
                            values.append("" if n < 0 else body[at:at + n].decode("utf-8", "surrogateescape"))
                            at += max(n, 0)
                        line = "\x1f".join(values)
                        if line and (line.splitlines() != [line] or line.count("\x1f") != len(values) - 1):
                            failed = True
                        elif line:
                            rows.append(values)
                    elif kind == "Z":
                        break
                if failed:
                    return None
                results.append(rows)
            s.sendall(b"X" + struct.pack("!i", 4))
            return results
    except socket.timeout:
        raise Fail("timed out")  # as psql's run ends
    except (OSError, ValueError, struct.error):
        return None


# ---------------------------------------------------------------- HA channel client

def ha_request(host, port, request, timeout=3.0):
    """Sends one request to a peer's HA agent; returns its reply or None when unreachable."""
    import json
    import socket
    try:
        with socket.create_connection((host, port), timeout=timeout) as s:
            s.settimeout(timeout)
            s.sendall((json.dumps(request) + "\n").encode())
            buf = b""
            while not buf.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                buf += chunk
        return json.loads(buf.decode()) if buf.strip() else None
    except (OSError, ValueError):
        return None


def find_primary(inst, exclude=()):
    """The (host, port) of a running primary among the instance's non-cascade peers."""
    seen = set()
    for p in inst.peers():
        if p.cascade or (p.host, p.db_port) in seen or (p.host, p.db_port) in exclude:
            continue
        seen.add((p.host, p.db_port))
        st = ha_request(p.host, p.ha_port, {"op": "status"}, timeout=2)
        if st is not None:
            if st.get("running") and st.get("in_recovery") is False:
                return p.host, p.db_port
            continue
        if remote_in_recovery(p.host, p.db_port, timeout=2) is False:
            return p.host, p.db_port
    return None
