"""The section peer against the byte forms the protocol fixes."""

import json
import os
import socket
import subprocess
import sys

import pytest

from peers import section as s

GOLDEN = [
    ("u64 section 9", s.fixed(9, 0x0102030405060708), "09 01 02 03 04 05 06 07 08"),
    ("string section 7", s.text(7, "abc"), "07 00 03 61 62 63"),
    ("empty data 22", s.var(22, b""), "16 00 00"),
    ("u16 section 47", s.fixed(47, 0xBEEF), "2f be ef"),
    ("connect header", s.header(14), "5e a1 07 c3 3c 0e 00 00"),
    ("keep-alive 30",
     s.header(2) + s.fixed(42, 0) + s.fixed(43, 1) + s.fixed(30, 30),
     "5e a1 07 c3 3c 02 00 00 2a 00 00 00 00 2b 00 00 00 01 1e 00 00 00 1e"),
    ("protocol version 60.0.1", s.version_text(41, 60, 0, 1), "29 00 06 36 30 2e 30 2e 31"),
    ("file of 3 bytes, blocks of 2", s.file_sections(7, b"xyz", 2),
     "19 07 15 00 00 00 00 00 00 00 03 18 00 00 00 00 16 00 02 78 79 18 00 00 00 01 16 00 01 7a"),
    ("map with _action", s.stream_encode({"_action": "pull_event", "session": "s"}),
     "42 10 00 06" + b"action".hex() + "10 00 0a" + b"pull_event".hex()
     + "10 00 07" + b"session".hex() + "10 00 01 73 40"),
]


@pytest.mark.parametrize("name,got,want", GOLDEN, ids=[g[0] for g in GOLDEN])
def test_golden_bytes(name, got, want):
    assert got.hex() == want.replace(" ", "")


def test_reader_reads_what_the_writer_wrote():
    data = (s.header(22) + s.fixed(1, 2) + s.fixed(46, 7) + s.text(37, "v\u00e9w")
            + s.var(22, b"a\x00b") + s.file_sections(3, b"0123456789", 4))
    rd = s.Reader(data)
    assert rd.header() == {"magic": s.MAGIC, "version": 60, "cmd": 22, "len": 0}
    assert rd.fixed(1) == 2
    assert rd.fixed(46) == 7
    assert rd.text(37) == "v\u00e9w"
    assert rd.var(22) == b"a\x00b"
    assert rd.file(4) == (3, 10, [0, 1, 2], [4, 4, 2], b"0123456789")
    assert rd.at_eof()


@pytest.mark.parametrize("data,call", [
    (bytes.fromhex("0a000000"), lambda r: r.fixed(9)),      # another id
    (bytes.fromhex("0900"), lambda r: r.fixed(9)),          # truncated value
    (bytes.fromhex("070005616263"), lambda r: r.text(7)),   # truncated data
    (bytes.fromhex("4201"), lambda r: r.stream_value()),    # map key not a string
])
def test_reader_refuses_broken_input(data, call):
    with pytest.raises(s.ProtocolError):
        call(s.Reader(data))


def test_scripted_peer_over_a_socket(tmp_path):
    script = tmp_path / "script.json"
    script.write_text(json.dumps([["header"], ["u", 9], ["str", 7], ["send_u", 1, 10]]))
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(s.__file__)))
    proc = subprocess.Popen([sys.executable, "-m", "peers.section", str(script)],
                            stdout=subprocess.PIPE, text=True, env=env)
    try:
        port = int(proc.stdout.readline().split()[1])
        with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
            c.sendall(s.header(20) + s.fixed(9, 5) + s.text(7, "p"))
            assert s.Reader(c).fixed(1) == 10
        line = proc.stdout.readline()
        assert proc.wait(timeout=10) == 0
    finally:
        proc.kill()
        proc.stdout.close()
    assert json.loads(line[len("RESULT "):]) == [
        {"magic": s.MAGIC, "version": 60, "cmd": 20, "len": 0}, 5, "p"]
