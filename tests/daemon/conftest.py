"""The daemon driven from outside: the real velmsyncd binary of the build under test, started
with a settings file in a temporary folder and greeted by the user-interface peer
(peers.ui). Everything is judged by the wire bytes, the log, /proc, ss and the sqlite3 CLI.

VELM_BUILD_DIR names the build (CTest sets it); tests/ goes on sys.path for the peers.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, TESTS)

from peers import pstream, ui as uipeer  # noqa: E402

BUILD = os.environ.get("VELM_BUILD_DIR", os.path.join(os.path.dirname(TESTS), "build"))
DAEMON = os.path.join(BUILD, "velmsyncd")
OTHER_UID = 65534  # nobody: another user for the owner checks

# {"ack": "ok"} written out byte by byte.
ACK = b"\x42\x10\x00\x03ack\x10\x00\x02ok\x40"

HELP = ("* Controling application: \n"
        "    Control <action>\n"
        "\n"
        "* Controling session: \n"
        "    ControlSession <action> <session_id> \n"
        "\n"
        "* Supported actions: \n"
        "    stop\n    link\n    unlink\n    pause\n    resume\n    reload_setting\n"
        "    reload_session\n    add_session\n    remove_session\n"
        "\n")


def pytest_configure(config):
    if not os.access(DAEMON, os.X_OK):
        raise pytest.UsageError("no daemon at %s (build it first)" % DAEMON)


def other_uid_available():
    return os.geteuid() == 0 and shutil.which("setpriv") is not None


needs_other_uid = pytest.mark.skipif(not other_uid_available(),
                                     reason="another uid needs root and setpriv")


def as_other_uid(cmd):
    return ["setpriv", "--reuid", str(OTHER_UID), "--regid", str(OTHER_UID),
            "--clear-groups"] + cmd


def read_text(path):
    """A log file's text so far ("" before it exists)."""
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def error_reply(text):
    return pstream.encode({"ack": "ok", "error": text})


_held_ports = []


def held_port():
    """A port of 127.0.0.1 that this process holds bound and never listens on: a connect there
    is refused at once, and no other program can listen there while the tests run."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    _held_ports.append(s)
    return s.getsockname()[1]


_quiet_ui_port = []


def quiet_ui_port():
    """Where the notifications of a daemon go whose test does not listen for them: never the
    default port 1024, where the test of the default greeting listens while others run."""
    if not _quiet_ui_port:
        _quiet_ui_port.append(held_port())
    return _quiet_ui_port[0]


class Daemon:
    """One daemon's folder: settings, level file, databases, an empty system filter."""

    def __init__(self, folder, **settings):
        self.dir = str(folder)
        self.conf = os.path.join(self.dir, "daemon.conf")
        self.log_path = os.path.join(self.dir, "daemon.log")
        self.fstat = os.path.join(self.dir, "fstat.sqlite")
        self.filter_db = os.path.join(self.dir, "filter.sqlite")
        self.system_filter = os.path.join(self.dir, "system.filter")
        with open(os.path.join(self.dir, "levels"), "w") as f:
            f.write("client_debug = 7\nipc = 7\nchannel_ui_debug = 7\n")
        open(self.system_filter, "w").close()
        values = {
            "log_file_path": self.log_path,
            "log_level_file_path": os.path.join(self.dir, "levels"),
            "fstat_db_path": self.fstat,
            "filter_db_path": self.filter_db,
            "system_filter_path": self.system_filter,
            "worker_count": "3",
            "ui_port": str(quiet_ui_port()),
        }
        values.update(settings)
        with open(self.conf, "w") as f:
            for k, v in values.items():
                if v is not None:
                    f.write('%s = "%s"\n' % (k, v))
        self.proc = None

    def start(self, *args, settings_file=True, env=None):
        """Starts the daemon; env (a mapping) is added to this process's environment."""
        argv = [DAEMON] + ([self.conf] if settings_file else []) + [str(a) for a in args]
        self.proc = subprocess.Popen(argv, cwd=self.dir, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE,
                                     env=dict(os.environ, **env) if env else None)
        return self.proc

    def wait(self, timeout=20):
        """The exit status, the whole standard output and error."""
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out.decode(), err.decode()

    def log(self):
        return read_text(self.log_path)

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.proc.pid))

    def cpu_ticks(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime + stime

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.communicate()


class Running:
    """A started daemon greeted by the UI peer."""

    def __init__(self, daemon, ui):
        self.daemon = daemon
        self.ui = ui
        self.port = ui.daemon_port(30)

    def order(self, value, **kw):
        return uipeer.order(self.port, value, **kw)

    def stop(self):
        assert self.order({"action": "stop"}) == b""
        return self.daemon.wait()


def start_greeted(folder, env=None, **settings):
    ui = uipeer.UI().start()
    daemon = Daemon(folder, **settings)
    daemon.start(ui.port, env=env)
    try:
        return Running(daemon, ui)
    except Exception:
        daemon.kill()
        ui.close()
        raise


@pytest.fixture
def running(tmp_path):
    r = start_greeted(tmp_path)
    yield r
    if r.daemon.proc.poll() is None:
        try:
            r.stop()
        except Exception:
            r.daemon.kill()
    r.ui.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def raw_exchange(port, data, timeout=30.0):
    """Sends bytes that may not be a whole order, ends the sending side, and returns what the
    daemon wrote back before it closed (b"" for nothing, a reset included)."""
    got = b""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the daemon stopped reading and closed
        try:
            while True:
                block = s.recv(65536)
                if not block:
                    break
                got += block
        except ConnectionResetError:
            pass
    return got
