#!/usr/bin/env python3
"""Session orders against the reference server, run by hand (never by CI):

1. "pause" reply time while three workers stream large downloads of one session (rounds of
   resume, wait until three transfers move, pause); p99 beside the 1 s abort poll.
2. Resident memory per idle session: the daemon's RSS before and after N sessions.

    VELM_BUILD_DIR=build-release python3 bench/session_orders_bench.py [--mib 256] [--rounds 20]
"""

import argparse
import os
import pathlib
import statistics
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
sys.path.insert(0, str(HERE.parent / "tests" / "daemon"))

from test_sessions import Env, slow_downloads  # noqa: E402
from peers import pstream, storage_server  # noqa: E402

_write_file = storage_server.SockIO.write_file


class _Patch:
    def setattr(self, obj, name, value):
        setattr(obj, name, value)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def moving(env):
    status = pstream.decode(env.order({"action": "get_status"}))
    return [w for w in status.get("worker_list", []) if w["progress"] > 0]


def pause_rounds(tmp, mib, rounds):
    # The server sends file data at about 12 MiB/s per connection, so the downloads still
    # stream when each round's pause comes.
    slow_downloads(_Patch(), block=256 << 10, pause_s=0.02)
    env = Env(tmp / "pause", worker_count="4")  # three workers beside the two pullers
    times = []
    try:
        env.order({"action": "link"})
        env.link_connection()
        sync, conf = env.session_dirs("s")
        env.order(env.add_order(1, sync, conf))
        for i in range(3):
            src = tmp / ("big%d" % i)
            with open(src, "wb") as f:
                for _ in range(mib):
                    f.write(os.urandom(1 << 20))
            env.server.command({"op": "put", "view_id": 1, "path": "/big%d" % i,
                                "file": str(src)})
        for _ in range(rounds):
            env.order({"action": "resume", "session_id": 1})
            deadline = time.monotonic() + 15
            while len(moving(env)) < 3 and time.monotonic() < deadline:
                time.sleep(0.05)
            busy = len(moving(env))
            started = time.monotonic()
            env.order({"action": "pause", "session_id": 1})
            times.append((time.monotonic() - started, busy))
    finally:
        env.close()
        storage_server.SockIO.write_file = _write_file
    return times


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
    p.add_argument("--sessions", type=int, default=100)
    a = p.parse_args()
    with tempfile.TemporaryDirectory() as d:
        tmp = pathlib.Path(d)
        (tmp / "pause").mkdir()
        (tmp / "mem").mkdir()
        times = pause_rounds(tmp, a.mib, a.rounds)
        secs = sorted(t for t, _ in times)
        p99 = secs[min(len(secs) - 1, int(round(0.99 * (len(secs) - 1))))]
        print("pause reply, %d rounds, downloads moving at the pause: %s" %
              (len(secs), sorted(set(b for _, b in times))))
        print("  min %.3f s  median %.3f s  max %.3f s  p99 %.3f s  p99/1s poll %.2fx" %
              (secs[0], statistics.median(secs), secs[-1], p99, p99 / 1.0))
        before, after = idle_memory(tmp, a.sessions)
        print("idle sessions: %d, RSS %d KiB -> %d KiB, %.1f KiB per session" %
              (a.sessions, before, after, (after - before) / a.sessions))


if __name__ == "__main__":
    main()
