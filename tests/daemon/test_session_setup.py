"""What "add_session" leaves behind before the session is resumed, and how "reload_session"
reconciles folder prefixes with a session that already synced: judged by the folders, the
event, filter and file-status databases (sqlite3), the notifications at the UI's port and the
requests the reference server saw."""

import os
import time

from conftest import ACK, error_reply, start_greeted
from peers import ui_listener
from test_sessions import BLACK, Env, env, sql, tree, wait_for  # noqa: F401 (env: fixture)


def notes(listener, sess_id):
    """The "syncing_file" notifications of a session so far: (path, is_dir, event_type)."""
    with listener.lock:
        maps = [r.get("map") for r in listener.lines]
    return sorted((m["path"], m["is_dir"], m["event_type"]) for m in maps
                  if isinstance(m, dict) and m.get("notify") == "syncing_file"
                  and m.get("session_id") == sess_id)


def fstat_rows(env):
    return sql(env.run.daemon.fstat, "SELECT path, fileType, syncStatus FROM fstatinfo "
               "ORDER BY path")


def test_add_session_prepares_the_session_and_leaves_the_server_alone(tmp_path):
    listener = ui_listener.UIListener().start()
    env = Env(tmp_path, ui_port=listener.port)
    try:
        assert env.order({"action": "link"}) == ACK
        assert env.link_connection() == ACK
        sync, conf = env.session_dirs("s")
        db = str(conf / "db" / "event-db.sqlite")
        # An earlier session of this configuration folder left a recycle record.
        empty_sync, _ = env.session_dirs("e")
        assert env.order(env.add_order(9, empty_sync, conf)) == ACK
        assert env.order({"action": "remove_session", "session_id": 9}) == ACK
        sql(db, "INSERT INTO recycle_bin_table (path, fileSize, fileCheckSum, macHash, time) "
                "VALUES ('/#old', 3, 'abc', '', 1)")

        (sync / "a.txt").write_text("a")
        (sync / "sub").mkdir()
        (sync / "sub" / "b.txt").write_text("bb")
        work = sync / ".VellamorWorkingDirectory"
        (work / "old" / "deep").mkdir(parents=True)
        (work / "old" / "deep" / "f").write_text("x")
        (work / "#VelmRecycle").mkdir()
        (work / "#VelmRecycle" / "r").write_text("r")

        assert env.order(env.add_order(5, sync, conf, view_id=3, remote_path="/v")) == ACK
        assert os.path.isdir(conf / "db" / "sign")
        assert sql(db, "PRAGMA journal_mode") == "wal"
        assert sql(db, "SELECT key || '=' || value FROM config_table ORDER BY key") == \
            "sync_id=0\nversion=7"
        assert sql(db, "SELECT count(*) FROM recycle_bin_table") == "0"
        assert sql(db, "SELECT count(*) FROM eventinfo") == "0"
        assert tree(work) == {"#VelmRecycle": "dir"}

        # The first rescan runs while paused: each item becomes an upload waiting for resume,
        # marked syncing and reported to the UI.
        expected = [("/a.txt", 0, 3), ("/sub", 1, 3), ("/sub/b.txt", 0, 3)]
        wait_for(lambda: notes(listener, 5) == expected, 30, "the syncing_file notifications")
        wait_for(lambda: fstat_rows(env) == "%s/a.txt|0|2\n%s/sub|1|2\n%s/sub/b.txt|0|2" % (
            sync, sync, sync), 10, "the file-status rows")
        # The rescan itself counts until it ends; the session is paused, not syncing.
        wait_for(lambda: env.status()["session_list"] == [
            {"session_id": 5, "status": "paused", "unfinished_files": 3}], 10,
            "three uploads waiting")
        time.sleep(1.0)
        assert env.actions() == []
        assert not os.path.exists(env.server_tree(3))

        assert env.order({"action": "resume", "session_id": 5}) == ACK
        up = os.path.join(env.server_tree(3), "v", "sub", "b.txt")  # below the remote path
        wait_for(lambda: os.path.exists(up) and open(up).read() == "bb", 30, "the uploads")
        with env.server.lock:
            pulls = [r.value for r in env.server.requests if r.action() == "pull_event"]
        # Without "node_id" the node is the view; without "recursive" the session is.
        assert pulls and pulls[0]["view_id"] == 3 and pulls[0]["node_id"] == 3
        assert pulls[0]["recursive"] == 1 and pulls[0]["path"] == "/v"
        wait_for(lambda: env.status()["session_list"][0]["status"] == "uptodate", 30,
                 "the session up to date")
        wait_for(lambda: fstat_rows(env) == "", 10, "the file-status rows cleared")
    finally:
        env.close()
        listener.close()


def server_file(env, rel):
    path = os.path.join(env.server_tree(), rel)
    return open(path).read() if os.path.isfile(path) else None


RULES = "[Version]\nmajor = 1\nminor = 0\n[Common]\n%s[File]\n%s"


def test_reload_session_filters_on_a_synced_session(env):
    """A prefix added takes the folder out of the local tree alone, and the removal never
    reaches the server; while the rule file is broken the old rules hold; filters removed
    again become resume conditions (a prefix from sync id 0, a name from the sync id it was
    set at), which bring the folder back, and the change the filter held meanwhile goes up."""
    assert env.order({"action": "link"}) == ACK
    assert env.link_connection() == ACK
    sync, conf = env.session_dirs("s")
    for name in ("Music", "Keep"):
        (sync / name).mkdir()
        (sync / name / "song").write_text(name)
    black = conf / "conf" / "blacklist.filter"
    db = str(conf / "db" / "event-db.sqlite")
    filter_db = env.run.daemon.filter_db
    assert env.order(env.add_order(5, sync, conf)) == ACK
    assert env.order({"action": "resume", "session_id": 5}) == ACK
    wait_for(lambda: server_file(env, "Music/song") and server_file(env, "Keep/song"), 30,
             "the first uploads")
    with env.server.lock:
        sync_id = str(env.server.views[1].log[-1]["sync_id"])
    wait_for(lambda: sql(db, "SELECT value FROM config_table WHERE key = 'sync_id'") == sync_id,
             30, "the server's sync id pulled")

    assert env.order({"action": "pause", "session_id": 5}) == ACK
    black.write_text(RULES % ('black_path_prefix_selective_sync = "/Music"\n',
                              'black_name_selective_sync = "n.txt"\n'))
    assert env.order({"action": "reload_session", "session_id": 5}) == ACK
    assert not (sync / "Music").exists()
    assert (sync / "Keep" / "song").read_text() == "Keep"
    assert sql(filter_db, "SELECT sess_id, sync_id, filter_type, filter_desc FROM filter_table "
               "ORDER BY filter_desc") == "5|0|-13|/Music\n5|%s|-14|n.txt" % sync_id

    # A broken rule file is refused and the filters stay in force.
    black.write_text('[Common]\nblack_path_prefix_selective_sync = "/Music\n')
    assert env.order({"action": "reload_session", "session_id": 5}) == \
        error_reply("Failed to load black list.")
    assert env.order({"action": "resume", "session_id": 5}) == ACK
    (sync / "Music").mkdir()
    (sync / "Music" / "new").write_text("held")
    (sync / "Keep" / "n.txt").write_text("named")
    (sync / "Keep" / "new").write_text("goes")
    wait_for(lambda: server_file(env, "Keep/new") == "goes", 30, "the upload beside")
    time.sleep(1.0)
    assert server_file(env, "Music/new") is None
    assert server_file(env, "Keep/n.txt") is None
    assert server_file(env, "Music/song") == "Music"
    assert "remove" not in env.actions()
    held = "SELECT path, filtered_type FROM filtered_local_event_table ORDER BY path"
    wait_for(lambda: sql(filter_db, held) == "/Keep/n.txt|-14\n/Music|-13\n/Music/new|-13", 10,
             "the held changes")

    assert env.order({"action": "pause", "session_id": 5}) == ACK
    black.write_text(RULES % ("", ""))
    assert env.order({"action": "reload_session", "session_id": 5}) == ACK
    assert sql(filter_db, "SELECT sess_id, sync_id, filter_type, filter_desc "
               "FROM filter_resume_table ORDER BY filter_desc") == \
        "5|0|-13|/Music\n5|%s|-14|n.txt" % sync_id
    assert sql(filter_db, "SELECT count(*) FROM filter_table") == "0"
    assert env.order({"action": "resume", "session_id": 5}) == ACK
    wait_for(lambda: (sync / "Music" / "song").exists(), 30, "the folder pulled back")
    assert (sync / "Music" / "song").read_text() == "Music"
    wait_for(lambda: server_file(env, "Music/new") == "held" and
             server_file(env, "Keep/n.txt") == "named", 30, "the held changes")
    # Files committed leave the held list (a folder found unchanged need not).
    wait_for(lambda: sql(filter_db, "SELECT count(*) FROM filtered_local_event_table "
                     "WHERE file_type = 0") == "0", 10, "the held files committed")
    assert "remove" not in env.actions()


def test_a_session_folder_another_daemon_holds_is_refused(tmp_path):
    """Two daemons on one sync or configuration folder would wipe each other's working folder
    and write one event database: the second set-up is refused before it touches anything,
    and so is a second session of one daemon on a configuration folder."""
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    first, second = Env(tmp_path / "a"), Env(tmp_path / "b")
    try:
        for env in (first, second):
            assert env.order({"action": "link"}) == ACK
        sync, conf = first.session_dirs("s")
        other_sync, other_conf = first.session_dirs("t")
        # Each session its own view: one view is synchronised by one session of a daemon.
        assert first.order(first.add_order(1, sync, conf)) == ACK
        kept = sync / ".VellamorWorkingDirectory" / "#VelmRecycle" / "kept"
        kept.write_text("the first daemon's")

        held = error_reply("Folder held by another daemon.")
        for folders in ((sync, conf), (sync, other_conf), (other_sync, conf)):
            assert second.order(second.add_order(2, *folders, view_id=2)) == held, folders
        assert first.order(first.add_order(3, other_sync, conf, view_id=3)) == \
            error_reply("Folder held by another session.")
        assert kept.read_text() == "the first daemon's"
        assert not (other_sync / ".VellamorWorkingDirectory").exists()
        assert not (other_conf / "db").exists()
        assert "held by another daemon (pid %d)" % first.run.daemon.proc.pid in \
            second.run.daemon.log()

        # Removed, or its daemon killed, the session leaves its folders free.
        assert first.order(first.add_order(4, other_sync, other_conf, view_id=4)) == ACK
        assert first.order({"action": "remove_session", "session_id": 4}) == ACK
        assert second.order(second.add_order(4, other_sync, other_conf, view_id=4)) == ACK
        first.run.daemon.kill()
        assert second.order(second.add_order(1, sync, conf)) == ACK
    finally:
        first.close()
        second.close()


def test_restart_is_syncing_until_its_rescan_has_found_the_changes(env):
    """After a restart, get_status says "uptodate" only once what changed while the daemon was
    down has reached the server: the start-up rescan is the session's work while it runs, from
    add_session on, before it has filed anything."""
    assert env.order({"action": "link"}) == ACK
    assert env.link_connection() == ACK
    sync, conf = env.session_dirs("s")
    # Many folders make a walk that takes a while; one file keeps the first sync short.
    for i in range(40):
        for j in range(20):
            (sync / ("d%02d" % i) / ("e%02d" % j)).mkdir(parents=True)
    (sync / "d39" / "e19" / "f.txt").write_text("old")
    assert env.order(env.add_order(5, sync, conf)) == ACK
    assert env.order({"action": "resume", "session_id": 5}) == ACK
    wait_for(lambda: server_file(env, "d39/e19/f.txt") == "old", 60, "the first sync")
    wait_for(lambda: env.status()["session_list"][0]["status"] == "uptodate", 30,
             "the session up to date")
    env.run.stop()
    env.run.ui.close()

    # While the daemon is down: a file changed (another size, so its time does not matter)
    # and one added.
    (sync / "d39" / "e19" / "f.txt").write_text("newer")
    (sync / "d00" / "e00" / "g.txt").write_text("g")
    env.run = start_greeted(env.tmp / "daemon")
    assert env.order({"action": "link"}) == ACK
    assert env.link_connection() == ACK
    assert env.order(env.add_order(5, sync, conf)) == ACK
    # Paused, nothing can reach the server yet: every answer until the resume is "paused".
    deadline = time.monotonic() + 0.5
    while time.monotonic() < deadline:
        assert env.status()["session_list"][0]["status"] == "paused"
    assert env.order({"action": "resume", "session_id": 5}) == ACK
    deadline = time.monotonic() + 60
    while env.status()["session_list"][0]["status"] != "uptodate":
        assert time.monotonic() < deadline, "never up to date"
    assert server_file(env, "d39/e19/f.txt") == "newer"
    assert server_file(env, "d00/e00/g.txt") == "g"
