"""Two-sided changes: every kind of local change meets every kind of server change on the same
path or its folder, once with the session paused while both are made and then resumed (the
daemon finds both at once), once live (the server's change first, the local one right after,
while the daemon runs). Each row expects what a user of a sync tool takes for granted: no
user's content is lost, a deletion loses to a change on the other side, where both sides
changed a file both versions are kept (the local one under the conflict name the daemon gives
it), both trees end equal, and get_status says "uptodate" only then.

Every row starts from the same folder, made locally and uploaded:

    d/f.txt     A   the file the changes meet
    d/keep.txt  K   a file neither side touches

The local changes: "edit" (f.txt rewritten, L), "save" (an editor's save: a new file of the
same size written beside f.txt and renamed over it, within the second of f.txt's last sync),
"delete" (f.txt), "rename" (f.txt to g.txt), "rmdir" (rm -r d), "mvdir" (d to e).
The server's: "edit" (f.txt, S), "delete" (f.txt), "add" (d/new.txt, N), "rmdir" (d),
"create" (a new item named as the local change's result: for a file rename g.txt, for a
folder rename a file e (a file where the local side now has a folder), else the same name
after the server removed it: f.txt, or a new folder d holding c.txt; all C), "rename" (the
item the local change is about: f.txt to h.txt, or d to x; the server's change list knows
only a removal and a creation).

Each row is a session of its own (its own view and folders) of one daemon per mode, so that
its "uptodate" is its own; all rows of a mode run at once. A row is done when its session
says "uptodate", both trees are equal and the daemon has pulled the server's whole change
list of the view, and all of that has held for a moment. While the rows run, once the
daemon has worked through the row's server change, get_status saying "uptodate" for a second
while the trees differ fails the row, and so does "uptodate" with the trees apart at the
deadline. At the end the daemon's records name exactly the paths both trees hold."""

import hashlib
import os
import shutil
import sqlite3
import time

import pytest

from conftest import ACK, BLACK, WHITE, Sync, read_file, tree, wait_for
from test_conflicts import CONFLICT, stamps

LOCAL = ("edit", "save", "delete", "rename", "rmdir", "mvdir")
SAVES = ("save",)
SERVER = ("edit", "delete", "add", "rmdir", "create", "rename")
MODES = ("paused", "live")
DEADLINE = 40.0     # seconds from the changes to the rows' end
QUIET = 1.5         # how long a row's end must hold
LIE = 1.0           # how long "uptodate" with the trees apart is a lie, not a moment's gap

# The expected trees, one per row: "path=label" for each file (labels below), folders
# follow from the paths; "name~" stands for the one conflict copy of name in its folder
# (<stem>_<computer>_<stamp>_Conflict<ext>), "e~/f.txt" for a file in a folder's copy.
# Labels: A and K the start, L the local side's new f.txt, S the server's, N the server's
# new file, C the server's created one.
EXPECT = {
    # -- f.txt edited here --
    ("edit", "edit"): "d/f.txt=S d/f.txt~=L d/keep.txt=K",
    # The server's removal of an unchanged-there file loses to the edit.
    ("edit", "delete"): "d/f.txt=L d/keep.txt=K",
    ("edit", "add"): "d/f.txt=L d/new.txt=N d/keep.txt=K",
    # The folder's removal loses for the edited file only: what neither side changed goes.
    ("edit", "rmdir"): "d/f.txt=L",
    # A new file of the same name is a change as much as an edit is.
    ("edit", "create"): "d/f.txt=C d/f.txt~=L d/keep.txt=K",
    # The rename's removal of f.txt loses to the edit; the new name comes down.
    ("edit", "rename"): "d/f.txt=L d/h.txt=A d/keep.txt=K",
    # -- f.txt deleted here: the deletion loses to every change of the server's --
    ("delete", "edit"): "d/f.txt=S d/keep.txt=K",
    ("delete", "delete"): "d/keep.txt=K",
    ("delete", "add"): "d/new.txt=N d/keep.txt=K",
    ("delete", "rmdir"): "",
    ("delete", "create"): "d/f.txt=C d/keep.txt=K",
    # The server's rename makes a new file, which nothing here removed.
    ("delete", "rename"): "d/h.txt=A d/keep.txt=K",
    # -- f.txt renamed to g.txt here --
    ("rename", "edit"): "d/f.txt=S d/g.txt=A d/keep.txt=K",
    ("rename", "delete"): "d/g.txt=A d/keep.txt=K",
    ("rename", "add"): "d/g.txt=A d/new.txt=N d/keep.txt=K",
    # The new name is a change inside the folder the server removed: it stays.
    ("rename", "rmdir"): "d/g.txt=A",
    # Both sides made g.txt: both versions kept.
    ("rename", "create"): "d/g.txt=C d/g.txt~=A d/keep.txt=K",
    # Both renamed the file, each its own way: both names stay.
    ("rename", "rename"): "d/g.txt=A d/h.txt=A d/keep.txt=K",
    # -- d removed here (rm -r): the removal loses for what the server changed in it --
    ("rmdir", "edit"): "d/f.txt=S",
    ("rmdir", "delete"): "",
    ("rmdir", "add"): "d/new.txt=N",
    ("rmdir", "rmdir"): "",
    # The server's new folder of the old name is no version the local removal saw.
    ("rmdir", "create"): "d/c.txt=C",
    # The server's rename is a new folder x, which nothing here removed.
    ("rmdir", "rename"): "x/f.txt=A x/keep.txt=K",
    # -- d renamed to e here: the removal of d loses for what the server changed in it, and
    #    e is new --
    ("mvdir", "edit"): "d/f.txt=S e/f.txt=A e/keep.txt=K",
    # What the server removed below d is no change that d's removal loses to.
    ("mvdir", "delete"): "e/f.txt=A e/keep.txt=K",
    ("mvdir", "add"): "d/new.txt=N e/f.txt=A e/keep.txt=K",
    # The server removed the folder the user renamed here: the old name goes, the new one
    # is the user's and keeps all of its content.
    ("mvdir", "rmdir"): "e/f.txt=A e/keep.txt=K",
    # A file e on the server where the local side made the folder e: both kept, the local
    # folder under the conflict name (the local version moves aside, as for a file).
    ("mvdir", "create"): "e=C e~/f.txt=A e~/keep.txt=K",
    # Both renamed the folder, each its own way: both stay.
    ("mvdir", "rename"): "e/f.txt=A e/keep.txt=K x/f.txt=A x/keep.txt=K",
}
# A same-size save is an edit: it must end as the edit does.
EXPECT.update({(save, srv): after for (loc, srv), after in list(EXPECT.items())
               if loc == "edit" for save in SAVES})
TABLE = [(loc, srv) for loc in LOCAL for srv in SERVER]
assert set(EXPECT) == set(TABLE)

WHAT = {"A": "the start's f.txt", "K": "the untouched keep.txt", "L": "the local new f.txt",
        "S": "the server's edit", "N": "the server's new file", "C": "the server's created item"}


def row_name(loc, srv):
    return "%s-x-%s" % (loc, srv)


def contents(name, loc, take=None):
    """The row's contents by label; each names its row, so no row's file equals another's
    and the daemon cannot take one row's content from another's copy. A save row's f.txt is
    written once more just before the changes (`take`), and its save keeps that size."""
    start = "%s: the version both sides start from\n" % name
    if take is not None:
        start = "%s: the version both sides start from, take %d\n" % (name, take)
    return {
        "A": start.encode(),
        "K": ("%s: never changed\n" % name).encode(),
        "L": (start.upper() if loc in SAVES else
              "%s: edited here, and longer than before\n" % name).encode(),
        "S": ("%s: edited on the server\n" % name).encode(),
        "N": ("%s: new on the server\n" % name).encode(),
        "C": ("%s: created on the server\n" % name).encode(),
    }


def expected(spec):
    """An EXPECT text as {path: label or "dir"}, folders included."""
    out = {}
    for item in spec.split():
        path, label = item.split("=")
        out[path] = label
        parts = path.split("/")
        for i in range(1, len(parts)):
            out["/".join(parts[:i])] = "dir"
    return out


def shown(labelled):
    """A labelled tree in EXPECT's form; a folder that holds nothing as "name/"."""
    full = {p.rsplit("/", 1)[0] for p in labelled if "/" in p}
    return " ".join(p + ("/" if label == "dir" else "=" + label)
                    for p, label in sorted(labelled.items())
                    if label != "dir" or p not in full) or "empty"


# ---- the changes ----

def local_change(row):
    loc, c = row.loc, row.content
    here = row.local
    if loc == "edit":
        with open(here("d/f.txt"), "wb") as f:
            f.write(c["L"])
    elif loc in SAVES:
        # An editor's save: a new file, written and renamed over the old one, within the
        # second of the old version's sync (see resync), so that its time is that second.
        tmp = here("d/.f.txt.new")
        with open(tmp, "wb") as f:
            f.write(c["L"])
        os.replace(tmp, here("d/f.txt"))
        row.saved_at = os.stat(here("d/f.txt")).st_mtime
    elif loc == "delete":
        os.unlink(here("d/f.txt"))
    elif loc == "rename":
        os.rename(here("d/f.txt"), here("d/g.txt"))
    elif loc == "rmdir":
        shutil.rmtree(here("d"))
    elif loc == "mvdir":
        os.rename(here("d"), here("e"))


def server_change(row):
    srv, loc, c = row.srv, row.loc, row.content
    if srv == "edit":
        row.put("/d/f.txt", c["S"])
    elif srv == "delete":
        row.remove("/d/f.txt")
    elif srv == "add":
        row.put("/d/new.txt", c["N"])
    elif srv == "rmdir":
        row.remove("/d")
    elif srv == "create" and loc == "rename":
        row.put("/d/g.txt", c["C"])
    elif srv == "create" and loc == "mvdir":
        row.put("/e", c["C"])
    elif srv == "create" and loc == "rmdir":
        row.remove("/d")
        row.mkdir("/d")
        row.put("/d/c.txt", c["C"])
    elif srv == "create":
        row.remove("/d/f.txt")
        row.put("/d/f.txt", c["C"])
    elif srv == "rename" and loc in ("rmdir", "mvdir"):
        moved = {p: row.state("/d/" + p) for p in ("f.txt", "keep.txt")}
        row.remove("/d")
        row.mkdir("/x")
        for p, label in (("f.txt", "A"), ("keep.txt", "K")):
            row.put("/x/" + p, c[label], mtime=moved[p]["mtime"])
    elif srv == "rename":
        mtime = row.state("/d/f.txt")["mtime"]
        row.remove("/d/f.txt")
        row.put("/d/h.txt", c["A"], mtime=mtime)


# ---- one row: a session of its own ----

class Row:
    def __init__(self, s, index, loc, srv, base):
        self.s = s
        self.loc, self.srv = loc, srv
        self.name = row_name(loc, srv)
        self.session = self.view_id = index + 1
        folder = os.path.join(base, self.name)
        self.sync = os.path.join(folder, "sync")
        self.conf = os.path.join(folder, "config")
        os.makedirs(self.sync)
        os.makedirs(os.path.join(self.conf, "conf"))
        with open(os.path.join(self.conf, "conf", "blacklist.filter"), "w") as f:
            f.write(BLACK % "")
        with open(os.path.join(self.conf, "conf", "whitelist.filter"), "w") as f:
            f.write(WHITE)
        self.view = os.path.join(s.server.reference, "view-%d" % self.view_id, "tree")
        self.set_content()
        self.synced_second = self.saved_at = None  # a save row's sync, and its save's time
        self.last_change = None  # the sync id of the server's change
        self.armed = False       # the daemon has worked through the server's change
        self.done_since = None
        self.lie_since = self.lie_diff = None
        self.lie = None          # what differed while get_status said "uptodate"
        self.status = None

    def set_content(self, take=None):
        self.content = contents(self.name, self.loc, take)
        self.labels = {hashlib.sha256(data).hexdigest(): label
                       for label, data in self.content.items()}

    def synced(self):
        """Whether the record of f.txt holds the version the server holds, and that is the
        row's A: then its time in seconds is kept in synced_second."""
        state = self.state("/d/f.txt")
        record = self.query("SELECT fileCheckSum, fileModTime FROM eventinfo "
                            "WHERE path = 'd/f.txt'")
        if not (state["exists"] and record and record[0][0] == state["hash"] and
                read_file(os.path.join(self.view, "d/f.txt")) == self.content["A"]):
            return False
        self.synced_second = int(record[0][1])
        return True

    def add_order(self):
        return {"action": "add_session", "connection_id": 1, "session_id": self.session,
                "view_id": self.view_id, "config_path": self.conf, "sync_folder": self.sync}

    def local(self, rel):
        return os.path.join(self.sync, rel)

    # the server side
    def command(self, cmd):
        cmd["view_id"] = self.view_id
        answer = self.s.server_command(cmd)
        if "sync_id" in answer:
            self.last_change = answer["sync_id"]
        return answer

    def put(self, path, data, mtime=None):
        cmd = {"op": "put", "path": path, "hex": data.hex()}
        if mtime is not None:
            cmd["mtime"] = mtime
        return self.command(cmd)

    def mkdir(self, path):
        return self.command({"op": "mkdir", "path": path})

    def remove(self, path):
        return self.command({"op": "remove", "path": path})

    def state(self, path):
        return self.s.server_command({"op": "state", "path": path, "view_id": self.view_id})

    def newest(self):
        """The highest sync id of the view's change list."""
        with self.s.server.lock:
            v = self.s.server.views.get(self.view_id)
            return max([0] + [e.get("sync_id", 0) for e in v.log]) if v else 0

    def query(self, text):
        """Rows of the session's event database, read-only (none before it exists)."""
        path = os.path.join(self.conf, "db", "event-db.sqlite")
        try:
            db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=5)
        except sqlite3.Error:
            return []
        try:
            return db.execute(text).fetchall()
        except sqlite3.Error:
            return []
        finally:
            db.close()

    def cursor(self):
        """The sync id the daemon has pulled and worked through for this session."""
        rows = self.query("SELECT value FROM config_table WHERE key = 'sync_id'")
        return int(rows[0][0]) if rows else 0

    def trees(self):
        return tree(self.sync), tree(self.view)

    def observe(self, status, now):
        """One look at the row: its status and both trees."""
        self.status = status
        here, there = self.trees()
        up = status == "uptodate"
        if up and here == there and self.cursor() >= self.newest():
            self.done_since = self.done_since or now
        else:
            self.done_since = None
        if up and here != there and (self.armed or self.cursor() >= (self.last_change or 0)):
            self.armed = True
            diff = self.difference(here, there)
            if self.lie_since is None or diff != self.lie_diff:
                self.lie_since, self.lie_diff = now, diff
            elif now - self.lie_since >= LIE and self.lie is None:
                self.lie = diff
        else:
            self.lie_since = None

    def difference(self, here, there):
        """What differs between the local and the server's tree, by label."""
        a, b = self.labelled(here), self.labelled(there)
        return "; ".join("%s: %s here, %s there" % (k, a.get(k, "none"), b.get(k, "none"))
                         for k in sorted(set(a) | set(b)) if a.get(k) != b.get(k))

    def records(self):
        """The paths the daemon's records name."""
        return sorted(p for p, in self.query("SELECT path FROM eventinfo"))

    def done(self, now):
        return self.done_since is not None and now - self.done_since >= QUIET

    def labelled(self, files):
        """A tree() as {path: label}, conflict copies made in the run named "name~"."""
        out = {}
        for path, value in files.items():
            parts = []
            for part in path.split("/"):
                m = CONFLICT.match(part)
                if m and m.group("stamp") in self.stamps:
                    part = m.group("stem") + (m.group("ext") or "") + "~"
                parts.append(part)
            key = "/".join(parts)
            if key in out:
                key += " (another copy)"
            out[key] = "dir" if value == "dir" else self.labels.get(value, "?" + value[:8])
        return out


def start_file(row, rel, data):
    """One of the start's files."""
    with open(row.local(rel), "wb") as f:
        f.write(data)


def resync(rows):
    """The "save" rows' f.txt written once more at the start of a second, and synced, so
    that the save right after it lands within the second of its sync; a sync that took the
    rest of that second is done again with another take."""
    saves = [row for row in rows if row.loc == "save"]
    for take in range(1, 4):
        time.sleep(1.005 - time.time() % 1)
        second = int(time.time())
        for row in saves:
            row.set_content(take)
            with open(row.local("d/f.txt"), "wb") as f:
                f.write(row.content["A"])
        wait_for(lambda: all(row.synced() for row in saves), 30, "the save rows' sync")
        if int(time.time()) == second:
            return


def session_statuses(s):
    return {e["session_id"]: e["status"] for e in s.status().get("session_list", [])}


def watch(s, rows, deadline):
    """Looks at every row until all are done, or the deadline passes."""
    end = time.monotonic() + deadline
    while True:
        now = time.monotonic()
        statuses = session_statuses(s)
        for row in rows:
            row.observe(statuses.get(row.session), now)
        if all(row.done(now) for row in rows) or now >= end:
            break
        time.sleep(0.2)
    for row in rows:
        here, there = row.trees()
        row.final = (here, there)
        row.final_records = row.records()
        row.converged = row.done(now)
        if not row.converged and row.status == "uptodate" and here != there and not row.lie:
            row.lie = "at the deadline: " + row.difference(here, there)


@pytest.fixture(scope="module", params=MODES)
def mode(request, tmp_path_factory):
    tmp = tmp_path_factory.mktemp(request.param)
    levels = os.path.join(str(tmp), "levels")
    with open(levels, "w") as f:
        f.write("client_debug = 7\nworker_debug = 6\nconflict_rename_debug = 6\n")
    s = Sync(tmp, start=False, worker_count=5, log_level_file_path=levels)
    try:
        rows = [Row(s, i, loc, srv, os.path.join(str(tmp), "rows"))
                for i, (loc, srv) in enumerate(TABLE)]
        first = rows[0]
        s.start(resume=False, sync_folder=first.sync, config_path=first.conf)
        for row in rows[1:]:
            assert s.order(row.add_order()) == ACK
        assert s.order({"action": "resume"}) == ACK
        # The folder first, then its files, so that the server holds the folder as an entry
        # of its own, made by the folder's upload.
        for row in rows:
            os.makedirs(row.local("d"))
        wait_for(lambda: all(row.state("/d")["exists"] for row in rows), 30,
                 "every row's folder on the server")
        for row in rows:
            for rel, label in (("d/f.txt", "A"), ("d/keep.txt", "K")):
                start_file(row, rel, row.content[label])

        def started():
            statuses = session_statuses(s)
            for row in rows:
                here, there = row.trees()
                if not (statuses.get(row.session) == "uptodate" and here == there and
                        all(row.state(p)["exists"] for p in ("/d/f.txt", "/d/keep.txt")) and
                        row.cursor() >= row.newest() and row.synced()):
                    return False
            return True
        # Every row starts with both sides equal and its own uploads' echoes pulled.
        wait_for(started, 60, "every row's start on both sides")
        for row in rows:
            row.last_change = None
        # The saves that must come within the second of their sync go first.
        ordered = sorted(rows, key=lambda row: row.loc != "save")
        resync(rows)
        if request.param == "paused":
            assert s.order({"action": "pause"}) == ACK
            for row in ordered:
                local_change(row)
                server_change(row)
            begin = time.time()
            assert s.order({"action": "resume"}) == ACK
        else:
            begin = time.time()
            for row in ordered:
                server_change(row)
                local_change(row)
        for row in rows:
            row.stamps = stamps(begin, begin + DEADLINE + 30)
        watch(s, rows, DEADLINE)
        s.rows = {row.name: row for row in rows}
        s.mode = request.param
        yield s
    finally:
        s.close()


def log_of(s, row):
    """The daemon's log lines about the row's folder."""
    lines = [l for l in s.log().splitlines() if row.sync in l and "recieve msg" not in l
             and "send rsp" not in l]
    return "\n".join(lines[-40:])


@pytest.mark.parametrize("loc,srv", TABLE, ids=[row_name(*r) for r in TABLE])
def test_both_sides_change(mode, loc, srv):
    row = mode.rows[row_name(loc, srv)]
    want = expected(EXPECT[loc, srv])
    here, there = row.final
    problems = []
    if row.loc in SAVES and int(row.saved_at) != row.synced_second:
        problems.append("the save's time (%d) lies outside the second of the record's (%d): "
                        "the row did not set up its case (a sync slower than a second?)"
                        % (row.saved_at, row.synced_second))
    if row.lie:
        problems.append('get_status said "uptodate" while the trees differed (%s)' % row.lie)
    if not row.converged:
        problems.append("no end within %.0f s: status %s, the trees differ in %s"
                        % (DEADLINE, row.status, row.difference(here, there) or "nothing"))
    for side, files in (("local", here), ("server", there)):
        got = row.labelled(files)
        lost = sorted(set(want.values()) - set(got.values()) - {"dir"})
        if lost:
            problems.append("lost on the %s side: %s" % (
                side, ", ".join("%s (%s)" % (label, WHAT[label]) for label in lost)))
        if got != want:
            problems.append("the %s tree is %s, expected %s" % (
                side, shown(got), EXPECT[loc, srv] or "empty"))
    # The daemon's records name what both sides hold, no more: a record left of a path that
    # is gone would read as a local removal at the next rescan.
    if row.final_records != sorted(here):
        problems.append("the records name %s, the tree holds %s" % (
            " ".join(row.final_records) or "nothing", " ".join(sorted(here)) or "nothing"))
    if problems:
        pytest.fail("%s (%s): %s\nthe daemon's log of the row:\n%s" % (
            row.name, mode.mode, "; ".join(problems), log_of(mode, row)))
