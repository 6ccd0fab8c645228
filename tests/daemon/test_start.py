"""Start-up of the daemon: arguments, the settings path, the logger, the port search, the
greeting and the ways a start fails."""

import os
import re
import socket
import subprocess
import sys

import pytest

from conftest import (ACK, DAEMON, HELP, OTHER_UID, Daemon, as_other_uid, held_port,
                      needs_other_uid, start_greeted)
from peers import pstream, ui as uipeer


def run(argv, cwd, timeout=20):
    p = subprocess.run(argv, cwd=cwd, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


USAGE = "usage: velmsyncd [settings-file [ui-port]]"


@pytest.mark.parametrize("args, log_path, lines", [
    # (arguments after the settings file or None for none, the log path the settings name
    #  ({dir}: the test's folder), the lines on standard error)
    (["a", "b", "c"], None,
     ["velmsyncd: 3 arguments given, at most two are taken; " + USAGE]),
    (["a", "b", "c", "d"], None,
     ["velmsyncd: 4 arguments given, at most two are taken; " + USAGE]),
    (["4000"], "{dir}/no/such/folder/d.log",
     ["Nerovane: client is not enabled {log} {dir}/levels",
      "velmsyncd: the log file {log} cannot be opened: No such file or directory"]),
    (["4000"], "{dir}",
     ["Nerovane: client is not enabled {log} {dir}/levels",
      "velmsyncd: the log file {log} cannot be opened: Is a directory"]),
])
def test_a_start_refused_before_the_log_names_its_cause(tmp_path, args, log_path, lines):
    """Exit status 255, nothing on standard output and nothing written: too many arguments
    (with the usage) or a log that cannot be opened (its path and the system's reason)."""
    argv = [DAEMON] + args
    if log_path is not None:
        log_path = log_path.format(dir=tmp_path)
        d = Daemon(tmp_path, log_file_path=log_path)
        argv = [DAEMON, d.conf] + args
    before = sorted(os.listdir(tmp_path))
    rc, out, err = run(argv, tmp_path)
    assert (rc, out) == (255, b"")
    assert err.decode().splitlines() == [l.format(dir=tmp_path, log=log_path) for l in lines]
    assert sorted(os.listdir(tmp_path)) == before


def one_line(err):
    """The one line of standard error, as text."""
    text = err.decode(errors="replace")
    assert text.endswith("\n") and text.count("\n") == 1, text
    return text


@pytest.mark.parametrize("conf, port, line", [
    # (settings file text or None for no file, UI port argument, the line on standard error)
    (None, "4000", "settings file 'daemon.conf': No such file or directory"),
    ("log_file_path = /my logs/d.log\n", "4000",
     "settings file 'daemon.conf': line 1: text after the value (a value with a space must be "
     "quoted)"),
    ("# mine\nworker_count = 4 # four\nui_port 4001\n", "4000",
     "settings file 'daemon.conf': line 3: no '=' after the key"),
    ("worker_count = 1\n", "4000",
     "settings file 'daemon.conf': line 1: worker_count must be a whole number from 2 to 64 "
     "(worker_count - 1 workers run), not '1'"),
    ("ui_port = abc\n", "4000",
     "settings file 'daemon.conf': line 1: ui_port must be a whole number from 1 to 65535, "
     "not 'abc'"),
    ("", "abc", "the user interface's port 'abc' is not a whole number from 1 to 65535"),
    ("", "-5", "the user interface's port '-5' is not a whole number from 1 to 65535"),
    ("", "0", "the user interface's port '0' is not a whole number from 1 to 65535"),
    ("", "65536", "the user interface's port '65536' is not a whole number from 1 to 65535"),
    ("", "4000x", "the user interface's port '4000x' is not a whole number from 1 to 65535"),
    ("", "4000", "settings file '\udcff.conf': the path is not UTF-8"),
    ("", "4000", "settings file '%s': the path is longer than 8191 UTF-16 units" % ("a" * 8192)),
])
def test_a_start_refused_before_the_logger_says_why_and_writes_nothing(tmp_path, conf, port,
                                                                        line):
    """A settings file that was asked for and cannot be taken, or a port that is no port,
    stops the start before the log, a database or a lock file is written: the built-in
    defaults would put them where the user never said."""
    name = "daemon.conf"
    if "not UTF-8" in line:
        name = b"\xff.conf"
    elif "longer than" in line:
        name = "a" * 8192
    elif conf is not None:
        with open(tmp_path / name, "w") as f:
            f.write(conf)
    before = sorted(os.listdir(tmp_path))
    rc, out, err = run([DAEMON, name, port], tmp_path)
    assert (rc, out) == (255, b"")
    assert one_line(err) == "velmsyncd: %s\n" % line.replace("\udcff", "\ufffd")
    assert sorted(os.listdir(tmp_path)) == before


def test_an_unknown_key_is_named_with_its_line_and_the_start_goes_on(tmp_path):
    ui = uipeer.UI().start()
    d = Daemon(tmp_path, worker_cuont="5")
    d.start(ui.port)
    try:
        port = ui.daemon_port(20)
        assert uipeer.order(port, {"action": "stop"}) == b""
        rc, out, err = d.wait()
        assert (rc, out) == (0, HELP)
        with open(d.conf) as f:
            line = 1 + [l.split(" ")[0] for l in f].index("worker_cuont")
        assert one_line(err.encode()) == ("velmsyncd: WARNING: settings file '%s': line %d: "
                                          "unknown key 'worker_cuont' ignored\n" % (d.conf, line))
        assert "[WARNING] settings(" in d.log()
        assert "line %d: unknown key 'worker_cuont' ignored" % line in d.log()
    finally:
        d.kill()
        ui.close()


@needs_other_uid
def test_no_arguments_as_another_user_default_log_refused(tmp_path):
    os.chmod(tmp_path, 0o777)
    rc, out, err = run(as_other_uid([DAEMON]), tmp_path)
    assert rc == 255
    assert out == b""
    assert err == (b"Nerovane: client is not enabled /var/log/nerovane-daemon.log "
                   b"/var/log/nerovane-daemon.debug\n"
                   b"velmsyncd: the log file /var/log/nerovane-daemon.log cannot be opened: "
                   b"Permission denied\n")


def test_greeting_help_text_and_stop(running):
    assert running.ui.greeting_raw == pstream.encode({"daemon_port": running.port})
    assert running.port > running.ui.port
    rc, out, err = running.stop()
    assert rc == 0
    assert out == HELP
    assert running.ui.wait_greeting_closed(5)
    assert running.ui.after_greeting == b""
    log = running.daemon.log()
    assert "listening on port %d" % running.port in log
    assert "unlink daemon" in log and "main thread down" in log


def test_one_argument_greets_port_1024(tmp_path):
    # The peer binds a port of the kernel's choice; move it to 1024 when that is free.
    ui = uipeer.UI()
    ui.sock.close()
    ui.sock = socket.socket()
    try:
        ui.sock.bind(("127.0.0.1", 1024))
    except OSError:
        ui.sock.close()
        pytest.skip("port 1024 is taken or privileged")
    ui.sock.listen(8)
    ui.port = 1024
    ui.start()
    d = Daemon(tmp_path)
    d.start()
    try:
        port = ui.daemon_port(20)
        assert port >= 1025
        assert "Try to bind port: 1025" in d.log()
        assert uipeer.order(port, {"action": "stop"}) == b""
        assert d.wait()[0] == 0
    finally:
        d.kill()
        ui.close()


def test_taken_ports_are_skipped(tmp_path):
    # A UI port whose next three ports we can hold.
    for _ in range(20):
        ui = uipeer.UI()
        held = []
        try:
            for k in (1, 2, 3):
                s = socket.socket()
                s.bind(("127.0.0.1", ui.port + k))
                s.listen(1)
                held.append(s)
            break
        except OSError:
            for s in held:
                s.close()
            ui.close()
    else:
        pytest.skip("no run of four free ports")
    ui.start()
    d = Daemon(tmp_path)
    d.start(ui.port)
    try:
        # The first port after the held ones, or a later one when another program took that
        # meanwhile: every port skipped is one the daemon failed to bind.
        port = ui.daemon_port(20)
        assert port >= ui.port + 4
        ss = subprocess.run(["ss", "-ltnH", "sport = :%d" % port],
                            capture_output=True, text=True).stdout.split()
        # State, Recv-Q, Send-Q (the backlog for a listener), local address.
        assert ss[0] == "LISTEN" and ss[2] == "8" and ss[3] == "127.0.0.1:%d" % port
        log = d.log()
        for skipped in range(ui.port + 1, port):
            assert "Bind port %d failed, try next one" % skipped in log
        assert uipeer.order(port, {"action": "stop"}) == b""
        assert d.wait()[0] == 0
    finally:
        d.kill()
        for s in held:
            s.close()
        ui.close()


def test_a_restart_at_once_takes_the_same_port_without_a_bind_error(tmp_path):
    """The orders of a run leave its port's connections in TIME_WAIT for a minute; the next
    daemon binds the same port, and its port search logs no "bind error"."""
    d = Daemon(tmp_path)  # its notification port is held before the UI's is chosen
    for _ in range(20):
        ui = uipeer.UI()
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", ui.port + 1))
                break
            except OSError:
                pass
        ui.close()
    else:
        pytest.skip("no UI port with a free port after it")
    ui.start()
    ports = []
    try:
        for run_no in (1, 2):
            d = Daemon(tmp_path)
            d.start(ui.port)
            port = ui.daemon_port(20)
            ports.append(port)
            for _ in range(3):
                assert uipeer.order(port, {"action": "get_status"}) == ACK
            assert uipeer.order(port, {"action": "stop"}) == b""
            assert d.wait()[0] == 0
            assert ui.wait_greeting_closed(10)
            if run_no == 1:
                os.rename(d.log_path, d.log_path + ".first")
                ui.close()
                ui = uipeer.UI(port=ui.port).start()
        assert ports[1] == ports[0]
        assert "bind error" not in d.log(), d.log()
    finally:
        d.kill()
        ui.close()


@pytest.mark.parametrize("ui_port, fault, line, told", [
    ("65535", None, "Port number exceeds 65536", "no free port above 65535 for orders"),
    ("free", None, "Failed to connect to port : {port}",
     "no user interface of this user listens at port {port} to be greeted"),
    ("free", "missing filter", "the system filter {filter} cannot be read",
     "the system filter {filter} cannot be read: No such file or directory"),
    ("free", "filter folder", "the system filter {filter} cannot be read",
     "the system filter {filter} cannot be read: it is not a regular file"),
])
def test_start_failures_after_the_logger_exit_1_and_say_why(tmp_path, ui_port, fault, line,
                                                            told):
    if ui_port == "free":
        ui_port = str(held_port())  # refused: nobody can listen there meanwhile
    d = Daemon(tmp_path)
    os.remove(d.system_filter)
    if fault == "filter folder":
        os.mkdir(d.system_filter)
    elif fault is None:
        open(d.system_filter, "w").close()
    d.start(ui_port)
    rc, out, err = d.wait()
    assert (rc, out) == (1, HELP)
    args = dict(port=ui_port, filter=d.system_filter)
    assert one_line(err.encode()) == "velmsyncd: %s (log: %s)\n" % (told.format(**args),
                                                                     d.log_path)
    assert line.format(**args) in d.log()
    assert not os.path.exists(d.fstat)


def test_a_second_daemon_on_the_same_databases_is_refused(tmp_path):
    os.mkdir(tmp_path / "one")
    first = start_greeted(tmp_path / "one")
    second_ui = uipeer.UI().start()
    try:
        assert first.order({"action": "link"}) == ACK
        # Another settings file, another log, the same two databases.
        os.mkdir(tmp_path / "two")
        second = Daemon(tmp_path / "two", fstat_db_path=first.daemon.fstat,
                        filter_db_path=first.daemon.filter_db)
        second.start(second_ui.port)
        rc, out, err = second.wait()
        assert (rc, out) == (1, HELP)
        assert one_line(err.encode()) == (
            "velmsyncd: another daemon (pid %d) holds the file-status database %s (lock %s.lock)"
            " (log: %s)\n" % (first.daemon.proc.pid, first.daemon.fstat, first.daemon.fstat,
                               second.log_path))
        assert not second_ui.greeted.is_set()
        # The first one goes on as if nothing happened.
        assert first.order({"action": "get_status"}) == ACK
        # Killed, it leaves no lock behind: a new daemon starts on its databases at once.
        first.daemon.kill()
        third = start_greeted(tmp_path / "two", fstat_db_path=first.daemon.fstat,
                              filter_db_path=first.daemon.filter_db)
        assert third.order({"action": "link"}) == ACK
        assert third.stop()[0] == 0
        third.ui.close()
    finally:
        first.daemon.kill()
        first.ui.close()
        second_ui.close()


LISTENER = r"""
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
print(s.getsockname()[1], flush=True)
sys.stdin.readline()
s.setblocking(False)
try:
    s.accept()
    print("greeted", flush=True)
except BlockingIOError:
    print("none", flush=True)
"""


@needs_other_uid
def test_another_users_listener_is_not_greeted(tmp_path):
    peer = subprocess.Popen(as_other_uid([sys.executable, "-c", LISTENER]), text=True,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        port = int(peer.stdout.readline())
        d = Daemon(tmp_path)
        d.start(port)
        assert d.wait()[0] == 1
        log = d.log()
        assert "belongs to uid %d" % OTHER_UID in log
        assert "Failed to connect to port : %d" % port in log
        peer.stdin.write("check\n")
        peer.stdin.flush()
        assert peer.stdout.readline().strip() == "none"
    finally:
        peer.kill()
        peer.wait()
