"""Sessions and the server connection under the user interface's orders: a linked daemon
given a connection and a session syncs against the reference storage server; refusals touch
nothing on disk. Judged by the replies, get_status, the folders, the event database (sqlite3)
and the requests the server saw."""

import os
import re
import socket
import subprocess
import threading
import time

import pytest

from conftest import ACK, DAEMON, Daemon, Running, error_reply, start_greeted
from peers import pstream, storage_server, ui as uipeer

SESSION = "login-1"
CONN_ID = 77


def sql(db, query):
    return subprocess.run(["sqlite3", db, query], capture_output=True, text=True,
                          check=True).stdout.strip()


def wait_for(predicate, timeout=30.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


BLACK = "[Version]\nmajor = 1\nminor = 0\n[Common]\n%s[File]\n"
WHITE = '[File]\nwhite_ext = "*"\n'


class Env:
    """A linked daemon, the reference server and a folder for sessions."""

    def __init__(self, tmp_path, **settings):
        self.tmp = tmp_path
        (tmp_path / "daemon").mkdir()
        self.server = storage_server.StorageServer(reference=str(tmp_path / "store"),
                                                   session=SESSION).start()
        self.run = start_greeted(tmp_path / "daemon", **settings)

    def order(self, value):
        return self.run.order(value)

    def order_map(self, value):
        return pstream.decode(self.run.order(value))

    def link_connection(self, **extra):
        order = {"action": "link_connection", "connection_id": CONN_ID,
                 "server_ip": "127.0.0.1", "server_port": self.server.port,
                 "session": SESSION, "use_ssl": 0, "computer_name": "pc"}
        order.update(extra)
        return self.order(order)

    def session_dirs(self, name, prefixes=()):
        sync = self.tmp / name / "sync"
        conf = self.tmp / name / "config"
        (conf / "conf").mkdir(parents=True)
        sync.mkdir()
        lines = ""
        if prefixes:
            lines = "black_path_prefix_selective_sync = %s\n" % ", ".join(
                '"%s"' % p for p in prefixes)
        (conf / "conf" / "blacklist.filter").write_text(BLACK % lines)
        (conf / "conf" / "whitelist.filter").write_text(WHITE)
        return sync, conf

    def add_order(self, sess_id, sync, conf, **extra):
        order = {"action": "add_session", "connection_id": CONN_ID, "session_id": sess_id,
                 "view_id": 1, "config_path": str(conf), "sync_folder": str(sync)}
        order.update(extra)
        return order

    def status(self):
        return self.order_map({"action": "get_status"})

    def server_tree(self, view_id=1):
        return os.path.join(self.server.reference, "view-%d" % view_id, "tree")

    def actions(self):
        with self.server.lock:
            return [r.action() for r in self.server.requests]

    def close(self):
        """Stops the daemon; a sanitizer's report on its standard error fails the test."""
        err = ""
        try:
            if self.run.daemon.proc.poll() is None:
                try:
                    err = self.run.stop()[2]
                except Exception:
                    self.run.daemon.kill()
        finally:
            self.run.ui.close()
            self.server.close()
        assert "Sanitizer" not in err, err


@pytest.fixture
def env(tmp_path):
    e = Env(tmp_path)
    yield e
    e.close()


def test_linked_daemon_syncs_a_session_after_resume(env):
    assert env.order({"action": "link"}) == ACK
    assert env.link_connection() == ACK
    sync, conf = env.session_dirs("s")
    old_work = sync / ".VellamorWorkingDirectory"
    old_work.mkdir()
    (old_work / "leftover").write_text("x")

    assert env.order(env.add_order(5, sync, conf)) == ACK
    # Registered paused: the working folder is fresh, the database new, nothing sent.
    assert sorted(os.listdir(old_work)) == ["#VelmRecycle"]
    assert os.listdir(old_work / "#VelmRecycle") == []
    db = str(conf / "db" / "event-db.sqlite")
    assert sql(db, "PRAGMA journal_mode") == "wal"
    assert os.path.isdir(conf / "db" / "sign")
    status = env.status()
    assert [s["session_id"] for s in status["session_list"]] == [5]
    assert status["connection_list"] == [{"connection_id": CONN_ID, "status": "disconnected"}]
    # A paused session is passed over: the server's file waits for "resume".
    assert env.server.command({"op": "put", "view_id": 1, "path": "/hello.txt",
                               "hex": b"hello".hex()})["ok"]
    time.sleep(1.5)
    assert not (sync / "hello.txt").exists()
    assert "resume_download" not in env.actions()

    assert env.order({"action": "resume", "session_id": 5}) == ACK
    target = sync / "hello.txt"
    wait_for(lambda: target.exists() and target.read_text() == "hello", 15,
             "the download of hello.txt")
    # And a local change goes up.
    (sync / "up.txt").write_text("up")
    up = os.path.join(env.server_tree(), "up.txt")
    wait_for(lambda: os.path.exists(up) and open(up).read() == "up", 30, "the upload of up.txt")
    assert env.status()["connection_list"][0]["status"] == "connected"


def test_connection_orders(env):
    missing = {"action": "link_connection", "connection_id": 1, "server_ip": "127.0.0.1",
               "server_port": 1}
    assert env.order(missing) == error_reply("Invalid parameters")
    assert "connection_list" not in env.status()
    reload_order = dict(missing, action="reload_connection", session=SESSION)
    assert env.order(reload_order) == error_reply("No connection.")
    assert env.link_connection() == ACK
    assert env.link_connection() == error_reply("Connection exists.")
    # The reload keeps the id given by link_connection.
    assert env.order(dict(reload_order, connection_id=9)) == ACK
    assert env.status()["connection_list"][0]["connection_id"] == CONN_ID
    assert env.order({"action": "link"}) == ACK
    assert env.order({"action": "unlink"}) == ACK
    assert "connection_list" not in env.status()
    assert env.order(reload_order) == error_reply("No connection.")
    # A proxy password never reaches the log.
    assert env.link_connection(proxy_password="hunter2-secret") == ACK
    assert "hunter2-secret" not in env.run.daemon.log()


def tree(path):
    """Every path below the folder with its kind and content, links not followed."""
    out = {}
    for root, dirs, files in os.walk(path):
        for name in dirs + files:
            p = os.path.join(root, name)
            rel = os.path.relpath(p, path)
            if os.path.islink(p):
                out[rel] = "link:" + os.readlink(p)
            elif os.path.isdir(p):
                out[rel] = "dir"
            else:
                with open(p, "rb") as f:
                    out[rel] = f.read()
    return out


FAILED = error_reply("Failed to create registry entry.")
INVALID = error_reply("Invalid parameters.")


def failed(reason):
    """The reply that stands for every cause, with the cause the log names just before it."""
    return FAILED, reason


def ask_add(env, order, expected):
    """Sends an add_session order; a reply of failed(reason) must follow the ERROR line that
    names the reason, the last warning or error the order logged."""
    expected, reason = expected if isinstance(expected, tuple) else (expected, None)
    before = len(env.run.daemon.log())
    assert env.order(order) == expected, order
    if reason is not None:
        logged = env.run.daemon.log()[before:]
        said = [l for l in logged.splitlines() if "[ERROR]" in l or "[WARNING]" in l]
        assert said and said[-1].endswith(
            'add_session %d answered "Failed to create registry entry.": %s'
            % (order["session_id"], reason)), logged


def test_add_session_refusals_touch_nothing(env):
    sync, conf = env.session_dirs("s")
    canary = env.tmp / "canary"
    (canary / "sub").mkdir(parents=True)
    (canary / "sub" / "f").write_text("keep")
    (canary / ".VellamorWorkingDirectory").mkdir()
    (canary / ".VellamorWorkingDirectory" / "keep").write_text("keep")
    good = env.add_order(5, sync, conf)

    # Before "link" there is no watcher: refused before any disk effect.
    ask_add(env, good, failed('the daemon is not linked ("link" comes first)'))
    assert not (conf / "db").exists() and os.listdir(sync) == []
    assert env.order({"action": "link"}) == ACK
    assert env.link_connection() == ACK
    assert env.order(good) == ACK

    afile = env.tmp / "afile"
    afile.write_text("x")
    link = env.tmp / "link"
    os.symlink(canary, link)
    linked_work = env.tmp / "lw" / "sync"
    linked_work.mkdir(parents=True)
    os.symlink(canary / ".VellamorWorkingDirectory", linked_work / ".VellamorWorkingDirectory")
    other_sync, other_conf = env.session_dirs("o")
    no_black_sync, no_black_conf = env.session_dirs("nb")
    os.unlink(no_black_conf / "conf" / "blacklist.filter")
    bad_white_sync, bad_white_conf = env.session_dirs("bw")
    (bad_white_conf / "conf" / "whitelist.filter").write_text('white_ext = "*"\n')

    (sync / "inner").mkdir()

    def add(sync_folder, config=other_conf, view_id=2, sess_id=6):
        return env.add_order(sess_id, sync_folder, config, view_id=view_id)

    def without(key):
        order = add(other_sync)
        del order[key]
        return order

    state = error_reply("The sync folder holds or lies in the daemon's own state.")
    session5 = error_reply("The sync folder holds or lies in the folders of session 5.")
    cases = [
        (without("connection_id"), INVALID),
        (without("session_id"), INVALID),
        (without("view_id"), INVALID),
        (without("config_path"), INVALID),
        (without("sync_folder"), INVALID),
        (add(other_sync, sess_id=0), INVALID),
        (add(other_sync, sess_id=5),
         failed('session 5 is registered already ("remove_session" it first)')),
        (add(env.tmp / "missing"), failed("the sync folder '%s' does not exist"
                                          % (env.tmp / "missing"))),
        (add(link), failed("the sync folder '%s' is a link" % link)),
        (add(afile), failed("the sync folder '%s' is not a folder" % afile)),
        (add(linked_work), failed("the working folder '%s/.VellamorWorkingDirectory' is a "
                                  "link or not a folder" % linked_work)),
        (add("o/sync"), failed("the sync folder 'o/sync' is not an absolute path without "
                               "empty, '.' or '..' components")),
        (add(str(canary) + "/sub/.."),
         failed("the sync folder '%s/sub/..' is not an absolute path without empty, '.' or "
                "'..' components" % canary)),
        (add(other_sync, str(other_conf) + "/../config"),
         failed("the configuration folder '%s/../config' is not an absolute path without "
                "empty, '.' or '..' components" % other_conf)),
        (add(other_sync, env.tmp / "noconf"),
         failed("the configuration folder '%s' does not exist" % (env.tmp / "noconf"))),
        (add("/"), error_reply("The root folder cannot be a sync folder.")),
        (add("/proc/sys"), error_reply("A folder of a pseudo file system cannot be a sync folder.")),
        (add("/sys/kernel"), error_reply("A folder of a pseudo file system cannot be a sync folder.")),
        (add(env.tmp / "daemon"), state),                          # settings, log, databases
        (add(env.tmp / "o"), state),                               # holds its own config folder
        (add(sync), session5),
        (add(sync / "inner"), session5),
        (add(env.tmp / "s"), session5),                            # holds 5's folders
        (add(other_sync, sync / "inner"), session5),               # config inside 5's folder
        (add(other_sync, view_id=1), error_reply("View 1 is synchronised by session 5 already.")),
    ]
    before = tree(canary)
    for order, expected in cases:
        ask_add(env, order, expected)
        assert not (other_conf / "db").exists(), order
        assert os.listdir(other_sync) == [], order
    assert tree(canary) == before
    assert os.listdir(linked_work) == [".VellamorWorkingDirectory"]
    assert not os.path.lexists("/.VellamorWorkingDirectory")
    assert not (env.tmp / "daemon" / ".VellamorWorkingDirectory").exists()
    assert not (sync / "inner" / ".VellamorWorkingDirectory").exists()

    # A missing black list fails after the folders and the database were made.
    ask_add(env, env.add_order(8, no_black_sync, no_black_conf, view_id=8),
            failed("the black list '%s/conf/blacklist.filter' cannot be loaded: No such file "
                   "or directory" % no_black_conf))
    assert re.search(r"\[ERROR\] app\(\d+\): Failed to load black list filter for session 8\n",
                     env.run.daemon.log())
    assert (no_black_conf / "db" / "event-db.sqlite").exists()
    # A rule file with a syntax error: the parser names it on the daemon's standard error.
    ask_add(env, env.add_order(9, bad_white_sync, bad_white_conf, view_id=9),
            failed("the white list '%s/conf/whitelist.filter' cannot be loaded: it is not a "
                   "valid rule file (the daemon's standard error names the error and its line)"
                   % bad_white_conf))
    assert [s["session_id"] for s in env.status()["session_list"]] == [5]
    assert env.run.daemon.proc.poll() is None
    rc, _, err = env.run.stop()
    assert rc == 0
    assert "parser: LINE_NOT_EXPECTED at line 1\n" in err, err


def test_relative_settings_paths_are_the_start_folders(tmp_path):
    """A settings file named relatively, with relative paths, read in the folder the daemon
    starts in: every path is taken from that folder, once, so that the folder holding them is
    the daemon's own state for "add_session" too, and the settings' DEBUG lines name them."""
    home = tmp_path / "home"
    (home / "state").mkdir(parents=True)
    daemon = Daemon(home, log_file_path="daemon.log", log_level_file_path="./levels",
                    fstat_db_path="fstat.sqlite", filter_db_path="state//filter.sqlite",
                    system_filter_path="system.filter")
    server = storage_server.StorageServer(reference=str(tmp_path / "store"),
                                          session=SESSION).start()
    ui = uipeer.UI().start()
    daemon.proc = subprocess.Popen([DAEMON, "daemon.conf", str(ui.port)], cwd=daemon.dir,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        run = Running(daemon, ui)
        assert run.order({"action": "link"}) == ACK
        assert run.order({"action": "link_connection", "connection_id": CONN_ID,
                          "server_ip": "127.0.0.1", "server_port": server.port,
                          "session": SESSION, "use_ssl": 0}) == ACK
        conf = tmp_path / "config"
        (conf / "conf").mkdir(parents=True)
        (conf / "conf" / "blacklist.filter").write_text(BLACK % "")
        (conf / "conf" / "whitelist.filter").write_text(WHITE)
        own = error_reply("The sync folder holds or lies in the daemon's own state.")
        for folder in (home, home / "state"):
            order = {"action": "add_session", "connection_id": CONN_ID, "session_id": 3,
                     "view_id": 1, "config_path": str(conf), "sync_folder": str(folder)}
            assert run.order(order) == own, folder
        assert not (home / ".VellamorWorkingDirectory").exists()
        assert not (home / "state" / ".VellamorWorkingDirectory").exists()
        assert "session_list" not in pstream.decode(run.order({"action": "get_status"}))
        log = daemon.log()
        for key, path in (("log_file_path", "daemon.log"), ("log_level_file_path", "levels"),
                          ("fstat_db_path", "fstat.sqlite"),
                          ("filter_db_path", "state/filter.sqlite"),
                          ("system_filter_path", "system.filter"),
                          ("settings file", "daemon.conf")):
            line = r"\[DEBUG\] nerovane\(\d+\): %s: %s\n" % (key, re.escape(str(home / path)))
            assert re.search(line, log), (key, log[-3000:])
        assert run.stop()[0] == 0
    finally:
        daemon.kill()
        ui.close()
        server.close()


def test_another_daemons_working_folder_is_never_synced(env):
    """A folder that holds a session of another running daemon is refused; once that daemon is
    gone its working folder stays behind, and a session over the folder leaves it out whichever
    way it is found: the first walk, the watcher (a file moved into it is a removal), a server
    change."""
    assert env.order({"action": "link"}) == ACK
    assert env.link_connection() == ACK
    parent = env.tmp / "parent"
    inner_sync, inner_conf = parent / "a" / "sync", env.tmp / "a-config"
    inner_sync.mkdir(parents=True)
    (inner_conf / "conf").mkdir(parents=True)
    (inner_conf / "conf" / "blacklist.filter").write_text(BLACK % "")
    (inner_conf / "conf" / "whitelist.filter").write_text(WHITE)
    (inner_sync / "user.txt").write_text("the user's")
    (env.tmp / "other").mkdir()
    other = start_greeted(env.tmp / "other")
    try:
        assert other.order({"action": "link"}) == ACK
        assert other.order({"action": "link_connection", "connection_id": 1,
                            "server_ip": "127.0.0.1", "server_port": env.server.port,
                            "session": SESSION, "use_ssl": 0}) == ACK
        assert other.order(env.add_order(1, inner_sync, inner_conf)) == ACK
        working = inner_sync / ".VellamorWorkingDirectory"
        assert working.is_dir()

        outer_conf = env.tmp / "outer-config"
        (outer_conf / "conf").mkdir(parents=True)
        (outer_conf / "conf" / "blacklist.filter").write_text(BLACK % "")
        (outer_conf / "conf" / "whitelist.filter").write_text(WHITE)
        outer = env.add_order(2, parent, outer_conf, view_id=2)
        assert env.order(outer) == error_reply(
            "The sync folder holds the working folder of a session of another daemon (%s)."
            % working)
        assert not (parent / ".VellamorWorkingDirectory").exists()
        assert "session_list" not in env.status()
        assert other.stop()[0] == 0
    finally:
        other.daemon.kill()
        other.ui.close()

    # The other daemon is gone: its working folder, with what it held, stays behind.
    (working / "#VelmRecycle" / "kept").write_text("recycled content")
    assert env.order(outer) == ACK
    assert env.order({"action": "resume", "session_id": 2}) == ACK
    view = env.server_tree(2)
    on_server = lambda rel: os.path.exists(os.path.join(view, rel))
    wait_for(lambda: on_server("a/sync/user.txt"), 30, "the first walk's upload")
    (working / "fresh").write_text("written into it later")
    (inner_sync / "moved.txt").write_text("moved away later")
    wait_for(lambda: on_server("a/sync/moved.txt"), 30, "the upload of moved.txt")
    os.rename(inner_sync / "moved.txt", working / "moved.txt")
    wait_for(lambda: not on_server("a/sync/moved.txt"), 30, "the removal of moved.txt")
    assert env.server.command({"op": "put", "view_id": 2,
                               "path": "/a/sync/.VellamorWorkingDirectory/from-server",
                               "hex": b"x".hex()})["ok"]
    assert env.server.command({"op": "put", "view_id": 2, "path": "/marker.txt",
                               "hex": b"m".hex()})["ok"]
    wait_for(lambda: (parent / "marker.txt").exists(), 30, "the download of marker.txt")
    assert not (working / "from-server").exists()
    server_side = [os.path.relpath(os.path.join(r, n), view)
                   for r, ds, fs in os.walk(view) for n in ds + fs]
    # Only the server's own put made anything of it there.
    assert sorted(p for p in server_side if ".VellamorWorkingDirectory" in p) == \
        ["a/sync/.VellamorWorkingDirectory",
         "a/sync/.VellamorWorkingDirectory/from-server"], server_side
    assert sorted(os.listdir(working)) == ["#VelmRecycle", "fresh", "moved.txt"]
    db = str(outer_conf / "db" / "event-db.sqlite")
    assert sql(db, "SELECT count(*) FROM eventinfo WHERE path LIKE "
                   "'%.VellamorWorkingDirectory%'") == "0"


def test_remove_reload_pause_and_unlink_connection(env):
    assert env.order({"action": "link"}) == ACK
    assert env.link_connection() == ACK
    dirs = {}
    for sid in (5, 7, 9):
        dirs[sid] = env.session_dirs("s%d" % sid)
        (dirs[sid][0] / "sub").mkdir()
        (dirs[sid][0] / "sub" / "f.txt").write_text(str(sid))
        assert env.order(env.add_order(sid, *dirs[sid], view_id=sid)) == ACK
    assert env.order({"action": "resume", "session_id": 7}) == ACK

    cases = [
        ({"action": "remove_session", "session_id": 4}, error_reply("Invalid session.")),
        ({"action": "remove_session", "session_id": 7},
         error_reply("Remove session without puase")),
        ({"action": "reload_session"}, error_reply("Invalid parameter")),
        ({"action": "reload_session", "session_id": 4}, error_reply("Invalid session.")),
        ({"action": "reload_session", "session_id": 7},
         error_reply("Reload session without puase")),
        ({"action": "reload_session", "session_id": 5}, ACK),
        ({"action": "pause", "session_id": 4}, ACK),  # unknown: nothing changes
    ]
    for order, expected in cases:
        assert env.order(order) == expected, order

    # A broken rule file: the order fails, the session stays.
    black5 = dirs[5][1] / "conf" / "blacklist.filter"
    good_rules = black5.read_text()
    black5.write_text('[Common]\nblack_path_prefix_selective_sync = "/Music\n')
    assert env.order({"action": "reload_session", "session_id": 5}) == \
        error_reply("Failed to load black list.")
    black5.write_text(good_rules)

    def on_disk(sid):
        """The sync folder whole, the configuration folder's names (the database's own
        journal files aside)."""
        sync, conf = dirs[sid]
        return tree(sync), sorted(p for p in tree(conf) if not p.endswith(("-wal", "-shm")))

    # Remove-all: 5 and 9 go, running 7 stays, one error text; nothing is deleted on disk.
    before = {sid: on_disk(sid) for sid in (5, 9)}
    assert "sub/f.txt" in before[5][0] and "db/event-db.sqlite" in before[5][1]
    assert env.order({"action": "remove_session"}) == error_reply("Remove session without puase")
    assert [s["session_id"] for s in env.status()["session_list"]] == [7]
    for sid in (5, 9):
        assert on_disk(sid) == before[sid], sid
        assert sql(str(dirs[sid][1] / "db" / "event-db.sqlite"), "PRAGMA integrity_check") == "ok"
    fds = [os.readlink("/proc/%d/fd/%s" % (env.run.daemon.proc.pid, fd))
           for fd in os.listdir("/proc/%d/fd" % env.run.daemon.proc.pid)]
    assert not any(str(dirs[5][1]) in f or str(dirs[9][1]) in f for f in fds)
    assert any(str(dirs[7][1]) in f for f in fds)

    # Pause without an id pauses everything; unlink_connection then removes it, pool stays.
    started = time.monotonic()
    assert env.order({"action": "pause"}) == ACK
    assert time.monotonic() - started < 2.0
    assert env.order({"action": "unlink_connection"}) == ACK
    status = env.status()
    assert "session_list" not in status
    assert status["connection_list"][0]["connection_id"] == CONN_ID
    # The same id can come back once removed.
    assert env.order(env.add_order(5, *dirs[5], view_id=5)) == ACK


def test_reload_session_reconciles_folder_prefixes(env):
    assert env.order({"action": "link"}) == ACK
    assert env.link_connection() == ACK
    sync, conf = env.session_dirs("s", prefixes=["/Old"])
    # Music holds no file (one the server has not received would keep it in place).
    (sync / "Music" / "album").mkdir(parents=True)
    (sync / "Keep").mkdir()
    (sync / "Keep" / "song").write_text("Keep")
    outside = env.tmp / "outside"
    outside.mkdir()
    (outside / "f").write_text("outside")
    os.symlink(outside, sync / "Link")
    assert env.order(env.add_order(5, sync, conf)) == ACK

    (conf / "conf" / "blacklist.filter").write_text(
        BLACK % 'black_path_prefix_selective_sync = "/Music", "/../x", "/Link/f"\n')
    assert env.order({"action": "reload_session", "session_id": 5}) == ACK
    assert not (sync / "Music").exists()
    assert (sync / "Keep" / "song").read_text() == "Keep"
    assert (outside / "f").read_text() == "outside"
    recycle = sync / ".VellamorWorkingDirectory" / "#VelmRecycle"
    moved = os.listdir(recycle)
    assert len(moved) == 1 and (recycle / moved[0] / "album").is_dir()
    # The dropped "/Old" prefix became a resume condition at the session's sync id.
    rows = sql(env.run.daemon.filter_db,
               "SELECT sess_id, sync_id, filter_desc FROM filter_resume_table")
    assert rows == "5|0|/Old"
    assert "remove" not in env.actions()


def slow_downloads(monkeypatch, block=32 << 10, pause_s=0.02):
    """The server sends file data in small blocks with a pause between them."""
    def write_file(self, path, offset, length):
        self.flush()
        with open(path, "rb") as f:
            f.seek(offset)
            left = length
            while left:
                data = f.read(min(block, left))
                if not data:
                    raise ValueError("short file")
                self._send(data)
                left -= len(data)
                time.sleep(pause_s)
    monkeypatch.setattr(storage_server.SockIO, "write_file", write_file)


def worker_list(env):
    return env.status().get("worker_list", [])


def test_pause_drops_a_streaming_download_and_resume_finishes_it(env, monkeypatch):
    slow_downloads(monkeypatch)
    assert env.order({"action": "link"}) == ACK
    assert env.link_connection() == ACK
    sync, conf = env.session_dirs("s")
    assert env.order(env.add_order(3, sync, conf)) == ACK
    content = os.urandom(4 << 20)
    assert env.server.command({"op": "put", "view_id": 1, "path": "/big.bin",
                               "hex": content.hex()})["ok"]
    # Idle: the pause answers at once.
    started = time.monotonic()
    assert env.order({"action": "pause", "session_id": 3}) == ACK
    assert time.monotonic() - started < 1.0
    assert env.order({"action": "resume", "session_id": 3}) == ACK

    busy = wait_for(lambda: [w for w in worker_list(env) if w["progress"] > 0], 10,
                    "a download in progress")
    assert busy[0]["session_id"] == 3 and busy[0]["path"] == "/big.bin"
    assert busy[0]["status"] == "downloading" and busy[0]["total_size"] == len(content)
    assert busy[0]["progress"] < len(content)
    # The figure moves with the transfer, and the session counts its file as unfinished.
    wait_for(lambda: [w for w in worker_list(env) if w["progress"] > busy[0]["progress"]], 10,
             "the download's progress to grow")
    assert env.status()["session_list"][0]["status"] == "syncing"

    started = time.monotonic()
    assert env.order({"action": "pause", "session_id": 3}) == ACK
    assert time.monotonic() - started < 2.5
    assert worker_list(env) == []
    time.sleep(1.0)
    assert not (sync / "big.bin").exists()

    started = time.monotonic()
    assert env.order({"action": "resume", "session_id": 3}) == ACK
    assert time.monotonic() - started < 1.0
    target = sync / "big.bin"
    wait_for(lambda: target.exists() and target.stat().st_size == len(content), 20,
             "the download after resume")
    assert target.read_bytes() == content


class FirstBytes:
    """A listener that keeps the first bytes of the first connection it takes."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(10)
        self.port = self.sock.getsockname()[1]
        self.data = b""
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            conn, _ = self.sock.accept()
            conn.settimeout(5)
            with conn:
                while b"\r\n\r\n" not in self.data and len(self.data) < 4096:
                    block = conn.recv(4096)
                    if not block:
                        break
                    self.data += block
        except OSError:
            pass

    def close(self):
        self.sock.close()


def test_connection_keys_read_leniently_as_the_wire_shows(env):
    """Each row links anew; what the pool does shows on the wire: the greeting's first
    request, or the proxy's CONNECT line. An absent key reads as 0, "" or false; a key that is
    there with another type is refused, naming it, and no pool is built; so is a port the
    pool would use that lies outside 1 to 65535 (its low 16 bits would be another port)."""
    proxy = FirstBytes()
    base = {"action": "link_connection", "connection_id": CONN_ID, "server_ip": "127.0.0.1",
            "server_port": env.server.port, "session": SESSION}
    refused = [
        ({"use_ssl": None}, "use_ssl must be an integer (1 or 0)."),
        ({"use_ssl": "0"}, "use_ssl must be an integer (1 or 0)."),
        ({"server_port": str(env.server.port)}, "server_port must be an integer."),
        ({"connection_id": str(CONN_ID)}, "connection_id must be an integer."),
        ({"server_ip": 2130706433}, "server_ip must be a string."),
        ({"proxy_port": [1]}, "proxy_port must be an integer."),
        ({"use_proxy": 1, "proxy_ip": "127.0.0.1", "proxy_port": 65536 + proxy.port},
         "proxy_port must be a port from 1 to 65535."),
        ({"use_tunnel": 1, "tunnel_ip": "127.0.0.1", "tunnel_port": 0},
         "tunnel_port must be a port from 1 to 65535."),
    ]
    assert env.order({"action": "link"}) == ACK
    for extra, error in refused:
        assert env.order(dict(base, **extra)) == error_reply(error), extra
        assert "connection_list" not in env.status(), extra
    assert env.order({"action": "unlink"}) == ACK
    rows = [
        ({}, "connect"),                       # "use_ssl" absent: false
        ({"use_ssl": 1}, "encrypt_channel"),
        ({"connection_id": (1 << 40) + 5}, "connect"),  # all 64 bits kept
        # A proxy without an address: plain channels, the proxy's port untouched (and not
        # looked at: 65536 is refused only where it would be used).
        ({"use_proxy": 1, "proxy_port": 65536 + proxy.port}, "connect"),
        ({"use_proxy": 1, "proxy_ip": "127.0.0.1", "proxy_port": proxy.port,
          "proxy_password": "pw-secret-9"}, "proxy"),
    ]
    try:
        for n, (extra, expected) in enumerate(rows):
            assert env.order({"action": "link"}) == ACK
            assert env.order(dict(base, **extra)) == ACK
            assert env.status()["connection_list"][0]["connection_id"] == \
                extra.get("connection_id", CONN_ID), extra
            seen = len(env.actions())
            sync, conf = env.session_dirs("r%d" % n)
            assert env.order(env.add_order(1, sync, conf)) == ACK
            assert env.order({"action": "resume"}) == ACK
            if expected == "proxy":
                wait_for(lambda: proxy.data.endswith(b"\r\n\r\n"), 30, "the CONNECT")
                assert proxy.data.startswith(
                    b"CONNECT 127.0.0.1:%d " % env.server.port), proxy.data
            else:
                wait_for(lambda: len(env.actions()) > seen, 30, "a greeting")
                assert env.actions()[seen] == expected, extra
            assert env.order({"action": "unlink"}) == ACK
            # The unlink closed the row's connections; once the server has served them to
            # their end, every request of the row is counted, however late a loaded machine
            # let the server read them, and the next row counts only its own.
            wait_for(lambda: not any(t.is_alive() for t in env.server.threads), 60,
                     "the server to finish the row's connections")
    finally:
        proxy.close()
    assert "pw-secret-9" not in env.run.daemon.log()


def test_reload_connection_waits_for_a_download_then_aims_at_the_new_server(env, monkeypatch,
                                                                            tmp_path):
    slow_downloads(monkeypatch)
    assert env.order({"action": "link"}) == ACK
    assert env.link_connection() == ACK
    sync, conf = env.session_dirs("s")
    assert env.order(env.add_order(3, sync, conf)) == ACK
    content = os.urandom(4 << 20)
    assert env.server.command({"op": "put", "view_id": 1, "path": "/big.bin",
                               "hex": content.hex()})["ok"]
    assert env.order({"action": "resume", "session_id": 3}) == ACK
    wait_for(lambda: [w for w in worker_list(env) if w["progress"] > 0], 30, "a download")

    other = storage_server.StorageServer(reference=str(tmp_path / "store2"),
                                         session=SESSION).start()
    try:
        started = time.monotonic()
        reply = env.order({"action": "reload_connection", "connection_id": 9,
                           "server_ip": "127.0.0.1", "server_port": other.port,
                           "session": "ignored", "use_ssl": 0})
        assert reply == ACK
        assert time.monotonic() - started > 0.5  # the download went on to its end
        target = sync / "big.bin"
        wait_for(lambda: target.exists() and target.stat().st_size == len(content), 5,
                 "the download that held a connection")
        assert target.read_bytes() == content
        # Later greetings reach the new server, with the first login session and id.
        wait_for(lambda: other.requests, 30, "a request at the new server")
        first = other.requests[0]
        assert first.action() == "connect" and first.value.get("session") == SESSION
        assert env.status()["connection_list"][0]["connection_id"] == CONN_ID
    finally:
        other.close()


@pytest.mark.parametrize("sync_mode, expected", [(None, "download"), (1, "remove")])
def test_first_rescan_merges_unless_sync_mode(env, sync_mode, expected):
    """A record whose file is gone: the merging first rescan fetches it again, a plain one
    (sync_mode true) removes it at the server."""
    assert env.order({"action": "link"}) == ACK
    assert env.link_connection() == ACK
    sync, conf = env.session_dirs("s")
    assert env.server.command({"op": "put", "view_id": 1, "path": "/a.txt",
                               "hex": b"abc".hex()})["ok"]
    assert env.order(env.add_order(2, sync, conf)) == ACK
    assert env.order({"action": "resume", "session_id": 2}) == ACK
    wait_for(lambda: (sync / "a.txt").exists(), 30, "the first download")
    db = str(conf / "db" / "event-db.sqlite")
    wait_for(lambda: "a.txt" in sql(db, "SELECT group_concat(path) FROM eventinfo"), 10,
             "the record")
    assert env.order({"action": "pause", "session_id": 2}) == ACK
    assert env.order({"action": "remove_session", "session_id": 2}) == ACK
    os.unlink(sync / "a.txt")

    extra = {} if sync_mode is None else {"sync_mode": sync_mode}
    assert env.order(env.add_order(2, sync, conf, **extra)) == ACK
    assert env.order({"action": "resume", "session_id": 2}) == ACK
    tree_file = os.path.join(env.server_tree(), "a.txt")
    if expected == "download":
        wait_for(lambda: (sync / "a.txt").exists(), 30, "the forced download")
        assert (sync / "a.txt").read_text() == "abc"
        assert os.path.exists(tree_file)
    else:
        wait_for(lambda: not os.path.exists(tree_file), 30, "the server remove")
        assert "remove" in env.actions()
        assert not (sync / "a.txt").exists()


def test_removed_sessions_waiting_events_stay_until_the_workers_drop_them(tmp_path):
    """remove_session forgets the session in memory only: the events its first rescan filed
    stay in the event manager, and the workers drop each once they find the session gone,
    sending nothing."""
    levels = tmp_path / "levels"
    levels.write_text("client_debug = 7\nworker_debug = 5\n")
    env = Env(tmp_path, log_level_file_path=str(levels))
    try:
        assert env.order({"action": "link"}) == ACK
        assert env.link_connection() == ACK
        sync, conf = env.session_dirs("s")
        (sync / "sub").mkdir()
        (sync / "sub" / "f.txt").write_text("kept here")
        assert env.order(env.add_order(3, sync, conf)) == ACK
        # Paused from the start: the rescan's uploads wait, handed back by the workers.
        wait_for(lambda: env.status()["session_list"][0]["unfinished_files"] >= 2, 30,
                 "the first rescan's uploads")
        assert env.order({"action": "remove_session", "session_id": 3}) == ACK
        assert "session_list" not in env.status()
        wait_for(lambda: "registry entry (with session 3) is removed" in env.run.daemon.log(),
                 30, "a worker dropping an event of the removed session")
        assert "upload" not in env.actions()
        assert (sync / "sub" / "f.txt").read_text() == "kept here"
    finally:
        env.close()
