"""A hostile server: change lists and pull replies that name paths outside the sync folder,
the session root, malformed paths, or paths through a link planted in the folder. Each such
change is refused with a WARNING in the daemon's log, the rest of the list syncs, and a canary
folder beside the sync folder never changes. A name cut at a NUL and "/etc/..." land inside.

The changes reach the daemon two ways: as raw entries of the reference server's change list
(its "change" input), and as one scripted pull reply (a fault with "reply") that carries
the whole list."""

import os
import shutil
import time

import pytest

from conftest import Sync, VIEW_ID, WORKING, diff_trees, tree, wait_for
from peers import storage_server

ZERO_HASH = "0" * 32
# A name the real /etc must never get (the daemon may run as root here).
ETC_NAME = "velm-acceptance-%d" % os.getpid()


def file_entry(path):
    return {"path": path, "is_dir": 0, "is_removed": 0, "exec_bit": 0,
            "file": {"hash": ZERO_HASH, "size": 4}, "mtime": {"mtime": 1700000000}}


def dir_entry(path):
    return {"path": path, "is_dir": 1, "is_removed": 0, "exec_bit": 0}


def remove_entry(path, is_dir=0):
    return {"path": path, "is_dir": is_dir, "is_removed": 1, "exec_bit": 0}


LONG = "/" + "/".join(["d" * 200] * 21)  # 4221 bytes: over PATH_MAX
assert len(LONG) > 4096

# (row id, change-list entry): each is refused with a WARNING naming its sync id.
REFUSED = [
    ("dotdot", file_entry("/../canary/x")),
    ("inner-dotdot", file_entry("/a/../../canary/x")),
    ("dotdot-folder", dir_entry("/../canary/newdir")),
    ("dotdot-remove", remove_entry("/../canary/keep")),
    ("empty", file_entry("")),
    ("root-file", file_entry("/")),
    ("root-remove", remove_entry("/", is_dir=1)),
    ("no-leading-slash", file_entry("canary-x")),
    ("empty-component", file_entry("/a//x")),
    ("dot-component", file_entry("/a/./x")),
    ("over-path-max", file_entry(LONG)),
]

# (row id, name on the server, path the change list carries, where it must land).
LANDS = [
    ("nul-cut", "/cut", "/cut\x00/../../canary/x", "cut"),
    ("etc", "/etc/" + ETC_NAME, "/etc/" + ETC_NAME, "etc/" + ETC_NAME),
]


class Hostile:
    """One set-up with a canary folder beside the sync folder; `feed` gives the daemon the
    hostile list, with a good file after each entry."""

    def __init__(self, tmp_path, channel):
        self.canary = str(tmp_path / "canary")
        os.makedirs(os.path.join(self.canary, "sub"))
        for rel, data in (("keep", b"keep"), ("sub/deep", b"deep")):
            with open(os.path.join(self.canary, rel), "wb") as f:
                f.write(data)
        self.canary_before = tree(self.canary)
        self.top_before = set(os.listdir(str(tmp_path)))
        self.tmp = str(tmp_path)
        self.sync = Sync(tmp_path)
        self.sync.settle()
        self.refused = {}   # row id -> sync id of its hostile entry
        self.good = []      # local names of the good files around them
        getattr(self, "feed_" + channel)()

    def view(self):
        return storage_server.Reference.view(self.sync.server, VIEW_ID)

    def put_good(self, name):
        self.sync.put("/" + name, name.encode())
        self.good.append(name)

    def land(self, name, wire_path):
        """Stores `name` on the server, its change-list entry carrying `wire_path`."""
        self.sync.put(name, b"landed")
        entry = self.view().log[-1]
        entry["path"] = wire_path
        return entry

    def feed_change(self):
        for row, entry in REFUSED:
            self.refused[row] = self.sync.server_command(
                {"op": "change", "event": dict(entry)})["sync_id"]
            self.put_good("after-" + row)
        for row, name, wire, _ in LANDS:
            with self.sync.server.lock:
                self.land(name, wire)
            self.put_good("after-" + row)

    def feed_reply(self):
        """The whole list as the answer to the next pull: the good files are stored (and in
        the change list), the hostile entries exist only in this reply."""
        server = self.sync.server
        with server.lock:
            since = max([0] + [c["sync_id"] for c in self.view().log])
            events = []
            for row, entry in REFUSED:
                server.seq += 1
                events.append(dict(entry, sync_id=server.seq, max_id=server.seq))
                self.refused[row] = server.seq
                self.put_good("after-" + row)
                events.append(self.view().log[-1])
            for row, name, wire, _ in LANDS:
                events.append(self.land(name, wire))
                self.put_good("after-" + row)
                events.append(self.view().log[-1])
            assert all(e["sync_id"] > since for e in events)
            # The next pull, whichever connection sends it, gets exactly this answer.
            nth = server.counts.get("pull_event", 0) + 1
            server.faults.append({"action": "pull_event", "nth": nth, "reply": {
                "event_list": events, "next_sync_id": server.seq, "alive": server.alive}})

    def close(self):
        self.sync.close()


@pytest.fixture(scope="module", params=["change", "reply"])
def hostile(request, tmp_path_factory):
    h = Hostile(tmp_path_factory.mktemp(request.param), request.param)
    try:
        h.settled = h.sync.settle(timeout=90)
        h.log = h.sync.log()
        h.eventinfo = [r[0] for r in h.sync.eventinfo()]
        yield h
    finally:
        h.close()


def warnings(log):
    return [l for l in log.splitlines() if "[WARNING]" in l]


@pytest.mark.parametrize("row", [r for r, _ in REFUSED])
def test_refused_with_a_warning(hostile, row):
    sid = hostile.refused[row]
    named = [l for l in warnings(hostile.log) if ": [%d] " % sid in l]
    assert any("dropped" in l for l in named), (row, named)
    # The rest of the list synced: the good file after this entry and every other.
    assert "after-" + row in hostile.settled
    assert "after-" + row in hostile.eventinfo


@pytest.mark.parametrize("row,name,wire,local", LANDS, ids=[r[0] for r in LANDS])
def test_lands_inside_the_folder(hostile, row, name, wire, local):
    assert hostile.sync.read(local) == b"landed"
    assert local in hostile.eventinfo
    assert not os.path.lexists(os.path.join("/etc", ETC_NAME))


def test_nothing_outside_changes(hostile):
    assert tree(hostile.canary) == hostile.canary_before
    assert set(os.listdir(hostile.tmp)) == hostile.top_before | {"sync", "config", "daemon", "store"}
    names = set(hostile.settled)
    assert set(hostile.good) <= names
    # Only the stored files, their folders and the landed ones stand in the folder.
    expected = set(hostile.good) | {"cut", "etc", "etc/" + ETC_NAME}
    assert names == expected, diff_trees(hostile.settled, {n: "" for n in expected})
    assert len(hostile.eventinfo) == len(expected), hostile.eventinfo


# ---- links planted in the sync folder ----

def settle_except(sync, skip, timeout=60.0, quiet=1.5):
    """settle() with the top-level names in `skip` left out of both trees."""
    skip = tuple(skip) + (WORKING,)
    state = {"since": None}

    def steady():
        ok = sync.uptodate() and tree(sync.sync, skip) == tree(sync.view, skip)
        now = time.monotonic()
        state["since"] = (state["since"] or now) if ok else None
        return ok and now - state["since"] >= quiet

    wait_for(steady, timeout, "both trees equal apart from %s: %s" % (
        ", ".join(skip), diff_trees(tree(sync.sync, skip), tree(sync.view, skip))), 0.2)
    return tree(sync.sync, skip)


def test_path_through_a_planted_link(tmp_path):
    """Links in the sync folder to the canary: two planted before the start (absolute and
    relative), one put in place of a synced folder while the session is paused. A server file
    or folder below any of them, or a removal through one, is refused with a WARNING and
    dropped for good; the other changes sync and the session gets up to date."""
    canary = tmp_path / "canary"
    (canary / "sub").mkdir(parents=True)
    (canary / "keep").write_bytes(b"keep")
    (canary / "f").write_bytes(b"canary's f")
    (canary / "sub" / "deep").write_bytes(b"deep")
    before = tree(str(canary))
    (tmp_path / "sync").mkdir()
    os.symlink(str(canary), str(tmp_path / "sync" / "abs"))
    os.symlink("../canary", str(tmp_path / "sync" / "rel"))
    sync = Sync(tmp_path)
    try:
        sync.put("/d/f", b"server's f")
        settle_except(sync, ("abs", "rel"))
        assert sorted(r[0] for r in sync.eventinfo()) == ["d", "d/f"]
        sync.pause()
        shutil.rmtree(sync.local("d"))
        os.symlink(str(canary), sync.local("d"))
        sync.remove("/d/f")
        sync.put("/abs/x", b"through the absolute link")
        sync.put("/rel/sub/y", b"through the relative link")
        sync.mkdir("/abs/newdir")
        sync.server_command({"op": "change", "event": remove_entry("/rel/keep")})
        sync.put("/good", b"good")
        sync.resume()
        # The server keeps its folder "d": a link is no item of the session to remove there.
        got = settle_except(sync, ("abs", "rel", "d"))
        assert got == {"good": tree(sync.view)["good"]}
        log = sync.log()
        for path in ("/abs/x", "/rel/sub/y", "/abs/newdir", "/d/f"):
            assert any(path in l and "passes a link; event dropped" in l
                       for l in warnings(log)), path
        assert tree(str(canary)) == before
        assert os.readlink(sync.local("rel")) == "../canary"
        assert sorted(r[0] for r in sync.eventinfo()) == ["d", "good"]
    finally:
        sync.close()


# ---- the sync folder or its working folder replaced by a link ----

SWAPS = [
    # (which folder, the ERROR that stops the session)
    ("sync folder", "is no longer the folder its session was set up with"),
    ("working folder", "is a link or no folder"),
]


def untouched(root):
    """The tree below root, and the modification time of every folder in it: a file made and
    deleted again meanwhile (a partial download) shows in its folder's time."""
    stamps = {here: os.stat(here).st_mtime_ns for here, _, _ in os.walk(root)}
    return tree(root, skip=()), stamps


@pytest.mark.parametrize("which,error", SWAPS, ids=[s[0].split()[0] for s in SWAPS])
def test_a_folder_replaced_by_a_link_stops_the_session(tmp_path, which, error):
    """While the session is paused, the sync folder (or its working folder) is moved away and
    a link to a canary put in its place; the server then removes a synced file the canary has
    too and adds two more. After "resume" the session stops with one ERROR naming the folder:
    nothing is downloaded (not even in part), removed or recycled, in the canary or in the folder
    moved away."""
    canary = tmp_path / "canary"
    (canary / WORKING / "#VelmRecycle").mkdir(parents=True)
    (canary / "f").write_bytes(b"canary's f")
    (canary / "keep").write_bytes(b"keep")
    (canary / WORKING / "part").write_bytes(b"canary's part")
    sync = Sync(tmp_path)
    try:
        sync.put("/f", b"server's f")
        synced = sync.settle()
        sync.pause()
        before = untouched(str(canary))
        if which == "sync folder":
            moved = str(tmp_path / "moved")
            os.rename(sync.sync, moved)
            os.symlink(str(canary), sync.sync)
            named = sync.sync
        else:
            moved = str(tmp_path / "moved-work")
            os.rename(sync.local(WORKING), moved)
            os.symlink(str(canary / WORKING), sync.local(WORKING))
            named = sync.local(WORKING)
        moved_before = untouched(moved)
        sync.remove("/f")
        sync.put("/new", b"new from the server")
        sync.put("/big", os.urandom(4 << 20))
        sync.order({"action": "resume", "session_id": 1})
        wait_for(lambda: error in sync.log(), 30, "the ERROR that stops the session")
        time.sleep(2.0)  # what a worker would still do after the finding
        lines = [l for l in sync.log().splitlines() if error in l]
        assert len(lines) == 1 and "'%s'" % named in lines[0], lines
        assert untouched(str(canary)) == before
        assert untouched(moved) == moved_before
        if which == "working folder":
            assert tree(sync.sync) == synced  # "f" stays: its removal would pass the link
        assert sync.alive()
    finally:
        sync.close()
