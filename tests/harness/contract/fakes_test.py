#!/usr/bin/env python3
"""Checks the cluster-manager and shared-storage stand-ins on this machine, read
the way the program reads them: cm_ctl query and show, resources and the VIP
script, version words, dsscmd, and the long-running CM processes."""

import json
import os
import re
import signal
import subprocess
import sys
import tarfile
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import staticconf  # noqa: E402

failures = []


def check(cond, what):
    print("%s - %s" % ("ok" if cond else "not ok", what), flush=True)
    if not cond:
        failures.append(what)


class Box:
    """An installation of the kernel and CM components in a scratch directory."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.app = os.path.join(tmp, "app")
        home = os.path.join(tmp, "home")
        os.makedirs(home)
        pkgs = os.path.join(tmp, "pkgs")
        subprocess.run([os.path.join(os.path.dirname(HERE), "mkpkg"), "-o", pkgs,
                        "vyxdb-5.0.6-kernel-64bit.tar.gz", "vyxdb-5.0.6-cm-only.tar.gz"],
                       check=True, stdout=subprocess.DEVNULL)
        for name in ("vyxdb-5.0.6-kernel-64bit.tar.gz", "vyxdb-5.0.6-cm-only.tar.gz"):
            with tarfile.open(os.path.join(pkgs, name)) as t:
                t.extractall(self.app)
        self.env = dict(os.environ, HOME=home, GAUSSHOME=self.app, DSS_HOME=os.path.join(tmp, "dss"),
                        PATH=os.path.join(self.app, "bin") + ":" + os.environ.get("PATH", ""))
        self.env.pop("PGDATA", None)
        os.makedirs(os.path.join(tmp, "dss", "cfg"))

    def sh(self, cmd, input=None):
        r = subprocess.run(["bash", "-c", cmd], env=self.env, input=input, capture_output=True, text=True,
                           timeout=120)
        return r.returncode, r.stdout, r.stderr

    def static_config(self, nodes):
        with open(os.path.join(self.app, "bin", "cluster_static_config"), "wb") as f:
            f.write(staticconf.build(nodes, 1))

    def pids(self, name):
        out = []
        for pid in os.listdir("/proc"):
            try:
                with open("/proc/%s/comm" % pid) as f:
                    comm = f.read().strip()
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmd = f.read()
            except OSError:
                continue
            if comm == name and self.app.encode() in cmd:
                out.append(int(pid))
        return out


def node(i, role, cm_id, tmp):
    return {"node_id": i, "hostname": "node%d" % i, "addr": "127.0.0.%d" % i, "cm_dir": os.path.join(tmp, "cm"),
            "cm_server_id": cm_id, "cm_port": 15300, "cm_role": "primary" if cm_id == 1 else "standby",
            "dn": {"id": 6000 + i, "data_dir": os.path.join(tmp, "d%d" % i), "port": 39000 + 10 * i,
                   "role": role}}


def cm_state(output):
    """CM server and resource rows the way the cluster status reads cm_ctl query -v -C -i."""
    mark = "[   Cluster State   ]"
    if mark in output:
        output = output[:output.rindex(mark)]
    servers, resources, section = [], [], "cm"
    for line in output.split("\n"):
        line = line.strip()
        if not line:
            continue
        if "Defined Resource State" in line:
            section = "res"
            continue
        f = line.split()
        if section == "cm" and len(f) == 5:
            servers.append(tuple(f[1:]))
        elif section == "res" and len(f) == 6:
            resources.append(tuple(f[1:]))
    return servers, resources


def active_vip_candidates(path):
    out = []
    with open(path) as f:
        for line in f:
            if "float_ip" in line:
                parts = line.strip().split(":")
                if len(parts) == 2:
                    out.append(parts[1].strip().strip('"'))
    return out


def test_cm(box):
    rc, out, _ = box.sh("cm_ctl --version | awk '{print $2,$4}'")
    check(out.split() == ["(VyxDB", "5.0.6"], "cm_ctl --version gives the vendor and version words")
    rc, out, _ = box.sh("gs_ctl --version")
    m = re.search(r"at(.*?)commit", out)
    check(m and m.group(1).strip() == "2024-06-01 12:00:00", "gs_ctl --version carries a build time")
    tmp = box.tmp
    box.static_config([node(1, "primary", 1, tmp), node(2, "standby", 2, tmp), node(3, "cascade_standby", 0, tmp)])
    rc, out, err = box.sh("cm_ctl res --add --res_name 'dms_res' --res_attr 'resources_type=DN,check_interval=1'"
                          " && cm_ctl res --edit --res_name 'dms_res' --add_inst 'node_id=1,res_instance_id=0,"
                          "res_args=/dss %s/d1'" % tmp)
    check(rc == 0, "cm_ctl res adds a resource and an instance of it")
    rc, out, _ = box.sh("cm_ctl query -v -C -i")
    servers, resources = cm_state(out)
    check(servers == [("node1", "127.0.0.1", "1", "Primary"), ("node2", "127.0.0.2", "2", "Standby")],
          "cm_ctl query lists the CM servers in 5-field lines")
    check(resources == [("node1", "127.0.0.1", "dms_res", "0", "OnLine")],
          "cm_ctl query lists the resources in 6-field lines after Defined Resource State")
    check(out.count("\n") > 3, "cm_ctl query prints more than three lines")
    rc, out, _ = box.sh("cm_ctl query | grep cluster_state | awk '{print $NF}'")
    check(out.strip() == "Unavailable", "cluster_state of a cluster without running datanodes is Unavailable")
    rc, out, _ = box.sh("cm_ctl show | grep float_ip_name | wc -l")
    check(out.strip() == "0", "cm_ctl show has no float_ip_name line without a VIP")

    box.static_config([node(1, "primary", 1, tmp)])
    rc, out, err = box.sh("cd / && python3 %s/script/cm_manage_vip.py --install --db_service_vip=10.9.9.9 "
                          "--db_service_vip_port=39010" % box.app)
    check(rc == 0, "cm_manage_vip.py --install succeeds")
    rc, out, _ = box.sh("cm_ctl show | grep float_ip_name | wc -l")
    check(out.strip() == "1", "cm_ctl show has one float_ip_name line per VIP")
    res_file = os.path.join(tmp, "cm", "cm_agent", "cm_resource.json")
    check(active_vip_candidates(res_file) == ["10.9.9.9"], "the VIP is read from cm_resource.json's float_ip line")
    with open(res_file) as f:
        check(len(json.load(f)["resources"]) == 2, "cm_resource.json stays valid JSON")
    rc, out, err = box.sh("env -u GAUSSHOME python3 %s/script/cm_manage_vip.py --uninstall" % box.app)
    check(rc != 0, "cm_manage_vip.py without GAUSSHOME and without the environment file fails")
    rc, out, err = box.sh("python3 %s/script/cm_manage_vip.py --uninstall" % box.app)
    rc2, out, _ = box.sh("cm_ctl show | grep float_ip_name | wc -l")
    check(rc == 0 and out.strip() == "0", "cm_manage_vip.py --uninstall removes the VIP")
    # The node's CM server parameters, found through the static configuration.
    conf = os.path.join(tmp, "cm", "cm_server", "cm_server.conf")
    os.makedirs(os.path.dirname(conf), exist_ok=True)
    with open(conf, "w") as f:
        f.write("cm_auth_method = trust  # how agents log in\nlog_dir = x\n")
    rc, out, err = box.sh("gs_guc set -Z cmserver -D \"cm_instance_data_path\" -c \"cm_auth_method='gss'\" "
                          "-c \"cm_krb_server_keyfile='/a/key.tab'\"")
    with open(conf) as f:
        lines = f.read().splitlines()
    check(rc == 0 and lines == ["cm_auth_method = 'gss'", "log_dir = x", "cm_krb_server_keyfile = '/a/key.tab'"],
          "gs_guc set -Z cmserver sets the node's cm_server.conf: %s %s" % (lines, err))
    rc, out, _ = box.sh("gs_guc set -Z cmserver -D /tmp -c a=b")
    check(rc != 0 and "cm_instance_data_path" in out, "gs_guc -Z cmserver wants -D cm_instance_data_path")


def test_processes(box):
    tmp = box.tmp
    box.static_config([node(1, "primary", 1, tmp), node(2, "standby", 2, tmp)])
    started = []
    try:
        box.sh("nohup om_monitor -L %s/log/om_monitor >/dev/null 2>&1 &" % tmp)
        deadline = time.time() + 15
        while time.time() < deadline and not box.pids("cm_server"):
            time.sleep(0.5)
        started = [p for n in ("om_monitor", "cm_agent", "cm_server") for p in box.pids(n)]
        check(all(box.pids(n) for n in ("om_monitor", "cm_agent", "cm_server")),
              "om_monitor brings up cm_agent, which brings up cm_server on a CM server node")
        t0 = time.time()
        box.sh("om_monitor -L %s/log/om_monitor" % tmp)
        check(time.time() - t0 < 5 and len(box.pids("om_monitor")) == 1, "a second om_monitor leaves at once")
        # What the CM restart does: pause monitor and agent, kill the server, resume.
        paused = box.pids("om_monitor") + box.pids("cm_agent")
        for p in paused:
            os.kill(p, signal.SIGSTOP)
        for p in box.pids("cm_server"):
            os.kill(p, signal.SIGKILL)
        time.sleep(0.5)
        for p in paused:
            os.kill(p, signal.SIGCONT)
        deadline = time.time() + 8
        while time.time() < deadline and not box.pids("cm_server"):
            time.sleep(0.5)
        check(bool(box.pids("cm_server")), "after a pause and a killed cm_server, cm_agent starts it again")
    finally:
        for n in ("om_monitor", "cm_agent", "cm_server"):
            for p in set(box.pids(n)) | set(started):
                try:
                    os.kill(p, signal.SIGKILL)
                except ProcessLookupError:
                    pass


def test_dss(box):
    rc, out, _ = box.sh("dsscmd showdisk -g data -s vg_header")
    check(rc == 0 and "vg_name = data" not in out, "showdisk of a missing volume group has no header")
    rc, out, _ = box.sh("dsscmd cv -g data -v /dev/fake-data -s 4096 && dsscmd showdisk -g data -s vg_header")
    check(rc == 0 and "vg_name = data" in out, "cv creates a volume group that showdisk then finds")
    rc, out, _ = box.sh("dsscmd unreghl -t 0 -D %s/dss || true" % box.tmp)
    check(rc == 0, "unreghl succeeds")
    rc, out, _ = box.sh("if dsscmd lsvg >/dev/null 2>&1; then echo dss_ready; fi")
    check("dss_ready" not in out, "lsvg fails while no dssserver runs")
    try:
        box.sh("nohup dssserver -D %s/dss >/dev/null 2>&1 &" % box.tmp)
        deadline = time.time() + 10
        while time.time() < deadline and not box.pids("dssserver"):
            time.sleep(0.2)
        rc, out, _ = box.sh("if dsscmd lsvg >/dev/null 2>&1; then echo dss_ready; fi")
        check("dss_ready" in out, "lsvg succeeds once dssserver runs")
    finally:
        for p in box.pids("dssserver"):
            os.kill(p, signal.SIGKILL)
    # The password arrives twice, each copy on a line of its own.
    rc, out, _ = box.sh("printf '%s\\n%s\\n' 'a b$c\"d' 'a b$c\"d' | dsscmd encrypt")
    m = re.search(r"Cipher:\s*(.*)", out)
    check(rc == 0 and m and len(m.group(1)) > 20, "encrypt prints the cipher after Cipher:")
    rc, out, _ = box.sh('echo "abc\\\\nabc" | dsscmd encrypt')
    check(rc != 0 and "Cipher:" not in out, "encrypt refuses both copies on one line")
    rc, out, _ = box.sh("printf 'abc\\nabd\\n' | dsscmd encrypt")
    check(rc != 0 and "Cipher:" not in out, "encrypt refuses two different passwords")


def main():
    tmp = tempfile.mkdtemp(prefix="standin-fakes.")
    try:
        box = Box(tmp)
        test_cm(box)
        test_dss(box)
        test_processes(box)
    finally:
        subprocess.run(["rm", "-rf", tmp])
    print("%d failed" % len(failures) if failures else "PASS")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
