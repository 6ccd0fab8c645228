"""SIGTERM (what systemd and a logout send) and SIGINT (Ctrl-C) stop the daemon as the "stop"
order does, in the middle of a session's uploads: status 0, the stop's own lines in the log,
the greeting closed, and every database whole (the sqlite3 CLI's integrity check)."""

import os
import re
import signal

import pytest

from conftest import ACK
from test_sessions import Env, sql, wait_for


@pytest.mark.parametrize("signo, name", [(signal.SIGTERM, "SIGTERM"),
                                         (signal.SIGINT, "SIGINT")])
def test_a_stop_signal_during_uploads_stops_as_the_stop_order_does(tmp_path, signo, name):
    env = Env(tmp_path)
    try:
        assert env.order({"action": "link"}) == ACK
        assert env.link_connection() == ACK
        sync, conf = env.session_dirs("s")
        for i in range(150):
            (sync / ("f%03d.txt" % i)).write_text("content %d\n" % i)
        # Each reply a little late, so that the uploads are still going when the signal comes.
        assert env.server.command({"op": "reply_delay", "ms": 20})["ok"]
        assert env.order(env.add_order(1, sync, conf)) == ACK
        assert env.order({"action": "resume", "session_id": 1}) == ACK
        tree = env.server_tree()
        wait_for(lambda: os.path.isdir(tree) and len(os.listdir(tree)) >= 5, 30,
                 "the first uploads")
        assert len(os.listdir(tree)) < 150

        env.run.daemon.proc.send_signal(signo)
        rc, out, err = env.run.daemon.wait(60)
        assert rc == 0, err
        assert "Sanitizer" not in err, err
        assert env.run.ui.wait_greeting_closed(10)
        log = env.run.daemon.log()
        told = log.index('%s received, stopping as the "stop" order does' % name)
        # The lines of a "stop" order, in its order, after the signal's.
        stop = re.compile(r'recieve msg >>> \{"action": "stop"\}\n(.|\n)*unlink daemon\n'
                          r'(.|\n)*main thread down\n')
        assert stop.search(log, told), log[told:]
        for db in (env.run.daemon.fstat, env.run.daemon.filter_db,
                   str(conf / "db" / "event-db.sqlite")):
            assert sql(db, "PRAGMA integrity_check") == "ok", db
    finally:
        env.close()
