#!/usr/bin/env python3
"""The daemon at its main job beside rsync and unison, run by hand (never by CI).

Each row both ways (local to server, server to local), every tool on the same files in the
same run:
  initial sync of N small files; restart with nothing changed (that tree);
  initial sync of one big file; a middle edit of it; restart with nothing changed (that file).
  velm    velmsyncd (a Release build) on the embedded default's settings, against the
          reference storage server (its own process) on 127.0.0.1
  rsync   `rsync -a` to its own `rsync --daemon` on 127.0.0.1 (rsync:// URLs)
  unison  two local folders over `unison -socket` on 127.0.0.1 (-batch -auto -times)
Time runs from the change (a daemon restart: from the new process's start, through its
add_session and resume; a peer: from the command's start) until both trees are equal by
content. Per row: each tool's median time and rate; rate(velm) / rate(faster peer) as min,
median and max over the rounds (1.00 or more meets the goal); the daemon's peak resident memory
(VmHWM) and CPU time (utime + stime); the reference server's CPU time (its rdiff and openssl
children included) and its share of the row's wall time: "server-bound" where that share is
80 % or more (the Python server's own thread is about all one core gives it).

    cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
    cmake --build build-release --target velmsyncd
    python3 bench/sync_bench.py --small              # a smoke run, about a minute
    python3 bench/sync_bench.py [--rounds 3] [--files 10000] [--file-kib 4] [--big-mib 1024]
                                [--edit-kib 1024] [--dir /big/disk] [--json out.json]

Everything goes into one temporary folder (under --dir, else the temporary folder), removed
at the end with every process this script started.
"""

import argparse
import hashlib
import json
import os
import secrets
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "scripts"))

from default_daemon import order, prepare  # noqa: E402
from peers import ui as uipeer  # noqa: E402

WORKDIR = ".VellamorWorkingDirectory"
TICK = os.sysconf("SC_CLK_TCK")
MIB = 1 << 20
TOOLS = ("velm", "rsync", "unison")
PEERS = ("rsync", "unison")
SERVER_BOUND = 0.8


# ---- trees ----

def manifest(root):
    """{relative path: size} of every file under root (the daemon's working folder left out),
    and the (inode, mtime, size) of each."""
    sizes, stamps = {}, {}
    stack = [""]
    while stack:
        rel = stack.pop()
        try:
            entries = list(os.scandir(os.path.join(root, rel)))
        except FileNotFoundError:
            continue
        for e in entries:
            if not rel and e.name == WORKDIR:
                continue
            path = rel + "/" + e.name if rel else e.name
            if e.is_dir(follow_symlinks=False):
                stack.append(path)
            else:
                try:
                    st = e.stat(follow_symlinks=False)
                except FileNotFoundError:
                    continue
                sizes[path] = st.st_size
                stamps[path] = (st.st_ino, st.st_mtime_ns, st.st_size)
    return sizes, stamps


def digests(root, names):
    out = {}
    for name in names:
        h = hashlib.sha1()
        try:
            with open(os.path.join(root, name), "rb") as f:
                while True:
                    block = f.read(4 * MIB)
                    if not block:
                        break
                    h.update(block)
        except FileNotFoundError:
            return None
        out[name] = h.hexdigest()
    return out


class Expect:
    """What the target tree must hold once a row is done: the source tree's names, sizes and
    contents."""

    def __init__(self, source):
        self.sizes, _ = manifest(source)
        self.sums = digests(source, sorted(self.sizes))
        self.bytes = sum(self.sizes.values())

    def met_by(self, target):
        sizes, _ = manifest(target)
        return sizes == self.sizes and digests(target, sorted(sizes)) == self.sums


def wait_equal(target, expect, timeout, before=None):
    """Polls target until it equals expect; returns the moment it first did. `before`: the
    target's stamps ahead of an in-place change, so an untouched tree of the same sizes does
    not count before its content was compared."""
    deadline = time.monotonic() + timeout
    compared = None
    while time.monotonic() < deadline:
        seen = time.monotonic()
        sizes, stamps = manifest(target)
        if sizes == expect.sizes and stamps != compared and (before is None or stamps != before):
            if digests(target, sorted(sizes)) == expect.sums:
                return seen
            compared = stamps
        # Three walks' time between two looks: a large tree's polling stays a small load.
        time.sleep(max(0.02, 3 * (time.monotonic() - seen)))
    raise TimeoutError("%s did not equal its source within %d s" % (target, timeout))


def make_tree(root, files, size):
    per = 100
    for i in range(files):
        d = os.path.join(root, "d%03d" % (i // per))
        if i % per == 0:
            os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
            f.write(os.urandom(size))


def make_big(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 16 * MIB)
            f.write(os.urandom(n))
            left -= n


def edit_middle(path, data):
    # A second on, so no tool's size-and-mtime check can take the edited file for the old.
    time.sleep(2.1)
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        f.seek(max(0, size // 2 - len(data) // 2))
        f.write(data)


def copy_tree(src, dst):
    subprocess.run(["cp", "-a", src + "/.", dst], check=True)


# ---- processes ----

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("%s ended with %d" % (proc.args[0], proc.returncode))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError("nothing listens on %d" % port)


def cpu_seconds(pid, children=False):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    if children:
        ticks += int(fields[13]) + int(fields[14])
    return ticks / TICK


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def run_command(cmd, timeout, env=None):
    """Runs cmd to its end; killed past timeout. Waits without a time-out of its own: the
    standard library polls every 50 ms then, which would round every short figure up."""
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    timer = threading.Timer(timeout, proc.kill)
    timer.start()
    try:
        _, err = proc.communicate()
    finally:
        timer.cancel()
    if proc.returncode != 0:
        raise RuntimeError("%s ended with %d: %s" % (" ".join(cmd), proc.returncode,
                                                     err.decode(errors="replace")[-500:]))


def stop_process(proc, timeout=30):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Server:
    """The reference storage server as its own process, so its CPU time is its own."""

    def __init__(self, store):
        self.login = secrets.token_hex(16)
        env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "tests"))
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "peers.storage_server", "--reference", store,
             "--session", self.login], env=env, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True, bufsize=1)
        self.port = json.loads(self.proc.stdout.readline())["port"]
        self.tree = os.path.join(store, "view-1", "tree")

    def command(self, cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        if not answer.get("ok", True):
            raise RuntimeError("server: %r answered %r" % (cmd, answer))
        return answer

    def cpu(self):
        return cpu_seconds(self.proc.pid, children=True)

    def stats(self):
        return self.command({"op": "stats"})

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Velm:
    """One daemon in its own state folder (the embedded default's layout: state/sync is the
    session's folder), greeted by the UI peer and given one session on view 1."""

    def __init__(self, binary, state, server):
        self.binary = binary
        self.state = state
        self.sync = os.path.join(state, "sync")
        self.server = server
        self.proc = None
        self.ui = None
        self.port = None
        os.makedirs(state, mode=0o700, exist_ok=True)
        os.makedirs(self.sync, exist_ok=True)

    def start(self):
        """Starts the daemon with its session added (paused); returns once it answers."""
        self.ui = uipeer.UI()
        conf = prepare(self.state, self.ui.port)
        self.ui.start()
        self.proc = subprocess.Popen([self.binary, conf, str(self.ui.port)], cwd=self.state,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     start_new_session=True)
        self.port = self.ui.daemon_port(30)
        order(self.port, {"action": "link"})
        order(self.port, {"action": "link_connection", "connection_id": 1,
                          "server_ip": "127.0.0.1", "server_port": self.server.port,
                          "session": self.server.login, "use_ssl": 0, "computer_name": "bench"})
        order(self.port, {"action": "add_session", "connection_id": 1, "session_id": 1,
                          "view_id": 1, "config_path": os.path.join(self.state, "session"),
                          "sync_folder": self.sync})

    def resume(self):
        order(self.port, {"action": "resume", "session_id": 1})

    def idle(self):
        status = uipeer.order_map(self.port, {"action": "get_status"}) or {}
        sessions = status.get("session_list", [])
        return (bool(sessions) and all(s["status"] == "uptodate" for s in sessions) and
                not status.get("worker_list"))

    def cpu(self):
        return cpu_seconds(self.proc.pid)

    def hwm_kib(self):
        return status_kib(self.proc.pid, "VmHWM")

    def reset_hwm(self):
        with open("/proc/%d/clear_refs" % self.proc.pid, "w") as f:
            f.write("5")

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            try:
                uipeer.order(self.port, {"action": "stop"})
                self.proc.wait(60)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        if self.ui is not None:
            self.ui.close()
        self.proc = self.ui = None


class Rsyncd:
    def __init__(self, folder, module):
        self.port = free_port()
        conf = os.path.join(folder, "rsyncd.conf")
        with open(conf, "w") as f:
            f.write("use chroot = no\nuid = root\ngid = root\n"
                    "pid file = %s/rsyncd.pid\nlock file = %s/rsyncd.lock\n"
                    "log file = %s/rsyncd.log\n[bench]\npath = %s\nread only = no\n"
                    % (folder, folder, folder, module))
        self.proc = subprocess.Popen(["rsync", "--daemon", "--no-detach", "--config=" + conf,
                                      "--address=127.0.0.1", "--port=%d" % self.port])
        wait_port(self.port, self.proc)
        self.url = "rsync://127.0.0.1:%d/bench/" % self.port

    def close(self):
        stop_process(self.proc)


class UnisonServer:
    def __init__(self, folder):
        self.port = free_port()
        os.makedirs(os.path.join(folder, "server"))
        env = dict(os.environ, UNISON=os.path.join(folder, "server"), HOME=folder)
        self.proc = subprocess.Popen(["unison", "-socket", str(self.port), "-listen",
                                      "127.0.0.1"], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_port(self.port, self.proc)
        self.env = dict(os.environ, UNISON=os.path.join(folder, "client"), HOME=folder)

    def sync(self, local, remote, timeout):
        cmd = ["unison", local, "socket://127.0.0.1:%d/%s" % (self.port, remote), "-batch",
               "-auto", "-times", "-confirmbigdel=false", "-ui", "text", "-silent"]
        run_command(cmd, timeout, self.env)

    def close(self):
        stop_process(self.proc)


# ---- rows ----

class Figure:
    """One tool's figure in one row of one round."""

    def __init__(self, seconds, nbytes, files, hwm=None, cpu=None, server_cpu=None):
        self.seconds = max(seconds, 1e-3)
        self.bytes = nbytes
        self.files = files
        self.hwm = hwm
        self.cpu = cpu
        self.server_cpu = server_cpu
        self.moved = self.requests = None  # a daemon restart: bytes, requests


def timed_command(cmd_fn, target, source):
    expect = Expect(source)
    started = time.monotonic()
    cmd_fn()
    seconds = time.monotonic() - started
    if not expect.met_by(target):
        raise RuntimeError("%s differs from %s after the run" % (target, source))
    return seconds, expect


class Run:
    def __init__(self, args, base):
        self.args = args
        self.base = base
        self.results = {}  # row -> tool -> [Figure per round]
        self.order = []
        self.notes = []

    def add(self, row, tool, figure):
        if row not in self.results:
            self.results[row] = {}
            self.order.append(row)
        self.results[row].setdefault(tool, []).append(figure)
        print("  %-34s %-6s %8.3f s" % (row, tool, figure.seconds), flush=True)

    # A data set: a master folder, copied as the local side of every tool; edits: the bytes
    # written into the middle of the big file, local then server side.
    def dataset(self, tool, name, master, edits, tmp):
        runner = getattr(self, "run_" + tool)
        runner(name, master, edits, os.path.join(tmp, tool))

    def run_velm(self, name, master, edits, tmp):
        t = self.args.timeout
        os.makedirs(tmp)
        server = Server(os.path.join(tmp, "store"))
        daemons = []

        def measured(row, daemon, action, target, expect, before=None, fresh=False):
            if not fresh:
                daemon.reset_hwm()
            cpu0, scpu0 = daemon.cpu(), server.cpu()
            started = time.monotonic()
            action()
            done = wait_equal(target, expect, t, before)
            seconds = done - started
            self.add(row, "velm", Figure(seconds, expect.bytes, len(expect.sizes),
                                         daemon.hwm_kib(), daemon.cpu() - cpu0,
                                         server.cpu() - scpu0))

        def restart(row, daemon, expect):
            daemon.stop()
            # The clock runs from the new process on, as a user's restart does: the start,
            # add_session's walk of the folder against its records, the resume and the pull.
            scpu0 = server.cpu()
            stats0 = server.stats()
            started = time.monotonic()
            daemon.start()
            cpu0 = 0.0
            daemon.resume()
            deadline = started + t
            # Up to date once the daemon has asked the server for changes and has no event
            # left (the rescan of the folder is one until it is done).
            while not (daemon.idle() and server.stats()["requests"] > stats0["requests"]):
                if time.monotonic() > deadline:
                    raise TimeoutError("the restarted daemon never got up to date")
                time.sleep(0.02)
            seconds = time.monotonic() - started
            if not expect.met_by(daemon.sync):
                raise RuntimeError("the restart changed %s" % daemon.sync)
            figure = Figure(seconds, expect.bytes, len(expect.sizes), daemon.hwm_kib(),
                            daemon.cpu() - cpu0, server.cpu() - scpu0)
            stats = server.stats()
            figure.moved = sum(stats[k] - stats0[k] for k in ("recv_bytes", "send_bytes"))
            figure.requests = stats["requests"] - stats0["requests"]
            self.add(row, "velm", figure)

        try:
            # Local to server: the local folder holds the data set, the server nothing.
            a = Velm(self.args.binary, os.path.join(tmp, "a"), server)
            daemons.append(a)
            copy_tree(master, a.sync)
            a.start()
            expect = Expect(a.sync)
            measured("%s, local->server" % name, a, a.resume, server.tree, expect, fresh=True)
            restart("restart %s, local->server" % name, a, expect)
            if edits:
                big = os.path.join(a.sync, sorted(expect.sizes)[0])
                _, before = manifest(server.tree)
                edit_middle(big, edits[0])
                measured("middle edit %s, local->server" % self.edit_name, a, lambda: None,
                         server.tree, Expect(a.sync), before)
            a.stop()
            # Server to local: a second daemon with an empty folder on the same view.
            b = Velm(self.args.binary, os.path.join(tmp, "b"), server)
            daemons.append(b)
            b.start()
            expect = Expect(server.tree)
            measured("%s, server->local" % name, b, b.resume, b.sync, expect, fresh=True)
            restart("restart %s, server->local" % name, b, expect)
            if edits:
                rel = sorted(expect.sizes)[0]
                changed = os.path.join(tmp, "changed")
                shutil.copyfile(os.path.join(server.tree, rel), changed)
                edit_middle(changed, edits[1])
                _, before = manifest(b.sync)
                server.command({"op": "put", "view_id": 1, "path": "/" + rel, "file": changed})
                os.unlink(changed)
                measured("middle edit %s, server->local" % self.edit_name, b, lambda: None,
                         b.sync, Expect(server.tree), before)
        finally:
            for d in daemons:
                d.stop()
            server.close()

    def run_rsync(self, name, master, edits, tmp):
        local, remote, local2 = (os.path.join(tmp, n) for n in ("local", "remote", "local2"))
        for d in (local, remote, local2):
            os.makedirs(d)
        copy_tree(master, local)
        daemon = Rsyncd(tmp, remote)
        t = self.args.timeout
        try:
            self._rsync_rows(name, edits, local, remote, local2, daemon, t)
        finally:
            daemon.close()

    def _rsync_rows(self, name, edits, local, remote, local2, daemon, t):
        def push():
            run_command(["rsync", "-a", local + "/", daemon.url], t)

        def pull():
            run_command(["rsync", "-a", daemon.url, local2 + "/"], t)

        self.peer_rows("rsync", name, edits, local, remote, local2, push, pull)

    def run_unison(self, name, master, edits, tmp):
        local, remote, local2 = (os.path.join(tmp, n) for n in ("local", "remote", "local2"))
        for d in (local, remote, local2):
            os.makedirs(d)
        copy_tree(master, local)
        server = UnisonServer(tmp)
        t = self.args.timeout
        try:
            self.peer_rows("unison", name, edits, local, remote, local2,
                           lambda: server.sync(local, remote, t),
                           lambda: server.sync(local2, remote, t))
        finally:
            server.close()

    def peer_rows(self, tool, name, edits, local, remote, local2, push, pull):
        def row(label, fn, target, source):
            seconds, expect = timed_command(fn, target, source)
            self.add(label, tool, Figure(seconds, expect.bytes, len(expect.sizes)))

        row("%s, local->server" % name, push, remote, local)
        row("restart %s, local->server" % name, push, remote, local)
        if edits:
            edit_middle(os.path.join(local, self.big_rel), edits[0])
            row("middle edit %s, local->server" % self.edit_name, push, remote, local)
        row("%s, server->local" % name, pull, local2, remote)
        row("restart %s, server->local" % name, pull, local2, remote)
        if edits:
            edit_middle(os.path.join(remote, self.big_rel), edits[1])
            row("middle edit %s, server->local" % self.edit_name, pull, local2, remote)


# ---- report ----

def rate(row, f):
    """The figure that row's rate is stated in: files/s for a restart, MiB/s else."""
    if row.startswith("restart"):
        return f.files / f.seconds
    if row.startswith("middle edit"):
        return (ARGS.edit_kib / 1024) / f.seconds
    return f.bytes / MIB / f.seconds


def unit(row):
    return "files/s" if row.startswith("restart") else "MiB/s"


def report(run):
    lines = ["| row | velm s | rsync s | unison s | velm rate | faster peer rate | "
             "velm/faster peer rate: min / median / max | velm VmHWM MiB | velm CPU s | "
             "server CPU s (share) |",
             "|" + " --- |" * 10]
    summary = []
    restarts = []
    for row in run.order:
        figs = run.results[row]
        rounds = min(len(v) for v in figs.values())
        ratios = []
        for i in range(rounds):
            best = max(rate(row, figs[p][i]) for p in PEERS if p in figs)
            ratios.append(rate(row, figs["velm"][i]) / best)
        med = {tool: statistics.median(f.seconds for f in figs[tool]) for tool in figs}
        v = figs["velm"]
        velm_rate = statistics.median(rate(row, f) for f in v)
        peer_rate = statistics.median(max(rate(row, figs[p][i]) for p in PEERS if p in figs)
                                      for i in range(rounds))
        share = statistics.median(f.server_cpu / f.seconds for f in v)
        bound = " server-bound" if share >= SERVER_BOUND else ""
        spread = "%.2f / %.2f / %.2f" % (min(ratios), statistics.median(ratios), max(ratios))
        lines.append("| %s | %.3f | %.3f | %.3f | %.1f %s | %.1f | %s | %.0f | %.2f | "
                     "%.2f (%.0f %%)%s |"
                     % (row, med["velm"], med.get("rsync", 0), med.get("unison", 0), velm_rate,
                        unit(row), peer_rate, spread, max(f.hwm for f in v) / 1024,
                        statistics.median(f.cpu for f in v),
                        statistics.median(f.server_cpu for f in v), share * 100, bound))
        if v[0].moved is not None:
            restarts.append((row, max(f.moved for f in v), max(f.requests for f in v)))
        summary.append({"row": row, "ratios": ratios,
                        "seconds": {tool: [f.seconds for f in fs] for tool, fs in figs.items()},
                        "velm_hwm_kib": [f.hwm for f in v], "velm_cpu": [f.cpu for f in v],
                        "server_cpu": [f.server_cpu for f in v]})
    for row, moved, requests in restarts:
        lines.append("velm %s: at most %d bytes of requests and file data, %d requests"
                     % (row, moved, requests))
    return "\n".join(lines), summary


# ---- main ----

def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def parse(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--small", action="store_true",
                   help="a smoke run: 1 round, 200 files, a 16 MiB file, a 256 KiB edit")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--files", type=int, default=10000)
    p.add_argument("--file-kib", type=int, default=4)
    p.add_argument("--big-mib", type=int, default=1024)
    p.add_argument("--edit-kib", type=int, default=1024)
    p.add_argument("--tools", default=",".join(TOOLS), help="a comma list of " + ", ".join(TOOLS))
    p.add_argument("--dir", help="where the trees go (default: the temporary folder)")
    p.add_argument("--build", default=os.environ.get("VELM_BUILD_DIR",
                                                     os.path.join(ROOT, "build-release")))
    p.add_argument("--timeout", type=int, default=1200, help="seconds a row may take")
    p.add_argument("--json", help="write every figure to this file")
    args = p.parse_args(argv)
    if args.small:
        args.rounds, args.files, args.big_mib, args.edit_kib = 1, 200, 16, 256
    args.binary = os.path.join(os.path.abspath(args.build), "velmsyncd")
    args.tools = [t for t in args.tools.split(",") if t]
    if "velm" not in args.tools or not set(args.tools) & set(PEERS):
        p.error("--tools needs velm and at least one of " + ", ".join(PEERS))
    return args


ARGS = None


def main(argv):
    global ARGS
    args = ARGS = parse(argv)
    if not os.access(args.binary, os.X_OK):
        print("no daemon at %s: build it with -DCMAKE_BUILD_TYPE=Release" % args.binary,
              file=sys.stderr)
        return 2
    for tool in ("rsync", "unison", "rdiff", "openssl"):
        if shutil.which(tool) is None:
            print("%s is missing (scripts/setup installs it)" % tool, file=sys.stderr)
            return 2
    base_dir = args.dir or tempfile.gettempdir()
    small = args.files * args.file_kib * 1024
    big = args.big_mib * MIB
    # At the peak of one tool's big-file rows: master, its copy on each side and the second
    # local folder, the server's versions and a download's temporary.
    need = 8 * big + 4 * small + 512 * MIB
    have = free_bytes(base_dir)
    if have < need:
        fit = max(0, (have - 4 * small - 512 * MIB) // 8 // MIB)
        print("only %d MiB free under %s: the big file shrinks from %d to %d MiB"
              % (have // MIB, base_dir, args.big_mib, fit), file=sys.stderr)
        if fit < 1:
            return 2
        args.big_mib, big = fit, fit * MIB
    base = tempfile.mkdtemp(prefix="sync-bench-", dir=base_dir)
    run = Run(args, base)
    name_small = "%d files of %d KiB" % (args.files, args.file_kib)
    name_big = "one %s file" % ("%d GiB" % (args.big_mib // 1024) if args.big_mib % 1024 == 0
                                 else "%d MiB" % args.big_mib)
    run.edit_name = ("%d MiB" % (args.edit_kib // 1024) if args.edit_kib % 1024 == 0
                     else "%d KiB" % args.edit_kib)
    run.big_rel = "big.bin"
    print("velm %s; %s; %s; %d round(s) under %s"
          % (args.binary, subprocess.run(["rsync", "--version"], capture_output=True,
                                         text=True).stdout.splitlines()[0],
             subprocess.run(["unison", "-version"], capture_output=True,
                            text=True).stdout.strip(), args.rounds, base), flush=True)
    started = time.monotonic()
    try:
        tree = os.path.join(base, "master-tree")
        single = os.path.join(base, "master-big")
        os.makedirs(tree)
        os.makedirs(single)
        make_tree(tree, args.files, args.file_kib * 1024)
        make_big(os.path.join(single, run.big_rel), big)
        for r in range(args.rounds):
            print("round %d" % (r + 1), flush=True)
            edit = args.edit_kib * 1024
            edits = (os.urandom(edit), os.urandom(edit))
            # Each round starts with another tool, so no tool always meets the coldest cache.
            tools = args.tools[r % len(args.tools):] + args.tools[:r % len(args.tools)]
            for data_name, master, e in ((name_small, tree, None), (name_big, single, edits)):
                for tool in tools:
                    tmp = os.path.join(base, "round")
                    os.makedirs(tmp)
                    try:
                        run.dataset(tool, data_name, master, e, tmp)
                    finally:
                        shutil.rmtree(tmp, ignore_errors=True)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    table, summary = report(run)
    print()
    print("rate: MiB/s of the tree (restart: files/s checked; edit: MiB/s of the edit); "
          "velm/faster peer > 1 beats both peers; share: server CPU / row wall time")
    print(table)
    print("\n%d round(s) in %.0f s" % (args.rounds, time.monotonic() - started))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"rounds": args.rounds, "files": args.files, "file_kib": args.file_kib,
                       "big_mib": args.big_mib, "edit_kib": args.edit_kib, "rows": summary}, f,
                      indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
