"""Server changes the daemon cannot take as they come, beside good ones: each is either taken
another way or set aside with one ERROR naming its path, and neither it nor anything after it
is left waiting while get_status says "syncing", nor dropped while it says "uptodate".

Names longer than the daemon keeps (1,023 bytes): the change list names files no folder here
can hold, some alike in their first 1,023 bytes. Each is set aside with one ERROR; a later
server file arrives and the session gets up to date."""

import pytest

from conftest import Sync

SET_ASIDE = "is set aside"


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
