"""Checks of the user-interface listener itself, with bytes built here by hand from the wire
format, so that a fault of the fixture is not blamed on the daemon's notifier."""

import json
import os
import socket
import subprocess
import sys
import threading
import time

from peers import ui_listener

# {"event_type": 1, "notify": "syncing_file"}, written out byte by byte: map, two members
# in key order, a one-byte integer, a string, the end tag.
HAND_MADE = (b"\x42"
             b"\x10\x00\x0aevent_type" b"\x01\x01\x01"
             b"\x10\x00\x06notify" b"\x10\x00\x0csyncing_file"
             b"\x40")


def send(port, data, timeout=2.0):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)


def test_reports_each_connection_as_map_and_raw_bytes():
    with ui_listener.UIListener() as ui:
        send(ui.port, HAND_MADE)
        send(ui.port, b"\x42\x10\x00\x01a")  # cut short: no value
        send(ui.port, HAND_MADE + b"\x00")   # a byte after the value
        lines = ui.wait_lines(3)
    assert lines[0] == {"map": {"event_type": 1, "notify": "syncing_file"},
                        "raw": HAND_MADE.hex()}
    for cut in lines[1:]:
        assert "map" not in cut and cut["error"]
    assert lines[2]["raw"] == HAND_MADE.hex() + "00"


def test_a_burst_from_several_senders_is_taken_whole():
    # The daemon gives a notification's connect 100 ms; a burst of a few thousand must find
    # the listener accepting, with every report kept.
    senders, each = 4, 500
    failures = []

    def burst():
        for _ in range(each):
            try:
                with socket.create_connection(("127.0.0.1", ui.port), timeout=0.1) as s:
                    s.sendall(HAND_MADE)
            except OSError as e:
                failures.append(e)

    with ui_listener.UIListener() as ui:
        threads = [threading.Thread(target=burst) for _ in range(senders)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        lines = ui.wait_lines(senders * each, timeout=30)
    assert failures == []
    assert len(lines) == senders * each
    assert all(l["raw"] == HAND_MADE.hex() for l in lines)


def test_a_silent_connection_holds_up_no_accept_and_reports_keep_their_order():
    seen = []
    with ui_listener.UIListener(on_record=seen.append) as ui:
        silent = socket.create_connection(("127.0.0.1", ui.port))
        cut = b"\x42\x10\x00\x01a"
        for data in (HAND_MADE, cut, HAND_MADE):
            with socket.create_connection(("127.0.0.1", ui.port), timeout=0.1) as s:
                s.sendall(data)
        time.sleep(0.2)
        assert ui.lines == []  # reports come in accept order, the silent one first
        silent.close()
        lines = ui.wait_lines(4)
    assert lines[0]["raw"] == ""
    assert [l["raw"] for l in lines[1:]] == [HAND_MADE.hex(), cut.hex(), HAND_MADE.hex()]
    assert "error" in lines[2] and "map" in lines[3]
    assert seen == lines


def test_slow_mode_delays_every_accept():
    with ui_listener.UIListener(mode="slow", delay=0.3) as ui:
        start = time.monotonic()
        send(ui.port, HAND_MADE)  # queued by the kernel; sent before the accept
        send(ui.port, HAND_MADE)
        ui.wait_lines(2)
        assert time.monotonic() - start >= 0.55


def test_never_mode_lets_connects_hang_once_the_queue_is_full():
    with ui_listener.UIListener(mode="never") as ui:
        held = []
        hung = False
        # The kernel completes a few handshakes into the accept queue; after that SYNs are
        # dropped and a connect waits until its own time-out.
        for _ in range(8):
            s = socket.socket()
            s.settimeout(0.2)
            try:
                s.connect(("127.0.0.1", ui.port))
                held.append(s)
            except (socket.timeout, TimeoutError):
                s.close()
                hung = True
                break
        for s in held:
            s.close()
        assert hung
        assert ui.lines == []


def test_process_prints_port_then_one_line_per_connection():
    tests_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    proc = subprocess.Popen([sys.executable, "-m", "peers.ui_listener"],
                            stdout=subprocess.PIPE, cwd=tests_dir)
    try:
        port = json.loads(proc.stdout.readline())["port"]
        send(port, HAND_MADE)
        line = json.loads(proc.stdout.readline())
        assert line["map"]["notify"] == "syncing_file"
        assert line["raw"] == HAND_MADE.hex()
    finally:
        proc.terminate()
        proc.wait(timeout=5)
