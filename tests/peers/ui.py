"""The user interface as the daemon sees it, written from the control protocol alone (never
from the daemon's code), on peers.pstream and peers.ui_listener.

Control protocol, all on 127.0.0.1, every message one encoded map:
  greeting      the daemon connects to the UI's port and sends {"daemon_port": n}; it reads
                nothing back and keeps the connection open, idle, until it shuts down
  order         the UI connects to the daemon's port and sends one order map; the daemon
                answers one reply map and closes ("stop": no reply, only the close)
  notification  the daemon connects to the UI's notification port, sends one map
                {"notify": ..., ...} and closes

In-process (pytest):

    with UI() as ui:                       # bound before the daemon starts
        start the daemon with ui.port ...
        port = ui.daemon_port()            # waits for the greeting
        raw = order(port, {"action": "link"})
        reply = pstream.decode(raw)
        ui.wait_lines(1)                   # notifications, peers.ui_listener's records
        ui.wait_greeting_closed()          # the daemon shut down

order() sends the order and nothing after it: the daemon closes an order connection with a
one-second linger, and unread bytes at that close would reset the connection and could
destroy the reply.

As a process (the kernel picks the port, printed first):

    python3 -m peers.ui [--orders FILE]

prints JSON lines: {"port": P}, {"daemon_port": n} once greeted, for each order of FILE (one
JSON value per line, peers.pstream.from_json form) {"order", "reply", "raw"}, every
notification as peers.ui_listener does, and {"greeting_closed": true} at the daemon's end.
"""

import argparse
import json
import os
import socket
import sys
import threading
import time

from peers import pstream, ui_listener

ORDER_TIMEOUT = 120.0  # a pause or a connection reload may answer late


class _Recording:
    """A socket's reading side that keeps every byte it delivered."""

    def __init__(self, conn):
        self.conn = conn
        self.data = bytearray()

    def read(self, n):
        block = self.conn.recv(n)
        self.data += block
        return block


def _read_to_end(conn):
    chunks = []
    while True:
        block = conn.recv(65536)
        if not block:
            return b"".join(chunks)
        chunks.append(block)


class UI(ui_listener.UIListener):
    """The UI's listening port: holds the greeting connection and queues the notifications
    (self.lines, peers.ui_listener's records)."""

    def __init__(self, out=None):
        super().__init__(mode="accept", out=out)
        self.greeting = None        # the decoded greeting map
        self.greeting_raw = None    # its bytes
        self.after_greeting = b""   # anything the daemon sent after it (it should send nothing)
        self.greeted = threading.Event()
        self.greeting_closed = threading.Event()
        self.greetings = 0

    def daemon_port(self, timeout=10.0):
        if not self.greeted.wait(timeout):
            raise TimeoutError("no greeting within %.1f s" % timeout)
        return self.greeting["daemon_port"]

    def wait_greeting_closed(self, timeout=10.0):
        return self.greeting_closed.wait(timeout)

    def _serve(self, conn):
        conn.settimeout(ui_listener.READ_TIMEOUT)
        rec = _Recording(conn)
        first = None
        try:
            first = pstream.Decoder(pstream.Reader(rec)).value()
        except (pstream.DecodeError, UnicodeDecodeError, OSError):
            pass
        if isinstance(first, dict) and set(first) == {"daemon_port"}:
            self.greetings += 1
            self.greeting_raw = bytes(rec.data)
            self.greeting = first
            self.greeted.set()
            self._emit({"daemon_port": first["daemon_port"]})
            threading.Thread(target=self._hold_greeting, args=(conn,), daemon=True).start()
            return
        try:
            rest = _read_to_end(conn)
            error = None
        except OSError as e:
            rest, error = b"", "receive: %s" % e
        finally:
            conn.close()
        record = ui_listener.report(bytes(rec.data) + rest)
        if error is not None:
            record.pop("map", None)
            record["error"] = error
        with self.arrived:
            self.lines.append(record)
            if self.out is not None:
                self.out.write(json.dumps(record, sort_keys=True) + "\n")
                self.out.flush()
            self.arrived.notify_all()

    def _hold_greeting(self, conn):
        conn.settimeout(None)
        try:
            self.after_greeting = _read_to_end(conn)
        except OSError:
            pass
        finally:
            conn.close()
        self.greeting_closed.set()

    def _emit(self, obj):
        if self.out is not None:
            with self.lock:
                self.out.write(json.dumps(obj, sort_keys=True) + "\n")
                self.out.flush()


def order(port, value, timeout=ORDER_TIMEOUT, raw=None):
    """Sends one order (the encoded value, or the given raw bytes) and returns every byte the
    daemon wrote before it closed: the encoded reply, or b"" when it closed without one."""
    data = raw if raw is not None else pstream.encode(value)
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        return _read_to_end(s)


def order_map(port, value, timeout=ORDER_TIMEOUT):
    """The decoded reply of one order, or None when the daemon closed without one."""
    raw = order(port, value, timeout)
    return pstream.decode(raw) if raw else None


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--orders", help="a file of orders, one JSON value per line")
    parser.add_argument("--greeting-timeout", type=float, default=30.0)
    args = parser.parse_args(argv)
    ui = UI(out=sys.stdout)
    ui._emit({"port": ui.port})
    ui.start()
    try:
        port = ui.daemon_port(args.greeting_timeout)
        if args.orders:
            with open(args.orders) as f:
                for line in f:
                    if not line.strip():
                        continue
                    value = json.loads(line)
                    raw = order(port, pstream.from_json(value))
                    reply = pstream.to_json(pstream.decode(raw)) if raw else None
                    ui._emit({"order": value, "reply": reply, "raw": raw.hex()})
        parent = os.getppid()
        while not ui.greeting_closed.wait(0.5) and os.getppid() == parent:
            pass
        if ui.greeting_closed.is_set():
            ui._emit({"greeting_closed": True})
    except (TimeoutError, OSError, pstream.DecodeError) as e:
        print(json.dumps({"error": str(e)}), file=sys.stderr, flush=True)
        return 1
    except KeyboardInterrupt:
        pass
    finally:
        ui.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
