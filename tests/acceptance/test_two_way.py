"""Two-way sync of everyday changes: each side creates, modifies, renames and deletes a file
and a folder with content, and creates 1,000 files at once; the other side follows.

The table's rows run side by side in one set-up, each in its own top-level folder: first
every row's start, made on the other side, so that each row begins with both sides equal and
every path known to the daemon; one settle(); then every row's change, one settle(); the
1,000-file rows last, on their own. Each row is then judged alone: both trees, the eventinfo
rows of its folder (the paths and, for files, the server's sync id and hash), fstatinfo,
what the server saw and the user interface heard after the start. A small edit of a large
file travels as a delta each way; a server-side rename (the server's change list knows only
a remove and a create) takes the content from the local side instead of the wire; no
unchanged file is sent again."""

import hashlib
import os
import random
import shutil

import pytest

from conftest import Sync, sql, tree, wait_for
from peers import ui_listener

DIR = None          # a folder in an item table
EDIT = b"a small edit in the middle"
TRANSFERS = ("upload", "resume_upload", "resume_download", "remove")


def blob(seed, size):
    return random.Random(seed).randbytes(size)


def salted(root, data):
    """Every row's content ends with the row's name: no row's file equals another's, so the
    daemon cannot take one row's content from another row's copy."""
    return data + b"\n" + root.encode()


def edited(data, at):
    return data[:at] + EDIT + data[at + len(EDIT):]


# Above the size that uploads resumably (512 KiB), and below it.
BIG = blob("big", 512 * 1024)
MID = blob("mid", 96 * 1024)
KEEP = {"keep.txt": b"never changes\n"}
FILE = {"f.txt": b"a small file\n"}
FOLDER = {"d": DIR, "d/a.txt": b"first in the folder\n", "d/sub": DIR,
          "d/sub/b.bin": blob("folder", 3000)}
# 1,000 small files at once, in ten folders.
MANY = {"many": DIR}
for _d in range(10):
    MANY["many/%02d" % _d] = DIR
    MANY.update({"many/%02d/f%03d.txt" % (_d, _f): b"file %d %d\n" % (_d, _f)
                 for _f in range(100)})


def renamed(items, old, new):
    return {(new + k[len(old):] if k == old or k.startswith(old + "/") else k): v
            for k, v in items.items()}


# ---- what each side can do to a row's folder ----

def put_items(s, side, root, items, salt=True):
    """Creates items (relative to root; DIR: a folder) on one side, parents first."""
    for rel in sorted(items):
        path = root + "/" + rel
        data = items[rel]
        if data is not DIR and salt:
            data = salted(root, data)
        if side == "server":
            if data is DIR:
                s.mkdir("/" + path)
            else:
                s.put("/" + path, data)
        elif data is DIR:
            os.makedirs(s.local(path), exist_ok=True)
        else:
            s.write(path, data)


def make(s, side, root, items):
    """A row's folder and its start items on one side."""
    if side == "server":
        s.mkdir("/" + root)
    else:
        os.makedirs(s.local(root), exist_ok=True)
    put_items(s, side, root, items)


def server_items(s, root, rel):
    """The server's items at and below root/rel as they stand (salted), in make()'s form."""
    base = os.path.join(s.view, root)
    top = os.path.join(base, rel)
    if not os.path.isdir(top):
        return {rel: s.read(root + "/" + rel, "server")}
    items = {rel: DIR}
    for here, dirs, files in os.walk(top):
        for name in dirs:
            items[os.path.relpath(os.path.join(here, name), base)] = DIR
        for name in files:
            p = os.path.join(here, name)
            with open(p, "rb") as f:
                items[os.path.relpath(p, base)] = f.read()
    return items


def create(items):
    return lambda s, side, root: put_items(s, side, root, items)


def modify(rel, at):
    """Overwrites a few bytes at `at` (in place on the local side)."""
    def change(s, side, root):
        if side == "server":
            s.put("/%s/%s" % (root, rel), edited(s.read(root + "/" + rel, "server"), at))
        else:
            with open(s.local(root + "/" + rel), "r+b") as f:
                f.seek(at)
                f.write(EDIT)
    return change


def rename(old, new):
    """A local rename; on the server the remove of the old path and the same content put
    at the new one, which is all the server's change list can say of a rename."""
    def change(s, side, root):
        if side == "server":
            moved = renamed(server_items(s, root, old), old, new)
            s.remove("/%s/%s" % (root, old))
            put_items(s, side, root, moved, salt=False)
        else:
            os.rename(s.local(root + "/" + old), s.local(root + "/" + new))
    return change


def delete(rel):
    def change(s, side, root):
        if side == "server":
            s.remove("/%s/%s" % (root, rel))
        elif os.path.isdir(s.local(root + "/" + rel)):
            shutil.rmtree(s.local(root + "/" + rel))
        else:
            os.unlink(s.local(root + "/" + rel))
    return change


# (row, items at the start (made on the other side), the change, the items afterwards, the
# paths the change may send either way); every row runs once for each side.
ROWS = [
    ("create-file", KEEP, create(FILE), {**KEEP, **FILE}, set(FILE)),
    ("create-folder", KEEP, create(FOLDER), {**KEEP, **FOLDER}, set(FOLDER)),
    ("create-1000", KEEP, create(MANY), {**KEEP, **MANY}, set(MANY)),
    ("modify-large", {**KEEP, "big.bin": BIG}, modify("big.bin", len(BIG) // 2),
     {**KEEP, "big.bin": edited(BIG, len(BIG) // 2)}, {"big.bin"}),
    ("modify", {**KEEP, "mid.bin": MID}, modify("mid.bin", len(MID) // 2),
     {**KEEP, "mid.bin": edited(MID, len(MID) // 2)}, {"mid.bin"}),
    ("rename-file", {**KEEP, **FILE}, rename("f.txt", "g.txt"),
     {**KEEP, **renamed(FILE, "f.txt", "g.txt")}, {"f.txt", "g.txt"}),
    ("rename-folder", {**KEEP, **FOLDER}, rename("d", "e"),
     {**KEEP, **renamed(FOLDER, "d", "e")}, set(FOLDER) | set(renamed(FOLDER, "d", "e"))),
    ("delete-file", {**KEEP, **FILE}, delete("f.txt"), KEEP, set(FILE)),
    ("delete-folder", {**KEEP, **FOLDER}, delete("d"), KEEP, set(FOLDER)),
]
TABLE = [(side + "-" + row[0], side) + row[1:] for side in ("local", "server") for row in ROWS]
OTHER = {"local": "server", "server": "local"}


def in_root(path, root):
    """The path of a request ("/root/x") relative to a row's folder, or None."""
    prefix = "/" + root + "/"
    return path[len(prefix):] if isinstance(path, str) and path.startswith(prefix) else None


def file_of(request):
    f = request.value.get("file")
    return f if isinstance(f, dict) else {}


def is_bulk(root):
    return root.endswith("-1000")


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    ui = ui_listener.UIListener().start()    # hears the notifications
    s = Sync(tmp_path_factory.mktemp("two-way"), ui_port=ui.port)
    s.ui = ui
    try:
        for root, side, start, *_ in TABLE:
            make(s, OTHER[side], root, start)
        s.settle(timeout=90)
        s.started = {"requests": len(s.requests()), "notes": len(ui.lines), "state": {},
                     "sent": s.server_command({"op": "stats"})}
        for root, side, start, *_ in TABLE:
            for rel in start:
                state = s.server_command({"op": "state", "path": "/%s/%s" % (root, rel)})
                assert state["exists"], "%s/%s never reached the server" % (root, rel)
                s.started["state"][root + "/" + rel] = state
        # The bulk rows go last, on their own: one notification connection per change is
        # more than the user-interface peer takes at once, and the daemon gives up a
        # notification the user interface does not accept at once.
        for bulk in (False, True):
            for root, side, start, change, *_ in TABLE:
                if is_bulk(root) == bulk:
                    change(s, side, root)
            s.settle(timeout=90)
            if not bulk:
                s.sent = s.server_command({"op": "stats"})
        # What the server's new files weigh: all it should have to send but the patches.
        s.fresh = sum(len(salted(root, data)) for root, side, start, _, after, _ in TABLE
                      if side == "server" and not is_bulk(root)
                      for rel, data in after.items() if data is not DIR and rel not in start)
        yield s
    finally:
        s.close()
        ui.close()


@pytest.mark.parametrize("root,side,start,change,after,sent", TABLE, ids=[r[0] for r in TABLE])
def test_each_side_changes_and_the_other_follows(table, root, side, start, change, after,
                                                 sent):
    s = table
    # Both trees hold exactly the row's items afterwards.
    expect = {root: "dir"}
    for rel, data in after.items():
        expect[root + "/" + rel] = ("dir" if data is DIR else
                                    hashlib.sha256(salted(root, data)).hexdigest())
    for where in (s.sync, s.view):
        got = {k: v for k, v in tree(where).items() if k == root or k.startswith(root + "/")}
        assert got == expect, where

    # The daemon's records name exactly those paths, each file at the server's version.
    rows = sql(s.event_db, "SELECT path, fileType, syncID, fileCheckSum FROM eventinfo "
               "WHERE path = '%s' OR (path >= '%s/' AND path < '%s0')" % (root, root, root))
    assert sorted(r[0] for r in rows) == sorted(expect)
    for path, kind, sync_id, checksum in rows:
        if path == root or after[path[len(root) + 1:]] is DIR:
            assert kind == "1", path
            continue
        state = s.server_command({"op": "state", "path": "/" + path})
        assert (kind, int(sync_id), checksum) == ("0", state["sync_id"], state["hash"]), path
    # and nothing of the row is still marked as syncing.
    assert not [p for p, in s.fstatinfo() if p.startswith(s.local(root) + "/")]

    # After the start only the changed paths travelled: the untouched file was not sent
    # again, and nothing went both ways.
    later = s.requests()[s.started["requests"]:]
    moved = [(r.action(), in_root(r.value.get("path"), root)) for r in later
             if r.action() in TRANSFERS and in_root(r.value.get("path"), root) is not None]
    assert {rel for _, rel in moved} <= sent, moved
    if side == "local":
        assert all(a != "resume_download" for a, _ in moved), moved
    else:
        assert all(a not in ("upload", "resume_upload", "remove") for a, _ in moved), moved

    row = root.split("-", 1)[1]
    # A new local file that a worker read while the test was still writing it went up
    # short first and then whole: each upload before the last carried less than the file.
    caught = set()
    if side == "local" and row.startswith("create"):
        for rel, data in after.items():
            ups = [file_of(r).get("size") for r in later
                   if r.action() in ("upload", "resume_upload") and not r.value.get("dry_run")
                   and in_root(r.value.get("path"), root) == rel]
            if len(ups) > 1 and all(isinstance(n, int) and n < len(salted(root, data))
                                    for n in ups[:-1]):
                caught.add(rel)

    notes = [(m["notify"], in_root(m.get("path"), root), m.get("event_type"))
             for m in (l.get("map", {}) for l in s.ui.lines[s.started["notes"]:])
             if in_root(m.get("path"), root) is not None]
    # The user interface heard of each finished change once (a file caught while written:
    # once per upload): a removal (2) of the top path that went, every new or changed path as
    # modified (3); never of the untouched file.
    gone = set(start) - set(after)
    done = {(rel, 2) for rel in gone if rel.rpartition("/")[0] not in gone}
    done |= {(rel, 3) for rel in after if rel not in start or start[rel] != after[rel]}
    recent = sorted(n[1:] for n in notes if n[0] == "recent_file")
    recent = sorted(set(n for n in recent if n[0] in caught)) + [n for n in recent
                                                                if n[0] not in caught]
    recent.sort()
    if is_bulk(root):
        assert len(set(recent)) == len(recent) and set(recent) <= done
    else:
        assert recent == sorted(done), (sorted(done - set(recent)), sorted(set(recent) - done))
    assert not [n for n in notes if n[1] in KEEP], notes
    if side == "server" and not is_bulk(root):
        # What a download put in place is the daemon's own, not a local change: each path
        # was reported syncing once, for the server's change.
        syncing = [n[1] for n in notes if n[0] == "syncing_file"]
        assert len(syncing) == len(set(syncing)), sorted(syncing)

    if row.startswith("create"):
        # Each new file travelled once (a large file's upload may ask first, by a dry run,
        # whether the server holds its content; a file caught while written, once whole).
        once = [rel for r in later for rel in [in_root(r.value.get("path"), root)]
                if r.action() in TRANSFERS and not r.value.get("dry_run") and
                rel is not None and after[rel] is not DIR]
        once = sorted(set(r for r in once if r in caught)) + [r for r in once if r not in caught]
        assert sorted(once) == sorted(rel for rel in sent if after[rel] is not DIR)
    if row.startswith("modify"):
        [rel] = sent
        size = len(start[rel])
    if row.startswith("modify") and side == "local":
        [up] = [r for r in later if r.action() in ("upload", "resume_upload") and
                in_root(r.value.get("path"), root) == rel and not r.value.get("dry_run")]
        f = file_of(up)
        assert f.get("is_delta") == 1 and f["data"].length < size // 8, f
    if row.startswith("modify") and side == "server":
        # The download offers the synced version as its basis, so the server answers with a
        # patch: over the whole phase of changes the server sent its new files and little
        # more.
        [down] = [r for r in later if r.action() == "resume_download" and
                  in_root(r.value.get("path"), root) == rel]
        assert down.value.get("sync_id") == s.started["state"][root + "/" + rel]["sync_id"]
        assert s.sent["send_bytes"] - s.started["sent"]["send_bytes"] < s.fresh + size // 8
    if row.startswith("rename") and side == "server":
        # Idle workers take the removal and the new name side by side: the new name's content
        # comes from the recycle folder when the removal went first, else from the server,
        # each file at most once.
        files = [rel for rel, data in after.items() if data is not DIR]
        fetched = [m[1] for m in moved if m[0] == "resume_download" and m[1] in files]
        assert len(fetched) == len(set(fetched)), moved
    if row.startswith("delete") and side == "server":
        # What the server removed waits in the recycle folder.
        kept = {v for v in tree(os.path.join(s.sync, ".VellamorWorkingDirectory",
                                             "#VelmRecycle"), skip=()).values()}
        for rel, data in start.items():
            if rel not in after and data is not DIR:
                assert hashlib.sha256(salted(root, data)).hexdigest() in kept, rel
    if side == "local" and row.startswith(("rename", "delete")):
        # One remove of the old path (a folder's contents go with it).
        old = sorted(set(start) - set(after))[0]
        assert [m for m in moved if m[0] == "remove"] == [("remove", old)], moved


def test_a_download_gives_a_new_file_the_umask_mode_and_a_replaced_one_keeps_its_mode(tmp_path):
    old = os.umask(0o027)  # inherited by the daemon
    try:
        s = Sync(tmp_path)
    finally:
        os.umask(old)
    try:
        def put(name, data):
            assert s.server.command({"op": "put", "view_id": 1, "path": "/" + name,
                                     "hex": data.hex()})["ok"]

        def local(name):
            return os.path.join(s.sync, name)

        def holds(name, data):
            try:
                with open(local(name), "rb") as f:
                    return f.read() == data
            except OSError:
                return False

        put("new.txt", b"new from the server\n")
        for name, mode in (("run.sh", 0o750), ("private.txt", 0o600)):
            with open(local(name), "wb") as f:
                f.write(b"first\n")
            os.chmod(local(name), mode)
        wait_for(lambda: holds("new.txt", b"new from the server\n"), 30, "the new file")
        for name in ("run.sh", "private.txt"):
            wait_for(lambda: os.path.exists(os.path.join(s.view, name)), 30, "the upload")
            put(name, b"second, from the server\n")
        for name, mode in (("new.txt", 0o640), ("run.sh", 0o750), ("private.txt", 0o600)):
            wait_for(lambda: holds(name, b"second, from the server\n") or name == "new.txt",
                     30, "the replaced " + name)
            assert oct(os.stat(local(name)).st_mode & 0o7777) == oct(mode), name
    finally:
        s.stop()
        s.server.close()


def test_empty_files_both_ways(sync):
    """A new empty file and a file emptied, on each side: nothing to carry is still a version,
    stored and recorded at the server's sync id. The server's new one goes first, while no
    empty file is known locally to take its content from, so it is downloaded."""
    sync.write("e/local-kept", b"to be emptied here\n")
    sync.put("/e/server-kept", b"to be emptied on the server\n")
    sync.settle()
    sync.put("/e/server-new", b"")
    sync.settle()
    assert [r.value.get("path") for r in sync.requests("resume_download")][-1] == "/e/server-new"
    sync.put("/e/server-kept", b"")
    sync.write("e/local-new", b"")
    sync.write("e/local-kept", b"")
    got = sync.settle()
    empty = hashlib.sha256(b"").hexdigest()
    names = ("local-new", "server-new", "local-kept", "server-kept")
    assert {n: got.get("e/" + n) for n in names} == {n: empty for n in names}
    for path, sync_id in sql(sync.event_db, "SELECT path, syncID FROM eventinfo "
                             "WHERE path >= 'e/' AND path < 'e0'"):
        state = sync.server_command({"op": "state", "path": "/" + path})
        assert state["sync_id"] == int(float(sync_id)) and state["size"] == 0, (path, state)


def test_a_patched_download_reads_the_local_file_once(sync):
    """A small edit of a large file on the server comes as a patch of the local file. Before
    the new version replaces it, the daemon makes sure the local file is still the version it
    synced (else it keeps it as a conflict copy): the patch pass reads the whole file anyway
    and hashes it as it goes, so the file is read once, not once for the patch and once more
    for that test."""
    size = 24 << 20
    data = blob(53, size)
    sync.put("/big/file", data)
    sync.settle()
    def read_bytes():
        with open("/proc/%d/io" % sync.pid) as f:
            return int([l for l in f if l.startswith("rchar:")][0].split()[1])
    def downloads():
        return [r for r in sync.requests("resume_download") if r.value.get("path") == "/big/file"]
    asked = len(downloads())
    before = read_bytes()
    new = edited(data, size // 2)
    sync.put("/big/file", new)
    sync.settle()
    assert sync.read("big/file") == new
    later = downloads()[asked:]
    assert later and all(r.value.get("sync_id") for r in later), later  # patches of the synced version
    assert sync.recycle() == [] and sorted(os.listdir(os.path.join(sync.sync, "big"))) == ["file"]
    # Once per download asked for (a retried one reads it again), and half a file to spare.
    read = read_bytes() - before
    assert read < size * (len(later) + 0.5), \
        "the daemon read %.1f MiB for %d downloads of a 24 MiB file" % (read / (1 << 20), len(later))
