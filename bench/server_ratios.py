#!/usr/bin/env python3
"""Runs the reference server's 1 GiB transfers (server_bench) and BM_BinaryThroughStream
(stream_bench) side by side, alternating, and prints each ratio's min, median and max (whole
exchanges, and the server's binary transfer alone), then the exchange rates of a kept-alive
connection beside a new connect and greeting each.

    VELM_SOURCE_DIR=. python3 bench/server_ratios.py [build-release] [rounds]
"""

import os
import sys

from bench_common import run, spread


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build-release"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    server = os.path.join(build, "bench", "server_bench")
    stream = os.path.join(build, "bench", "stream_bench")
    ratios = {"receive": [], "send": [], "receive transfer": [], "send transfer": []}
    for _ in range(rounds):
        base = run(stream, "BM_BinaryThroughStream")
        base = next(iter(base.values()))["bytes_per_second"]
        got = run(server, "BM_Server")
        for name, b in got.items():
            way = "receive" if "Receives" in name else "send"
            ratios[way].append(b["bytes_per_second"] / base)
            ratios[way + " transfer"].append(b["transfer_bytes_per_second"] / base)
    for way, values in ratios.items():
        print("server %-16s / BM_BinaryThroughStream: %s" % (way, spread(values)))
    ex = run(server, "BM_Exchange")
    rate = {(("tls:1" in n), ("connect_each:1" in n)): b["items_per_second"] for n, b in ex.items()}
    for tls in (False, True):
        print("%s: kept alive %.0f/s, connect each %.0f/s, reuse %.1fx faster" % (
            "TLS" if tls else "plain", rate[(tls, False)], rate[(tls, True)],
            rate[(tls, False)] / rate[(tls, True)]))


if __name__ == "__main__":
    main()
