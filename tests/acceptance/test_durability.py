"""A power cut never leaves a record that claims what the disk lost. The daemon runs with a
preloaded probe (durability_probe.c) that records, in order, its writes, reads, flushes,
renames and the commits of the session's event database with the rows each one changed.
Files come from both sides at once, then a second version of some of them; every fsync is
slowed down, as on a slow disk, so that the records wait for rounds of many flushes. A flush
counts for the writes made before it was called, once it has returned. Afterwards every file
row committed is checked against the record:

- a download's content was flushed after its last write and before it took the user's path,
  and that rename (its folder) was flushed before the record was committed;
- an upload's file was flushed after the daemon last read it and before the record was
  committed, and so was the folder that holds it;
- the record's new signature was flushed before the commit that names it (it is renamed into
  place only after the commit; until then the record has none, which costs a whole upload).
"""

import os
import random
from collections import defaultdict

from conftest import Sync, daemon_runner, sql

PROBE = os.path.join(daemon_runner.BUILD, "tests", "libdurability_probe.so")
FILES = 24
# Long enough for the flushes asked for meanwhile to fill a round of many paths.
FSYNC_DELAY_MS = 20


def path_convert(row_id):
    """The signature file's name of a row id, relative to the signature folder."""
    digits = row_id.to_bytes(8, "big").lstrip(b"\0") or b"\0"
    return "/".join(["%02x" % b for b in digits[:-1]] + [".%02x" % digits[-1]])


class Record:
    def __init__(self, path):
        self.writes = defaultdict(list)
        self.reads = defaultdict(list)
        self.flushes = defaultdict(list)
        self.renames = []  # (index, item, folder, target path)
        self.commits = []  # (index, [row ids])
        with open(path) as f:
            for i, line in enumerate(f):
                kind, _, rest = line.rstrip("\n").partition(" ")
                if kind == "W":
                    self.writes[rest].append(i)
                elif kind == "O":
                    self.reads[rest].append(i)
                elif kind == "F":
                    target, begun = rest.split()
                    self.flushes[target].append((int(begun), i))
                elif kind == "R":
                    item, folder, target = rest.split(" ", 2)
                    self.renames.append((i, item, folder, target))
                elif kind == "C":
                    self.commits.append((i, [int(x) for x in rest.split()]))

    def flushed(self, inode, after, before):
        """Whether a flush called after the event `after` took `inode` to disk before the
        event `before`."""
        return any(after < begun and end < before for begun, end in self.flushes.get(inode, []))

    def last_write(self, inode, before):
        return max((w for w in self.writes.get(inode, ()) if w < before), default=-1)


def inode(path):
    st = os.stat(path)
    return "%d:%d" % (st.st_dev, st.st_ino)


def test_a_record_never_precedes_its_durable_content(tmp_path):
    log = str(tmp_path / "probe.log")
    env = {"LD_PRELOAD": PROBE, "VELM_PROBE_LOG": log,
           "VELM_PROBE_FSYNC_DELAY_MS": str(FSYNC_DELAY_MS),
           "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"}
    s = Sync(tmp_path, env=env, start=False)
    rng = random.Random(7)
    try:
        for i in range(FILES):
            s.put("/down/d%d/f%02d" % (i % 3, i), rng.randbytes(4096))
            s.write("up/d%d/f%02d" % (i % 3, i), rng.randbytes(4096))
        s.start()
        s.settle(timeout=90)
        # A second version of some files each way (another size: an edit in the same second
        # that keeps the size would not be seen).
        for i in range(0, FILES, 4):
            s.put("/down/d%d/f%02d" % (i % 3, i), rng.randbytes(5000))
            s.write("up/d%d/f%02d" % (i % 3, i), rng.randbytes(5000))
        s.settle(timeout=90)
        s.stop()
        rows = {int(i): (p, int(t)) for i, p, t in
                sql(s.event_db, "SELECT id, path, fileType FROM eventinfo")}
    finally:
        s.close()

    rec = Record(log)
    sync = os.path.realpath(s.sync)
    sign = os.path.realpath(os.path.join(s.conf, "db", "sign"))
    checked = defaultdict(int)
    for commit, ids in rec.commits:
        for row in ids:
            path, kind = rows.get(row, (None, None))
            if kind != 0:
                continue  # folder rows claim no content; deleted rows are gone
            full = os.path.join(sync, path)
            side = path.split("/")[0]
            if side == "down":
                placed = [r for r in rec.renames if r[0] < commit and r[3] == full]
                assert placed, "%s: committed before its content took the path" % path
                at, item, folder, _ = placed[-1]
                assert rec.flushed(item, rec.last_write(item, at), at), \
                    "%s: took the user's path before its content was on disk" % path
                assert rec.flushed(folder, at, commit), \
                    "%s: committed before its rename was on disk" % path
            else:
                item = inode(full)
                read = [o for o in rec.reads.get(item, ()) if o < commit]
                assert read, "%s: committed before it was read" % path
                assert rec.flushed(item, read[-1], commit), \
                    "%s: committed before the file was on disk" % path
                assert rec.flushed(inode(os.path.dirname(full)), read[0], commit), \
                    "%s: committed before its folder was on disk" % path
            target = os.path.join(sign, path_convert(row))
            moved = [r for r in rec.renames if r[0] > commit and r[3] == target]
            if moved:
                signature = moved[0][1]
                last = rec.last_write(signature, commit)
                assert last >= 0 and rec.flushed(signature, last, commit), \
                    "%s: committed before its signature was on disk" % path
                checked[side + " signature"] += 1
            checked[side] += 1
    # Every file of both sides, and the second versions, were checked.
    versions = FILES + FILES // 4
    assert checked["down"] >= versions and checked["up"] >= versions, dict(checked)
    assert checked["down signature"] >= versions and checked["up signature"] >= versions, \
        dict(checked)
