"""The reference storage server of the tests: framed requests (8-byte header, one encoded
map) on 127.0.0.1, written from the wire format alone.

Two layers:

1. Scripted replies (always on). A script is a dict (or a JSON file of one):

       {"rules": [{"action": "upload", "cmd": 23, "replies": [<reply>, ...], "close": false}],
        "default": [<reply>, ...]}

   A rule matches when each of its given "action" (the request's "action" member) and "cmd"
   agrees; the first matching rule answers, else "default" (no default: no answer). Replies
   are in the JSON form of peers.pstream.from_json. "close": true drops the connection after
   the replies. Built-in actions "echo" (replies {"hex", "json", "value"} of the request) and
   "raw" (replies the bytes of the request's "hex") answer before the rules.

2. The reference server (with a store folder, `reference=DIR` / --reference DIR): per view
   a real folder tree (DIR/view-<id>/tree) with every stored version (DIR/view-<id>/
   versions/<sync id>), one sync-id counter and a change list. It answers:
     "encrypt_channel" (22)   {} then TLS (Python ssl; --cert/--key)
     "connect" (14)           {"alive", "server": {"package_version": {"build"}}} ("server"
                              absent with build None); with "do_ssl" TLS after the reply
     "pull_event" (6)         the changes after "sync_id" (filtered by "condition":
                              {"extension"}, {"prefix"}, {"name"} or {"min_size",
                              "max_size"}), "next_sync_id"
     "resume_get_token" (27)  {"resume_token": "t<n>"}
     "resume_get_status" (27) {"file": {"offset": bytes of the upload already on disk}}
     "upload" (23), "resume_upload" (27)
                              a folder, or a file stored only when its MD4 equals
                              "file"."hash" (and its size "file"."size"); "is_delta": the
                              data is an rdiff delta applied with `rdiff patch` to the version
                              the request's "sync_id" names; "refer" + "file_id": a copy of a
                              stored version; "dry_run": {"file": {"file_id"}} from the MD4
                              index (0: unknown). A resumable upload cut short keeps its bytes
                              on disk under its token and resumes at that offset.
     "resume_download" (27)   the version "target_sync_id" names (else the current one),
                              whole, or as `rdiff delta` against `rdiff signature` of the
                              version the request's "sync_id" names; from "file"."offset"
     "remove" (15)            0xA001 when the path is gone, 0xA002 when the request's
                              version is not the current one
   Errors: a wrong session 0x2001, a hostile path (not "/"-rooted, an empty, "." or ".."
   component, NUL) 0x3003, an unknown token 0xB001, an unknown file id or a bad upload
   0x9000, a missing delta basis 0x9001, a changed basis 0x9002, a stale whole upload 0x6000.

Faults, scripted per action and nth request of that action (counted from 1 over all
connections; no "nth": every one), applied before the normal answer:
    {"action": "upload", "nth": 2, "cut_in": N}   close after N bytes of the request's map
    {"stall": s}          with "cut_in": stop reading for s seconds before closing
    {"cut_out": N}        send only N bytes of the reply, then close
    {"delay": s}          wait s seconds before answering
    {"error": code}       answer {"error": {"code": code}, "alive"} instead
    {"keep_alive": k}     send k {"type": "keep_alive"} maps before the reply
    {"alive": v}          the reply's "alive" becomes v
    {"corrupt_patch": true}  a download's delta gets damaged bytes
    {"reply": {...}}      answer exactly this map
    {"close": true}       close after the answer
    {"path": P, ...}      with "error", "reply" or "delay": every request of the action (any
                          action when none is given) for path P, whatever its nth

Run as a process:

    python3 -m peers.storage_server [--script F] [--record F] [--store DIR]
                                    [--reference DIR --session S --cert C --key K
                                     --alive N --build N|none]

It prints {"port": <n>} first and then takes one JSON command per line on standard input,
answering each with one JSON line ({"ok": true, ...}), until standard input closes:
    {"op": "put", "view_id": 1, "path": "/a", "hex": "..." | "file": PATH, "mtime": T}
                         ("md4": H stores and announces H in place of the content's MD4)
    {"op": "mkdir" | "remove", "view_id": 1, "path": "/d"}
    {"op": "change", "view_id": 1, "event": {...}}   a raw change-list entry, unchecked
    {"op": "fault", ...fault...}      {"op": "clear_faults"}
    {"op": "build", "build": 2570 | null}            {"op": "alive", "alive": 300}
    {"op": "stats"}      accepts, greetings, requests, bytes and seconds of binary transfers
    {"op": "state", "view_id": 1, "path": "/a"}      the entry and its file in the tree
    {"op": "tokens"}     bytes held per resume token
"""

import argparse
import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

from peers import pstream

IO_TIMEOUT = 60.0
BUF = 1 << 20

E_SESSION = 0x2001
E_PATH = 0x3003
E_CONFLICT = 0x6000
E_DOWNLOAD_NOFILE = 0x8001
E_UPLOAD = 0x9000
E_UPLOAD_NOBASE = 0x9001
E_UPLOAD_BASE_CHANGED = 0x9002
E_REMOVE_NOFILE = 0xA001
E_REMOVE_MODIFIED = 0xA002
E_RESUME_NOTOKEN = 0xB001


class Cut(Exception):
    """A scripted fault ends the connection here."""


def md4_file(path):
    """MD4 of a file as 32 lower-case hex digits (OpenSSL 3 keeps MD4 in its legacy
    provider, and Python's hashlib has none)."""
    out = subprocess.run(["openssl", "dgst", "-md4", "-provider", "legacy", "-provider",
                          "default", "-r", path], check=True, capture_output=True, text=True)
    return out.stdout.split()[0].lower()


def valid_path(path):
    if not isinstance(path, str) or not path.startswith("/") or "\x00" in path:
        return False
    if path == "/":
        return True
    return all(part not in ("", ".", "..") for part in path[1:].split("/"))


class SockIO(pstream.Reader):
    """Exact reads and buffered writes on one socket, with a byte limit either way for
    scripted cuts, and fast paths for binary values: recv_into a kept buffer on receive,
    os.sendfile on send (plain sockets). It is its own pstream Reader, and keeps a copy of
    what it reads while `copy` is a bytearray (binary values are never copied)."""

    def __init__(self, sock):
        self.source = self
        self.sock = sock
        self.inbuf = bytearray()
        self.pos = 0  # first unread byte of inbuf
        self.kept = bytearray(BUF)
        self.out = bytearray()
        self.consumed = 0
        self.in_limit = None
        self.out_left = None
        self.plain_copy = bytearray()  # what arrived before TLS, up to 64 KiB
        self.tls = False
        self.copy = None
        self.copy_overflow = False

    def _fill(self):
        if self.pos:
            del self.inbuf[:self.pos]
            self.pos = 0
        n = self.sock.recv_into(self.kept)
        if n == 0:
            raise pstream.DecodeError("the connection closed")
        chunk = self.kept[:n]
        if not self.tls and len(self.plain_copy) < 65536:
            self.plain_copy += chunk
        self.inbuf += chunk

    def _allow(self, n):
        if self.in_limit is None:
            return n
        return max(0, min(n, self.in_limit - self.consumed))

    def _keep(self, data):
        if self.copy is not None and not self.copy_overflow:
            if len(self.copy) + len(data) > (1 << 20):
                self.copy_overflow = True
            else:
                self.copy += data

    def start_copy(self):
        self.copy = bytearray()
        self.copy_overflow = False

    def read(self, n):
        allowed = self._allow(n)
        while len(self.inbuf) - self.pos < allowed:
            self._fill()
        data = self.inbuf[self.pos:self.pos + allowed]
        self.pos += allowed
        self.consumed += allowed
        self._keep(data)
        if allowed < n:
            raise Cut()
        return data

    def byte(self):
        return self.read(1)[0]

    def read_into_file(self, f, n):
        """Moves n bytes to the file f; returns how many were written (all, or raises Cut
        after writing what the limit allowed)."""
        self.copy_overflow = True  # binary payloads are not kept
        allowed = self._allow(n)
        done = 0
        if len(self.inbuf) > self.pos:
            take = min(len(self.inbuf) - self.pos, allowed)
            f.write(self.inbuf[self.pos:self.pos + take])
            self.pos += take
            done = take
        view = memoryview(self.kept)
        while done < allowed:
            want = min(BUF, allowed - done)
            got = self.sock.recv_into(view[:want], want)
            if got == 0:
                self.consumed += done
                raise pstream.DecodeError("the connection closed")
            if not self.tls and len(self.plain_copy) < 65536:
                self.plain_copy += view[:got]
            f.write(view[:got])
            done += got
        self.consumed += done
        if allowed < n:
            raise Cut()
        return done

    def write(self, data):
        self.out += data

    def _send(self, data):
        if self.out_left is not None:
            if len(data) >= self.out_left:
                self.sock.sendall(data[:self.out_left])
                self.out_left = 0
                raise Cut()
            self.out_left -= len(data)
        self.sock.sendall(data)

    def flush(self):
        if self.out:
            data, self.out = bytes(self.out), bytearray()
            self._send(data)

    def write_file(self, path, offset, length):
        self.flush()
        with open(path, "rb") as f:
            if self.out_left is None:
                # os.sendfile on a plain socket; an SSL socket falls back to send.
                if self.sock.sendfile(f, offset, length) != length:
                    raise ValueError("file %s is shorter than its region" % path)
                return
            f.seek(offset)
            left = length
            while left:
                block = f.read(min(BUF, left))
                if not block:
                    raise ValueError("file %s is shorter than its region" % path)
                self._send(block)
                left -= len(block)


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
        self.conn = 0         # the connection's number (1 = first accepted)
        self.tls = False      # arrived inside TLS

    def action(self):
        return self.value.get("action") if isinstance(self.value, dict) else None

    def to_json(self):
        return {
            "magic": self.magic, "version": self.version, "cmd": self.cmd,
            "length": self.length, "header_hex": self.header_raw.hex(),
            "payload_hex": self.payload.hex() if self.payload is not None else None,
            "request": pstream.to_json(self.value), "error": self.error,
            "conn": self.conn, "tls": self.tls,
        }


class _RequestDecoder(pstream.Decoder):
    """Decodes one request map, telling the server each top-level member as it arrives (so
    faults can act on the action before the rest is read) and letting it choose where each
    binary value goes."""

    def __init__(self, reader, server):
        super().__init__(reader, store_dir=server.store_dir)
        self.server = server
        self.top = {}
        self.binary_sink = None   # fn(top, length) -> (path, mode) or None
        self.in_binary = None     # the file of the binary being received

    def value(self, depth=0):
        tag = self.reader.byte()
        if tag != pstream.TAG_MAP:
            return self._dispatch(tag, depth)
        while True:
            t = self.reader.byte()
            if t == pstream.TAG_END:
                return self.top
            if t != pstream.TAG_STRING:
                raise pstream.DecodeError("map key with tag 0x%02x" % t)
            key = self._string()
            self.top[key] = pstream._merge(self.top.get(key), self._dispatch(self.reader.byte(), 1))
            self.server._on_member(self, key)

    def _binary(self):
        n = struct.unpack(">Q", self.reader.read(8))[0]
        sink = self.binary_sink(self.top, n) if self.binary_sink else None
        if sink is None and self.store_dir is None:
            return pstream.Binary(data=self.reader.read(n))
        if sink is None:
            self.stored += 1
            sink = (os.path.join(self.store_dir, "binary-%d" % self.stored), "wb")
        path, mode = sink
        before = os.path.getsize(path) if mode == "ab" and os.path.exists(path) else 0
        self.in_binary = path
        with open(path, mode) as f:
            source = self.reader.source
            if hasattr(source, "read_into_file"):
                source.read_into_file(f, n)
                if source is not self.reader:
                    self.reader.consumed += n
            else:
                left = n
                while left:
                    block = self.reader.read(min(BUF, left))
                    f.write(block)
                    left -= len(block)
        self.in_binary = None
        return pstream.Binary(path=path, offset=before, length=n)


class View:
    def __init__(self, root, view_id):
        self.id = view_id
        self.root = os.path.join(root, "view-%d" % view_id)
        self.tree = os.path.join(self.root, "tree")
        self.versions = os.path.join(self.root, "versions")
        os.makedirs(self.tree, exist_ok=True)
        os.makedirs(self.versions, exist_ok=True)
        self.entries = {}   # path -> entry dict
        self.history = {}   # path -> {sync_id: blob path}
        self.log = []       # change-list entries in sync-id order

    def local(self, path):
        return self.tree if path == "/" else os.path.join(self.tree, path[1:])

    def live(self, path):
        e = self.entries.get(path)
        return e if e is not None and not e["removed"] else None


class StorageServer:
    def __init__(self, script=None, store_dir=None, record_path=None, reference=None,
                 session=None, cert=None, key=None, alive=300, build=2570):
        self.script = script or {}
        self.store_dir = store_dir
        self.record_path = record_path
        self.requests = []
        self.handlers = {"echo": _echo, "raw": _raw}
        self.lock = threading.RLock()
        self.arrived = threading.Condition(self.lock)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(32)
        self.port = self.sock.getsockname()[1]
        self.closing = False
        self.threads = []
        self.acceptor = threading.Thread(target=self._accept_loop, daemon=True)
        self.faults = []
        self.counts = {}
        self.stats = {"accepts": 0, "greetings": 0, "requests": 0, "tls": 0,
                      "recv_bytes": 0, "recv_seconds": 0.0, "send_bytes": 0, "send_seconds": 0.0}
        self.session = session
        self.alive = alive
        self.build = build
        self.tls_context = None
        if cert:
            self.tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls_context.load_cert_chain(cert, key)
        self.reference = reference
        if reference:
            os.makedirs(reference, exist_ok=True)
            self.views = {}
            self.seq = 0
            self.tokens = {}       # token -> {"path": partial upload, "download": prepared}
            self.token_seq = 0
            self.file_ids = {}     # file id -> blob path
            self.blob_md4 = {}     # blob path -> its MD4
            self.md4_index = {}    # hash -> file id
            self.work = os.path.join(reference, "work")
            os.makedirs(self.work, exist_ok=True)
            for action, fn in (("connect", Reference.connect),
                               ("encrypt_channel", Reference.encrypt_channel),
                               ("pull_event", Reference.pull_event),
                               ("resume_get_token", Reference.get_token),
                               ("resume_get_status", Reference.get_status),
                               ("upload", Reference.upload),
                               ("resume_upload", Reference.upload),
                               ("resume_download", Reference.download),
                               ("remove", Reference.remove)):
                self.handlers[action] = fn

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

    def add_fault(self, fault):
        with self.lock:
            self.faults.append(dict(fault))

    # ---- serving ----

    def _accept_loop(self):
        number = 0
        while not self.closing:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            number += 1
            with self.lock:
                self.stats["accepts"] += 1
            t = threading.Thread(target=self._serve, args=(conn, number), daemon=True)
            t.start()
            self.threads.append(t)

    def _serve(self, conn, number):
        conn.settimeout(IO_TIMEOUT)
        # Replies and handshake records go out at once, not after the client's delayed ACK.
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        io = SockIO(conn)
        try:
            while True:
                io.in_limit = None
                io.out_left = None
                try:
                    raw = bytes(io.read(8))
                except pstream.DecodeError:
                    return  # the client closed between requests
                magic, version, cmd, length = pstream.HEADER.unpack(raw)
                request = Request(magic, version, cmd, length, raw)
                request.conn = number
                request.tls = io.tls
                close_after = False
                if magic != pstream.MAGIC:
                    request.error = "bad magic 0x%08x" % magic
                    close_after = True
                else:
                    io.start_copy()
                    decoder = _RequestDecoder(io, self)
                    decoder.io = io
                    decoder.request = request
                    decoder.fault = None
                    decoder.payload_start = io.consumed
                    if self.reference:
                        decoder.binary_sink = lambda top, n: Reference.binary_sink(self, top, n)
                    started = time.monotonic()
                    try:
                        request.value = decoder.value()
                        if not io.copy_overflow:
                            request.payload = bytes(io.copy)
                    except Cut:
                        request.value = decoder.top
                        request.error = "cut by a fault"
                        self._record(request)
                        Reference.partial_upload(self, decoder)
                        # "stall": stop reading but keep the connection open a while, so the
                        # sender's buffers fill and its send blocks.
                        time.sleep((decoder.fault or {}).get("stall", 0))
                        return
                    except pstream.DecodeError as e:
                        request.value = decoder.top
                        request.error = str(e)
                        close_after = True
                        Reference.partial_upload(self, decoder)
                    self._account("recv", io.consumed - decoder.payload_start, started)
                self._record(request)
                if close_after:
                    return
                fault = getattr(decoder, "fault", None) or {}
                replies, close_after, after = self._answer(request, fault)
                if "cut_out" in fault:
                    io.out_left = fault["cut_out"]
                started = time.monotonic()
                sent_before = 0
                try:
                    for reply in replies:
                        pstream.encode_to(io, reply)
                        sent_before += 1
                    io.flush()
                except Cut:
                    return
                self._account("send", 0, started, replies)
                if close_after:
                    return
                if after == "tls":
                    if self.tls_context is None:
                        return
                    conn = self.tls_context.wrap_socket(conn, server_side=True)
                    io.sock = conn
                    io.tls = True
                    with self.lock:
                        self.stats["tls"] += 1
                    self._record_event({"event": "tls", "conn": number,
                                        "plain_hex": bytes(io.plain_copy).hex()})
        except (OSError, ssl.SSLError, pstream.DecodeError, ValueError, Cut):
            return
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _account(self, way, nbytes, started, replies=None):
        if replies is not None:
            nbytes = sum(_binary_bytes(r) for r in replies)
        if nbytes:
            with self.lock:
                self.stats[way + "_bytes"] += nbytes
                self.stats[way + "_seconds"] += time.monotonic() - started

    def _on_member(self, decoder, key):
        """Called after each top-level member of a request: finds the fault of the request's
        action (counting the nth request) and arms a receive cut."""
        if key != "action" or decoder.fault is not None:
            return
        action = decoder.top.get("action")
        with self.lock:
            self.counts[action] = self.counts.get(action, 0) + 1
            nth = self.counts[action]
            self.stats["requests"] += 1
            fault = {}
            for f in self.faults:
                if ("path" not in f and f.get("action", action) == action and
                        f.get("nth", nth) == nth):
                    fault = f
                    break
        decoder.fault = fault
        if "cut_in" in fault:
            decoder.io.in_limit = decoder.payload_start + fault["cut_in"]

    def _record(self, request):
        with self.arrived:
            self.requests.append(request)
            if self.record_path:
                with open(self.record_path, "a") as f:
                    f.write(json.dumps(request.to_json()) + "\n")
            self.arrived.notify_all()

    def _record_event(self, event):
        if self.record_path:
            with self.lock, open(self.record_path, "a") as f:
                f.write(json.dumps(event) + "\n")

    def _path_fault(self, request):
        """The fault scripted for the request's action and path, or {}."""
        value = request.value if isinstance(request.value, dict) else {}
        with self.lock:
            for f in self.faults:
                if ("path" in f and f["path"] == value.get("path") and
                        f.get("action", request.action()) == request.action()):
                    return f
        return {}

    def _answer(self, request, fault):
        """(replies, close after, "tls" or None)."""
        fault = fault or self._path_fault(request)
        if "delay" in fault:
            time.sleep(fault["delay"])
        close = fault.get("close", False)
        if "reply" in fault:
            return [pstream.from_json(fault["reply"])], close, None
        if "error" in fault:
            reply = {"error": {"code": fault["error"]}, "alive": fault.get("alive", self.alive)}
            return [reply], close, None
        after = None
        handler = self.handlers.get(request.action())
        replies = None
        if handler is not None:
            got = handler(self, request)
            if got is not None:
                replies, after = got if isinstance(got, tuple) else (got, None)
        if replies is None:
            for rule in self.script.get("rules", []):
                if "action" in rule and rule["action"] != request.action():
                    continue
                if "cmd" in rule and rule["cmd"] != request.cmd:
                    continue
                replies = [pstream.from_json(r) for r in rule.get("replies", [])]
                close = close or rule.get("close", False)
                break
            else:
                replies = [pstream.from_json(r) for r in self.script.get("default", [])]
        if replies and "alive" in fault and isinstance(replies[-1], dict):
            replies[-1]["alive"] = fault["alive"]
        if fault.get("corrupt_patch") and replies and isinstance(replies[-1], dict):
            Reference.corrupt(self, replies[-1])
        if fault.get("keep_alive"):
            replies = [{"type": "keep_alive"} for _ in range(fault["keep_alive"])] + replies
        return replies, close, after

    # ---- commands from standard input ----

    def command(self, cmd):
        op = cmd.get("op")
        with self.lock:
            if op == "fault":
                f = dict(cmd)
                del f["op"]
                self.faults.append(f)
                return {"ok": True}
            if op == "clear_faults":
                self.faults = []
                self.counts = {}
                return {"ok": True}
            if op == "build":
                self.build = cmd.get("build")
                return {"ok": True}
            if op == "alive":
                self.alive = cmd["alive"]
                return {"ok": True}
            if op == "stats":
                return dict(self.stats, ok=True)
            if not self.reference:
                return {"ok": False, "error": "no reference store"}
            return Reference.command(self, op, cmd)


def _binary_bytes(value):
    if isinstance(value, pstream.Binary):
        return value.length
    if isinstance(value, dict):
        return sum(_binary_bytes(v) for v in value.values())
    if isinstance(value, list):
        return sum(_binary_bytes(v) for v in value)
    return 0


class Reference:
    """The reference server's handlers; every one runs under the server's lock except the
    transfers' disk work."""

    @staticmethod
    def view(server, view_id):
        with server.lock:
            v = server.views.get(view_id)
            if v is None:
                v = server.views[view_id] = View(server.reference, view_id)
            return v

    @staticmethod
    def reply(server, **members):
        members["alive"] = server.alive
        return members

    @staticmethod
    def error(server, code):
        return [{"error": {"code": code}, "alive": server.alive}]

    @staticmethod
    def bad_session(server, req):
        return server.session is not None and req.get("session") != server.session

    # -- greeting --

    @staticmethod
    def encrypt_channel(server, request):
        return [{}], "tls"

    @staticmethod
    def connect(server, request):
        req = request.value
        with server.lock:
            server.stats["greetings"] += 1
            if Reference.bad_session(server, req):
                return Reference.error(server, E_SESSION)
            reply = Reference.reply(server)
            if server.build is not None:
                reply["server"] = {"package_version": {"build": server.build}}
        return [reply], ("tls" if req.get("do_ssl") else None)

    # -- change list --

    @staticmethod
    def matches(condition, change):
        if not isinstance(condition, dict) or not condition:
            return True
        path = change.get("path", "")
        name = path.rsplit("/", 1)[-1]
        if "extension" in condition:
            return name.lower().endswith("." + str(condition["extension"]).lower())
        if "prefix" in condition:
            p = condition["prefix"]
            return path == p or path.startswith(p.rstrip("/") + "/")
        if "name" in condition:
            return name == condition["name"]
        if "min_size" in condition or "max_size" in condition:
            size = change.get("file", {}).get("size", 0)
            return condition.get("min_size", 0) <= size <= condition.get("max_size", 1 << 64)
        return True

    @staticmethod
    def pull_event(server, request):
        req = request.value
        with server.lock:
            if Reference.bad_session(server, req):
                return Reference.error(server, E_SESSION)
            v = Reference.view(server, req.get("view_id", 0))
            since = req.get("sync_id", 0)
            changes = [c for c in v.log if c.get("sync_id", 0) > since and
                       Reference.matches(req.get("condition"), c)]
            newest = max([since] + [c["sync_id"] for c in v.log if c.get("sync_id", 0) > since])
            return [Reference.reply(server, event_list=changes, next_sync_id=newest)]

    @staticmethod
    def record_change(server, v, path, entry, removed=False):
        change = {"path": path, "sync_id": entry["sync_id"], "max_id": entry["max_id"],
                  "is_dir": int(entry["is_dir"]), "is_removed": int(removed), "exec_bit": 0}
        if not entry["is_dir"] and not removed:
            change["file"] = {"hash": entry["hash"], "size": entry["size"]}
            change["common_attribute"] = {"mtime": entry["mtime"]}
            change["mtime"] = {"mtime": entry["mtime"]}
        v.log.append(change)

    @staticmethod
    def store_file(server, v, path, content, mtime, md4=None):
        """Makes `content` (a file the server owns now) the next version of path."""
        md4 = md4 or md4_file(content)
        size = os.path.getsize(content)
        with server.lock:
            server.seq += 1
            sid = server.seq
            blob = os.path.join(v.versions, str(sid))
            os.replace(content, blob)
            local = v.local(path)
            os.makedirs(os.path.dirname(local), exist_ok=True)
            if os.path.isdir(local) and not os.path.islink(local):
                shutil.rmtree(local)
            # The tree shares the version's inode: versions are never written in place.
            tmp = local + ".new"
            if os.path.lexists(tmp):
                os.unlink(tmp)
            os.link(blob, tmp)
            os.replace(tmp, local)
            entry = {"is_dir": False, "sync_id": sid, "max_id": sid, "size": size, "hash": md4,
                     "mtime": int(mtime), "blob": blob, "removed": False}
            v.entries[path] = entry
            v.history.setdefault(path, {})[sid] = blob
            server.blob_md4[blob] = md4
            server.file_ids[sid] = blob
            server.md4_index.setdefault(md4, sid)
            Reference.record_change(server, v, path, entry)
            return entry

    @staticmethod
    def store_dir(server, v, path):
        with server.lock:
            server.seq += 1
            sid = server.seq
            os.makedirs(v.local(path), exist_ok=True)
            entry = {"is_dir": True, "sync_id": sid, "max_id": sid, "size": 0, "hash": "",
                     "mtime": int(time.time()), "blob": None, "removed": False}
            v.entries[path] = entry
            Reference.record_change(server, v, path, entry)
            return entry

    @staticmethod
    def remove_path(server, v, path):
        with server.lock:
            server.seq += 1
            sid = server.seq
            local = v.local(path)
            if os.path.isdir(local) and not os.path.islink(local):
                shutil.rmtree(local)
            elif os.path.lexists(local):
                os.unlink(local)
            for p, e in v.entries.items():
                if (p == path or p.startswith(path.rstrip("/") + "/")) and not e["removed"]:
                    e["removed"] = True
            entry = dict(v.entries[path], sync_id=sid, max_id=sid)
            v.entries[path] = entry
            Reference.record_change(server, v, path, entry, removed=True)
            return entry

    # -- resumable transfers --

    @staticmethod
    def get_token(server, request):
        if Reference.bad_session(server, request.value):
            return Reference.error(server, E_SESSION)
        with server.lock:
            server.token_seq += 1
            token = "t%d" % server.token_seq
            server.tokens[token] = {"path": os.path.join(server.work, token + ".part"),
                                    "download": None}
        return [Reference.reply(server, resume_token=token)]

    @staticmethod
    def get_status(server, request):
        req = request.value
        if Reference.bad_session(server, req):
            return Reference.error(server, E_SESSION)
        with server.lock:
            t = server.tokens.get(req.get("resume_token"))
            if t is None:
                return Reference.error(server, E_RESUME_NOTOKEN)
            held = os.path.getsize(t["path"]) if os.path.exists(t["path"]) else 0
        return [Reference.reply(server, file={"offset": held})]

    @staticmethod
    def binary_sink(server, top, n):
        """Where an arriving binary goes: a resumable upload's data is appended to its
        token's partial file, so a cut keeps what arrived."""
        if top.get("action") == "resume_upload":
            with server.lock:
                t = server.tokens.get(top.get("resume_token"))
            if t is not None:
                return t["path"], "ab"
        fd, path = tempfile.mkstemp(dir=server.work, prefix="in-")
        os.close(fd)
        return path, "wb"

    @staticmethod
    def partial_upload(server, decoder):
        """After a cut: a plain upload's partial data is thrown away; a resumable one's stays
        under its token."""
        top = decoder.top
        path = decoder.in_binary
        if path and top.get("action") != "resume_upload" and os.path.exists(path):
            os.unlink(path)

    @staticmethod
    def upload(server, request):
        req = request.value
        if Reference.bad_session(server, req):
            return Reference.error(server, E_SESSION)
        path = req.get("path")
        f = req.get("file") if isinstance(req.get("file"), dict) else {}
        data = f.get("data")
        token = None
        if req.get("action") == "resume_upload" or req.get("resume_token") is not None:
            with server.lock:
                token = server.tokens.get(req.get("resume_token"))
            if token is None:
                Reference.discard(data)
                return Reference.error(server, E_RESUME_NOTOKEN)
        if not valid_path(path) or path == "/":
            Reference.discard(data, token)
            return Reference.error(server, E_PATH)
        v = Reference.view(server, req.get("view_id", 0))
        if req.get("dry_run"):
            with server.lock:
                fid = server.md4_index.get(str(f.get("hash", "")).lower(), 0)
            return [Reference.reply(server, file={"file_id": fid})]
        if req.get("is_dir"):
            with server.lock:
                e = v.live(path)
                if e is None or not e["is_dir"]:
                    e = Reference.store_dir(server, v, path)
            return [Reference.reply(server, sync_id=e["sync_id"], max_id=e["max_id"], is_dir=1)]
        # The version the client based its change on: "sync_id" (the old form's maxSyncID).
        with server.lock:
            current = v.live(path)
        based_on = req.get("sync_id", 0)
        if current is not None and current["is_dir"]:
            Reference.discard(data, token)
            return Reference.error(server, E_CONFLICT)
        if (current is not None and not f.get("is_delta") and
                based_on not in (current["sync_id"], current["max_id"])):
            Reference.discard(data, token)
            return Reference.error(server, E_CONFLICT)
        fd, content = tempfile.mkstemp(dir=server.work, prefix="content-")
        os.close(fd)
        try:
            if f.get("refer"):
                with server.lock:
                    blob = server.file_ids.get(f.get("file_id"))
                if blob is None:
                    return Reference.error(server, E_UPLOAD)
                shutil.copyfile(blob, content)
            elif not isinstance(data, pstream.Binary):
                return Reference.error(server, E_UPLOAD)
            elif f.get("is_delta"):
                if current is None:
                    return Reference.error(server, E_UPLOAD_NOBASE)
                if based_on not in (current["sync_id"], current["max_id"]):
                    return Reference.error(server, E_UPLOAD_BASE_CHANGED)
                delta = Reference.data_file(data, token)
                os.unlink(content)  # rdiff creates its output itself
                r = subprocess.run(["rdiff", "patch", current["blob"], delta, content],
                                   capture_output=True)
                if r.returncode != 0:
                    return Reference.error(server, E_UPLOAD)
            else:
                os.replace(Reference.data_file(data, token), content)
            md4 = md4_file(content)
            if md4 != str(f.get("hash", "")).lower() or os.path.getsize(content) != f.get("size"):
                return Reference.error(server, E_UPLOAD)
            mtime = (req.get("mtime") or {}).get("mtime") or \
                (req.get("common_attribute") or {}).get("mtime") or int(time.time())
            e = Reference.store_file(server, v, path, content, mtime, md4)
        finally:
            Reference.discard(data, token)
            if os.path.exists(content):
                os.unlink(content)
        return [Reference.reply(server, sync_id=e["sync_id"], max_id=e["max_id"], is_dir=0,
                                file={"refer": int(bool(f.get("refer"))), "file_id": e["sync_id"]})]

    @staticmethod
    def data_file(data, token):
        """The whole data of an upload: a resumable upload's partial file holds every part."""
        return token["path"] if token is not None else data.path

    @staticmethod
    def discard(data, token=None):
        if token is not None:
            if os.path.exists(token["path"]):
                os.unlink(token["path"])
        elif isinstance(data, pstream.Binary) and data.path and os.path.exists(data.path):
            os.unlink(data.path)

    @staticmethod
    def download(server, request):
        req = request.value
        if Reference.bad_session(server, req):
            return Reference.error(server, E_SESSION)
        path = req.get("path")
        if not valid_path(path):
            return Reference.error(server, E_PATH)
        with server.lock:
            token = server.tokens.get(req.get("resume_token"))
            if token is None:
                return Reference.error(server, E_RESUME_NOTOKEN)
            v = Reference.view(server, req.get("view_id", 0))
            entry = v.live(path)
            if entry is None:
                return Reference.error(server, E_DOWNLOAD_NOFILE)
            history = v.history.get(path, {})
            target_id = req.get("target_sync_id", 0)
            target = history.get(target_id) if target_id in history else entry["blob"]
            target_id = target_id if target_id in history else entry["sync_id"]
            basis = history.get(req.get("sync_id", 0)) if req.get("sync_id") else None
        reply = Reference.reply(server, sync_id=target_id, max_id=target_id,
                                is_dir=int(entry["is_dir"]),
                                mtime={"refer": 0, "mtime": entry["mtime"]},
                                mac_attribute={"refer": 1}, exec_bit={"refer": 1})
        if entry["is_dir"]:
            return [reply]
        f = req.get("file") if isinstance(req.get("file"), dict) else {}
        prepared = token["download"]
        if prepared is None or prepared["target"] != target or prepared["basis"] != basis:
            prepared = Reference.prepare_download(server, target, basis)
            token["download"] = prepared
        reply["file"] = {"refer": 0, "is_delta": int(prepared["is_delta"]),
                         "size": os.path.getsize(target), "hash": server.blob_md4[target]}
        if not f.get("ignore"):
            offset = min(f.get("offset", 0), prepared["length"])
            reply["file"]["data"] = pstream.Binary(path=prepared["path"], offset=offset,
                                                   length=prepared["length"] - offset)
        return [reply]

    @staticmethod
    def prepare_download(server, target, basis):
        if basis is None or basis == target:
            return {"target": target, "basis": basis, "path": target, "is_delta": False,
                    "length": os.path.getsize(target)}
        fd, sig = tempfile.mkstemp(dir=server.work, prefix="sig-")
        os.close(fd)
        fd, delta = tempfile.mkstemp(dir=server.work, prefix="delta-")
        os.close(fd)
        os.unlink(sig)  # rdiff creates its outputs itself
        os.unlink(delta)
        subprocess.run(["rdiff", "-H", "md4", "-R", "rollsum", "-b", "2048", "-S", "8",
                        "signature", basis, sig], check=True, capture_output=True)
        subprocess.run(["rdiff", "delta", sig, target, delta], check=True, capture_output=True)
        os.unlink(sig)
        return {"target": target, "basis": basis, "path": delta, "is_delta": True,
                "length": os.path.getsize(delta)}

    @staticmethod
    def corrupt(server, reply):
        """Damages the delta a download reply sends: the commands after its magic."""
        data = (reply.get("file") or {}).get("data")
        if not isinstance(data, pstream.Binary) or not reply["file"].get("is_delta"):
            return
        fd, bad = tempfile.mkstemp(dir=server.work, prefix="bad-")
        os.close(fd)
        with open(data.path, "rb") as f:
            blob = bytearray(f.read())
        for i in range(4, len(blob)):
            blob[i] ^= 0xA5
        with open(bad, "wb") as f:
            f.write(blob)
        reply["file"]["data"] = pstream.Binary(path=bad, offset=data.offset,
                                               length=len(blob) - data.offset)

    @staticmethod
    def remove(server, request):
        req = request.value
        if Reference.bad_session(server, req):
            return Reference.error(server, E_SESSION)
        path = req.get("path")
        if not valid_path(path) or path == "/":
            return Reference.error(server, E_PATH)
        with server.lock:
            v = Reference.view(server, req.get("view_id", 0))
            e = v.live(path)
            if e is None:
                return Reference.error(server, E_REMOVE_NOFILE)
            if req.get("sync_id") not in (e["sync_id"], e["max_id"]):
                return Reference.error(server, E_REMOVE_MODIFIED)
            Reference.remove_path(server, v, path)
        return [Reference.reply(server)]

    # -- standard-input commands --

    @staticmethod
    def command(server, op, cmd):
        v = Reference.view(server, cmd.get("view_id", 0))
        path = cmd.get("path", "/")
        if op in ("put", "mkdir", "remove") and (not valid_path(path) or path == "/"):
            return {"ok": False, "error": "invalid path"}
        if op == "put":
            fd, content = tempfile.mkstemp(dir=server.work, prefix="put-")
            with os.fdopen(fd, "wb") as f:
                if "file" in cmd:
                    with open(cmd["file"], "rb") as src:
                        shutil.copyfileobj(src, f, BUF)
                else:
                    f.write(bytes.fromhex(cmd.get("hex", "")))
            e = Reference.store_file(server, v, path, content, cmd.get("mtime", int(time.time())),
                                     cmd.get("md4"))
            return {"ok": True, "sync_id": e["sync_id"], "hash": e["hash"]}
        if op == "mkdir":
            e = Reference.store_dir(server, v, path)
            return {"ok": True, "sync_id": e["sync_id"]}
        if op == "remove":
            if v.live(path) is None:
                return {"ok": False, "error": "no such path"}
            e = Reference.remove_path(server, v, path)
            return {"ok": True, "sync_id": e["sync_id"]}
        if op == "change":
            event = dict(cmd.get("event", {}))
            if "sync_id" not in event:
                server.seq += 1
                event["sync_id"] = server.seq
            v.log.append(event)
            return {"ok": True, "sync_id": event["sync_id"]}
        if op == "state":
            e = v.entries.get(path)
            if e is None:
                return {"ok": True, "exists": False}
            return {"ok": True, "exists": not e["removed"], "sync_id": e["sync_id"],
                    "max_id": e["max_id"], "is_dir": e["is_dir"], "size": e["size"],
                    "hash": e["hash"], "mtime": e["mtime"], "file": v.local(path)}
        if op == "tokens":
            return {"ok": True, "tokens": {
                t: (os.path.getsize(i["path"]) if os.path.exists(i["path"]) else 0)
                for t, i in server.tokens.items()}}
        return {"ok": False, "error": "unknown op %r" % op}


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
    parser.add_argument("--reference", help="store folder of the reference server")
    parser.add_argument("--session", help="the login session every request must carry")
    parser.add_argument("--cert", help="PEM certificate for TLS")
    parser.add_argument("--key", help="PEM key for TLS")
    parser.add_argument("--alive", type=int, default=300, help="keep-alive seconds to grant")
    parser.add_argument("--build", default="2570", help="server build, or 'none' (old server)")
    args = parser.parse_args(argv)
    script = None
    if args.script:
        with open(args.script) as f:
            script = json.load(f)
    build = None if args.build == "none" else int(args.build)
    server = StorageServer(script, store_dir=args.store, record_path=args.record,
                           reference=args.reference, session=args.session, cert=args.cert,
                           key=args.key, alive=args.alive, build=build).start()
    print(json.dumps({"port": server.port}), flush=True)
    try:
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            try:
                answer = server.command(json.loads(line))
            except Exception as e:  # a bad command is answered, never fatal
                answer = {"ok": False, "error": str(e)}
            print(json.dumps(answer), flush=True)
    except KeyboardInterrupt:
        pass
    server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
