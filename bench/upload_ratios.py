#!/usr/bin/env python3
"""Runs the upload benchmarks (upload_bench) beside BM_BinaryThroughStream (stream_bench) and
`rsync -r` to an rsync daemon on 127.0.0.1, alternating, one benchmark per process, and prints
each ratio's min, median and max:

- a new 1 GiB file: the transfer phase against the stream's rate (goal >= 0.8), the whole
  upload against the hash-and-signature pass and the stream back to back (goal >= 0.8);
- a 1 MiB edit of a 256 MiB and a 1 GiB file: bytes sent over `rdiff delta` (goal <= 1.05),
  and the peak resident memory above idle;
- 10,000 files of 4 KiB by two workers against `rsync -r` of the same tree (goal >= 1).

    VELM_SOURCE_DIR=. python3 bench/upload_ratios.py [build-release] [rounds]
"""

import os
import socket
import subprocess
import sys
import tempfile
import time

from bench_common import run, spread


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def rsync_seconds(files=10000):
    """Seconds of `rsync -r` of 10,000 distinct 4 KiB files to a daemon on 127.0.0.1."""
    with tempfile.TemporaryDirectory() as d:
        src, dst = os.path.join(d, "src"), os.path.join(d, "dst")
        os.makedirs(src)
        os.makedirs(dst)
        for i in range(files):
            with open(os.path.join(src, "f%d" % i), "wb") as f:
                f.write(os.urandom(4096))
        port = free_port()
        conf = os.path.join(d, "rsyncd.conf")
        with open(conf, "w") as f:
            f.write("use chroot = no\nuid = %d\ngid = %d\n[bench]\npath = %s\nread only = no\n"
                    % (os.getuid(), os.getgid(), dst))
        daemon = subprocess.Popen(["rsync", "--daemon", "--no-detach", "--address=127.0.0.1",
                                   "--port=%d" % port, "--config=" + conf])
        try:
            time.sleep(0.5)
            start = time.monotonic()
            subprocess.run(["rsync", "-r", src + "/", "rsync://127.0.0.1:%d/bench/" % port],
                           check=True)
            return time.monotonic() - start
        finally:
            daemon.terminate()
            daemon.wait()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build-release"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    upload = os.path.join(build, "bench", "upload_bench")
    stream = os.path.join(build, "bench", "stream_bench")
    r = {k: [] for k in ("transfer/stream", "upload/(hash+stream)", "sent/rdiff 256 MiB",
                         "sent/rdiff 1 GiB", "rss 256 MiB", "rss 1 GiB", "rss new 1 GiB",
                         "small files rsync/ours")}
    for _ in range(rounds):
        s = next(iter(run(stream, "BM_BinaryThroughStream").values()))["bytes_per_second"]
        h = next(iter(run(upload, "BM_HashAndSignaturePass").values()))["bytes_per_second"]
        u = next(iter(run(upload, "BM_UploadNewGiB").values()))
        r["transfer/stream"].append(u["transfer_bytes_per_second"] / s)
        back_to_back = 1.0 / (1.0 / h + 1.0 / s)
        r["upload/(hash+stream)"].append(u["bytes_per_second"] / back_to_back)
        r["rss new 1 GiB"].append(u["maxrss_above_idle_mib"])
        for size, label in ((256, "256 MiB"), (1024, "1 GiB")):
            e = next(iter(run(upload, "BM_UploadGiBEdit1MiB/%d" % size).values()))
            r["sent/rdiff " + label].append(e["sent_over_rdiff"])
            r["rss " + label].append(e["maxrss_above_idle_mib"])
        ours = next(iter(run(upload, "BM_UploadSmallFiles").values()))["real_time"] / 1000.0
        r["small files rsync/ours"].append(rsync_seconds() / ours)
        for name, values in r.items():
            print("%-24s %s" % (name, spread(values)), flush=True)
        print(flush=True)


if __name__ == "__main__":
    main()
