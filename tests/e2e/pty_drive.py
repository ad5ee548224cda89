#!/usr/bin/env python3
"""Runs a program in a pseudo-terminal and answers its prompts.

usage: pty_drive.py PROMPT ANSWER [PROMPT ANSWER ...] -- PROGRAM ARGS...
Each ANSWER is typed once PROMPT has shown after the line the previous answer ended, and the
program has then been quiet a moment (the line editor redraws its prompt as it echoes). Everything
the program writes goes to standard output; the exit status is the program's.
"""
import os
import pty
import select
import sys

sep = sys.argv.index("--")
pairs, argv = sys.argv[1:sep], sys.argv[sep + 1:]
pid, fd = pty.fork()
if pid == 0:
    os.execvp(argv[0], argv)
buf = b""


def read_until(pattern):
    global buf
    while True:
        if pattern is not None and pattern in buf:
            i = buf.index(pattern) + len(pattern)
            sys.stdout.buffer.write(buf[:i])
            buf = buf[i:]
            return True
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            chunk = b""
        if not chunk:
            sys.stdout.buffer.write(buf)
            buf = b""
            return False
        buf += chunk


def quiet(seconds=0.3):
    global buf
    while select.select([fd], [], [], seconds)[0]:
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            return
        if not chunk:
            return
        buf += chunk


for n, (prompt, answer) in enumerate(zip(pairs[0::2], pairs[1::2])):
    if n > 0 and not read_until(b"\n"):
        break
    if not read_until(prompt.encode()):
        break
    quiet()
    os.write(fd, answer.encode() + b"\r")
read_until(None)
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
