"""What the server removes waits in the recycle folder (.VellamorWorkingDirectory/#VelmRecycle)
under a random name, with records in the session's recycle table; a later download of the same
content takes it from there instead of asking the server for data; 30 minutes on, the cleaner
deletes it. For the expiry the daemon's wall clock is moved on with faketime (a timestamp file
read at every call) while the monotonic clocks stay real; LD_PRELOAD does not mix with the
sanitizer builds, so that case runs in the plain build only."""

import hashlib
import os
import re
import time

import pytest

from conftest import WORKING, Sync, sql, tree, wait_for

BUILD = os.environ.get("VELM_BUILD_DIR", "")
FAKETIME_LIBS = ("/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                 "/usr/lib/faketime/libfaketimeMT.so.1")
RECYCLE_NAME = re.compile(r"^[0-9A-Za-z_-]{8}$")
DATA = ("resume_get_token", "resume_download")  # the requests that fetch file data

A = b"content that the server removes and puts back\n" * 20
X = b"a file inside a folder that the server removes\n" * 10
OTHER = b"stays\n"


def sanitized():
    """Whether the build under test carries a sanitizer (SANITIZE in its CMake cache)."""
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            return any(l.startswith("SANITIZE:") and l.strip().split("=", 1)[1] for l in f)
    except OSError:
        return False


def faketime_lib():
    return next((p for p in FAKETIME_LIBS if os.path.exists(p)), None)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def recycle_rows(sync):
    return sql(sync.event_db, "SELECT path, fileSize FROM recycle_bin_table ORDER BY path")


def recycle_tree(sync):
    return tree(os.path.join(sync.sync, WORKING, "#VelmRecycle"), skip=())


def data_requests(sync, since):
    return [a for a in sync.actions()[since:] if a in DATA]


A1 = b"a file that the server removes and puts back at its path\n" * 20
A2 = b"a file that the server removes and puts back elsewhere\n" * 20
Y = b"another file of the removed folder\n" * 10

# (row, the files both sides hold, what the server removes, what the recycle folder then holds
#  below the item's name ("": the item itself; None: a folder), what the server puts back).
# All rows run in one set-up, each in a folder of its own name.
TAKE_BACK = [
    ("file-at-its-path", {"a.txt": A1}, "a.txt", {"": A1}, {"a.txt": A1}),
    ("file-at-another-path", {"a.txt": A2}, "a.txt", {"": A2}, {"b.txt": A2}),
    ("file-of-a-removed-folder", {"d/x.txt": X, "d/y.txt": Y}, "d",
     {"": None, "x.txt": X, "y.txt": Y}, {"x.txt": X}),
]


def recycled_items(sync):
    """The recycle folder as a sorted list of items, each {path below its name: hash}."""
    items = {}
    for rel, h in recycle_tree(sync).items():
        name, _, below = rel.partition("/")
        assert RECYCLE_NAME.match(name), name
        items.setdefault(name, {})[below] = h
    return sorted(items.values(), key=by_content)


def by_content(item_):
    return sorted(item_.items())


def item(recycled, keep=lambda rel: True):
    return {rel: "dir" if data is None else sha(data)
            for rel, data in recycled.items() if keep(rel)}


def test_removed_items_wait_in_the_recycle_folder_and_come_back_without_data(sync):
    sync.write("other.txt", OTHER)
    for row, files, _, _, _ in TAKE_BACK:
        for rel, data in files.items():
            sync.write(row + "/" + rel, data)
    sync.settle()

    for row, _, removed, _, _ in TAKE_BACK:
        sync.remove("/%s/%s" % (row, removed))
    rows = [r[0] for r in TAKE_BACK]
    assert set(sync.settle()) == {"other.txt"} | set(rows)
    assert sync.eventinfo() == [[p] for p in sorted(["other.txt"] + rows)]
    assert recycled_items(sync) == sorted((item(r[3]) for r in TAKE_BACK), key=by_content)
    # One record per item and one per file inside a recycled folder, with its size.
    sizes = sorted(str(len(data or b"")) for r in TAKE_BACK for data in r[3].values())
    assert sorted(size for _, size in recycle_rows(sync)) == sizes

    seen = len(sync.actions())
    for row, _, _, _, back in TAKE_BACK:
        for rel, data in back.items():
            sync.put("/%s/%s" % (row, rel), data)
    final = sync.settle()
    assert data_requests(sync, seen) == []
    want = {"other.txt": OTHER}
    for row, _, _, _, back in TAKE_BACK:
        want.update({row + "/" + rel: data for rel, data in back.items()})
    assert {rel: sync.read(rel) for rel, h in final.items() if h != "dir"} == want
    # What came back has left the recycle folder and its records; the rest still waits.
    left = []
    for _, _, _, recycled, back in TAKE_BACK:
        kept = item(recycled, lambda rel: recycled[rel] not in back.values())
        if any(h != "dir" for h in kept.values()):
            left.append(kept)
    assert recycled_items(sync) == sorted(left, key=by_content)
    assert len(recycle_rows(sync)) == sum(len(i) for i in left)


@pytest.mark.skipif(sanitized(), reason="faketime's LD_PRELOAD does not mix with sanitizers")
@pytest.mark.skipif(faketime_lib() is None, reason="faketime is not installed")
def test_the_cleaner_deletes_what_has_waited_30_minutes(tmp_path):
    clock = str(tmp_path / "faketime")

    def set_clock(offset):
        """The daemon's wall clock runs `offset` seconds ahead (written whole, then renamed:
        faketime reads the file at every call)."""
        with open(clock + ".new", "w") as f:
            f.write("+%d\n" % offset)
        os.replace(clock + ".new", clock)

    set_clock(0)
    env = {"LD_PRELOAD": faketime_lib(), "FAKETIME_TIMESTAMP_FILE": clock,
           "FAKETIME_NO_CACHE": "1", "DONT_FAKE_MONOTONIC": "1",
           "FAKETIME_DONT_FAKE_MONOTONIC": "1",  # the name newer versions read
           "NO_FAKE_STAT": "1"}  # file times stay real: the records compare them
    sync = Sync(tmp_path / "s", env=env)
    try:
        sync.write("other.txt", OTHER)
        sync.write("a.txt", A)
        sync.write("d/x.txt", X)
        sync.settle()
        sync.remove("/a.txt")
        sync.remove("/d")
        assert set(sync.settle()) == {"other.txt"}
        assert len(sync.recycle()) == 2
        assert len(recycle_rows(sync)) == 3

        # 29 minutes on the cleaner (a turn a second) still leaves everything.
        set_clock(29 * 60)
        time.sleep(3)
        assert len(sync.recycle()) == 2
        assert len(recycle_rows(sync)) == 3

        set_clock(31 * 60)
        wait_for(lambda: sync.recycle() == [] and recycle_rows(sync) == [], 20,
                 "the cleaner to empty the recycle folder")
        assert sync.settle() == {"other.txt": sha(OTHER)}
        # Nothing expired is fetched back, nothing else was removed.
        assert sync.read("other.txt", "server") == OTHER
    finally:
        sync.close()
