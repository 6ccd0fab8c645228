"""The whole daemon at work, judged from outside: the real velmsyncd of the build under test,
the reference storage server (peers.storage_server, in this process) and the user-interface
peer (peers.ui), which greets the daemon and sends link, link_connection, add_session and
resume. Scenarios compare the two trees by content, read the daemon's databases with the
sqlite3 CLI and count what the server saw.

`Sync` is one such set-up: a sync folder, its config folder, the daemon's own folder and the
server's store, all below one temporary folder. It can stop, kill -9 and start the daemon
again over the same folders, and point it at another port (a relay that cuts connections).

VELM_BUILD_DIR names the build (CTest sets it); tests/ goes on sys.path for the peers.
"""

import hashlib
import importlib.util
import os
import signal
import subprocess
import sys
import time

import pytest

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, TESTS)

from peers import pstream, storage_server  # noqa: E402

# The daemon runner of the daemon tests (settings file, level file, greeting), loaded under
# its own name so that it does not shadow this folder's conftest.
_spec = importlib.util.spec_from_file_location(
    "daemon_runner", os.path.join(TESTS, "daemon", "conftest.py"))
daemon_runner = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(daemon_runner)

ACK = daemon_runner.ACK
DAEMON = daemon_runner.DAEMON
SESSION = "acceptance-login"
CONN_ID = 1
SESSION_ID = 1
VIEW_ID = 1
WORKING = ".VellamorWorkingDirectory"

BLACK = "[Version]\nmajor = 1\nminor = 0\n[Common]\n%s[File]\n"
WHITE = '[File]\nwhite_ext = "*"\n'


def pytest_configure(config):
    if not os.access(DAEMON, os.X_OK):
        raise pytest.UsageError("no daemon at %s (build it first)" % DAEMON)


def wait_for(predicate, timeout=60.0, what="condition", interval=0.1):
    """Polls until predicate() is true (returns its value); fails naming `what`."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def read_file(path):
    """A file's bytes, or None when it cannot be read (not there yet)."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def sql(db, query):
    """Rows of a query through the sqlite3 CLI, as lists of strings ('|' separated)."""
    out = subprocess.run(["sqlite3", "-cmd", ".timeout 5000", db, query], capture_output=True,
                         text=True, check=True, timeout=30).stdout
    return [line.split("|") for line in out.splitlines()]


def tree(root, skip=(WORKING,)):
    """Every path below root ('a/b') with "dir", "link:<target>" or the file's SHA-256; the
    top-level names in `skip` are left out."""
    out = {}
    for here, dirs, files in os.walk(root):
        if here == root:
            dirs[:] = [d for d in dirs if d not in skip]
            files = [f for f in files if f not in skip]
        for name in dirs + files:
            p = os.path.join(here, name)
            rel = os.path.relpath(p, root)
            if os.path.islink(p):
                out[rel] = "link:" + os.readlink(p)
            elif os.path.isdir(p):
                out[rel] = "dir"
            else:
                try:
                    with open(p, "rb") as f:
                        out[rel] = hashlib.sha256(f.read()).hexdigest()
                except OSError:
                    out[rel] = "unreadable"
    return out


def diff_trees(a, b):
    """A short text naming what differs between two tree() results."""
    lines = []
    for k in sorted(set(a) | set(b)):
        if a.get(k) != b.get(k):
            lines.append("%s: %s / %s" % (k, str(a.get(k))[:12], str(b.get(k))[:12]))
    return "; ".join(lines[:10]) + (" ..." if len(lines) > 10 else "")


class Sync:
    """One two-way set-up: daemon, reference server, one session (id 1, view 1) resumed."""

    def __init__(self, tmp_path, prefixes=(), worker_count=3, start=True, env=None,
                 **settings):
        self.tmp = str(tmp_path)
        self.sync = os.path.join(self.tmp, "sync")
        self.conf = os.path.join(self.tmp, "config")
        self.home = os.path.join(self.tmp, "daemon")
        for d in (self.sync, os.path.join(self.conf, "conf"), self.home):
            os.makedirs(d, exist_ok=True)
        self.write_rules(prefixes)
        self.server = storage_server.StorageServer(
            reference=os.path.join(self.tmp, "store"), session=SESSION).start()
        self.view = os.path.join(self.server.reference, "view-%d" % VIEW_ID, "tree")
        self.settings = dict(worker_count=str(worker_count), **settings)
        self.env = env          # added to the daemon's environment (e.g. faketime)
        self.run = None
        self.errors = []        # standard errors of the daemons that ended
        if start:
            self.start()

    # ---- the daemon ----

    def write_rules(self, prefixes=()):
        lines = ""
        if prefixes:
            lines = "black_path_prefix_selective_sync = %s\n" % ", ".join(
                '"%s"' % p for p in prefixes)
        with open(os.path.join(self.conf, "conf", "blacklist.filter"), "w") as f:
            f.write(BLACK % lines)
        with open(os.path.join(self.conf, "conf", "whitelist.filter"), "w") as f:
            f.write(WHITE)

    def start(self, server_port=None, resume=True, **add_extra):
        """Starts the daemon over the same folders and sends link, link_connection (to the
        reference server, or to server_port), add_session and, unless told not to, resume."""
        self.run = daemon_runner.start_greeted(self.home, env=self.env, **self.settings)
        assert self.order({"action": "link"}) == ACK
        assert self.order({
            "action": "link_connection", "connection_id": CONN_ID, "server_ip": "127.0.0.1",
            "server_port": server_port or self.server.port, "session": SESSION, "use_ssl": 0,
            "computer_name": "acceptance"}) == ACK
        add = {"action": "add_session", "connection_id": CONN_ID, "session_id": SESSION_ID,
               "view_id": VIEW_ID, "config_path": self.conf, "sync_folder": self.sync}
        add.update(add_extra)
        assert self.order(add) == ACK
        if resume:
            self.resume()
        return self

    def order(self, value):
        return self.run.order(value)

    def order_map(self, value):
        return pstream.decode(self.run.order(value))

    def pause(self):
        assert self.order({"action": "pause", "session_id": SESSION_ID}) == ACK

    def resume(self):
        assert self.order({"action": "resume", "session_id": SESSION_ID}) == ACK

    def status(self):
        return self.order_map({"action": "get_status"})

    @property
    def pid(self):
        return self.run.daemon.proc.pid

    def alive(self):
        return self.run is not None and self.run.daemon.proc.poll() is None

    def stop(self):
        """Stops the daemon by "stop"; a sanitizer's report fails the test."""
        if not self.alive():
            return
        try:
            status, _, err = self.run.stop()
        finally:
            self.run.ui.close()
        self.errors.append(err)
        assert "Sanitizer" not in err and "runtime error" not in err, err
        assert status == 0, err

    def kill9(self):
        if self.alive():
            os.kill(self.pid, signal.SIGKILL)
            _, err = self.run.daemon.proc.communicate(timeout=30)
            self.errors.append(err.decode(errors="replace"))
        self.run.ui.close()

    def restart(self, **kw):
        self.stop()
        return self.start(**kw)

    def memory_and_cpu(self):
        """(VmHWM in KiB, utime + stime in clock ticks) of the running daemon."""
        with open("/proc/%d/status" % self.pid) as f:
            hwm = [int(l.split()[1]) for l in f if l.startswith("VmHWM:")][0]
        return hwm, self.run.daemon.cpu_ticks()

    def log(self):
        return self.run.daemon.log()

    def close(self):
        try:
            if self.alive():
                try:
                    self.stop()
                except Exception:
                    self.run.daemon.kill()
                    raise
        finally:
            if self.run is not None:
                self.run.ui.close()
            self.server.close()

    # ---- the server side ----

    def server_command(self, cmd):
        cmd = dict(cmd)
        cmd.setdefault("view_id", VIEW_ID)
        answer = self.server.command(cmd)
        assert answer.get("ok"), (cmd, answer)
        return answer

    def put(self, path, data, mtime=None):
        cmd = {"op": "put", "path": path, "hex": data.hex()}
        if mtime is not None:
            cmd["mtime"] = mtime
        return self.server_command(cmd)

    def mkdir(self, path):
        return self.server_command({"op": "mkdir", "path": path})

    def remove(self, path):
        return self.server_command({"op": "remove", "path": path})

    def fault(self, **fault):
        self.server.add_fault(fault)

    def actions(self):
        """The actions of every request the server saw, in order."""
        with self.server.lock:
            return [r.action() for r in self.server.requests]

    def requests(self, action=None):
        with self.server.lock:
            return [r for r in self.server.requests if action is None or r.action() == action]

    # ---- the local side ----

    def local(self, rel):
        return os.path.join(self.sync, rel)

    def write(self, rel, data):
        path = self.local(rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def read(self, rel, side="local"):
        root = self.sync if side == "local" else self.view
        try:
            with open(os.path.join(root, rel), "rb") as f:
                return f.read()
        except OSError:
            return None

    def recycle(self):
        """Names in the working folder's recycle folder."""
        try:
            return sorted(os.listdir(os.path.join(self.sync, WORKING, "#VelmRecycle")))
        except FileNotFoundError:
            return []

    # ---- the databases ----

    @property
    def event_db(self):
        return os.path.join(self.conf, "db", "event-db.sqlite")

    @property
    def fstat_db(self):
        return self.run.daemon.fstat

    def eventinfo(self, query="SELECT path FROM eventinfo ORDER BY path"):
        return sql(self.event_db, query)

    def fstatinfo(self, query="SELECT path FROM fstatinfo ORDER BY path"):
        return sql(self.fstat_db, query)

    # ---- convergence ----

    def uptodate(self):
        status = self.status()
        sessions = status.get("session_list", [])
        return (bool(sessions) and all(s["status"] == "uptodate" for s in sessions)
                and not status.get("worker_list"))

    def converged(self):
        return self.uptodate() and tree(self.sync) == tree(self.view)

    def settle(self, timeout=60.0, quiet=1.5, check=None):
        """Waits until get_status says "uptodate", both trees are equal (and check() holds)
        and all of it stays so for `quiet` seconds; returns the tree. Fails with the
        difference."""
        deadline = time.monotonic() + timeout
        since = None
        while True:
            ok = self.converged() and (check is None or check())
            now = time.monotonic()
            if ok:
                since = since or now
                if now - since >= quiet:
                    return tree(self.sync)
            else:
                since = None
            if now >= deadline:
                # The end of the daemon's log says what it was doing meanwhile.
                tail = "".join(self.log().splitlines(True)[-60:])
                raise AssertionError("no convergence within %.0f s: %s; status %s; log ends:\n%s"
                                     % (timeout, diff_trees(tree(self.sync), tree(self.view)),
                                        self.status(), tail))
            time.sleep(0.2)


@pytest.fixture
def sync(tmp_path):
    s = Sync(tmp_path)
    yield s
    s.close()
