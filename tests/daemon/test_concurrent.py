"""Many clients at once: every order is answered exactly once, in turn; an idle daemon uses
no processor time."""

import socket
import threading
import time

from conftest import ACK, error_reply

CLIENTS = 4
ORDERS_PER_CLIENT = 250


def test_concurrent_orders_each_answered_once(running):
    replies = [[] for _ in range(CLIENTS)]
    errors = []

    def client(k):
        try:
            for i in range(ORDERS_PER_CLIENT):
                action = ("link", "unlink", "no_such_action")[(k + i) % 3]
                replies[k].append((action, running.order({"action": action}, timeout=60)))
        except Exception as e:  # reported below, not lost in the thread
            errors.append(e)

    threads = [threading.Thread(target=client, args=(k,)) for k in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    assert not errors
    allowed = {"link": {ACK, error_reply("Already linked.")}, "unlink": {ACK},
               "no_such_action": {ACK}}
    total = 0
    for per_client in replies:
        assert len(per_client) == ORDERS_PER_CLIENT
        for action, raw in per_client:
            assert raw in allowed[action], (action, raw)
            total += 1
    assert total == CLIENTS * ORDERS_PER_CLIENT
    assert running.daemon.log().count("send rsp <<< ") == total
    assert running.stop()[0] == 0


def test_concurrent_idle_daemon_uses_no_processor_time(running):
    assert running.order({"action": "link"}) == ACK
    time.sleep(0.5)
    before = running.daemon.cpu_ticks()
    time.sleep(6.5)  # two 3 s waits for a connection and more
    assert running.daemon.cpu_ticks() - before <= 3  # clock ticks of 10 ms


def test_concurrent_orders_beside_silent_clients(running):
    """Orders from a few clients go on while more silent connections than are read at once
    come and stay: each order is answered, none waits for a silent one."""
    silent, errors, took = [], [], []
    stop = threading.Event()

    def hold():
        try:
            while not stop.is_set() and len(silent) < 60:
                silent.append(socket.create_connection(("127.0.0.1", running.port), timeout=5))
                time.sleep(0.02)
        except OSError as e:
            errors.append(e)

    def client():
        try:
            for _ in range(40):
                start = time.monotonic()
                assert running.order({"action": "get_status"}, timeout=60) == ACK
                took.append(time.monotonic() - start)
        except Exception as e:  # reported below, not lost in the thread
            errors.append(e)

    threads = [threading.Thread(target=hold)] + [threading.Thread(target=client)
                                                 for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads[1:]:
        t.join(120)
    stop.set()
    threads[0].join(30)
    for s in silent:
        s.close()
    assert not errors
    assert len(took) == 80 and max(took) < 10, max(took, default=0)
    assert running.stop()[0] == 0
