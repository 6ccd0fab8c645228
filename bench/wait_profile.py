#!/usr/bin/env python3
"""What the daemon's busiest threads wait for while a command runs; by hand, never by CI.

    python3 bench/wait_profile.py [--comm velmsyncd] [--threads 3] [--per N] -- COMMAND ...

The command runs under `perf sched record -g` (perf from Debian's linux-perf package; root,
or kernel.perf_event_paranoid at most 1). Then, for each of the threads named --comm with the
most time on a CPU, within its busy window (of the stretches of its work that no wait longer
than --gap-ms parts, the one with the most time on a CPU: one row's initial sync, without the
idle waits around it or the restart after it):
  - its time on a CPU, and its time runnable but waiting for one;
  - its time off a CPU, by what it waited in, as the kernel's call chain at each switch says:
      poll        poll or select on a socket: a peer's reply (the server, the user interface)
      futex       a lock, or a wait for work or for a flush
      disk        a wait for the disk: a flush, a page or a buffer under write-back, a read
      rwsem       a folder's or an inode's lock held by another thread
      other       anything else (page faults, sleeps)
  - the call chains that waited longest.
--per N divides every figure by N as well (N files: the cost per file).

For instance, the worker threads of one initial sync of 10,000 small files:
    python3 bench/wait_profile.py --threads 2 --per 5000 -- \\
        python3 bench/sync_bench.py --rows small:up --runs 1 --tools velm --graveyard /tmp/g
(two workers: each carries about 5,000 of the files). A worker that waits in poll for about as
long as it runs is bounded by the server's reply time as much as by its own work. Profile no
sooner than six minutes after a large deletion (see sync_bench.py on the file system's freed
inodes): every file the workers create would then cost CPU in the kernel's recently_deleted.
"""

import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile

LINE = re.compile(r"\s*([\d.]+)\s+\[\d+\]\s+(\S+)\[(\d+)(?:/\d+)?\]\s+([\d.]+)\s+([\d.]+)\s+"
                  r"([\d.]+)\s*(.*)")

# (class, a frame that puts a switch in it), looked for in this order.
CLASSES = (
    ("poll", ("do_sys_poll", "do_select", "core_sys_select", "ep_poll", "sk_wait_data")),
    ("futex", ("futex_wait",)),
    ("disk", ("io_schedule", "folio_wait", "wait_on_bit", "wait_for_common_io", "jbd2")),
    ("rwsem", ("rwsem_down",)),
)


def classify(chain):
    for name, frames in CLASSES:
        if any(f in frame for f in frames for frame in chain):
            return name
    return "other"


def switches(data, comm):
    """{tid: [(time s, wait ms, sched delay ms, run ms, chain)]} of comm's threads, in order."""
    out = subprocess.run(["perf", "sched", "timehist", "-i", data, "-g", "--max-stack", "12"],
                         check=True, capture_output=True, text=True).stdout
    by_tid = collections.defaultdict(list)
    for line in out.splitlines():
        m = LINE.match(line)
        if not m or m.group(2) != comm:
            continue
        t, _, tid, wait, delay, run, chain = m.groups()
        frames = [f for f in chain.split(" <- ") if f and f != "[unknown]"]
        by_tid[tid].append((float(t), float(wait), float(delay), float(run), frames))
    return by_tid


def window(rows, gap_ms):
    """The indices [a, b] of the stretch of switches with the most run time, stretches parted by
    waits off a CPU longer than gap_ms (an idle thread between two rows of work)."""
    best, best_run = (0, len(rows) - 1), -1.0
    start, run = 0, 0.0
    for i in range(1, len(rows) + 1):
        if i == len(rows) or rows[i][1] > gap_ms:
            if run > best_run:
                best, best_run = (start, i - 1), run
            start, run = i, 0.0
        else:
            run += rows[i][3]
    return best


def report(tid, rows, per, chains, gap_ms):
    a, b = window(rows, gap_ms)
    span = rows[b][0] - rows[a][0]
    run = sum(r[3] for r in rows[a + 1:b + 1]) / 1000
    delay = sum(r[2] for r in rows[a + 1:b + 1]) / 1000
    waited = collections.Counter()
    count = collections.Counter()
    by_chain = collections.Counter()
    chain_count = collections.Counter()
    # A line's wait is the time off a CPU before it ran; the chain that led there is the
    # previous line's (where the thread last left a CPU).
    for i in range(a, b):
        frames = rows[i][4]
        wait = rows[i + 1][1] / 1000
        kind = classify(frames)
        waited[kind] += wait
        count[kind] += 1
        key = " <- ".join(frames[:4])
        by_chain[key] += wait
        chain_count[key] += 1

    def share(s):
        text = "%7.3f s %5.1f %%" % (s, 100 * s / span if span else 0)
        return text + ("  %7.3f ms each of --per" % (1000 * s / per) if per else "")

    print("thread %s: busy window %.3f s" % (tid, span))
    print("  on a CPU          %s" % share(run))
    print("  waiting for a CPU %s" % share(delay))
    for kind, _ in CLASSES + (("other", ()),):
        if count[kind]:
            print("  off, %-12s %s  (%d waits, %.3f ms each)"
                  % (kind, share(waited[kind]), count[kind], 1000 * waited[kind] / count[kind]))
    for key, s in by_chain.most_common(chains):
        print("    %8.1f ms %7d  %s" % (1000 * s, chain_count[key], key[:150]))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog=__doc__[__doc__.index("\n"):])
    p.add_argument("--comm", default="velmsyncd", help="the threads' command name")
    p.add_argument("--threads", type=int, default=3, help="how many of the busiest threads")
    p.add_argument("--per", type=float, default=0, help="divide the figures by this as well")
    p.add_argument("--chains", type=int, default=5, help="call chains shown per thread")
    p.add_argument("--gap-ms", type=float, default=100,
                   help="a wait longer than this parts two stretches of work (default 100)")
    p.add_argument("--data", help="where perf's record goes (default: a temporary file)")
    p.add_argument("command", nargs=argparse.REMAINDER)
    args = p.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        p.error("no command to run")
    with tempfile.TemporaryDirectory() as tmp:
        data = args.data or os.path.join(tmp, "sched.data")
        try:
            rc = subprocess.run(["perf", "sched", "record", "-g", "-o", data, "--"] + command,
                                stdout=sys.stderr).returncode
        except FileNotFoundError:
            sys.exit("wait_profile: perf is not installed (Debian: apt-get install linux-perf)")
        if rc != 0:
            sys.exit("wait_profile: the command (or perf) ended with %d" % rc)
        by_tid = switches(data, args.comm)
        if not by_tid:
            sys.exit("wait_profile: no thread named %s ran" % args.comm)
        busiest = sorted(by_tid, key=lambda t: -sum(r[3] for r in by_tid[t]))
        for tid in busiest[:args.threads]:
            report(tid, by_tid[tid], args.per, args.chains, args.gap_ms)


if __name__ == "__main__":
    main()
