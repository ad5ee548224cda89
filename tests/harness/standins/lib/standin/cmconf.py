"""Reads the cluster manager's binary static configuration (cluster_static_config):
the nodes, their CM servers and datanodes, as the CM stand-ins need them."""

import os
import struct

PAGE = 8192
RECORD_WITH_DN = 25460
RECORD_WITHOUT_DN = 11652
ROLE_CODES = {0: "primary", 1: "standby", 3: "cascade_standby"}


def _u32(b, off):
    return struct.unpack_from("<I", b, off)[0]


def _text(b, off, size):
    return b[off:off + size].split(b"\0", 1)[0].decode("utf-8", "replace")


def _addrs(b, off):
    n = min(_u32(b, off), 3)
    return [_text(b, off + 4 + 128 * i, 128) for i in range(n)]


def path(app=None):
    home = os.environ.get("GAUSSHOME") or app
    return os.path.join(home, "bin", "cluster_static_config") if home else ""


def read(file_path):
    """Returns {"local_node_id": int, "nodes": [...]} or None when there is no such file."""
    try:
        with open(file_path, "rb") as f:
            b = f.read()
    except OSError:
        return None
    if len(b) < 28 or _u32(b, 4) != 28:
        return None
    nodes, off = [], PAGE
    while off + RECORD_WITHOUT_DN <= len(b):
        node_id = _u32(b, off + 4)
        if node_id == 0:
            break
        node = {"node_id": node_id, "hostname": _text(b, off + 8, 64), "az": _text(b, off + 72, 64),
                "addrs": _addrs(b, off + 140), "cm_dir": _text(b, off + 924, 1024),
                "vip": _text(b, off + 1952, 128), "cm_server_id": _u32(b, off + 916),
                "cm_addrs": _addrs(b, off + 2080), "cm_port": _u32(b, off + 2468),
                "cm_role": ROLE_CODES.get(_u32(b, off + 2864), "standby"), "dn": None}
        size = RECORD_WITHOUT_DN
        if _u32(b, off + 9756) == 1 and off + RECORD_WITH_DN <= len(b):
            d = off + 9760
            node["dn"] = {"id": _u32(b, d), "data_dir": _text(b, d + 8, 1024),
                          "addrs": _addrs(b, d + 3080), "port": _u32(b, d + 3468),
                          "role": ROLE_CODES.get(_u32(b, d + 3472), "standby"),
                          "ha_port": _u32(b, d + 3864)}
            size = RECORD_WITH_DN
        nodes.append(node)
        off = (off + size) // PAGE * PAGE + PAGE
    return {"local_node_id": _u32(b, 24), "nodes": nodes}
