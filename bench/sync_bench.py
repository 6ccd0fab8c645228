#!/usr/bin/env python3
"""The daemon at its main job beside rsync and unison, run by hand (never by CI).

Every tool syncs the same files in the same run, on 127.0.0.1:
  velm    velmsyncd (a Release build) on the embedded default's settings, against the
          reference storage server (tests/peers/storage_server.py, its own process; each
          connection in a process of its own)
  rsync   `rsync -a` to its own `rsync --daemon` (rsync:// URLs)
  unison  two local folders over `unison -socket` (-batch -auto -times)
  cp      `cp` of the big file followed by `sync` of the copy (the server-to-local yardstick)

Row groups (--rows, a comma list; the default: small,many,big,one,workers,rss):
  small    --files files of --file-kib KiB: initial sync each way, then a restart each way
  many     --many-files files of 1 KiB, server to local
           (both with the embedded default's worker_count, CPUs + 1 up to 17, or --worker-count N)
  big      one --big-mib MiB file each way, a middle edit (--edit-kib) each way, a restart
           each way; cp beside server to local
  huge     one --huge-mib MiB file each way, cp beside server to local (opt-in: disk)
  one      one changed 1 KiB file local to server (--changes per run, velm only): from its
           close to the server holding it
  workers  the small rows each way (--worker-files files) with 2 workers and with 8
           (worker_count 3 and 9), every server reply --reply-delay-ms late (velm only);
           the ratio of their times
  rss      --rss-files files of 1 KiB each way: the daemon's peak RSS (velm only)
Time runs from the change (a daemon restart: from the new process's start, through its
add_session and resume; a peer: from the command's start) until the target tree equals the
source by content. Each row gives min / median / max over --runs of every tool's seconds and
of velm's time ratio to rsync, unison and cp (below 1: velm is faster), measured side by side
in each run; the daemon's CPU (utime + stime) in all and per file, its peak RSS (VmHWM), the
server's CPU (all its processes, rdiff included) and its busy share: the CPU of its busiest
process (the state holder, or one connection's process) over the row's wall time. A row
whose median busy share is above a third (and that process's CPU at least 0.1 s: times come in
clock ticks) is marked "server-bound" and does not count toward a goal. Per file: the server's requests, and the notifications the test user interface took.

    cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
    cmake --build build-release --target velmsyncd
    python3 bench/sync_bench.py --small                # a smoke run, about a minute
    python3 bench/sync_bench.py --runs 3               # every default row, three runs
    python3 bench/sync_bench.py --rows small --runs 3 --files 10000
    python3 bench/sync_bench.py --rows small --runs 3 --worker-count 9   # 8 workers
    python3 bench/sync_bench.py --rows big,huge --dir /big/disk --json out.json

The issue's before and after figures come from these runs (one group each, so each table
is out before the next group starts), and the per-file counts of system calls from a
1,000-file run with --strace, which attaches `strace -c -f` to every thread of the daemon
through each initial sync (its times then mean nothing):
    python3 bench/sync_bench.py --runs 3 --rows small --json small.json
    python3 bench/sync_bench.py --runs 3 --rows big
    python3 bench/sync_bench.py --runs 3 --rows one,workers --worker-files 2000
    python3 bench/sync_bench.py --runs 3 --rows huge     (likewise many, rss)
    python3 bench/sync_bench.py --runs 1 --rows small --files 1000 --tools velm --strace

Everything goes into one temporary folder (under --dir, else the temporary folder), removed
at the end with every process this script started; a tree of many small files stays until
then (or in --graveyard, for the caller to remove). This file system skips the inodes freed
in the last minutes at every creation, so a run started within about six minutes of a large
deletion (another run's end, a test suite's clean-up) pays for it in every file it creates:
leave that much time, give several runs in a row one --graveyard and remove it after the
last, or look for recently_deleted in a profile of the daemon.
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
PEERS = ("rsync", "unison", "cp")
GROUPS = ("small", "many", "big", "huge", "one", "workers", "rss")
DEFAULT_GROUPS = ("small", "many", "big", "one", "workers", "rss")
# The workers rows' numbers of workers; each runs with worker_count one above (worker_count - 1
# workers run).
WORKER_ROWS = (2, 8)
SERVER_BOUND = 1 / 3
BOUND_MIN_CPU = 0.1  # seconds of the busiest server process before a row can be bound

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


def children(pid):
    """The process ids whose parent is pid (any of its threads)."""
    out = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                out.extend(int(c) for c in f.read().split())
    except FileNotFoundError:
        pass
    return out


def server_cpu(pid):
    """{process: CPU seconds} of the server: its own ("server"), each connection's process
    (with its rdiff children), and the ended ones it reaped ("ended")."""
    sample = {"server": cpu_seconds(pid), "ended": cpu_seconds(pid, True) - cpu_seconds(pid)}
    for child in children(pid):
        try:
            sample[child] = cpu_seconds(child, children=True)
        except FileNotFoundError:
            continue
    return sample


def busy(before, after, seconds):
    """(the server's CPU seconds between two samples, its busiest process's share of
    seconds, that process's CPU seconds)."""
    total = sum(after.values()) - sum(before.values())
    busiest = max([after[k] - before.get(k, 0.0) for k in after if k != "ended"] + [0.0])
    return total, busiest / seconds, busiest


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

    def __init__(self, store, reply_delay_ms=0):
        self.login = secrets.token_hex(16)
        env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "tests"))
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "peers.storage_server", "--reference", store,
             "--session", self.login], env=env, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True, bufsize=1)
        self.port = json.loads(self.proc.stdout.readline())["port"]
        self.tree = os.path.join(store, "view-1", "tree")
        if reply_delay_ms:
            self.command({"op": "reply_delay", "ms": reply_delay_ms})

    def command(self, cmd):
        return self.commands([cmd])[0]

    def commands(self, cmds, batch=256):
        """Sends the commands a batch at a time (answers are read between batches, so neither
        pipe fills); returns the answers."""
        answers = []
        for i in range(0, len(cmds), batch):
            part = cmds[i:i + batch]
            self.proc.stdin.write("".join(json.dumps(c) + "\n" for c in part))
            self.proc.stdin.flush()
            for cmd in part:
                answer = json.loads(self.proc.stdout.readline())
                if not answer.get("ok", True):
                    raise RuntimeError("server: %r answered %r" % (cmd, answer))
                answers.append(answer)
        return answers

    def seed(self, root):
        """Stores the tree under root in view 1: its folders, then its files."""
        sizes, _ = manifest(root)
        folders = sorted({"/" + n.rsplit("/", 1)[0] for n in sizes if "/" in n})
        cmds = [{"op": "mkdir", "view_id": 1, "path": d} for d in folders]
        for name in sorted(sizes):
            path = os.path.join(root, name)
            cmds.append({"op": "put", "view_id": 1, "path": "/" + name, "file": path,
                         "mtime": int(os.stat(path).st_mtime)})
        self.commands(cmds)

    def cpu(self):
        return server_cpu(self.proc.pid)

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

    def __init__(self, binary, state, server, worker_count=None):
        self.binary = binary
        self.state = state
        self.sync = os.path.join(state, "sync")
        self.server = server
        self.worker_count = worker_count
        self.proc = None
        self.ui = None
        self.port = None
        self.notes_before = 0  # notifications of the user interfaces of earlier starts
        os.makedirs(state, mode=0o700, exist_ok=True)
        os.makedirs(self.sync, exist_ok=True)

    def start(self):
        """Starts the daemon with its session added (paused); returns once it answers."""
        self.ui = uipeer.UI()
        conf = prepare(self.state, self.ui.port, self.worker_count)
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

    def notes(self):
        """Notifications the user interfaces took so far."""
        return self.notes_before + (len(self.ui.lines) if self.ui else 0)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            try:
                uipeer.order(self.port, {"action": "stop"})
                self.proc.wait(60)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        if self.ui is not None:
            self.notes_before += len(self.ui.lines)
            self.ui.close()
        self.proc = self.ui = None


def many_files(folder, at_least=1000):
    """Whether folder holds at least that many entries (walked only until then)."""
    seen = 0
    for _root, dirs, files in os.walk(folder):
        seen += len(dirs) + len(files)
        if seen >= at_least:
            return True
    return False


class Strace:
    """`strace -c -f` attached to every thread of a process, for counts of system calls."""

    CALLS = ("fsync", "fdatasync", "openat", "openat2", "connect", "rename", "renameat2")

    def __init__(self, pid, out):
        self.out = out
        tids = os.listdir("/proc/%d/task" % pid)
        cmd = ["strace", "-c", "-f", "-o", out, "-e", "trace=" + ",".join(self.CALLS)]
        for tid in tids:
            cmd += ["-p", tid]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)  # attached

    def stop(self):
        """{system call: calls}."""
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(30)
        counts = {}
        with open(self.out) as f:
            for line in f:
                # % time, seconds, usecs/call, calls, [errors,] syscall
                parts = line.split()
                if len(parts) >= 5 and parts[-1] in self.CALLS:
                    counts[parts[-1]] = int(parts[3])
        return counts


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
    """One tool's figure in one row of one run."""

    def __init__(self, seconds, nbytes, files, hwm=None, cpu=None, server_cpu=None,
                 server_busy=None, busiest_cpu=None):
        self.seconds = max(seconds, 1e-3)
        self.bytes = nbytes
        self.files = files
        self.hwm = hwm
        self.cpu = cpu
        self.server_cpu = server_cpu
        self.server_busy = server_busy
        self.busiest_cpu = busiest_cpu
        self.requests = self.notes = self.moved = None
        self.actions = self.syscalls = None


def timed_command(cmd_fn, target, source):
    expect = Expect(source)
    started = time.monotonic()
    cmd_fn()
    seconds = time.monotonic() - started
    if not expect.met_by(target):
        raise RuntimeError("%s differs from %s after the run" % (target, source))
    return seconds, expect


class Data:
    """A data set of one group: its master folder and how its rows are named."""

    def __init__(self, name, master, edits=None, restarts=True, peers=True, label="",
                 ways=("up", "down")):
        self.name = name
        self.master = master
        self.ways = ways            # "up": local to server, "down": server to local
        self.edits = edits          # (local edit, server edit) bytes, or None
        self.restarts = restarts
        self.peers = peers
        self.label = label          # added to velm's row names (a setting of the run)


class Run:
    def __init__(self, args, base):
        self.args = args
        self.base = base
        self.results = {}  # row -> tool -> [Figure per run]
        self.order = []
        self.ratios = []   # (name, row a, row b): velm's time in a over its time in b

    def add(self, row, tool, figure):
        if row not in self.results:
            self.results[row] = {}
            self.order.append(row)
        self.results[row].setdefault(tool, []).append(figure)
        print("  %-58s %-6s %9.3f s" % (row, tool, figure.seconds), flush=True)

    def scratch(self, tool):
        tmp = os.path.join(self.base, "run", tool)
        if os.path.exists(tmp):
            self.bury(tmp)
        os.makedirs(tmp)
        return tmp

    def bury(self, folder):
        """Removes a tool's trees. A journal-less ext4 (this machine's) does not reuse an
        inode freed in the last minutes before it has looked at every such inode of the group,
        at each creation: deleting a tree of small files between tools would tax the next
        tool's creations with the scan of up to a whole group per file. Such trees wait in
        the graveyard until the end; trees of a few big files go at once (disk space)."""
        if many_files(folder):
            grave = self.args.graveyard or os.path.join(self.base, "graveyard")
            os.makedirs(grave, exist_ok=True)
            try:
                os.rename(folder, os.path.join(grave, "%d-%s" % (os.getpid(),
                                                                 secrets.token_hex(6))))
                return
            except OSError:  # another file system
                pass
        shutil.rmtree(folder, ignore_errors=True)

    def done(self):
        run = os.path.join(self.base, "run")
        if os.path.isdir(run):
            for tool in os.listdir(run):
                self.bury(os.path.join(run, tool))
        shutil.rmtree(run, ignore_errors=True)

    # -- velm --

    def measure(self, row, daemon, action, target, expect, before=None, fresh=False):
        """Times action() until target equals expect, with the daemon's and the server's
        costs over that time."""
        server = daemon.server
        if not fresh:
            daemon.reset_hwm()
        trace = None
        if self.args.strace and fresh:
            trace = Strace(daemon.proc.pid, os.path.join(self.base, "strace.txt"))
        cpu0, scpu0, stats0, notes0 = daemon.cpu(), server.cpu(), server.stats(), daemon.notes()
        started = time.monotonic()
        action()
        done = wait_equal(target, expect, self.args.timeout, before)
        seconds = done - started
        cpu, scpu = daemon.cpu() - cpu0, server.cpu()
        figure = Figure(seconds, expect.bytes, len(expect.sizes), daemon.hwm_kib(), cpu,
                        *busy(scpu0, scpu, seconds))
        stats = server.stats()
        figure.requests = stats["requests"] - stats0["requests"]
        figure.actions = {k: n - stats0["actions"].get(k, 0) for k, n in stats["actions"].items()
                          if n > stats0["actions"].get(k, 0)}
        figure.notes = daemon.notes() - notes0
        if trace:
            figure.syscalls = trace.stop()
        self.add(row, "velm", figure)

    def restart(self, row, daemon, expect):
        server = daemon.server
        daemon.stop()
        # The clock runs from the new process on, as a user's restart does: the start,
        # add_session's walk of the folder against its records, the resume and the pull.
        scpu0 = server.cpu()
        stats0 = server.stats()
        started = time.monotonic()
        daemon.start()
        notes0 = daemon.notes()
        daemon.resume()
        deadline = started + self.args.timeout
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
                        daemon.cpu(), *busy(scpu0, server.cpu(), seconds))
        stats = server.stats()
        figure.moved = sum(stats[k] - stats0[k] for k in ("recv_bytes", "send_bytes"))
        figure.requests = stats["requests"] - stats0["requests"]
        figure.notes = daemon.notes() - notes0
        self.add(row, "velm", figure)

    def velm_both_ways(self, data, worker_count=None, reply_delay_ms=0):
        """Local to server with one daemon, then server to local with a second one on the
        same server (and view). Without the first, the server is given the tree by its own
        commands."""
        tmp = self.scratch("velm")
        server = Server(os.path.join(tmp, "store"), reply_delay_ms)
        daemons = []
        try:
            if "up" in data.ways:
                a = Velm(self.args.binary, os.path.join(tmp, "a"), server, worker_count)
                daemons.append(a)
                self.velm_up(data, a)
                a.stop()
            else:
                server.seed(data.master)
            if "down" in data.ways:
                b = Velm(self.args.binary, os.path.join(tmp, "b"), server, worker_count)
                daemons.append(b)
                self.velm_down(data, b, tmp)
        finally:
            for d in daemons:
                d.stop()
            server.close()

    def velm_up(self, data, a):
        server = a.server
        copy_tree(data.master, a.sync)
        a.start()
        expect = Expect(a.sync)
        self.measure("%s, local->server%s" % (data.name, data.label), a, a.resume,
                     server.tree, expect, fresh=True)
        if data.restarts:
            self.restart("restart %s, local->server" % data.name, a, expect)
        if data.edits:
            big = os.path.join(a.sync, sorted(expect.sizes)[0])
            _, before = manifest(server.tree)
            edit_middle(big, data.edits[0])
            self.measure("middle edit %s, local->server" % self.edit_name, a,
                         lambda: None, server.tree, Expect(a.sync), before)

    def velm_down(self, data, b, tmp):
        server = b.server
        b.start()
        expect = Expect(server.tree)
        self.measure("%s, server->local%s" % (data.name, data.label), b, b.resume, b.sync,
                     expect, fresh=True)
        if data.restarts:
            self.restart("restart %s, server->local" % data.name, b, expect)
        if data.edits:
            rel = sorted(expect.sizes)[0]
            changed = os.path.join(tmp, "changed")
            shutil.copyfile(os.path.join(server.tree, rel), changed)
            edit_middle(changed, data.edits[1])
            _, before = manifest(b.sync)
            server.command({"op": "put", "view_id": 1, "path": "/" + rel, "file": changed})
            os.unlink(changed)
            self.measure("middle edit %s, server->local" % self.edit_name, b,
                         lambda: None, b.sync, Expect(server.tree), before)

    def velm_one_change(self, master, changes):
        """One small file changed at a time in a synced folder: from its close until the
        server's tree holds the new content."""
        tmp = self.scratch("velm")
        server = Server(os.path.join(tmp, "store"))
        a = None
        try:
            a = Velm(self.args.binary, os.path.join(tmp, "a"), server)
            copy_tree(master, a.sync)
            a.start()
            a.resume()
            wait_equal(server.tree, Expect(a.sync), self.args.timeout)
            rel = sorted(manifest(a.sync)[0])[0]
            for i in range(changes):
                time.sleep(1.1)  # settled, and a new second for the file's time
                content = os.urandom(1024 + 1 + i)  # a new size too
                with open(os.path.join(a.sync, rel), "wb") as f:
                    f.write(content)
                closed = time.monotonic()
                seen = wait_content(os.path.join(server.tree, rel), content, self.args.timeout)
                self.add("one changed 1 KiB file, local->server", "velm",
                         Figure(seen - closed, len(content), 1))
        finally:
            if a is not None:
                a.stop()
            server.close()

    # -- peers --

    def peer_rows(self, tool, data):
        tmp = self.scratch(tool)
        local, remote, local2 = (os.path.join(tmp, n) for n in ("local", "remote", "local2"))
        for d in (local, remote, local2):
            os.makedirs(d)
        up, down = "up" in data.ways, "down" in data.ways
        copy_tree(data.master, local if up else remote)
        t = self.args.timeout
        if tool == "rsync":
            daemon = Rsyncd(tmp, remote)
            push = lambda: run_command(["rsync", "-a", local + "/", daemon.url], t)  # noqa: E731
            pull = lambda: run_command(["rsync", "-a", daemon.url, local2 + "/"], t)  # noqa: E731
        else:
            daemon = UnisonServer(tmp)
            push = lambda: daemon.sync(local, remote, t)  # noqa: E731
            pull = lambda: daemon.sync(local2, remote, t)  # noqa: E731
        try:
            def row(label, fn, target, source):
                seconds, expect = timed_command(fn, target, source)
                self.add(label, tool, Figure(seconds, expect.bytes, len(expect.sizes)))

            ways = [w for w in (("local->server", push, remote, local, 0) if up else None,
                                ("server->local", pull, local2, remote, 1) if down else None)
                    if w]
            for way, fn, target, source, edit in ways:
                row("%s, %s" % (data.name, way), fn, target, source)
                if data.restarts:
                    row("restart %s, %s" % (data.name, way), fn, target, source)
                if data.edits:
                    edit_middle(os.path.join(source, self.big_rel), data.edits[edit])
                    row("middle edit %s, %s" % (self.edit_name, way), fn, target, source)
        finally:
            daemon.close()

    def cp_row(self, data):
        """The big file copied and flushed: what server to local cannot beat on this disk."""
        tmp = self.scratch("cp")
        src = os.path.join(data.master, self.big_rel)
        dst = os.path.join(tmp, self.big_rel)
        t = self.args.timeout
        seconds, expect = timed_command(lambda: (run_command(["cp", src, dst], t),
                                                 run_command(["sync", dst], t)),
                                        tmp, data.master)
        self.add("%s, server->local" % data.name, "cp", Figure(seconds, expect.bytes, 1))

    # -- groups --

    def group(self, group, data, run_index):
        """One run of a row group: every tool, the first one changing from run to run so
        that no tool always meets the coldest cache."""
        tools = [t for t in self.args.tools if data.peers or t == "velm"]
        if group in ("big", "huge") and self.args.cp and "down" in data.ways:
            tools.append("cp")
        k = run_index % len(tools)
        for tool in tools[k:] + tools[:k]:
            try:
                if tool == "velm":
                    self.velm_group(group, data)
                elif tool == "cp":
                    self.cp_row(data)
                else:
                    self.peer_rows(tool, data)
            finally:
                self.done()

    def velm_group(self, group, data):
        a = self.args
        if group == "one":
            self.velm_one_change(data.master, a.changes)
        elif group == "workers":
            for workers in WORKER_ROWS:
                label = workers_label(workers, a.reply_delay_ms)
                self.velm_both_ways(Data(data.name, data.master, restarts=False, label=label,
                                         ways=data.ways),
                                    worker_count=workers + 1, reply_delay_ms=a.reply_delay_ms)
        elif group in ("small", "many") and a.worker_count:
            self.velm_both_ways(data, worker_count=a.worker_count)
        else:
            self.velm_both_ways(data)


def wait_content(path, content, timeout):
    """Polls a small file until it holds content; returns the moment it first did."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        seen = time.monotonic()
        try:
            with open(path, "rb") as f:
                if f.read() == content:
                    return seen
        except FileNotFoundError:
            pass
        time.sleep(0.002)
    raise TimeoutError("%s never held its new content" % path)


# ---- report ----

def spread(values, fmt="%.2f"):
    if not values:
        return "-"
    return " / ".join(fmt % v for v in (min(values), statistics.median(values), max(values)))


def per_file(values, files):
    return statistics.median(v / files for v in values) if values and files else None


def report(run):
    head = ("| row | velm s | rsync s | unison s | cp s | velm/rsync | velm/unison | velm/cp | "
            "velm CPU s | CPU ms/file | velm VmHWM MiB | server CPU s | server busy | "
            "requests/file | notes/file |")
    lines = [head, "|" + " --- |" * 15]
    summary = []
    restarts = []
    syscalls = []
    actions = []
    for row in run.order:
        figs = run.results[row]
        v = figs["velm"]
        cells = [row, spread([f.seconds for f in v], "%.3f")]
        ratios = {}
        for peer in PEERS:
            fs = figs.get(peer)
            cells.append(spread([f.seconds for f in fs], "%.3f") if fs else "-")
            if fs:
                n = min(len(fs), len(v))
                ratios[peer] = [v[i].seconds / fs[i].seconds for i in range(n)]
        cells += [spread(ratios[p]) if p in ratios else "-" for p in PEERS]
        files = v[0].files
        cpu = [f.cpu for f in v if f.cpu is not None]
        cells.append("%.2f" % statistics.median(cpu) if cpu else "-")
        cells.append("%.3f" % (per_file(cpu, files) * 1000) if cpu and files > 1 else "-")
        hwm = [f.hwm for f in v if f.hwm]
        cells.append("%.0f" % (max(hwm) / 1024) if hwm else "-")
        scpu = [f.server_cpu for f in v if f.server_cpu is not None]
        share = [f.server_busy for f in v if f.server_busy is not None]
        cells.append("%.2f" % statistics.median(scpu) if scpu else "-")
        # CPU times come in clock ticks: a share of a few ticks marks nothing.
        bound = share and statistics.median(share) > SERVER_BOUND and \
            statistics.median(f.busiest_cpu for f in v if f.busiest_cpu is not None) >= \
            BOUND_MIN_CPU
        cells.append(("%.0f %%" % (statistics.median(share) * 100) +
                      (" server-bound" if bound else "")) if share else "-")
        req = [f.requests for f in v if f.requests is not None]
        notes = [f.notes for f in v if f.notes is not None]
        cells.append("%.2f" % per_file(req, files) if req else "-")
        cells.append("%.2f" % per_file(notes, files) if notes else "-")
        lines.append("| " + " | ".join(cells) + " |")
        if v[0].moved is not None:
            restarts.append((row, max(f.moved for f in v), max(f.requests for f in v)))
        for f in v:
            if f.syscalls:
                syscalls.append((row, f.files, f.syscalls))
        if v[0].actions and files > 1:
            actions.append((row, files, v[0].actions))
        summary.append({"row": row, "ratios": ratios, "server_bound": bool(bound),
                        "seconds": {tool: [f.seconds for f in fs] for tool, fs in figs.items()},
                        "velm_hwm_kib": [f.hwm for f in v], "velm_cpu": cpu,
                        "server_cpu": scpu, "server_busy": share, "requests": req,
                        "notes": notes, "files": files})
    for name, a, b in run.ratios:
        if a in run.results and b in run.results:
            ta = [f.seconds for f in run.results[a]["velm"]]
            tb = [f.seconds for f in run.results[b]["velm"]]
            values = [x / y for x, y in zip(ta, tb)]
            lines.append("%s: min / median / max %s" % (name, spread(values)))
            summary.append({"ratio": name, "values": values})
    for row, moved, requests in restarts:
        lines.append("velm %s: at most %d bytes of requests and file data, %d requests"
                     % (row, moved, requests))
    for row, files, counts in actions:
        lines.append("velm %s, requests per file (first run): %s" % (row, ", ".join(
            "%s %.2f" % (k, n / files) for k, n in sorted(counts.items()))))
    for row, files, counts in syscalls:
        lines.append("velm %s under strace: %s" % (row, ", ".join(
            "%s %.2f/file" % (k, n / files) for k, n in sorted(counts.items()))))
    return "\n".join(lines), summary


# ---- main ----

def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def parse(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0],
                                epilog=__doc__.split("\n", 2)[2],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--small", action="store_true",
                   help="a smoke run of every default row: 1 run, small trees and files")
    p.add_argument("--runs", "--rounds", dest="runs", type=int, default=3)
    p.add_argument("--rows", default=",".join(DEFAULT_GROUPS),
                   help="row groups, a comma list of " + ", ".join(GROUPS) + " (or all); "
                        "GROUP:up or GROUP:down runs one way only")
    p.add_argument("--files", type=int, default=10000)
    p.add_argument("--file-kib", type=int, default=4)
    p.add_argument("--many-files", type=int, default=50000)
    p.add_argument("--big-mib", type=int, default=1024)
    p.add_argument("--huge-mib", type=int, default=4096)
    p.add_argument("--edit-kib", type=int, default=1024)
    p.add_argument("--changes", type=int, default=5, help="changes per run of the 'one' row")
    p.add_argument("--worker-files", type=int, help="files of the workers rows (--files)")
    p.add_argument("--worker-count", type=int,
                   help="the daemon's worker_count in the small and many rows (default: the "
                        "embedded default's); the workers rows keep theirs")
    p.add_argument("--reply-delay-ms", type=int, default=5)
    p.add_argument("--rss-files", type=int, default=100000)
    p.add_argument("--tools", default=",".join(TOOLS) + ",cp",
                   help="a comma list of velm, rsync, unison, cp")
    p.add_argument("--graveyard", help="where the trees of many small files wait (default: "
                   "in the run's folder, removed at its end); a folder given here is left for "
                   "the caller to remove, so that runs in a row do not meet each other's "
                   "deletions")
    p.add_argument("--strace", action="store_true",
                   help="count the daemon's fsync, fdatasync, openat, openat2, connect and "
                        "rename calls in each initial sync (its times then mean nothing)")
    p.add_argument("--dir", help="where the trees go (default: the temporary folder)")
    p.add_argument("--build", default=os.environ.get("VELM_BUILD_DIR",
                                                     os.path.join(ROOT, "build-release")))
    p.add_argument("--timeout", type=int, default=1800, help="seconds a row may take")
    p.add_argument("--json", help="write every figure to this file")
    args = p.parse_args(argv)
    if args.small:
        args.runs, args.files, args.many_files, args.big_mib, args.huge_mib = 1, 200, 500, 16, 32
        args.edit_kib, args.changes, args.rss_files = 256, 3, 1000
    args.worker_files = args.worker_files or args.files
    if args.worker_count is not None and not 2 <= args.worker_count <= 64:
        p.error("--worker-count: 2 to 64 (worker_count - 1 workers run)")
    args.binary = os.path.join(os.path.abspath(args.build), "velmsyncd")
    tools = [t for t in args.tools.split(",") if t]
    args.cp = "cp" in tools
    args.tools = [t for t in tools if t in TOOLS]
    if "velm" not in args.tools:
        p.error("--tools needs velm")
    args.groups = []  # (group, ways or None: the group's own)
    for item in (",".join(GROUPS) if args.rows == "all" else args.rows).split(","):
        group, _, way = item.partition(":")
        if group not in GROUPS or way not in ("", "up", "down"):
            p.error("unknown row group %r" % item)
        args.groups.append((group, (way,) if way else None))
    return args


def kib_name(kib):
    return "%d MiB" % (kib // 1024) if kib % 1024 == 0 else "%d KiB" % kib


def workers_label(workers, delay_ms):
    """What a workers row's name ends with; the ratios find their rows by it."""
    return ", %d workers, replies +%d ms" % (workers, delay_ms)


def mib_name(mib):
    return "%d GiB" % (mib // 1024) if mib % 1024 == 0 else "%d MiB" % mib


def main(argv):
    args = parse(argv)
    if not os.access(args.binary, os.X_OK):
        print("no daemon at %s: build it with -DCMAKE_BUILD_TYPE=Release" % args.binary,
              file=sys.stderr)
        return 2
    needed = ["rdiff", "openssl"] + [t for t in args.tools if t != "velm"] + \
        (["strace"] if args.strace else [])
    for tool in needed:
        if shutil.which(tool) is None:
            print("%s is missing (scripts/setup installs it)" % tool, file=sys.stderr)
            return 2
    base_dir = args.dir or tempfile.gettempdir()
    # At the peak of one tool's big-file rows: master, its copy on each side and the second
    # local folder, the server's versions and a download's temporary.
    for group, attr in (("big", "big_mib"), ("huge", "huge_mib")):
        if group not in [g for g, _ in args.groups]:
            continue
        have = free_bytes(base_dir) - 2 * args.rss_files * 4096 - 512 * MIB
        fit = max(0, have // 8 // MIB)
        if fit < getattr(args, attr):
            print("only %d MiB free under %s: the %s file shrinks from %d to %d MiB"
                  % (free_bytes(base_dir) // MIB, base_dir, group, getattr(args, attr), fit),
                  file=sys.stderr)
            if fit < 1:
                return 2
            setattr(args, attr, fit)
    base = tempfile.mkdtemp(prefix="sync-bench-", dir=base_dir)
    run = Run(args, base)
    run.edit_name = kib_name(args.edit_kib)
    run.big_rel = "big.bin"
    print("velm %s%s; %s; %s; %d run(s) of %s under %s"
          % (args.binary, " (worker_count %d in the small and many rows)" % args.worker_count
             if args.worker_count else "",
             subprocess.run(["rsync", "--version"], capture_output=True,
                            text=True).stdout.splitlines()[0],
             subprocess.run(["unison", "-version"], capture_output=True,
                            text=True).stdout.strip(), args.runs, args.rows, base),
          flush=True)
    started = time.monotonic()
    try:
        sets = {}

        def tree(files, kib):
            key = (files, kib)
            if key not in sets:
                root = os.path.join(base, "master-%d-%d" % key)
                os.makedirs(root)
                make_tree(root, files, kib * 1024)
                sets[key] = root
            return sets[key]

        def big(mib):
            root = os.path.join(base, "master-big-%d" % mib)
            if not os.path.exists(root):
                os.makedirs(root)
                make_big(os.path.join(root, run.big_rel), mib * MIB)
            return root

        def small_name(files, kib):
            return "%d files of %d KiB" % (files, kib)

        for r in range(args.runs):
            print("run %d" % (r + 1), flush=True)
            for group, ways in args.groups:
                if group == "small":
                    data = Data(small_name(args.files, args.file_kib),
                                tree(args.files, args.file_kib))
                elif group == "many":
                    data = Data(small_name(args.many_files, 1), tree(args.many_files, 1),
                                restarts=False, ways=("down",))
                elif group in ("big", "huge"):
                    mib = args.big_mib if group == "big" else args.huge_mib
                    edit = args.edit_kib * 1024
                    data = Data("one %s file" % mib_name(mib), big(mib),
                                edits=(os.urandom(edit), os.urandom(edit))
                                if group == "big" else None, restarts=group == "big")
                elif group == "one":
                    data = Data("one", tree(100, 1), peers=False)
                elif group == "workers":
                    data = Data(small_name(args.worker_files, args.file_kib),
                                tree(args.worker_files, args.file_kib), peers=False)
                    for way in ("local->server", "server->local"):
                        a, b = ("%s, %s%s" % (data.name, way,
                                              workers_label(n, args.reply_delay_ms))
                                for n in WORKER_ROWS)
                        if r == 0:
                            run.ratios.append(("velm %d workers / %d, %s %s"
                                               % (WORKER_ROWS[0], WORKER_ROWS[1],
                                                  data.name, way), a, b))
                else:  # rss
                    data = Data(small_name(args.rss_files, 1), tree(args.rss_files, 1),
                                restarts=False, peers=False)
                if ways:
                    data.ways = ways
                run.group(group, data, r)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    table, summary = report(run)
    print()
    print("seconds and ratios: min / median / max over the runs; velm/<peer>: velm's time "
          "over the peer's in the same run (below 1: velm is faster); server busy: its "
          "busiest process's CPU over the row's wall time (median)")
    print(table)
    print("\n%d run(s) in %.0f s" % (args.runs, time.monotonic() - started))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"runs": args.runs, "groups": args.rows, "files": args.files,
                       "file_kib": args.file_kib, "big_mib": args.big_mib,
                       "huge_mib": args.huge_mib, "worker_count": args.worker_count,
                       "rows": summary}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
