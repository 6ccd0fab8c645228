#!/usr/bin/env python3
"""Session orders against the reference server, run by hand (never by CI):

1. "pause" reply time while three workers stream large uploads of one session (rounds of
   resume, wait until three uploads move, pause); p99 beside the 1 s abort poll. The server
   reads upload data slowly (the pause tests' throttle), so the uploads still stream when
   each round's pause comes.
2. add_session of a tree of N files until every event of its first rescan is filed (the
   session's "unfinished_files" in get_status), beside, each alone and in the same round:
   `find` over the same tree, N one-row commits by the sqlite3 CLI (WAL, synchronous OFF, as
   the file-status database), and N bare notification connections (connect, one small map,
   close) to the same local listener the daemon's notifications go to. Ratio: the three
   yardsticks' summed time over add_session's time (goal >= 0.5), whole and from the first
   events on (an idle worker takes the rescan up within its 1 s look for work).
3. Resident memory per idle session: the daemon's RSS before and after N sessions.

    VELM_BUILD_DIR=$PWD/build-release python3 bench/session_orders_bench.py [--mib 256] [--rounds 20]
        [--files 10000] [--add-rounds 5] [--sessions 100]
"""

import argparse
import os
import pathlib
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
sys.path.insert(0, str(HERE.parent / "tests" / "daemon"))

from test_pause import SlowReceive  # noqa: E402
from test_sessions import Env  # noqa: E402
from peers import pstream  # noqa: E402


class _Patch:
    def __init__(self):
        self.undo = []

    def setattr(self, obj, name, value):
        self.undo.append((obj, name, getattr(obj, name)))
        setattr(obj, name, value)

    def restore(self):
        for obj, name, value in reversed(self.undo):
            setattr(obj, name, value)
        self.undo = []


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def status(env):
    return pstream.decode(env.order({"action": "get_status"}))


def spread(values, fmt="%.3f"):
    return ("min " + fmt + "  median " + fmt + "  max " + fmt) % (
        min(values), statistics.median(values), max(values))


def pause_rounds(tmp, mib, rounds):
    patch = _Patch()
    SlowReceive(patch, block=256 << 10, rest_s=0.02)  # about 12 MiB/s per upload
    env = Env(tmp / "pause", worker_count="4")  # three workers beside the two pullers
    times = []
    try:
        env.order({"action": "link"})
        env.link_connection()
        sync, conf = env.session_dirs("s")
        for i in range(3):
            with open(sync / ("big%d" % i), "wb") as f:
                for _ in range(mib):
                    f.write(os.urandom(1 << 20))
        env.order(env.add_order(1, sync, conf))
        for _ in range(rounds):
            env.order({"action": "resume", "session_id": 1})
            deadline = time.monotonic() + 60
            busy = []
            while time.monotonic() < deadline:
                busy = [w for w in status(env).get("worker_list", [])
                        if w["status"] == "uploading" and w["progress"] > 0]
                if len(busy) == 3:
                    break
                time.sleep(0.05)
            started = time.monotonic()
            env.order({"action": "pause", "session_id": 1})
            times.append((time.monotonic() - started, len(busy)))
        done = [r for r in env.server.requests if r.action() in ("upload", "resume_upload")
                and r.error is None and not (r.value or {}).get("dry_run")]
    finally:
        env.close()
        patch.restore()
    return times, len(done)


# ---- add_session beside its yardsticks ----

class CountingListener:
    """A notification port in a process of its own: accepts, reads each connection to its
    end, counts. Bound by the bench, so the daemon's owner check finds our uid."""

    CODE = r"""
import socket, sys, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0)); s.listen(4096)
print(s.getsockname()[1], flush=True)
count = 0
def answer():
    for _ in sys.stdin:
        print(count, flush=True)
threading.Thread(target=answer, daemon=True).start()
while True:
    try:
        c, _ = s.accept()
    except OSError:
        break
    while c.recv(65536):
        pass
    c.close()
    count += 1
"""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, "-c", self.CODE], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        self.port = int(self.proc.stdout.readline())

    def count(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()
        return int(self.proc.stdout.readline())

    def wait_count(self, n, timeout=60):
        deadline = time.monotonic() + timeout
        while self.count() < n and time.monotonic() < deadline:
            time.sleep(0.01)

    def close(self):
        self.proc.kill()
        self.proc.wait(timeout=10)


def make_tree(root, files, per_folder=100):
    folders = 0
    for n in range(files):
        if n % per_folder == 0:
            d = root / ("d%03d" % (n // per_folder))
            d.mkdir()
            folders += 1
        (d / ("f%05d.txt" % n)).write_text("file %d\n" % n)
    return folders


def time_find(tree):
    started = time.monotonic()
    out = subprocess.run(["find", str(tree)], check=True, capture_output=True).stdout
    took = time.monotonic() - started
    return took, out.count(b"\n")


def time_sqlite_commits(db, n):
    script = ["PRAGMA journal_mode = WAL;", "PRAGMA synchronous = OFF;",
              "CREATE TABLE t (id INTEGER PRIMARY KEY, path TEXT, status INTEGER);"]
    script += ["INSERT INTO t (path, status) VALUES ('/d/f%05d.txt', 2);" % i for i in range(n)]
    data = "\n".join(script) + "\n"
    started = time.monotonic()
    subprocess.run(["sqlite3", str(db)], input=data, text=True, check=True,
                   capture_output=True)
    return time.monotonic() - started


def time_connections(listener, n):
    payload = pstream.encode({"event_type": 3, "is_dir": 0, "notify": "syncing_file",
                              "path": "/d000/f00000.txt", "session_id": 1})
    before = listener.count()
    started = time.monotonic()
    for _ in range(n):
        with socket.create_connection(("127.0.0.1", listener.port)) as s:
            s.sendall(payload)
    took = time.monotonic() - started
    listener.wait_count(before + n)
    return took


def time_add_session(env, sess_id, sync, conf, expected, timeout=300):
    """From the add_session order until the session's first rescan has filed `expected`
    events; then the session is paused and removed again."""
    started = time.monotonic()
    env.order(env.add_order(sess_id, sync, conf))
    replied = time.monotonic()
    deadline = started + timeout
    filed = 0
    first = None  # when the rescan had filed its first events (an idle worker took it)
    while time.monotonic() < deadline:
        sessions = status(env).get("session_list", [])
        filed = sessions[0]["unfinished_files"] if sessions else 0
        if first is None and filed > 2:
            first = time.monotonic()
        if filed >= expected:
            break
        time.sleep(0.01)
    ended = time.monotonic()
    env.order({"action": "pause", "session_id": sess_id})
    env.order({"action": "remove_session", "session_id": sess_id})
    # Workers that handed the paused session's events back rest 2 s; the next round starts
    # from idle workers, which look for work once a second.
    time.sleep(3)
    return {"add": ended - started, "reply": replied - started,
            "first": (first or ended) - started, "filing": ended - (first or ended),
            "filed": filed}


def add_session_rounds(tmp, files, rounds):
    listener = CountingListener()
    rows = []
    try:
        env = Env(tmp / "add", ui_port=str(listener.port))
    except Exception:
        listener.close()
        raise
    try:
        env.order({"action": "link"})
        env.link_connection()
        sync = tmp / "add-tree"
        sync.mkdir()
        folders = make_tree(sync, files)
        expected = files + folders
        for r in range(1, rounds + 1):
            t_find, found = time_find(sync)
            t_sql = time_sqlite_commits(tmp / ("commits-%d.sqlite" % r), files)
            t_conn = time_connections(listener, files)
            conf = tmp / ("add-conf-%d" % r)
            (conf / "conf").mkdir(parents=True)
            (conf / "conf" / "blacklist.filter").write_text(
                "[Version]\nmajor = 1\nminor = 0\n[Common]\n[File]\n")
            (conf / "conf" / "whitelist.filter").write_text('[File]\nwhite_ext = "*"\n')
            notes_before = listener.count()
            row = time_add_session(env, r, sync, conf, expected)
            row.update({"find": t_find, "sqlite": t_sql, "conn": t_conn, "expected": expected,
                        "found": found, "notes": listener.count() - notes_before})
            rows.append(row)
    finally:
        env.close()
        listener.close()
    return rows


def idle_memory(tmp, sessions):
    env = Env(tmp / "mem")
    try:
        env.order({"action": "link"})
        env.link_connection()
        time.sleep(0.5)
        before = rss_kib(env.run.daemon.proc.pid)
        for n in range(1, sessions + 1):
            sync, conf = env.session_dirs("m%d" % n)
            env.order(env.add_order(n, sync, conf))
        time.sleep(1.0)
        after = rss_kib(env.run.daemon.proc.pid)
    finally:
        env.close()
    return before, after


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--mib", type=int, default=256)
    p.add_argument("--rounds", type=int, default=20)
    p.add_argument("--files", type=int, default=10000)
    p.add_argument("--add-rounds", type=int, default=5)
    p.add_argument("--sessions", type=int, default=100)
    p.add_argument("--only", choices=("pause", "add", "memory"))
    a = p.parse_args()
    with tempfile.TemporaryDirectory() as d:
        tmp = pathlib.Path(d)
        for name in ("pause", "add", "mem"):
            (tmp / name).mkdir()
        if a.only in (None, "pause"):
            times, completed = pause_rounds(tmp, a.mib, a.rounds)
            secs = sorted(t for t, _ in times)
            p99 = secs[min(len(secs) - 1, int(round(0.99 * (len(secs) - 1))))]
            print("pause reply, %d rounds, uploads moving at the pause: %s, uploads completed: %d"
                  % (len(secs), sorted(set(b for _, b in times)), completed))
            print("  %s s  p99 %.3f s  p99/1s poll %.2fx" % (spread(secs), p99, p99 / 1.0))
        if a.only in (None, "add"):
            rows = add_session_rounds(tmp, a.files, a.add_rounds)
            r0 = rows[0]
            print("add_session of %d files (%d events expected, find lists %d paths), "
                  "%d rounds" % (a.files, r0["expected"], r0["found"], len(rows)))
            for key, label in (("add", "add_session until filed"),
                               ("reply", "  of it, the order's reply"),
                               ("first", "  of it, until the first events"),
                               ("filing", "  of it, first to last event"), ("find", "find"),
                               ("sqlite", "sqlite3 one-row commits"),
                               ("conn", "bare notification connections")):
                print("  %-32s %s s" % (label, spread([r[key] for r in rows])))
            print("  events filed: %s; notifications at the listener: %s" %
                  (sorted(set(r["filed"] for r in rows)), sorted(set(r["notes"] for r in rows))))
            for key, label in (("find", "find"), ("sqlite", "sqlite3"), ("conn", "connections")):
                print("  rate vs %-14s %s x" % (label,
                      spread([r[key] / r["add"] for r in rows], "%.2f")))
            for key, label in (("add", "whole add_session"), ("filing", "filing alone")):
                print("  rate vs all three summed, %-18s %s x (goal >= 0.5)" % (label, spread(
                    [(r["find"] + r["sqlite"] + r["conn"]) / r[key] for r in rows], "%.2f")))
        if a.only in (None, "memory"):
            before, after = idle_memory(tmp, a.sessions)
            print("idle sessions: %d, RSS %d KiB -> %d KiB, %.1f KiB per session" %
                  (a.sessions, before, after, (after - before) / a.sessions))


if __name__ == "__main__":
    main()
