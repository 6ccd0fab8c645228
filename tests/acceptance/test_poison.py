"""Items that always fail, beside good work both ways: a server version whose content does not
match its MD4, a name longer than the file system allows, a server error number without a
code, a file another program holds locked under a server update, a folder that cannot be
written (immutable) with two server changes in it, and a local link where the server changes
a file. Fifty good files each way, changed at the same moment, sync about as fast as without
the poison; each poisoned item is tried a bounded number of times and set aside with one
ERROR, after which the session reports "uptodate" and the log stops growing about it.

Every change of a batch is made while the session is paused, so one pull brings the server's
part of it whole. The tests run as root, for whom a read-only file or folder (0444, 0555) is no
obstacle: a lock held by this process and an immutable folder (chattr +i, skipped where the
file system has none) stand in for them, and fail the same steps a read-only file and folder
fail for an ordinary user.
"""

import fcntl
import os
import subprocess
import time

import pytest

from conftest import Sync, wait_for

GOOD = 50
LONG_NAME = "n" * 300
SET_ASIDE = "is set aside"


def immutable_supported(folder):
    probe = os.path.join(folder, "probe")
    os.mkdir(probe)
    try:
        ok = subprocess.run(["chattr", "+i", probe], capture_output=True).returncode == 0
        if ok:
            subprocess.run(["chattr", "-i", probe], check=True, capture_output=True)
        return ok
    except FileNotFoundError:
        return False
    finally:
        os.rmdir(probe)


def batch(s, tag, poison=None):
    """Writes GOOD local files and puts GOOD server files (and the poison) while the session is
    paused; returns the seconds from the resume until every good file is on the other side."""
    s.pause()
    if poison:
        poison()
    for i in range(GOOD):
        s.write("%s-up/f%02d.txt" % (tag, i), b"local %s %d\n" % (tag.encode(), i))
        s.put("/%s-down/f%02d.txt" % (tag, i), b"server %s %d\n" % (tag.encode(), i))
    started = time.monotonic()
    s.resume()

    def across():
        return all(s.read("%s-up/f%02d.txt" % (tag, i), "server") is not None and
                   s.read("%s-down/f%02d.txt" % (tag, i)) is not None for i in range(GOOD))
    wait_for(across, timeout=60, what="the good files of %s" % tag, interval=0.05)
    return time.monotonic() - started


def lines_about(log, name):
    return [line for line in log.splitlines() if name in line]


@pytest.fixture
def poisoned(tmp_path):
    levels = os.path.join(str(tmp_path), "levels")
    with open(levels, "w") as f:
        f.write("worker_debug = 6\n")  # INFO and above: what a user's log holds
    s = Sync(tmp_path, log_level_file_path=levels)
    frozen = []
    try:
        # What the poisons need in place first: synced files and a folder.
        s.put("/locked.txt", b"first")
        s.put("/lnk.txt", b"first")
        s.mkdir("/frozen")
        s.put("/frozen/a.txt", b"a1")
        s.settle(timeout=60)
        yield s, frozen
    finally:
        for path in frozen:
            subprocess.run(["chattr", "-i", path], capture_output=True)
        s.close()


def test_items_that_always_fail_are_set_aside_and_hold_nothing_up(poisoned, tmp_path):
    s, frozen = poisoned
    can_freeze = immutable_supported(str(tmp_path))
    plain = batch(s, "plain")

    held = open(s.local("locked.txt"), "rb+")
    fcntl.lockf(held, fcntl.LOCK_EX)  # another program's lock: the daemon must not replace it
    # (set aside, expected ERROR lines about it): what each poison is named by in the log.
    poisons = {"wrong-md4.bin": True, LONG_NAME: True, "server-error.txt": True,
               "locked.txt": True, "lnk.txt": False}
    if can_freeze:
        poisons.update({"frozen/a.txt": True, "frozen/b.txt": True})

    def poison():
        s.server_command({"op": "put", "path": "/wrong-md4.bin", "hex": b"bad".hex(),
                          "md4": "0" * 32})
        s.server_command({"op": "change", "event": {
            "path": "/" + LONG_NAME, "is_dir": 0, "is_removed": 0, "max_id": 0, "exec_bit": 0,
            "file": {"hash": "0" * 32, "size": 3}, "mtime": {"mtime": 1700000000}}})
        s.fault(action="resume_download", path="/server-error.txt", error=0x4005)
        s.put("/server-error.txt", b"never arrives")
        s.put("/locked.txt", b"second")
        os.unlink(s.local("lnk.txt"))
        os.symlink("/etc/hostname", s.local("lnk.txt"))
        s.put("/lnk.txt", b"second")
        if can_freeze:
            frozen.append(s.local("frozen"))
            subprocess.run(["chattr", "+i", s.local("frozen")], check=True)
            s.put("/frozen/a.txt", b"a2")
            s.put("/frozen/b.txt", b"b1")

    took = batch(s, "poisoned", poison)
    print("good files across: %.1f s plain, %.1f s beside the poisons" % (plain, took))
    assert took < plain + 5.0, "poisoned batch %.1f s, plain %.1f s" % (took, plain)

    # Each poison is set aside within its bounded retries; then nothing is left to do.
    def waiting():
        log = s.log()
        return [name[:20] for name, aside in poisons.items()
                if aside and not any(SET_ASIDE in line for line in lines_about(log, name))]
    try:
        wait_for(lambda: not waiting(), timeout=60, what="every poison set aside")
    except AssertionError as e:
        raise AssertionError("%s: still %s" % (e, waiting()))
    wait_for(s.uptodate, timeout=30, what="uptodate")
    log = s.log()
    counts = {name: len(lines_about(log, name)) for name in poisons}
    time.sleep(2)
    log = s.log()
    for name, aside in poisons.items():
        mine = lines_about(log, name)
        assert sum(SET_ASIDE in line for line in mine) == (1 if aside else 0), (name, mine[-5:])
        assert len(mine) == counts[name], "%s: the log still grows: %s" % (name, mine[-3:])
        assert len(mine) < 120, "%s: %d lines" % (name, len(mine))

    # Nothing of the user's was touched: the locked file, the frozen folder's file, the link
    # (moved aside whole, the server's version in its place).
    held.close()
    assert s.read("locked.txt") == b"first"
    assert s.read("wrong-md4.bin") is None
    if can_freeze:
        assert s.read("frozen/a.txt") == b"a1" and s.read("frozen/b.txt") is None
    assert s.read("lnk.txt") == b"second" and not os.path.islink(s.local("lnk.txt"))
    links = [n for n in os.listdir(s.sync) if os.path.islink(s.local(n))]
    assert len(links) == 1 and os.readlink(s.local(links[0])) == "/etc/hostname", links
