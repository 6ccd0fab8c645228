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

As a process:

    python3 -m peers.ui [--port P] [--orders FILE]

listens at P (default: a port the kernel picks) and prints JSON lines: {"port": P},
{"daemon_port": n} once greeted, for each order of FILE (one JSON value per line,
peers.pstream.from_json form) {"order", "reply", "raw"}, every notification as
peers.ui_listener does, and {"greeting_closed": true} at the daemon's end.

    python3 -m peers.ui --to DAEMON_PORT --send '{"action": "get_status"}'

sends one order and prints the reply as one JSON line (null for none, as after "stop").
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

    def __init__(self, out=None, port=0, on_record=None):
        super().__init__(mode="accept", out=out, on_record=on_record)
        if port:
            # A port given by the user: bound instead of the kernel's choice.
            self.sock.close()
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.sock.bind(("127.0.0.1", port))
            self.sock.listen(ui_listener.BACKLOG)
            self.port = port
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

    def _claim(self, c):
        """Takes the greeting connection over: its first value is {"daemon_port": n}, and the
        daemon keeps it open, idle, until it shuts down."""
        try:
            first, used = ui_listener.decode_prefix(c.data)
        except ui_listener.Short:
            return False
        except (pstream.DecodeError, UnicodeDecodeError):
            c.checked = True  # reported as it is once the daemon closes
            return False
        c.checked = True
        if not (isinstance(first, dict) and set(first) == {"daemon_port"}):
            return False
        self.greetings += 1
        self.greeting_raw = bytes(c.data[:used])
        self.after_greeting = bytes(c.data[used:])
        self.greeting = first
        self.greeted.set()
        self._emit({"daemon_port": first["daemon_port"]})
        threading.Thread(target=self._hold_greeting, args=(c.sock,), daemon=True).start()
        return True

    def _hold_greeting(self, conn):
        conn.setblocking(True)
        try:
            self.after_greeting += _read_to_end(conn)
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
    parser.add_argument("--port", type=int, default=0,
                        help="the port to listen at (default: one the kernel picks)")
    parser.add_argument("--orders", help="a file of orders, one JSON value per line")
    parser.add_argument("--greeting-timeout", type=float, default=30.0)
    parser.add_argument("--to", type=int, metavar="DAEMON_PORT",
                        help="only send the order of --send to the daemon at this port")
    parser.add_argument("--send", metavar="ORDER", help="one order as JSON, with --to")
    args = parser.parse_args(argv)
    if (args.to is None) != (args.send is None):
        parser.error("--to and --send go together")
    if args.send is not None:
        return send_one(args.to, args.send)
    try:
        ui = UI(out=sys.stdout, port=args.port)
    except OSError as e:
        print(json.dumps({"error": "port %d: %s" % (args.port, e)}), file=sys.stderr,
              flush=True)
        return 1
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


def send_one(port, text):
    """--to PORT --send ORDER: prints the reply as one JSON line (null when the daemon closed
    without one, as after "stop")."""
    try:
        value = json.loads(text)
        raw = order(port, pstream.from_json(value))
        reply = pstream.to_json(pstream.decode(raw)) if raw else None
    except (ValueError, OSError, pstream.DecodeError) as e:
        print(json.dumps({"error": str(e)}), file=sys.stderr, flush=True)
        return 1
    print(json.dumps(reply), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
