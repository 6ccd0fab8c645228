"""A relay-tunnel test peer.

Accepts TCP connections on 127.0.0.1, runs TLS over them through ssl.MemoryBIO (so that it can
stop speaking TLS without sending or awaiting a close notification), reads the upgrade
request, checks its lines and decrypts its token independently with `openssl enc`, answers
with the reply chosen by --mode and, after a successful reply, reads the next raw bytes and
checks that they are a plain request header of the server protocol.

Each connection ends with one JSON report on standard output; the first line is
{"port": N}. The peer serves connections one after the other until standard input closes.

With --role target it is instead a plain server-protocol endpoint: it reads one request
header, reports it and answers b"PLAIN-OK".

With --forward it is a working relay: it serves connections side by side, and after a
successful reply connects to the target that the request names, reports (before any byte is
relayed) and then carries bytes both ways until either side closes.

Run: python -m peers.relay --cert C --key K --mode ok [--forward]
"""

import argparse
import base64
import hashlib
import json
import os
import select
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

# Shared with the client: the relay service's name and the token's constants.
RELAY_HOST = "relay.vellamor.net"
TOKEN_MARKER = 0x5654
TOKEN_VERSION = 0x0001
KEY_CONSTANT_SHA1 = b"Vellamor-Tunnel-Key-A"
KEY_CONSTANT_MD5 = b"Vellamor-Tunnel-Key-B"
TOKEN_IV = bytes([0x56, 0x54, 0x31, 0x30, 0xA5, 0x5A, 0xC3, 0x3C])

HEADER_MAGIC = bytes([0x5E, 0xA1, 0x07, 0xC3])
PROTO_VERSION = 0x3C

IO_DEADLINE = 20.0  # seconds any single exchange may take

OK_REPLY = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: VellamorTunnel\r\n"
            b"X-Target-Status: 0\r\n\r\n")

# mode -> reply bytes (None: no reply)
REPLIES = {
    "ok": OK_REPLY,
    "tls12": OK_REPLY,
    "split": OK_REPLY,
    "late": OK_REPLY,
    "status401": b"HTTP/1.1 403 Forbidden\r\nX-Target-Status: 401\r\n\r\n",
    "missing": b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: VellamorTunnel\r\n\r\n",
    "lower": b"HTTP/1.1 101 Switching Protocols\r\nx-target-status: 0\r\n\r\n",
    "nospace": b"HTTP/1.1 101 Switching Protocols\r\nX-Target-Status:0\r\n\r\n",
    "override": b"HTTP/1.1 101 Switching Protocols\r\nX-Target-Status: 402\r\n"
                b"X-Target-Status: 0\r\n\r\n",
    "noend": b"HTTP/1.1 101 Switching Protocols\r\nX-Target-Status: 0\r\n",
    "closed": None,
    "silent": None,
    "partial": OK_REPLY,
}
SUCCESS_MODES = {"ok", "tls12", "split", "late", "override"}


def long_line_reply(length, status):
    """A reply whose first header is `length` bytes long (without its CR LF), followed by
    the status header. From byte 1,023 on the long line reads like a status header of its
    own, so a reader that cuts lines into 1,023-byte pieces takes a piece for one."""
    filler = "X-Padding: " + "a" * (1023 - 11) + "X-Target-Status: 0 "
    line = (filler + "b" * length)[:length]
    return ("HTTP/1.1 101 Switching Protocols\r\n%s\r\nX-Target-Status: %d\r\n\r\n"
            % (line, status)).encode()


for _length in (1022, 1023, 5000):
    for _status in (0, 401, 402):
        _mode = "long%d_%d" % (_length, _status)
        REPLIES[_mode] = long_line_reply(_length, _status)
        if _status == 0:
            SUCCESS_MODES.add(_mode)
# One header line beyond what the client takes: the handshake fails without a status.
REPLIES["toolong"] = long_line_reply(9000, 0)


def derive_key(seed):
    """The 24-byte triple DES key of a token's 4-byte seed."""
    return (hashlib.sha1(KEY_CONSTANT_SHA1 + seed).digest()
            + hashlib.md5(seed + KEY_CONSTANT_MD5).digest()[:4])


def decrypt_payload(key, payload):
    """Three-key triple DES CBC with standard padding, by the openssl command-line tool."""
    out = subprocess.run(
        ["openssl", "enc", "-d", "-des-ede3-cbc", "-K", key.hex(), "-iv", TOKEN_IV.hex(),
         "-nosalt"], input=payload, capture_output=True, timeout=10, check=True)
    return out.stdout


def decode_token(text):
    """Decodes a Base64 token text; a dict of its fields and plaintext, or raises ValueError."""
    token = base64.b64decode(text, validate=True)
    if len(token) < 26:
        raise ValueError("token shorter than its framing")
    marker, version, _r1, _r2, seed, _r3, _r4, length = struct.unpack(
        ">HH4s2s4s2s4sI", token[:24])
    if marker != TOKEN_MARKER or version != TOKEN_VERSION:
        raise ValueError("marker %#x version %#x" % (marker, version))
    if len(token) != length + 26:
        raise ValueError("token of %d bytes for a payload of %d" % (len(token), length))
    plaintext = decrypt_payload(derive_key(seed), token[24:24 + length])
    return {"token_len": len(token), "payload_len": length, "plaintext": plaintext}


class TlsOverSocket:
    """Server-side TLS driven by hand over a raw socket."""

    def __init__(self, sock, context):
        self.sock = sock
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_side=True)

    def flush(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def feed(self):
        ready, _, _ = select.select([self.sock], [], [], IO_DEADLINE)
        if not ready:
            raise TimeoutError("client silent")
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("client closed")
        self.incoming.write(data)

    def handshake(self, flush_last=True):
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.flush()
                self.feed()
        if flush_last:
            self.flush()

    def read_until(self, marker, flush=True):
        data = b""
        while marker not in data:
            try:
                data += self.tls.read(65536)
            except ssl.SSLWantReadError:
                if flush:
                    self.flush()
                self.feed()
        return data

    def write(self, data):
        self.tls.write(data)
        self.flush()


def recv_exact(sock, n):
    data = b""
    deadline = time.monotonic() + IO_DEADLINE
    while len(data) < n:
        left = deadline - time.monotonic()
        ready, _, _ = select.select([sock], [], [], max(left, 0))
        if not ready:
            break
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def check_plain_header(raw):
    """Facts about the first raw bytes after the tunnel opened."""
    facts = {"raw": raw.hex()}
    # A TLS record (an alert such as a close notification, or TLS 1.3 application data
    # wrapping one) starts with its content type and the legacy version 3.x.
    facts["tls_record"] = len(raw) >= 2 and raw[0] in (0x15, 0x17) and raw[1] == 0x03
    facts["header_ok"] = len(raw) == 8 and raw[:4] == HEADER_MAGIC and raw[4] == PROTO_VERSION
    if len(raw) == 8:
        facts["command"] = raw[5]
    return facts


def wait_closed(sock):
    """Waits (bounded) for the client to close; the bytes it sent meanwhile."""
    rest = b""
    deadline = time.monotonic() + IO_DEADLINE
    while time.monotonic() < deadline:
        ready, _, _ = select.select([sock], [], [], deadline - time.monotonic())
        if not ready:
            break
        try:
            chunk = sock.recv(65536)
        except OSError:
            break
        if not chunk:
            break
        rest += chunk
    return rest


def relay_bytes(a, b, stop):
    """Carries bytes both ways between two sockets until either closes or stop is set."""
    socks = [a, b]
    while not stop.is_set():
        ready, _, _ = select.select(socks, [], [], 0.2)
        for s in ready:
            try:
                data = s.recv(65536)
            except OSError:
                return
            if not data:
                return
            try:
                (b if s is a else a).sendall(data)
            except OSError:
                return


def serve_relay(conn, context, mode, report, forward=None):
    link = TlsOverSocket(conn, context)
    sni = {}

    def note_sni(_obj, name, _ctx):
        sni["name"] = name  # returning None accepts the name

    context.sni_callback = note_sni
    link.handshake(flush_last=(mode != "late"))
    report["sni"] = sni.get("name")
    report["tls_version"] = link.tls.version()
    request = link.read_until(b"\r\n\r\n", flush=(mode != "late"))
    head, _, extra = request.partition(b"\r\n\r\n")
    report["extra_after_request"] = extra.hex()
    lines = head.decode("latin-1").split("\r\n")
    report["request_lines"] = lines
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(": ")
        headers[name] = value
    try:
        token = decode_token(headers.get("X-AuthToken", ""))
        report["token_text_len"] = len(headers.get("X-AuthToken", ""))
        report["token_len"] = token["token_len"]
        report["payload_len"] = token["payload_len"]
        report["plaintext"] = token["plaintext"].decode("latin-1")
        expected = "%s:%s\0" % (headers.get("X-Target-Host"), headers.get("X-Target-Port"))
        report["token_matches_headers"] = report["plaintext"] == expected
    except (ValueError, subprocess.SubprocessError) as err:
        report["token_error"] = str(err)

    reply = REPLIES[mode]
    if mode == "closed":
        conn.shutdown(socket.SHUT_RDWR)
        return
    if mode == "silent":
        report["after_close"] = wait_closed(conn).hex()
        return
    if mode == "late":
        link.flush()  # the session tickets now, the reply well after them
        time.sleep(0.3)
    if mode == "partial":
        # The reply's record without its last bytes: the client holds half a record that
        # never completes, and must wait on the socket rather than retry at once.
        link.tls.write(reply)
        record = link.outgoing.read()
        conn.sendall(record[:-5])
        report["after_close"] = wait_closed(conn).hex()
        return
    if mode == "split":
        cut = reply.index(b"Status") + 2
        link.write(reply[:cut])
        time.sleep(0.1)
        link.write(reply[cut:])
    else:
        link.write(reply)
    if mode not in SUCCESS_MODES:
        report["after_close"] = wait_closed(conn).hex()
        return
    # The tunnel is open: from here on the socket is plain.
    report["tls_bytes_left"] = link.incoming.pending
    if forward is not None:
        target = (headers.get("X-Target-Host", ""), int(headers.get("X-Target-Port") or 0))
        with socket.create_connection(target, timeout=IO_DEADLINE) as upstream:
            report["target"] = "%s:%d" % target
            forward["report"](report)
            relay_bytes(conn, upstream, forward["stop"])
        return
    report.update(check_plain_header(recv_exact(conn, 8)))
    conn.sendall(b"PLAIN-OK")
    report["after_close"] = wait_closed(conn).hex()


def serve_target(conn, report):
    report.update(check_plain_header(recv_exact(conn, 8)))
    conn.sendall(b"PLAIN-OK")
    report["after_close"] = wait_closed(conn).hex()


def make_pki(folder):
    """A throw-away CA and a relay certificate for the relay service's name, made with the
    openssl command-line tool in folder: {"ca", "cert", "key"} paths."""
    def run(cmd):
        subprocess.run(cmd, check=True, capture_output=True, timeout=30)

    path = {n: "%s/%s" % (folder, n) for n in ("ca.key", "ca.crt", "relay.key", "relay.csr",
                                               "relay.crt", "ext.cnf")}
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path["ca.key"],
         "-out", path["ca.crt"], "-days", "2", "-subj", "/CN=throwaway test CA"])
    run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", path["relay.key"],
         "-out", path["relay.csr"], "-subj", "/CN=" + RELAY_HOST])
    with open(path["ext.cnf"], "w") as f:
        f.write("subjectAltName=DNS:%s\n" % RELAY_HOST)
    run(["openssl", "x509", "-req", "-in", path["relay.csr"], "-CA", path["ca.crt"], "-CAkey",
         path["ca.key"], "-CAcreateserial", "-out", path["relay.crt"], "-days", "2",
         "-extfile", path["ext.cnf"]])
    return {"ca": path["ca.crt"], "cert": path["relay.crt"], "key": path["relay.key"]}


def make_context(args):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    if args.mode == "tls12":
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    elif args.mode == "late":
        context.minimum_version = ssl.TLSVersion.TLSv1_3
    return context


class Peer:
    """The relay peer as a process of its own, run from tests/."""

    def __init__(self, pki, mode="ok", forward=False):
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "peers.relay", "--cert", pki["cert"], "--key", pki["key"],
             "--mode", mode] + (["--forward"] if forward else []),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0,
            cwd=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        self.port = json.loads(self.proc.stdout.readline())["port"]

    def report(self, timeout=30):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        assert ready, "relay peer wrote no report"
        return json.loads(self.proc.stdout.readline())

    def close(self):
        """Stops the peer; the reports it had not handed out yet."""
        try:
            rest, _ = self.proc.communicate(timeout=10)  # closes standard input first
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rest, _ = self.proc.communicate()
        return [json.loads(line) for line in rest.splitlines() if line.strip()]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--role", choices=["relay", "target"], default="relay")
    parser.add_argument("--mode", choices=sorted(REPLIES), default="ok")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--forward", action="store_true",
                        help="relay to the named target, connections side by side")
    args = parser.parse_args(argv)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(json.dumps({"port": listener.getsockname()[1]}), flush=True)

    # Standard input closing (the test ending) stops the peer.
    stop = threading.Event()

    def watch_stdin():
        sys.stdin.buffer.read()
        stop.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    print_lock = threading.Lock()

    def print_report(report):
        with print_lock:
            print(json.dumps(report), flush=True)

    forward = {"stop": stop, "report": print_report} if args.forward else None

    def serve(conn):
        report = {"role": args.role, "mode": args.mode}
        try:
            if args.role == "target":
                serve_target(conn, report)
            else:
                serve_relay(conn, make_context(args), args.mode, report, forward)
        except (OSError, EOFError, TimeoutError, ssl.SSLError) as err:
            report["error"] = "%s: %s" % (type(err).__name__, err)
        finally:
            conn.close()
        if "target" not in report:  # a relayed connection reported when it opened
            print_report(report)

    while not stop.is_set():
        ready, _, _ = select.select([listener], [], [], 0.2)
        if not ready:
            continue
        conn, _ = listener.accept()
        if forward is not None:
            threading.Thread(target=serve, args=(conn,), daemon=True).start()
        else:
            serve(conn)
    return 0


if __name__ == "__main__":
    sys.exit(main())
