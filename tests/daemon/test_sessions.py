"""Sessions and the server connection under the user interface's orders: a linked daemon
given a connection and a session syncs against the reference storage server; refusals touch
nothing on disk. Judged by the replies, get_status, the folders, the event database (sqlite3)
and the requests the server saw."""

import os
import subprocess
import time

import pytest

from conftest import ACK, error_reply, start_greeted
from peers import pstream, storage_server

SESSION = "login-1"
CONN_ID = 77


def sql(db, query):
    return subprocess.run(["sqlite3", db, query], capture_output=True, text=True,
                          check=True).stdout.strip()


def wait_for(predicate, timeout=10.0, what="condition"):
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
            return [r.action for r in self.server.requests]

    def close(self):
        if self.run.daemon.proc.poll() is None:
            try:
                self.run.stop()
            except Exception:
                self.run.daemon.kill()
        self.run.ui.close()
        self.server.close()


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
