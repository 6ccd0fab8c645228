"""Pause, remove and add again while the pullers and the workers are busy with the session:
many rounds, for the sanitizer builds' daemons. Nothing may crash or hang, every order is
answered, and a removed session leaves its files and database on disk."""

import os
import time

from conftest import ACK, error_reply
from peers import pstream
from test_sessions import Env, slow_downloads, wait_for


def test_concurrent_pause_remove_and_add_during_pulls_and_downloads(tmp_path, monkeypatch):
    slow_downloads(monkeypatch, block=64 << 10, pause_s=0.005)
    env = Env(tmp_path)
    try:
        assert env.order({"action": "link"}) == ACK
        assert env.link_connection() == ACK
        sync, conf = env.session_dirs("s")
        names = []
        for rnd in range(8):
            for k in range(2):
                names.append("f%d-%d" % (rnd, k))
                assert env.server.command({"op": "put", "view_id": 1, "path": "/" + names[-1],
                                           "hex": os.urandom(1 << 20).hex()})["ok"]
            assert env.order(env.add_order(4, sync, conf)) == ACK
            assert env.order({"action": "resume", "session_id": 4}) == ACK
            if rnd % 2:
                time.sleep(0.05 * rnd)
            else:  # pause in the middle of a download
                deadline = time.monotonic() + 5
                while time.monotonic() < deadline and "worker_list" not in \
                        pstream.decode(env.order({"action": "get_status"})):
                    time.sleep(0.02)
            assert env.order({"action": "pause", "session_id": 4}) == ACK
            assert env.order({"action": "get_status"})
            assert env.order({"action": "remove_session", "session_id": 4}) == ACK
            assert env.order({"action": "remove_session", "session_id": 4}) == \
                error_reply("Invalid session.")
        assert (conf / "db" / "event-db.sqlite").exists()
        # Once added for good, the session still reaches the end of the change list.
        assert env.order(env.add_order(4, sync, conf)) == ACK
        assert env.order({"action": "resume"}) == ACK
        wait_for(lambda: all((sync / n).exists() for n in names), 30, "every file")
        assert env.run.daemon.proc.poll() is None
    finally:
        env.close()
