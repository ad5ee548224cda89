#!/usr/bin/env python3
"""Prints process IDs of a process tree, one per line, ascending: the
descendants (-c PID) or the ancestors (-p PID) of a process, plus a given PID
(-s PID). Reads /proc only."""

import optparse
import os
import sys


def parent_map():
    """PID -> parent PID of every process that can still be read."""
    parents = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        # "pid (comm) state ppid ...": comm may hold spaces and parentheses.
        fields = stat[stat.rindex(")") + 2:].split()
        if len(fields) > 1 and fields[1].isdigit():
            parents[int(name)] = int(fields[1])
    return parents


def children(parents, pid):
    found = set()
    todo = [pid]
    while todo:
        current = todo.pop()
        for child, parent in parents.items():
            if parent == current and child not in found:
                found.add(child)
                todo.append(child)
    return found


def ancestors(parents, pid):
    found = set()
    current = parents.get(pid, 0)
    while current > 0 and current not in found:
        found.add(current)
        current = parents.get(current, 0)
    return found


def main():
    parser = optparse.OptionParser(usage="%prog [-c PID | -p PID] [-s PID]")
    parser.add_option("-c", "--children", dest="children", type="int",
                      help="print the descendants of PID")
    parser.add_option("-p", "--parents", dest="parents", type="int",
                      help="print the ancestors of PID")
    parser.add_option("-s", "--self", dest="self_pid", type="int",
                      help="print PID too")
    opts, _ = parser.parse_args()
    if opts.children is None and opts.parents is None:
        parser.error("Pid not specified.")
    parents = parent_map()
    pids = set()
    if opts.children is not None:
        pids |= children(parents, opts.children)
    if opts.parents is not None:
        pids |= ancestors(parents, opts.parents)
    if opts.self_pid is not None:
        pids.add(opts.self_pid)
    for pid in sorted(pids):
        print(pid)
    return 0


if __name__ == "__main__":
    sys.exit(main())
