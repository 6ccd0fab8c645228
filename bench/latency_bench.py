#!/usr/bin/env python3
"""How long the daemon takes to carry one change, how much memory a large initial sync
needs, and how its worker count scales; run by hand (never by CI), from a Release build.
Several daemon binaries can be named: each row runs them in turn, round by round, in the
same run, and prints min / median / max per binary.

    python3 bench/latency_bench.py [--binary NAME=PATH ...] [--rounds 10] ROW ...

Rows:
  resume     a session added (paused) over one 1 KiB file, resumed half a second later
             (after its first rescan): from "resume" until the server holds the file
  edit       a resumed, idle session: from the close of a 1 KiB file, new or changed in turn,
             until the server holds it
  big        a resumed, idle session: from the close of a new --big-mib MiB file until the
             server holds it
  pull       a resumed, idle session: from a change put on the server until the local folder
             holds it (the puller rests 5 s once nothing is new, so 0 to 5 s is expected)
  status     a restart over a tree of --files files, 10 % of them changed while the daemon
             was down: when get_status first says "uptodate", and when the server holds the
             changes (the first must not come before the second)
  memory     an initial sync of --files files of --file-kib KiB each way: the daemon's peak
             resident memory (VmHWM) and the time
  scale      --files files of --file-kib KiB each way with every server reply delayed by
             --delay-ms, for each worker_count of --workers: the time

Everything goes into one temporary folder (under --dir), removed at the end with every
process this script started.
"""

import argparse
import contextlib
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import sync_bench as sb  # noqa: E402
from sync_bench import Expect, Server, Velm, copy_tree, make_tree, manifest, wait_equal  # noqa: E402

KIB = 1024
POLL = 0.001


class Daemon(Velm):
    """A Velm that reads its session's get_status."""

    def status(self):
        return sb.uipeer.order_map(self.port, {"action": "get_status"}) or {}

    def uptodate(self):
        sessions = self.status().get("session_list", [])
        return bool(sessions) and all(s["status"] == "uptodate" for s in sessions)


def wait_file(path, data, timeout):
    """Polls path every millisecond until it holds data; the moment it first did."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        seen = time.monotonic()
        try:
            with open(path, "rb") as f:
                if f.read() == data:
                    return seen
        except OSError:
            pass
        time.sleep(POLL)
    raise TimeoutError("%s did not arrive within %d s" % (path, timeout))


def wait_same(path, source, timeout):
    """Polls path every 10 ms until it is as big as source and, then, equal to it."""
    size = os.path.getsize(source)
    want = sb.digests(os.path.dirname(source), [os.path.basename(source)])
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if os.path.getsize(path) == size:
                got = sb.digests(os.path.dirname(path), [os.path.basename(path)])
                if got and list(got.values()) == list(want.values()):
                    return
        except OSError:
            pass
        time.sleep(0.01)
    raise TimeoutError("%s did not arrive within %d s" % (path, timeout))


def wait_until(test, timeout, what):
    deadline = time.monotonic() + timeout
    while not test():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.01)


class Bench:
    def __init__(self, args, tmp):
        self.args = args
        self.tmp = tmp
        self.results = {}  # (row, binary) -> [figure]
        self.order = []
        self.count = 0

    def folder(self, name):
        self.count += 1
        path = os.path.join(self.tmp, "%s-%d" % (name, self.count))
        os.makedirs(path)
        return path

    def add(self, row, binary, value, unit="s"):
        key = (row, binary)
        if key not in self.results:
            self.results[key] = []
            self.order.append(key)
        self.results[key].append((value, unit))
        print("  %-40s %-10s %10.3f %s" % (row, binary, value, unit), flush=True)

    # ---- rows ----

    def row_resume(self, name, binary):
        tmp = self.folder("resume")
        server = Server(os.path.join(tmp, "store"))
        d = Daemon(binary, os.path.join(tmp, "a"), server)
        try:
            data = os.urandom(KIB)
            with open(os.path.join(d.sync, "one.bin"), "wb") as f:
                f.write(data)
            d.start()
            time.sleep(0.5)  # the first rescan has queued the upload, a worker handed it back
            started = time.monotonic()
            d.resume()
            done = wait_file(os.path.join(server.tree, "one.bin"), data, self.args.timeout)
            self.add("resume, 1 KiB local->server", name, done - started)
        finally:
            d.stop()
            server.close()

    @contextlib.contextmanager
    def idle_daemon(self, binary):
        """A resumed daemon with nothing left to do, and its server; both stopped after."""
        tmp = self.folder("idle")
        server = Server(os.path.join(tmp, "store"))
        d = Daemon(binary, os.path.join(tmp, "a"), server)
        try:
            d.start()
            d.resume()
            wait_until(lambda: d.idle(), self.args.timeout, "the daemon never got idle")
            time.sleep(0.5)
            yield server, d
        finally:
            d.stop()
            server.close()

    def row_edit(self, name, binary):
        with self.idle_daemon(binary) as (server, d):
            for i in range(self.args.rounds):
                # New files and a changed one in turn; the changed one's size differs each
                # time, so that an edit within the second of the last is seen.
                rel = "edit-%d.bin" % i if i % 2 == 0 else "changed.bin"
                data = os.urandom(KIB + i)
                with open(os.path.join(d.sync, rel), "wb") as f:
                    f.write(data)
                started = time.monotonic()  # the close
                done = wait_file(os.path.join(server.tree, rel), data, self.args.timeout)
                self.add("edit, 1 KiB local->server", name, done - started)
                time.sleep(0.3)

    def row_big(self, name, binary):
        with self.idle_daemon(binary) as (server, d):
            for i in range(self.args.rounds):
                path = os.path.join(self.tmp, "big-%d.bin" % i)
                sb.make_big(path, self.args.big_mib * sb.MIB)
                target = os.path.join(d.sync, "big-%d.bin" % i)
                # Moved in whole, so that the time starts at a close and no worker sends
                # half of it.
                os.rename(path, target)
                started = time.monotonic()
                wait_same(os.path.join(server.tree, "big-%d.bin" % i), target, self.args.timeout)
                self.add("big, %d MiB local->server" % self.args.big_mib, name,
                         time.monotonic() - started)
                os.unlink(target)
                time.sleep(1)

    def row_pull(self, name, binary):
        with self.idle_daemon(binary) as (server, d):
            for i in range(self.args.rounds):
                data = os.urandom(KIB)
                started = time.monotonic()
                server.command({"op": "put", "view_id": 1, "path": "/pull-%d.bin" % i,
                                "hex": data.hex()})
                done = wait_file(os.path.join(d.sync, "pull-%d.bin" % i), data,
                                 self.args.timeout)
                self.add("pull, 1 KiB server->local", name, done - started)
                time.sleep(0.3)

    def row_status(self, name, binary):
        tmp = self.folder("status")
        server = Server(os.path.join(tmp, "store"))
        d = Daemon(binary, os.path.join(tmp, "a"), server)
        try:
            make_tree(d.sync, self.args.files, self.args.file_kib * KIB)
            d.start()
            d.resume()
            wait_equal(server.tree, Expect(d.sync), self.args.timeout)
            wait_until(lambda: d.idle(), self.args.timeout, "the daemon never got idle")
            d.stop()
            sizes, _ = manifest(d.sync)
            changed = sorted(sizes)[::10]
            time.sleep(1.1)  # a second on: the changed files' times differ from their records
            for rel in changed:
                with open(os.path.join(d.sync, rel), "wb") as f:
                    f.write(os.urandom(self.args.file_kib * KIB))
            expect = Expect(d.sync)
            started = time.monotonic()
            d.start()
            d.resume()
            first = None
            deadline = started + self.args.timeout
            while first is None:
                if d.uptodate():
                    first = time.monotonic()
                elif time.monotonic() > deadline:
                    raise TimeoutError("never uptodate")
                else:
                    time.sleep(0.005)
            equal = wait_equal(server.tree, expect, self.args.timeout)
            self.add("status %d: uptodate after" % self.args.files, name, first - started)
            self.add("status %d: server equal after" % self.args.files, name, equal - started)
            self.add("status %d: uptodate - equal" % self.args.files, name, first - equal)
        finally:
            d.stop()
            server.close()

    def two_ways(self, binary, workers, label, name, delay_ms=0):
        """An initial sync of the tree each way, each with a server of its own (the one of
        server to local seeded with the tree): the time, the CPU and the peak memory."""
        tmp = self.folder("tree")
        master = os.path.join(tmp, "master")
        os.makedirs(master)
        make_tree(master, self.args.files, self.args.file_kib * KIB)
        for way in ("local->server", "server->local"):
            store = os.path.join(tmp, "store-" + way[:5])
            server = Server(store)
            d = Daemon(binary, os.path.join(tmp, way[:5]), server, workers)
            try:
                if way == "local->server":
                    copy_tree(master, d.sync)
                    target = server.tree
                else:
                    server.seed(master)
                    target = d.sync
                if delay_ms:
                    server.command({"op": "reply_delay", "ms": delay_ms})
                expect = Expect(master)
                d.start()
                server_cpu = sum(server.cpu().values())
                started = time.monotonic()
                d.resume()
                done = wait_equal(target, expect, self.args.timeout)
                self.add("%s %s" % (label, way), name, done - started)
                self.add("%s %s cpu" % (label, way), name, d.cpu(), "s")
                self.add("%s %s server cpu" % (label, way), name, sum(server.cpu().values()) - server_cpu, "s")
                self.add("%s %s peak" % (label, way), name, d.hwm_kib() / 1024.0, "MiB")
            finally:
                d.stop()
                server.close()
            shutil.rmtree(store, ignore_errors=True)
            shutil.rmtree(d.state, ignore_errors=True)

    def row_memory(self, name, binary):
        self.two_ways(binary, None, "memory %d x %d KiB" % (self.args.files, self.args.file_kib),
                      name)

    def row_scale(self, name, binary):
        for workers in self.args.workers:
            self.two_ways(binary, workers, "scale %d x %d KiB, worker_count %d, %d ms" %
                          (self.args.files, self.args.file_kib, workers, self.args.delay_ms),
                          name, self.args.delay_ms)

    def report(self):
        print("\n%-44s %-10s %9s %9s %9s %s" % ("row", "binary", "min", "median", "max", "n"))
        for row, binary in self.order:
            values = [v for v, _ in self.results[(row, binary)]]
            unit = self.results[(row, binary)][0][1]
            print("%-44s %-10s %9.3f %9.3f %9.3f %d %s" %
                  (row, binary, min(values), statistics.median(values), max(values),
                   len(values), unit))


def parse(argv):
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("rows", nargs="+",
                   choices=("resume", "edit", "big", "pull", "status", "memory", "scale"))
    p.add_argument("--binary", action="append", default=[],
                   help="NAME=PATH; default: build-release/velmsyncd")
    p.add_argument("--rounds", type=int, default=10, help="of resume, edit and pull")
    p.add_argument("--tree-rounds", type=int, default=1, help="of status, memory and scale")
    p.add_argument("--files", type=int, default=10000)
    p.add_argument("--file-kib", type=int, default=4)
    p.add_argument("--workers", type=lambda s: [int(x) for x in s.split(",")], default=[3, 9])
    p.add_argument("--big-mib", type=int, default=100)
    p.add_argument("--delay-ms", type=int, default=5)
    p.add_argument("--timeout", type=int, default=1800)
    p.add_argument("--dir", default=None)
    args = p.parse_args(argv)
    if not args.binary:
        args.binary = ["velm=" + os.path.join(sb.ROOT, "build-release", "velmsyncd")]
    args.binary = [tuple(b.split("=", 1)) if "=" in b else (b, b) for b in args.binary]
    return args


def main(argv):
    args = parse(argv)
    tmp = tempfile.mkdtemp(prefix="velm-latency-", dir=args.dir)
    bench = Bench(args, tmp)
    try:
        for row in args.rows:
            # edit and pull make their rounds inside one daemon's run.
            repeat = {"resume": args.rounds, "edit": 1, "big": 1, "pull": 1}.get(row, args.tree_rounds)
            for _ in range(repeat):
                for name, binary in args.binary:
                    getattr(bench, "row_" + row)(name, os.path.abspath(binary))
        bench.report()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
