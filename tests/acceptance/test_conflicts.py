"""Conflicts: both sides change one path while the session is paused, so that the daemon
finds both changes at once after "resume". Every edit survives on both sides; a local version
that has to give up its name is moved aside under the conflict name
<stem>_<computer>_<Mon-DD-HHMM-YYYY>_Conflict<.ext> and travels to the server under it."""

import os
import re
import time

from conftest import wait_for

COMPUTER = "acceptance"  # the computer_name that link_connection gives
CONFLICT = re.compile(r"^(?P<stem>.*)_%s_(?P<stamp>[^_]+)_Conflict(?P<ext>\.[^.]*)?$" % COMPUTER)

BEFORE = b"the version both sides share\n"
LOCAL = b"edited here while the server changed it too\n"
SERVER = b"edited on the server\n"


def stamps(start, end):
    """The conflict names' time stamps (local time, month name, day, hour and minute, year)
    of every minute from start to end."""
    return {time.strftime("%b-%d-%H%M-%Y", time.localtime(t))
            for t in range(int(start) - 60, int(end) + 61, 30)}


def conflict_copies(tree_, name, start, end):
    """The names in tree_ that are conflict copies of name made between start and end."""
    stem, ext = os.path.splitext(name)
    out = []
    for rel in tree_:
        m = CONFLICT.match(rel)
        if m and m.group("stem") == stem and (m.group("ext") or "") == ext:
            assert m.group("stamp") in stamps(start, end), rel
            out.append(rel)
    return out


COPY = "<conflict copy>"  # in an expected tree: the one conflict copy of the row's file
NAME = "f.txt"


def check_rows(files, rows, start, end):
    """Each row's folder of files (path -> content) holds what the row expects after, its one
    conflict copy made between start and end standing for COPY."""
    for row, after in rows:
        got = {rel[len(row) + 1:]: data for rel, data in files.items()
               if rel.startswith(row + "/")}
        copies = conflict_copies(got, NAME, start, end)
        assert len(copies) == (1 if COPY in after else 0), (row, got)
        want = {(copies[0] if rel == COPY else rel): data for rel, data in after.items()}
        assert got == want, row


def local_write(rel, data):
    return lambda sync, row: sync.write(row + "/" + rel, data)


def local_delete(rel):
    return lambda sync, row: os.remove(sync.local(row + "/" + rel))


def local_rename(rel, to):
    return lambda sync, row: os.rename(sync.local(row + "/" + rel), sync.local(row + "/" + to))


def server_put(rel, data):
    return lambda sync, row: sync.put("/%s/%s" % (row, rel), data)


def server_remove(rel):
    return lambda sync, row: sync.remove("/%s/%s" % (row, rel))


# (row, both sides' files before, the local change, the server change, the files both trees
#  hold after, how many items the recycle folder holds after). All rows run at once in one
# set-up, each in a folder of its own name.
ROWS = [
    ("both-modify", {NAME: BEFORE}, local_write(NAME, LOCAL), server_put(NAME, SERVER),
     {NAME: SERVER, COPY: LOCAL}, 0),
    ("both-create", {}, local_write(NAME, LOCAL), server_put(NAME, SERVER),
     {NAME: SERVER, COPY: LOCAL}, 0),
    # The edit re-creates the file the server removed: the removal is older than the upload.
    ("local-modify-server-delete", {NAME: BEFORE}, local_write(NAME, LOCAL),
     server_remove(NAME), {NAME: LOCAL}, 0),
    ("local-delete-server-modify", {NAME: BEFORE}, local_delete(NAME),
     server_put(NAME, SERVER), {NAME: SERVER}, 0),
    # The rename's removal meets the server's newer version: that one comes back.
    ("local-rename-server-modify", {NAME: BEFORE}, local_rename(NAME, "g.txt"),
     server_put(NAME, SERVER), {NAME: SERVER, "g.txt": BEFORE}, 0),
    # The server removes a folder in which a file was made here: the new file stays (and
    # reaches the server), what the server removed waits in the recycle folder.
    ("local-create-in-server-deleted-folder", {"d/old.txt": BEFORE},
     local_write("d/new.txt", LOCAL), server_remove("d"), {"d/new.txt": LOCAL}, 1),
    ("local-modify-in-server-deleted-folder", {"d/x.txt": BEFORE, "d/y.txt": BEFORE},
     local_write("d/x.txt", LOCAL), server_remove("d"), {"d/x.txt": LOCAL}, 1),
]


def test_every_edit_survives_a_conflict(sync):
    sync.write("other.txt", b"untouched\n")
    for row, before, _, _, _, _ in ROWS:
        os.makedirs(sync.local(row))
        for rel, data in before.items():
            sync.write(row + "/" + rel, data)
    sync.settle()
    # Every folder is an entry of the server's own (its tree shows parents of files anyway).
    folders = {r[0] + "/" + rel.rsplit("/", 1)[0] for r in ROWS for rel in r[1] if "/" in rel}
    wait_for(lambda: all(sync.server_command({"op": "state", "path": "/" + f})["exists"]
                         for f in folders | {r[0] for r in ROWS}), 30, "the folders' uploads")

    sync.pause()
    for row, _, local, server, _, _ in ROWS:
        local(sync, row)
        server(sync, row)
    start = time.time()
    sync.resume()
    final = sync.settle()
    end = time.time()

    files = {rel: sync.read(rel) for rel, h in final.items() if h != "dir"}
    assert files.pop("other.txt") == b"untouched\n"
    check_rows(files, [(r[0], r[4]) for r in ROWS], start, end)
    assert sync.eventinfo() == [[p] for p in sorted(final)]
    assert len(sync.recycle()) == sum(r[5] for r in ROWS)


# (row, both sides' file before, what the server writes, what is written here, the files both
#  trees hold after). The server's version is never announced: the one pull after "resume"
# answers an empty change list that ends past it.
UNANNOUNCED = [
    ("edit-unannounced", BEFORE, SERVER, LOCAL, {NAME: SERVER, COPY: LOCAL}),
    ("create-unannounced", None, SERVER, LOCAL, {NAME: SERVER, COPY: LOCAL}),
    # The same content on both sides is no conflict: nothing is kept twice.
    ("same-unannounced", None, SERVER, SERVER, {NAME: SERVER}),
]


def test_a_conflict_with_a_version_the_server_never_announces_keeps_both(sync):
    for row, before, _, _, _ in UNANNOUNCED:
        os.makedirs(sync.local(row))
        if before is not None:
            sync.write(row + "/" + NAME, before)
    sync.settle()

    sync.pause()
    newest = 0
    for row, _, theirs, mine, _ in UNANNOUNCED:
        newest = sync.put("/%s/%s" % (row, NAME), theirs)["sync_id"]
        sync.write(row + "/" + NAME, mine)
    # No puller pulls a paused session, so the next pull is the first after "resume".
    with sync.server.lock:
        pulls = sync.server.counts.get("pull_event", 0)
    sync.fault(action="pull_event", nth=pulls + 1,
               reply={"event_list": [], "next_sync_id": newest, "alive": 300})
    start = time.time()
    sync.resume()
    # The conflicts may be settled before the puller's first round after "resume"; the trees
    # are judged once that pull (the empty change list) is through.
    wait_for(lambda: len(sync.requests("pull_event")) > pulls, 30, "the pull after resume")
    final = sync.settle()
    end = time.time()

    files = {rel: sync.read(rel) for rel, h in final.items() if h != "dir"}
    check_rows(files, [(r[0], r[4]) for r in UNANNOUNCED], start, end)
    assert sync.eventinfo() == [[p] for p in sorted(final)]
