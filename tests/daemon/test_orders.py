"""Orders and their replies, byte for byte; link and unlink as the databases and the log show
them; secrets kept out of the log."""

import os
import re
import socket
import stat
import subprocess
import time

import pytest

from conftest import ACK, DAEMON, OTHER_UID, Daemon, error_reply, needs_other_uid, start_greeted
from peers import pstream
from test_sessions import Env

ALREADY = error_reply("Already linked.")
ENV_FAILED = error_reply("Failed to initialize environment")


def sql(db, query):
    return subprocess.run(["sqlite3", db, query], capture_output=True, text=True,
                          check=True).stdout.strip()


def test_replies_byte_for_byte(running):
    cases = [
        ({"action": "no_such_action"}, ACK),
        ({}, ACK),
        ({"action": 5}, error_reply("action must be a string.")),
        ({"action": "unlink"}, ACK),    # never linked: nothing to undo
        ({"action": "link"}, ACK),
        ({"action": "link"}, ALREADY),  # never two task tables at once
        ({"action": "unlink"}, ACK),
        ({"action": "unlink"}, ACK),
        ({"action": "link"}, ACK),
    ]
    for order, expected in cases:
        assert running.order(order) == expected, order
    log = running.daemon.log()
    assert "unknown action 'no_such_action'" in log
    assert "an order without action" in log


def test_link_unlink_link_empties_the_file_status_database(tmp_path):
    r = start_greeted(tmp_path, worker_count="5")
    try:
        d = r.daemon
        assert r.order({"action": "link"}) == ACK
        # Main and control thread and the notification sender, the file-status database's
        # committer, then one thread per task: folder watcher, both pullers, worker_count - 1
        # workers (and the recycle cleaner once the daemon has one).
        assert d.threads() in (3 + 1 + 1 + 2 + 4, 3 + 1 + 5 + 3)
        for path in (d.fstat, d.filter_db):
            assert stat.S_IMODE(os.stat(path).st_mode) == 0o600, path
        assert "filter_resume_table" in sql(d.filter_db, ".tables")
        sql(d.fstat, "insert into fstatinfo (path, fileType, syncStatus) values ('/x', 0, 2)")
        assert r.order({"action": "unlink"}) == ACK
        assert d.threads() == 3  # main, control thread and sender: every task was joined
        assert sql(d.fstat, "select count(*) from fstatinfo") == "1"  # kept while unlinked
        assert r.order({"action": "link"}) == ACK
        assert sql(d.fstat, "select count(*) from fstatinfo") == "0"
        assert d.log().count("totally 8 tasks") == 2  # worker_count + 3
        rc, _, _ = r.stop()
        assert rc == 0
    finally:
        r.daemon.kill()
        r.ui.close()


def plant_link(d):
    real = d.system_filter + ".real"
    os.rename(d.system_filter, real)
    os.symlink(real, d.system_filter)


def plant_removed_filter(d):
    # A missing filter stops the start; one that goes away later fails the link.
    os.remove(d.system_filter)


def plant_foreign(d):
    os.chown(d.system_filter, OTHER_UID, OTHER_UID)


def plant_foreign_db(d):
    open(d.fstat, "w").close()
    os.chown(d.fstat, OTHER_UID, OTHER_UID)


def plant_linked_db(d):
    os.symlink(os.path.join(d.dir, "elsewhere.sqlite"), d.filter_db)


SYSTEM_FILTER_FAILED = r"\[ERROR\] app\(\d+\): Failed to load system filter from %s\.\n"
FILTER_DB_FAILED = r"\[ERROR\] app\(\d+\): Failed to init filter DB at \[%s\]\n"


@pytest.mark.parametrize("settings, plant, logged", [
    ({}, plant_removed_filter, SYSTEM_FILTER_FAILED % ".*"),
    ({"fstat_db_path": "/nonexistent/fstat.sqlite"}, None, None),
    ({"filter_db_path": "/nonexistent/filter.sqlite"}, None,
     FILTER_DB_FAILED % "/nonexistent/filter.sqlite"),
    ({}, plant_link, SYSTEM_FILTER_FAILED % ".*"),
    ({}, plant_linked_db, FILTER_DB_FAILED % ".*"),
    pytest.param({}, plant_foreign, SYSTEM_FILTER_FAILED % ".*", marks=needs_other_uid),
    pytest.param({}, plant_foreign_db, None, marks=needs_other_uid),
])
def test_link_refused_when_a_store_is_unusable(tmp_path, settings, plant, logged):
    r = start_greeted(tmp_path, **settings)
    try:
        if plant:
            plant(r.daemon)
        assert r.order({"action": "link"}) == ENV_FAILED
        assert "totally" not in r.daemon.log()  # no task table was built
        if logged:
            assert re.search(logged, r.daemon.log()), logged
        assert r.order({"action": "unlink"}) == ACK
        assert not os.path.exists(os.path.join(r.daemon.dir, "elsewhere.sqlite"))
        assert r.stop()[0] == 0
    finally:
        r.daemon.kill()
        r.ui.close()


def test_secrets_stay_out_of_the_log(tmp_path):
    r = start_greeted(tmp_path, session="S3cretF")
    try:
        order = {"action": "no_such_action", "session": "S3cretA", "proxy_password": "S3cretB",
                 "_resume_token": "S3cretC", "resume_token": "S3cretD",
                 "nested": {"session": "S3cretE"}, "visible": "shown"}
        assert r.order(order) == ACK
        assert r.order({"action": "link"}) == ACK  # writes the settings at DEBUG
        r.stop()
        log = r.daemon.log()
        assert "shown" in log and "proxy_password" in log and "db_path" in log
        for secret in "ABCDEF":
            assert "S3cret" + secret not in log
    finally:
        r.daemon.kill()
        r.ui.close()


def test_stop_while_linked_ends_every_thread(running):
    assert running.order({"action": "link"}) == ACK
    rc, _, _ = running.stop()
    assert rc == 0
    assert running.ui.wait_greeting_closed(5)


@pytest.mark.parametrize("count", ["-1", "0", "1", "65", "99999999999"])
def test_a_worker_count_that_runs_no_worker_or_too_many_is_refused_at_start(tmp_path, count):
    """worker_count - 1 workers run: 1 would sync nothing, and a count outside 2 to 64 is
    never changed behind the user's back."""
    r = subprocess.run([DAEMON, str(Daemon(tmp_path, worker_count=count).conf), "4000"],
                       capture_output=True, text=True, timeout=20)
    assert (r.returncode, r.stdout) == (255, "")
    assert r.stderr.count("\n") == 1
    assert "worker_count must be a whole number from 2 to 64 (worker_count - 1 workers run), " \
           "not '%s'" % count in r.stderr
    assert not os.path.exists(tmp_path / "daemon.log")


def test_a_field_of_the_wrong_type_is_refused_by_name(tmp_path):
    env = Env(tmp_path)
    try:
        assert env.order({"action": "link"}) == ACK
        dirs = {n: env.session_dirs("s%d" % n) for n in (1, 2)}
        for n, (sync, conf) in dirs.items():
            assert env.order(env.add_order(n, sync, conf, view_id=n)) == ACK
        assert env.order({"action": "resume"}) == ACK
        sync3, conf3 = env.session_dirs("s3")
        add3 = env.add_order(3, sync3, conf3, view_id=3)
        refused = [
            ({"action": "pause", "session_id": "1"}, "session_id must be an integer."),
            ({"action": "pause", "session_id": None}, "session_id must be an integer."),
            ({"action": "remove_session", "session_id": [1]}, "session_id must be an integer."),
            ({"action": "reload_session", "session_id": {"id": 1}},
             "session_id must be an integer."),
            (dict(add3, view_id="1"), "view_id must be an integer."),
            (dict(add3, sync_folder=7), "sync_folder must be a string."),
            (dict(add3, recursive="false"), "recursive must be an integer (1 or 0)."),
            ({"action": 5}, "action must be a string."),
        ]
        for order, error in refused:
            assert env.order(order) == error_reply(error), order
        # Nothing was paused or added: both sessions still run, and session 3 is unknown.
        running_text = error_reply("Remove session without puase")
        for n in (1, 2):
            assert env.order({"action": "remove_session", "session_id": n}) == running_text
        assert [s["session_id"] for s in env.status()["session_list"]] == [1, 2]
        # An id sent as the integer it is pauses that session alone.
        assert env.order({"action": "pause", "session_id": 1}) == ACK
        assert env.order({"action": "remove_session", "session_id": 1}) == ACK
        assert env.order({"action": "remove_session", "session_id": 2}) == running_text
    finally:
        env.close()


def test_silent_clients_hold_up_no_order(running):
    """Connections that send nothing are read beside the others: an order behind them is
    answered at once, even behind more of them than are read at one time."""
    silent = []
    try:
        for _ in range(40):
            silent.append(socket.create_connection(("127.0.0.1", running.port), timeout=5))
        start = time.monotonic()
        assert running.order({"action": "get_status"}, timeout=30) == ACK
        assert time.monotonic() - start < 5
        # A client that sends half an order and stops holds up nobody either.
        half = socket.create_connection(("127.0.0.1", running.port), timeout=5)
        silent.append(half)
        half.sendall(pstream.encode({"action": "get_status"})[:5])
        start = time.monotonic()
        assert running.order({"action": "get_status"}, timeout=30) == ACK
        assert time.monotonic() - start < 5
    finally:
        for s in silent:
            s.close()
