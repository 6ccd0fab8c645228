"""Server changes the daemon cannot take as they come, beside good ones: each is either taken
another way or set aside with one ERROR naming its path, and neither it nor anything after it
is left waiting while get_status says "syncing", nor dropped while it says "uptodate".

Names longer than the daemon keeps (1,023 bytes): the change list names files no folder here
can hold, some alike in their first 1,023 bytes. Each is set aside with one ERROR; a later
server file arrives and the session gets up to date.

Patches that fail: a server edit whose patches arrive damaged three times is fetched whole and
arrives; one whose content never matches its MD4, patch or whole, is set aside with one ERROR
and the local file kept, and the path's next good version arrives."""

import os

import pytest

from conftest import Sync, wait_for

SET_ASIDE = "is set aside"
PATCH_LIMIT = "patch error count has reached limit, event will be dropped."


def file_entry(path):
    return {"path": path, "is_dir": 0, "is_removed": 0, "exec_bit": 0,
            "file": {"hash": "0" * 32, "size": 4}, "mtime": {"mtime": 1700000000}}


# (row id, server paths): every path is set aside with one ERROR naming it.
LONG_NAMES = [
    # Kept whole by the daemon; no folder here takes it.
    ("name-of-1023", ["/" + "a" * 1023]),
    ("alike-in-1023", ["/" + "b" * 1023 + "1", "/" + "b" * 1023 + "2"]),
    ("thirteen-alike", ["/" + "c" * 1100 + "-%02d" % i for i in range(13)]),
    ("long-folder", ["/" + "d" * 1500 + "/x.txt", "/" + "d" * 1500 + "/y.txt"]),
]


def lines_naming(log, text):
    return [l for l in log.splitlines() if text in l]


@pytest.fixture(scope="module")
def long_names(tmp_path_factory):
    s = Sync(tmp_path_factory.mktemp("long-names"))
    try:
        s.settle()
        s.pause()
        # Both workers wait on a slow download while the long names are filed, so that the
        # names alike meet in the event tree.
        for name in ("/slow-1", "/slow-2"):
            s.fault(action="resume_download", path=name, delay=2)
            s.put(name, b"slow")
        for _, paths in LONG_NAMES:
            for path in paths:
                s.server_command({"op": "change", "event": file_entry(path)})
        s.put("/later.txt", b"after the long names")
        s.resume()
        s.settled = s.settle(timeout=30)
        s.final = s.status()["session_list"]
        s.log_text = s.log()
        yield s
    finally:
        s.close()


@pytest.mark.parametrize("row,paths", LONG_NAMES, ids=[r[0] for r in LONG_NAMES])
def test_a_name_too_long_to_keep_is_set_aside(long_names, row, paths):
    s = long_names
    for path in paths:
        named = lines_naming(s.log_text, "'%s%s'" % (s.sync, path))
        aside = [l for l in named if "[ERROR]" in l and SET_ASIDE in l]
        assert len(aside) == 1, (path[-12:], [l[-200:] for l in named])
    assert "later.txt" in s.settled
    assert s.final == [{"session_id": 1, "status": "uptodate", "unfinished_files": 0}]


# ---- patches that fail ----

def edited(data):
    """The same content with a few bytes changed in the middle: the server sends a patch."""
    middle = len(data) // 2
    return data[:middle] + b"server's edit" + data[middle + 13:]


def downloads(s, path):
    return [r.value for r in s.requests("resume_download") if r.value.get("path") == path]


def test_patches_that_keep_failing_are_fetched_whole(tmp_path):
    s = Sync(tmp_path)
    try:
        first = os.urandom(300 * 1024)
        s.put("/p.bin", first)
        s.settle()
        before = len(downloads(s, "/p.bin"))
        s.fault(action="resume_download", corrupt_patch=True)  # every patch it sends
        second = edited(first)
        s.put("/p.bin", second)
        wait_for(lambda: s.read("p.bin") == second, 60, "the edit, fetched whole")
        s.settle()
        asked = downloads(s, "/p.bin")[before:]
        # Three times with the basis, each patch damaged; then once without one.
        assert [r["sync_id"] != 0 for r in asked] == [True, True, True, False], asked
        log = s.log()
        assert len(lines_naming(log, PATCH_LIMIT)) == 1
        assert not [l for l in lines_naming(log, SET_ASIDE) if "p.bin" in l]
    finally:
        s.close()


def test_content_that_never_matches_is_set_aside_and_the_next_version_arrives(tmp_path):
    s = Sync(tmp_path)
    try:
        first = os.urandom(300 * 1024)
        s.put("/q.bin", first)
        s.settle()
        before = len(downloads(s, "/q.bin"))
        # Announced with an MD4 no content has: patch and whole content both fail the check.
        s.server_command({"op": "put", "path": "/q.bin", "hex": edited(first).hex(),
                          "md4": "0" * 32})
        wait_for(lambda: [l for l in lines_naming(s.log(), SET_ASIDE) if "q.bin" in l], 60,
                 "the version set aside")
        wait_for(s.uptodate, 30, "uptodate")
        assert s.read("q.bin") == first
        asked = downloads(s, "/q.bin")[before:]
        assert [r["sync_id"] != 0 for r in asked] == [True, True, True, False], asked
        log = s.log()
        aside = [l for l in lines_naming(log, SET_ASIDE) if "q.bin" in l]
        assert len(aside) == 1 and "[ERROR]" in aside[0], aside
        assert len(lines_naming(log, PATCH_LIMIT)) == 1

        third = edited(edited(first)[::-1])
        s.put("/q.bin", third)
        wait_for(lambda: s.read("q.bin") == third, 60, "the next version")
        s.settle()
    finally:
        s.close()
