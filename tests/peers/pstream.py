"""The daemon's tagged stream encoding and the storage-server request frame, written from the
wire format alone (an independent second implementation for tests).

Wire format: every value is a one-byte tag and its body, numbers unsigned big-endian.

    00 00              null                     -> None
    01 W <W bytes>     integer (W 0..8 read)    -> int
    10 <u16> <bytes>   UTF-8 string, NUL cuts   -> str
    30 <u64> <bytes>   binary                   -> Binary
    41 <value>* 40     array                    -> list
    42 (<str> <v>)* 40 map                      -> dict

The encoder sends map members in ascending byte order of their UTF-8 keys and drops one
leading "_" from a key on the wire; the minimal integer width of 1, 2, 4 or 8 bytes.

A request frame is an 8-byte header, struct '>IBBH': magic 0x5EA107C3, version 60, command
id, payload length (0), then one encoded map.

Python model: None, int, str, list, dict, Binary (bytes in memory or a region of a file),
Pairs (a map sent with its members exactly in the given order, duplicates allowed) and Raw
(bytes put on the wire unchanged), the last two for scripting malformed or odd messages.
"""

import hashlib
import io
import os
import struct

TAG_NULL = 0x00
TAG_INTEGER = 0x01
TAG_STRING = 0x10
TAG_BINARY = 0x30
TAG_END = 0x40
TAG_ARRAY = 0x41
TAG_MAP = 0x42

MAGIC = 0x5EA107C3
VERSION = 60
HEADER = struct.Struct(">IBBH")

MAX_DEPTH = 64
CHUNK = 1 << 20


class DecodeError(Exception):
    """The bytes are not a well-formed value (or ended too early)."""


class Binary:
    """A binary value: either `data` bytes, or `length` bytes of the file `path` from
    `offset`. A decoded binary stored to a file has `path` set and `data` None."""

    def __init__(self, data=None, path=None, offset=0, length=None):
        self.data = data
        self.path = path
        self.offset = offset
        if length is None:
            length = len(data) if data is not None else os.path.getsize(path) - offset
        self.length = length

    def read_all(self):
        if self.data is not None:
            return self.data
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            return f.read(self.length)

    def sha256(self):
        if self.data is not None:
            return hashlib.sha256(self.data).hexdigest()
        h = hashlib.sha256()
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            left = self.length
            while left:
                block = f.read(min(CHUNK, left))
                if not block:
                    break
                h.update(block)
                left -= len(block)
        return h.hexdigest()

    def __eq__(self, other):
        return isinstance(other, Binary) and self.read_all() == other.read_all()

    def __repr__(self):
        return "Binary(length=%d, path=%r)" % (self.length, self.path)


class Pairs:
    """A map whose members go on the wire in this order, keys exactly as given."""

    def __init__(self, pairs):
        self.pairs = list(pairs)


class Raw:
    """Bytes put on the wire as they are."""

    def __init__(self, data):
        self.data = bytes(data)


# ---- encoding ----

def _key_bytes(key):
    return key.encode("utf-8") if isinstance(key, str) else bytes(key)


def _string(b):
    if len(b) > 0xFFFF:
        raise ValueError("string of %d bytes does not fit the 16-bit length" % len(b))
    return bytes([TAG_STRING]) + struct.pack(">H", len(b)) + b


def _integer(n):
    if n < 0 or n >= 1 << 64:
        raise ValueError("integer out of the unsigned 64-bit range: %r" % n)
    for width in (1, 2, 4, 8):
        if n < 1 << (8 * width):
            return bytes([TAG_INTEGER, width]) + n.to_bytes(width, "big")
    raise AssertionError


def encode_to(out, value):
    """Writes the encoding of value to the binary stream `out`."""
    if value is None:
        out.write(b"\x00\x00")
    elif isinstance(value, bool):
        out.write(_integer(int(value)))
    elif isinstance(value, int):
        out.write(_integer(value))
    elif isinstance(value, (str, bytes)):
        out.write(_string(_key_bytes(value)))
    elif isinstance(value, Raw):
        out.write(value.data)
    elif isinstance(value, Binary):
        out.write(bytes([TAG_BINARY]) + struct.pack(">Q", value.length))
        if value.data is not None:
            out.write(value.data)
        elif hasattr(out, "write_file"):
            out.write_file(value.path, value.offset, value.length)  # a socket writer's fast path
        else:
            with open(value.path, "rb") as f:
                f.seek(value.offset)
                left = value.length
                while left:
                    block = f.read(min(CHUNK, left))
                    if not block:
                        raise ValueError("file %s is shorter than its region" % value.path)
                    out.write(block)
                    left -= len(block)
    elif isinstance(value, (list, tuple)):
        out.write(bytes([TAG_ARRAY]))
        for element in value:
            encode_to(out, element)
        out.write(bytes([TAG_END]))
    elif isinstance(value, dict):
        out.write(bytes([TAG_MAP]))
        for key in sorted(value, key=_key_bytes):
            kb = _key_bytes(key)
            out.write(_string(kb[1:] if kb.startswith(b"_") else kb))
            encode_to(out, value[key])
        out.write(bytes([TAG_END]))
    elif isinstance(value, Pairs):
        out.write(bytes([TAG_MAP]))
        for key, member in value.pairs:
            out.write(_string(_key_bytes(key)))
            encode_to(out, member)
        out.write(bytes([TAG_END]))
    else:
        raise TypeError("cannot encode %r" % type(value))


def encode(value):
    out = io.BytesIO()
    encode_to(out, value)
    return out.getvalue()


def header(cmd, version=VERSION, length=0, magic=MAGIC):
    return HEADER.pack(magic, version, cmd, length)


def frame(cmd, request):
    """A whole request: header and the encoded map."""
    return header(cmd) + encode(request)


# ---- decoding ----

class Reader:
    """Reads exact byte counts from a socket file, a stream or a bytes object, and counts
    what it consumed."""

    def __init__(self, source):
        if isinstance(source, (bytes, bytearray, memoryview)):
            source = io.BytesIO(bytes(source))
        self.source = source
        self.consumed = 0

    def read(self, n):
        parts = []
        left = n
        while left:
            block = self.source.read(left)
            if not block:
                raise DecodeError("the input ended %d bytes early" % left)
            parts.append(block)
            left -= len(block)
        data = b"".join(parts)
        self.consumed += n
        return data

    def byte(self):
        return self.read(1)[0]


class Decoder:
    """Decodes values from a Reader. Binaries are kept in memory, or written to new files in
    `store_dir` when one is given (so that large values never sit in memory)."""

    def __init__(self, reader, store_dir=None):
        self.reader = reader if isinstance(reader, Reader) else Reader(reader)
        self.store_dir = store_dir
        self.stored = 0

    def value(self, depth=0):
        return self._dispatch(self.reader.byte(), depth)

    def _string(self):
        n = struct.unpack(">H", self.reader.read(2))[0]
        raw = self.reader.read(n)
        cut = raw.find(b"\x00")
        if cut >= 0:
            raw = raw[:cut]
        return raw.decode("utf-8", errors="surrogateescape")

    def _binary(self):
        n = struct.unpack(">Q", self.reader.read(8))[0]
        if self.store_dir is None:
            return Binary(data=self.reader.read(n))
        self.stored += 1
        path = os.path.join(self.store_dir, "binary-%d" % self.stored)
        with open(path, "wb") as f:
            left = n
            while left:
                block = self.reader.read(min(CHUNK, left))
                f.write(block)
                left -= len(block)
        return Binary(path=path, offset=0, length=n)

    def _dispatch(self, tag, depth):
        r = self.reader
        if tag == TAG_NULL:
            length = r.byte()
            if length != 0:
                raise DecodeError("null with length byte %d" % length)
            return None
        if tag == TAG_INTEGER:
            width = r.byte()
            if width > 8:
                raise DecodeError("integer width %d" % width)
            return int.from_bytes(r.read(width), "big") if width else 0
        if tag == TAG_STRING:
            return self._string()
        if tag == TAG_BINARY:
            return self._binary()
        if tag in (TAG_ARRAY, TAG_MAP):
            if depth >= MAX_DEPTH:
                raise DecodeError("nesting deeper than %d" % MAX_DEPTH)
            if tag == TAG_ARRAY:
                items = []
                while True:
                    t = r.byte()
                    if t == TAG_END:
                        return items
                    items.append(self._dispatch(t, depth + 1))
            members = {}
            while True:
                t = r.byte()
                if t == TAG_END:
                    return members
                if t != TAG_STRING:
                    raise DecodeError("map key with tag 0x%02x" % t)
                key = self._string()
                members[key] = _merge(members.get(key), self._dispatch(r.byte(), depth + 1))
        raise DecodeError("unknown tag 0x%02x" % tag)


def _merge(old, new):
    """A key that comes twice: maps merge member by member, arrays append, else the later
    value wins."""
    if isinstance(old, dict) and isinstance(new, dict):
        merged = dict(old)
        for k, v in new.items():
            merged[k] = _merge(merged.get(k), v)
        return merged
    if isinstance(old, list) and isinstance(new, list):
        return old + new
    return new


def decode(data):
    """Decodes exactly one value from bytes; trailing bytes are an error."""
    reader = Reader(data)
    value = Decoder(reader).value()
    if reader.consumed != len(data):
        raise DecodeError("%d bytes after the value" % (len(data) - reader.consumed))
    return value


def read_header(reader):
    """Reads and checks a request header; returns (magic, version, cmd, length, raw)."""
    raw = reader.read(HEADER.size)
    magic, version, cmd, length = HEADER.unpack(raw)
    if magic != MAGIC:
        raise DecodeError("bad magic 0x%08x" % magic)
    return magic, version, cmd, length, raw


# ---- a JSON form, for scripts and records exchanged with the C++ tests ----

def to_json(value):
    """The decoded model as JSON-able data. Binaries become {"$binary": {...}}."""
    if isinstance(value, Binary):
        d = {"length": value.length, "sha256": value.sha256()}
        if value.path is not None:
            d["path"] = value.path
        if value.data is not None and value.length <= 4096:
            d["hex"] = value.data.hex()
        return {"$binary": d}
    if isinstance(value, list):
        return [to_json(v) for v in value]
    if isinstance(value, dict):
        return {k: to_json(v) for k, v in value.items()}
    return value


def from_json(value):
    """Builds an encodable value from JSON-able data: {"$file": path, "offset", "length"}
    and {"$hex": ...} give binaries, {"$raw": hex} raw bytes, {"$pairs": [[k, v], ...]}
    ordered members."""
    if isinstance(value, list):
        return [from_json(v) for v in value]
    if isinstance(value, dict):
        if "$file" in value:
            return Binary(path=value["$file"], offset=value.get("offset", 0),
                          length=value.get("length"))
        if "$hex" in value:
            return Binary(data=bytes.fromhex(value["$hex"]))
        if "$raw" in value:
            return Raw(bytes.fromhex(value["$raw"]))
        if "$pairs" in value:
            return Pairs((k, from_json(v)) for k, v in value["$pairs"])
        return {k: from_json(v) for k, v in value.items()}
    return value
