"""Pause and remove a session while the workers rescan a big folder for it and the pullers and
workers fetch its server changes, then add it again: many rounds, for the sanitizer builds'
daemons. Every order is answered, nothing crashes or hangs, the session's database and folder
stay whole, and the tasks of a removed session stop working on it."""

import os
import time

from conftest import ACK, error_reply
from test_sessions import env, slow_downloads, sql, wait_for  # noqa: F401 (env: fixture)

FOLDERS, FILES = 40, 50  # 2,000 files and 40 folders for the first rescan


def unfinished(env):
    sessions = env.status().get("session_list", [])
    return sessions[0]["unfinished_files"] if sessions else 0


def test_concurrent_pause_and_remove_during_a_big_first_rescan_and_a_pull(env, monkeypatch):
    slow_downloads(monkeypatch, block=64 << 10, pause_s=0.005)
    assert env.order({"action": "link"}) == ACK
    assert env.link_connection() == ACK
    sync, conf = env.session_dirs("s")
    for d in range(FOLDERS):
        folder = sync / ("d%02d" % d)
        folder.mkdir()
        for f in range(FILES):
            (folder / ("f%02d" % f)).write_text("%d.%d" % (d, f))
    remote = []
    for n in range(6):
        remote.append("r%d" % n)
        assert env.server.command({"op": "put", "view_id": 1, "path": "/" + remote[-1],
                                   "hex": os.urandom(256 << 10).hex()})["ok"]

    for rnd in range(10):
        if rnd % 3 == 0 and rnd:
            # The rounds that resumed before may have uploaded every file: changed files give
            # this round's rescan something to file again.
            for d in range(FOLDERS):
                for f in range(FILES):
                    (sync / ("d%02d" % d) / ("f%02d" % f)).write_text("%d.%d.%d" % (d, f, rnd))
        assert env.order(env.add_order(4, sync, conf)) == ACK
        if rnd % 2:  # the pull and the transfers run beside the rescan
            assert env.order({"action": "resume", "session_id": 4}) == ACK
        if rnd % 3 == 0:  # in the middle of the rescan's filing
            wait_for(lambda: unfinished(env) > 100, 30, "the rescan under way")
        else:
            time.sleep(0.1 * rnd)
        assert env.order({"action": "pause", "session_id": 4}) == ACK
        assert env.order({"action": "get_status"})
        assert env.order({"action": "remove_session", "session_id": 4}) == ACK
        assert env.order({"action": "remove_session", "session_id": 4}) == \
            error_reply("Invalid session.")
        assert "session_list" not in env.status()

    # A task that finds the session gone stops working on it: a few lines per removal at
    # most, not one for each of the 2,000 items of its rescan or of its pulled batch.
    log = env.run.daemon.log_path
    gone = sum(open(p, errors="replace").read().count("Can not find registry by session 4")
               for p in [log] + ["%s_%d" % (log, n) for n in range(49)] if os.path.exists(p))
    assert gone <= 10 * 3, gone

    db = str(conf / "db" / "event-db.sqlite")
    assert sql(db, "PRAGMA integrity_check") == "ok"
    assert all((sync / ("d%02d" % d) / "f00").exists() for d in range(FOLDERS))
    # Added for good, the session files every local item and fetches every server one.
    assert env.order(env.add_order(4, sync, conf)) == ACK
    assert env.order({"action": "resume", "session_id": 4}) == ACK
    wait_for(lambda: all((sync / n).exists() for n in remote), 30, "every server file")
    assert env.order({"action": "pause", "session_id": 4}) == ACK
    assert env.run.daemon.proc.poll() is None
