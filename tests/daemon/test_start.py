"""Start-up of the daemon: arguments, the settings path, the logger, the port search, the
greeting and the ways a start fails."""

import os
import re
import socket
import subprocess
import sys

import pytest

from conftest import (DAEMON, HELP, OTHER_UID, Daemon, as_other_uid, held_port,
                      needs_other_uid, start_greeted)
from peers import pstream, ui as uipeer


def run(argv, cwd, timeout=20):
    p = subprocess.run(argv, cwd=cwd, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


@pytest.mark.parametrize("args", [
    ["a", "b", "c"],                 # more than two arguments
    [b"/tmp/\xff\xfe.conf"],         # not UTF-8
    ["a" * 8192],                    # 8192 UTF-16 units
    ["\U0001F600" * 4096],           # 4096 characters, 8192 UTF-16 units
])
def test_refused_before_anything_exists(tmp_path, args):
    rc, out, err = run([DAEMON] + args, tmp_path)
    assert (rc, out, err) == (255, b"", b"")
    assert os.listdir(tmp_path) == []


@needs_other_uid
def test_no_arguments_as_another_user_default_log_refused(tmp_path):
    os.chmod(tmp_path, 0o777)
    rc, out, err = run(as_other_uid([DAEMON]), tmp_path)
    assert rc == 255
    assert out == b""
    assert err == (b"Nerovane: client is not enabled /var/log/nerovane-daemon.log "
                   b"/var/log/nerovane-daemon.debug\n")


def test_greeting_help_text_and_stop(running):
    assert running.ui.greeting_raw == pstream.encode({"daemon_port": running.port})
    assert running.port > running.ui.port
    rc, out, err = running.stop()
    assert rc == 0
    assert out == HELP
    assert running.ui.wait_greeting_closed(5)
    assert running.ui.after_greeting == b""
    log = running.daemon.log()
    assert "listening on port %d" % running.port in log
    assert "unlink daemon" in log and "main thread down" in log


def test_one_argument_greets_port_1024(tmp_path):
    # The peer binds a port of the kernel's choice; move it to 1024 when that is free.
    ui = uipeer.UI()
    ui.sock.close()
    ui.sock = socket.socket()
    try:
        ui.sock.bind(("127.0.0.1", 1024))
    except OSError:
        ui.sock.close()
        pytest.skip("port 1024 is taken or privileged")
    ui.sock.listen(8)
    ui.port = 1024
    ui.start()
    d = Daemon(tmp_path)
    d.start()
    try:
        port = ui.daemon_port(20)
        assert port >= 1025
        assert "Try to bind port: 1025" in d.log()
        assert uipeer.order(port, {"action": "stop"}) == b""
        assert d.wait()[0] == 0
    finally:
        d.kill()
        ui.close()


def test_taken_ports_are_skipped(tmp_path):
    # A UI port whose next three ports we can hold.
    for _ in range(20):
        ui = uipeer.UI()
        held = []
        try:
            for k in (1, 2, 3):
                s = socket.socket()
                s.bind(("127.0.0.1", ui.port + k))
                s.listen(1)
                held.append(s)
            break
        except OSError:
            for s in held:
                s.close()
            ui.close()
    else:
        pytest.skip("no run of four free ports")
    ui.start()
    d = Daemon(tmp_path)
    d.start(ui.port)
    try:
        # The first port after the held ones, or a later one when another program took that
        # meanwhile: every port skipped is one the daemon failed to bind.
        port = ui.daemon_port(20)
        assert port >= ui.port + 4
        ss = subprocess.run(["ss", "-ltnH", "sport = :%d" % port],
                            capture_output=True, text=True).stdout.split()
        # State, Recv-Q, Send-Q (the backlog for a listener), local address.
        assert ss[0] == "LISTEN" and ss[2] == "8" and ss[3] == "127.0.0.1:%d" % port
        log = d.log()
        for skipped in range(ui.port + 1, port):
            assert "Bind port %d failed, try next one" % skipped in log
        assert uipeer.order(port, {"action": "stop"}) == b""
        assert d.wait()[0] == 0
    finally:
        d.kill()
        for s in held:
            s.close()
        ui.close()


@pytest.mark.parametrize("ui_port, line", [
    ("65535", "Port number exceeds 65536"),
    ("abc", "UI port 0 is outside 1 to 65535"),
    ("-5", "UI port -5 is outside 1 to 65535"),
    ("free", "Failed to connect to port : {port}"),
])
def test_start_failures_after_the_application_exists_exit_1(tmp_path, ui_port, line):
    if ui_port == "free":
        ui_port = str(held_port())  # refused: nobody can listen there meanwhile
    d = Daemon(tmp_path)
    d.start(ui_port)
    rc, out, err = d.wait()
    assert rc == 1
    assert out == HELP
    log = d.log()
    assert line.format(port=ui_port) in log
    assert "main thread down" in log


LISTENER = r"""
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
print(s.getsockname()[1], flush=True)
sys.stdin.readline()
s.setblocking(False)
try:
    s.accept()
    print("greeted", flush=True)
except BlockingIOError:
    print("none", flush=True)
"""


@needs_other_uid
def test_another_users_listener_is_not_greeted(tmp_path):
    peer = subprocess.Popen(as_other_uid([sys.executable, "-c", LISTENER]), text=True,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        port = int(peer.stdout.readline())
        d = Daemon(tmp_path)
        d.start(port)
        assert d.wait()[0] == 1
        log = d.log()
        assert "belongs to uid %d" % OTHER_UID in log
        assert "Failed to connect to port : %d" % port in log
        peer.stdin.write("check\n")
        peer.stdin.flush()
        assert peer.stdout.readline().strip() == "none"
    finally:
        peer.kill()
        peer.wait()
