"""Orders and their replies, byte for byte; link and unlink as the databases and the log show
them; secrets kept out of the log."""

import os
import re
import stat
import subprocess

import pytest

from conftest import ACK, OTHER_UID, error_reply, needs_other_uid, start_greeted

ALREADY = error_reply("Already linked.")
ENV_FAILED = error_reply("Failed to initialize environment")


def sql(db, query):
    return subprocess.run(["sqlite3", db, query], capture_output=True, text=True,
                          check=True).stdout.strip()


def test_replies_byte_for_byte(running):
    cases = [
        ({"action": "no_such_action"}, ACK),
        ({}, ACK),
        ({"action": 5}, ACK),           # read as the text "5": no such action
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
        # Main and control thread and the notification sender, then one thread per task:
        # folder watcher, both pullers, worker_count - 1 workers (and the recycle cleaner once
        # the daemon has one).
        assert d.threads() in (3 + 1 + 2 + 4, 3 + 5 + 3)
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
    ({"system_filter_path": "/nonexistent/system.filter"}, None,
     SYSTEM_FILTER_FAILED % "/nonexistent/system.filter"),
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


@pytest.mark.parametrize("count", ["-1", "0", "65", "99999999999"])
def test_worker_count_out_of_range_keeps_three(tmp_path, count):
    r = start_greeted(tmp_path, worker_count=count)
    try:
        assert r.order({"action": "link"}) == ACK
        assert r.stop()[0] == 0
        log = r.daemon.log()
        assert "[WARNING] settings" in log and "worker_count '%s' is outside 1 to 64" % count in log
        assert "totally 6 tasks" in log
    finally:
        r.daemon.kill()
        r.ui.close()
