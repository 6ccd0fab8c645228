"""Selective sync: a path prefix in the black list's selective-sync rules keeps that part of
the tree apart: nothing below it is uploaded, downloaded or removed on the other side. When the
rule is dropped ("reload_session" while paused), the hidden part travels both ways: the local
changes the filter held back are sent and the server's are pulled again. A prefix added later
moves the local copy of that folder into the recycle folder; the server keeps it."""

import os
import time

from conftest import ACK, SESSION_ID, WORKING, Sync, diff_trees, tree, wait_for

HIDDEN = "hidden"
MOVING = ("upload", "resume_upload", "remove", "resume_download")


def outside(t, prefix=HIDDEN):
    return {k: v for k, v in t.items() if k != prefix and not k.startswith(prefix + "/")}


def below(t, prefix=HIDDEN):
    return {k: v for k, v in t.items() if k.startswith(prefix + "/")}


def settle_outside(sync, timeout=60.0, quiet=1.5):
    """Waits until the daemon has pulled the server's changes made so far, is up to date and
    both trees agree outside the hidden part, for `quiet` seconds; returns (local tree, server
    tree)."""
    seen = len(sync.requests())
    wait_for(lambda: "pull_event" in sync.actions()[seen:], timeout, "a pull of the changes")
    deadline = time.monotonic() + timeout
    since = None
    while True:
        local, view = tree(sync.sync), tree(sync.view)
        now = time.monotonic()
        if sync.uptodate() and outside(local) == outside(view):
            since = since or now
            if now - since >= quiet:
                return local, view
        else:
            since = None
        if now >= deadline:
            raise AssertionError("no convergence outside %s within %.0f s: %s" % (
                HIDDEN, timeout, diff_trees(outside(local), outside(view))))
        time.sleep(0.2)


def hidden_requests(sync, since=0):
    return [(r.action(), r.value.get("path")) for r in sync.requests()[since:]
            if r.action() in MOVING and isinstance(r.value, dict) and
            str(r.value.get("path", "")).startswith("/" + HIDDEN + "/")]


def reload_rules(sync, prefixes):
    sync.pause()
    sync.write_rules(prefixes)
    assert sync.order({"action": "reload_session", "session_id": SESSION_ID}) == ACK
    sync.resume()


def test_an_excluded_prefix_stays_apart_until_the_rule_is_relaxed(tmp_path):
    sync = Sync(tmp_path, prefixes=["/" + HIDDEN])
    try:
        sync.write("seen-here.txt", b"visible, local\n")
        sync.write(HIDDEN + "/made-here.txt", b"hidden, local\n")
        sync.put("/seen-there.txt", b"visible, server\n")
        sync.mkdir("/" + HIDDEN)
        sync.put("/%s/made-there.txt" % HIDDEN, b"hidden, server\n")
        local, view = settle_outside(sync)
        assert set(outside(local)) == {"seen-here.txt", "seen-there.txt"}
        assert below(local) == {HIDDEN + "/made-here.txt": tree(sync.sync)[
            HIDDEN + "/made-here.txt"]}
        assert list(below(view)) == [HIDDEN + "/made-there.txt"]
        assert hidden_requests(sync) == []
        assert [p for [p] in sync.eventinfo() if p.startswith(HIDDEN)] == []

        # A later change below the prefix on either side stays where it was made, too.
        sync.write(HIDDEN + "/made-here.txt", b"hidden, local, edited\n")
        sync.put("/%s/made-there.txt" % HIDDEN, b"hidden, server, edited\n")
        settle_outside(sync)
        assert sync.read(HIDDEN + "/made-there.txt") is None
        assert sync.read(HIDDEN + "/made-here.txt", "server") is None
        assert hidden_requests(sync) == []

        reload_rules(sync, ())
        final = sync.settle()
        assert set(below(final)) == {HIDDEN + "/made-here.txt", HIDDEN + "/made-there.txt"}
        assert sync.read(HIDDEN + "/made-here.txt", "server") == b"hidden, local, edited\n"
        assert sync.read(HIDDEN + "/made-there.txt") == b"hidden, server, edited\n"
        assert sync.eventinfo() == [[p] for p in sorted(final)]
    finally:
        sync.close()


def test_a_prefix_added_later_takes_the_local_copy_and_nothing_more(sync):
    sync.write("seen.txt", b"visible\n")
    sync.write(HIDDEN + "/a.txt", b"synced before the rule\n")
    sync.write(HIDDEN + "/sub/b.txt", b"also synced before the rule\n")
    before = sync.settle()

    reload_rules(sync, ["/" + HIDDEN])
    seen = len(sync.requests())
    local, view = settle_outside(sync)
    assert HIDDEN not in local
    assert view == before  # the server keeps the hidden part
    # The local copy went whole into the recycle folder.
    [name] = sync.recycle()
    recycled = tree(os.path.join(sync.sync, WORKING, "#VelmRecycle", name), skip=())
    assert recycled == {k[len(HIDDEN) + 1:]: v for k, v in below(before).items()}
    assert hidden_requests(sync, seen) == []

    sync.write(HIDDEN + "/c.txt", b"new here below the prefix\n")
    sync.put("/%s/d.txt" % HIDDEN, b"new there below the prefix\n")
    local, view = settle_outside(sync)
    assert list(below(local)) == [HIDDEN + "/c.txt"]
    assert HIDDEN + "/c.txt" not in view
    assert hidden_requests(sync, seen) == []

    reload_rules(sync, ())
    final = sync.settle()
    assert set(below(final)) == {HIDDEN + "/a.txt", HIDDEN + "/sub", HIDDEN + "/sub/b.txt",
                                 HIDDEN + "/c.txt", HIDDEN + "/d.txt"}
    assert sync.read(HIDDEN + "/sub/b.txt") == b"also synced before the rule\n"


def test_a_prefix_added_over_a_change_the_server_lacks_leaves_the_folder(sync):
    sync.write(HIDDEN + "/a.txt", b"synced before the rule\n")
    before = sync.settle()

    # Made while paused, so never sent: the rule that comes before "resume" must not take it.
    sync.pause()
    sync.write(HIDDEN + "/unsent.txt", b"the server never had this\n")
    sync.write_rules(["/" + HIDDEN])
    assert sync.order({"action": "reload_session", "session_id": SESSION_ID}) == ACK
    sync.resume()
    local, view = settle_outside(sync)
    assert sync.read(HIDDEN + "/unsent.txt") == b"the server never had this\n"
    assert sync.read(HIDDEN + "/a.txt") == b"synced before the rule\n"
    assert view == before and sync.recycle() == []
    assert "holds changes the server has not received" in sync.log()

    # A restart (which empties the recycle folder) keeps it too; dropping the rule sends it.
    sync.restart()
    settle_outside(sync)
    reload_rules(sync, ())
    sync.settle()
    assert sync.read(HIDDEN + "/unsent.txt", "server") == b"the server never had this\n"
