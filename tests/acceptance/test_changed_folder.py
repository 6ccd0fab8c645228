"""A folder removed or renamed here while the server changes something in it, as one table.

The server refuses to remove a folder that changed since the version the removal names, so
a file the server adds or edits below a folder the user removes or renames survives, on
both sides, and the rest of the user's change is carried out; once the daemon has learnt
what changed (a removal below the folder, of either side, or a file the server made and
removed again), the removal the server refused goes again and the folder goes on the server
too. A version that the server removed again with its folder before the daemon saw it never
comes here: not from a local file of the same content, and not when the user has renamed
the folder it was in.

The rows run side by side in one set-up, each in its own top-level folder, which starts as d
(a.txt, sub/b.bin) known to both sides; every file's content ends with the row's name, so no
row can take another's. A row's server change is made while the daemon's removal of its d
is on its way (the server holds every removal of that d for a moment and the change lands
first: "answered"), or with the session paused before the daemon has seen either change
("paused"). Each row is judged alone: its folder on both sides equals what it expects."""

import collections
import hashlib
import os
import shutil

import pytest

from conftest import Sync, tree, wait_for

START = {"d/a.txt": b"first in the folder\n", "d/sub/b.bin": bytes(range(256)) * 12}
NEW = b"made on the server meanwhile\n"
EDIT = b"edited on the server meanwhile\n"


def salted(root, data):
    return data + b"\n" + root.encode()


def moved(folder, items=START):
    """START's files in another folder."""
    return {folder + "/" + k[2:]: v for k, v in items.items()}


# ---- what each side does to a row's folder (root: the row's top-level folder) ----

def put(rel, data):
    def change(s, root):
        s.put("/%s/%s" % (root, rel), salted(root, data))
    return change


def server_remove(rel):
    def change(s, root):
        s.remove("/%s/%s" % (root, rel))
    return change


def server_rename(old, new):
    """What the server's change list says of a folder's rename: the old folder removed, the
    new one made with the same content."""
    def change(s, root):
        s.remove("/%s/%s" % (root, old))
        s.mkdir("/%s/%s" % (root, new))
        for rel, data in moved(new).items():
            s.put("/%s/%s" % (root, rel), salted(root, data))
    return change


def both(*changes):
    def change(s, root):
        for c in changes:
            c(s, root)
    return change


def local_unlink(rel):
    def change(s, root):
        os.unlink(s.local(root + "/" + rel))
    return change


def local_change(s, root, local):
    if local == "remove":
        shutil.rmtree(s.local(root + "/d"))
    elif local == "rename":
        os.rename(s.local(root + "/d"), s.local(root + "/e"))


# name; a change made first and synced before the rest (or None); the local change of d
# ("remove", "rename" or None); the server's change; "answered" or "paused"; the row's
# files afterwards on both sides.
Row = collections.namedtuple("Row", "name before local server order after")

# The server's change below d in the first rows: a path already in START is an edit.
SERVER = {"add": ("d/new.txt", NEW), "edit": ("d/a.txt", EDIT),
          "add-deep": ("d/sub/new.txt", NEW)}
TABLE = [Row("%s-%s-%s" % (local, what, order), None, local, put(*SERVER[what]), order,
             {**({} if local == "remove" else moved("e")), SERVER[what][0]: SERVER[what][1]})
         for order in ("answered", "paused") for local in ("remove", "rename")
         for what in SERVER]
TABLE += [
    Row("remove-after-a-server-removal", server_remove("d/a.txt"), "remove", None, "paused", {}),
    Row("remove-after-a-local-removal", local_unlink("d/a.txt"), "remove", None, "paused", {}),
    Row("remove-meets-add-and-remove", None, "remove",
        both(put("d/tmp.txt", NEW), server_remove("d/tmp.txt")), "answered", {}),
    # A folder made, given what a local file already holds, and removed again, in one list.
    Row("no-local-change-meets-add-and-remove", None, None,
        both(put("n/x.txt", START["d/a.txt"]), server_remove("n")), "paused", START),
    # The server saves a.txt again (the same bytes: a new version that the renamed folder
    # holds here), then removes or renames d; the daemon's removal of d then finds it gone.
    Row("rename-meets-save-and-removal", None, "rename",
        both(put("d/a.txt", START["d/a.txt"]), server_remove("d")), "answered", moved("e")),
    Row("rename-meets-save-and-rename", None, "rename",
        both(put("d/a.txt", START["d/a.txt"]), server_rename("d", "f")), "answered",
        {**moved("e"), **moved("f")}),
]


def expected_tree(root, items):
    """tree() of a row's files (salted) and the folders they need, relative to its folder."""
    out = {}
    for rel, content in items.items():
        out[rel] = hashlib.sha256(salted(root, content)).hexdigest()
        parent = os.path.dirname(rel)
        while parent:
            out[parent] = "dir"
            parent = os.path.dirname(parent)
    return out


def subtree(where, root):
    return {k[len(root) + 1:]: v for k, v in tree(where).items() if k.startswith(root + "/")}


def answered(s, row):
    """The row's local change; its server change while the server holds the removal of d."""
    s.fault(action="remove", path="/%s/d" % row.name, delay=1.0)
    seen = len(s.requests())
    local_change(s, row.name, row.local)
    wait_for(lambda: [r for r in s.requests()[seen:] if r.action() == "remove"
                      and r.value.get("path") == "/%s/d" % row.name], 30,
             "the removal of /%s/d" % row.name)
    row.server(s, row.name)


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    s = Sync(tmp_path_factory.mktemp("changed-folder"))
    s.unsettled = []
    try:
        for row in TABLE:
            for rel, data in START.items():
                s.write(row.name + "/" + rel, salted(row.name, data))
        s.settle(timeout=90)
        for row in TABLE:
            if row.before:
                row.before(s, row.name)
        s.settle()
        for row in TABLE:
            if row.order == "answered":
                answered(s, row)

        def settle():
            # A row that never converges fails alone, judged by its own folder.
            try:
                s.settle(timeout=60)
            except AssertionError as e:
                s.unsettled.append(str(e)[:2000])
        settle()
        s.pause()
        for row in TABLE:
            if row.order == "paused":
                local_change(s, row.name, row.local)
                if row.server:
                    row.server(s, row.name)
        s.resume()
        settle()
        yield s
    finally:
        s.close()


@pytest.mark.parametrize("row", TABLE, ids=[r.name for r in TABLE])
def test_a_folder_removed_or_renamed_here_meets_the_servers_change(table, row):
    want = expected_tree(row.name, row.after)
    assert subtree(table.sync, row.name) == want, table.unsettled
    assert subtree(table.view, row.name) == want, table.unsettled
