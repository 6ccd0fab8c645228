"""An editor's save that keeps the file's size and lands within the second of its last sync.

A file whose size and time in seconds match its record would not be read: the record's second
also holds the save (a new file written and renamed over the old one). Each row syncs one
version X of a file, then saves a version Y of the same size over it within X's second, and
expects Y on both sides once get_status says "uptodate":

    live        the daemon runs throughout: the watcher's event meets the upload's size and
                time check
    restart     the daemon is killed once X's record is written and Y is saved while it is
                down: the restart's rescan compares the disk with the records
    lost-reply  the server stores X but its reply is cut, and Y is saved before the retry:
                the retry finds the server holding X, this daemon's own upload, which becomes
                the record; Y goes up on top of it

A save that crosses into the next second is no such case: the row starts again, at most a few
times (each try takes well under a second).
"""

import math
import os
import time

import pytest

from conftest import Sync, wait_for
from peers.storage_server import md4_bytes

SIZE = 4096
TRIES = 5


def at_second_start():
    """Sleeps until just after the next whole second, so that a try has the second to itself."""
    now = time.time()
    time.sleep(math.ceil(now) - now + 0.01)


def save(s, stage, data):
    """Writes data beside the sync folder and renames it over a.txt, as an editor saves;
    returns the new file's modification time in seconds."""
    with open(stage, "wb") as f:
        f.write(data)
    os.replace(stage, s.local("a.txt"))
    return os.stat(s.local("a.txt")).st_mtime_ns // 10**9


def record_hash(s):
    rows = s.eventinfo("SELECT fileCheckSum FROM eventinfo WHERE path = 'a.txt'")
    return rows[0][0] if rows else None


@pytest.mark.parametrize("row", ["live", "restart", "lost-reply"])
def test_same_size_save_within_the_second_of_its_sync_goes_up(tmp_path, row):
    s = Sync(tmp_path)
    stage = os.path.join(str(tmp_path), "stage")
    try:
        s.write("a.txt", os.urandom(SIZE))
        s.settle(timeout=30)
        for attempt in range(TRIES):
            x, y = os.urandom(SIZE), os.urandom(SIZE)
            if row == "lost-reply":
                s.server_command({"op": "clear_faults"})
                s.fault(action="upload", nth=1, cut_out=0)
            at_second_start()
            second = save(s, stage, x)
            if row == "lost-reply":
                # Stored, but the daemon never hears of it: its retry comes a second later.
                wait_for(lambda: s.read("a.txt", "server") == x, 10, "the server storing X",
                         interval=0.005)
            else:
                wait_for(lambda: record_hash(s) == md4_bytes(x), 10, "the record of X",
                         interval=0.005)
            if row == "restart":
                s.kill9()
            if save(s, stage, y) == second:
                break
            # Y fell into the next second: start over from a settled state.
            if row == "restart":
                s.start()
            s.settle(timeout=30)
        else:
            pytest.fail("no save within the second of X in %d tries" % TRIES)
        if row == "restart":
            s.start()
        s.settle(timeout=30)
        assert s.read("a.txt", "server") == y, "the server keeps an older version (%s)" % row
        assert s.read("a.txt") == y
    finally:
        s.close()
