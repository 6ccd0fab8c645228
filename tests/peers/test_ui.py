"""Checks of the user-interface peer itself against a stand-in daemon built here from the wire
format, so that a fault of the peer is not blamed on the daemon."""

import json
import os
import socket
import subprocess
import sys
import threading

from peers import pstream, ui

# {"daemon_port": 1025} and {"ack": "ok"}, written out byte by byte.
GREETING = b"\x42\x10\x00\x0bdaemon_port\x01\x02\x04\x01\x40"
ACK = b"\x42\x10\x00\x03ack\x10\x00\x02ok\x40"
NOTIFY = b"\x42\x10\x00\x06notify\x10\x00\x05error\x40"


def stand_in_daemon(port, answers):
    """Listens on 127.0.0.1; for each connection reads one value and writes the next answer
    (None: closes without one). Returns (port, orders received)."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    got = []

    def serve():
        for answer in answers:
            c, _ = srv.accept()
            with c:
                got.append(pstream.Decoder(pstream.Reader(c.makefile("rb"))).value())
                if answer is not None:
                    c.sendall(answer)
        srv.close()

    threading.Thread(target=serve, daemon=True).start()
    return srv.getsockname()[1], got


def test_greeting_is_held_and_notifications_are_queued():
    with ui.UI() as peer:
        greet = socket.create_connection(("127.0.0.1", peer.port))
        greet.sendall(GREETING)
        assert peer.daemon_port() == 1025
        assert peer.greeting_raw == GREETING
        with socket.create_connection(("127.0.0.1", peer.port)) as n:
            n.sendall(NOTIFY)
        lines = peer.wait_lines(1)
        assert lines[0]["map"] == {"notify": "error"}
        assert not peer.greeting_closed.is_set()  # held open while the daemon lives
        greet.close()
        assert peer.wait_greeting_closed(5)
        assert peer.after_greeting == b""


def test_order_returns_the_reply_bytes_or_nothing():
    port, got = stand_in_daemon(0, [ACK, None])
    assert ui.order(port, {"action": "link"}) == ACK
    assert ui.order_map(port, {"action": "stop"}) is None
    assert got == [{"action": "link"}, {"action": "stop"}]


def test_command_line_prints_port_greeting_and_replies(tmp_path):
    port, got = stand_in_daemon(0, [ACK])
    orders = tmp_path / "orders"
    orders.write_text(json.dumps({"action": "link"}) + "\n")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(__file__)))
    p = subprocess.Popen([sys.executable, "-m", "peers.ui", "--orders", str(orders)],
                         stdout=subprocess.PIPE, text=True, env=env)
    try:
        ui_port = json.loads(p.stdout.readline())["port"]
        greeting = GREETING.replace(b"\x04\x01", port.to_bytes(2, "big"))
        greet = socket.create_connection(("127.0.0.1", ui_port))
        greet.sendall(greeting)
        assert json.loads(p.stdout.readline()) == {"daemon_port": port}
        line = json.loads(p.stdout.readline())
        assert line == {"order": {"action": "link"}, "reply": {"ack": "ok"}, "raw": ACK.hex()}
        greet.close()
        assert json.loads(p.stdout.readline()) == {"greeting_closed": True}
        assert p.wait(10) == 0
    finally:
        p.kill()
        p.wait()
    assert got == [{"action": "link"}]
