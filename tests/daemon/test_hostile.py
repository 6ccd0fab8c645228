"""Orders a user interface would never send: each connection is closed without a reply,
nothing is written, and the next order is answered."""

import os
import socket
import struct
import subprocess
import sys
import time

import pytest

from conftest import (ACK, OTHER_UID, as_other_uid, error_reply, needs_other_uid,
                      raw_exchange)
from peers import pstream

KEY_A = b"\x10\x00\x01a"
LINK = pstream.encode({"action": "link"})


def big_strings(total):
    """A map of 60,000-byte strings, `total` bytes or so."""
    n = total // 60000 + 1
    return {"action": "no_such_action", "pad": ["x" * 60000] * n}


HOSTILE = {
    "truncated": LINK[:-3],
    "unknown tag": b"\x42" + KEY_A + b"\x77",
    "width 9": b"\x42" + KEY_A + b"\x01\x09" + b"\x00" * 9 + b"\x40",
    "non-string key": b"\x42\x01\x01\x05" + KEY_A + b"\x40",
    "end tag as a value": b"\x42" + KEY_A + b"\x40\x40",
    "binary member": (b"\x42\x10\x00\x06action\x10\x00\x04link" + KEY_A + b"\x30" +
                      struct.pack(">Q", 4096) + b"B" * 4096 + b"\x40"),
    "100,000 nested arrays": b"\x42" + KEY_A + b"\x41" * 100000 + b"\x40" * 100001,
    "2 MiB of strings": pstream.encode(big_strings(2 << 20)),
}


def test_hostile_orders_are_closed_and_the_next_is_served(running):
    before_root = set(os.listdir("/"))
    before_dir = set(os.listdir(running.daemon.dir))
    for name, data in HOSTILE.items():
        assert raw_exchange(running.port, data) == b"", name
        assert running.order({"action": "no_such_action"}) == ACK, name
    # Nothing was linked (the binary order was "link") and no file was written.
    assert running.order({"action": "unlink"}) == ACK
    assert "totally" not in running.daemon.log()
    assert set(os.listdir("/")) == before_root
    assert set(os.listdir(running.daemon.dir)) == before_dir
    assert running.daemon.log().count("Failed to recieve message from channel.") == len(HOSTILE)


def test_an_order_just_under_the_cap_is_served(running):
    assert running.order(big_strings(900 * 1024)) == ACK


def test_client_gone_before_the_reply(running):
    with socket.create_connection(("127.0.0.1", running.port)) as s:
        s.sendall(LINK)
    # The link ran; its reply found no reader.
    assert running.order({"action": "link"}) == error_reply("Already linked.")
    assert running.order({"action": "unlink"}) == ACK


CLIENT = r"""
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=30)
s.sendall(bytes.fromhex(sys.argv[2]))
got = b""
try:
    while True:
        b = s.recv(65536)
        if not b:
            break
        got += b
except ConnectionResetError:
    pass
print(got.hex(), flush=True)
"""


@needs_other_uid
def test_another_users_order_is_closed_unanswered(running):
    out = subprocess.run(as_other_uid([sys.executable, "-c", CLIENT, str(running.port),
                                       LINK.hex()]),
                         capture_output=True, text=True, timeout=30).stdout
    assert out.strip() == ""
    assert "of uid %d closed unanswered" % OTHER_UID in running.daemon.log()
    assert running.order({"action": "link"}) == ACK  # the foreign link never ran


@pytest.mark.skipif(not os.environ.get("VELM_LONG_TESTS"),
                    reason="waits out the 60 s give-up; set VELM_LONG_TESTS=1")
def test_a_silent_client_is_dropped_after_the_give_up(running):
    silent = socket.create_connection(("127.0.0.1", running.port))
    try:
        start = time.monotonic()
        assert running.order({"action": "no_such_action"}, timeout=90) == ACK
        assert 55 < time.monotonic() - start < 75
        assert silent.recv(1) == b""
    finally:
        silent.close()
