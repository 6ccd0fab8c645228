"""The reference storage server against outside tools: its MD4 against known vectors and the
openssl command, its deltas and patches against rdiff, both TLS orders against Python ssl,
and its scripted faults; with connections on threads and in processes of their own."""

import os
import signal
import socket
import ssl
import subprocess
import threading
import time

import pytest

from peers import pstream
from peers import storage_server
from peers.storage_server import StorageServer, md4_file

SESSION = "sess-1"
MODES = ["threads", "processes"]


class Client:
    def __init__(self, port, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.rfile = self.sock.makefile("rb")

    def send(self, cmd, request):
        self.sock.sendall(pstream.frame(cmd, request))

    def recv(self):
        return pstream.Decoder(self.rfile).value()

    def ask(self, cmd, request, **members):
        req = {"session": SESSION, "view_id": 1}
        req.update(request)
        req.update(members)
        self.send(cmd, req)
        return self.recv()

    def tls(self, cafile):
        ctx = ssl.create_default_context(cafile=cafile)
        self.rfile.close()
        self.sock = ctx.wrap_socket(self.sock, server_hostname="127.0.0.1")
        self.rfile = self.sock.makefile("rb")

    def close(self):
        self.rfile.close()
        self.sock.close()


@pytest.fixture(params=MODES)
def server(tmp_path, request):
    s = StorageServer(reference=str(tmp_path / "store"), session=SESSION,
                      processes=request.param == "processes").start()
    yield s
    s.close()


@pytest.fixture
def client(server):
    c = Client(server.port)
    yield c
    c.close()


def openssl_md4(path):
    out = subprocess.run(["openssl", "dgst", "-md4", "-provider", "legacy", "-provider",
                          "default", "-r", str(path)], check=True, capture_output=True, text=True)
    return out.stdout.split()[0]


def upload(client, path, data_path, **extra):
    size = os.path.getsize(data_path)
    f = {"data": pstream.Binary(path=str(data_path), offset=0, length=size),
         "hash": md4_file(str(data_path)), "size": size, "is_delta": 0, "refer": 0}
    f.update(extra.pop("file", {}))
    req = {"_action": "upload", "path": path, "sync_id": 0, "is_dir": 0,
           "mtime": {"mtime": 1700000000}, "file": f}
    req.update(extra)
    return client.ask(23, req)


@pytest.mark.parametrize("way", ["in-process", "command"])
def test_md4_matches_known_vectors_and_openssl(tmp_path, monkeypatch, way):
    if way == "command":
        monkeypatch.setattr(storage_server, "_md4_new", False)
    else:
        assert storage_server.md4_hasher() is not None  # libcrypto or hashlib agreed
    vectors = {b"": "31d6cfe0d16ae931b73c59d7e0c089c0", b"abc": "a448017aaf21d8525fc10ae87aa6729d",
               b"message digest": "d9130a8164549fe818874806e1c7014b"}
    for data, digest in vectors.items():
        p = tmp_path / "v"
        p.write_bytes(data)
        assert md4_file(str(p)) == digest
    # Beyond one read block, and not a multiple of MD4's 64-byte block.
    p.write_bytes(os.urandom((3 << 20) + 13))
    assert md4_file(str(p)) == openssl_md4(p)


def test_a_large_upload_is_hashed_as_it_arrives(server, client, tmp_path):
    src = tmp_path / "large"
    src.write_bytes(os.urandom(storage_server.HASH_THREAD_MIN + (1 << 20) + 7))
    assert upload(client, "/large", src, file={"hash": openssl_md4(src)})["sync_id"] == 1
    assert upload(client, "/large", src, sync_id=1, file={"hash": "0" * 32})["error"]["code"] \
        == 0x9000


def test_upload_is_stored_only_with_the_right_md4_and_versions_follow(server, client, tmp_path):
    src = tmp_path / "a"
    src.write_bytes(b"first version\n" * 100)
    bad = upload(client, "/a.txt", src, file={"hash": "0" * 32})
    assert bad["error"]["code"] == 0x9000
    first = upload(client, "/a.txt", src)
    assert "error" not in first and first["sync_id"] == first["max_id"] == 1
    tree = tmp_path / "store" / "view-1" / "tree" / "a.txt"
    assert tree.read_bytes() == src.read_bytes()
    # A whole upload based on an old version conflicts; on the current one it is stored.
    src.write_bytes(b"second\n")
    assert upload(client, "/a.txt", src, sync_id=0)["error"]["code"] == 0x6000
    second = upload(client, "/a.txt", src, sync_id=1)
    assert second["sync_id"] == 2
    changes = client.ask(6, {"_action": "pull_event", "sync_id": 0})
    assert [c["sync_id"] for c in changes["event_list"]] == [1, 2]
    assert changes["event_list"][1]["file"] == {"hash": openssl_md4(src), "size": 7}
    assert client.ask(6, {"_action": "pull_event", "sync_id": 2}) == \
        {"alive": 300, "event_list": [], "next_sync_id": 2}


def test_delta_upload_is_applied_with_rdiff_patch(server, client, tmp_path):
    old, new = tmp_path / "old", tmp_path / "new"
    old.write_bytes(os.urandom(50000))
    new.write_bytes(old.read_bytes()[:20000] + b"inserted" + old.read_bytes()[20000:])
    assert "error" not in upload(client, "/f", old)
    sig, delta = tmp_path / "sig", tmp_path / "delta"
    subprocess.run(["rdiff", "-H", "md4", "-R", "rollsum", "-b", "2048", "-S", "8", "signature",
                    str(old), str(sig)], check=True)
    subprocess.run(["rdiff", "delta", str(sig), str(new), str(delta)], check=True)
    size = os.path.getsize(delta)
    req = {"_action": "upload", "path": "/f", "sync_id": 1, "is_dir": 0,
           "file": {"data": pstream.Binary(path=str(delta), offset=0, length=size),
                    "hash": openssl_md4(new), "size": os.path.getsize(new), "is_delta": 1}}
    assert client.ask(23, req, sync_id=5)["error"]["code"] == 0x9002  # changed basis
    assert client.ask(23, req, path="/none")["error"]["code"] == 0x9001  # no basis
    stored = client.ask(23, req)
    assert stored.get("sync_id") == 2, stored
    assert (tmp_path / "store" / "view-1" / "tree" / "f").read_bytes() == new.read_bytes()


def test_download_delta_agrees_with_rdiff_and_resumes_from_an_offset(server, client, tmp_path):
    old, new = tmp_path / "old", tmp_path / "new"
    old.write_bytes(os.urandom(80000))
    new.write_bytes(old.read_bytes()[:40000] + os.urandom(500) + old.read_bytes()[40000:])
    assert upload(client, "/d", old)["sync_id"] == 1
    assert upload(client, "/d", new, sync_id=1)["sync_id"] == 2
    token = client.ask(27, {"_action": "resume_get_token"})["resume_token"]
    req = {"_action": "resume_download", "path": "/d", "sync_id": 1, "target_sync_id": 2,
           "resume_token": token, "file": {"ignore": 0, "offset": 0}}
    reply = client.ask(27, req)
    assert reply["file"]["is_delta"] == 1 and reply["file"]["hash"] == openssl_md4(new)
    patch, rebuilt = tmp_path / "patch", tmp_path / "rebuilt"
    patch.write_bytes(reply["file"]["data"].read_all())
    subprocess.run(["rdiff", "patch", str(old), str(patch), str(rebuilt)], check=True)
    assert rebuilt.read_bytes() == new.read_bytes()
    # The rest of the same prepared delta, from an offset, on another connection.
    other = Client(server.port)
    rest = other.ask(27, dict(req, file={"ignore": 0, "offset": 100}))
    other.close()
    assert rest["file"]["data"].read_all() == patch.read_bytes()[100:]
    # Version 1 asked without a basis comes whole.
    whole = client.ask(27, dict(req, sync_id=0, target_sync_id=1))
    assert whole["file"]["is_delta"] == 0 and whole["file"]["data"].read_all() == old.read_bytes()
    missing = client.ask(27, dict(req, path="/absent"))
    assert missing["error"]["code"] == 0x8001


def test_empty_file_and_a_download_resumed_at_the_end(server, client, tmp_path):
    """Nothing to send is still a whole reply, on plain sockets as on TLS."""
    empty, full = tmp_path / "empty", tmp_path / "full"
    empty.write_bytes(b"")
    full.write_bytes(os.urandom(3000))
    assert upload(client, "/e", empty)["sync_id"] == 1
    assert upload(client, "/f", full)["sync_id"] == 2
    token = client.ask(27, {"_action": "resume_get_token"})["resume_token"]
    req = {"_action": "resume_download", "sync_id": 0, "resume_token": token}
    for path, offset, want in (("/e", 0, b""), ("/f", 3000, b""), ("/f", 2990, full.read_bytes()[2990:])):
        reply = client.ask(27, dict(req, path=path, file={"ignore": 0, "offset": offset}))
        assert reply["file"]["data"].read_all() == want, (path, offset, reply)
    # The connection still serves the next request.
    assert client.ask(14, {"_action": "connect"})["alive"]


def test_a_download_needs_a_token_handed_out(server, client, tmp_path):
    src = tmp_path / "d"
    src.write_bytes(b"d")
    upload(client, "/d", src)
    token = client.ask(27, {"_action": "resume_get_token"})["resume_token"]
    req = {"_action": "resume_download", "path": "/d", "sync_id": 0,
           "file": {"ignore": 0, "offset": 0}}
    # A token of another type (a list or map cannot be a dictionary key) is unknown too, and
    # the connection goes on.
    for bad in ("t0", "t%d" % (int(token[1:]) + 1), "x1", None, [token], {"t": token}):
        assert client.ask(27, dict(req, resume_token=bad))["error"]["code"] == 0xB001, bad
    assert client.ask(27, dict(req, resume_token=token))["file"]["data"].read_all() == b"d"


def test_a_silent_client_is_dropped_after_the_io_time_out(server, monkeypatch):
    # Read when the connection is accepted (and inherited by its process).
    monkeypatch.setattr(storage_server, "IO_TIMEOUT", 0.3)
    c = Client(server.port)
    assert c.ask(27, {"_action": "resume_get_token"})["resume_token"]
    started = time.monotonic()
    assert c.sock.recv(1) == b""  # closed by the server, well before the client's 10 s
    assert time.monotonic() - started < 5
    c.close()


def test_remove_answers_by_version(server, client, tmp_path):
    src = tmp_path / "r"
    src.write_bytes(b"x")
    upload(client, "/r", src)
    assert client.ask(15, {"_action": "remove", "path": "/r", "sync_id": 9})["error"]["code"] == 0xA002
    assert client.ask(15, {"_action": "remove", "path": "/r", "sync_id": 1}) == {"alive": 300}
    assert client.ask(15, {"_action": "remove", "path": "/r", "sync_id": 1})["error"]["code"] == 0xA001
    change = client.ask(6, {"_action": "pull_event", "sync_id": 1})["event_list"]
    assert change == [{"path": "/r", "sync_id": 2, "max_id": 2, "is_dir": 0, "is_removed": 1,
                       "exec_bit": 0}]


def test_a_folders_max_id_is_the_newest_change_below_it_and_guards_its_removal(
        server, client, tmp_path):
    """Each change below a folder (a version, a folder, a removal) raises the folder's max id
    and those of the folders above it; a folder's removal that names an older max id is
    refused with 0xA002 and leaves everything in place, the old form's "sync_id" standing for
    "max_id"."""
    src = tmp_path / "s"
    src.write_bytes(b"content")

    def state(path):
        got = server.command({"op": "state", "view_id": 1, "path": path})
        return got["sync_id"], got["max_id"]

    def remove(path, sync_id, max_id=None):
        req = {"_action": "remove", "path": path, "sync_id": sync_id}
        if max_id is not None:
            req["max_id"] = max_id
        reply = client.ask(15, req)
        return reply["error"]["code"] if "error" in reply else 0

    assert client.ask(23, {"_action": "upload", "path": "/d", "is_dir": 1})["sync_id"] == 1
    assert client.ask(23, {"_action": "upload", "path": "/d/e", "is_dir": 1})["sync_id"] == 2
    assert state("/d") == (1, 2)
    assert upload(client, "/d/e/x", src)["sync_id"] == 3
    assert state("/d") == (1, 3) and state("/d/e") == (2, 3) and state("/d/e/x") == (3, 3)
    # The folder's own upload answers its versions as they stand.
    again = client.ask(23, {"_action": "upload", "path": "/d", "is_dir": 1})
    assert (again["sync_id"], again["max_id"]) == (1, 3)

    for sync_id, max_id in ((1, 2), (1, None), (2, None), (1, 0)):
        assert remove("/d", sync_id, max_id) == 0xA002, (sync_id, max_id)
    assert os.path.exists(tmp_path / "store" / "view-1" / "tree" / "d" / "e" / "x")
    assert remove("/d/e/x", 2) == 0xA002  # a file names its current version
    assert remove("/d/e/x", 3) == 0
    assert state("/d") == (1, 4) and state("/d/e") == (2, 4)
    assert remove("/d", 1, 3) == 0xA002  # the removal below counts as a change
    assert remove("/d", 4) == 0  # old form: "sync_id" is the max id
    assert remove("/d", 1, 4) == 0xA001
    changes = client.ask(6, {"_action": "pull_event", "sync_id": 3})["event_list"]
    assert [(c["path"], c["sync_id"], c["is_removed"]) for c in changes] == \
        [("/d/e/x", 4, 1), ("/d", 5, 1)]


def test_every_folder_the_server_makes_has_an_entry(server, client, tmp_path):
    """A file put or uploaded into folders that do not exist yet: each folder gets a version
    and a creation in the change list before the file, and a later removal of the outer one
    finds it."""
    assert server.command({"op": "put", "view_id": 1, "path": "/n/m/x", "hex": "00"})["ok"]
    src = tmp_path / "s"
    src.write_bytes(b"y")
    assert upload(client, "/u/y", src)["sync_id"] == 5
    changes = client.ask(6, {"_action": "pull_event", "sync_id": 0})["event_list"]
    assert [(c["path"], c["sync_id"], c["is_dir"], c["is_removed"]) for c in changes] == [
        ("/n", 1, 1, 0), ("/n/m", 2, 1, 0), ("/n/m/x", 3, 0, 0), ("/u", 4, 1, 0),
        ("/u/y", 5, 0, 0)]
    n = server.command({"op": "state", "view_id": 1, "path": "/n"})
    assert n["exists"] and n["is_dir"] and (n["sync_id"], n["max_id"]) == (1, 3)
    assert client.ask(15, {"_action": "remove", "path": "/n", "sync_id": 1, "max_id": 3}) == \
        {"alive": 300}
    assert not server.command({"op": "state", "view_id": 1, "path": "/n/m/x"})["exists"]


def test_a_folder_or_file_where_a_file_stands_conflicts(server, client, tmp_path):
    """A folder uploaded over a file, and a file or folder below a file, are refused with
    0x6000 on a connection that goes on answering; the file stays as it was."""
    src = tmp_path / "f"
    src.write_bytes(b"a file")
    assert upload(client, "/f", src)["sync_id"] == 1
    for req in ({"_action": "upload", "path": "/f", "is_dir": 1},
                {"_action": "upload", "path": "/f/sub", "is_dir": 1}):
        assert client.ask(23, req)["error"]["code"] == 0x6000, req
    assert upload(client, "/f/x", src)["error"]["code"] == 0x6000
    assert (tmp_path / "store" / "view-1" / "tree" / "f").read_bytes() == b"a file"
    for cmd in ({"op": "mkdir", "path": "/f"}, {"op": "mkdir", "path": "/f/sub"},
                {"op": "put", "path": "/f/x", "hex": "00"}):
        assert not server.command(dict(cmd, view_id=1))["ok"], cmd
    changes = client.ask(6, {"_action": "pull_event", "sync_id": 0})
    assert [c["path"] for c in changes["event_list"]] == ["/f"]


def test_small_uploads_keep_a_file_per_version_and_removals_reach_only_their_paths(
        server, tmp_path):
    """Small uploads on one connection (each written into a file made ahead of it) keep one
    file per version, none left over once the connection ends; removing a file leaves its
    siblings, removing a folder takes what is below it."""
    def download(c, path, sync_id=0):
        token = c.ask(27, {"_action": "resume_get_token"})["resume_token"]
        reply = c.ask(27, {"_action": "resume_download", "path": path, "target_sync_id": sync_id,
                           "resume_token": token, "file": {"ignore": 0, "offset": 0}})
        return reply["error"]["code"] if "error" in reply else reply["file"]["data"].read_all()

    c = Client(server.port)
    assert c.ask(23, {"_action": "upload", "path": "/d", "is_dir": 1})["sync_id"] == 1
    src = tmp_path / "src"
    stored = {}  # path -> [(sync id, content)]
    for i, path in enumerate(["/d/x", "/d/y", "/e", "/d/x", "/e"]):
        src.write_bytes(b"version %d of %s" % (i, path.encode()))
        based_on = stored[path][-1][0] if path in stored else 0
        sid = upload(c, path, src, sync_id=based_on)["sync_id"]
        stored.setdefault(path, []).append((sid, src.read_bytes()))
    for path, versions in stored.items():
        for sid, content in versions:
            assert download(c, path, sid) == content, (path, sid)
    versions = tmp_path / "store" / "view-1" / "versions"
    c.close()

    def empty():
        names = []
        for n in os.listdir(versions):
            try:
                if os.path.getsize(versions / n) == 0:
                    names.append(n)
            except FileNotFoundError:
                pass  # the connection's spare, removed while we look
        return names
    # A connection's process shares this process's copy of the client's socket, so only a
    # connection on a thread sees the close here: its spare file goes with it.
    deadline = time.monotonic() + 10
    while empty() and not server.processes and time.monotonic() < deadline:
        time.sleep(0.02)
    assert len(os.listdir(versions)) - len(empty()) == 5
    assert len(empty()) == (1 if server.processes else 0)

    c = Client(server.port)
    remove = {"_action": "remove", "path": "/d/x", "sync_id": stored["/d/x"][-1][0]}
    assert c.ask(15, remove) == {"alive": 300}
    assert download(c, "/d/x") == 0x8001 and download(c, "/d/y") == stored["/d/y"][0][1]
    # The folder's removal names the newest version below it: the removal of /d/x.
    seen = server.command({"op": "state", "view_id": 1, "path": "/d"})["max_id"]
    assert c.ask(15, {"_action": "remove", "path": "/d", "sync_id": 1, "max_id": seen}) == \
        {"alive": 300}
    assert download(c, "/d/y") == 0x8001 and download(c, "/e") == stored["/e"][-1][1]
    assert not (tmp_path / "store" / "view-1" / "tree" / "d").exists()
    c.close()


def test_hostile_paths_and_wrong_sessions_are_refused(server, client, tmp_path):
    src = tmp_path / "h"
    src.write_bytes(b"h")
    for path in ("../x", "/../x", "/a//b", "/a/./b", "/", ""):
        assert upload(client, path, src)["error"]["code"] == 0x3003, path
    assert not os.path.exists(tmp_path / "store" / "x")
    assert client.ask(14, {"_action": "connect"}, session="other")["error"]["code"] == 0x2001
    # A raw change-list entry is served unchecked, for the daemon's own path checks.
    server.command({"op": "change", "view_id": 1, "event": {"path": "/../escape", "is_dir": 0}})
    assert client.ask(6, {"_action": "pull_event", "sync_id": 0})["event_list"][0]["path"] == \
        "/../escape"


def test_conditions_filter_the_change_list(server, client, tmp_path):
    for path, size in (("/docs/a.TXT", 10), ("/docs/b.bin", 2000), ("/other/a.TXT", 5)):
        server.command({"op": "put", "view_id": 1, "path": path, "hex": "00" * size})
    cases = [({"extension": "txt"}, ["/docs/a.TXT", "/other/a.TXT"]),
             ({"prefix": "/docs"}, ["/docs", "/docs/a.TXT", "/docs/b.bin"]),
             ({"name": "b.bin"}, ["/docs/b.bin"]),
             ({"min_size": 6, "max_size": 100}, ["/docs/a.TXT"])]
    for condition, paths in cases:
        reply = client.ask(6, {"_action": "pull_event", "sync_id": 0, "condition": condition})
        assert [c["path"] for c in reply["event_list"]] == paths, condition


def test_resumable_upload_cut_keeps_its_bytes_and_resumes(server, client, tmp_path):
    src = tmp_path / "big"
    src.write_bytes(os.urandom(1 << 20))
    token = client.ask(27, {"_action": "resume_get_token"})["resume_token"]
    dry = upload(client, "/big", src, _action="upload", dry_run=1, _resume_token=token,
                 file={"data": None})
    assert dry["file"]["file_id"] == 0  # nothing with this MD4 yet
    server.add_fault({"action": "resume_upload", "nth": 1, "cut_in": 300000})
    with pytest.raises((ConnectionError, pstream.DecodeError, OSError)):
        upload(client, "/big", src, _action="resume_upload", _resume_token=token)
    c2 = Client(server.port)
    held = c2.ask(27, {"_action": "resume_get_status", "resume_token": token})["file"]["offset"]
    assert 0 < held < 300000
    size = os.path.getsize(src)
    rest = upload(c2, "/big", src, _action="resume_upload", _resume_token=token,
                  file={"data": pstream.Binary(path=str(src), offset=held, length=size - held)})
    assert rest["sync_id"] == 1
    assert (tmp_path / "store" / "view-1" / "tree" / "big").read_bytes() == src.read_bytes()
    # Now the MD4 index knows the content.
    again = upload(c2, "/copy", src, _action="upload", dry_run=1, _resume_token=token,
                   file={"data": None})
    assert again["file"]["file_id"] == 1
    # Only the tokens handed out are known, whichever connection asks.
    for unknown in ("nope", "t%d" % (int(token[1:]) + 1), "t0" + token[1:], [token], {"t": 1}):
        assert c2.ask(27, {"_action": "resume_get_status",
                           "resume_token": unknown})["error"]["code"] == 0xB001
    c2.close()


def test_faults_by_action_and_nth_request(server, client):
    server.add_fault({"action": "pull_event", "nth": 1, "keep_alive": 2})
    server.add_fault({"action": "pull_event", "nth": 2, "error": 0x3002})
    server.add_fault({"action": "pull_event", "nth": 3, "alive": 0})
    server.add_fault({"action": "pull_event", "nth": 4, "delay": 0.3})
    server.add_fault({"action": "pull_event", "nth": 5, "cut_out": 5})
    server.add_fault({"action": "pull_event", "nth": 6, "cut_out": 5, "stall": 0.5})
    pull = {"_action": "pull_event", "sync_id": 0}
    client.send(6, dict(pull, session=SESSION))
    assert [client.recv() for _ in range(3)][:2] == [{"type": "keep_alive"}] * 2
    assert client.ask(6, pull)["error"]["code"] == 0x3002
    assert client.ask(6, pull)["alive"] == 0
    start = time.monotonic()
    client.ask(6, pull)
    assert time.monotonic() - start >= 0.3
    client.send(6, dict(pull, session=SESSION))
    assert len(client.sock.recv(100)) == 5
    assert client.sock.recv(100) == b""
    # With "stall" the cut reply hangs, its connection open, before the close.
    again = Client(server.port)
    try:
        again.send(6, dict(pull, session=SESSION))
        assert len(again.sock.recv(100)) == 5
        start = time.monotonic()
        assert again.sock.recv(100) == b""
        assert time.monotonic() - start >= 0.4
    finally:
        again.close()


def test_corrupt_patch_fault_damages_only_the_delta(server, client, tmp_path):
    old, new = tmp_path / "old", tmp_path / "new"
    old.write_bytes(os.urandom(20000))
    new.write_bytes(old.read_bytes() + b"tail")
    upload(client, "/p", old)
    upload(client, "/p", new, sync_id=1)
    token = client.ask(27, {"_action": "resume_get_token"})["resume_token"]
    server.add_fault({"action": "resume_download", "corrupt_patch": True})
    reply = client.ask(27, {"_action": "resume_download", "path": "/p", "sync_id": 1,
                            "target_sync_id": 2, "resume_token": token, "file": {"offset": 0}})
    patch, out = tmp_path / "patch", tmp_path / "out"
    patch.write_bytes(reply["file"]["data"].read_all())
    assert patch.read_bytes()[:4] == b"rs\x026"
    r = subprocess.run(["rdiff", "patch", str(old), str(patch), str(out)], capture_output=True)
    assert r.returncode != 0 or out.read_bytes() != new.read_bytes()


def test_concurrent_uploads_keep_one_ordered_change_list(server, tmp_path):
    """Uploads from several connections at once: every sync id once and in order, each entry
    naming the content stored; of uploads based on one version only one is stored."""
    n = 6
    files = []
    for i in range(n):
        src = tmp_path / ("c%d" % i)
        src.write_bytes(os.urandom(20000 + i))
        files.append(src)
    clients = [Client(server.port) for _ in range(n)]
    start = threading.Barrier(n)
    replies = [None] * n

    def run(i, path, sync_id):
        start.wait(10)
        replies[i] = upload(clients[i], path, files[i], sync_id=sync_id)

    def all_at_once(paths, sync_id):
        threads = [threading.Thread(target=run, args=(i, paths[i], sync_id)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)

    all_at_once(["/f%d" % i for i in range(n)], 0)
    assert sorted(r["sync_id"] for r in replies) == list(range(1, n + 1)), replies
    log = clients[0].ask(6, {"_action": "pull_event", "sync_id": 0})["event_list"]
    assert [c["sync_id"] for c in log] == list(range(1, n + 1))
    for c in log:
        i = int(c["path"][2:])
        assert c["sync_id"] == replies[i]["sync_id"]
        assert c["file"]["hash"] == openssl_md4(files[i])
        assert (tmp_path / "store" / "view-1" / "tree" / c["path"][1:]).read_bytes() == \
            files[i].read_bytes()
    # Every connection replaces /f0's version 1: one wins, the others are stale.
    all_at_once(["/f0"] * n, replies[0]["sync_id"])
    won = [i for i, r in enumerate(replies) if "error" not in r]
    assert len(won) == 1 and all(r["error"]["code"] == 0x6000 for r in replies
                                 if "error" in r), replies
    assert (tmp_path / "store" / "view-1" / "tree" / "f0").read_bytes() == \
        files[won[0]].read_bytes()
    for c in clients:
        c.close()


def test_reply_delay_for_every_reply_or_one_action_beside_faults(server, client):
    pull = {"_action": "pull_event", "sync_id": 0}

    def timed(cmd, request):
        started = time.monotonic()
        reply = client.ask(cmd, request)
        return reply, time.monotonic() - started

    # A second's delay: what is not delayed stays well below it on a loaded machine too.
    token = {"_action": "resume_get_token"}
    assert server.command({"op": "reply_delay", "ms": 1000, "action": "pull_event"})["ok"]
    server.add_fault({"action": "pull_event", "nth": 1, "error": 0x3002})
    reply, seconds = timed(6, pull)
    assert reply["error"]["code"] == 0x3002 and seconds >= 1.0  # the fault still acts
    assert timed(27, token)[1] < 1.0  # another action
    assert server.command({"op": "reply_delay", "ms": 1000})["ok"]  # every action
    assert timed(27, token)[1] >= 1.0
    for cmd in ({"op": "reply_delay", "ms": 0, "action": "pull_event"},
                {"op": "reply_delay", "ms": 0}):
        assert server.command(cmd)["ok"]
    assert timed(6, pull)[1] < 1.0 and timed(27, token)[1] < 1.0
    assert server.command({"op": "stats"})["actions"] == {"pull_event": 2,
                                                         "resume_get_token": 3}
    for bad in (-1, "5", True):
        assert not server.command({"op": "reply_delay", "ms": bad})["ok"]


def test_reply_delay_alone_delays_the_replies_it_names(server, client):
    # No fault is set: a connection's process reads the delays without asking.
    def seconds(cmd, request):
        started = time.monotonic()
        client.ask(cmd, request)
        return time.monotonic() - started

    token, pull = {"_action": "resume_get_token"}, {"_action": "pull_event", "sync_id": 0}
    assert server.command({"op": "reply_delay", "ms": 1000, "action": "pull_event"})["ok"]
    assert seconds(6, pull) >= 1.0 and seconds(27, token) < 1.0
    assert server.command({"op": "reply_delay", "ms": 400})["ok"]  # every other action
    assert 0.4 <= seconds(27, token) < 1.0 and seconds(6, pull) >= 1.0
    assert server.command({"op": "reply_delay", "ms": 0, "action": "pull_event"})["ok"]
    assert 0.4 <= seconds(6, pull) < 1.0
    assert server.command({"op": "reply_delay", "ms": 0})["ok"]
    assert seconds(27, token) < 0.4
    assert server.command({"op": "stats"})["actions"] == {"pull_event": 3,
                                                         "resume_get_token": 3}


def test_connection_processes_and_their_file_makers_end_with_the_server(tmp_path):
    """Small uploads on a connection in its own process are written into files that its file
    maker (a process of the server's) made ahead; a connection whose maker is gone makes its
    files itself; every one of these processes is reaped when the server closes."""
    s = StorageServer(reference=str(tmp_path / "store"), session=SESSION, processes=True).start()
    clients = [Client(s.port) for _ in range(3)]
    src = tmp_path / "src"
    versions = tmp_path / "store" / "view-1" / "versions"

    def upload_each(round_):
        for i, c in enumerate(clients):
            src.write_bytes(b"round %d of client %d" % (round_, i))
            assert upload(c, "/f%d-%d" % (round_, i), src)["sync_id"] > 0

    for c in clients:
        assert c.ask(27, {"_action": "resume_get_token"})["resume_token"].startswith("t")
    assert clients[0].ask(23, {"_action": "upload", "path": "/d", "is_dir": 1})["sync_id"] == 1
    for round_ in range(3):  # the first round has no spare yet; the makers' files follow
        upload_each(round_)
    with s.lock:
        pids, makers = list(s.children), dict(s.makers)
    assert len(pids) == 3 and sorted(makers) == sorted(pids)
    made_by = {}
    for name in os.listdir(versions):
        if os.path.getsize(versions / name):
            made_by.setdefault(int(name.split("-")[1]), []).append(name)
    assert len(made_by) == 6  # three written by their connections, six by their makers
    for pid, maker in makers.items():
        assert len(made_by[pid]) == 1 and len(made_by[maker]) == 2, made_by

    time.sleep(0.2)  # the spares asked for after the last replies are made
    os.kill(makers[pids[0]], signal.SIGKILL)
    upload_each(3)
    upload_each(4)  # the first connection's files are its own again; the others' makers go on
    for c in clients:
        assert c.ask(6, {"_action": "pull_event", "sync_id": 0})["next_sync_id"] == 16
    s.close()
    for pid in pids + list(makers.values()):
        with pytest.raises(ChildProcessError):
            os.waitpid(pid, os.WNOHANG)  # reaped by the server: gone, not a zombie
    for c in clients:
        assert c.sock.recv(1) == b""
        c.close()


def test_downloads_and_pulls_follow_changes_made_after_the_connection_opened(server, tmp_path):
    """A connection opened before a version is stored, replaced or removed, or a raw entry is
    added to the change list (by a command or by another connection's upload), downloads and
    pulls what the server holds now, as does one opened after."""
    def put(path, data):
        answer = server.command({"op": "put", "view_id": 1, "path": path, "hex": data.hex(),
                                 "mtime": 1700000000})
        assert answer["ok"], answer
        return answer["sync_id"]

    def download(c, path):
        token = c.ask(27, {"_action": "resume_get_token"})["resume_token"]
        reply = c.ask(27, {"_action": "resume_download", "path": path, "sync_id": 0,
                           "resume_token": token, "file": {"ignore": 0, "offset": 0}})
        if "error" in reply:
            return reply["error"]["code"]
        return reply["sync_id"], reply["file"]["data"].read_all()

    def newest(c):
        reply = c.ask(6, {"_action": "pull_event", "sync_id": 0})
        return reply["next_sync_id"], reply["event_list"][-1]["path"]

    put("/a", b"one")
    early, uploader = Client(server.port), Client(server.port)
    assert download(early, "/a") == (1, b"one") and newest(early) == (1, "/a")
    src = tmp_path / "b"
    src.write_bytes(b"by upload")
    raw = {"op": "change", "view_id": 1, "event": {"path": "/raw", "sync_id": 9}}
    changes = [(lambda: put("/a", b"two"), "/a", (2, b"two"), 2),
               (lambda: upload(uploader, "/b", src), "/b", (3, b"by upload"), 3),
               (lambda: server.command({"op": "remove", "view_id": 1, "path": "/a"}), "/a",
                0x8001, 4),
               (lambda: server.command(raw), "/raw", 0x8001, 9)]
    for change, path, want, sync_id in changes:
        fresh = Client(server.port)
        newest(fresh)  # its process holds the state as it was before the change
        change()
        for c in (early, fresh):
            assert download(c, path) == want and newest(c) == (sync_id, path), path
        fresh.close()
    late = Client(server.port)
    assert download(late, "/b") == (3, b"by upload") and download(late, "/a") == 0x8001
    put("/b", b"three")
    assert download(late, "/b") == download(early, "/b") == (5, b"three")
    for c in (early, uploader, late):
        c.close()


@pytest.fixture
def pki(tmp_path):
    d = tmp_path / "pki"
    d.mkdir()
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-nodes", "-keyout", str(d / "ca.key"), "-out", str(d / "ca.crt"), "-days", "2",
        "-subj", "/CN=throwaway CA")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", str(d / "srv.key"), "-out", str(d / "srv.csr"), "-subj", "/CN=127.0.0.1")
    (d / "ext").write_text("subjectAltName=IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", str(d / "srv.csr"), "-CA", str(d / "ca.crt"),
        "-CAkey", str(d / "ca.key"), "-CAcreateserial", "-out", str(d / "srv.crt"), "-days", "2",
        "-extfile", str(d / "ext"))
    return d


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("order", ["encrypt_channel first", "connect with do_ssl"])
def test_tls_in_both_orders(tmp_path, pki, order, mode):
    record = tmp_path / "record.jsonl"
    s = StorageServer(reference=str(tmp_path / "store"), session=SESSION, record_path=str(record),
                      cert=str(pki / "srv.crt"), key=str(pki / "srv.key"), build=None,
                      processes=mode == "processes").start()
    try:
        c = Client(s.port)
        if order == "encrypt_channel first":
            assert c.ask(22, {"_action": "encrypt_channel"}) == {}
            c.tls(str(pki / "ca.crt"))
            reply = c.ask(14, {"_action": "connect"})
        else:
            reply = c.ask(14, {"_action": "connect", "do_ssl": 1})
            c.tls(str(pki / "ca.crt"))
        assert reply == {"alive": 300}  # build None: no "server", the old server
        assert c.ask(6, {"_action": "pull_event", "sync_id": 0})["next_sync_id"] == 0
        c.close()
        reqs = s.wait_requests(3 if order == "encrypt_channel first" else 2)
        assert reqs[-1].tls and reqs[-1].action() == "pull_event"
        assert reqs[0].tls is False
        assert s.stats["tls"] == 1
    finally:
        s.close()
