"""A scripted storage server for tests: accepts framed requests (8-byte header, one encoded
map) on 127.0.0.1, records each one, and answers with the reply maps its script names.

Used from Python:

    with StorageServer(script) as server:
        ... connect to server.port ...
        server.requests          # Request records, in arrival order

and from the C++ tests as a process:

    python3 -m peers.storage_server [--script FILE] [--record FILE] [--store DIR]

which prints {"port": <n>} on its first line and serves until its standard input closes.

A script is a dict (or a JSON file of one):

    {"rules": [{"action": "upload", "cmd": 23, "replies": [<reply>, ...], "close": false}],
     "default": [<reply>, ...]}

A rule matches when each of its given "action" (the request's "action" member) and "cmd"
agrees; the first matching rule answers, else "default" (no default: no answer). Replies are
in the JSON form of peers.pstream.from_json ({"$file": path, "offset", "length"} for a binary
region, {"$raw": hex} for raw bytes, {"$pairs": [...]} for ordered members). "close": true
drops the connection after the replies.

Built-in actions, answered before the rules:
  "echo": replies {"hex": <the request map's bytes in hex>, "json": <the decoded request as
          JSON text>, "value": <the request's "value" member, re-encoded>}
  "raw":  replies with the bytes of the request's "hex" member exactly as given.

Later tests add handlers with StorageServer.handlers[action] = fn(server, request) -> list of
replies (or None to fall through to the rules).
"""

import argparse
import json
import os
import socket
import sys
import threading

from peers import pstream

IO_TIMEOUT = 60.0


class Request:
    def __init__(self, magic, version, cmd, length, header_raw):
        self.magic = magic
        self.version = version
        self.cmd = cmd
        self.length = length
        self.header_raw = header_raw
        self.value = None
        self.payload = None   # the encoded map's bytes, when small enough to keep
        self.error = None     # a decode failure, as text

    def action(self):
        return self.value.get("action") if isinstance(self.value, dict) else None

    def to_json(self):
        return {
            "magic": self.magic, "version": self.version, "cmd": self.cmd,
            "length": self.length, "header_hex": self.header_raw.hex(),
            "payload_hex": self.payload.hex() if self.payload is not None else None,
            "request": pstream.to_json(self.value), "error": self.error,
        }


class _Tee:
    """A read stream that keeps a copy of what it hands out, up to a limit."""

    LIMIT = 1 << 20

    def __init__(self, source):
        self.source = source
        self.copy = bytearray()
        self.overflow = False

    def read(self, n):
        data = self.source.read(n)
        if not self.overflow:
            if len(self.copy) + len(data) > self.LIMIT:
                self.overflow = True
                self.copy = bytearray()
            else:
                self.copy += data
        return data


class StorageServer:
    def __init__(self, script=None, store_dir=None, record_path=None):
        self.script = script or {}
        self.store_dir = store_dir
        self.record_path = record_path
        self.requests = []
        self.handlers = {"echo": _echo, "raw": _raw}
        self.lock = threading.Lock()
        self.arrived = threading.Condition(self.lock)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.closing = False
        self.threads = []
        self.acceptor = threading.Thread(target=self._accept_loop, daemon=True)

    def start(self):
        self.acceptor.start()
        return self

    def close(self):
        self.closing = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.acceptor.join(timeout=5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    def wait_requests(self, count, timeout=10.0):
        """Waits until `count` requests have arrived; returns them (raises on time-out)."""
        with self.arrived:
            if not self.arrived.wait_for(lambda: len(self.requests) >= count, timeout):
                raise TimeoutError("%d of %d requests arrived" % (len(self.requests), count))
            return list(self.requests)

    # ---- serving ----

    def _accept_loop(self):
        while not self.closing:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            t.start()
            self.threads.append(t)

    def _serve(self, conn):
        conn.settimeout(IO_TIMEOUT)
        rfile = conn.makefile("rb")
        wfile = conn.makefile("wb")
        try:
            while True:
                first = rfile.read(1)
                if not first:
                    return  # the client closed between requests
                raw = first + pstream.Reader(rfile).read(7)
                magic, version, cmd, length = pstream.HEADER.unpack(raw)
                request = Request(magic, version, cmd, length, raw)
                close_after = False
                if magic != pstream.MAGIC:
                    request.error = "bad magic 0x%08x" % magic
                    close_after = True
                else:
                    tee = _Tee(rfile)
                    try:
                        request.value = pstream.Decoder(
                            pstream.Reader(tee), store_dir=self.store_dir).value()
                        if not tee.overflow:
                            request.payload = bytes(tee.copy)
                    except pstream.DecodeError as e:
                        request.error = str(e)
                        close_after = True
                self._record(request)
                if close_after:
                    return
                replies, close_after = self._answer(request)
                for reply in replies:
                    pstream.encode_to(wfile, reply)
                wfile.flush()
                if close_after:
                    return
        except (OSError, pstream.DecodeError, ValueError):
            return
        finally:
            for f in (wfile, rfile):
                try:
                    f.close()
                except OSError:
                    pass
            conn.close()

    def _record(self, request):
        with self.arrived:
            self.requests.append(request)
            if self.record_path:
                with open(self.record_path, "a") as f:
                    f.write(json.dumps(request.to_json()) + "\n")
            self.arrived.notify_all()

    def _answer(self, request):
        handler = self.handlers.get(request.action())
        if handler is not None:
            replies = handler(self, request)
            if replies is not None:
                return replies, False
        for rule in self.script.get("rules", []):
            if "action" in rule and rule["action"] != request.action():
                continue
            if "cmd" in rule and rule["cmd"] != request.cmd:
                continue
            return [pstream.from_json(r) for r in rule.get("replies", [])], rule.get("close", False)
        return [pstream.from_json(r) for r in self.script.get("default", [])], False


def _echo(server, request):
    return [{
        "hex": (request.payload or b"").hex(),
        "json": json.dumps(pstream.to_json(request.value), sort_keys=True),
        "value": request.value.get("value"),
    }]


def _raw(server, request):
    return [pstream.Raw(bytes.fromhex(request.value.get("hex", "")))]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--script", help="JSON file with the reply script")
    parser.add_argument("--record", help="append each request to this file as a JSON line")
    parser.add_argument("--store", help="folder for received binary values")
    args = parser.parse_args(argv)
    script = None
    if args.script:
        with open(args.script) as f:
            script = json.load(f)
    server = StorageServer(script, store_dir=args.store, record_path=args.record).start()
    print(json.dumps({"port": server.port}), flush=True)
    try:
        sys.stdin.read()  # serve until the test closes our input
    except KeyboardInterrupt:
        pass
    server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
