"""Golden checks of the Python codec and the scripted storage server."""

import socket

import pytest

from peers import pstream
from peers.storage_server import StorageServer

H = bytes.fromhex


def s(text):
    b = text.encode()
    return bytes([0x10]) + len(b).to_bytes(2, "big") + b


GOLDEN = [
    # (value, wire bytes)
    (None, H("0000")),
    (0, H("010100")),
    (255, H("0101ff")),
    (256, H("01020100")),
    (65535, H("0102ffff")),
    (65536, H("010400010000")),
    (2**32 - 1, H("0104ffffffff")),
    (2**32, H("01080000000100000000")),
    (2**64 - 1, H("0108ffffffffffffffff")),
    ("", H("100000")),
    ("s", H("10000173")),
    ([], H("4140")),
    ({}, H("4240")),
    (pstream.Binary(data=b"ab"), H("300000000000000002") + b"ab"),
    ([1, "file"], H("41010101") + s("file") + H("40")),
    ({"_action": "pull_event", "session": "s"},
     H("42") + s("action") + s("pull_event") + s("session") + s("s") + H("40")),
    ({"daemon_port": 1025}, H("42") + s("daemon_port") + H("0102040140")),
    # One set of keys in two insertion orders: one wire order.
    ({"b": 1, "a": True}, H("42") + s("a") + H("010101") + s("b") + H("010101") + H("40")),
    ({"a": True, "b": 1}, H("42") + s("a") + H("010101") + s("b") + H("010101") + H("40")),
]


@pytest.mark.parametrize("value,wire", GOLDEN)
def test_golden_encoding(value, wire):
    assert pstream.encode(value) == wire


@pytest.mark.parametrize("value,wire", GOLDEN)
def test_golden_decoding(value, wire):
    decoded = pstream.decode(wire)
    if isinstance(value, dict):
        # the receiver sees keys without the leading "_"
        value = {k[1:] if k.startswith("_") else k: v for k, v in value.items()}
    assert decoded == value


def test_member_order_is_utf8_byte_order_after_prefix():
    # "_" sorts after capitals and before lower case; U+FFFD (EF BF BD) before U+10000.
    value = {"path": 1, "_action": 2, "Zed": 3, "\U00010000": 4, "\ufffd": 5}
    wire = pstream.encode(value)
    order = [k for k, _ in _walk_keys(wire)]
    assert order == ["Zed", "action", "path", "\ufffd", "\U00010000"]
    # Keys of bytes beside keys of text sort by their bytes too.
    assert pstream.encode({b"b": 1, "a": 2}) == pstream.encode({"a": 2, "b": 1})


def _walk_keys(wire):
    r = pstream.Reader(wire[1:])
    d = pstream.Decoder(r)
    while True:
        tag = r.byte()
        if tag == pstream.TAG_END:
            return
        key = d._string()
        yield key, d.value()


@pytest.mark.parametrize("wire,expected", [
    (H("0100"), 0),                    # width 0
    (H("0103010203"), 0x010203),       # width 3
    (H("10000461006263"), "a"),        # a NUL ends the text
    (H("42") + s("action") + s("x") + s("action") + s("y") + H("40"), {"action": "y"}),
])
def test_lenient_decoding(wire, expected):
    assert pstream.decode(wire) == expected


@pytest.mark.parametrize("wire", [
    H("0109") + bytes(9),               # width above 8
    H("0001"),                          # null with a length
    H("07"),                            # unknown tag
    H("40"),                            # end where a value is due
    H("42010100") + H("0000") + H("40"),  # a key tagged as an integer
    H("41") * 65 + H("40") * 65,       # nesting past the cap
])
def test_malformed_input_is_refused(wire):
    with pytest.raises(pstream.DecodeError):
        pstream.decode(wire)


def test_every_truncated_prefix_is_refused():
    wire = pstream.encode({"_action": "upload", "file": {"data": pstream.Binary(data=b"xyz"),
                                                          "size": 3}, "list": [1, None, "a"]})
    for cut in range(len(wire)):
        with pytest.raises(pstream.DecodeError):
            pstream.decode(wire[:cut])


def _nested(depth):
    value = {}
    for _ in range(depth):
        value = {"m": value}
    return value


WHOLE_MAPS = [
    {"_action": "resume_download", "path": "/d/f\u00e9", "file": {"ignore": 0, "offset": 0},
     "big": 2**64 - 1, "list": [None, "", 0, [], {}, [1, [2]]]},
    # Keys that come twice merge; a NUL ends a key; odd integer widths.
    pstream.Pairs([("a", {"x": 1}), ("a", {"y": [1]}), ("b", [1]), ("b", [2]), ("c", None),
                   ("c", 5), ("k\x00tail", pstream.Raw(H("0103010203")))]),
    {"m": _nested(pstream.MAX_DEPTH - 2)},  # as deep as the cap allows
]


@pytest.mark.parametrize("value", WHOLE_MAPS)
def test_a_whole_buffered_map_reads_as_the_stream_reads_it(value):
    wire = pstream.encode(value)
    buf = bytearray(H("99") + wire + H("42"))  # behind other bytes, before the next request
    got, end, had_binary = pstream.decode_map_at(buf, 1)
    assert got == pstream.decode(wire)
    assert (end, had_binary) == (1 + len(wire), False)
    for cut in range(len(wire)):  # a map not all here is left to the stream
        with pytest.raises(pstream.NotWhole):
            pstream.decode_map_at(wire[:cut], 0)
    with pytest.raises(pstream.NotWhole):  # so is any value but a map
        pstream.decode_map_at(pstream.encode([value]), 0)


def test_a_repeated_small_map_reads_equal_and_apart_each_time():
    # A later read of the same bytes answers from the map the first read kept: equal to
    # the stream's reading, and sharing no map with an earlier answer.
    agent = {"platform": "x", "version": {"build": 2570, "major": 2}}
    wire = pstream.encode({"_action": "a", "agent": agent, "flags": {"refer": 1}})
    first, _, _ = pstream.decode_map_at(wire, 0)
    first["agent"]["version"]["build"] = 1
    first["agent"]["platform"] = first["flags"]["refer"] = "changed"
    for _ in range(2):
        again, end, _ = pstream.decode_map_at(wire, 0)
        assert again == pstream.decode(wire) and end == len(wire)
    other = pstream.encode({"agent": {"platform": "y"}})  # other bytes under the same key
    assert pstream.decode_map_at(other, 0)[0] == {"agent": {"platform": "y"}}


@pytest.mark.parametrize("levels", range(pstream.MAX_DEPTH - 4, pstream.MAX_DEPTH + 1))
def test_a_kept_map_read_deep_down_keeps_the_nesting_cap(levels):
    inner = {"k": {"x": {"y": 1}}}
    pstream.decode_map_at(pstream.encode(inner), 0)  # keeps the map under "k"
    value = inner
    for _ in range(levels):
        value = {"m": value}
    wire = pstream.encode(value)
    try:
        expected = pstream.decode(wire)
    except pstream.DecodeError:
        with pytest.raises(pstream.NotWhole):
            pstream.decode_map_at(wire, 0)
    else:
        assert pstream.decode_map_at(wire, 0)[0] == expected


@pytest.mark.parametrize("wire", [
    H("42") + s("w") + H("0109") + bytes(9) + H("40"),  # width above 8
    H("42") + s("n") + H("0001") + H("40"),             # null with a length
    H("42") + s("u") + H("07") + H("40"),               # unknown tag
    H("42010100") + H("0000") + H("40"),                 # a key tagged as an integer
    pstream.encode({"m": _nested(pstream.MAX_DEPTH - 1)}),  # nesting past the cap
])
def test_malformed_maps_are_left_to_the_stream(wire):
    with pytest.raises(pstream.DecodeError):
        pstream.decode(wire)
    with pytest.raises(pstream.NotWhole):
        pstream.decode_map_at(wire, 0)


def test_a_buffered_binary_is_taken_only_where_the_caller_says():
    data = pstream.Binary(data=b"xyz")
    seen = []

    def upload_only(top, n):
        seen.append((dict(top), n))
        return top.get("action") == "upload"

    wire = pstream.encode({"_action": "upload", "file": {"data": data, "size": 3}})
    got, _, had_binary = pstream.decode_map_at(wire, 0, upload_only)
    assert got == pstream.decode(wire) and had_binary
    assert seen == [({"action": "upload"}, 3)]  # the members before the binary's own
    for refuse in (None, lambda top, n: False):
        with pytest.raises(pstream.NotWhole):
            pstream.decode_map_at(wire, 0, refuse)
    # The action after the data: the binary is seen before it.
    late = pstream.encode(pstream.Pairs([("file", {"data": data}), ("action", "upload")]))
    with pytest.raises(pstream.NotWhole):
        pstream.decode_map_at(late, 0, upload_only)


def test_pairs_and_raw_script_odd_messages():
    assert pstream.encode(pstream.Pairs([("b", 1), ("a", 2), ("b", 3)])) == (
        H("42") + s("b") + H("010101") + s("a") + H("010102") + s("b") + H("010103") + H("40"))
    assert pstream.encode([pstream.Raw(b"\x07")]) == H("410740")


@pytest.mark.parametrize("cmd,wire", [
    (14, H("5ea107c33c0e0000")),
    (23, H("5ea107c33c170000")),
    (27, H("5ea107c33c1b0000")),
])
def test_request_header(cmd, wire):
    assert pstream.header(cmd) == wire


def _roundtrip(server, payload, replies):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as c:
        c.sendall(payload)
        f = c.makefile("rb")
        return [pstream.Decoder(f).value() for _ in range(replies)]


def test_server_records_framed_request_and_answers_by_script():
    script = {"rules": [{"action": "connect", "replies": [{"type": "keep_alive"},
                                                          {"server_version": 2402}]}],
              "default": [{"error": {"code": 2}}]}
    with StorageServer(script) as server:
        got = _roundtrip(server, pstream.frame(14, {"_action": "connect"}), 2)
        assert got == [{"type": "keep_alive"}, {"server_version": 2402}]
        got = _roundtrip(server, pstream.frame(6, {"_action": "pull_event"}), 1)
        assert got == [{"error": {"code": 2}}]
        first, second = server.wait_requests(2)
    assert (first.magic, first.version, first.cmd, first.length) == (0x5EA107C3, 60, 14, 0)
    assert first.value == {"action": "connect"}
    assert second.cmd == 6 and second.action() == "pull_event"


def test_server_echo_and_raw_builtins():
    with StorageServer() as server:
        (echo,) = _roundtrip(server, pstream.frame(1, {"action": "echo", "value": [7, "x"]}), 1)
        assert echo["value"] == [7, "x"]
        assert H(echo["hex"]) == pstream.encode({"action": "echo", "value": [7, "x"]})
        (raw,) = _roundtrip(server, pstream.frame(1, {"action": "raw", "hex": "0101ff"}), 1)
        assert raw == 255


def test_server_drops_connection_on_bad_magic_and_bad_map():
    with StorageServer({"default": [{"ok": 1}]}) as server:
        for payload in (H("000000013c0e0000") + H("4240"), pstream.header(14) + H("4207")):
            with socket.create_connection(("127.0.0.1", server.port), timeout=10) as c:
                c.sendall(payload)
                assert c.recv(1) == b""
        reqs = server.wait_requests(2)
    assert reqs[0].error.startswith("bad magic") and reqs[1].error
