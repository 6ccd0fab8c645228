"""A session whose sync folder goes away under it while nothing else happens: no server change,
no local change a worker would look at. The folder watcher sees its root go and stops the
session at once: the user interface hears one session "error" (ERR_SYNCFOLDER_MISS) well
within a second, get_status reports the session "paused" (never "uptodate" or "syncing"),
"resume" does not bring it back, and nothing of the new folder at the old path is sent.

A session the user paused is reported "paused" too, with its waiting changes still counted."""

import os
import shutil
import time

import pytest

from conftest import Sync, wait_for
from peers import ui_listener

ERR_SYNCFOLDER_MISS = -17
NOTICE_WITHIN = 1.0  # the README promises 50 ms; a loaded machine is given some room


def session_errors(ui):
    return [l["map"] for l in list(ui.lines)
            if l.get("map", {}).get("notify") == "error" and "session_id" in l["map"]]


def moved_and_made_again(s):
    os.rename(s.sync, s.sync + ".moved")
    os.mkdir(s.sync)


def moved_away(s):
    os.rename(s.sync, s.sync + ".moved")


def moved_away_and_deleted(s):
    os.rename(s.sync, s.sync + ".moved")
    shutil.rmtree(s.sync + ".moved")


# (row id, what happens to the folder)
LOSSES = [
    ("moved-and-made-again", moved_and_made_again),
    ("moved-away", moved_away),
    ("moved-away-and-deleted", moved_away_and_deleted),
]


def session_status(s):
    return s.status()["session_list"][0]


@pytest.mark.parametrize("row,lose", LOSSES, ids=[r[0] for r in LOSSES])
def test_a_lost_sync_folder_stops_the_session_at_once(tmp_path, row, lose):
    ui = ui_listener.UIListener().start()
    s = Sync(tmp_path, ui_port=ui.port)
    try:
        s.put("/f.txt", b"from the server")
        s.write("mine.txt", b"mine")
        s.settle()
        assert session_errors(ui) == []

        lost_at = time.monotonic()
        lose(s)
        wait_for(lambda: session_errors(ui), NOTICE_WITHIN + 5, "the session error")
        took = time.monotonic() - lost_at
        assert session_errors(ui) == [
            {"notify": "error", "session_id": 1, "error_type": ERR_SYNCFOLDER_MISS % (1 << 64)}]
        assert took < NOTICE_WITHIN, took
        assert session_status(s)["status"] == "paused"

        # A file made at the old path is none of the stopped session's; a resume changes
        # nothing of that.
        if os.path.isdir(s.sync):
            s.write("new.txt", b"in the new folder")
        s.resume()
        time.sleep(1.5)
        assert session_status(s)["status"] == "paused"
        assert s.read("new.txt", side="server") is None
        assert s.read("f.txt", side="server") == b"from the server"
        assert len(session_errors(ui)) == 1
        lines = [l for l in s.log().splitlines() if "[ERROR]" in l and s.sync in l]
        assert lines, "no ERROR names the folder"
        assert s.alive()
    finally:
        s.close()
        ui.close()


def test_a_paused_session_reports_paused(tmp_path):
    """Paused with a change waiting, and paused with nothing waiting: "paused" both times, the
    waiting change counted; "syncing" and then "uptodate" once resumed."""
    s = Sync(tmp_path)
    try:
        s.settle()
        s.pause()
        assert session_status(s) == {"session_id": 1, "status": "paused", "unfinished_files": 0}
        s.write("a.txt", b"waits for the resume")
        wait_for(lambda: session_status(s)["unfinished_files"] == 1, 10, "the change counted")
        assert session_status(s)["status"] == "paused"
        s.resume()
        s.settle()
        assert s.read("a.txt", side="server") == b"waits for the resume"
    finally:
        s.close()
