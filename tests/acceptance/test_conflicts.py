"""Conflicts: both sides change one file while the session is paused, so that the daemon
finds both changes at once after "resume". Every edit survives on both sides; a local version
that has to give up its name is moved aside under the conflict name
<stem>_<computer>_<Mon-DD-HHMM-YYYY>_Conflict<.ext> and travels to the server under it."""

import os
import re
import time

import pytest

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


def local_write(rel, data):
    return lambda sync: sync.write(rel, data)


def local_delete(rel):
    return lambda sync: os.remove(sync.local(rel))


def server_put(rel, data):
    return lambda sync: sync.put("/" + rel, data)


def server_remove(rel):
    return lambda sync: sync.remove("/" + rel)


# (row, both sides' files before, the local change, the server change, the files both trees
#  hold after, how many items the recycle folder holds after)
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
    # The server removes a folder in which a file was made here: the new file stays (and
    # reaches the server), what the server removed waits in the recycle folder.
    ("local-create-in-server-deleted-folder", {"d/old.txt": BEFORE},
     local_write("d/new.txt", LOCAL), server_remove("d"), {"d/new.txt": LOCAL}, 1),
]


@pytest.mark.parametrize("row,before,local,server,after,recycled", ROWS,
                         ids=[r[0] for r in ROWS])
def test_conflict(sync, row, before, local, server, after, recycled):
    sync.write("other.txt", b"untouched\n")
    for rel, data in before.items():
        sync.write(rel, data)
    sync.settle()

    sync.pause()
    local(sync)
    server(sync)
    start = time.time()
    sync.resume()
    final = sync.settle()

    files = {rel: sync.read(rel) for rel, h in final.items() if h != "dir"}
    copies = conflict_copies(files, NAME, start, time.time())
    assert len(copies) == (1 if COPY in after else 0), files
    want = {(copies[0] if rel == COPY else rel): data for rel, data in after.items()}
    want["other.txt"] = b"untouched\n"
    assert files == want
    assert sync.eventinfo() == [[p] for p in sorted(final)]
    assert len(sync.recycle()) == recycled
