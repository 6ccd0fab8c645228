"""A stand-in for the user interface's notification port: listens on 127.0.0.1, takes one
encoded map per connection (the daemon connects, writes one value and closes) and reports
each connection as one JSON line on standard output:

    {"map": <the decoded value, peers.pstream.to_json form>, "raw": "<the bytes in hex>"}

with "error": <text> instead of "map" when the bytes do not decode to exactly one value.
Written from the wire format with peers.pstream alone, never from the daemon's code.

Run as a process (port 0: the kernel picks one, printed first as {"port": n}):

    python3 -m peers.ui_listener [--mode accept|slow|never] [--delay SECONDS] [--backlog N]

  accept  accept every connection at once (the default)
  slow    sleep --delay seconds before each accept
  never   listen but never accept: once the kernel's queue (--backlog, default 0) is full,
          further connects hang until the caller's own time-out

It serves until it is sent SIGTERM or its parent process ends. In-process (pytest):

    with UIListener(mode="accept") as ui:
        ... connect to ui.port ...
        ui.wait_lines(1)     # the report dicts, in accept order
"""

import argparse
import json
import os
import socket
import sys
import threading
import time

from peers import pstream

READ_TIMEOUT = 10.0


def report(raw):
    """The JSON-able record of one connection's bytes."""
    record = {"raw": raw.hex()}
    try:
        record["map"] = pstream.to_json(pstream.decode(raw))
    except (pstream.DecodeError, UnicodeDecodeError) as e:
        record["error"] = str(e)
    return record


class UIListener:
    def __init__(self, mode="accept", delay=0.5, backlog=None, out=None):
        if mode not in ("accept", "slow", "never"):
            raise ValueError("mode must be accept, slow or never")
        self.mode = mode
        self.delay = delay
        self.out = out
        self.lines = []
        self.lock = threading.Lock()
        self.arrived = threading.Condition(self.lock)
        self.closing = False
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog if backlog is not None else (0 if mode == "never" else 128))
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._accept_loop, daemon=True)

    def start(self):
        if self.mode != "never":
            self.thread.start()
        return self

    def close(self):
        self.closing = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        if self.thread.is_alive():
            self.thread.join(timeout=5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    def wait_lines(self, count, timeout=10.0):
        with self.arrived:
            if not self.arrived.wait_for(lambda: len(self.lines) >= count, timeout):
                raise TimeoutError("%d of %d reports arrived" % (len(self.lines), count))
            return list(self.lines)

    def _accept_loop(self):
        while not self.closing:
            if self.mode == "slow":
                time.sleep(self.delay)
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            # One connection at a time, so that reports keep the order of the connects.
            self._serve(conn)

    def _serve(self, conn):
        conn.settimeout(READ_TIMEOUT)
        chunks = []
        error = None
        try:
            while True:
                block = conn.recv(65536)
                if not block:
                    break
                chunks.append(block)
        except OSError as e:
            error = "receive: %s" % e
        finally:
            conn.close()
        record = report(b"".join(chunks))
        if error is not None:
            record.pop("map", None)
            record["error"] = error
        with self.arrived:
            self.lines.append(record)
            if self.out is not None:
                self.out.write(json.dumps(record, sort_keys=True) + "\n")
                self.out.flush()
            self.arrived.notify_all()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--mode", default="accept", choices=("accept", "slow", "never"))
    parser.add_argument("--delay", type=float, default=0.5, help="seconds before each accept (slow)")
    parser.add_argument("--backlog", type=int, default=None, help="listen queue length")
    args = parser.parse_args(argv)
    listener = UIListener(args.mode, args.delay, args.backlog, out=sys.stdout)
    print(json.dumps({"port": listener.port}), flush=True)
    listener.start()
    parent = os.getppid()
    try:
        while os.getppid() == parent:  # a test that died leaves no listener behind
            time.sleep(0.5)
    except KeyboardInterrupt:
        pass
    listener.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
