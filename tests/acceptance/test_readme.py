"""The README's second form, as printed: the commands of its two code blocks under "The daemon
as given" are taken from README.md itself and run in a fresh copy of the repository's tracked
files, so that the README and this test cannot drift apart. Their fixed port (4000) is made
safe to run beside other tests by a network namespace of its own (unshare -n), when the
machine allows one; otherwise the test runs only while port 4000 is free.

Between the blocks the test checks what a user is told to expect: every order answered, a
file each way, and after the stop every process gone. With port 4000 taken the first block
ends at once with a line that says what did not come, instead of waiting for good."""

import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from conftest import read_file, wait_for

SOURCE = os.environ.get("VELM_SOURCE_DIR",
                        os.path.dirname(os.path.dirname(os.path.dirname(
                            os.path.abspath(__file__)))))
BUILD = os.environ.get("VELM_BUILD_DIR", os.path.join(SOURCE, "build"))
HEADING = "### The daemon as given"

# Brings the namespace's loopback up (SIOCSIFFLAGS: IFF_UP | IFF_LOOPBACK | IFF_RUNNING), then
# becomes the shell.
LOOPBACK_UP = r"""
import fcntl, os, socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
fcntl.ioctl(s, 0x8914, struct.pack("16sH", b"lo", 0x1 | 0x8 | 0x40))
s.close()
os.execvp("bash", ["bash"] + sys.argv[1:])
"""


def readme_blocks():
    """The indented code blocks of the README section, each as shell text."""
    with open(os.path.join(SOURCE, "README.md")) as f:
        lines = f.read().split("\n")
    start = next(i for i, l in enumerate(lines) if l.startswith(HEADING))
    blocks, current = [], None
    for line in lines[start + 1:]:
        if line.startswith("#"):
            break  # the next heading
        if line.startswith("    "):
            if current is None:
                current = []
                blocks.append(current)
            current.append(line[4:])
        elif line.strip() == "" and current is not None:
            current.append("")
        else:
            current = None
    return ["\n".join(b).strip() + "\n" for b in blocks]


def fresh_copy(dest):
    """The repository's tracked files as they are in the working tree, nothing else."""
    try:
        names = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z"], capture_output=True,
                               check=True, timeout=60).stdout.split(b"\0")
    except (OSError, subprocess.CalledProcessError):
        pytest.skip("the source folder is no git checkout")
    for name in filter(None, names):
        src = os.path.join(SOURCE.encode(), name)
        if not os.path.lexists(src):
            continue  # deleted in the working tree
        dst = os.path.join(dest.encode(), name)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copy2(src, dst, follow_symlinks=False)


def own_network():
    """The command prefix that runs the shell in a network namespace of its own, or None."""
    if shutil.which("unshare") is None:
        return None
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True, timeout=30)
    if probe.returncode != 0:
        probe = subprocess.run(["unshare", "-rn", "true"], capture_output=True, timeout=30)
        if probe.returncode != 0:
            return None
        return ["unshare", "-rn", sys.executable, "-c", LOOPBACK_UP]
    return ["unshare", "-n", sys.executable, "-c", LOOPBACK_UP]


def port_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def json_lines(path):
    out = []
    try:
        with open(path) as f:
            for line in f:
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass
    except OSError:
        pass
    return out


def test_the_readme_second_form_runs_as_printed(tmp_path):
    blocks = readme_blocks()
    assert len(blocks) == 2, blocks
    start, stop = blocks
    assert "../scripts/daemon daemon.conf 4000" in start

    clone = str(tmp_path / "clone")
    os.mkdir(clone)
    fresh_copy(clone)
    prefix = own_network()
    if prefix is None:
        if not port_free(4000):
            pytest.skip("no network namespace here, and port 4000 is taken")
        prefix = ["bash"]
    script = os.path.join(str(tmp_path), "readme.sh")
    with open(script, "w") as f:
        f.write("set -e\n" + start + "echo __started__\nread _\n" + stop + "echo __stopped__\n")

    env = dict(os.environ, VELM_BUILD_DIR=BUILD)
    env.pop("PYTHONPATH", None)
    shell = subprocess.Popen(prefix + [script], cwd=clone, env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
    demo = os.path.join(clone, "demo")
    lines, errors = queue.Queue(), []

    def read_out():
        for line in shell.stdout:
            lines.put(line.rstrip("\n"))
        lines.put(None)

    threading.Thread(target=read_out, daemon=True).start()
    threading.Thread(target=lambda: errors.extend(shell.stderr), daemon=True).start()
    try:
        said = []
        deadline = time.monotonic() + 180
        while "__started__" not in said:
            try:
                line = lines.get(timeout=max(0.1, deadline - time.monotonic()))
            except queue.Empty:
                line = None
            assert line is not None, "the first block did not get through: %s %s" % (
                said, "".join(errors))
            said.append(line)
        # The one order of the user's own: its reply, printed as JSON.
        status = json.loads(said[-2])
        assert status["ack"] == "ok" and "session_list" in status, said

        replies = [r for r in json_lines(os.path.join(demo, "ui.out")) if "order" in r]
        assert [r["order"]["action"] for r in replies] == \
            ["link", "link_connection", "add_session", "resume"]
        assert all(r["reply"] == {"ack": "ok"} for r in replies), replies

        # The black list as printed keeps *.tmp files local.
        with open(os.path.join(demo, "sync", "scratch.tmp"), "wb") as f:
            f.write(b"stays here\n")
        with open(os.path.join(demo, "sync", "here.txt"), "wb") as f:
            f.write(b"made here\n")
        wait_for(lambda: read_file(os.path.join(demo, "store", "view-1", "tree",
                                                "here.txt")) == b"made here\n",
                 30, "the upload")
        wait_for(lambda: "Filtered Event: '/scratch.tmp'" in (read_file(
            os.path.join(demo, "daemon.log")) or b"").decode(errors="replace"), 30,
            "the black list's refusal of scratch.tmp")
        assert not os.path.lexists(os.path.join(demo, "store", "view-1", "tree", "scratch.tmp"))
        with open(os.path.join(demo, "server.in"), "w") as f:
            f.write(json.dumps({"op": "put", "view_id": 1, "path": "/there.txt",
                                "hex": b"hi".hex()}) + "\n")
        wait_for(lambda: read_file(os.path.join(demo, "sync", "there.txt")) == b"hi", 30,
                 "the download")

        shell.stdin.write("\n")
        shell.stdin.flush()
        assert shell.wait(90) == 0, "".join(errors)
        rest = []
        while rest[-1:] != [None]:
            rest.append(lines.get(timeout=10))
        assert rest == ["null", "__stopped__", None], rest
        err = "".join(errors)
        wait_for(lambda: {"greeting_closed": True} in json_lines(os.path.join(demo, "ui.out")),
                 30, "the user interface to see the daemon end")
        assert "Sanitizer" not in err and "runtime error" not in err, err
    finally:
        try:
            os.killpg(shell.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        shell.wait()


# Holds port 4000 in the shell's network, as another program would.
HOLD_4000 = r"""python3 -c '
import socket, time
s = socket.socket()
s.bind(("127.0.0.1", 4000))
s.listen(8)
print("held", flush=True)
time.sleep(120)' > held.out &
until grep -q held held.out 2>/dev/null; do sleep 0.05; done
"""


def test_the_readme_first_block_ends_with_a_message_when_port_4000_is_taken(tmp_path):
    start = readme_blocks()[0]
    clone = str(tmp_path / "clone")
    os.mkdir(clone)
    fresh_copy(clone)
    prefix = own_network()
    if prefix is None:
        if not port_free(4000):
            pytest.skip("no network namespace here, and port 4000 is taken")
        prefix = ["bash"]
    script = os.path.join(str(tmp_path), "readme.sh")
    with open(script, "w") as f:
        f.write("set -e\n" + HOLD_4000 + start + "echo __started__\n")
    env = dict(os.environ, VELM_BUILD_DIR=BUILD)
    env.pop("PYTHONPATH", None)
    shell = subprocess.Popen(prefix + [script], cwd=clone, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
    try:
        # The parts it started in the background keep its output open: the shell's own end
        # is what counts, and what it said is read once they are gone too.
        started = time.monotonic()
        status = shell.wait(60)
        took = time.monotonic() - started
        os.killpg(shell.pid, signal.SIGKILL)
        out, err = shell.communicate(timeout=30)
        assert status != 0 and "__started__" not in out, (out, err)
        assert took < 30, took
        assert "demo: no user-interface peer at port 4000 (is the port taken?) (nothing like " \
               "'\"port\": 4000' in demo/ui.out)" in err, err
    finally:
        try:
            os.killpg(shell.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        shell.wait()
