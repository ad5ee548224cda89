"""Starting and stopping an instance's server and its HA agent."""

import os
import signal
import subprocess
import sys
import time

from standin import core

AGENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ha.py")


def follow_target(inst, role):
    """Where a standby of the given role should stream from, or None."""
    if role == core.CASCADE:
        peers = inst.peers()
        return (peers[0].host, peers[0].db_port) if peers else None
    if role == core.STANDBY:
        found = core.find_primary(inst)
        if found:
            return found
        for p in inst.peers():
            if not p.cascade:
                return p.host, p.db_port
    return None


def start(inst, role, timeout=60, options="", upstream=None):
    """Starts the server in a role through the product's server link; returns (rc, output)."""
    inst.require()
    if role != core.PRIMARY and upstream is None:
        upstream = follow_target(inst, role)
    inst.write_replication(role, upstream)
    cmd = [core.pg_prog("pg_ctl"), "start", "-D", inst.data, "-w", "-t", str(timeout),
           "-l", inst.home_file("server.log"), "-p", core.server_program()]
    # A copy of the server program (an installation packed with its links followed) looks for its
    # modules beside itself; they stay with the system's PostgreSQL. A link finds them, and keeps
    # whatever the configuration file says.
    program = core.server_program()
    if os.path.dirname(os.path.realpath(program)) != os.path.realpath(core.pg_bin_dir()):
        libdir = os.path.join(os.path.dirname(core.pg_bin_dir()), "lib")
        options = "-c dynamic_library_path=%s %s" % (libdir, options)
    if options.strip():
        cmd += ["-o", options.strip()]
    r = core.run(cmd, timeout=timeout + 30)
    out = (r.stdout + r.stderr).replace("pg_ctl", core.tool_name())
    if r.returncode != 0:
        inst.log("start as %s failed: %s" % (role, out.strip()))
        return r.returncode, out + _log_tail(inst)
    inst.set_role(role)
    inst.log("started as %s, following %s" % (role, upstream))
    spawn_agent(inst)
    return 0, out


def _log_tail(inst, lines=15):
    try:
        with open(inst.home_file("server.log"), errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


def stop(inst, mode="fast", timeout=60):
    """Stops the server and its agent; returns (rc, output) of the stop."""
    r = core.run([core.pg_prog("pg_ctl"), "stop", "-D", inst.data, "-m", mode, "-w",
                  "-t", str(timeout)], timeout=timeout + 30)
    stop_agent(inst)
    out = (r.stdout + r.stderr).replace("pg_ctl", core.tool_name())
    inst.log("stop -m %s: status %d" % (mode, r.returncode))
    return r.returncode, out


def reload(inst):
    r = core.run([core.pg_prog("pg_ctl"), "reload", "-D", inst.data])
    return r.returncode, (r.stdout + r.stderr).replace("pg_ctl", core.tool_name())


def _agent_pid(inst):
    try:
        with open(inst.home_file("ha.pid")) as f:
            pid = int(f.read().strip())
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            args = f.read().split(b"\0")
    except (OSError, ValueError):
        return None
    if AGENT.encode() in args and inst.data.encode() in args:
        return pid
    return None


def spawn_agent(inst):
    """Starts the HA agent of the instance, replacing one that already runs."""
    stop_agent(inst)
    log = open(inst.home_file("ha.log"), "a")
    with open(os.devnull) as null:
        subprocess.Popen([sys.executable, AGENT, inst.data], stdin=null, stdout=log, stderr=log,
                         start_new_session=True, close_fds=True, cwd="/")
    log.close()
    # The agent writes its pid file once it listens, so that a switchover can reach it.
    deadline = time.time() + 5
    while time.time() < deadline and _agent_pid(inst) is None:
        time.sleep(0.05)


def stop_agent(inst):
    pid = _agent_pid(inst)
    if pid is None:
        return
    try:
        os.kill(pid, signal.SIGTERM)
        for _ in range(60):
            time.sleep(0.05)
            os.kill(pid, 0)
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
