"""A restart over the same folders: the daemon goes down (by "stop" or by kill -9 once all is
synced), both sides change while it is down (create, modify, delete a file and a folder on
each), then it starts again and the session is added anew. Both trees converge, every change
survives, and the server sees an upload only for what changed locally and a download only for
what changed on the server: no unchanged file is sent again either way.

The session is added anew either as a known one ("sync_mode" 1: the first rescan compares
plainly, so what was deleted locally while down is removed on the server) or by default (a
merging first rescan: what is gone locally but recorded is fetched back, nothing is lost)."""

import os
import shutil

import pytest

from conftest import Sync, tree, wait_for

# The tree both sides hold before the daemon goes down: path -> content (None: a folder).
BEFORE = {
    "keep.txt": b"unchanged at both ends\n",
    "deep": None,
    "deep/keep.bin": bytes(range(256)) * 64,
    "local-mod.txt": b"first version\n",
    "local-del.txt": b"removed locally while down\n",
    "local-dir": None,
    "local-dir/in.txt": b"inside a folder removed locally\n",
    "server-mod.txt": b"first version\n",
    "server-del.txt": b"removed on the server while down\n",
    "server-dir": None,
    "server-dir/in.txt": b"inside a folder removed on the server\n",
}
# Of which the server starts with these and the daemon downloads them; the rest is uploaded.
FROM_SERVER = ("server-mod.txt", "server-del.txt", "server-dir", "server-dir/in.txt", "deep",
               "deep/keep.bin")


def local_changes(s):
    s.write("local-new.txt", b"created locally while down\n")
    s.write("local-newdir/f.txt", b"a new folder made locally\n")
    s.write("local-mod.txt", b"second version, longer than the first\n")
    os.remove(s.local("local-del.txt"))
    shutil.rmtree(s.local("local-dir"))


def server_changes(s):
    s.put("/server-new.txt", b"created on the server while down\n")
    s.mkdir("/server-newdir")
    s.put("/server-newdir/g.txt", b"a new folder made on the server\n")
    s.put("/server-mod.txt", b"second version, from the server\n")
    s.remove("/server-del.txt")
    s.remove("/server-dir")


AFTER = {
    "keep.txt", "deep", "deep/keep.bin",
    "local-new.txt", "local-newdir", "local-newdir/f.txt", "local-mod.txt",
    "server-new.txt", "server-newdir", "server-newdir/g.txt", "server-mod.txt",
}
# Files whose content crosses the wire after the restart, each way.
UPLOADED = {"/local-new.txt", "/local-newdir/f.txt", "/local-mod.txt"}
DOWNLOADED = {"/server-new.txt", "/server-newdir/g.txt", "/server-mod.txt"}
# What a merging first rescan fetches back: the local deletes made while down.
RESTORED = {"local-del.txt", "local-dir", "local-dir/in.txt"}


def sent_files(s, since):
    """(paths of file uploads, paths of downloads) among the server's requests from `since`."""
    up, down = set(), set()
    for r in s.requests()[since:]:
        v = r.value if isinstance(r.value, dict) else {}
        if r.action() in ("upload", "resume_upload") and not v.get("is_dir") \
                and not v.get("dry_run"):
            up.add(v.get("path"))
        elif r.action() == "resume_download" and not (v.get("file") or {}).get("ignore") \
                and not os.path.isdir(os.path.join(s.view, str(v.get("path", "")).lstrip("/"))):
            down.add(v.get("path"))
    return up, down


def down_by_stop(s):
    s.stop()


def down_by_kill(s):
    s.kill9()


# (id, how the daemon goes down, add_session's extra keys, what the merge fetches back)
ROWS = [
    ("stop", down_by_stop, {"sync_mode": 1}, set()),
    ("kill9", down_by_kill, {"sync_mode": 1}, set()),
    ("stop-merging", down_by_stop, {}, RESTORED),
]


@pytest.mark.parametrize("down,add,restored", [r[1:] for r in ROWS], ids=[r[0] for r in ROWS])
def test_restart_after_changes_on_both_sides(tmp_path, down, add, restored):
    s = Sync(tmp_path)
    try:
        for rel, data in BEFORE.items():
            if rel in FROM_SERVER:
                s.mkdir("/" + rel) if data is None else s.put("/" + rel, data)
            elif data is None:
                os.makedirs(s.local(rel), exist_ok=True)
            else:
                s.write(rel, data)
        got = s.settle()
        assert set(got) == set(BEFORE), sorted(got)

        down(s)
        local_changes(s)
        server_changes(s)
        since = len(s.requests())

        s.start(**add)
        got = s.settle()
        assert set(got) == AFTER | restored, sorted(got)
        for rel in ("local-mod.txt", "server-mod.txt", "keep.txt"):
            assert s.read(rel) == s.read(rel, "server")
        assert s.read("local-mod.txt") == b"second version, longer than the first\n"
        assert s.read("server-mod.txt") == b"second version, from the server\n"
        assert s.read("deep/keep.bin") == BEFORE["deep/keep.bin"]

        up, down_paths = sent_files(s, since)
        assert up == UPLOADED, "uploads after the restart: %s" % sorted(up)
        restored_files = {"/" + p for p in restored if BEFORE[p] is not None}
        for rel in restored:
            assert BEFORE[rel] is None or s.read(rel) == BEFORE[rel]
        assert down_paths == DOWNLOADED | restored_files, "downloads after the restart: %s" % sorted(down_paths)
        # Changes made while down are no conflicts: no copy renamed aside.
        assert not [p for p in tree(s.sync) if "Conflict" in p]
        assert "Sanitizer" not in s.log()

        # A second restart with nothing changed sends no file at all.
        if down is down_by_stop and add:
            since = len(s.requests())
            s.restart(**add)
            s.settle()
            assert sent_files(s, since) == (set(), set())
    finally:
        s.close()


# A session added over two folders that already hold files, as after its database was lost or
# after a crash between a download's move into place and its record: (name, local content,
# server content). Identical files are merged without a transfer or a conflict copy; where the
# contents differ the server's version takes the name and the local one is kept aside.
POPULATED = [
    ("same.txt", b"the same on both sides\n", b"the same on both sides\n"),
    ("differ.txt", b"the local version\n", b"the server's version\n"),
    ("local-only.txt", b"only here\n", None),
    ("server-only.txt", None, b"only there\n"),
]


def test_first_sync_over_populated_folders_keeps_every_version(tmp_path):
    s = Sync(tmp_path, start=False)
    try:
        for i in range(20):  # enough identical files that some uploads start before the pull
            s.write("same/%02d.txt" % i, b"same %d\n" % i)
            s.put("/same/%02d.txt" % i, b"same %d\n" % i)
        for name, mine, theirs in POPULATED:
            if mine is not None:
                s.write(name, mine)
            if theirs is not None:
                s.put("/" + name, theirs)
        s.start()
        got = s.settle()
        copies = sorted(p for p in got if "_Conflict" in p)
        assert copies == [p for p in copies if p.startswith("differ_acceptance_")], copies
        assert len(copies) == 1, copies
        assert s.read(copies[0]) == b"the local version\n"
        for name, mine, theirs in POPULATED:
            assert s.read(name) == (theirs if theirs is not None else mine), name
        for i in range(20):
            assert s.read("same/%02d.txt" % i) == b"same %d\n" % i
        # Content asked for: an upload refused as a conflict asks for the server's version
        # with its content left out.
        downloads = {r.value.get("path") for r in s.requests("resume_download")
                     if not (r.value.get("file") or {}).get("ignore")}
        identical = {"/same.txt"} | {"/same/%02d.txt" % i for i in range(20)}
        assert not downloads & identical, sorted(downloads & identical)
    finally:
        s.close()


# Both sides hold a new version while the daemon is down, the local one the same as the
# server's or not, and the signatures the records name kept or lost (as a crash inside a
# download's commit leaves them): (name, local content, signatures kept). The server's version
# takes the name; a different local version is kept aside as the one conflict copy, an
# identical one is merged.
BOTH_CHANGED = [
    ("same-signed.txt", b"the new version\n", True),
    ("same-unsigned.txt", b"the new version\n", False),
    ("differ-signed.txt", b"a local edit of a different length\n", True),
    ("differ-unsigned.txt", b"a local edit of a different length\n", False),
]


def test_both_sides_changed_while_down(tmp_path):
    s = Sync(tmp_path)
    try:
        for signed in (True, False):
            for name, mine, keep in BOTH_CHANGED:
                if keep == signed:
                    s.write(name, b"the first version\n")
        s.settle()
        s.stop()
        for name, mine, signed in BOTH_CHANGED:
            s.put("/" + name, b"the new version\n")
            s.write(name, mine)
        ids = dict(s.eventinfo("SELECT path, id FROM eventinfo"))
        for name, mine, signed in BOTH_CHANGED:
            if not signed:  # a record's signature file is named by its row id (below 256: ".xx")
                os.remove(os.path.join(s.conf, "db", "sign", ".%02x" % int(ids[name])))
        s.start()
        got = s.settle()
        for name, mine, signed in BOTH_CHANGED:
            assert s.read(name) == b"the new version\n", name
            stem = name.rsplit(".", 1)[0]
            copies = [p for p in got if p.startswith(stem + "_acceptance_") and "_Conflict" in p]
            if mine == b"the new version\n":
                assert copies == [], (name, sorted(got))
            else:
                assert len(copies) == 1, (name, sorted(got))
                assert s.read(copies[0]) == mine and s.read(copies[0], "server") == mine
    finally:
        s.close()


# A kill -9 after the server stored an upload and before the daemon wrote its record (the
# server stores the version, then holds its reply while the daemon is killed): (id, size of
# the versions, the version from the content of another server file, edited again while down).
# Above 524,288 bytes the upload is resumable, and one of content the server holds under
# another name is answered with the server's copy of it. The version the server holds is the
# daemon's own: no conflict copy, and a later local edit goes up on top of it.
STORED_UNRECORDED = [
    ("plain", 3000, False, False),
    ("plain-edited", 3000, False, True),
    ("copy", 600 * 1024, True, False),
    ("copy-edited", 600 * 1024, True, True),
]


@pytest.mark.parametrize("size,copy,edited", [r[1:] for r in STORED_UNRECORDED],
                         ids=[r[0] for r in STORED_UNRECORDED])
def test_kill_between_the_servers_store_and_the_record(tmp_path, size, copy, edited):
    s = Sync(tmp_path)
    try:
        stored = os.urandom(size)
        if copy:
            s.put("/pool.bin", stored)
        s.write("a.bin", os.urandom(size + 1))
        s.settle()
        action = "resume_upload" if size > 0x80000 else "upload"
        s.fault(action=action, hold=30)
        s.write("a.bin", stored)
        wait_for(lambda: s.read("a.bin", "server") == stored, 30, "the server storing a.bin")
        s.kill9()
        s.server_command({"op": "clear_faults"})
        latest = stored
        if edited:
            latest = os.urandom(size + 2)
            s.write("a.bin", latest)
        s.start()
        got = s.settle()
        assert not [p for p in got if "_Conflict" in p], sorted(got)
        assert s.read("a.bin", "server") == latest
        assert s.read("a.bin") == latest
    finally:
        s.close()
