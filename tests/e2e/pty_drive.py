#!/usr/bin/env python3
"""Runs a program in a pseudo-terminal and answers its prompts.

usage: pty_drive.py PROMPT ANSWER [PROMPT ANSWER ...] -- PROGRAM ARGS...
Each ANSWER is typed once PROMPT has shown after the line the previous answer ended, and the
program has then been quiet a moment (the line editor redraws its prompt as it echoes). Everything
the program writes goes to standard output as it comes; the exit status is the program's (128 plus
the signal after a death by one). While
the file named by PTY_DRIVE_GATE exists, answers wait: a test holds the program at a prompt.
"""
import os
import pty
import select
import sys
import time

sep = sys.argv.index("--")
pairs, argv = sys.argv[1:sep], sys.argv[sep + 1:]
gate = os.environ.pop("PTY_DRIVE_GATE", "")
pid, fd = pty.fork()
if pid == 0:
    os.execvp(argv[0], argv)
buf = b""


def more(timeout=None):
    """Reads what the program wrote, passing it on at once; False at its end."""
    global buf
    if timeout is not None and not select.select([fd], [], [], timeout)[0]:
        return True
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        chunk = b""
    if not chunk:
        return False
    buf += chunk
    sys.stdout.buffer.write(chunk)
    sys.stdout.flush()
    return True


def read_until(pattern):
    global buf
    while True:
        if pattern is not None and pattern in buf:
            buf = buf[buf.index(pattern) + len(pattern):]
            return True
        if not more():
            buf = b""
            return False


def quiet(seconds=0.3):
    before = None
    while before != len(buf):
        before = len(buf)
        if not more(seconds):
            return


for n, (prompt, answer) in enumerate(zip(pairs[0::2], pairs[1::2])):
    if n > 0 and not read_until(b"\n"):
        break
    if not read_until(prompt.encode()):
        break
    quiet()
    while gate and os.path.exists(gate):
        if not more(0.2):
            break
    os.write(fd, answer.encode() + b"\r")
read_until(None)
_, status = os.waitpid(pid, 0)
code = os.waitstatus_to_exitcode(status)
# A death by a signal as a shell reports it: 128 plus the signal.
sys.exit(128 - code if code < 0 else code)
