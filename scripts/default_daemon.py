"""The daemon on its embedded default: the reference storage server on 127.0.0.1 with one
view, the user-interface peer, and one session syncing a folder with that view.

    python3 scripts/default_daemon.py path/to/velmsyncd

Everything lives in the per-user state folder ($XDG_STATE_HOME/vellamor, else
~/.local/state/vellamor, mode 0700): the settings, the log, the databases, the system filter,
the session's rule files, the server's store and the sync folder. The server's store and the
daemon's databases start empty on every run (the server keeps its change list in memory
only, and a database remembering files a fresh server never had would read as server
removals); the files in the sync folder are kept and uploaded again.

Once the session runs it prints both folders and "ready". Standard input then takes the
reference server's commands, one JSON line each ({"op": "put", "view_id": 1, "path": "/a",
"hex": "6869"}, "mkdir", "remove", ...), each answered with one JSON line. SIGINT or SIGTERM
sends "stop", waits for the daemon and ends the server: status 0.
"""

import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import threading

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
LEVELS = "client_debug = 7\nipc = 7\nchannel_ui_debug = 7\n"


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


def prepare(state, ui_port):
    """Writes the settings, level and rule files; returns the settings file."""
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
    }
    conf = os.path.join(state, "daemon.conf")
    write(conf, "".join('%s = "%s"\n' % kv for kv in settings.items()))
    return conf


def order(port, value):
    raw = uipeer.order(port, value)
    reply = pstream.decode(raw) if raw else None
    if reply != ACK:
        raise RuntimeError("%s was answered %r" % (value["action"], reply))


def serve_commands(server, out_lock):
    """The reference server's change input on standard input, as its own process takes it."""
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            answer = server.command(json.loads(line))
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
    ui = uipeer.UI()
    daemon = None
    status = 0
    try:
        conf = prepare(state, ui.port)
        server.start()
        ui.start()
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
        order(port, {"action": "resume", "session_id": SESSION_ID})
        out_lock = threading.Lock()
        with out_lock:
            print("sync folder: %s" % sync)
            print("server view folder: %s" % os.path.join(server.reference,
                                                          "view-%d" % VIEW_ID, "tree"))
            print("log: %s" % os.path.join(state, "daemon.log"))
            print("ready", flush=True)
        threading.Thread(target=serve_commands, args=(server, out_lock), daemon=True).start()
        while not stop.wait(0.2):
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
        ui.close()
        server.close()
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
