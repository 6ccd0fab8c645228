"""A stand-in for the user interface's notification port: listens on 127.0.0.1, takes one
encoded map per connection (the daemon connects, writes one value and closes) and reports
each connection as one JSON line on standard output:

    {"map": <the decoded value, peers.pstream.to_json form>, "raw": "<the bytes in hex>"}

with "error": <text> instead of "map" when the bytes do not decode to exactly one value.
Written from the wire format with peers.pstream alone, never from the daemon's code.

Run as a process (port 0: the kernel picks one, printed first as {"port": n}):

    python3 -m peers.ui_listener [--mode accept|slow|never] [--delay SECONDS] [--backlog N]

  accept  accept every connection at once (the default): one thread takes every pending
          connection as soon as it is queued and reads all of them side by side, so that a
          daemon that notifies a thousand times a second finds the queue (--backlog, default
          4096) never full; the reports still come in the order of the accepts
  slow    sleep --delay seconds before each accept, then read that connection alone
  never   listen but never accept: once the kernel's queue (--backlog, default 0) is full,
          further connects hang until the caller's own time-out

It serves until it is sent SIGTERM or its parent process ends. In-process (pytest):

    with UIListener(mode="accept") as ui:
        ... connect to ui.port ...
        ui.wait_lines(1)     # the report dicts, in accept order

on_record=f calls f(record) for each report as it is added (on the listener's thread).
"""

import argparse
import collections
import json
import os
import selectors
import socket
import sys
import threading
import time

from peers import pstream

READ_TIMEOUT = 10.0   # a connection that sends nothing for this long is reported as failed
BACKLOG = 4096        # the kernel caps it at net.core.somaxconn


class Short(Exception):
    """The bytes so far end before the value does."""


class _PrefixReader(pstream.Reader):
    def read(self, n):
        block = self.source.read(n)
        if len(block) < n:
            raise Short()
        self.consumed += n
        return block


def decode_prefix(data):
    """The value at the start of data and the number of bytes it took; Short when data ends
    inside it, pstream.DecodeError (or UnicodeDecodeError) when it is no value."""
    reader = _PrefixReader(bytes(data))
    value = pstream.Decoder(reader).value()
    return value, reader.consumed


class _Conn:
    """One accepted connection of the event loop."""

    def __init__(self, sock):
        self.sock = sock
        self.data = bytearray()
        self.last = time.monotonic()
        self.record = None     # set once the connection is over
        self.claimed = False   # taken over by _claim: no report
        self.checked = False   # _claim has seen a whole value and let it be


def report(raw):
    """The JSON-able record of one connection's bytes."""
    record = {"raw": raw.hex()}
    try:
        record["map"] = pstream.to_json(pstream.decode(raw))
    except (pstream.DecodeError, UnicodeDecodeError) as e:
        record["error"] = str(e)
    return record


class UIListener:
    def __init__(self, mode="accept", delay=0.5, backlog=None, out=None, on_record=None):
        if mode not in ("accept", "slow", "never"):
            raise ValueError("mode must be accept, slow or never")
        self.mode = mode
        self.delay = delay
        self.out = out
        self.on_record = on_record
        self.lines = []
        self.lock = threading.Lock()
        self.arrived = threading.Condition(self.lock)
        self.closing = False
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog if backlog is not None else (0 if mode == "never" else BACKLOG))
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
        if self.mode == "slow":
            self._slow_loop()
        else:
            self._event_loop()

    def _slow_loop(self):
        while not self.closing:
            time.sleep(self.delay)
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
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
            self._report(b"".join(chunks), error)

    def _event_loop(self):
        sel = selectors.DefaultSelector()
        queue = collections.deque()  # connections in accept order, not reported yet
        try:
            self.sock.setblocking(False)
            sel.register(self.sock, selectors.EVENT_READ, None)
        except (OSError, ValueError):
            return
        try:
            while not self.closing:
                try:
                    events = sel.select(0.5)
                except (OSError, ValueError):
                    return
                for key, _ in events:
                    if key.data is None:
                        if not self._accept_all(sel, queue):
                            return
                    else:
                        self._read(sel, key.data)
                now = time.monotonic()
                for c in queue:
                    if c.record is None and not c.claimed and now - c.last > READ_TIMEOUT:
                        self._finish(sel, c, "receive: timed out")
                while queue and (queue[0].claimed or queue[0].record is not None):
                    c = queue.popleft()
                    if not c.claimed:
                        self._add(c.record)
        finally:
            for c in queue:
                if not c.claimed and c.record is None:
                    c.sock.close()
            sel.close()

    def _accept_all(self, sel, queue):
        """Takes every queued connection; False once the listening socket is gone."""
        while True:
            try:
                conn, _ = self.sock.accept()
            except (BlockingIOError, InterruptedError):
                return True
            except OSError:
                return False
            conn.setblocking(False)
            c = _Conn(conn)
            sel.register(conn, selectors.EVENT_READ, c)
            queue.append(c)

    def _read(self, sel, c):
        try:
            block = c.sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError as e:
            self._finish(sel, c, "receive: %s" % e)
            return
        if not block:
            self._finish(sel, c, None)
            return
        c.data += block
        c.last = time.monotonic()
        if not c.checked and self._claim(c):
            sel.unregister(c.sock)
            c.claimed = True

    def _finish(self, sel, c, error):
        sel.unregister(c.sock)
        c.sock.close()
        record = report(bytes(c.data))
        if error is not None:
            record.pop("map", None)
            record["error"] = error
        c.record = record

    def _claim(self, c):
        """Whether the connection is taken over (never reported) now that c.data has grown;
        a subclass sets c.checked once it has seen enough to let the connection be."""
        c.checked = True
        return False

    def _report(self, raw, error):
        record = report(raw)
        if error is not None:
            record.pop("map", None)
            record["error"] = error
        self._add(record)

    def _add(self, record):
        with self.arrived:
            self.lines.append(record)
            if self.out is not None:
                self.out.write(json.dumps(record, sort_keys=True) + "\n")
                self.out.flush()
            self.arrived.notify_all()
        if self.on_record is not None:
            self.on_record(record)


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
