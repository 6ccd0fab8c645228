#!/usr/bin/env python3
"""Runs download_bench and stream_bench's BM_BinaryThroughStream side by side, alternating,
and prints each ratio's min, median and max over the rounds:

    transfer phase (1 GiB)        / BM_BinaryThroughStream      goal >= 0.8
    whole download (1 GiB)        / transfer + verify (1 GiB)   goal >= 0.8
    patch: bytes received         / rdiff's delta size          goal  = 1.0
    rebuild: engine rate          / `rdiff patch` rate          goal >= 1.0 (rebuild alone; the
                                                                download's pass adds MD4 and
                                                                signature, shown too)
    patched download (1 GiB) rate / `rdiff patch` rate          (the whole download, shown)
    recycle restore (1 GiB) rate  / one hash pass rate          goal >= 0.9
and the peak resident memory above idle of a whole download at 256 MiB and 1 GiB (goal: at
most 32 MiB, the same at both sizes).

    VELM_SOURCE_DIR=. python3 bench/download_ratios.py [build-release] [rounds]
"""

import os
import sys

from bench_common import run, spread


def pick(results, *parts):
    for name, b in results.items():
        if all(p in name for p in parts):
            if "error_occurred" in b and b["error_occurred"]:
                raise SystemExit("%s: %s" % (name, b.get("error_message")))
            return b
    raise SystemExit("no result for %s" % (parts,))


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build-release"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    download = os.path.join(build, "bench", "download_bench")
    stream = os.path.join(build, "bench", "stream_bench")
    ratios = {k: [] for k in ("transfer/stream", "whole/(transfer+verify)", "patch bytes/rdiff delta",
                              "rebuild engine/rdiff patch", "rebuild+MD4+sig/rdiff patch",
                              "patched download/rdiff patch",
                              "restore/hash pass")}
    peaks = {256: [], 1024: []}
    for _ in range(rounds):
        base = next(iter(run(stream, "BM_BinaryThroughStream").values()))["bytes_per_second"]
        small = run(download, "BM_DownloadWhole/mib:256")
        big = run(download, "/mib:1024")
        rate = lambda *p: pick(big, *p)["bytes_per_second"]
        ratios["transfer/stream"].append(rate("BM_Transfer", "verify:0") / base)
        ratios["whole/(transfer+verify)"].append(rate("BM_DownloadWhole") / rate("BM_Transfer", "verify:1"))
        patch = pick(big, "BM_DownloadPatch")
        ratios["patch bytes/rdiff delta"].append(patch["bytes_received"] / patch["rdiff_delta_bytes"])
        ratios["rebuild engine/rdiff patch"].append(rate("BM_Rebuild", "rdiff:2") / rate("BM_Rebuild", "rdiff:1"))
        ratios["rebuild+MD4+sig/rdiff patch"].append(rate("BM_Rebuild", "rdiff:0") / rate("BM_Rebuild", "rdiff:1"))
        ratios["patched download/rdiff patch"].append(patch["bytes_per_second"] / rate("BM_Rebuild", "rdiff:1"))
        restore = pick(big, "BM_RecycleRestore", "hash_pass:0")
        if restore["requests_sent"] != 0:
            raise SystemExit("the recycle restore sent a request")
        ratios["restore/hash pass"].append(restore["bytes_per_second"] / rate("BM_RecycleRestore", "hash_pass:1"))
        peaks[256].append(pick(small, "BM_DownloadWhole")["peak_rss_above_idle"] / (1 << 20))
        peaks[1024].append(pick(big, "BM_DownloadWhole")["peak_rss_above_idle"] / (1 << 20))
    for name, values in ratios.items():
        print("%-28s %s" % (name, spread(values)))
    for size, values in peaks.items():
        print("peak RSS above idle, %4d MiB: %s MiB" % (size, spread(values)))


if __name__ == "__main__":
    main()
