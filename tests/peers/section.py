"""A second, independent reader and writer of the sectioned message form.

Wire form: an 8-byte header (magic 0x5EA107C3, version, command, 16-bit length; all
big-endian), then sections. A section is an id byte, then either a fixed-width unsigned value
(1, 2, 4 or 8 bytes, most significant first) or variable-length data (a 16-bit length, then
that many bytes). Strings are UTF-8 without a terminator. A file travels as section 25 (kind),
section 21 (size), then pairs of section 24 (block number) and section 22 (block bytes).
The map form of the TLS request uses the tagged stream encoding, of which a small codec is
here too.

As a program it is a scripted peer:  python3 -m peers.section SCRIPT.json
It listens on 127.0.0.1 (port 0), prints "PORT <n>", serves one connection by running the
script's steps in order, then prints "RESULT <json list>" (one entry per reading step) or
"ERROR <text>" and exits non-zero.
"""

import base64
import json
import socket
import struct
import sys

MAGIC = 0x5EA107C3
PROTO_VERSION = 60

# id -> (name, width); width 0 means length-prefixed.
ATTRS = {
    1: ("SPROTO_ID_RES", 1), 2: ("SPROTO_ID_TYPE", 1), 3: ("SPROTO_ID_USER", 0),
    4: ("SPROTO_ID_PASSWD", 0), 5: ("SPROTO_ID_CLIENT", 0), 6: ("SPROTO_ID_SESSION", 0),
    7: ("SPROTO_ID_PATH", 0), 8: ("SPROTO_ID_NOTIFY", 1), 9: ("SPROTO_ID_SID", 8),
    10: ("SPROTO_ID_PREFIX", 0), 11: ("SPROTO_ID_EVT_COUNT", 8), 12: ("SPROTO_ID_SEQID", 4),
    13: ("SPROTO_ID_EVTID", 8), 14: ("SPROTO_ID_FILETYPE", 1), 15: ("SPROTO_ID_FILESTATUS", 1),
    16: ("SPROTO_ID_FILEHASH", 0), 17: ("SPROTO_ID_FILETIME", 4), 18: ("SPROTO_ID_FILESIZE", 8),
    19: ("SPROTO_ID_FILEUPDATER", 0), 20: ("SPROTO_ID_FILEOP", 1), 21: ("SPROTO_ID_DELTALEN", 8),
    22: ("SPROTO_ID_DELTADATA", 0), 23: ("SPROTO_ID_DELTACOUNT", 4), 24: ("SPROTO_ID_DELTAID", 4),
    25: ("SPROTO_ID_DELTATYPE", 1), 26: ("SPROTO_ID_USRENABLE", 1),
    27: ("SPROTO_ID_SERIAL_NUMBER", 0), 28: ("SPROTO_ID_PROTO_VERSION", 1),
    29: ("SPROTO_ID_SERVER_ID", 0), 30: ("SPROTO_ID_ALIVE", 4), 31: ("SPROTO_ID_DATA_BLOCK", 4),
    32: ("SPROTO_ID_SYNC_BLOCK", 4), 33: ("SPROTO_ID_MACHASH", 0), 34: ("SPROTO_ID_MACSIZE", 8),
    35: ("SPROTO_ID_AUTH_TYPE", 1), 36: ("SPROTO_ID_VIEW_ID", 8), 37: ("SPROTO_ID_VIEW_NAME", 0),
    38: ("SPROTO_ID_VIEW_COUNT", 4), 39: ("SPROTO_ID_META_BLOCK", 4),
    40: ("SPROTO_ID_FILTER_VERSION", 0), 41: ("SPROTO_ID_PROTO_VERSION_2", 0),
    42: ("SPROTO_ID_KEEP_ALIVE_OPTION", 4), 43: ("SPROTO_ID_KEEP_ALIVE_CONTROL", 4),
    44: ("SPROTO_ID_ACK_OPTION", 4), 45: ("SPROTO_ID_SSL_OPTION", 4),
    46: ("SPROTO_ID_SSL_RESPONSE_OPTION", 4), 47: ("SPROTO_ID_PKG_MAJOR_VERSION", 2),
    48: ("SPROTO_ID_PKG_MINOR_VERSION", 2), 49: ("SPROTO_ID_PKG_BUILDNUM", 4),
    50: ("SPROTO_ID_FOLDER_COUNT", 4), 51: ("SPROTO_ID_JOB_TOKEN", 0),
    52: ("SPROTO_ID_FILE_OFFSET", 8), 53: ("SPROTO_ID_PATCH_TOKEN", 0),
}

_FIXED = {1: ">B", 2: ">H", 4: ">I", 8: ">Q"}


class ProtocolError(Exception):
    pass


# ---- writers ----

def header(cmd, length=0, version=PROTO_VERSION):
    return struct.pack(">IBBH", MAGIC, version, cmd, length)


def fixed(sec_id, value):
    width = ATTRS[sec_id][1]
    if width == 0:
        raise ValueError("section %d is length-prefixed" % sec_id)
    return bytes([sec_id]) + struct.pack(_FIXED[width], value)


def var(sec_id, data):
    if ATTRS[sec_id][1] != 0:
        raise ValueError("section %d is fixed-width" % sec_id)
    if len(data) > 0xFFFF:
        raise ValueError("variable-length data over 65535 bytes")
    return bytes([sec_id]) + struct.pack(">H", len(data)) + bytes(data)


def text(sec_id, s):
    return var(sec_id, s.encode("utf-8"))


def version_text(sec_id, major, minor, build):
    return text(sec_id, "%d.%d.%d" % (major, minor, build))


def file_sections(kind, data, block, offset=0):
    """A file as the sender writes it: the size is that of the whole file, the blocks carry
    the bytes from offset on."""
    out = fixed(25, kind) + fixed(21, len(data))
    rest = data[offset:]
    k = 0
    for pos in range(0, len(rest), block):
        out += fixed(24, k) + var(22, rest[pos:pos + block])
        k += 1
    return out


# ---- stream encoding (map form) ----

def stream_encode(v):
    if v is None:
        return b"\x00\x00"
    if isinstance(v, bool):
        v = int(v)
    if isinstance(v, int):
        for w, fmt in ((1, ">B"), (2, ">H"), (4, ">I"), (8, ">Q")):
            if v < (1 << (8 * w)):
                return bytes([0x01, w]) + struct.pack(fmt, v)
        raise ValueError("integer too wide")
    if isinstance(v, str):
        b = v.encode("utf-8")
        return b"\x10" + struct.pack(">H", len(b)) + b
    if isinstance(v, list):
        return b"\x41" + b"".join(stream_encode(e) for e in v) + b"\x40"
    if isinstance(v, dict):
        out = b"\x42"
        for key in sorted(v, key=lambda k: k.encode("utf-8")):
            sent = key[1:] if key.startswith("_") else key
            out += stream_encode(sent) + stream_encode(v[key])
        return out + b"\x40"
    raise ValueError("no stream form for %r" % (v,))


# ---- readers ----

class Reader:
    """Reads from a socket (or any object with recv) or from bytes."""

    def __init__(self, source):
        if isinstance(source, (bytes, bytearray)):
            self._buf = bytearray(source)
            self._sock = None
        else:
            self._buf = bytearray()
            self._sock = source

    def exact(self, n):
        while len(self._buf) < n:
            chunk = self._sock.recv(65536) if self._sock is not None else b""
            if not chunk:
                raise ProtocolError("connection ended after %d of %d bytes" % (len(self._buf), n))
            self._buf += chunk
        out = bytes(self._buf[:n])
        del self._buf[:n]
        return out

    def at_eof(self):
        if self._buf:
            return False
        if self._sock is None:
            return True
        return self._sock.recv(1) == b""

    def header(self):
        magic, version, cmd, length = struct.unpack(">IBBH", self.exact(8))
        return {"magic": magic, "version": version, "cmd": cmd, "len": length}

    def _id(self, sec_id):
        got = self.exact(1)[0]
        if got != sec_id:
            raise ProtocolError("expected section %d, got %d" % (sec_id, got))

    def fixed(self, sec_id):
        width = ATTRS[sec_id][1]
        if width == 0:
            raise ValueError("section %d is length-prefixed" % sec_id)
        self._id(sec_id)
        return struct.unpack(_FIXED[width], self.exact(width))[0]

    def var(self, sec_id):
        if ATTRS[sec_id][1] != 0:
            raise ValueError("section %d is fixed-width" % sec_id)
        self._id(sec_id)
        (n,) = struct.unpack(">H", self.exact(2))
        return self.exact(n)

    def text(self, sec_id):
        return self.var(sec_id).split(b"\x00", 1)[0].decode("utf-8")

    def obfuscated(self, sec_id):
        """An obfuscated string is opaque here; its form is checked: Base64 whose decoded
        length is that of the text (the cipher keeps the length); that length is returned."""
        raw = base64.b64decode(self.var(sec_id).decode("ascii"), validate=True)
        return len(raw)

    def file(self, max_block, offset=0):
        kind = self.fixed(25)
        size = self.fixed(21)
        data = bytearray()
        ids, lens = [], []
        while offset + len(data) < size:
            ids.append(self.fixed(24))
            block = self.var(22)
            if len(block) > max_block:
                raise ProtocolError("block of %d bytes over %d" % (len(block), max_block))
            lens.append(len(block))
            data += block
        return kind, size, ids, lens, bytes(data)

    def stream_value(self):
        tag = self.exact(1)[0]
        return self._stream_body(tag)

    def _stream_body(self, tag):
        if tag == 0x00:
            if self.exact(1) != b"\x00":
                raise ProtocolError("null with a length")
            return None
        if tag == 0x01:
            w = self.exact(1)[0]
            if w > 8:
                raise ProtocolError("integer width %d" % w)
            return int.from_bytes(self.exact(w), "big") if w else 0
        if tag == 0x10:
            (n,) = struct.unpack(">H", self.exact(2))
            return self.exact(n).split(b"\x00", 1)[0].decode("utf-8")
        if tag == 0x41:
            out = []
            while True:
                t = self.exact(1)[0]
                if t == 0x40:
                    return out
                out.append(self._stream_body(t))
        if tag == 0x42:
            out = {}
            while True:
                t = self.exact(1)[0]
                if t == 0x40:
                    return out
                if t != 0x10:
                    raise ProtocolError("map key with tag %#x" % t)
                key = self._stream_body(t)
                out[key] = self.stream_value()
        raise ProtocolError("unknown tag %#x" % tag)


# ---- the scripted peer ----

class _Sender:
    """Sends to the other side, which may hang up once it has seen enough (a reader that
    refuses a reply closes before the rest of it is sent); later sends are then dropped."""

    def __init__(self, conn):
        self.conn = conn
        self.gone = False

    def sendall(self, data):
        if self.gone:
            return
        try:
            self.conn.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            self.gone = True

    def shutdown(self, how):
        if not self.gone:
            self.conn.shutdown(how)


def run_script(sock, steps):
    rd = Reader(sock)
    conn = _Sender(sock)
    results = []
    for step in steps:
        op, args = step[0], step[1:]
        if op == "header":
            results.append(rd.header())
        elif op == "u":
            results.append(rd.fixed(args[0]))
        elif op == "data":
            results.append(rd.var(args[0]).hex())
        elif op == "str":
            results.append(rd.text(args[0]))
        elif op == "enc":
            results.append(rd.obfuscated(args[0]))
        elif op == "file":  # max_block, out_path[, offset]
            offset = args[2] if len(args) > 2 else 0
            kind, size, ids, lens, data = rd.file(args[0], offset)
            with open(args[1], "ab" if offset else "wb") as f:
                f.write(data)
            results.append({"kind": kind, "size": size, "ids": ids, "lens": lens})
        elif op == "map":
            results.append(rd.stream_value())
        elif op == "eof":
            results.append(rd.at_eof())
        elif op == "send_header":
            conn.sendall(header(args[0]))
        elif op == "send_u":
            conn.sendall(fixed(args[0], args[1]))
        elif op == "send_data":
            conn.sendall(var(args[0], bytes.fromhex(args[1])))
        elif op == "send_str":
            conn.sendall(text(args[0], args[1]))
        elif op == "send_file":  # kind, in_path, block[, offset]
            with open(args[1], "rb") as f:
                data = f.read()
            conn.sendall(file_sections(args[0], data, args[2], args[3] if len(args) > 3 else 0))
        elif op == "send_map":
            conn.sendall(stream_encode(args[0]))
        elif op == "send_raw":
            conn.sendall(bytes.fromhex(args[0]))
        elif op == "close":
            conn.shutdown(socket.SHUT_WR)
        else:
            raise ValueError("unknown step %r" % op)
    return results


def main(argv):
    with open(argv[1]) as f:
        steps = json.load(f)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    srv.settimeout(20)
    print("PORT %d" % srv.getsockname()[1], flush=True)
    try:
        conn, _ = srv.accept()
        conn.settimeout(20)
        with conn:
            results = run_script(conn, steps)
    except Exception as e:  # reported to the test, which fails with the text
        print("ERROR %s: %s" % (type(e).__name__, e), flush=True)
        return 1
    finally:
        srv.close()
    print("RESULT " + json.dumps(results), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
