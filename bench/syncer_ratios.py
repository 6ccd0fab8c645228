#!/usr/bin/env python3
"""Runs the server-event puller's pull and filing of a 10,000-entry change list
(syncer_bench BM_PullAndFile, and BM_PullOnly without the filing) beside
BM_DecodeChangeList (stream_bench), alternating, and prints the min, median and max of each
time ratio and the peak memory per entry of one pull.

    VELM_SOURCE_DIR=. python3 bench/syncer_ratios.py [build-release] [rounds]
"""

import os
import sys

from bench_common import run, spread


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build-release"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    syncer = os.path.join(build, "bench", "syncer_bench")
    stream = os.path.join(build, "bench", "stream_bench")
    ratios = {"BM_PullAndFile": [], "BM_PullOnly": []}
    peaks = []
    for _ in range(rounds):
        base = next(iter(run(stream, "BM_DecodeChangeList").values()))["real_time"]
        got = run(syncer, "BM_Pull")
        for name, b in got.items():
            ratios[name].append(b["real_time"] / base)
            if "peak_bytes_per_entry" in b:
                peaks.append(b["peak_bytes_per_entry"])
    for name, values in ratios.items():
        print("%-15s / BM_DecodeChangeList: %s" % (name, spread(values)))
    print("peak bytes per entry of one pull and filing: %s" % spread(peaks))


if __name__ == "__main__":
    main()
