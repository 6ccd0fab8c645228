"""The README's default: scripts/default_daemon.py (what scripts/daemon runs without
arguments) against the build's own velmsyncd, in a fresh state folder. A file syncs each way,
Ctrl-C ends it with status 0 and leaves no process behind."""

import json
import os
import queue
import signal
import stat
import subprocess
import sys
import threading
import time

import pytest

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


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


class Default:
    def __init__(self, tmp_path):
        self.base = str(tmp_path / "state")
        env = dict(os.environ, XDG_STATE_HOME=self.base)
        self.proc = subprocess.Popen([sys.executable, LAUNCHER, DAEMON], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        self.state = os.path.join(self.base, "vellamor")
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        lines = []
        try:
            while "ready" not in lines:
                lines.append(self.line(30))
        except BaseException:
            self.close()  # a start that never got ready leaves nothing running
            raise
        folders = dict(l.split(": ", 1) for l in lines if ": " in l)
        self.sync = folders["sync folder"]
        self.view = folders["server view folder"]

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
