"""Pause and resume of a syncing session, judged from outside: the reply's timing, the
reference server's record of each request (a cut one carries its error), its stored tree, the
daemon's log and get_status.

The server reads upload data slowly (a throttle on its receive side, switched off once the
pause is shown) so that a transfer is still streaming when "pause" comes; its "delay" fault
holds the reply to an upload, the case where the daemon has sent everything and waits.
VELM_LONG_TESTS=1 adds the pause that waits out the 90 s reply time-out."""

import os
import socket
import time

import pytest

import conftest
from conftest import ACK
from peers import storage_server
from test_sessions import Env, wait_for

UPLOADS = ("upload", "resume_upload")
LONG = os.environ.get("VELM_LONG_TESTS") == "1"


class SlowReceive:
    """The server takes file data in small blocks with a rest between them while `on`; its
    socket's receive buffer is kept small so the sender really waits on the reader."""

    def __init__(self, monkeypatch, block=32 << 10, rest_s=0.02):
        self.on = True
        original = storage_server.SockIO.read_into_file
        throttle = self

        class Slow:
            """The connection's socket as the server's reader sees it: at most `block` bytes
            a receive, and a rest after each while the throttle is on."""

            def __init__(self, sock):
                self.sock = sock

            def recv_into(self, buf, n):
                got = self.sock.recv_into(buf, min(n, block))
                if throttle.on:
                    time.sleep(rest_s)
                return got

        def read_into_file(io, f, n):
            if not throttle.on:
                return original(io, f, n)
            sock = io.sock
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
            io.sock = Slow(sock)
            try:
                return original(io, f, n)
            finally:
                io.sock = sock

        monkeypatch.setattr(storage_server.SockIO, "read_into_file", read_into_file)


def requests_since(env, start):
    with env.server.lock:
        return list(env.server.requests[start:])


def request_count(env):
    with env.server.lock:
        return len(env.server.requests)


def completed_uploads(requests):
    """Uploads the server took whole (a dry run only asks whether it holds the content)."""
    return [r for r in requests if r.action() in UPLOADS and r.error is None and
            not (r.value or {}).get("dry_run")]


def timed(env, order, timeout=30.0):
    started = time.monotonic()
    reply = env.run.order(order, timeout=timeout)
    return reply, time.monotonic() - started


def rescans(env):
    """Rescans the log shows: the session's first one and each folder a worker rescans."""
    log = env.run.daemon.log()
    return log.count("rescan syncfolder for session") + log.count("rescaning directory")


def stored(env, path):
    return env.server.command({"op": "state", "view_id": 1, "path": path}).get("exists")


def linked_session(env, sess_id, files):
    """A linked daemon with one session holding `files` (name -> bytes), added paused."""
    assert env.order({"action": "link"}) == ACK
    assert env.link_connection() == ACK
    sync, conf = env.session_dirs("s%d" % sess_id)
    for name, data in files.items():
        (sync / name).write_bytes(data)
    assert env.order(env.add_order(sess_id, sync, conf)) == ACK
    return sync, conf


@pytest.fixture
def env(tmp_path, monkeypatch):
    # The workers' own log lines too.
    made = conftest.Daemon.__init__

    def with_worker_log(self, folder, **settings):
        made(self, folder, **settings)
        with open(os.path.join(self.dir, "levels"), "a") as f:
            f.write("worker_debug = 7\n")
    monkeypatch.setattr(conftest.Daemon, "__init__", with_worker_log)
    e = Env(tmp_path)
    yield e
    e.close()


def test_pause_cuts_a_streaming_upload_and_resume_finishes_it_without_a_rescan(env,
                                                                              monkeypatch):
    throttle = SlowReceive(monkeypatch)
    content = os.urandom(48 << 20)
    sync, _ = linked_session(env, 3, {"big.bin": content})
    wait_for(lambda: env.status()["session_list"][0]["unfinished_files"] >= 1, 30,
             "the first rescan's upload event")

    # Idle: the session's upload waits in its queue, nothing is in work: the pause answers at
    # once.
    reply, took = timed(env, {"action": "pause", "session_id": 3})
    assert reply == ACK and took < 1.5, took
    assert env.order({"action": "resume", "session_id": 3}) == ACK

    def uploading():
        return [w for w in env.status().get("worker_list", [])
                if w["status"] == "uploading" and w["progress"] > 0]
    busy = wait_for(uploading, 30, "the upload streaming")
    assert busy[0]["session_id"] == 3 and busy[0]["path"] == "/big.bin"
    assert 0 < busy[0]["progress"] < busy[0]["total_size"] == len(content)

    mark = request_count(env)
    reply, took = timed(env, {"action": "pause", "session_id": 3})
    assert reply == ACK and took < 2.5, took
    assert "worker_list" not in env.status()
    # The server saw the sender go: the upload's record carries the closed connection.
    cut = wait_for(lambda: [r for r in requests_since(env, 0) if r.action() in UPLOADS and
                            r.error == "the connection closed"], 10, "the cut upload")
    assert cut[-1].action() == "resume_upload"  # cut within its data, before "path"
    after_pause = request_count(env)
    throttle.on = False
    time.sleep(1.5)
    assert completed_uploads(requests_since(env, mark)) == []
    assert not stored(env, "/big.bin")
    assert not any(r.action() in UPLOADS for r in requests_since(env, after_pause))

    seen = rescans(env)
    reply, took = timed(env, {"action": "resume", "session_id": 3})
    assert reply == ACK and took < 1.5, took
    wait_for(lambda: stored(env, "/big.bin"), 30, "the upload after resume")
    state = env.server.command({"op": "state", "view_id": 1, "path": "/big.bin"})
    with open(state["file"], "rb") as f:
        assert f.read() == content
    # Resume took the handed-back event up again: no rescan, only that file went up.
    wait_for(lambda: env.status()["session_list"][0]["status"] == "uptodate", 30, "uptodate")
    time.sleep(0.5)
    assert rescans(env) == seen
    done = completed_uploads(requests_since(env, after_pause))
    assert {r.value["path"] for r in done} == {"/big.bin"}


def held_upload(env, delay):
    """A session whose one small file's upload reply the server holds for `delay` s; returns
    once the whole request has arrived."""
    env.server.add_fault({"action": "upload", "delay": delay})
    linked_session(env, 4, {"a.txt": b"held reply"})
    mark = request_count(env)
    assert env.order({"action": "resume", "session_id": 4}) == ACK
    wait_for(lambda: [r for r in requests_since(env, mark)
                      if r.action() == "upload" and r.error is None], 30, "the upload request")


def test_pause_waits_for_the_reply_of_a_sent_upload(env):
    """The data is all out: the upload's reply is awaited whatever the abort flag says, so the
    pause answers only once the server has answered."""
    held_upload(env, 5.0)
    reply, took = timed(env, {"action": "pause", "session_id": 4})
    assert reply == ACK
    print("pause behind a held reply: %.2f s" % took)
    assert 3.5 < took < 9.0, took
    assert stored(env, "/a.txt")


@pytest.mark.skipif(not LONG, reason="waits out the 90 s reply time-out (VELM_LONG_TESTS=1)")
def test_pause_behind_an_unanswered_upload_ends_with_the_reply_time_out(env):
    held_upload(env, 300.0)
    reply, took = timed(env, {"action": "pause", "session_id": 4}, timeout=150.0)
    assert reply == ACK
    print("pause behind an unanswered upload: %.2f s" % took)
    assert 85.0 < took < 100.0, took
    assert not stored(env, "/a.txt")
    # The timed-out upload was handed back: once resumed, it goes up again.
    assert env.server.command({"op": "clear_faults"})["ok"]
    assert env.order({"action": "resume", "session_id": 4}) == ACK
    wait_for(lambda: stored(env, "/a.txt"), 30, "the upload after resume")
