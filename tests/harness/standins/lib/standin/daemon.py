"""Long-running dummies with the cluster manager's process names: one per user,
each keeping the process below it alive as the real ones do."""

import fcntl
import os
import signal
import subprocess
import time

from standin import cmconf, core

BIN = os.path.join(core.app_dir(), "bin")


def running(name):
    """Whether a process of this user runs under the given command name."""
    uid = os.getuid()
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            if os.stat("/proc/" + pid).st_uid != uid:
                continue
            with open("/proc/%s/stat" % pid) as f:
                stat = f.read()
            # "pid (comm) state ...": a zombie no longer runs.
            comm, state = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:][:1]
            if comm == name and state != "Z":
                return True
        except OSError:
            continue
    return False


def spawn(name, *args):
    with open(os.devnull, "r+") as null:
        subprocess.Popen([os.path.join(BIN, name)] + list(args), stdin=null, stdout=null, stderr=null,
                         start_new_session=True, close_fds=True, cwd="/",
                         preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_DFL))


def is_cm_server_node():
    conf = cmconf.read(cmconf.path(core.app_dir()))
    if not conf:
        return False
    return any(n["cm_server_id"] for n in conf["nodes"] if n["node_id"] == conf["local_node_id"])


def keep(name, child=None, child_if=None, key=None, seconds=2):
    """Runs as the single process of this name (per key), restarting child when it is gone."""
    home = os.path.join(core.user_home(), ".standin")
    os.makedirs(home, mode=0o700, exist_ok=True)
    lock = open(os.path.join(home, "%s%s.lock" % (name, "." + key if key else "")), "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return 0
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)  # children that die are reaped at once
    while True:
        if child and not running(child) and (child_if is None or child_if()):
            spawn(child)
        time.sleep(seconds)

