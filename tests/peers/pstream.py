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
    if n < 256:
        return _SMALL_INTS[n]
    if n < 65536:
        return _INT16.pack(TAG_INTEGER, 2, n)
    if n < 1 << 32:
        return _INT32.pack(TAG_INTEGER, 4, n)
    return _INT64.pack(TAG_INTEGER, 8, n)


_U16 = struct.Struct(">H")
_U64 = struct.Struct(">Q")
_STR_HEAD = struct.Struct(">BH")
_BIN_HEAD = struct.Struct(">BQ")
_INT16 = struct.Struct(">BBH")
_INT32 = struct.Struct(">BBI")
_INT64 = struct.Struct(">BBQ")
_SMALL_INTS = [bytes([TAG_INTEGER, 1, n]) for n in range(256)]
_SHAPES = {}       # a tuple of str map keys -> its members' order and keys on the wire
_SHAPES_MAX = 4096  # shapes kept (scripted odd maps never fill memory)


def _key_wire(key):
    kb = _key_bytes(key)
    return _string(kb[1:] if kb.startswith(b"_") else kb)


def _shape(value):
    """[(key, its encoding)] of a map's members in wire order: ascending UTF-8 bytes of the
    keys. Kept for maps whose keys are all str, whose tuple then names the order alone."""
    shape = [(key, _key_wire(key)) for key in sorted(value, key=_key_bytes)]
    names = tuple(value)
    if len(_SHAPES) < _SHAPES_MAX and all(type(k) is str for k in names):
        _SHAPES[names] = shape
    return shape


def _encode_into(value, out, binaries):
    """Appends the encoding of value to the bytearray out; each binary goes into binaries as
    (where its data belongs in out, the Binary), its data already in out when held in memory
    (where None stands), else left for the caller to write from its file. The common types
    are told apart by their exact type, and a map's string and small integer members are
    written in its own loop; anything else (subclasses, Raw, Pairs) by isinstance."""
    t = type(value)
    if t is dict:
        out.append(TAG_MAP)
        shape = _SHAPES.get(tuple(value))
        if shape is None:
            shape = _shape(value)
        for key, wire in shape:
            out += wire
            member = value[key]
            tm = type(member)
            if tm is int and 0 <= member < 256:
                out += _SMALL_INTS[member]
            elif tm is str:
                b = member.encode("utf-8")
                if len(b) > 0xFFFF:
                    raise ValueError("string of %d bytes does not fit the 16-bit length"
                                     % len(b))
                out += _STR_HEAD.pack(TAG_STRING, len(b))
                out += b
            else:
                _encode_into(member, out, binaries)
        out.append(TAG_END)
    elif t is str:
        b = value.encode("utf-8")
        if len(b) > 0xFFFF:
            raise ValueError("string of %d bytes does not fit the 16-bit length" % len(b))
        out += _STR_HEAD.pack(TAG_STRING, len(b))
        out += b
    elif t is int:
        out += _integer(value)
    elif value is None:
        out += b"\x00\x00"
    elif t is list or t is tuple:
        out.append(TAG_ARRAY)
        for element in value:
            _encode_into(element, out, binaries)
        out.append(TAG_END)
    elif t is Binary or isinstance(value, Binary):
        out += _BIN_HEAD.pack(TAG_BINARY, value.length)
        if value.data is not None:
            out += value.data
            binaries.append((None, value))
        else:
            binaries.append((len(out), value))
    elif isinstance(value, bool):
        out += _integer(int(value))
    elif isinstance(value, int):
        out += _integer(value)
    elif isinstance(value, (str, bytes)):
        out += _string(_key_bytes(value))
    elif isinstance(value, Raw):
        out += value.data
    elif isinstance(value, (list, tuple)):
        out.append(TAG_ARRAY)
        for element in value:
            _encode_into(element, out, binaries)
        out.append(TAG_END)
    elif isinstance(value, dict):
        out.append(TAG_MAP)
        for key in sorted(value, key=_key_bytes):
            out += _key_wire(key)
            _encode_into(value[key], out, binaries)
        out.append(TAG_END)
    elif isinstance(value, Pairs):
        out.append(TAG_MAP)
        for key, member in value.pairs:
            out += _string(_key_bytes(key))
            _encode_into(member, out, binaries)
        out.append(TAG_END)
    else:
        raise TypeError("cannot encode %r" % type(value))


def _write_region(out, value):
    if hasattr(out, "write_file"):
        out.write_file(value.path, value.offset, value.length)  # a socket writer's fast path
        return
    with open(value.path, "rb") as f:
        f.seek(value.offset)
        left = value.length
        while left:
            block = f.read(min(CHUNK, left))
            if not block:
                raise ValueError("file %s is shorter than its region" % value.path)
            out.write(block)
            left -= len(block)


def encode_to(out, value):
    """Writes the encoding of value to the binary stream `out`: one write for the bytes
    between two binaries of files, whose regions go through `out.write_file` where it has
    one. Returns the bytes of binary data in value."""
    buf = bytearray()
    binaries = []
    _encode_into(value, buf, binaries)
    if not binaries:
        out.write(buf)
        return 0
    binary = 0
    done = 0
    for at, part in binaries:
        binary += part.length
        if at is None:
            continue
        if at > done:
            out.write(buf[done:at])
        _write_region(out, part)
        done = at
    if done < len(buf):
        out.write(buf[done:])
    return binary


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


class NotWhole(Exception):
    """decode_map_at leaves this value to a Decoder: it is not all in the buffer, or not a
    plain map (malformed, nested too deep, or with a binary the caller does not take)."""


def decode_map_at(buf, pos, binary=None):
    """Decodes the map that starts at buf[pos] when every byte of it is in buf (bytes or
    bytearray): (the map, its end, whether it held a binary). Raises NotWhole where a Decoder
    must read it (a Decoder's errors stay its own). `binary(top, n)`: whether a binary of n
    bytes is taken in memory, `top` being the outer map's members so far."""
    if pos >= len(buf) or buf[pos] != TAG_MAP:
        raise NotWhole()
    if type(buf) is not bytes or pos:
        buf = bytes(buf[pos:])  # slices of bytes are keys of _NAMES
        offset, pos = pos, 0
    else:
        offset = 0
    top = {}
    state = [False]
    try:
        end = _map_at(buf, pos + 1, 1, top, top, binary, state)
    except (IndexError, UnicodeDecodeError):
        raise NotWhole() from None
    return top, offset + end, state[0]


_NAMES = {}  # the bytes of a map key on the wire -> its str


def _name(raw):
    cut = raw.find(0)
    key = (raw if cut < 0 else raw[:cut]).decode("utf-8", "surrogateescape")
    if len(_NAMES) < _SHAPES_MAX:
        _NAMES[raw] = key
    return key


# A request repeats many small maps byte for byte (its agent, attribute flags): the last map
# of each key read, when it holds only integers, strings and maps of those, is kept with its
# bytes, and the same bytes again give a copy of it without reading them member by member.
_KNOWN_MAPS = {}  # member key -> (the map's bytes from its tag to its end, the map)
_KNOWN_MAP_BYTES = 256


def _plain_map(value, inner=True):
    """Whether a map holds only integers, strings and None (and, with inner, maps of those):
    no binary, and at most one level of maps below it."""
    for member in value.values():
        t = type(member)
        if t is dict:
            if not inner or not _plain_map(member, False):
                return False
        elif t is not int and t is not str and member is not None:
            return False
    return True


def _copy_map(value):
    """A copy of a plain map that shares no map with it."""
    return {k: (dict(v) if type(v) is dict else v) for k, v in value.items()}


def _map_at(buf, i, depth, members, top, binary, state):
    """Fills members from the map body at buf[i]; returns the index after its end. A length
    that runs past the buffer needs no test of its own: the next tag read beyond it raises
    IndexError, which the caller takes for a map not all here."""
    names = _NAMES
    while True:
        t = buf[i]
        if t == TAG_END:
            return i + 1
        if t != TAG_STRING:
            raise NotWhole()
        j = i + 3 + ((buf[i + 1] << 8) | buf[i + 2])
        raw = buf[i + 3:j]
        key = names.get(raw)
        if key is None:
            key = _name(raw)
        t = buf[j]
        # Most members are strings, integers or maps: read here as _value_at reads them,
        # without a call per member (a request's map is read once per request).
        if t == TAG_STRING:
            i = j + 3 + ((buf[j + 1] << 8) | buf[j + 2])
            raw = buf[j + 3:i]
            cut = raw.find(0)
            value = (raw if cut < 0 else raw[:cut]).decode("utf-8", "surrogateescape")
        elif t == TAG_INTEGER:
            width = buf[j + 1]
            if width == 1:
                value = buf[j + 2]
                i = j + 3
            else:
                if width > 8:
                    raise NotWhole()
                i = j + 2 + width
                value = int.from_bytes(buf[j + 2:i], "big")
        elif t == TAG_MAP:
            if depth >= MAX_DEPTH:
                raise NotWhole()
            known = _KNOWN_MAPS.get(key)
            if known is not None and depth < MAX_DEPTH - 1 and buf.startswith(known[0], j):
                value = _copy_map(known[1])
                i = j + len(known[0])
            else:
                value = {}
                i = _map_at(buf, j + 1, depth + 1, value, top, binary, state)
                if i - j <= _KNOWN_MAP_BYTES and _plain_map(value) and \
                        (known is not None or len(_KNOWN_MAPS) < _SHAPES_MAX):
                    _KNOWN_MAPS[key] = (buf[j:i], _copy_map(value))
        else:
            value, i = _value_at(buf, j, depth, top, binary, state)
        if key in members:
            value = _merge(members[key], value)
        members[key] = value


def _value_at(buf, i, depth, top, binary, state):
    """(the value at buf[i], the index after it)."""
    size = len(buf)
    t = buf[i]
    if t == TAG_STRING:
        j = i + 3 + ((buf[i + 1] << 8) | buf[i + 2])
        if j > size:
            raise NotWhole()
        raw = buf[i + 3:j]
        cut = raw.find(0)
        return (raw if cut < 0 else raw[:cut]).decode("utf-8", "surrogateescape"), j
    if t == TAG_INTEGER:
        width = buf[i + 1]
        j = i + 2 + width
        if width > 8 or j > size:
            raise NotWhole()
        return int.from_bytes(buf[i + 2:j], "big"), j
    if t == TAG_NULL:
        if buf[i + 1] != 0:
            raise NotWhole()
        return None, i + 2
    if t == TAG_MAP or t == TAG_ARRAY:
        if depth >= MAX_DEPTH:
            raise NotWhole()
        if t == TAG_MAP:
            members = {}
            return members, _map_at(buf, i + 1, depth + 1, members, top, binary, state)
        items = []
        i += 1
        while buf[i] != TAG_END:
            value, i = _value_at(buf, i, depth + 1, top, binary, state)
            items.append(value)
        return items, i + 1
    if t == TAG_BINARY:
        j = i + 9
        if j > size:
            raise NotWhole()
        n = _U64.unpack_from(buf, i + 1)[0]
        if j + n > size or binary is None or not binary(top, n):
            raise NotWhole()
        state[0] = True
        return Binary(data=bytes(buf[j:j + n])), j + n
    raise NotWhole()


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
