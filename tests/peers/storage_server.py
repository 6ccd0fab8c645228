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
   a real folder tree (DIR/view-<id>/tree) whose files share the inodes of the stored
   versions (every one kept in DIR/view-<id>/versions/), one sync-id counter and a change
   list. It answers:
     "encrypt_channel" (22)   {} then TLS (Python ssl; --cert/--key)
     "connect" (14)           {"alive", "server": {"package_version": {"build"}}} ("server"
                              absent with build None); with "do_ssl" TLS after the reply
     "pull_event" (6)         the changes after "sync_id" (filtered by "condition":
                              {"extension"}, {"prefix"}, {"name"} or {"min_size",
                              "max_size"}), "next_sync_id"
     "resume_get_token" (27)  {"resume_token": "t<n>"}
     "resume_get_status" (27) {"file": {"offset": bytes of the upload already on disk}}
     "upload" (23), "resume_upload" (27)
                              a folder (0x6000 where a file stands), or a file (0x6000
                              where a folder stands) stored only when its MD4 equals
                              "file"."hash" (and its size "file"."size"); "is_delta": the
                              data is an rdiff delta applied with `rdiff patch` to the version
                              the request's "sync_id" names; "refer" + "file_id": a copy of a
                              stored version; "dry_run": {"file": {"file_id"}} from the MD4
                              index (0: unknown). A resumable upload cut short keeps its bytes
                              on disk under its token and resumes at that offset.
     "resume_download" (27)   the version "target_sync_id" names (else the current one),
                              whole, or as `rdiff delta` against `rdiff signature` of the
                              version the request's "sync_id" names; from "file"."offset"
     "remove" (15)            0xA001 when the path is gone; 0xA002 for a file when the
                              request's version is not the current one, for a folder when
                              its max id is above the request's "max_id" (the old form: its
                              "sync_id"): something changed in it since
   Every folder has an entry: one made for a file or folder below it gets a version and a
   change-list entry of its own first. A folder's max id is the highest sync id of any change
   at or below it (a new version, a folder, a removal). A file or folder never goes where a
   file stands above it (0x6000; the "put" and "mkdir" commands answer an error).
   Errors: a wrong session 0x2001, a hostile path (not "/"-rooted, an empty, "." or ".."
   component, NUL) 0x3003, an unknown token 0xB001, an unknown file id or a bad upload
   0x9000, a missing delta basis 0x9001, a changed basis 0x9002, a stale whole upload 0x6000.
   The test of an upload's version and the store of its content are one step, so of two
   uploads based on the same version only the first is stored.

MD4 is computed in this process (libcrypto's MD4 through ctypes, else hashlib's "md4"),
checked once against `openssl dgst -md4` for a known input; only when neither agrees is the
command run per file. A whole upload's data is hashed as it arrives. rdiff runs only where a
delta is really built or applied: a delta upload's patch, a download asked against an older
version.

Connections: on threads of the server's own process (in-process use, the default), or with
`processes=True` (the command line's form) each in a process of its own, forked when it is
accepted. The server's process then holds the state (views, change lists, the sync-id
counter, tokens, faults, the record) and answers a connection's process over a socket pair,
one request of the state at a time under its lock; a connection's process decodes, hashes,
patches and moves file data on its own, so connections do not queue behind one interpreter.
Request counts, transfer totals, reply delays and the numbering of resume tokens live in
memory shared by all of them, so a request that needs nothing else of the state (a resume
token, the file a resumable upload appends to) never asks, with or without a reply delay; a
download or a pull is answered from the connection's own copy of the state (taken when it
was forked) while no version, removal, change-list entry or prepared delta has changed it
since, so a tree served as it stands costs no round trip per file. A small upload is written
into a file made ahead for its connection once its previous reply had gone out (creating a
file is no part of the wait), and costs one round trip: the test of its version and the store.
A connection's process has these files made by a process of their own, its file maker, which
the server's process forks at the first ask: creating a file is most of a small upload's
system time, and it then runs beside the connection's next request. A connection's process
(and its maker) ends with its connection, when the server closes, or with the server.

Faults, scripted per action and nth request of that action (counted from 1 over all
connections; no "nth": every one), applied before the normal answer:
    {"action": "upload", "nth": 2, "cut_in": N}   close after N bytes of the request's map
    {"stall": s}          with "cut_in": stop reading for s seconds before closing; with
                          "cut_out": stop sending for s seconds before closing
    {"cut_out": N}        send only N bytes of the reply, then close
    {"delay": s}          wait s seconds before answering
    {"hold": s}           answer (an upload's version is stored), then wait s seconds before
                          the reply goes out: a kill meanwhile lands between the store and the
                          client's record of it
    {"error": code}       answer {"error": {"code": code}, "alive"} instead
    {"keep_alive": k}     send k {"type": "keep_alive"} maps before the reply
    {"alive": v}          the reply's "alive" becomes v
    {"corrupt_patch": true}  a download's delta gets damaged bytes
    {"reply": {...}}      answer exactly this map
    {"close": true}       close after the answer
    {"path": P, ...}      with "error", "reply" or "delay": every request of the action (any
                          action when none is given) for path P, whatever its nth
A reply delay stands beside the faults (it never hides one): every reply, or every reply to
one action, waits that many milliseconds (`{"op": "reply_delay", "ms": 5}`, with "action"
for one action; "ms": 0 ends it), after any fault's own "delay".

Run as a process (connections in processes of their own):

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
    {"op": "reply_delay", "ms": N[, "action": A]}
    {"op": "build", "build": 2570 | null}            {"op": "alive", "alive": 300}
    {"op": "stats"}      accepts, greetings, requests, bytes and seconds of binary transfers,
                         "actions": requests per action (since the last "clear_faults")
    {"op": "state", "view_id": 1, "path": "/a"}      the entry and its file in the tree
    {"op": "tokens"}     bytes held per resume token
"""

import argparse
import bisect
import ctypes
import ctypes.util
import functools
import json
import mmap
import multiprocessing
import os
import pickle
import queue
import re
import selectors
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback

from peers import pstream

IO_TIMEOUT = 60.0
BUF = 1 << 20
KEPT_MAX = 1 << 20  # a request's encoded map is kept up to this size
IN_MEMORY_MAX = 256 << 10  # a plain upload's data up to this size is received in memory
IN_MEMORY = "in memory"
SMALL_REGION = 64 << 10  # a file region this small is read into its reply, not sent apart
# A binary this large is hashed on a thread of its own while the next block is received.
HASH_THREAD_MIN = 8 * BUF

TOKEN = re.compile(r"t[1-9][0-9]*")  # the form of the resume tokens handed out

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


# ---- MD4 ----

OPENSSL_MD4 = ["openssl", "dgst", "-md4", "-provider", "legacy", "-provider", "default", "-r"]
# The check's input: RFC 1320's last test message.
MD4_PROBE = b"1234567890" * 8
MD4_PROBE_DIGEST = "e33b4ddc9c38f2199c3e7b164fcc0536"


class _LibcryptoMd4:
    """Incremental MD4 by OpenSSL's low-level functions (libcrypto keeps exporting them; the
    legacy provider is not needed). ctypes lets other threads run during each call."""

    lib = None
    CTX_BYTES = 128  # MD4_CTX is 92 bytes

    def __init__(self):
        self.ctx = ctypes.create_string_buffer(self.CTX_BYTES)
        self.lib.MD4_Init(self.ctx)

    @classmethod
    def load(cls):
        name = ctypes.util.find_library("crypto") or "libcrypto.so.3"
        lib = ctypes.CDLL(name)
        lib.MD4_Init.argtypes = [ctypes.c_void_p]
        lib.MD4_Update.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
        lib.MD4_Final.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        lib.MD4.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p]
        lib.MD4.restype = ctypes.c_void_p
        cls.lib = lib

    @classmethod
    def digest(cls, data):
        """The MD4 of bytes in one call."""
        out = ctypes.create_string_buffer(16)
        cls.lib.MD4(data, len(data), out)
        return out.raw.hex()

    def update(self, data):
        n = len(data)
        if not n:
            return
        if not isinstance(data, bytes):
            data = (ctypes.c_char * n).from_buffer(data)
        self.lib.MD4_Update(self.ctx, data, n)

    def hexdigest(self):
        out = ctypes.create_string_buffer(16)
        self.lib.MD4_Final(out, self.ctx)
        return out.raw.hex()


def _hashlib_md4():
    import hashlib
    return hashlib.new("md4")


_md4_lock = threading.Lock()
_md4_new = None      # a constructor of incremental MD4 objects, or False: the command only


def _command_md4(path=None, data=None):
    out = subprocess.run(OPENSSL_MD4 + ([path] if path else []), input=data, check=True,
                         capture_output=True)
    return out.stdout.split()[0].decode().lower()


def md4_hasher():
    """A new incremental MD4 (update(bytes-like), hexdigest()), or None when only the openssl
    command agrees with the expected digests. The choice is made once, on first use."""
    global _md4_new
    with _md4_lock:
        if _md4_new is None:
            try:
                expected = _command_md4(data=MD4_PROBE)
            except (OSError, subprocess.CalledProcessError, IndexError):
                expected = MD4_PROBE_DIGEST
            _md4_new = False
            for make in (_libcrypto_md4, _hashlib_md4):
                try:
                    h = make()
                    h.update(MD4_PROBE)
                    if h.hexdigest() == expected:
                        _md4_new = make
                        break
                except (OSError, ValueError, AttributeError, TypeError):
                    continue
    return _md4_new() if _md4_new else None


def _libcrypto_md4():
    if _LibcryptoMd4.lib is None:
        _LibcryptoMd4.load()
    return _LibcryptoMd4()


def md4_bytes(data):
    if _md4_new is _libcrypto_md4 and type(data) is bytes:
        return _LibcryptoMd4.digest(data)
    h = md4_hasher()
    if h is None:
        return _command_md4(data=data)
    h.update(data)
    return h.hexdigest()


def md4_file(path):
    """MD4 of a file as 32 lower-case hex digits (OpenSSL 3 keeps MD4 in its legacy
    provider, and Python's hashlib has none)."""
    h = md4_hasher()
    if h is None:
        return _command_md4(path=path)
    with open(path, "rb") as f:
        if os.fstat(f.fileno()).st_size <= BUF:
            h.update(f.read())
        else:
            block = bytearray(BUF)
            view = memoryview(block)
            while True:
                n = f.readinto(block)
                if not n:
                    break
                h.update(view[:n])
    return h.hexdigest()


class _HashThread:
    """Hashes the blocks of a large binary on a thread of its own while the next block is
    received: two buffers take turns."""

    def __init__(self, hasher):
        self.hasher = hasher
        self.error = None
        self.todo = queue.Queue()
        self.free = queue.Queue()
        for _ in range(2):
            self.free.put(bytearray(BUF))
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            item = self.todo.get()
            if item is None:
                return
            block, n = item
            try:
                if self.error is None:
                    self.hasher.update(memoryview(block)[:n])
            except Exception as e:  # handed to the receiving thread by finish()
                self.error = e
            self.free.put(block)

    def buffer(self):
        return self.free.get()

    def hash(self, block, n):
        self.todo.put((block, n))

    def finish(self):
        self.todo.put(None)
        self.thread.join()
        if self.error is not None:
            raise self.error


def valid_path(path):
    if not isinstance(path, str) or not path.startswith("/") or "\x00" in path:
        return False
    if path == "/":
        return True
    parts = path[1:].split("/")
    return "" not in parts and "." not in parts and ".." not in parts


class SockIO(pstream.Reader):
    """Exact reads and buffered writes on one socket, with a byte limit either way for
    scripted cuts, and fast paths for binary values: recv_into a kept buffer on receive,
    os.sendfile on send (plain sockets). It is its own pstream Reader, and keeps a copy of
    what it reads while `copy` is a bytearray (binary values are never copied). While
    `hasher` is set, the binary values it moves to files are hashed on the way."""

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
        self.copy_from = 0
        self.copy_overflow = False
        self.hasher = None

    def _fill(self):
        if self.pos:
            if self.copy is not None and not self.copy_overflow:
                self.copy += self.inbuf[self.copy_from:self.pos]
                self.copy_overflow = len(self.copy) > KEPT_MAX
            del self.inbuf[:self.pos]
            self.pos = self.copy_from = 0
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

    def start_copy(self):
        """Keeps what is read from here on (up to KEPT_MAX bytes, and no binary value)."""
        self.copy = bytearray()
        self.copy_from = self.pos
        self.copy_overflow = False

    def copied(self):
        """What was read since start_copy, or None when it was too much or a binary."""
        copy, self.copy = self.copy, None
        if copy is None or self.copy_overflow:
            return None
        data = bytes(copy + self.inbuf[self.copy_from:self.pos])
        return data if len(data) <= KEPT_MAX else None

    def take_map(self, binary=None):
        """The map that starts at the first unread byte when all of it has arrived, read at
        once: (the map, its encoded bytes, or None when it held a binary or is larger than
        KEPT_MAX); else None, with nothing read. `binary`: as pstream.decode_map_at's."""
        if self.in_limit is not None:
            return None
        start = self.pos
        try:
            value, end, had_binary = pstream.decode_map_at(self.inbuf, start, binary)
        except pstream.NotWhole:
            return None
        self.pos = end
        self.consumed += end - start
        keep = not had_binary and end - start <= KEPT_MAX
        return value, (bytes(self.inbuf[start:end]) if keep else None)

    def read(self, n):
        pos = self.pos
        end = pos + n
        if self.in_limit is None and end <= len(self.inbuf):
            self.pos = end
            self.consumed += n
            return self.inbuf[pos:end]
        allowed = self._allow(n)
        while len(self.inbuf) - self.pos < allowed:
            self._fill()
        data = self.inbuf[self.pos:self.pos + allowed]
        self.pos += allowed
        self.consumed += allowed
        if allowed < n:
            raise Cut()
        return data

    def byte(self):
        pos = self.pos
        if self.in_limit is None and pos < len(self.inbuf):
            self.pos = pos + 1
            self.consumed += 1
            return self.inbuf[pos]
        return self.read(1)[0]

    def read_into_file(self, f, n):
        """Moves n bytes to the file f; returns how many were written (all, or raises Cut
        after writing what the limit allowed)."""
        self.copy_overflow = True  # binary payloads are not kept
        allowed = self._allow(n)
        hasher = self.hasher
        done = 0
        if len(self.inbuf) > self.pos:
            take = min(len(self.inbuf) - self.pos, allowed)
            block = self.inbuf[self.pos:self.pos + take]
            f.write(block)
            if hasher is not None:
                hasher.update(block)
            self.pos += take
            done = take
        side = _HashThread(hasher) if hasher is not None and allowed - done >= \
            HASH_THREAD_MIN else None
        try:
            while done < allowed:
                # With a hashing thread, each buffer is filled whole before it is handed on.
                block = side.buffer() if side else self.kept
                view = memoryview(block)
                filled = 0
                want = min(BUF, allowed - done)
                while filled < want:
                    got = self.sock.recv_into(view[filled:want], want - filled)
                    if got == 0:
                        f.write(view[:filled])
                        self.consumed += done + filled
                        raise pstream.DecodeError("the connection closed")
                    if not self.tls and len(self.plain_copy) < 65536:
                        self.plain_copy += view[filled:filled + got]
                    filled += got
                    if not side:
                        break
                f.write(view[:filled])
                if side:
                    side.hash(block, filled)
                elif hasher is not None:
                    hasher.update(view[:filled])
                done += filled
        finally:
            if side:
                side.finish()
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
            data, self.out = self.out, bytearray()
            self._send(data)

    def write_file(self, path, offset, length):
        if length == 0:
            return  # an empty file, or a download resumed at its end (sendfile refuses 0)
        if length <= SMALL_REGION:
            # Read into the reply, which then leaves in one send.
            fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
            try:
                block = os.pread(fd, length, offset)
            finally:
                os.close(fd)
            if len(block) != length:
                raise ValueError("file %s is shorter than its region" % path)
            self.out += block
            return
        self.flush()
        with open(path, "rb") as f:
            if self.out_left is None and not self.tls:
                # os.sendfile on the plain socket (blocking, ended by its send time-out).
                out, fd, sent = self.sock.fileno(), f.fileno(), 0
                while sent < length:
                    n = os.sendfile(out, fd, offset + sent, length - sent)
                    if not n:
                        raise ValueError("file %s is shorter than its region" % path)
                    sent += n
                return
            if self.out_left is None:
                # An SSL socket's sendfile sends what it reads.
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


class _Whole:
    """What a request read whole from the buffer has of a _RequestDecoder: the members, the
    fault, where the map started."""

    __slots__ = ("io", "top", "fault", "payload_start", "in_binary")

    def __init__(self, io):
        self.io = io
        self.top = {}
        self.fault = None
        self.payload_start = io.consumed
        self.in_binary = None


class _RequestDecoder(pstream.Decoder):
    """Decodes one request map, telling its connection each top-level member as it arrives
    (so faults can act on the action before the rest is read) and letting it choose where
    each binary value goes. A binary moved to a file whole (from its file's start) carries
    its MD4 as `md4`, hashed as it arrived."""

    def __init__(self, reader, store_dir, on_member):
        super().__init__(reader, store_dir=store_dir)
        self.on_member = on_member
        self.top = {}
        self.binary_sink = None   # fn(top, length) -> (path, mode[, its open file]) or None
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
            self.on_member(self, key)

    def _binary(self):
        n = struct.unpack(">Q", self.reader.read(8))[0]
        sink = self.binary_sink(self.top, n) if self.binary_sink else None
        if sink is IN_MEMORY:
            data = bytes(self.reader.read(n))
            self.reader.source.copy_overflow = True  # binary values are not kept
            return pstream.Binary(data=data)
        if sink is None and self.store_dir is None:
            return pstream.Binary(data=self.reader.read(n))
        if sink is None:
            self.stored += 1
            sink = (os.path.join(self.store_dir, "binary-%d" % self.stored), "wb")
        path, mode = sink[:2]
        before = os.path.getsize(path) if mode == "ab" and os.path.exists(path) else 0
        self.in_binary = path
        digest = None
        with (sink[2] if len(sink) > 2 else open(path, mode)) as f:
            source = self.reader.source
            if hasattr(source, "read_into_file"):
                source.hasher = md4_hasher()
                try:
                    if source.hasher is not None and before:
                        with open(path, "rb") as held:
                            _hash_stream(source.hasher, held, before)
                    source.read_into_file(f, n)
                    if source.hasher is not None:
                        digest = source.hasher.hexdigest()
                finally:
                    source.hasher = None
                if source is not self.reader:
                    self.reader.consumed += n
            else:
                left = n
                while left:
                    block = self.reader.read(min(BUF, left))
                    f.write(block)
                    left -= len(block)
        self.in_binary = None
        binary = pstream.Binary(path=path, offset=before, length=n)
        binary.md4 = digest  # of the whole file at path
        return binary


_file_seq = [0]
_pid = [os.getpid()]  # os.getpid is a system call: asked once per process
os.register_at_fork(after_in_child=lambda: _pid.__setitem__(0, os.getpid()))


def _new_path(folder, prefix):
    """A path for a new file in folder, named by process and count."""
    _file_seq[0] += 1
    return os.path.join(folder, "%s%d-%d" % (prefix, _pid[0], _file_seq[0]))


def _new_fd(folder, prefix):
    """(path, a descriptor open for writing) of a new empty file in folder: named by process
    and count, created exclusively (a name left by an ended process is skipped)."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC
    while True:
        path = _new_path(folder, prefix)
        try:
            return path, os.open(path, flags, 0o666)
        except FileExistsError:
            continue


def _new_file(folder, prefix):
    """(path, "wb", the file open for writing) of a new file in folder, as _new_fd makes it."""
    path, fd = _new_fd(folder, prefix)
    return path, "wb", os.fdopen(fd, "wb")


def _hash_stream(hasher, f, length):
    block = bytearray(BUF)
    view = memoryview(block)
    while length:
        n = f.readinto(view[:min(BUF, length)])
        if not n:
            break
        hasher.update(view[:n])
        length -= n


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
        self.in_order = True  # no raw entry has broken the order (a pull may bisect)

    def local(self, path):
        return self.tree if path == "/" else os.path.join(self.tree, path[1:])

    def live(self, path):
        e = self.entries.get(path)
        return e if e is not None and not e["removed"] else None

    @staticmethod
    def ancestors(path):
        """The folders above path, outermost first, the view's root left out."""
        parts = path.split("/")[1:-1]
        return ["/" + "/".join(parts[:i]) for i in range(1, len(parts) + 1)]

    def file_above(self, path):
        """Whether a file stands where path needs a folder above it."""
        return any(self.live(a) is not None and not self.live(a)["is_dir"]
                   for a in View.ancestors(path))

    def raise_max(self, path, sid):
        """A change at path with sync id sid: every folder above it now holds that version."""
        for a in View.ancestors(path):
            e = self.live(a)
            if e is not None and e["is_dir"] and e["max_id"] < sid:
                e["max_id"] = sid

    def append(self, change):
        if self.log and self.in_order:
            try:
                self.in_order = _sync_id(change) >= _sync_id(self.log[-1])
            except TypeError:  # a raw entry's odd sync id
                self.in_order = False
        self.log.append(change)

    def after(self, since):
        """The entries whose sync id is above since, in list order."""
        if self.in_order:
            return self.log[bisect.bisect_right(self.log, since, key=_sync_id):]
        return [c for c in self.log if _sync_id(c) > since]


def _sync_id(change):
    return change.get("sync_id", 0)


class _Local:
    """The server's state as a connection served on one of the server's own threads sees
    it: direct calls."""

    def __init__(self, server):
        self.server = server

    def call(self, name, *args):
        return self.server.operation(name)(*args)

    post = call

    def maker(self):
        return None  # a connection on a thread makes its files itself


class _Pipe:
    """Pickled messages, each behind its 4-byte length, over one end of a socket pair."""

    HEAD = struct.Struct("<I")

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()

    def fileno(self):
        return self.sock.fileno()

    def close(self):
        self.sock.close()

    def send(self, message):
        data = pickle.dumps(message, pickle.HIGHEST_PROTOCOL)
        self.sock.sendall(self.HEAD.pack(len(data)) + data)

    def ready(self):
        """A whole message is buffered already."""
        return len(self.buf) >= 4 and len(self.buf) >= 4 + self.HEAD.unpack_from(self.buf)[0]

    def recv(self):
        while not self.ready():
            block = self.sock.recv(1 << 16)
            if not block:
                raise EOFError("the other process ended")
            self.buf += block
        end = 4 + self.HEAD.unpack_from(self.buf)[0]
        message = pickle.loads(bytes(self.buf[4:end]))
        del self.buf[:end]
        return message


class _Remote:
    """The server's state as a connection in a process of its own sees it: each call is a
    message to the server's process, answered in order; a post is not answered. A read in
    COPY_READS is answered from the process's own copy of the state (its server, as it was
    forked at `generation`) while the state holder has changed nothing those reads see
    since: no round trip, and the same answer the state holder would give at that moment."""

    COPY_READS = frozenset(("download_version", "pull"))

    def __init__(self, pipe, server=None, generation=None):
        self.pipe = pipe
        self.server = server
        self.generation = generation

    def call(self, name, *args):
        if name in self.COPY_READS and self.server is not None and \
                self.server.shared.generation() == self.generation:
            return self.server.operation(name)(*args)
        self.pipe.send((name, args, True))
        ok, value = self.pipe.recv()
        if not ok:
            raise value
        return value

    def post(self, name, *args):
        self.pipe.send((name, args, False))

    def maker(self):
        """The socket to this connection's file maker (see _FileMaker), which the server's
        process forks on the first ask and hands over with its answer; None where that
        failed."""
        self.pipe.send(("maker", (), True))
        data, fds, _, _ = socket.recv_fds(self.pipe.sock, 1 << 16, 1)
        if not data:
            raise EOFError("the other process ended")
        self.pipe.buf += data
        ok, _ = self.pipe.recv()
        if not ok or not fds:
            for fd in fds:
                os.close(fd)
            return None
        sock = socket.socket(fileno=fds[0])
        # Blocking reads that the kernel ends (a Python time-out polls before each read).
        seconds, part = divmod(IO_TIMEOUT, 1)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO,
                        struct.pack("ll", int(seconds), int(part * 1e6)))
        return sock


class _FileMaker:
    """A connection's small uploads are written into empty files made ahead of them (see
    Reference.write_version). In a connection's own process these are made by a process of
    their own (forked by the server's process, so it dies with the server and its CPU counts
    as the server's): creating a file is most of a small upload's system time, and it then
    runs beside the connection's next request instead of in its process. One file is asked
    for at a time: the connection sends the folder, the maker answers with the new file's path
    and its descriptor (none when it could not make one there)."""

    @staticmethod
    def serve(sock):
        while True:
            folder = sock.recv(1 << 16)
            if not folder:
                return  # the connection ended
            try:
                path, fd = _new_fd(os.fsdecode(folder), "in-")
            except OSError:
                sock.send(b"-")
                continue
            try:
                socket.send_fds(sock, [os.fsencode(path)], [fd])
            finally:
                os.close(fd)

    @staticmethod
    def take(sock):
        """(path, fd) of the file the maker made last, or None when it made none."""
        data, fds, _, _ = socket.recv_fds(sock, 1 << 16, 1)
        if not data:
            raise EOFError("the file maker ended")
        if not fds:
            return None
        return os.fsdecode(data), fds[0]


class _Connection:
    """One accepted connection: reads its requests, applies faults, answers. What a handler
    gets as `conn`: the server's settings (`server`; in a connection's own process a copy
    whose state is never used), the state (`state`: call/post by operation name), and the
    settings that commands change as this request found them (`alive`, `build`)."""

    def __init__(self, server, state, sock, number):
        self.server = server
        self.state = state
        self.sock = sock
        self.number = number
        self.alive = server.alive
        self.build = server.build
        self.delay = 0.0
        self.fresh = False  # alive, build and delay were read for this request
        self.faults_set = False  # the request asked the server's process for its fault
        self.after_reply = None  # work a handler left for after its reply has gone out
        self.spare = None  # (folder, path, fd): an empty file made ahead for the next upload
        self.maker = None  # the socket to the file maker (False: none; see _FileMaker)

    def serve(self):
        conn = self.sock
        server = self.server
        # Blocking reads and writes that the kernel ends after IO_TIMEOUT: a socket with a
        # Python time-out polls before every read and every write.
        conn.settimeout(None)
        seconds, part = divmod(IO_TIMEOUT, 1)
        timeout = struct.pack("ll", int(seconds), int(part * 1e6))
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, timeout)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, timeout)
        # Replies and handshake records go out at once, not after the client's delayed ACK.
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        io = SockIO(conn)
        try:
            while True:
                io.in_limit = None
                io.out_left = None
                self.fresh = False
                try:
                    raw = bytes(io.read(8))
                except pstream.DecodeError:
                    return  # the client closed between requests
                magic, version, cmd, length = pstream.HEADER.unpack(raw)
                request = Request(magic, version, cmd, length, raw)
                request.conn = self.number
                request.tls = io.tls
                close_after = False
                decoder = None
                if magic != pstream.MAGIC:
                    request.error = "bad magic 0x%08x" % magic
                    close_after = True
                else:
                    decoder = _Whole(io)
                    started = time.monotonic()
                    try:
                        if not self._take_whole(io, decoder, request):
                            decoder = self._decoder(io)
                            io.start_copy()
                            request.value = decoder.value()
                            request.payload = io.copied()
                    except Cut:
                        request.value = decoder.top
                        request.error = "cut by a fault"
                        self._record(request)
                        Reference.partial_upload(decoder)
                        # "stall": stop reading but keep the connection open a while, so the
                        # sender's buffers fill and its send blocks.
                        time.sleep((decoder.fault or {}).get("stall", 0))
                        return
                    except pstream.DecodeError as e:
                        request.value = decoder.top
                        request.error = str(e)
                        close_after = True
                        Reference.partial_upload(decoder)
                    self._account("recv", io.consumed - decoder.payload_start, started)
                self._record(request)
                if close_after:
                    return
                fault = (decoder.fault if decoder else None) or {}
                replies, close_after, after = self._answer(request, fault)
                if "cut_out" in fault:
                    io.out_left = fault["cut_out"]
                started = time.monotonic()
                sent = 0
                try:
                    for reply in replies:
                        sent += pstream.encode_to(io, reply)
                    io.flush()
                except Cut:
                    # "stall": the bytes sent stay the last ones for a while, the connection
                    # open: a transfer that hangs part way.
                    time.sleep(fault.get("stall", 0))
                    return
                self._account("send", sent, started)
                if close_after:
                    return
                if self.after_reply is not None:
                    work, self.after_reply = self.after_reply, None
                    work()
                if after == "tls":
                    if server.tls_context is None:
                        return
                    conn = server.tls_context.wrap_socket(conn, server_side=True)
                    io.sock = conn
                    io.tls = True
                    self.state.call("tls", {"event": "tls", "conn": self.number,
                                            "plain_hex": bytes(io.plain_copy).hex()})
        except (OSError, ssl.SSLError, pstream.DecodeError, ValueError, Cut):
            return
        finally:
            Reference.drop_spare(self)
            if self.maker:
                self.maker.close()  # the maker ends
            try:
                conn.close()
            except OSError:
                pass

    def _decoder(self, io):
        """A decoder that reads a request's map as it arrives."""
        decoder = _RequestDecoder(io, self.server.store_dir, self._on_member)
        decoder.io = io
        decoder.fault = None
        decoder.payload_start = io.consumed
        if self.server.reference:
            decoder.binary_sink = lambda top, n: Reference.binary_sink(self, top, n)
        return decoder

    def _take_whole(self, io, decoder, request):
        """Reads a request's map at once when all of it has arrived and no fault is set (a
        fault may cut a request's map part way); False: the decoder reads it as it comes. Its
        members are seen as the decoder would have: the action's fault, if one came
        meanwhile, still applies (a cut within the map cuts it)."""
        shared = self.server.shared
        if shared is None or shared.armed():
            return False
        whole = io.take_map(_upload_in_memory if self.server.reference else None)
        if whole is None:
            return False
        request.value, request.payload = whole
        decoder.top = request.value
        if "action" in request.value:
            self._on_member(decoder, "action")
            if io.in_limit is not None and io.in_limit < io.consumed:
                raise Cut()
        return True

    def _account(self, way, nbytes, started):
        if nbytes and self.server.shared:
            self.server.shared.account(way, nbytes, time.monotonic() - started)
        elif nbytes:
            self.state.post("account", way, nbytes, time.monotonic() - started)

    def _on_member(self, decoder, key):
        """Called after each top-level member of a request: finds the fault of the request's
        action (counting the nth request) and arms a receive cut."""
        if key != "action" or decoder.fault is not None:
            return
        action = decoder.top.get("action")
        self.fresh = True
        self.faults_set = False
        counted = self.server.shared.count(action) if self.server.shared else None
        if counted is not None:
            self.alive, self.build, self.delay = counted
            decoder.fault = {}
            return
        fault, self.alive, self.build, self.delay = self.state.call("begin", action)
        self.faults_set = True
        decoder.fault = fault
        if "cut_in" in fault:
            decoder.io.in_limit = decoder.payload_start + fault["cut_in"]

    def _record(self, request):
        if self.server.record_path or self.server.keep_requests:
            self.state.call("record", request)

    def _answer(self, request, fault):
        """(replies, close after, "tls" or None)."""
        if not fault and self.faults_set and isinstance(request.value, dict):
            fault = self.state.call("path_fault", request.action(), request.value.get("path"))
        if not self.fresh:
            found = self.server.shared.settings() if self.server.shared else None
            if found is not None:
                self.alive, self.build, self.delay = found
            else:
                self.alive, self.build, self.delay = self.state.call("settings")
        if "delay" in fault:
            time.sleep(fault["delay"])
        if self.delay:
            time.sleep(self.delay)
        script = self.server.script
        close = fault.get("close", False)
        if "reply" in fault:
            return [pstream.from_json(fault["reply"])], close, None
        if "error" in fault:
            reply = {"error": {"code": fault["error"]}, "alive": fault.get("alive", self.alive)}
            return [reply], close, None
        after = None
        handler = self.server.handlers.get(request.action())
        replies = None
        if handler is not None:
            got = handler(self, request)
            if got is not None:
                replies, after = got if isinstance(got, tuple) else (got, None)
        if replies is None:
            for rule in script.get("rules", []):
                if "action" in rule and rule["action"] != request.action():
                    continue
                if "cmd" in rule and rule["cmd"] != request.cmd:
                    continue
                replies = [pstream.from_json(r) for r in rule.get("replies", [])]
                close = close or rule.get("close", False)
                break
            else:
                replies = [pstream.from_json(r) for r in script.get("default", [])]
        if replies and "alive" in fault and isinstance(replies[-1], dict):
            replies[-1]["alive"] = fault["alive"]
        if fault.get("corrupt_patch") and replies and isinstance(replies[-1], dict):
            Reference.corrupt(self, replies[-1])
        if fault.get("keep_alive"):
            replies = [{"type": "keep_alive"} for _ in range(fault["keep_alive"])] + replies
        if "hold" in fault:
            time.sleep(fault["hold"])
        return replies, close, after


def _die_with_parent(parent):
    """The calling process is killed when the thread that forked it ends (the server's
    serving loop: at its close, or with the server's process)."""
    pr_set_pdeathsig = 1
    ctypes.CDLL(None).prctl(pr_set_pdeathsig, signal.SIGKILL, 0, 0, 0)
    if os.getppid() != parent:
        os._exit(0)


class _Shared:
    """What a connection's process counts and reads without asking the server's process:
    requests per known action, transfer totals, the resume tokens handed out, alive and
    build, the reply delays of known actions, and whether a fault is set (then every request
    asks the server's process, which looks faults up and counts). Shared memory under one
    lock, made before the first fork."""

    ACTIONS = ("connect", "encrypt_channel", "pull_event", "resume_get_token",
               "resume_get_status", "upload", "resume_upload", "resume_download", "remove",
               "echo", "raw")
    (ARMED, ALIVE, BUILD, NO_BUILD, REQUESTS, RECV_BYTES, RECV_NS, SEND_BYTES, SEND_NS,
     TOKENS, GENERATION, DELAY_NS) = range(12)
    FIRST_COUNT = 12
    NO_DELAY = -1  # an action's delay slot when no delay is set for it: the general one holds

    def __init__(self):
        self.lock = multiprocessing.Lock()
        n = len(self.ACTIONS)
        self.mem = mmap.mmap(-1, 8 * (self.FIRST_COUNT + 2 * n))
        self.slot = memoryview(self.mem).cast("q")
        self.index = {a: self.FIRST_COUNT + i for i, a in enumerate(self.ACTIONS)}
        self.delay_of = n  # an action's delay slot: this far after its count
        for i in self.index.values():
            self.slot[i + n] = self.NO_DELAY

    def set(self, armed, alive, build, delays):
        """delays: seconds by action (None: every action), as the server's process holds
        them; one for an action of its own makes every request ask that process."""
        plain = _int64(alive) and (build is None or _int64(build))
        plain = plain and all(a is None or a in self.index for a in delays)
        with self.lock:
            self.slot[self.ARMED] = int(armed or not plain)  # odd values: the general way
            if plain:
                self.slot[self.ALIVE] = alive
                self.slot[self.NO_BUILD] = int(build is None)
                self.slot[self.BUILD] = build or 0
                self.slot[self.DELAY_NS] = int(delays.get(None, 0.0) * 1e9)
                for a, i in self.index.items():
                    self.slot[i + self.delay_of] = int(delays[a] * 1e9) if a in delays else \
                        self.NO_DELAY

    def _settings(self, i=None):
        """(alive, build, the reply delay in seconds of the action counted at slot i, or of
        every action)."""
        ns = self.slot[i + self.delay_of] if i is not None else self.NO_DELAY
        if ns == self.NO_DELAY:
            ns = self.slot[self.DELAY_NS]
        return (self.slot[self.ALIVE],
                None if self.slot[self.NO_BUILD] else self.slot[self.BUILD], ns / 1e9)

    def new_token(self):
        """The number of the next resume token."""
        with self.lock:
            self.slot[self.TOKENS] += 1
            return self.slot[self.TOKENS]

    def tokens(self):
        """How many resume tokens were handed out."""
        with self.lock:
            return self.slot[self.TOKENS]

    def changing(self):
        """The server's process is about to change what a copy read answers (a view's
        entries or change list, a token's prepared delta): every copy of the state forked
        before is stale from here on. Only the server's process writes this word, always
        under the server's lock, so the shared lock is not needed."""
        self.slot[self.GENERATION] += 1

    def generation(self):
        """The count of those changes, read without the lock (one aligned word)."""
        return self.slot[self.GENERATION]

    def count(self, action):
        """Counts a request here: (alive, build, reply delay), or None when the server's
        process must."""
        i = self.index.get(action) if isinstance(action, str) else None
        if i is None:
            return None
        with self.lock:
            if self.slot[self.ARMED]:
                return None
            self.slot[i] += 1
            self.slot[self.REQUESTS] += 1
            return self._settings(i)

    def armed(self):
        """Whether a fault is set (or alive, build or a delay need the server's process),
        read without the lock: an answer that is stale by one change is the same as the
        change coming a moment later."""
        return bool(self.slot[self.ARMED])

    def settings(self):
        """(alive, build, the delay of every reply) while no fault is set, else None."""
        with self.lock:
            return None if self.slot[self.ARMED] else self._settings()

    def add(self, action):
        """The server's process counts a request: its number for a known action, else None."""
        i = self.index.get(action) if isinstance(action, str) else None
        with self.lock:
            self.slot[self.REQUESTS] += 1
            if i is None:
                return None
            self.slot[i] += 1
            return self.slot[i]

    def account(self, way, nbytes, seconds):
        b, ns = (self.RECV_BYTES, self.RECV_NS) if way == "recv" else (self.SEND_BYTES,
                                                                        self.SEND_NS)
        with self.lock:
            self.slot[b] += nbytes
            self.slot[ns] += int(seconds * 1e9)

    def counts(self):
        with self.lock:
            return {a: self.slot[i] for a, i in self.index.items() if self.slot[i]}

    def reset_counts(self):
        with self.lock:
            for i in self.index.values():
                self.slot[i] = 0

    def totals(self):
        with self.lock:
            return {"requests": self.slot[self.REQUESTS],
                    "recv_bytes": self.slot[self.RECV_BYTES],
                    "recv_seconds": self.slot[self.RECV_NS] / 1e9,
                    "send_bytes": self.slot[self.SEND_BYTES],
                    "send_seconds": self.slot[self.SEND_NS] / 1e9}


def _int64(value):
    return type(value) is int and -(1 << 63) <= value < (1 << 63)


class StorageServer:
    def __init__(self, script=None, store_dir=None, record_path=None, reference=None,
                 session=None, cert=None, key=None, alive=300, build=2570, processes=False,
                 keep_requests=True):
        self.script = script or {}
        self.store_dir = store_dir
        self.record_path = record_path
        self.keep_requests = keep_requests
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
        self.accepted = 0
        self.threads = []
        self.processes = processes
        self.children = {}     # pid -> the pipe to a connection's process
        self.makers = {}       # a connection's process -> its file maker's (see _FileMaker)
        self.operations = {}   # name -> the operation on the state (see operation)
        # With processes: the request counts of known actions and the transfer totals live
        # in self.shared (see "stats"); faults go through add_fault or the "fault" command.
        self.shared = _Shared() if processes else None
        if processes:
            self.wake, self.woken = socket.socketpair()
        self.acceptor = threading.Thread(
            target=self._process_loop if processes else self._accept_loop, daemon=True)
        self.faults = []
        self.counts = {}
        self.reply_delays = {}  # action (None: every one) -> seconds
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
            self.blob_size = {}    # blob path -> its size (a version is never rewritten)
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
            md4_hasher()  # the MD4 check runs once, before any connection's process exists
        self._share()

    def start(self):
        self.acceptor.start()
        return self

    def close(self):
        self.closing = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        if self.processes:
            self.wake.send(b"x")  # the serving loop ends its connections' processes
        else:
            self.sock.close()
        self.acceptor.join(timeout=10)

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
            self._share()

    def _share(self):
        """Tells the connections' processes the settings they may act on alone."""
        if self.shared is not None:
            self.shared.set(bool(self.faults), self.alive, self.build, self.reply_delays)

    # ---- serving ----

    def _accept(self):
        """The next connection and its number (1 = the first), or None when accept fails
        (the socket was shut)."""
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return None
        with self.lock:
            self.stats["accepts"] += 1
            self.accepted += 1
            return conn, self.accepted

    def _accept_loop(self):
        while not self.closing:
            accepted = self._accept()
            if accepted is None:
                return
            t = threading.Thread(target=_Connection(self, _Local(self), *accepted).serve,
                                 daemon=True)
            t.start()
            self.threads.append(t)

    def _process_loop(self):
        """With a process per connection: one thread accepts, forks, and runs every
        process's calls on the state in turn; at the close it ends them all."""
        sel = selectors.DefaultSelector()
        sel.register(self.sock, selectors.EVENT_READ, "accept")
        sel.register(self.woken, selectors.EVENT_READ, "close")
        try:
            while not self.closing:
                for key, _ in sel.select():
                    if key.data == "close":
                        return
                    if key.data == "accept":
                        accepted = self._accept()
                        if accepted is not None:
                            pid, pipe = self._fork(*accepted)
                            sel.register(pipe, selectors.EVENT_READ, pid)
                    else:
                        pipe = key.fileobj
                        while self._answer_process(pipe, key.data):
                            if not pipe.ready():
                                break
                        else:
                            sel.unregister(pipe)
                            self._reap(key.data)
        finally:
            self.sock.close()
            with self.lock:
                for pid in list(self.children) + list(self.makers.values()):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
            for pid in list(self.children):
                self._reap(pid)
            sel.close()

    def _fork(self, conn, number):
        ours, theirs = socket.socketpair()
        parent = os.getpid()
        # Forked under the lock: the child's copy of the state is never half way through a
        # command's change, and it is the copy of the generation read here. (The child
        # releases its copy of the lock on the way out of this block.)
        with self.lock:
            generation = self.shared.generation()
            pid = os.fork()
        if pid == 0:
            ours.close()
            self._connection_process(conn, number, theirs, parent, generation)
        theirs.close()
        conn.close()
        pipe = _Pipe(ours)
        with self.lock:
            self.children[pid] = pipe
        return pid, pipe

    def _connection_process(self, conn, number, theirs, parent, generation):
        """A connection's own process: serves it, then ends without running anything of the
        process it was forked from (exit handlers, buffered output)."""
        status = 0
        try:
            self._leave_server(parent)
            state = _Remote(_Pipe(theirs), self, generation)
            _Connection(self, state, conn, number).serve()
        except (EOFError, ConnectionError, KeyboardInterrupt):
            pass  # the server ended
        except BaseException:
            traceback.print_exc()
            status = 1
        finally:
            os._exit(status)

    def _leave_server(self, parent):
        """In a process just forked from the server's: dies with the server, and lets go of
        its standard input and output, its listening socket and the other processes' pipes."""
        _die_with_parent(parent)
        null = os.open(os.devnull, os.O_RDWR)
        os.dup2(null, 0)
        os.dup2(null, 1)
        os.close(null)
        self.sock.close()
        self.woken.close()
        self.wake.close()
        for other in self.children.values():
            other.close()

    def _answer_process(self, pipe, pid):
        """Runs one call of a connection's process on the state; False once it has ended."""
        try:
            name, args, answer = pipe.recv()
        except (EOFError, OSError):
            return False
        if name == "maker":
            return self._fork_maker(pipe, pid)
        try:
            result = (True, self.operation(name)(*args))
        except Exception as e:
            result = (False, e)
        if not answer:
            if not result[0]:
                traceback.print_exception(result[1])
            return True
        try:
            try:
                pipe.send(result)
            except (TypeError, AttributeError, ValueError) as e:  # cannot be pickled
                pipe.send((False, RuntimeError("%r: %s" % (result[1], e))))
        except OSError:
            return False
        return True

    def _fork_maker(self, pipe, pid):
        """Forks the file maker of the connection's process pid and hands it one end of a
        socket pair; False once that process has ended."""
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        parent = os.getpid()
        try:
            with self.lock:
                maker = os.fork()
        except OSError as e:  # the connection makes its files itself
            ours.close()
            theirs.close()
            try:
                pipe.send((False, e))
            except OSError:
                return False
            return True
        if maker == 0:
            status = 0
            try:
                ours.close()
                self._leave_server(parent)
                _FileMaker.serve(theirs)
            except (EOFError, ConnectionError, KeyboardInterrupt):
                pass
            except BaseException:
                traceback.print_exc()
                status = 1
            finally:
                os._exit(status)
        theirs.close()
        with self.lock:
            self.makers[pid] = maker
        try:
            data = pickle.dumps((True, None), pickle.HIGHEST_PROTOCOL)
            answer = struct.pack("<I", len(data)) + data
            socket.send_fds(pipe.sock, [answer], [ours.fileno()])
        except OSError:
            return False
        finally:
            ours.close()
        return True

    def _reap(self, pid):
        with self.lock:
            pipe = self.children.pop(pid, None)
            maker = self.makers.pop(pid, None)
        if pipe is not None:
            pipe.close()
        for ended in (pid, maker):
            if ended is None:
                continue
            try:
                os.waitpid(ended, 0)  # a maker ends as soon as its connection's process has
            except ChildProcessError:
                pass

    # ---- operations on the state, for every connection ----

    def operation(self, name):
        """The operation a connection asks for by name: op_<name> of the server, else of the
        reference server (which takes the server first)."""
        fn = self.operations.get(name)
        if fn is None:
            fn = getattr(self, "op_" + name, None)
            if fn is None:
                fn = functools.partial(getattr(Reference, "op_" + name), self)
            self.operations[name] = fn
        return fn

    def _delay(self, action):
        return self.reply_delays.get(action, self.reply_delays.get(None, 0.0))

    def op_begin(self, action):
        """A request's action arrived: counts it; (its fault or {}, alive, build, delay)."""
        with self.lock:
            nth = self.shared.add(action) if self.shared else None
            if nth is None:
                self.counts[action] = nth = self.counts.get(action, 0) + 1
                if self.shared is None:
                    self.stats["requests"] += 1
            fault = {}
            for f in self.faults:
                if ("path" not in f and f.get("action", action) == action and
                        f.get("nth", nth) == nth):
                    fault = f
                    break
            return fault, self.alive, self.build, self._delay(action)

    def op_path_fault(self, action, path):
        """The fault scripted for an action and a path, or {}."""
        with self.lock:
            for f in self.faults:
                if "path" in f and f["path"] == path and f.get("action", action) == action:
                    return f
            return {}

    def op_settings(self):
        with self.lock:
            return self.alive, self.build, self._delay(None)

    def op_record(self, request):
        self._record(request)

    def _record(self, request):
        with self.arrived:
            if self.keep_requests:
                self.requests.append(request)
            if self.record_path:
                with open(self.record_path, "a") as f:
                    f.write(json.dumps(request.to_json()) + "\n")
            self.arrived.notify_all()

    def op_tls(self, event):
        with self.lock:
            self.stats["tls"] += 1
            if self.record_path:
                with open(self.record_path, "a") as f:
                    f.write(json.dumps(event) + "\n")

    def op_account(self, way, nbytes, seconds):
        with self.lock:
            self.stats[way + "_bytes"] += nbytes
            self.stats[way + "_seconds"] += seconds

    def op_greet(self):
        with self.lock:
            self.stats["greetings"] += 1
            return self.alive, self.build

    # ---- commands from standard input ----

    def command(self, cmd):
        op = cmd.get("op")
        with self.lock:
            answer = self._setting(op, cmd)
            if answer is not None:
                self._share()
                return answer
            if op == "stats":
                answer = dict(self.stats, ok=True, actions=dict(self.counts))
                if self.shared is not None:
                    answer.update(self.shared.totals())
                    answer["actions"].update(self.shared.counts())
                return answer
            if not self.reference:
                return {"ok": False, "error": "no reference store"}
            return Reference.command(self, op, cmd)

    def _setting(self, op, cmd):
        """The commands that change faults and settings: their answer, else None."""
        if op == "fault":
            f = dict(cmd)
            del f["op"]
            self.faults.append(f)
            return {"ok": True}
        if op == "clear_faults":
            self.faults = []
            self.counts = {}
            if self.shared is not None:
                self.shared.reset_counts()
            return {"ok": True}
        if op == "reply_delay":
            ms = cmd.get("ms", 0)
            if isinstance(ms, bool) or not isinstance(ms, (int, float)) or ms < 0:
                return {"ok": False, "error": "ms: milliseconds, 0 or more"}
            if ms:
                self.reply_delays[cmd.get("action")] = ms / 1000.0
            else:
                self.reply_delays.pop(cmd.get("action"), None)
            return {"ok": True}
        if op == "build":
            self.build = cmd.get("build")
            return {"ok": True}
        if op == "alive":
            self.alive = cmd["alive"]
            return {"ok": True}
        return None


def _upload_in_memory(top, n):
    """Whether a binary of n bytes in a request whose members so far are `top` is received
    in memory: a plain upload's small data."""
    return top.get("action") == "upload" and n <= IN_MEMORY_MAX


class Reference:
    """The reference server's handlers and its operations on the state. A handler runs on
    the connection's side (its thread, or its own process) with `conn`; an operation
    (op_<name>, reached through conn.state) runs in the server's process under its lock."""

    @staticmethod
    def view(server, view_id):
        with server.lock:
            v = server.views.get(view_id)
            if v is None:
                v = server.views[view_id] = View(server.reference, view_id)
            return v

    @staticmethod
    def reply(conn, **members):
        members["alive"] = conn.alive
        return members

    @staticmethod
    def error(conn, code):
        return [{"error": {"code": code}, "alive": conn.alive}]

    @staticmethod
    def bad_session(conn, req):
        session = conn.server.session
        return session is not None and req.get("session") != session

    # -- greeting --

    @staticmethod
    def encrypt_channel(conn, request):
        return [{}], "tls"

    @staticmethod
    def connect(conn, request):
        req = request.value
        conn.alive, conn.build = conn.state.call("greet")
        if Reference.bad_session(conn, req):
            return Reference.error(conn, E_SESSION)
        reply = Reference.reply(conn)
        if conn.build is not None:
            reply["server"] = {"package_version": {"build": conn.build}}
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
    def pull_event(conn, request):
        req = request.value
        if Reference.bad_session(conn, req):
            return Reference.error(conn, E_SESSION)
        changes, newest = conn.state.call("pull", req.get("view_id", 0), req.get("sync_id", 0),
                                          req.get("condition"))
        return [Reference.reply(conn, event_list=changes, next_sync_id=newest)]

    @staticmethod
    def op_pull(server, view_id, since, condition):
        with server.lock:
            v = Reference.view(server, view_id)
            later = v.after(since)
            changes = [c for c in later if Reference.matches(condition, c)]
            return changes, max([since] + [c["sync_id"] for c in later])

    @staticmethod
    def record_change(server, v, path, entry, removed=False):
        change = {"path": path, "sync_id": entry["sync_id"], "max_id": entry["max_id"],
                  "is_dir": int(entry["is_dir"]), "is_removed": int(removed), "exec_bit": 0}
        if not entry["is_dir"] and not removed:
            change["file"] = {"hash": entry["hash"], "size": entry["size"]}
            change["common_attribute"] = {"mtime": entry["mtime"]}
            change["mtime"] = {"mtime": entry["mtime"]}
        v.append(change)

    @staticmethod
    def changing(server):
        """Marks the copies of the state in connections' processes stale: called before each
        change of what a copy read answers (a view's entries, versions and change list, a
        token's prepared delta)."""
        if server.shared is not None:
            server.shared.changing()

    @staticmethod
    def make_parents(server, v, path):
        """Gives every folder above path that has no entry one of its own (a version, and
        its creation in the change list), outermost first."""
        for a in View.ancestors(path):
            e = v.live(a)
            if e is None:
                Reference.store_dir(server, v, a)

    @staticmethod
    def store_file(server, v, path, content, mtime, md4=None, size=None):
        """Makes `content` (a file the server owns now) the next version of path; the caller
        has made sure that no file stands above it (View.file_above)."""
        md4 = md4 or md4_file(content)
        size = os.path.getsize(content) if size is None else size
        with server.lock:
            Reference.changing(server)
            Reference.make_parents(server, v, path)
            server.seq += 1
            sid = server.seq
            blob = content
            if os.path.dirname(content) != v.versions:
                blob = os.path.join(v.versions, str(sid))
                os.replace(content, blob)
            Reference.place(v.local(path), blob)
            entry = {"is_dir": False, "sync_id": sid, "max_id": sid, "size": size, "hash": md4,
                     "mtime": int(mtime), "blob": blob, "removed": False}
            v.entries[path] = entry
            v.history.setdefault(path, {})[sid] = blob
            server.blob_md4[blob] = md4
            server.blob_size[blob] = size
            server.file_ids[sid] = blob
            server.md4_index.setdefault(md4, sid)
            v.raise_max(path, sid)
            Reference.record_change(server, v, path, entry)
            return entry

    @staticmethod
    def place(local, blob):
        """Puts the version `blob` at `local` in the tree, sharing its inode (versions are
        never written in place): one link for a new name, else a link beside it renamed over
        the old file (or over a folder, which goes)."""
        try:
            os.link(blob, local)
            return
        except FileNotFoundError:
            os.makedirs(os.path.dirname(local), exist_ok=True)
            try:
                os.link(blob, local)
                return
            except FileExistsError:
                pass
        except FileExistsError:
            pass
        tmp = local + ".new"
        if os.path.lexists(tmp):
            os.unlink(tmp)
        os.link(blob, tmp)
        try:
            os.replace(tmp, local)
        except IsADirectoryError:
            shutil.rmtree(local)
            os.replace(tmp, local)

    @staticmethod
    def store_dir(server, v, path):
        """Makes path a folder at a new version (its folders above too, where they have no
        entry); the caller has made sure that no file stands at or above it."""
        with server.lock:
            Reference.changing(server)
            Reference.make_parents(server, v, path)
            server.seq += 1
            sid = server.seq
            os.makedirs(v.local(path), exist_ok=True)
            entry = {"is_dir": True, "sync_id": sid, "max_id": sid, "size": 0, "hash": "",
                     "mtime": int(time.time()), "blob": None, "removed": False}
            v.entries[path] = entry
            v.raise_max(path, sid)
            Reference.record_change(server, v, path, entry)
            return entry

    @staticmethod
    def remove_path(server, v, path):
        with server.lock:
            Reference.changing(server)
            server.seq += 1
            sid = server.seq
            local = v.local(path)
            if os.path.isdir(local) and not os.path.islink(local):
                shutil.rmtree(local)
            elif os.path.lexists(local):
                os.unlink(local)
            gone = v.entries[path]
            gone["removed"] = True
            if gone["is_dir"]:
                # A folder takes everything below it along; a file only itself, without a
                # look at every path of the view.
                below = path.rstrip("/") + "/"
                for p, e in v.entries.items():
                    if p.startswith(below) and not e["removed"]:
                        e["removed"] = True
            entry = dict(gone, sync_id=sid, max_id=sid)
            v.entries[path] = entry
            v.raise_max(path, sid)
            Reference.record_change(server, v, path, entry, removed=True)
            return entry

    # -- resumable transfers --

    @staticmethod
    def get_token(conn, request):
        if Reference.bad_session(conn, request.value):
            return Reference.error(conn, E_SESSION)
        shared = conn.server.shared
        token = "t%d" % shared.new_token() if shared else conn.state.call("new_token")
        return [Reference.reply(conn, resume_token=token)]

    @staticmethod
    def op_new_token(server):
        with server.lock:
            server.token_seq += 1
            token = "t%d" % server.token_seq
            Reference.token(server, token)
            return token

    @staticmethod
    def token(server, token):
        """A token's entry ({"path": its partial upload, "download": a prepared delta}), or
        None for a token never handed out. Connections' processes number tokens in shared
        memory; the server's process makes an entry when a token is first used."""
        t = server.tokens.get(token) if isinstance(token, str) else None
        if t is None and Reference.issued(server, token):
            t = server.tokens[token] = {"path": Reference.part_file(server, token),
                                        "download": None}
        return t

    @staticmethod
    def issued(server, token):
        """Whether token is one of those handed out ("t1" to "t<the count>")."""
        if not isinstance(token, str) or not TOKEN.fullmatch(token):
            return False
        n = int(token[1:])
        return n <= (server.shared.tokens() if server.shared else server.token_seq)

    @staticmethod
    def all_tokens(server):
        n = server.shared.tokens() if server.shared else server.token_seq
        return [Reference.token(server, "t%d" % i) for i in range(1, n + 1)]

    @staticmethod
    def get_status(conn, request):
        req = request.value
        if Reference.bad_session(conn, req):
            return Reference.error(conn, E_SESSION)
        held = conn.state.call("token_held", req.get("resume_token"))
        if held is None:
            return Reference.error(conn, E_RESUME_NOTOKEN)
        return [Reference.reply(conn, file={"offset": held})]

    @staticmethod
    def op_token_held(server, token):
        with server.lock:
            t = Reference.token(server, token)
            if t is None:
                return None
            return os.path.getsize(t["path"]) if os.path.exists(t["path"]) else 0

    @staticmethod
    def token_path(conn, token):
        """The file that holds a token's upload data (None: no such token). Its name
        follows from the token, and the tokens handed out are counted where every
        connection reads them, so no state call is needed."""
        if not Reference.issued(conn.server, token):
            return None
        return Reference.part_file(conn.server, token)

    @staticmethod
    def part_file(server, token):
        return os.path.join(server.work, token + ".part")

    @staticmethod
    def binary_sink(conn, top, n):
        """Where an arriving binary goes: a resumable upload's data is appended to its
        token's partial file, so a cut keeps what arrived; a small upload's stays in
        memory."""
        if top.get("action") == "resume_upload":
            path = Reference.token_path(conn, top.get("resume_token"))
            if path is not None:
                return path, "ab"
        elif _upload_in_memory(top, n):
            return IN_MEMORY  # written once, straight among the versions
        return _new_file(conn.server.work, "in-")

    @staticmethod
    def partial_upload(decoder):
        """After a cut: a plain upload's partial data is thrown away; a resumable one's stays
        under its token."""
        top = decoder.top
        path = decoder.in_binary
        if path and top.get("action") != "resume_upload" and os.path.exists(path):
            os.unlink(path)

    @staticmethod
    def upload(conn, request):
        req = request.value
        if Reference.bad_session(conn, req):
            return Reference.error(conn, E_SESSION)
        path = req.get("path")
        f = req.get("file") if isinstance(req.get("file"), dict) else {}
        data = f.get("data")
        token = None  # the path of the token's partial file
        if req.get("action") == "resume_upload" or req.get("resume_token") is not None:
            token = Reference.token_path(conn, req.get("resume_token"))
            if token is None:
                Reference.discard(data)
                return Reference.error(conn, E_RESUME_NOTOKEN)
        if not valid_path(path) or path == "/":
            Reference.discard(data, token)
            return Reference.error(conn, E_PATH)
        view_id = req.get("view_id", 0)
        if req.get("dry_run"):
            fid = conn.state.call("file_id", str(f.get("hash", "")).lower())
            return [Reference.reply(conn, file={"file_id": fid})]
        if req.get("is_dir"):
            made = conn.state.call("upload_dir", view_id, path)
            if isinstance(made, int):
                return Reference.error(conn, made)
            sid, max_id = made
            return [Reference.reply(conn, sync_id=sid, max_id=max_id, is_dir=1)]
        # The version the client based its change on: "sync_id" (the old form's maxSyncID).
        based_on = req.get("sync_id", 0)
        is_delta = bool(f.get("is_delta"))
        whole = isinstance(data, pstream.Binary) and not f.get("refer") and not is_delta
        if not whole:
            # A copy or a delta needs its basis here; a whole upload's version is tested when
            # it is stored.
            current, blob = conn.state.call("upload_basis", view_id, path,
                                            f.get("file_id") if f.get("refer") else None)
            versions = (current["sync_id"], current["max_id"]) if current else ()
            if current is not None and current["is_dir"]:
                Reference.discard(data, token)
                return Reference.error(conn, E_CONFLICT)
            if current is not None and not is_delta and based_on not in versions:
                Reference.discard(data, token)
                return Reference.error(conn, E_CONFLICT)
        content = stored = md4 = size = None
        try:
            if f.get("refer"):
                if blob is None:
                    return Reference.error(conn, E_UPLOAD)
                fd, content = tempfile.mkstemp(dir=conn.server.work, prefix="content-")
                os.close(fd)
                shutil.copyfile(blob, content)
            elif not isinstance(data, pstream.Binary):
                return Reference.error(conn, E_UPLOAD)
            elif is_delta:
                if current is None:
                    return Reference.error(conn, E_UPLOAD_NOBASE)
                if based_on not in versions:
                    return Reference.error(conn, E_UPLOAD_BASE_CHANGED)
                fd, content = tempfile.mkstemp(dir=conn.server.work, prefix="content-")
                os.close(fd)
                os.unlink(content)  # rdiff creates its output itself
                r = subprocess.run(["rdiff", "patch", current["blob"],
                                    Reference.data_file(conn, data, token), content],
                                   capture_output=True)
                if r.returncode != 0:
                    return Reference.error(conn, E_UPLOAD)
            elif data.data is not None and token is None:
                content = Reference.write_version(conn, view_id, data.data)
                md4 = md4_bytes(data.data)
                size = len(data.data)
            else:
                content = Reference.data_file(conn, data, token)
                if content == data.path:
                    md4 = getattr(data, "md4", None)
            md4 = md4 or md4_file(content)
            if size is None:
                size = os.path.getsize(content)
            good = md4 == str(f.get("hash", "")).lower() and size == f.get("size")
            mtime = (req.get("mtime") or {}).get("mtime") or \
                (req.get("common_attribute") or {}).get("mtime") or int(time.time())
            if good:
                content = Reference.into_versions(conn, view_id, content)
            stored = conn.state.call("store_upload", view_id, path, content, size, mtime, md4,
                                     good, based_on, is_delta)
        finally:
            Reference.discard(data, token)
            if not isinstance(stored, tuple) and content and os.path.exists(content):
                os.unlink(content)
        if isinstance(stored, int):
            return Reference.error(conn, stored)
        sid, max_id = stored
        return [Reference.reply(conn, sync_id=sid, max_id=max_id, is_dir=0,
                                file={"refer": int(bool(f.get("refer"))), "file_id": sid})]

    @staticmethod
    def versions(conn, view_id):
        """The folder of a view's versions (which may not exist yet), or None."""
        if not isinstance(view_id, int) or isinstance(view_id, bool):
            return None
        return os.path.join(conn.server.reference, "view-%d" % view_id, "versions")

    @staticmethod
    def write_version(conn, view_id, data):
        """A new file holding data, among the view's versions where they exist already. The
        connection's spare file there is used when it has one, and the next spare is asked for
        once the reply has gone out, so that creating a file is not part of the wait."""
        folder = Reference.versions(conn, view_id) or conn.server.work
        spare = Reference.ready_spare(conn)
        if spare is not None and spare[0] == folder:
            conn.spare = None
            path, fd = spare[1], spare[2]
        else:
            Reference.drop_spare(conn)
            path, fd, folder = Reference.create_version(conn, folder)
        if folder != conn.server.work:
            conn.after_reply = functools.partial(Reference.make_spare, conn, folder)
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
        except BaseException:
            os.close(fd)
            os.unlink(path)
            raise
        os.close(fd)
        return path

    @staticmethod
    def create_version(conn, folder):
        """(path, fd open for writing, its folder) of a new empty file in folder, or in the
        server's work folder when folder does not exist."""
        try:
            return _new_fd(folder, "in-") + (folder,)
        except FileNotFoundError:
            if folder == conn.server.work:
                raise
            return _new_fd(conn.server.work, "in-") + (conn.server.work,)

    @staticmethod
    def make_spare(conn, folder):
        """Makes the connection's spare file among a view's versions, or asks its file maker
        for one (none where that fails: the next upload then creates its own)."""
        if conn.spare is not None:
            return
        if conn.maker is None:
            conn.maker = conn.state.maker() or False
        if conn.maker:
            try:
                conn.maker.send(os.fsencode(folder))
                conn.spare = (folder, None, None)  # asked for: see ready_spare
                return
            except OSError:  # the maker ended: the connection makes its files itself
                conn.maker.close()
                conn.maker = False
        try:
            path, fd, made_in = Reference.create_version(conn, folder)
        except OSError:
            return
        conn.spare = (made_in, path, fd)

    @staticmethod
    def ready_spare(conn):
        """The connection's spare file as (folder, path, fd), taken from its file maker when
        asked for there; None when it has none."""
        spare = conn.spare
        if spare is not None and spare[1] is None:
            try:
                made = _FileMaker.take(conn.maker)
            except (OSError, EOFError):
                made = None  # the maker ended: the connection makes its files itself
                conn.maker.close()
                conn.maker = False
            conn.spare = spare = None if made is None else (spare[0],) + made
        return spare

    @staticmethod
    def drop_spare(conn):
        """Removes the connection's unused spare file."""
        spare = Reference.ready_spare(conn)
        conn.spare = None
        if spare is not None:
            os.close(spare[2])
            try:
                os.unlink(spare[1])
            except OSError:
                pass

    @staticmethod
    def into_versions(conn, view_id, content):
        """Moves an upload's content in among its view's versions before it is stored, so
        that the server's process only links it into the tree (and never replaces a
        version); where that fails the content stays and is moved when stored."""
        folder = Reference.versions(conn, view_id)
        if folder is None or os.path.dirname(content) == folder:
            return content
        blob = os.path.join(folder, os.path.basename(content))
        try:
            os.link(content, blob)
        except OSError:
            return content
        os.unlink(content)
        return blob

    @staticmethod
    def op_file_id(server, md4):
        with server.lock:
            return server.md4_index.get(md4, 0)

    @staticmethod
    def op_upload_dir(server, view_id, path):
        """A folder's versions (sync id, max id: the highest version at or below it), made
        when it has none; a file at or above the path conflicts."""
        with server.lock:
            v = Reference.view(server, view_id)
            e = v.live(path)
            if (e is not None and not e["is_dir"]) or v.file_above(path):
                return E_CONFLICT
            if e is None:
                e = Reference.store_dir(server, v, path)
            return e["sync_id"], e["max_id"]

    @staticmethod
    def op_upload_basis(server, view_id, path, file_id):
        """(path's current entry or None, the blob of file_id or None)."""
        with server.lock:
            current = Reference.view(server, view_id).live(path)
            blob = server.file_ids.get(file_id) if file_id is not None else None
            return (dict(current) if current else None), blob

    @staticmethod
    def op_store_upload(server, view_id, path, content, size, mtime, md4, good, based_on,
                        is_delta):
        """Stores an upload's content as path's next version: (sync id, max id), or an error
        code. The version test and the store are one step, so of two uploads based on one
        version the second conflicts."""
        with server.lock:
            v = Reference.view(server, view_id)
            current = v.live(path)
            versions = (current["sync_id"], current["max_id"]) if current else ()
            if (current is not None and current["is_dir"]) or v.file_above(path):
                return E_CONFLICT
            if is_delta:
                if current is None:
                    return E_UPLOAD_NOBASE
                if based_on not in versions:
                    return E_UPLOAD_BASE_CHANGED
            elif current is not None and based_on not in versions:
                return E_CONFLICT
            if not good:
                return E_UPLOAD
            e = Reference.store_file(server, v, path, content, mtime, md4, size)
            return e["sync_id"], e["max_id"]

    @staticmethod
    def data_file(conn, data, token):
        """The file of an upload's whole data: a resumable upload's partial file holds every
        part; data received in memory is written out."""
        if token is not None:
            return token
        if data.path is None:
            data.path, _, f = _new_file(conn.server.work, "in-")
            with f:
                f.write(data.data)
        return data.path

    @staticmethod
    def discard(data, token=None):
        if token is not None:
            if os.path.exists(token):
                os.unlink(token)
        elif isinstance(data, pstream.Binary) and data.path and os.path.exists(data.path):
            os.unlink(data.path)

    @staticmethod
    def download(conn, request):
        req = request.value
        if Reference.bad_session(conn, req):
            return Reference.error(conn, E_SESSION)
        path = req.get("path")
        if not valid_path(path):
            return Reference.error(conn, E_PATH)
        token = req.get("resume_token")
        found = conn.state.call("download_version", token, req.get("view_id", 0), path,
                                req.get("target_sync_id", 0), req.get("sync_id", 0))
        if isinstance(found, int):
            return Reference.error(conn, found)
        target, basis = found["target"], found["basis"]
        reply = Reference.reply(conn, sync_id=found["target_id"], max_id=found["target_id"],
                                is_dir=int(found["is_dir"]),
                                mtime={"refer": 0, "mtime": found["mtime"]},
                                mac_attribute={"refer": 1}, exec_bit={"refer": 1})
        if found["is_dir"]:
            return [reply]
        f = req.get("file") if isinstance(req.get("file"), dict) else {}
        prepared = found["prepared"]
        size = found["size"] if found["size"] is not None else os.path.getsize(target)
        if prepared is None or prepared["target"] != target or prepared["basis"] != basis:
            prepared = Reference.prepare_download(conn, target, basis, size)
            if prepared["is_delta"]:
                # A resumed download, whichever connection asks, continues this delta.
                conn.state.call("keep_prepared", token, prepared)
        reply["file"] = {"refer": 0, "is_delta": int(prepared["is_delta"]),
                         "size": size, "hash": found["hash"]}
        if not f.get("ignore"):
            offset = min(f.get("offset", 0), prepared["length"])
            reply["file"]["data"] = pstream.Binary(path=prepared["path"], offset=offset,
                                                   length=prepared["length"] - offset)
        return [reply]

    @staticmethod
    def op_download_version(server, token, view_id, path, target_id, sync_id):
        """What a download sends: {"target", "target_id", "basis", "is_dir", "mtime",
        "hash", "size", "prepared"}, or an error code."""
        with server.lock:
            # Read only: a connection's own copy of the state answers this too.
            t = server.tokens.get(token) if isinstance(token, str) else None
            if t is None and not Reference.issued(server, token):
                return E_RESUME_NOTOKEN
            v = Reference.view(server, view_id)
            entry = v.live(path)
            if entry is None:
                return E_DOWNLOAD_NOFILE
            history = v.history.get(path, {})
            target = history.get(target_id) if target_id in history else entry["blob"]
            return {"target": target,
                    "target_id": target_id if target_id in history else entry["sync_id"],
                    "basis": history.get(sync_id) if sync_id else None,
                    "is_dir": entry["is_dir"], "mtime": entry["mtime"],
                    "hash": server.blob_md4.get(target), "size": server.blob_size.get(target),
                    "prepared": t["download"] if t is not None else None}

    @staticmethod
    def op_keep_prepared(server, token, prepared):
        with server.lock:
            t = Reference.token(server, token)
            if t is not None:
                Reference.changing(server)
                t["download"] = prepared

    @staticmethod
    def prepare_download(conn, target, basis, size):
        """What a download of target (of size bytes) sends: the file whole, or a delta
        against basis."""
        if basis is None or basis == target:
            return {"target": target, "basis": basis, "path": target, "is_delta": False,
                    "length": size}
        fd, sig = tempfile.mkstemp(dir=conn.server.work, prefix="sig-")
        os.close(fd)
        fd, delta = tempfile.mkstemp(dir=conn.server.work, prefix="delta-")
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
    def corrupt(conn, reply):
        """Damages the delta a download reply sends: the commands after its magic."""
        data = (reply.get("file") or {}).get("data")
        if not isinstance(data, pstream.Binary) or not reply["file"].get("is_delta"):
            return
        fd, bad = tempfile.mkstemp(dir=conn.server.work, prefix="bad-")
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
    def remove(conn, request):
        req = request.value
        if Reference.bad_session(conn, req):
            return Reference.error(conn, E_SESSION)
        path = req.get("path")
        if not valid_path(path) or path == "/":
            return Reference.error(conn, E_PATH)
        code = conn.state.call("remove", req.get("view_id", 0), path, req.get("sync_id"),
                               req.get("max_id"))
        return Reference.error(conn, code) if code else [Reference.reply(conn)]

    @staticmethod
    def op_remove(server, view_id, path, sync_id, max_id=None):
        """0xA001 for a path that is gone; 0xA002 for a file whose current version is not
        the one sent, or a folder changed at or below it since the version sent ("max_id",
        or the old form's "sync_id"), so that a removal never takes along what the client
        has not seen."""
        with server.lock:
            v = Reference.view(server, view_id)
            e = v.live(path)
            if e is None:
                return E_REMOVE_NOFILE
            if e["is_dir"]:
                seen = max_id if max_id is not None else sync_id
                if not isinstance(seen, int) or e["max_id"] > seen:
                    return E_REMOVE_MODIFIED
            elif e["sync_id"] not in (sync_id, max_id):
                return E_REMOVE_MODIFIED
            Reference.remove_path(server, v, path)
            return 0

    # -- standard-input commands --

    @staticmethod
    def command(server, op, cmd):
        v = Reference.view(server, cmd.get("view_id", 0))
        path = cmd.get("path", "/")
        if op in ("put", "mkdir", "remove") and (not valid_path(path) or path == "/"):
            return {"ok": False, "error": "invalid path"}
        if op in ("put", "mkdir") and v.file_above(path):
            return {"ok": False, "error": "a file stands above the path"}
        if op == "mkdir" and v.live(path) is not None and not v.live(path)["is_dir"]:
            return {"ok": False, "error": "a file stands at the path"}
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
            Reference.changing(server)
            event = dict(cmd.get("event", {}))
            if "sync_id" not in event:
                server.seq += 1
                event["sync_id"] = server.seq
            v.append(event)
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
                "t%d" % n: (os.path.getsize(i["path"]) if os.path.exists(i["path"]) else 0)
                for n, i in enumerate(Reference.all_tokens(server), 1)}}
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
                           key=args.key, alive=args.alive, build=build, processes=True,
                           keep_requests=False).start()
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
