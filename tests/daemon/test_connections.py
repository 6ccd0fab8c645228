"""The pool's ways to the server under the user interface's connection orders: through a real
tinyproxy, through the relay peer's tunnel, and re-aimed by "reload_connection" while an upload
holds a connection. Each way is judged by what its peer saw and by a session that syncs."""

import json
import os
import select
import shutil
import socket
import subprocess
import time

import pytest

from conftest import ACK, free_port, read_text
from peers import relay, storage_server
from test_sessions import CONN_ID, SESSION, Env, wait_for


@pytest.fixture
def env(tmp_path):
    e = Env(tmp_path)
    yield e
    e.close()


def sync_both_ways(env, sess_id=3):
    """Adds and resumes a session, then waits for a server file to come down and a local
    file to go up. The session's sync folder."""
    sync, conf = env.session_dirs("s%d" % sess_id)
    assert env.order(env.add_order(sess_id, sync, conf)) == ACK
    assert env.server.command({"op": "put", "view_id": 1, "path": "/down.txt",
                               "hex": b"from the server".hex()})["ok"]
    assert env.order({"action": "resume", "session_id": sess_id}) == ACK
    down = sync / "down.txt"
    wait_for(lambda: down.exists() and down.read_bytes() == b"from the server", 30,
             "the download of down.txt")
    (sync / "up.txt").write_text("from the daemon")
    up = os.path.join(env.server_tree(), "up.txt")
    wait_for(lambda: os.path.exists(up) and open(up).read() == "from the daemon", 30,
             "the upload of up.txt")
    return sync


class Tinyproxy:
    """tinyproxy in the foreground on a free port of 127.0.0.1, asking for a login, allowing
    CONNECT to every port, logging each request to a file; stopped by close() or by its
    deadline."""

    USER, PASSWORD = "velm-user", "tp-secret-4711"

    def __init__(self, folder, deadline_s=120):
        exe = shutil.which("tinyproxy")
        self.port = free_port()
        self.log_path = os.path.join(folder, "tinyproxy.log")
        conf = os.path.join(folder, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write('Listen 127.0.0.1\nPort %d\nTimeout 120\nLogFile "%s"\nLogLevel Connect\n'
                    'MaxClients 32\nAllow 127.0.0.1\nBasicAuth %s %s\n'
                    % (self.port, self.log_path, self.USER, self.PASSWORD))
        self.proc = subprocess.Popen(["timeout", str(deadline_s), exe, "-d", "-c", conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for(self._listening, 10, "tinyproxy to listen")
        except AssertionError:
            self.close()
            raise

    def _listening(self):
        if self.proc.poll() is not None:
            raise AssertionError("tinyproxy exited with %s" % self.proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def log(self):
        return read_text(self.log_path)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)


@pytest.mark.skipif(shutil.which("tinyproxy") is None, reason="tinyproxy is not installed")
def test_session_syncs_through_tinyproxy_with_its_login(tmp_path):
    proxy = Tinyproxy(str(tmp_path))
    env = Env(tmp_path)
    try:
        assert env.order({"action": "link"}) == ACK
        assert env.link_connection(use_proxy=1, proxy_ip="127.0.0.1", proxy_port=proxy.port,
                                   proxy_username=Tinyproxy.USER,
                                   proxy_password=Tinyproxy.PASSWORD) == ACK
        sync_both_ways(env)
        connect = "CONNECT 127.0.0.1:%d HTTP/1.1" % env.server.port
        wait_for(lambda: connect in proxy.log(), 10, "the CONNECT in tinyproxy's log")
        # Only the proxy reached the server: every connection it took was one tinyproxy made.
        log = proxy.log()
        assert log.count("Established connection to host \"127.0.0.1\"") >= \
            env.server.stats["accepts"] > 0, log
        assert Tinyproxy.PASSWORD not in env.run.daemon.log()
    finally:
        env.close()
        proxy.close()


@pytest.mark.parametrize("via_proxy", [False, True], ids=["direct", "through-tinyproxy"])
def test_session_syncs_through_the_relay_tunnel(tmp_path, via_proxy):
    if via_proxy and shutil.which("tinyproxy") is None:
        pytest.skip("tinyproxy is not installed")
    (tmp_path / "pki").mkdir()
    pki = relay.make_pki(str(tmp_path / "pki"))
    peer = relay.Peer(pki, forward=True)
    proxy = Tinyproxy(str(tmp_path)) if via_proxy else None
    env = None
    try:
        # The daemon trusts the throw-away CA that signed the relay's certificate.
        env = Env(tmp_path, ca_file=pki["ca"])
        assert env.order({"action": "link"}) == ACK
        keys = {"use_tunnel": 1, "tunnel_ip": "127.0.0.1", "tunnel_port": peer.port}
        if proxy:
            keys.update(use_proxy=1, proxy_ip="127.0.0.1", proxy_port=proxy.port,
                        proxy_username=Tinyproxy.USER, proxy_password=Tinyproxy.PASSWORD)
        assert env.link_connection(**keys) == ACK
        sync_both_ways(env)
        first = peer.report(10)
        assert first.get("error") is None, first
        assert first["sni"] == relay.RELAY_HOST
        assert first["target"] == "127.0.0.1:%d" % env.server.port
        assert first["token_matches_headers"], first
        assert first["plaintext"] == "127.0.0.1:%d\0" % env.server.port
        assert first["tls_bytes_left"] == 0
        if proxy:  # the proxy carried the tunnel to the relay, not the server protocol
            log = proxy.log()
            assert "CONNECT 127.0.0.1:%d HTTP/1.1" % peer.port in log, log
            assert ":%d HTTP" % env.server.port not in log, log
        during = reports_so_far(peer)
    finally:
        if env:
            env.close()
        rest = peer.close()
        if proxy:
            proxy.close()
    # Every tunnel of the run was whole; one still being opened when the daemon stopped may
    # have been closed before its request (a puller's next round on a loaded machine).
    assert all(r.get("error") is None and "target" in r for r in [first] + during), during
    cut = [r for r in rest if "target" not in r and r.get("error") == "EOFError: client closed"]
    tunnels = [r for r in rest if r not in cut]
    assert all(r.get("error") is None and "target" in r for r in tunnels), rest
    # Every connection the server took came through the tunnel.
    assert len([first] + during + tunnels) == env.server.stats["accepts"]


def reports_so_far(peer):
    """The relay's reports written until now, without waiting for more."""
    out = []
    while select.select([peer.proc.stdout], [], [], 0)[0]:
        line = peer.proc.stdout.readline()
        if not line:
            break
        out.append(json.loads(line))
    return out


def test_reload_connection_mid_upload_answers_after_it_then_aims_at_the_new_server(env):
    assert env.order({"action": "link"}) == ACK
    assert env.link_connection() == ACK
    sync, conf = env.session_dirs("s")
    assert env.order(env.add_order(3, sync, conf)) == ACK
    assert env.order({"action": "resume", "session_id": 3}) == ACK
    wait_for(lambda: "pull_event" in env.actions(), 30, "the session's first pull")
    # The first upload's reply waits at the server: the worker holds its connection.
    assert env.server.command({"op": "fault", "action": "upload", "nth": 1,
                               "delay": 3})["ok"]
    content = os.urandom(256 << 10)
    # Written beside the folder and moved in whole: a worker that takes the new file at once
    # must not find it half written (and send a short first version).
    (env.tmp / "big.bin").write_bytes(content)
    os.rename(env.tmp / "big.bin", sync / "big.bin")
    stored = os.path.join(env.server_tree(), "big.bin")
    other = storage_server.StorageServer(reference=str(env.tmp / "store2"),
                                         session=SESSION).start()
    try:
        wait_for(lambda: "upload" in env.actions(), 30, "the upload at the server")
        assert not os.path.exists(stored)  # its reply still waits
        reply = env.order({"action": "reload_connection", "connection_id": 9,
                           "server_ip": "127.0.0.1", "server_port": other.port,
                           "session": "not-the-login", "computer_name": "other", "use_ssl": 0})
        assert reply == ACK
        # The reply came once the upload had its answer and gave its connection back.
        assert open(stored, "rb").read() == content
        old_count = len(env.actions())

        (sync / "after.txt").write_text("to the new server")
        fresh = os.path.join(other.reference, "view-1", "tree", "after.txt")
        wait_for(lambda: os.path.exists(fresh), 30, "the upload at the new server")
        with other.lock:
            greetings = [r.value for r in other.requests if r.action() == "connect"]
        assert greetings and all(g.get("session") == SESSION for g in greetings), greetings
        assert len(env.actions()) == old_count  # nothing more reached the old address
        assert env.status()["connection_list"][0]["connection_id"] == CONN_ID
    finally:
        other.close()


def test_a_connection_the_server_closed_while_idle_is_opened_again_in_silence(env,
                                                                               monkeypatch):
    """A server closes a connection that lies idle in the pool long before the keep-alive it
    announced (300 s) runs out: here the reference server after 1 s without a request. The
    next request on it opens a new one instead of failing on the closed one and trying again:
    no failed exchange in the log, no WARNING of a read that found the end of the stream."""
    monkeypatch.setattr(storage_server, "IO_TIMEOUT", 1.0)
    assert env.order({"action": "link"}) == ACK
    assert env.link_connection() == ACK
    sync, conf = env.session_dirs("s")
    assert env.order(env.add_order(3, sync, conf)) == ACK
    assert env.order({"action": "resume", "session_id": 3}) == ACK

    def pulls():
        with env.server.lock:
            return sum(1 for r in env.server.requests if r.action() == "pull_event")

    wait_for(lambda: pulls() >= 1, 30, "the first pull")
    first = pulls()
    time.sleep(1.5)  # every connection of the pool is closed by now
    (sync / "f.txt").write_text("file")
    up = os.path.join(env.server_tree(), "f.txt")
    wait_for(lambda: os.path.exists(up) and open(up).read() == "file", 30, "the upload")
    wait_for(lambda: pulls() > first, 30, "the next pull")
    log = env.run.daemon.log()
    for sign in ("failed to recv response", "read: ", "Diagnose:", "Error stack:"):
        assert sign not in log, log
