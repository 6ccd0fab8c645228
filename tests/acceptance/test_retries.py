"""What a failed attempt counts against its item, judged from outside. A failure of the
connection (no pool yet, nothing listening at the pool's port) is no fault of the files: they
are tried for as long as it lasts and reach the server once the user interface mends the
connection, none set aside. An order naming a port outside 1 to 65535 is refused, naming the
field. A path's count of failed attempts belongs to its change: a new edit of a file that
failed several times (held locked) starts a count of its own and reaches the server once the
lock goes, and transfers ended by a pause count for nothing.

The retry delays are the daemon's own (1, 2, 4, 8 s): the rows wait long enough for four
failures where the count matters, and no longer."""

import fcntl
import os
import time

import pytest

from conftest import ACK, CONN_ID, SESSION, SESSION_ID, VIEW_ID, Sync, daemon_runner, wait_for
from peers import pstream

SET_ASIDE = "is set aside"
FILES = 6
# Long enough for four failed attempts of an item (after 0, 1, 3 and 7 s): a count that
# reached its fifth would set the files aside for good, and one that only grows the delays
# would next try them 8 s later.
BROKEN_FOR = 7.5
# Once the connection is mended, the files are on the server within this.
MENDED_WITHIN = 5.0


def error_reply(text):
    return pstream.encode({"ack": "ok", "error": text})


def link_order(port, action="link_connection"):
    return {"action": action, "connection_id": CONN_ID, "server_ip": "127.0.0.1",
            "server_port": port, "session": SESSION, "use_ssl": 0,
            "computer_name": "acceptance"}


def add_order(s):
    return {"action": "add_session", "connection_id": CONN_ID, "session_id": SESSION_ID,
            "view_id": VIEW_ID, "config_path": s.conf, "sync_folder": s.sync}


def levels_file(tmp_path):
    path = os.path.join(str(tmp_path), "levels")
    with open(path, "w") as f:
        f.write("worker_debug = 6\n")  # INFO and above: the retry lines
    return path


def lines_about(log, name):
    return [line for line in log.splitlines() if name in line]


def names(tag):
    return ["%s-%d.txt" % (tag, i) for i in range(FILES)]


# How the connection is broken while the session runs, and the order that mends it.
def no_pool(s):
    assert s.order({"action": "link"}) == ACK
    assert s.order(add_order(s)) == ACK
    s.resume()
    return link_order(s.server.port)


def nothing_listening(s):
    assert s.order({"action": "link"}) == ACK
    assert s.order(link_order(daemon_runner.held_port())) == ACK
    assert s.order(add_order(s)) == ACK
    s.resume()
    return link_order(s.server.port, "reload_connection")


@pytest.mark.parametrize("broken", [no_pool, nothing_listening], ids=lambda f: f.__name__)
def test_connection_failures_are_not_the_items_and_end_with_the_mend(tmp_path, broken):
    s = Sync(tmp_path, start=False, log_level_file_path=levels_file(tmp_path))
    try:
        s.run = daemon_runner.start_greeted(s.home, **s.settings)
        mend = broken(s)
        for name in names("f"):
            s.write(name, name.encode())
        time.sleep(BROKEN_FOR)
        assert not s.uptodate()
        assert all(s.read(name, "server") is None for name in names("f"))
        assert s.order(mend) == ACK
        mended = time.monotonic()
        wait_for(lambda: all(s.read(n, "server") == n.encode() for n in names("f")),
                 timeout=30, what="every file on the server")
        took = time.monotonic() - mended
        assert took < MENDED_WITHIN, "%.1f s after the mend" % took
        s.settle(timeout=30)
        log = s.log()
        assert not [l for l in log.splitlines() if SET_ASIDE in l], lines_about(log, SET_ASIDE)
    finally:
        s.close()


@pytest.mark.parametrize("action", ["link_connection", "reload_connection"])
@pytest.mark.parametrize("port", [70000, 0, (1 << 64) - 1, 1 << 32])
def test_a_port_outside_1_to_65535_is_refused_at_the_order(sync, action, port):
    """The refused order changes nothing: the pool the session has goes on serving it (for
    link_connection, the one that exists refuses a second anyway, so the row runs on a daemon
    without a pool: none is built)."""
    if action == "link_connection":
        sync.stop()
        sync.run = daemon_runner.start_greeted(sync.home, **sync.settings)
        assert sync.order({"action": "link"}) == ACK
    reply = sync.order(link_order(port, action))
    assert reply == error_reply("server_port must be a port from 1 to 65535."), reply
    if action == "link_connection":
        assert "connection_list" not in sync.status()
        return
    sync.write("after.txt", b"after the refused reload")
    wait_for(lambda: sync.read("after.txt", "server") == b"after the refused reload",
             timeout=30, what="the upload after the refused reload")


@pytest.fixture
def logged(tmp_path):
    s = Sync(tmp_path, log_level_file_path=levels_file(tmp_path))
    yield s
    s.close()


def attempts_of(s, name):
    """How many failed attempts of `name` the log has told of so far."""
    return len([l for l in lines_about(s.log(), name) if "is tried again in" in l])


def save(held, data):
    """Writes through the descriptor that holds the lock: closing any other descriptor of the
    file in this process would let go of the lock."""
    held.seek(0)
    held.truncate()
    held.write(data)
    held.flush()


def test_a_new_edit_of_a_file_that_kept_failing_starts_a_count_of_its_own(logged):
    s = logged
    s.write("held.txt", b"first")
    s.settle(timeout=60)
    with open(s.local("held.txt"), "rb+") as held:
        fcntl.lockf(held, fcntl.LOCK_EX)  # another program's lock: the upload cannot read it
        save(held, b"second")
        wait_for(lambda: attempts_of(s, "held.txt") >= 4, timeout=30,
                 what="four failed attempts of the locked file")
        # The user saves again while the lock is held: that change is tried at once, and
        # fails once, as the first of its own.
        seen = attempts_of(s, "held.txt")
        save(held, b"third, the user's last save")
        wait_for(lambda: attempts_of(s, "held.txt") > seen or SET_ASIDE in s.log(),
                 timeout=10, what="the new edit's first attempt")
        # The lock goes, the file stays open: nothing tells the daemon, its next attempt of
        # the last save takes it up.
        fcntl.lockf(held, fcntl.LOCK_UN)
        wait_for(lambda: s.read("held.txt", "server") == b"third, the user's last save",
                 timeout=15, what="the last save on the server")
    s.settle(timeout=30)
    assert SET_ASIDE not in s.log()


def test_transfers_ended_by_pauses_count_for_nothing(logged):
    s = logged
    data = os.urandom(2 << 20)
    # Every download waits for its reply far longer than the test: each attempt is in
    # flight when the pause ends it.
    s.fault(action="resume_download", delay=20)
    s.put("/big.bin", data)
    seen = 0
    for round_ in range(6):
        wait_for(lambda: len(s.requests("resume_download")) > seen, timeout=30,
                 what="download attempt %d" % (round_ + 1))
        s.pause()
        # Counted while paused: nothing is asked for then, and the next attempt starts with
        # the resume.
        seen = len(s.requests("resume_download"))
        s.resume()
    assert SET_ASIDE not in s.log()
    s.server_command({"op": "clear_faults"})
    s.settle(timeout=60)
    assert s.read("big.bin") == data
    assert SET_ASIDE not in s.log()
