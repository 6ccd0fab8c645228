"""Checks of the relay peer itself, with a client written here from the wire format, so that
a fault of the fixture is not blamed on the C++ client."""

import base64
import socket
import ssl
import struct
import subprocess
import tempfile

import pytest

from peers import relay


@pytest.fixture(scope="module")
def pki():
    with tempfile.TemporaryDirectory() as d:
        yield relay.make_pki(d)


def make_token(plaintext, seed=b"\x01\x02\x03\x04"):
    """A token built with `openssl enc`, independent of the peer's decoder."""
    key = relay.derive_key(seed)
    payload = subprocess.run(
        ["openssl", "enc", "-e", "-des-ede3-cbc", "-K", key.hex(), "-iv", relay.TOKEN_IV.hex(),
         "-nosalt"], input=plaintext, capture_output=True, check=True, timeout=10).stdout
    head = struct.pack(">HH4s2s4s2s4sI", relay.TOKEN_MARKER, relay.TOKEN_VERSION, b"rand",
                       b"rn", seed, b"rn", b"rand", len(payload))
    return base64.b64encode(head + payload + b"zz").decode()


def client_exchange(pki, port, request, after=b""):
    """TLS client over memory BIOs: sends the request, reads the reply header, then (without
    a close notification) writes `after` in plain on the same socket."""
    ctx = ssl.create_default_context(cafile=pki["ca"])
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(inc, out, server_hostname=relay.RELAY_HOST)

    def pump():
        data = out.read()
        if data:
            sock.sendall(data)

    def feed():
        data = sock.recv(65536)
        if not data:
            raise EOFError
        inc.write(data)

    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            pump()
            feed()
    pump()
    tls.write(request)
    pump()
    reply = b""
    try:
        while b"\r\n\r\n" not in reply:
            try:
                reply += tls.read(65536)
            except ssl.SSLWantReadError:
                feed()
    except EOFError:
        pass
    plain = b""
    if after:
        sock.sendall(after)
        plain = sock.recv(8)
    sock.close()
    return reply, plain


def request_for(host, port):
    return ("GET /velm-tunnel HTTP/1.1\r\nHost: %s\r\nUpgrade: VellamorTunnel\r\n"
            "X-Target-Host: %s\r\nX-Target-Port: %d\r\nX-AuthToken: %s\r\n\r\n"
            % (relay.RELAY_HOST, host, port, make_token(b"%s:%d\0" % (host.encode(), port)))
            ).encode()


def test_relay_decodes_an_independent_token_and_hands_over_to_plain(pki):
    peer = relay.Peer(pki, "ok")
    try:
        reply, plain = client_exchange(pki, peer.port, request_for("10.0.0.8", 4433),
                                       after=bytes.fromhex("5ea107c33c0e0000"))
        report = peer.report()
    finally:
        peer.close()
    assert b"X-Target-Status: 0\r\n" in reply
    assert plain == b"PLAIN-OK"
    assert report["sni"] == relay.RELAY_HOST
    assert report["plaintext"] == "10.0.0.8:4433\0"
    assert report["token_matches_headers"]
    assert report["header_ok"] and not report["tls_record"]
    assert report["command"] == 14


def test_relay_reports_a_tls_record_where_plain_bytes_belong():
    assert relay.check_plain_header(bytes.fromhex("1503030002010000"))["tls_record"]
    assert not relay.check_plain_header(bytes.fromhex("5ea107c33c060000"))["tls_record"]


@pytest.mark.parametrize("text", ["", "!!!!", base64.b64encode(b"x" * 30).decode()])
def test_bad_tokens_are_refused(text):
    with pytest.raises(ValueError):
        relay.decode_token(text)


def test_relay_reply_modes(pki):
    for mode, expect in [("status401", b"X-Target-Status: 401"), ("lower", b"x-target-status")]:
        peer = relay.Peer(pki, mode)
        try:
            reply, _ = client_exchange(pki, peer.port, request_for("h", 1))
            peer.report()
        finally:
            peer.close()
        assert expect in reply
