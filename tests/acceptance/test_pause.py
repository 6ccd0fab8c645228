"""Pause and resume: while the session is paused nothing moves either way (no transfer, no
removal, no change list pulled for it), and a pause ends a transfer in flight; after "resume"
both sides take each other's changes."""

import os
import time

from conftest import tree, wait_for

# Requests that move something or ask what changed.
MOVING = ("upload", "resume_upload", "remove", "resume_download", "pull_event")


def moving_requests(sync, since):
    return [a for a in sync.actions()[since:] if a in MOVING]


def test_nothing_moves_while_paused_and_both_converge_after_resume(sync):
    sync.write("keep.txt", b"kept\n")
    sync.write("local-edit.txt", b"first\n")
    sync.write("local-gone.txt", b"to delete here\n")
    sync.put("/server-edit.txt", b"first\n")
    sync.put("/server-gone.txt", b"to delete there\n")
    sync.mkdir("/dir")
    sync.settle()

    sync.pause()
    seen = len(sync.actions())
    local_before, view_before = tree(sync.sync), tree(sync.view)

    sync.write("local-new.txt", b"new here\n")
    sync.write("local-edit.txt", b"second, written while paused\n")
    os.remove(sync.local("local-gone.txt"))
    sync.write("dir/local-inner.txt", b"inside\n")
    sync.put("/server-new.txt", b"new there\n")
    sync.put("/server-edit.txt", b"second, put while paused\n")
    sync.remove("/server-gone.txt")

    # Long enough for the watcher, a worker and several of the puller's turns.
    time.sleep(4)
    assert moving_requests(sync, seen) == []
    local_now = tree(sync.sync)
    for rel in ("server-new.txt", "server-edit.txt", "server-gone.txt"):
        assert local_now.get(rel) == local_before.get(rel), rel
    view_now = tree(sync.view)
    for rel in ("local-new.txt", "local-edit.txt", "local-gone.txt", "dir/local-inner.txt"):
        assert view_now.get(rel) == view_before.get(rel), rel

    sync.resume()
    final = sync.settle()
    assert set(final) == {"keep.txt", "local-new.txt", "local-edit.txt", "server-new.txt",
                          "server-edit.txt", "dir", "dir/local-inner.txt"}
    assert sync.read("local-edit.txt", "server") == b"second, written while paused\n"
    assert sync.read("server-edit.txt") == b"second, put while paused\n"
    assert sync.read("dir/local-inner.txt", "server") == b"inside\n"
    assert sync.eventinfo() == [[p] for p in sorted(final)]
    # The file the server removed was unchanged here: it waits in the recycle folder.
    assert len(sync.recycle()) == 1


def test_a_pause_ends_a_download_in_flight_and_resume_finishes_it(sync):
    data = os.urandom(4 << 20)
    sync.fault(action="resume_download", nth=1, delay=20)
    seen = len(sync.actions())
    sync.put("/big.bin", data)
    wait_for(lambda: "resume_download" in sync.actions()[seen:], 30, "the download to start")

    started = time.monotonic()
    sync.pause()
    assert time.monotonic() - started < 10  # about 1 s: the held reply is not waited for
    paused_at = len(sync.actions())
    time.sleep(3)
    assert moving_requests(sync, paused_at) == []
    # Nothing partial stands at the user's path.
    assert not os.path.lexists(sync.local("big.bin"))

    sync.resume()
    final = sync.settle()
    assert set(final) == {"big.bin"}
    assert sync.read("big.bin") == data
    assert sync.eventinfo() == [["big.bin"]]


def test_a_pause_in_a_download_keeps_its_bytes_and_the_resume_goes_on_from_them(sync):
    data = os.urandom(6 << 20)
    # The first reply hangs after 2 MiB, its connection open: the pause comes part way.
    sync.fault(action="resume_download", nth=1, cut_out=2 << 20, stall=30)
    sync.put("/big.bin", data)
    receive = os.path.join(sync.sync, ".VellamorWorkingDirectory", "#VelmReceive")

    def received():
        try:
            return max((os.path.getsize(os.path.join(receive, n)) for n in os.listdir(receive)),
                       default=0)
        except FileNotFoundError:
            return 0
    wait_for(lambda: received() >= 1 << 20, 30, "the first bytes of the download")
    held = received()

    started = time.monotonic()
    sync.pause()
    assert time.monotonic() - started < 10  # the hanging reply is not waited for
    time.sleep(1)
    assert received() >= held, "the bytes received stay for the resume"
    assert not os.path.lexists(sync.local("big.bin"))

    sync.resume()
    final = sync.settle()
    assert set(final) == {"big.bin"}
    assert sync.read("big.bin") == data
    downloads = sync.requests("resume_download")
    assert len(downloads) == 2, [r.value for r in downloads]
    offset = downloads[1].value["file"]["offset"]
    assert held <= offset < len(data), (held, offset)
    assert not os.listdir(receive)  # the partial file became the download
