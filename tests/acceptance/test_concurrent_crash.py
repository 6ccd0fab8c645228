"""kill -9 at random moments while the daemon syncs many files or one big file, each way.

Each round writes new versions on both sides at once (below "up/" in the sync folder, below
"down/" on the server through its put command), waits for the first transfer of one way
(chosen at random), then a random part of how long a sync took so far, kills the daemon and
looks at both trees while it is down: every file there must be one of the versions written for its
name (the server's tree is read under its lock), and no other name may stand beside the
user's files (the daemon's temporaries belong in its working folder). Then the daemon starts
again over the same folders, and once get_status says "uptodate" both trees hold the latest
version of every file.

Every change meets no other (each file changes on one side at a time), so a conflict copy at
the end is a restart that took a one-sided change for a conflict: the settled trees must hold
the latest version at every name and nothing else. Back-to-back rounds start the next round's
edits at once over the restarted daemon, which is still catching up with the kill before (a
kill between an upload the server stored and its record, or between a download's rename and
its record, is what they meet).

Local versions are written beside the sync folder and renamed in, so that what the daemon
reads is always one whole version. The randomness is seeded: VELM_CRASH_SEED repeats a run
(the seed is printed and named in every failure). CI sizes are small (smaller still under
ThreadSanitizer); VELM_LONG_TESTS=1 gives 1,000 files (60 edits and 20 new files each way per
round in the one-sided shapes), a 256 MiB file and 100 rounds, and VELM_CRASH_ROUNDS
overrides the number of rounds.
"""

import hashlib
import os
import random
import time

import pytest

from conftest import Sync, WORKING, diff_trees, tree

BUILD = os.environ.get("VELM_BUILD_DIR", "")


def sanitizer():
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("SANITIZE:"):
                    return line.strip().split("=", 1)[1]
    except OSError:
        pass
    return ""


LONG = os.environ.get("VELM_LONG_TESTS") == "1"
TSAN = sanitizer() == "thread"
MIB = 1 << 20
if LONG:
    FILES, BIG, ROUNDS, FIRST_GUESS = 1000, 256 * MIB, 100, 5.0
    EDITS, NEW = 60, 20
elif TSAN:
    FILES, BIG, ROUNDS, FIRST_GUESS = 30, 1 * MIB, 2, 3.0
    EDITS, NEW = 6, 2
else:
    FILES, BIG, ROUNDS, FIRST_GUESS = 100, 4 * MIB, 2, 1.5
    EDITS, NEW = 20, 5
BACK_TO_BACK = ROUNDS if LONG or TSAN else 4
ROUNDS = int(os.environ.get("VELM_CRASH_ROUNDS", ROUNDS))
BACK_TO_BACK = int(os.environ.get("VELM_CRASH_ROUNDS", BACK_TO_BACK))
SEED = int(os.environ.get("VELM_CRASH_SEED") or time.time_ns() % (1 << 32))
SETTLE = 600.0 if LONG else 120.0
# The back-to-back rounds: files above the resumable threshold whose content the server holds
# under another name, and how long (s) the server holds its replies to uploads after it stored
# their versions, so that kills land between a store and the daemon's record of it.
RESUMABLE = 0x80000
POOL, COPIED = (12, 8) if LONG else (4, 3)
HOLD = {"upload": 0.02, "resume_upload": 0.3}
# What a conflict copy's name holds: the client name of the set-up and the reason.
CONFLICT_MARK = "_acceptance_"
# The requests that start a transfer, each way.
TRANSFERS = {"up": ("upload", "resume_get_token", "resume_upload"),
             "down": ("resume_download",)}


def random_bytes(rng, n):
    return b"".join(rng.randbytes(min(MIB, n - i)) for i in range(0, n, MIB))


def sha(data):
    return hashlib.sha256(data).hexdigest()


class Crash:
    """One row's run: the set-up, the versions written per name, the latest of each."""

    def __init__(self, tmp_path, seed):
        self.rng = random.Random(seed)
        self.seed = seed
        self.stage = os.path.join(str(tmp_path), "stage")
        os.makedirs(self.stage)
        # The workers log in detail: a failure names the lines about its path.
        levels = os.path.join(str(tmp_path), "levels")
        with open(levels, "w") as f:
            f.write("client_debug = 7\nworker_debug = 7\nsyncer_debug = 7\n")
        self.s = Sync(tmp_path, log_level_file_path=levels)
        self.arrivals = []     # (monotonic time, action) of every request the server saw
        record = self.s.server._record

        def timed(request):
            self.arrivals.append((time.monotonic(), request.action()))
            record(request)
        self.s.server._record = timed
        self.versions = {}     # rel -> [sha256 of every version written, in order]
        self.latest = {}       # rel -> sha256 of the last version written
        self.side = {}         # rel -> where the last version was written: "up" or "down"
        self.contents = {}     # rel -> last content (kept for the big file's edits)
        self.folders = set()
        self.mtime = int(time.time()) - 100000
        self.guess = FIRST_GUESS
        self.kills = []        # what each kill met

    def what(self):
        return "seed %d (VELM_CRASH_SEED=%d repeats it)" % (self.seed, self.seed)

    def write(self, rel, data, side=None):
        """One new version of rel, written whole: on side "up" in the sync folder, on "down"
        on the server; by default "up/..." goes up and everything else down."""
        side = side or ("up" if rel.startswith("up/") else "down")
        h = sha(data)
        self.versions.setdefault(rel, []).append(h)
        self.latest[rel] = h
        self.side[rel] = side
        self.contents[rel] = data
        self.mtime += 2  # every version gets its own time: a rescan must see it
        parts = rel.split("/")[:-1]
        for i in range(len(parts)):
            self.folders.add("/".join(parts[:i + 1]))
        stage = os.path.join(self.stage, "next")
        with open(stage, "wb") as f:
            f.write(data)
        os.utime(stage, (self.mtime, self.mtime))
        if side == "up":
            target = self.s.local(rel)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            os.replace(stage, target)
        else:
            self.s.server_command({"op": "put", "path": "/" + rel, "file": stage,
                                   "mtime": self.mtime})
            os.remove(stage)

    def check_whole(self, when):
        """Every file at a user's name on both sides is one of its written versions; returns
        the share of the latest versions already across, per way."""
        with self.s.server.lock:
            local, server = tree(self.s.sync), tree(self.s.view)
        for side, t in (("local", local), ("server", server)):
            # Every change is one-sided: a conflict copy is a restart that took one for a
            # conflict, whatever the daemon is still doing.
            copies = [rel for rel in t if CONFLICT_MARK in rel]
            assert not copies, "%s: %s: spurious conflict copies: %s; %s" % (
                when, side, "; ".join("%s %s" % (rel, self.explain(rel, t[rel]))
                                      for rel in copies[:3]), self.what())
            for rel, h in t.items():
                if h == "dir":
                    assert rel in self.folders, "%s: %s: unknown folder %s; %s" % (
                        when, side, rel, self.what())
                elif h not in self.versions.get(rel, ()):
                    raise AssertionError("%s: %s: %s is no written version (partial or "
                                         "foreign file): %s; %s" % (
                                             when, side, rel, self.explain(rel, h),
                                             self.what()))
        share = {}
        for way, there in (("up", server), ("down", local)):
            mine = [rel for rel in self.latest if self.side[rel] == way]
            share[way] = sum(there.get(rel) == self.latest[rel] for rel in mine) / max(1, len(mine))
        return share

    def explain(self, rel, h):
        """Which written version (of any name) a foreign file holds, and the log lines
        about the name it stands beside."""
        same = ["%s#%d" % (r, i) for r, hs in self.versions.items()
                for i, v in enumerate(hs) if v == h]
        base = rel.split("_", 1)[0].rsplit(".", 1)[0]
        lines = [l for l in self.s.log().splitlines() if base in l and "get_status" not in l]
        return "holds %s; log:\n%s" % (same or "nothing written", "\n".join(lines[-40:]))

    def first_transfer(self, since, ways=("up", "down")):
        """The time of the first request of a transfer (one of `ways`) at or after `since`."""
        actions = sum((TRANSFERS[w] for w in ways), ())
        return next((t for t, a in list(self.arrivals) if t >= since and a in actions), None)

    def wait_transfer(self, way, since):
        deadline = time.monotonic() + (120 if LONG else 30)
        while time.monotonic() < deadline:
            if self.first_transfer(since, (way,)) is not None:
                return True
            time.sleep(0.02)
        return False

    def crash_round(self, n, change):
        since = time.monotonic()
        change(n)
        way = self.rng.choice(("up", "down"))
        if not self.wait_transfer(way, since):
            raise AssertionError("round %d: no %s transfer began; %s" % (n, way, self.what()))
        delay = self.rng.uniform(0.0, self.guess)
        time.sleep(delay)
        self.s.kill9()
        share = self.check_whole("after the kill of round %d, %.2f s into %s" % (
            n, delay, way))
        self.kills.append("%s+%.2fs:up %.0f%%,down %.0f%%" % (
            way, delay, 100 * share["up"], 100 * share["down"]))
        started = time.monotonic()
        self.s.start()
        try:
            got = self.s.settle(timeout=SETTLE)
        except AssertionError as e:
            raise AssertionError("round %d: %s; %s" % (n, e, self.what()))
        # The next kill falls somewhere in a transfer as long as this one.
        began = self.first_transfer(started) or started
        self.guess = max(0.1, time.monotonic() - 1.5 - began)
        self.check_whole("after round %d" % n)
        if LONG:  # a long run tells how far it got
            print("round %d: kill %s; converged %.1f s after the restart" % (
                n, self.kills[-1], time.monotonic() - started - 1.5), flush=True)
        self.check_latest("round %d" % n, got)

    def check_latest(self, when, got):
        """The settled tree holds the latest version at every name and nothing else."""
        files = {rel: h for rel, h in got.items() if h != "dir"}
        # Every file changed on one side at a time: a conflict copy is a restart that took a
        # one-sided change for a conflict.
        copies = [rel for rel in files if CONFLICT_MARK in rel]
        assert not copies, "%s: spurious conflict copies: %s; %s" % (
            when, "; ".join("%s %s" % (rel, self.explain(rel, files[rel])) for rel in copies[:3]),
            self.what())
        stale = [rel for rel, h in self.latest.items() if files.get(rel) != h]
        assert not stale, "%s: not the latest content at %s: %s; %s" % (
            when, stale[:5], self.explain(stale[0], files.get(stale[0], "")), self.what())
        assert files == self.latest, "%s: %s; %s" % (
            when, diff_trees(files, self.latest), self.what())
        assert {rel for rel, h in got.items() if h == "dir"} == self.folders

    def prune_server_versions(self, keep=2):
        """Deletes all but the newest `keep` stored versions of each path on the server, so
        that a long run of big files fits on the disk (an older basis reads as none: the
        server then sends the whole file)."""
        server = self.s.server
        with server.lock:
            for view in server.views.values():
                for path, history in view.history.items():
                    for sid in sorted(history)[:-keep]:
                        blob = history.pop(sid)
                        server.file_ids.pop(sid, None)
                        md4 = server.blob_md4.pop(blob, None)
                        if server.md4_index.get(md4) == sid:
                            del server.md4_index[md4]
                        os.remove(blob)

    def close(self):
        for err in self.s.errors:
            assert "Sanitizer" not in err and "runtime error" not in err, err
        self.s.close()

    def leftovers(self):
        """Bytes and names in the working folder outside the recycle folder."""
        work = os.path.join(self.s.sync, WORKING)
        names, size = [], 0
        for here, dirs, files in os.walk(work):
            if here == work:
                dirs[:] = [d for d in dirs if d != "#VelmRecycle"]
            for f in files:
                names.append(os.path.relpath(os.path.join(here, f), work))
                size += os.path.getsize(os.path.join(here, f))
        return names, size


def many_files(c):
    """Round 0 creates FILES files in a few folders each way; each later round rewrites
    about half of them."""
    names = ["%s/d%02d/f%04d.txt" % (way, i % 10, i) for way in ("up", "down")
             for i in range(FILES)]

    def change(n):
        chosen = names if n == 0 else c.rng.sample(names, len(names) // 2)
        for rel in chosen:
            c.write(rel, ("%s round %d\n" % (rel, n)).encode() * c.rng.randint(1, 200))
    return change


def big_file(c):
    """Round 0 writes one file of BIG bytes each way; each later round changes a stretch of
    each, so that a delta or a patch travels."""
    names = ("up/one.bin", "down/one.bin")

    def change(n):
        for rel in names:
            if n == 0:
                data = bytearray(random_bytes(c.rng, BIG))
            else:
                data = bytearray(c.contents[rel])
                size = c.rng.randint(1, max(1, BIG // 16))
                at = c.rng.randrange(0, BIG - size)
                data[at:at + size] = random_bytes(c.rng, size)
            c.write(rel, bytes(data))
    return change


def one_sided_edits(c, cross=True):
    """Round 0 creates FILES files on each side; each later round edits EDITS files in the
    sync folder and EDITS others on the server and adds NEW files on each side. With cross,
    the edits are drawn from all files (a file made on one side is edited on the other in a
    later round, once the round before has settled); without, each file is only ever changed
    on the side that made it. Either way no change meets another, so no conflict copy may
    appear."""
    names = {way: ["%s%02d/e%04d.txt" % (way[0], i % 10, i) for i in range(FILES)]
             for way in ("up", "down")}
    counter = [FILES]

    def content(rel, n):
        # Sizes from 10 bytes to a few KiB: a small file that grows tenfold is the case a
        # conflict copy once took the latest edit from.
        return ("%s %d\n" % (rel, n)).encode() * c.rng.choice((1, 10, 100))

    def change(n):
        if n == 0:
            for way, mine in names.items():
                for rel in mine:
                    c.write(rel, content(rel, n), way)
            return
        if cross:
            everything = names["up"] + names["down"]
            chosen = c.rng.sample(everything, min(2 * EDITS, len(everything)))
            for k, rel in enumerate(chosen):
                c.write(rel, content(rel, n), "up" if k < len(chosen) // 2 else "down")
        else:
            for way, mine in names.items():
                for rel in c.rng.sample(mine, min(EDITS, len(mine))):
                    c.write(rel, content(rel, n), way)
        for way, mine in names.items():
            for _ in range(NEW):
                rel = "%s%02d/e%04d.txt" % (way[0], counter[0] % 10, counter[0])
                counter[0] += 1
                mine.append(rel)
                c.write(rel, content(rel, n), way)
    return change


# The settled one-sided rounds (edits across sides) run by hand only: CI keeps the
# back-to-back rounds, which meet the restarts in the middle of their work.
SHAPES = [many_files, big_file] + ([one_sided_edits] if LONG else [])


@pytest.mark.parametrize("shape", SHAPES, ids=[s.__name__.replace("_", "-") for s in SHAPES])
def test_kill9_during_sync_converges_without_partial_files(tmp_path, shape):
    seed = SEED + sum(map(ord, shape.__name__))
    print("crash rounds: seed %d, %d files each way, %d MiB, %d rounds" % (
        seed, FILES, BIG // MIB, ROUNDS))
    c = Crash(tmp_path, seed)
    try:
        change = shape(c)
        started = time.monotonic()
        for n in range(ROUNDS):
            c.crash_round(n, change)
            if BIG > 64 * MIB:
                c.prune_server_versions()
        names, size = c.leftovers()
        print("kills (way+delay: share across): %s; %.1f s in all; working folder keeps "
              "%d files, %d bytes" % (c.kills, time.monotonic() - started, len(names), size))
    finally:
        c.close()


def copies_by_hash(c):
    """COPIED local files above the resumable threshold whose every version is the content of
    a file the server holds under another name (POOL of them below "pool/", made on the server):
    their uploads are answered by the server's copy of that content, and each round writes
    each of them again with another one."""
    pool = [c.rng.randbytes(RESUMABLE + 1 + i) for i in range(POOL)]
    names = ["up/big/b%02d.bin" % i for i in range(COPIED)]

    def change(n):
        if n == 0:
            for i, data in enumerate(pool):
                c.write("pool/p%02d.bin" % i, data, "down")
        for rel in names:
            c.write(rel, c.rng.choice([d for d in pool if sha(d) != c.latest.get(rel)]), "up")
    return change


def test_kill9_rounds_back_to_back_leave_no_conflict_copies(tmp_path):
    """Rounds of one-sided edits with a kill at a random 0.2 to 3 s after each, the next round
    started at once over the restarted daemon (which is still catching up with the round
    before), its uploads in flight (the server holds its replies) and some of them answered
    by the server's copy of content it holds under another name: no conflict copy stands at
    any kill, and at the end every name holds its latest version."""
    seed = SEED + 7
    print("back-to-back crash rounds: seed %d, %d files each way, %d rounds" % (
        seed, FILES, BACK_TO_BACK))
    c = Crash(tmp_path, seed)
    try:
        change = one_sided_edits(c, cross=False)
        copied = copies_by_hash(c)
        change(0)
        copied(0)
        c.s.settle(timeout=SETTLE)
        for action, hold in HOLD.items():
            c.s.fault(action=action, hold=hold)
        for n in range(1, BACK_TO_BACK + 1):
            change(n)
            copied(n)
            delay = c.rng.uniform(0.2, 3.0)
            time.sleep(delay)
            c.s.kill9()
            c.check_whole("after the kill of round %d, %.2f s in" % (n, delay))
            c.s.start()
        try:
            got = c.s.settle(timeout=SETTLE)
        except AssertionError as e:
            raise AssertionError("%s; %s" % (e, c.what()))
        c.check_whole("at the end")
        c.check_latest("at the end", got)
    finally:
        c.close()
