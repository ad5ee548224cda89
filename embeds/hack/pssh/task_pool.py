"""The shared engine of pssh and pscp: their common options, the host list,
and a pool of threads that runs one ssh or scp process per host with a time
limit and reports each host's outcome."""

import optparse
import os
import shlex
import subprocess
import sys
import threading
import time

DEFAULT_TIMEOUT = 300
DEFAULT_PARALLEL = 32


def common_parser(usage):
    # -h names a host file here, as in the tools these replace.
    parser = optparse.OptionParser(usage=usage, add_help_option=False)
    parser.add_option("--help", action="help", help="show this help message and exit")
    parser.add_option("-H", "--host", dest="hosts", action="append", default=[],
                      help="host [user@]address[:port] (repeatable)")
    parser.add_option("-h", "--hosts", dest="host_files", action="append", default=[],
                      help="file of hosts, one a line, # starts a comment")
    parser.add_option("-t", "--timeout", dest="timeout", type="int", default=DEFAULT_TIMEOUT,
                      help="seconds allowed per host, 0 for none (default %d)" % DEFAULT_TIMEOUT)
    parser.add_option("-p", "--par", dest="par", type="int", default=DEFAULT_PARALLEL,
                      help="hosts handled at once (default %d)" % DEFAULT_PARALLEL)
    parser.add_option("-o", "--outdir", dest="outdir",
                      help="write each host's standard output to OUTDIR/host")
    parser.add_option("-e", "--errdir", dest="errdir",
                      help="write each host's standard error to ERRDIR/host")
    parser.add_option("-s", "--shell-mode", dest="shell_mode", action="store_true", default=False,
                      help="run in a login shell on the host, so that the user's profile is read")
    parser.add_option("-x", "--extra-args", dest="extra", action="append", default=[],
                      help="extra arguments of ssh or scp, split like a shell (repeatable)")
    parser.add_option("-i", "--inline", dest="inline", action="store_true", default=False,
                      help="print each host's output after its outcome")
    parser.add_option("-O", "--option", dest="options", action="append", default=[],
                      help="an ssh option KEY=VALUE (repeatable)")
    parser.add_option("--trace-id", dest="trace_id", default="",
                      help="text put before every line this program prints")
    return parser


def read_hosts(opts):
    hosts = list(opts.hosts)
    for path in opts.host_files:
        with open(path) as f:
            for line in f:
                line = line.split("#", 1)[0].strip()
                if line:
                    hosts.extend(line.split())
    seen = set()
    out = []
    for h in hosts:
        if h not in seen:
            seen.add(h)
            out.append(h)
    return out


def split_host(host):
    """[user@]address[:port] -> ([user@]address, port or None); an IPv6 address with a port
    goes in brackets."""
    if "[" in host:
        head, _, tail = host.partition("]")
        return head.replace("[", ""), tail[1:] if tail.startswith(":") and tail[1:] else None
    if host.count(":") == 1:
        address, port = host.split(":")
        return address, port or None
    return host, None


def ssh_options(opts):
    args = ["-o", "BatchMode=yes", "-o", "NumberOfPasswordPrompts=0"]
    for o in opts.options:
        args += ["-o", o]
    for x in opts.extra:
        args += shlex.split(x)
    return args


class Outcome:
    def __init__(self, host):
        self.host = host
        self.code = None
        self.out = b""
        self.err = b""
        self.timed_out = False
        self.error = ""


class Printer:
    """Serialises what several threads print."""

    def __init__(self, trace_id):
        self.lock = threading.Lock()
        self.prefix = "[%s] " % trace_id if trace_id else ""

    def line(self, text, stream=None):
        with self.lock:
            (stream or sys.stdout).write(self.prefix + text + "\n")
            (stream or sys.stdout).flush()


def run_one(argv, host, timeout, on_line=None):
    o = Outcome(host)
    try:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
    except OSError as e:
        o.error = str(e)
        o.code = 255
        return o
    out_chunks, err_chunks = [], []

    def pump(stream, chunks, each_line):
        for line in iter(stream.readline, b""):
            chunks.append(line)
            if each_line:
                each_line(host, line)

    readers = [threading.Thread(target=pump, args=(proc.stdout, out_chunks, on_line), daemon=True),
               threading.Thread(target=pump, args=(proc.stderr, err_chunks, None), daemon=True)]
    for r in readers:
        r.start()
    try:
        proc.wait(timeout=timeout if timeout > 0 else None)
    except subprocess.TimeoutExpired:
        o.timed_out = True
        proc.kill()
        proc.wait()
    for r in readers:
        r.join()
    o.out = b"".join(out_chunks)
    o.err = b"".join(err_chunks)
    o.code = proc.returncode
    return o


def run_all(jobs, opts, printer, on_line=None):
    """jobs: [(host, argv)]. Returns the outcomes in host order."""
    results = {}
    lock = threading.Lock()
    todo = list(jobs)
    par = max(1, opts.par)

    def worker():
        while True:
            with lock:
                if not todo:
                    return
                host, argv = todo.pop(0)
            o = run_one(argv, host, opts.timeout, on_line)
            report(o, opts, printer)
            with lock:
                results[host] = o

    threads = [threading.Thread(target=worker) for _ in range(min(par, len(jobs)))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return [results[h] for h, _ in jobs]


def save(dirname, host, data):
    if not dirname:
        return
    os.makedirs(dirname, exist_ok=True)
    with open(os.path.join(dirname, host.replace("/", "_")), "wb") as f:
        f.write(data)


def report(o, opts, printer):
    save(opts.outdir, o.host, o.out)
    save(opts.errdir, o.host, o.err)
    stamp = time.strftime("%H:%M:%S")
    if o.code == 0 and not o.timed_out:
        printer.line("[SUCCESS] %s %s" % (stamp, o.host))
    elif o.timed_out:
        printer.line("[FAILURE] %s %s Timed out, Killed by signal 9" % (stamp, o.host))
    elif o.error:
        printer.line("[FAILURE] %s %s %s" % (stamp, o.host, o.error))
    else:
        printer.line("[FAILURE] %s %s Exited with error code %d" % (stamp, o.host, o.code))
    if opts.inline:
        if o.out:
            printer.line(o.out.decode(errors="replace").rstrip("\n"))
        if o.err:
            printer.line("Stderr: " + o.err.decode(errors="replace").rstrip("\n"))


def exit_code(outcomes):
    return 0 if all(o.code == 0 and not o.timed_out for o in outcomes) else 1
