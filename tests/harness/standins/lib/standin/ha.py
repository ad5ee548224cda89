"""The HA agent of one instance: answers its peers on the HA port (database
port + 1), carries out the old primary's half of a switchover, and keeps a
standby following whichever peer is the primary."""

import json
import os
import re
import signal
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from standin import core, server  # noqa: E402

LOOP_SECONDS = 2
VERIFY_ROUNDS = 5  # rounds of a healthy stream between checks that its upstream is the primary
RECOVERING = re.compile(r": startup( |$)")
STREAMING = re.compile(r": walreceiver streaming ")
IDLE_EXIT_SECONDS = 30  # an agent whose server stays down goes away
HELD_SECONDS = 600  # a switchover whose new primary never calls back is given up


class Agent:
    def __init__(self, data_dir):
        self.inst = core.Instance(data_dir)
        self.held = 0.0  # since when the server is down on purpose, in the middle of a switchover
        self.lost_streams = 0
        self.streaming_rounds = 0

    # ---------------------------------------------------------------- requests

    def status(self):
        inst = self.inst
        running = inst.is_running()
        in_recovery, state = None, ("Stopped", "")
        if running:
            try:
                in_recovery = inst.psql("select pg_catalog.pg_is_in_recovery()", timeout=5)[0][0] == "t"
                state = core.db_state(inst, False) if in_recovery else (inst.fault().get("state", "Normal"), "")
            except core.Fail:
                state = ("Unknown", "")
        cd = inst.controldata()
        return {"ok": True, "running": running, "in_recovery": in_recovery, "role": inst.role,
                "db_state": state[0], "detail": state[1], "port": inst.port,
                "system_identifier": cd.get("Database system identifier", "")}

    def demote(self, host, port):
        inst = self.inst
        with inst.lock():
            st = self.status()
            if not st["running"] or st["in_recovery"] is not False:
                return {"ok": False, "error": "the server is not a running primary"}
            try:
                inst.psql("CHECKPOINT")
            except core.Fail as e:
                inst.log("checkpoint before demote: %s" % e)
            self.held = time.time()
            rc, out = self._stop_server()
            if rc != 0:
                self.held = 0.0
                return {"ok": False, "error": "stop failed: %s" % out.strip()}
            lsn = inst.controldata().get("Latest checkpoint location", "")
            inst.save_state(role=core.STANDBY)
            inst.write_replication(core.STANDBY, (host, port))
            inst.log("demoted for a switchover to %s:%d; shutdown checkpoint %s" % (host, port, lsn))
            return {"ok": True, "lsn": lsn}

    def _stop_server(self):
        # Stops only the server: this agent carries on with the switchover.
        r = core.run([core.pg_prog("pg_ctl"), "stop", "-D", self.inst.data, "-m", "fast", "-w",
                      "-t", "120"], timeout=150)
        return r.returncode, r.stdout + r.stderr

    def restart_as(self, role, upstream):
        inst = self.inst
        with inst.lock():
            if inst.is_running():
                rc, out = self._stop_server()
                if rc != 0:
                    return {"ok": False, "error": out.strip()}
            inst.write_replication(role, upstream)
            r = core.run([core.pg_prog("pg_ctl"), "start", "-D", inst.data, "-w", "-t", "120",
                          "-l", inst.home_file("server.log"), "-p", core.server_program()],
                         timeout=150)
            self.held = 0.0
            if r.returncode != 0:
                return {"ok": False, "error": (r.stdout + r.stderr).strip()}
            inst.set_role(role)
            inst.log("restarted as %s following %s" % (role, upstream))
            return {"ok": True}

    def authorized(self, addr):
        if addr.startswith("::ffff:"):
            addr = addr[7:]
        if addr in self.inst.local_addrs() or addr.startswith("127."):
            return True
        return addr in {p.host for p in self.inst.peers()} or addr in _own_addresses()

    def handle(self, conn, addr):
        try:
            conn.settimeout(300)
            buf = b""
            while not buf.endswith(b"\n") and len(buf) < 65536:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                buf += chunk
            req = json.loads(buf.decode() or "{}")
            op = req.get("op")
            if op == "status":
                reply = self.status()
            elif not self.authorized(addr[0]):
                reply = {"ok": False, "error": "%s is not a replication peer" % addr[0]}
            elif op == "demote":
                reply = self.demote(req.get("host") or addr[0], int(req["port"]))
            elif op == "rejoin":
                reply = self.restart_as(core.STANDBY, (req.get("host") or addr[0], int(req["port"])))
            elif op == "restore":
                reply = self.restart_as(core.PRIMARY, None)
            else:
                reply = {"ok": False, "error": "unknown request %r" % op}
        except (OSError, ValueError, KeyError, TypeError) as e:
            reply = {"ok": False, "error": str(e)}
        try:
            conn.sendall((json.dumps(reply) + "\n").encode())
        except OSError:
            pass
        finally:
            conn.close()

    # ---------------------------------------------------------------- upkeep

    def follow(self):
        """Points a standby whose upstream is gone or no longer primary at the current primary.
        The stream's state comes from the server's process titles; the upstream's role is asked
        on the first streaming round and every VERIFY_ROUNDS after: every agent of every group
        runs this, and programs started here slowed every host test."""
        inst = self.inst
        if inst.role != core.STANDBY:
            return
        titles = inst.server_titles()
        if not any(RECOVERING.search(t) for t in titles):
            self.streaming_rounds = 0
            return
        if any(STREAMING.search(t) for t in titles):
            self.lost_streams = 0
            self.streaming_rounds += 1
            if (self.streaming_rounds - 1) % VERIFY_ROUNDS:
                return
            up = inst.upstream()
            if up is None:
                return
            st = core.ha_request(up[0], up[1] + 1, {"op": "status"}, timeout=2)
            if st is None or st.get("in_recovery") is not True:
                return
        else:
            self.streaming_rounds = 0
            self.lost_streams += 1
            if self.lost_streams < 2:
                return
        target = core.find_primary(inst)
        if target and target != inst.upstream():
            inst.write_replication(core.STANDBY, target)
            server.reload(inst)
            inst.log("now following the primary at %s:%d" % target)
        self.lost_streams = 0
        self.streaming_rounds = 0

    def run(self):
        inst = self.inst
        port = inst.port + 1
        lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            lsock.bind(("", port))
        except OSError as e:
            inst.log("HA agent cannot listen on port %d: %s" % (port, e))
            return 1
        lsock.listen(16)
        pidfile = inst.home_file("ha.pid")
        core.write_file(pidfile, "%d\n" % os.getpid())
        inst.log("HA agent listening on port %d" % port)

        def accept():
            while True:
                conn, addr = lsock.accept()
                threading.Thread(target=self.handle, args=(conn, addr), daemon=True).start()

        threading.Thread(target=accept, daemon=True).start()
        idle = 0
        while True:
            time.sleep(LOOP_SECONDS)
            if not inst.exists() or _read(pidfile) != str(os.getpid()):
                return 0
            if self.held and time.time() - self.held < HELD_SECONDS:
                continue
            if not inst.is_running():
                idle += LOOP_SECONDS
                if idle >= IDLE_EXIT_SECONDS:
                    inst.log("HA agent leaves: the server is down")
                    return 0
                continue
            idle = 0
            with inst.lock(wait=False) as got:
                if got:
                    self.follow()


def _read(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return ""


def _own_addresses():
    r = core.run(["hostname", "-I"])
    return set(r.stdout.split())


def main():
    if len(sys.argv) != 2:
        print("usage: ha.py DATADIR", file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    agent = Agent(sys.argv[1])
    return agent.run()


if __name__ == "__main__":
    sys.exit(main())
