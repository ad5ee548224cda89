"""Writes a cluster manager static configuration (cluster_static_config) for the
contract tests, in the binary layout the program itself writes."""

import struct
import time
import zlib

PAGE = 8192
ROLE_CODE = {"primary": 0, "standby": 1, "cascade_standby": 3}


def _text(s, size):
    b = s.encode()
    return b + bytes(size - len(b))


def _addrs(addrs):
    out = struct.pack("<I", len(addrs))
    for i in range(3):
        out += _text(addrs[i] if i < len(addrs) else "", 128)
    return out


def _record(node, peers):
    """node: dict with node_id, hostname, addr, cm_dir, cm_server_id, cm_port, cm_role and an
    optional dn (id, data_dir, port, role)."""
    b = struct.pack("<I", node["node_id"]) + _text(node["hostname"], 64) + _text("AZ1", 64)
    b += struct.pack("<I", 1) + _addrs([node["addr"]]) * 2
    if node.get("cm_server_id"):
        b += struct.pack("<II", node["cm_server_id"], 1) + _text(node["cm_dir"], 1024)
        b += struct.pack("<I", 1) + _text("", 128) + _addrs([node["addr"]])
        b += struct.pack("<I", node["cm_port"]) + _addrs([node["addr"]])
        b += struct.pack("<II", node["cm_port"] + 1, ROLE_CODE.get(node["cm_role"], 1))
        b += _addrs([]) + struct.pack("<I", 0)
    else:
        b += struct.pack("<II", 0, 0) + _text(node["cm_dir"], 1024) + struct.pack("<I", 0)
        b += _text("", 128) + _addrs([]) + struct.pack("<I", 0) + _addrs([]) + struct.pack("<II", 0, 0)
        b += _addrs([]) + struct.pack("<I", 0)
    b += struct.pack("<Ii", node.get("cm_server_id") or node["node_id"], 0) + _addrs([node["addr"]])
    b += bytes(3240 + 404 + 2456)
    dn = node.get("dn")
    if dn:
        b += struct.pack("<III", 1, dn["id"], 1) + _text(dn["data_dir"], 1024) + _text("", 1024)
        b += _text(dn["data_dir"], 1024) + _addrs([node["addr"]])
        b += struct.pack("<II", dn["port"], ROLE_CODE[dn["role"]]) + _addrs([node["addr"]])
        b += struct.pack("<I", dn["port"] + 1)
        for k in range(7):
            if k < len(peers):
                p = peers[k]
                b += _text(p["dn"]["data_dir"], 1024) + _addrs([p["addr"]])
                b += struct.pack("<II", p["dn"]["port"] + 1, ROLE_CODE[p["dn"]["role"]])
            else:
                b += bytes(1420)
    else:
        b += struct.pack("<I", 0)
    b += bytes(1884 + 8)
    return struct.pack("<I", zlib.crc32(b)) + b


def build(nodes, local_node_id):
    head = struct.pack("<IIqII", 28, 301, int(time.time()), len(nodes), local_node_id)
    out = struct.pack("<I", zlib.crc32(head)) + head
    for node in sorted(nodes, key=lambda n: n["node_id"]):
        out += bytes((len(out) // PAGE + 1) * PAGE - len(out))
        peers = [p for p in nodes if p is not node and p.get("dn")]
        out += _record(node, sorted(peers, key=lambda p: p["dn"]["id"]))
    return out + bytes(-len(out) % PAGE)
