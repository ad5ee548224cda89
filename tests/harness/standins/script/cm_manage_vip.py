#!/usr/bin/python3 -S
"""cm_manage_vip.py stand-in: installs, removes or refreshes the service VIP as
resources of the cluster manager on every node, through cm_ctl res."""

import argparse
import os
import re
import shlex
import subprocess
import sys


def gausshome():
    # Runs from a temporary copy without the database environment: read it from the profile.
    home = os.environ.get("GAUSSHOME")
    if home:
        return home
    try:
        with open(os.path.expanduser("~/.zuvak_vyxdb_env")) as f:
            for line in f:
                m = re.match(r"^\s*export\s+GAUSSHOME=(\S+)", line)
                if m:
                    return m.group(1).strip("'\"")
    except OSError:
        pass
    sys.exit("cm_manage_vip.py: GAUSSHOME is not set and not in ~/.zuvak_vyxdb_env")


HOME = gausshome()
sys.path.insert(0, os.path.join(HOME, "lib"))

from standin import cmconf  # noqa: E402


def on_node(conf, node, args):
    cm_ctl = os.path.join(HOME, "bin", "cm_ctl")
    if node["node_id"] == conf["local_node_id"]:
        return subprocess.run([cm_ctl] + args).returncode
    line = ". ~/.zuvak_vyxdb_env >/dev/null 2>&1; cm_ctl %s" % " ".join(shlex.quote(a) for a in args)
    return subprocess.run(["ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10",
                           node["addrs"][0], line]).returncode


def main():
    p = argparse.ArgumentParser(prog="cm_manage_vip.py")
    g = p.add_mutually_exclusive_group(required=True)
    g.add_argument("--install", action="store_true")
    g.add_argument("--uninstall", action="store_true")
    g.add_argument("--refresh", action="store_true")
    p.add_argument("--db_service_vip", default="")
    p.add_argument("--db_service_vip_port", type=int, default=0)
    a = p.parse_args()
    conf = cmconf.read(os.path.join(HOME, "bin", "cluster_static_config"))
    if not conf:
        sys.exit("cm_manage_vip.py: cannot read cluster_static_config")
    vips = [v for v in a.db_service_vip.split(",") if v]
    if a.refresh and not vips:
        show = subprocess.run([os.path.join(HOME, "bin", "cm_ctl"), "show"], capture_output=True, text=True)
        vips = re.findall(r"^float_ip\s+:\s+(\S+)", show.stdout, re.M)
    if (a.install or a.refresh) and not vips:
        sys.exit("cm_manage_vip.py: no VIP given")
    show = subprocess.run([os.path.join(HOME, "bin", "cm_ctl"), "show"], capture_output=True, text=True)
    names = re.findall(r"^float_ip_name\s+:\s+(\S+)", show.stdout, re.M)
    failed = 0
    for node in conf["nodes"]:
        if a.uninstall:
            for name in names:
                failed |= on_node(conf, node, ["res", "--del", "--res_name", name]) != 0
            continue
        for n, vip in enumerate(vips, 1):
            attrs = "resources_type=VIP,port=%d,float_ip=%s" % (a.db_service_vip_port, vip)
            failed |= on_node(conf, node, ["res", "--add", "--res_name", "VIP_%d" % n,
                                           "--res_attr", attrs]) != 0
    if failed:
        sys.exit("cm_manage_vip.py: some nodes could not be updated")
    print("cm_manage_vip.py: done")


if __name__ == "__main__":
    main()
