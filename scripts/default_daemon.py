"""The daemon on its embedded default: the reference storage server on 127.0.0.1 with one
view, the user-interface peer, and one session syncing a folder with that view.

    python3 scripts/default_daemon.py path/to/velmsyncd

Everything lives in the per-user state folder ($XDG_STATE_HOME/vellamor, else
~/.local/state/vellamor, mode 0700): the settings, the log, the databases, the system filter,
the session's rule files, the server's store and the sync folder. The server's store and the
daemon's databases start empty on every run (the server keeps its change list in memory
only, and a database remembering files a fresh server never had would read as server
removals); the files in the sync folder are kept and uploaded again.

Once the session runs it prints both folders, the log, "ready", the daemon's order port and
an order to send from another terminal. Standard input then takes the reference server's
commands, one JSON line each ({"op": "put", "view_id": 1, "path": "/a", "hex": "6869"},
"mkdir", "remove", ...), each answered with one JSON line. What the daemon does is printed as
it is reported: each file uploaded, downloaded or removed (from the user interface's
notifications), each conflict copy with both names and each error with its path (from the
log), at most a few lines a second; beyond that a running count each second. SIGINT or
SIGTERM sends "stop", waits for the daemon and ends the server: status 0.
"""

import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))

from peers import pstream, storage_server, ui as uipeer  # noqa: E402

ACK = {"ack": "ok"}
CONN_ID = 1
SESSION_ID = 1
VIEW_ID = 1
STOP_TIMEOUT = 60

BLACK = "[Version]\nmajor = 1\nminor = 0\n[Common]\n[File]\n"
WHITE = '[File]\nwhite_ext = "*"\n'
# The orders and replies at DEBUG; each conflict copy (with both names) and each change a
# worker carries out (its path, which side it came from, and how it ended) at INFO, so that
# the log holds every upload, download and removal the terminal shows.
LEVELS = ("client_debug = 7\nipc = 7\nchannel_ui_debug = 7\nconflict_rename_debug = 6\n"
          "worker_debug = 6\n")

# The daemon's error texts, by the magnitude of the code the notifications carry.
ERROR_TEXTS = [
    "Successful", "Interrupted", "I/O error", "System error", "Invalid argument",
    "Protocal error", "Authentication failure", "Server error", "Event conflict",
    "Connection timeout", "Incompatible version", "No such entry", "Invalid username",
    "Password and username not matched", "NAX disabled", "User quota not enough",
    "Disk is full", "Sync Folder is miss", "View missing/invalid", "no permission",
    "pull event by path, but the path is missing", "connection about by setting flag",
    "Local Disk is full", "file locked or no permission",
]
LINES_PER_SECOND = 8
EVENT_REMOVE = 2


def state_folder():
    base = os.environ.get("XDG_STATE_HOME") or os.path.join(os.path.expanduser("~"),
                                                           ".local", "state")
    folder = os.path.join(base, "vellamor")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    os.chmod(folder, 0o700)
    return folder


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.remove(path)


def clear(state):
    """Removes the last run's server store and databases."""
    for stale in ("fstat.sqlite", "filter.sqlite", "server", os.path.join("session", "db")):
        remove(os.path.join(state, stale))
    for suffix in ("-wal", "-shm"):
        for db in ("fstat.sqlite", "filter.sqlite"):
            remove(os.path.join(state, db + suffix))


# The embedded default's number of worker tasks: one per CPU and one more, as the settings take
# it (worker_count - 1 workers carry events, one file each at a time), at most 17. A settings
# file of the user's own that leaves the key out keeps the daemon's default of 3.
MAX_DEFAULT_WORKER_COUNT = 17


def default_worker_count():
    try:
        cpus = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cpus = os.cpu_count() or 1
    return max(3, min(cpus + 1, MAX_DEFAULT_WORKER_COUNT))


def prepare(state, ui_port, worker_count=None):
    """Writes the settings, level and rule files; returns the settings file. worker_count
    (None: default_worker_count()) goes into the settings."""
    session_conf = os.path.join(state, "session")
    os.makedirs(os.path.join(session_conf, "conf"), exist_ok=True)
    os.makedirs(os.path.join(state, "sync"), exist_ok=True)
    write(os.path.join(session_conf, "conf", "blacklist.filter"), BLACK)
    write(os.path.join(session_conf, "conf", "whitelist.filter"), WHITE)
    write(os.path.join(state, "levels"), LEVELS)
    write(os.path.join(state, "system.filter"), "")
    settings = {
        "log_file_path": os.path.join(state, "daemon.log"),
        "log_level_file_path": os.path.join(state, "levels"),
        "fstat_db_path": os.path.join(state, "fstat.sqlite"),
        "filter_db_path": os.path.join(state, "filter.sqlite"),
        "system_filter_path": os.path.join(state, "system.filter"),
        "ui_port": str(ui_port),
        "worker_count": str(worker_count or default_worker_count()),
    }
    conf = os.path.join(state, "daemon.conf")
    write(conf, "".join('%s = "%s"\n' % kv for kv in settings.items()))
    return conf


def error_text(code):
    """The text of a code as a notification carries it (64-bit two's complement)."""
    if code >= 1 << 63:
        code -= 1 << 64
    n = -code
    return ERROR_TEXTS[n] if 0 <= n < len(ERROR_TEXTS) else "error %d" % code


class Terminal:
    """What the daemon does, as short lines: at most LINES_PER_SECOND a second; beyond that a
    running count once a second, and the totals once it is quiet again. Every method may be
    called from any thread.

    Whether a change went up or came down is not in the notification: every server-side change
    of this run comes through server_command (standard input), so a reported path that such a
    command changed came down, and any other went up."""

    KINDS = ("uploaded", "downloaded", "removed", "conflicts", "errors")

    def __init__(self, out, lock, sync):
        self.out = out
        self.lock = lock
        self.sync = sync
        self.counts = dict.fromkeys(self.KINDS, 0)
        self.from_server = {}     # path -> changes made by commands, not reported yet
        self.removed_there = []   # paths the server removed, not reported yet
        self.window = 0.0         # when the current second began
        self.shown = 0            # lines shown in it
        self.busy = False         # in a burst: counts instead of lines
        self.counted = 0.0        # the last count
        self.totals = ""          # and what it said
        self.last = 0.0           # the last event

    def server_command(self, cmd):
        path = cmd.get("path")
        if not isinstance(path, str):
            return
        with self.lock:
            if cmd.get("op") == "remove":
                self.removed_there.append(path)
            elif cmd.get("op") in ("put", "mkdir"):
                # A put may make the folders above it on the server too.
                parts = path.strip("/").split("/")
                for n in range(1, len(parts) + 1):
                    p = "/" + "/".join(parts[:n])
                    self.from_server[p] = self.from_server.get(p, 0) + 1

    def notification(self, record):
        m = record.get("map")
        if not isinstance(m, dict):
            return
        kind = m.get("notify")
        if kind == "recent_file":
            self._file(m.get("path", "?"), bool(m.get("is_dir")), m.get("event_type"))
        elif kind == "locked_file":
            code = (m.get("error") or {}).get("code", 0)
            self.show("errors", "error: %s: %s" % (m.get("path", "?"), error_text(code)))
        elif kind == "error" and "session_id" in m:
            self.show("errors", "error in session %d: %s" % (m["session_id"],
                                                             error_text(m.get("error_type", 0))))
        elif kind == "error":
            self.show("errors", "error on the server connection: %s"
                      % error_text(m.get("error_type", 0)))

    def _file(self, path, is_dir, event_type):
        shown = path + ("/" if is_dir and path != "/" else "")
        with self.lock:
            if event_type == EVENT_REMOVE:
                there = [r for r in self.removed_there
                         if path == r or path.startswith(r.rstrip("/") + "/")]
                if there:
                    if path in self.removed_there:
                        self.removed_there.remove(path)
                    text = "removed here (removed on the server): %s" % shown
                else:
                    text = "removed on the server: %s" % shown
                kind = "removed"
            elif self.from_server.get(path):
                self.from_server[path] -= 1
                if not self.from_server[path]:
                    del self.from_server[path]
                kind, text = "downloaded", "downloaded: %s" % shown
            else:
                kind, text = "uploaded", "uploaded: %s" % shown
        self.show(kind, text)

    def log_line(self, line):
        """One line of the daemon's log: conflict copies and errors are shown."""
        m = re.search(r"\] conflict-rename\(\d+\): (WhiteSpace)?ConflictRename from \[(.*)\] "
                      r"to \[(.*?)\]", line)
        if m:
            old, new = self.local(m.group(2)), self.local(m.group(3))
            if m.group(1):
                self.show("conflicts", "renamed: %s to %s (the server cannot take the name)"
                          % (old, new))
            else:
                self.show("conflicts", "conflict: %s changed on both sides; this side's version "
                          "is kept as %s" % (old, new))
            return
        m = re.search(r"\[(ERROR|CRIT)\] ([\w-]+)\(\d+\): (.*)", line)
        if m and m.group(2) in ("worker", "syncer", "progress-syncer", "conflict-rename",
                                "recycle-cleaner", "detector-win2", "event-generator",
                                "file-op", "event-db", "filter-db"):
            self.show("errors", "error: %s" % m.group(3).strip().replace(self.sync + "/", "/"))

    def local(self, full):
        return full[len(self.sync):] if full.startswith(self.sync + "/") else full

    def show(self, kind, text):
        with self.lock:
            now = time.monotonic()
            self.counts[kind] += 1
            self.last = now
            if now - self.window >= 1.0:
                self.window, self.shown = now, 0
            if not self.busy and self.shown < LINES_PER_SECOND:
                self.shown += 1
                print(text, file=self.out, flush=True)
            else:
                # A burst: from now on a count each second until it is quiet again.
                self.busy = True

    def tick(self, final=False):
        """Called a few times a second: during a burst a running count each second, and the
        totals once it has been quiet for two seconds."""
        with self.lock:
            if not self.busy:
                return
            now = time.monotonic()
            quiet = final or now - self.last >= 2.0
            totals = ", ".join("%d %s" % (self.counts[k], k) for k in self.KINDS)
            if quiet:
                print("done: %s" % totals, file=self.out, flush=True)
                self.busy = False
            elif now - self.counted >= 1.0 and totals != self.totals:
                print("... %s" % totals, file=self.out, flush=True)
                self.counted, self.totals = now, totals


class LogTail(threading.Thread):
    """Follows the daemon's log, across rotations, and hands each new line to a callback.
    Built before the daemon starts: what earlier runs wrote is passed over."""

    def __init__(self, path, on_line, stop):
        super().__init__(daemon=True)
        self.path = path
        self.on_line = on_line
        self.stop = stop
        try:
            st = os.stat(path)
            self.skip = (st.st_ino, st.st_size)
        except OSError:
            self.skip = None

    def run(self):
        f, ino, pending = None, None, b""
        try:
            while not self.stop.wait(0.2):
                if f is None:
                    try:
                        f = open(self.path, "rb")
                    except OSError:
                        continue
                    ino = os.fstat(f.fileno()).st_ino
                    if self.skip and self.skip[0] == ino:
                        f.seek(self.skip[1])
                    self.skip = None
                pending += f.read()
                try:
                    rotated = os.stat(self.path).st_ino != ino
                except OSError:
                    rotated = True
                if rotated:
                    pending += f.read()  # the rest of the file it was renamed to
                    f.close()
                    f = None
                *lines, pending = pending.split(b"\n")
                for line in lines:
                    self.on_line(line.decode(errors="replace"))
        finally:
            if f is not None:
                f.close()


def order(port, value):
    raw = uipeer.order(port, value)
    reply = pstream.decode(raw) if raw else None
    if reply != ACK:
        raise RuntimeError("%s was answered %r" % (value["action"], reply))


def serve_commands(server, out_lock, terminal):
    """The reference server's change input on standard input, as its own process takes it."""
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            cmd = json.loads(line)
            if isinstance(cmd, dict):
                terminal.server_command(cmd)
            answer = server.command(cmd)
        except Exception as e:  # a bad command is answered, never fatal
            answer = {"ok": False, "error": str(e)}
        with out_lock:
            print(json.dumps(answer), flush=True)


def main(argv):
    if len(argv) != 2:
        print("usage: default_daemon.py path/to/velmsyncd", file=sys.stderr)
        return 2
    daemon_bin = os.path.abspath(argv[1])
    state = state_folder()
    sync = os.path.join(state, "sync")
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())

    # The login session of this run only: no built-in secret, nothing kept.
    login = secrets.token_hex(16)
    clear(state)
    server = storage_server.StorageServer(reference=os.path.join(state, "server"),
                                          session=login)
    out_lock = threading.RLock()
    terminal = Terminal(sys.stdout, out_lock, sync)
    ui = uipeer.UI(on_record=terminal.notification)
    log_path = os.path.join(state, "daemon.log")
    tail = LogTail(log_path, terminal.log_line, stop)
    daemon = None
    status = 0
    try:
        conf = prepare(state, ui.port)
        server.start()
        ui.start()
        tail.start()
        # Its own session: Ctrl-C at the terminal reaches this process only, which stops
        # the daemon with "stop".
        daemon = subprocess.Popen([daemon_bin, conf, str(ui.port)], cwd=state,
                                  stdin=subprocess.DEVNULL, start_new_session=True)
        port = ui.daemon_port(30)
        order(port, {"action": "link"})
        order(port, {"action": "link_connection", "connection_id": CONN_ID,
                     "server_ip": "127.0.0.1", "server_port": server.port,
                     "session": login, "use_ssl": 0, "computer_name": os.uname().nodename})
        order(port, {"action": "add_session", "connection_id": CONN_ID,
                     "session_id": SESSION_ID, "view_id": VIEW_ID,
                     "config_path": os.path.join(state, "session"), "sync_folder": sync})
        with out_lock:
            print("sync folder: %s" % sync)
            print("server view folder: %s" % os.path.join(server.reference,
                                                          "view-%d" % VIEW_ID, "tree"))
            print("log: %s" % log_path, flush=True)
        order(port, {"action": "resume", "session_id": SESSION_ID})
        with out_lock:
            print("ready", flush=True)
            print("orders: port %d, for example from another terminal:" % port)
            print("  PYTHONPATH=%s %s -m peers.ui --to %d --send '{\"action\": \"get_status\"}'"
                  % (os.path.join(ROOT, "tests"), sys.executable, port), flush=True)
        threading.Thread(target=serve_commands, args=(server, out_lock, terminal),
                         daemon=True).start()
        while not stop.wait(0.2):
            terminal.tick()
            if daemon.poll() is not None:
                print("daemon: velmsyncd ended with status %d" % daemon.returncode,
                      file=sys.stderr)
                status = 1
                break
        if daemon.poll() is None:
            uipeer.order(port, {"action": "stop"})
            daemon.wait(STOP_TIMEOUT)
            if daemon.returncode != 0:
                print("daemon: velmsyncd stopped with status %d" % daemon.returncode,
                      file=sys.stderr)
                status = 1
    except (OSError, RuntimeError, TimeoutError, subprocess.TimeoutExpired) as e:
        print("daemon: %s" % e, file=sys.stderr)
        status = 1
    finally:
        if daemon is not None and daemon.poll() is None:
            daemon.kill()
            daemon.wait()
        stop.set()
        ui.close()
        server.close()
        terminal.tick(final=True)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
