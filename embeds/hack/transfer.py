#!/usr/bin/env python3
"""Copies a file, such as the library of a C function, to the other nodes of the
cluster, as the database user.

    transfer.py 1 SOURCE DESTINATION   copies SOURCE to DESTINATION on every node
    transfer.py 2 SOURCE NODE_NAME     copies SOURCE into the data directory of every
                                       primary or standby of the mirrors of the
                                       instances named by NODE_NAME (dn_<id>_<id>...)

The nodes come from $GAUSSHOME/bin/cluster_static_config; other hosts are reached
with pscp of $GPHOME/zuvak_tool/bin."""

import os
import struct
import subprocess
import sys

PAGE = 8192
HEADER = "=IIIqiI"
ADDR_SLOTS = 3
PEER_SLOTS = 7
GTM_PROXY_COORDINATOR_LEN = 3240 + 404 + 2456
ETCD_LEN = 1884
MASTER_INSTANCE = 0
STANDBY_INSTANCE = 1
PSCP_TIMEOUT = 90
PSCP_PARALLEL = 300


class TransferError(Exception):
    pass


class Reader:
    def __init__(self, data, pos):
        self.data = data
        self.pos = pos

    def unpack(self, fmt):
        size = struct.calcsize("=" + fmt)
        if self.pos + size > len(self.data):
            raise TransferError("cluster_static_config is truncated")
        values = struct.unpack_from("=" + fmt, self.data, self.pos)
        self.pos += size
        return values

    def u32(self):
        return self.unpack("I")[0]

    def text(self, n):
        return self.unpack("%ds" % n)[0].split(b"\0", 1)[0].decode(errors="replace")

    def skip(self, n):
        self.pos += n

    def addrs(self):
        count = self.u32()
        out = [self.text(128) for _ in range(ADDR_SLOTS)]
        return out[:min(count, ADDR_SLOTS)]


class DataNode:
    def __init__(self, inst_id, mirror_id, datadir, inst_type):
        self.inst_id = inst_id
        self.mirror_id = mirror_id
        self.datadir = datadir
        self.inst_type = inst_type


class DBNode:
    def __init__(self, node_id, name, addrs):
        self.node_id = node_id
        self.name = name
        self.addrs = addrs
        self.datanodes = []

    @property
    def address(self):
        return self.addrs[0] if self.addrs else self.name


def read_node(r):
    r.skip(4)  # checksum
    node = DBNode(r.u32(), r.text(64), [])
    r.skip(64 + 4)  # AZ name and priority
    node.addrs = r.addrs()
    r.addrs()
    # CM server section.
    r.skip(8 + 1024 + 4 + 128)
    r.addrs()
    r.skip(4)
    r.addrs()
    r.skip(8)
    r.addrs()
    r.skip(4)
    # CM agent section.
    r.skip(8)
    r.addrs()
    r.skip(GTM_PROXY_COORDINATOR_LEN)
    for _ in range(r.u32()):
        inst_id, mirror_id = r.unpack("II")
        datadir = r.text(1024)
        r.skip(2048)
        r.addrs()
        _, inst_type = r.unpack("II")
        r.addrs()
        r.skip(4)
        for _ in range(PEER_SLOTS):
            r.skip(1024)
            r.addrs()
            r.skip(8)
        node.datanodes.append(DataNode(inst_id, mirror_id, datadir, inst_type))
    r.skip(ETCD_LEN + 8)
    return node


def next_page(pos):
    return (pos // PAGE + 1) * PAGE


def read_static_config(path):
    """(local node ID, [DBNode])."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise TransferError("Failed to read %s: %s" % (path, e))
    if len(data) < struct.calcsize(HEADER):
        raise TransferError("cluster_static_config is truncated")
    _, _, _, _, count, local_id = struct.unpack_from(HEADER, data, 0)
    nodes = []
    pos = next_page(struct.calcsize(HEADER))
    for _ in range(count):
        r = Reader(data, pos)
        nodes.append(read_node(r))
        pos = next_page(r.pos)
    return local_id, nodes


def run(argv):
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if proc.returncode != 0:
        raise TransferError("Failed to run %s: %s" % (" ".join(argv),
                                                      proc.stdout.decode(errors="replace").strip()))


def copy_local(source, target):
    if os.path.exists(target) and os.path.samefile(source, target):
        return
    run(["cp", "-r", source, target])


def copy_remote(hosts, source, target):
    if not hosts:
        return
    pscp = os.path.join(os.environ.get("GPHOME", ""), "zuvak_tool", "bin", "pscp")
    argv = ["python3", pscp, "-r", "-v", "-t", str(PSCP_TIMEOUT), "-p", str(PSCP_PARALLEL)]
    for h in hosts:
        argv += ["-H", h]
    run(argv + [source, target])


def copy_to(node, local_id, source, target):
    if node.node_id == local_id:
        copy_local(source, target)
    else:
        copy_remote([node.address], source, target)


def transfer_all(local_id, nodes, source, target):
    for node in nodes:
        if node.node_id == local_id:
            copy_local(source, target)
    copy_remote([n.address for n in nodes if n.node_id != local_id], source, target)


def instance_ids(node_name):
    parts = node_name.split("_")
    ids = parts[2:] if len(parts) > 3 else parts[2:3]
    out = []
    for p in ids:
        if not p.isdigit():
            raise TransferError("Parameter error: invalid node name %s" % node_name)
        out.append(int(p))
    return out


def transfer_to_mirrors(local_id, nodes, source, node_name):
    for inst_id in instance_ids(node_name):
        mirror_id = None
        for node in nodes:
            for dn in node.datanodes:
                if dn.inst_id == inst_id:
                    mirror_id = dn.mirror_id
        if mirror_id is None:
            raise TransferError("Failed to find primary instance mirrorId.")
        for node in nodes:
            for dn in node.datanodes:
                if dn.mirror_id == mirror_id and dn.inst_type in (MASTER_INSTANCE,
                                                                  STANDBY_INSTANCE):
                    copy_to(node, local_id, source,
                            os.path.join(dn.datadir, os.path.basename(source)))


def check_parameters(args):
    if len(args) != 3:
        raise TransferError("Parameter error: %s" % "need 3 arguments: flag, source and target")
    flag, source, _ = args
    if flag not in ("1", "2"):
        raise TransferError("Parameter error: %s" % "flag must be 1 or 2")
    if not os.path.exists(source):
        raise TransferError("Parameter error: %s" % ("source file %s does not exist" % source))


def main():
    if os.getuid() == 0:
        print("[VODAV-50105] : Cannot run this script as a user " + "with the root permission.")
        return 1
    try:
        args = sys.argv[1:]
        check_parameters(args)
        flag, source, target = args
        gausshome = os.environ.get("GAUSSHOME", "")
        local_id, nodes = read_static_config(
            os.path.join(gausshome, "bin", "cluster_static_config"))
        if flag == "1":
            transfer_all(local_id, nodes, source, target)
        else:
            transfer_to_mirrors(local_id, nodes, source, target)
    except TransferError as e:
        print(str(e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
