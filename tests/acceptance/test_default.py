"""The README's default: scripts/default_daemon.py (what scripts/daemon runs without
arguments) against the build's own velmsyncd, in a fresh state folder. A file syncs each way,
Ctrl-C ends it with status 0 and leaves no process behind; the terminal shows what the daemon
does, a large sync as a running count, and an order that can be sent as printed."""

import json
import os
import queue
import re
import signal
import stat
import subprocess
import sys
import threading
import time

import pytest

from conftest import read_file

SOURCE = os.environ.get("VELM_SOURCE_DIR",
                        os.path.dirname(os.path.dirname(os.path.dirname(
                            os.path.abspath(__file__)))))
BUILD = os.environ.get("VELM_BUILD_DIR", os.path.join(SOURCE, "build"))
DAEMON = os.path.join(BUILD, "velmsyncd")
LAUNCHER = os.path.join(SOURCE, "scripts", "default_daemon.py")


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def processes_naming(text):
    """The pids whose command line names text (the state folder)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if text.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


class Default:
    def __init__(self, tmp_path, files=0):
        """files: that many small files are in the sync folder before the start."""
        self.base = str(tmp_path / "state")
        if files:
            first = os.path.join(self.base, "vellamor", "sync")
            os.makedirs(first)
            for n in range(files):
                with open(os.path.join(first, "f%04d.txt" % n), "w") as f:
                    f.write("file %d\n" % n)
        env = dict(os.environ, XDG_STATE_HOME=self.base)
        self.proc = subprocess.Popen([sys.executable, LAUNCHER, DAEMON], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        self.state = os.path.join(self.base, "vellamor")
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.shown = []  # every line after the help text, in order
        try:
            while "ready" not in self.shown:
                self.shown.append(self.line(30))
            self.shown.append(self.line(30))
            self.example = self.line(30).strip()
        except BaseException:
            self.close()  # a start that never got ready leaves nothing running
            raise
        folders = dict(l.split(": ", 1) for l in self.shown if ": " in l)
        self.sync = folders["sync folder"]
        self.view = folders["server view folder"]
        self.port = int(re.match(r"orders: port (\d+), for example from another terminal:$",
                                 self.shown[-1]).group(1))

    def _read(self):
        for text in self.proc.stdout:
            self.lines.put(text.rstrip("\n"))
        self.lines.put(None)

    def line(self, timeout):
        try:
            text = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("the launcher said nothing for %.0f s" % timeout)
        if text is None:
            raise AssertionError("the launcher ended: %s" % self.proc.stderr.read())
        return text

    def server(self, command):
        """One reference-server command through the launcher's standard input."""
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        while True:
            text = self.line(10)
            if text.startswith("{"):
                return json.loads(text)
            self.shown.append(text)

    def wait_line(self, pattern, timeout, since=None):
        """The first line that matches the pattern (a regular expression) among those shown
        from index `since` on (default: from now on), waiting for more as needed."""
        if since is not None:
            for text in self.shown[since:]:
                m = re.search(pattern, text)
                if m:
                    return m
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no line like %r within %.0f s" % (pattern, timeout))
            text = self.line(left)
            self.shown.append(text)
            m = re.search(pattern, text)
            if m:
                return m

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.stdin.close()
        status = self.proc.wait(60)
        return status, self.proc.stderr.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for pid in processes_naming(self.state):
            os.kill(pid, signal.SIGKILL)


@pytest.fixture
def default(tmp_path):
    d = Default(tmp_path)
    yield d
    d.close()


def test_default_syncs_both_ways_and_stops_on_ctrl_c(default):
    state = default.state
    assert stat.S_IMODE(os.stat(state).st_mode) == 0o700
    # Logs and databases are kept in the state folder; ui_port is the port the daemon was given.
    with open(os.path.join(state, "daemon.conf")) as f:
        conf = dict(l.split(" = ", 1) for l in f.read().splitlines())
    for key in ("log_file_path", "fstat_db_path", "filter_db_path", "system_filter_path"):
        assert conf[key].strip('"').startswith(state + "/")
    [daemon_pid] = [p for p in processes_naming(state) if p != default.proc.pid]
    with open("/proc/%d/cmdline" % daemon_pid, "rb") as f:
        argv = f.read().split(b"\0")
    assert conf["ui_port"].strip('"') == argv[2].decode()
    # The embedded default uses the machine: one worker task per CPU and one more, 3 to 17.
    cpus = len(os.sched_getaffinity(0))
    assert conf["worker_count"].strip('"') == str(max(3, min(cpus + 1, 17)))

    local = os.path.join(default.sync, "from-local.txt")
    with open(local, "wb") as f:
        f.write(b"written locally\n")
    wait_for(lambda: read_file(os.path.join(default.view, "from-local.txt")) ==
             b"written locally\n", 30, "the upload")

    reply = default.server({"op": "put", "view_id": 1, "path": "/from-server.txt",
                            "hex": b"written on the server\n".hex()})
    assert reply["ok"], reply
    wait_for(lambda: read_file(os.path.join(default.sync, "from-server.txt")) ==
             b"written on the server\n", 30, "the download")

    status, err = default.interrupt()
    assert status == 0, err
    assert "Sanitizer" not in err and "runtime error" not in err, err
    assert processes_naming(state) == []


@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    d = Default(tmp_path_factory.mktemp("two-way"))
    yield d
    d.close()


def local_write(d, name, data):
    with open(os.path.join(d.sync, name), "wb") as f:
        f.write(data)


def local_remove(d, name, data):
    os.remove(os.path.join(d.sync, name))


def server_write(d, name, data):
    assert d.server({"op": "put", "view_id": 1, "path": "/" + name, "hex": data.hex()})["ok"]


def server_remove(d, name, data):
    assert d.server({"op": "remove", "view_id": 1, "path": "/" + name})["ok"]


# (name, where the file starts, the change, its content after; None: gone on both sides)
TWO_WAY = [
    ("local-create", None, local_write, b"new here\n"),
    ("local-modify", server_write, local_write, b"edited here\n"),
    ("server-create", None, server_write, b"new there\n"),
    ("server-modify", local_write, server_write, b"edited there\n"),
    ("local-delete", server_write, local_remove, None),
    ("server-delete", local_write, server_remove, None),
]


@pytest.mark.parametrize("name,start,change,after", TWO_WAY, ids=[r[0] for r in TWO_WAY])
def test_two_way(shared, name, start, change, after):
    name += ".txt"
    local, remote = os.path.join(shared.sync, name), os.path.join(shared.view, name)
    if start is not None:
        start(shared, name, b"before\n")
        wait_for(lambda: read_file(local) == read_file(remote) == b"before\n", 30,
                 "both sides to hold the first version")
    change(shared, name, after)
    wait_for(lambda: read_file(local) == read_file(remote) == after, 30,
             "both sides to hold the change")


def test_folders_and_a_local_rename_reach_the_other_side(shared):
    os.makedirs(os.path.join(shared.sync, "made-here", "inner"))
    local_write(shared, os.path.join("made-here", "inner", "f.txt"), b"deep\n")
    assert shared.server({"op": "mkdir", "view_id": 1, "path": "/made-there"})["ok"]
    server_write(shared, "made-there/g.txt", b"also deep\n")
    wait_for(lambda: read_file(os.path.join(shared.view, "made-here", "inner", "f.txt")) ==
             b"deep\n", 30, "the uploaded folder")
    wait_for(lambda: read_file(os.path.join(shared.sync, "made-there", "g.txt")) ==
             b"also deep\n", 30, "the downloaded folder")

    local_write(shared, "old-name.txt", b"moving\n")
    old_remote = os.path.join(shared.view, "old-name.txt")
    wait_for(lambda: read_file(old_remote) == b"moving\n", 30, "the first upload")
    os.rename(os.path.join(shared.sync, "old-name.txt"),
              os.path.join(shared.sync, "new-name.txt"))
    wait_for(lambda: read_file(os.path.join(shared.view, "new-name.txt")) == b"moving\n" and
             not os.path.exists(old_remote), 30, "the rename at the server")


def log_of(d):
    with open(os.path.join(d.state, "daemon.log"), errors="replace") as f:
        return f.read()


# The first sync of many files: 500 here, 2,000 (and 10,000) with VELM_LONG_TESTS=1.
MANY = [500] + ([2000, 10000] if os.environ.get("VELM_LONG_TESTS") == "1" else [])


@pytest.mark.parametrize("count", MANY)
def test_the_terminal_shows_a_large_sync_as_a_running_count(tmp_path, count):
    d = Default(tmp_path, files=count)
    try:
        # The order printed for another terminal runs as it stands.
        reply = subprocess.run(d.example, shell=True, capture_output=True, text=True,
                               timeout=60)
        assert reply.returncode == 0, reply.stderr
        assert json.loads(reply.stdout)["ack"] == "ok"
        done = d.wait_line(r"^done: (\d+) uploaded, 0 downloaded, 0 removed, 0 conflicts, "
                           r"0 errors$", 60 + count / 20)
        assert int(done.group(1)) == count  # every upload's notification was heard
        assert len(os.listdir(d.view)) == count
        single = [l for l in d.shown if l.startswith("uploaded: /f")]
        counts = [l for l in d.shown if l.startswith("... ")]
        assert 0 < len(single) <= 16 and (counts or count <= 500), d.shown[-30:]
        log = log_of(d)
        assert "Open ui channel failed" not in log and "Open ui socket failed" not in log
        status, err = d.interrupt()
        assert status == 0, err
    finally:
        d.close()


def test_the_terminal_shows_each_change_a_conflict_and_an_error(tmp_path):
    d = Default(tmp_path)
    try:
        def order(value):
            out = subprocess.run([sys.executable, "-m", "peers.ui", "--to", str(d.port),
                                  "--send", json.dumps(value)], capture_output=True, text=True,
                                 timeout=60, cwd=os.path.join(SOURCE, "tests"))
            assert json.loads(out.stdout) == {"ack": "ok"}, out

        mark = len(d.shown)
        local_write(d, "mine.txt", b"made here\n")
        local_write(d, "both.txt", b"first\n")
        server_write(d, "theirs.txt", b"made there\n")
        for line in (r"^uploaded: /mine\.txt$", r"^uploaded: /both\.txt$",
                     r"^downloaded: /theirs\.txt$"):
            d.wait_line(line, 30, since=mark)
        # At the default's levels the log holds what the terminal shows: each change a worker
        # carried out, with its path and the side it came from.
        log = log_of(d)
        for path, side in (("/mine.txt", "local"), ("/both.txt", "local"),
                           ("/theirs.txt", "server")):
            assert re.search(r"\[INFO\] worker\(\d+\): Worker \(\d+\): current event: "
                             r"Event<EV_\w+>: \[\d+\] %s \(%s," % (re.escape(path), side),
                             log), (path, log)

        # A download the server cuts off: an error naming the file; once the server answers
        # again the file comes down.
        mark = len(d.shown)
        os.remove(os.path.join(d.sync, "mine.txt"))
        server_remove(d, "theirs.txt", None)
        assert d.server({"op": "fault", "action": "resume_download", "cut_out": 0})["ok"]
        server_write(d, "cut.txt", b"cut off once\n")
        for line in (r"^removed on the server: /mine\.txt$",
                     r"^removed here \(removed on the server\): /theirs\.txt$",
                     r"^error: .*'/cut\.txt'"):
            d.wait_line(line, 30, since=mark)
        assert d.server({"op": "clear_faults"})["ok"]
        d.wait_line(r"^downloaded: /cut\.txt$", 30, since=mark)

        # Both sides change one file while the session is paused: the local version is
        # moved aside under its conflict name and goes up as a file of its own.
        order({"action": "pause", "session_id": 1})
        mark = len(d.shown)
        local_write(d, "both.txt", b"edited here\n")
        server_write(d, "both.txt", b"edited there\n")
        order({"action": "resume", "session_id": 1})
        m = d.wait_line(r"^conflict: /both\.txt changed on both sides; this side's version is "
                        r"kept as (/both_.*_Conflict\.txt)$", 30, since=mark)
        assert read_file(d.sync + m.group(1)) == b"edited here\n"
        d.wait_line(r"^uploaded: %s$" % re.escape(m.group(1)), 30, since=mark)
        wait_for(lambda: read_file(os.path.join(d.sync, "both.txt")) == b"edited there\n", 30,
                 "the server's version in place")
        status, err = d.interrupt()
        assert status == 0, err
    finally:
        d.close()
