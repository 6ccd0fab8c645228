"""TLS test server for the channel tests (Python standard library only).

Serves one connection on 127.0.0.1 with the given certificate and TLS version, prints
"PORT <n>" once listening, then acts by mode:
  swap    reads an 8-byte big-endian count N, sends N pattern bytes, then reads N bytes and
          prints "RECEIVED <sha256 hex>"; then waits for the client's close
  close   completes the handshake and closes the socket at once (no close notification)
  silent  accepts the TCP connection and never answers
It prints "VERSION <TLS version>" after the handshake and, at the end of a session,
"CLOSE clean" when the client sent a close notification, "CLOSE ragged" when the
connection simply ended.
"""

import argparse
import hashlib
import socket
import ssl
import sys
import time


def pattern(start, n, seed):
    # The byte at position i: (i * 31 + (i >> 8) * 7 + seed) & 0xff, as in the C++ tests.
    return bytes(((i * 31 + (i >> 8) * 7 + seed) & 0xFF) for i in range(start, start + n))


def say(text):
    print(text, flush=True)


def recv_exact(conn, n):
    data = bytearray()
    while len(data) < n:
        chunk = conn.recv(min(65536, n - len(data)))
        if not chunk:
            raise EOFError("peer closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return bytes(data)


def wait_close(conn):
    try:
        while True:
            if not conn.recv(65536):
                say("CLOSE clean")
                return
    except ssl.SSLEOFError:
        say("CLOSE ragged")
    except (ConnectionResetError, BrokenPipeError):
        say("CLOSE ragged")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--tls", choices=["1.2", "1.3"], default="1.3")
    ap.add_argument("--mode", choices=["swap", "close", "silent"], default="swap")
    args = ap.parse_args()

    version = ssl.TLSVersion.TLSv1_3 if args.tls == "1.3" else ssl.TLSVersion.TLSv1_2
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = version
    ctx.maximum_version = version
    ctx.load_cert_chain(args.cert, args.key)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    say("PORT %d" % listener.getsockname()[1])
    raw, _ = listener.accept()
    if args.mode == "silent":
        time.sleep(60)
        return
    conn = ctx.wrap_socket(raw, server_side=True, suppress_ragged_eofs=False)
    say("VERSION %s" % conn.version())
    if args.mode == "close":
        conn.close()  # no close notification: the socket just ends
        return
    n = int.from_bytes(recv_exact(conn, 8), "big")
    conn.sendall(pattern(0, n, 1))
    received = recv_exact(conn, n)
    say("RECEIVED %s" % hashlib.sha256(received).hexdigest())
    wait_close(conn)


if __name__ == "__main__":
    sys.exit(main())
