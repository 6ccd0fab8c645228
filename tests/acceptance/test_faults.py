"""An unreliable server: a TCP relay in the test that cuts the daemon's connections every few
requests or in the middle of a transfer, and the reference server's own faults (a request cut
while it arrives, a reply cut short, error answers, slow answers). Whatever happens, both
trees converge, and nothing is counted done that the server did not confirm: every eventinfo
row names a version the server holds, at its sync id and with its checksum, at every moment
the test looks."""

import os
import random
import socket
import threading

import pytest

from conftest import Sync, VIEW_ID, diff_trees, tree
from peers import storage_server

KIB = 1024


class CuttingRelay:
    """Carries bytes between the daemon and the server on 127.0.0.1. While `cuts` is above
    zero, each connection gets a budget of bytes (both ways together, drawn from `budget`) and
    is cut once it is spent; later connections pass untouched."""

    def __init__(self, upstream_port, seed=30):
        self.upstream = upstream_port
        self.rng = random.Random(seed)
        self.lock = threading.Lock()
        self.cuts = 0
        self.budget = (0, 0)
        self.connections = 0
        self.cut_count = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.closing = False
        self.open = {}
        threading.Thread(target=self._accept, daemon=True).start()

    def arm(self, cuts, low, high):
        """The next `cuts` connections, those open now first, are cut."""
        with self.lock:
            self.cuts, self.budget = cuts, (low, high)
            for conn in self.open.values():
                if self.cuts > 0 and conn["left"] is None:
                    self.cuts -= 1
                    conn["left"] = self.rng.randint(low, high)

    def _accept(self):
        while not self.closing:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(("127.0.0.1", self.upstream), timeout=10)
            except OSError:
                client.close()
                continue
            server.settimeout(None)
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                self.connections += 1
                left = None
                if self.cuts > 0:
                    self.cuts -= 1
                    left = self.rng.randint(*self.budget)
                conn = {"left": left, "pair": (client, server), "done": False}
                self.open[id(conn)] = conn
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(conn, a, b), daemon=True).start()

    def _pump(self, conn, src, dst):
        try:
            while True:
                data = src.recv(64 * KIB)
                if not data:
                    break
                with self.lock:
                    left = conn["left"]
                    if left is not None:
                        take = min(left, len(data))
                        conn["left"] = left - take
                        data, cut = data[:take], take < len(data) or left - take == 0
                    else:
                        cut = False
                if data:
                    dst.sendall(data)
                if cut:
                    with self.lock:
                        self.cut_count += not conn["done"]
                    break
        except OSError:
            pass
        self._end(conn)

    def _end(self, conn):
        with self.lock:
            if conn["done"]:
                return
            conn["done"] = True
            self.open.pop(id(conn), None)
        for s in conn["pair"]:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def close(self):
        self.closing = True
        self.sock.close()


class Confirmed:
    """Checks, each time it is called, that every eventinfo row names what the server holds:
    a file row a version of that path stored at the row's sync id with the row's checksum, a
    folder row a folder the server created."""

    def __init__(self, sync):
        self.sync = sync
        self.seen = 0
        self.wrong = []

    def __call__(self):
        try:
            rows = self.sync.eventinfo(
                "SELECT path, fileType, syncID, maxSyncID, fileCheckSum FROM eventinfo")
        except Exception:
            return True  # the database is being written; the next look reads it
        self.seen += 1
        server = self.sync.server
        with server.lock:
            v = storage_server.Reference.view(server, VIEW_ID)
            for path, ftype, sid, max_id, checksum in rows:
                p = "/" + path
                sid = int(float(sid))
                entry = v.entries.get(p)
                if ftype == "1":
                    ok = entry is not None and entry["is_dir"]
                else:
                    blob = v.history.get(p, {}).get(sid)
                    ok = blob is not None and server.blob_md4.get(blob) == checksum.lower()
                if not ok and (p, sid) not in [w[:2] for w in self.wrong]:
                    self.wrong.append((p, sid, ftype, checksum))
        return True


def data(name, size):
    """size bytes that differ by name."""
    rng = random.Random(name)
    return bytes(rng.getrandbits(8) for _ in range(min(size, 4096))) * (size // 4096 + 1)


@pytest.fixture(scope="module")
def faulty(tmp_path_factory):
    """One daemon for every row, connected through the relay."""
    sync = Sync(tmp_path_factory.mktemp("faults"), worker_count=5, start=False)
    relay = CuttingRelay(sync.server.port)
    sync.start(server_port=relay.port)
    sync.relay = relay
    try:
        sync.settle()
        yield sync
    finally:
        sync.close()
        relay.close()


# (row id, relay cuts (connections, lowest and highest budget in bytes) or None, server faults
#  (each with the nth request of its action it hits, counted from the row's start), sizes of
#  local-a, local-b and server-c). Each row writes local-a and local-b, puts server-c, and
#  changes the last row's local-a, deletes its local-b and removes its server-c on the server.
# Above 512 KiB a file travels as a resumable transfer ("resume_upload").
ROWS = [
    ("relay-cuts-every-few-requests", (5, 200, 1500), [], (2 * KIB, 1 * KIB, 2 * KIB)),
    ("relay-cuts-mid-transfer", (4, 64 * KIB, 400 * KIB), [], (600 * KIB, 300 * KIB, 600 * KIB)),
    ("server-cuts-and-slow-answers", None, [
        {"action": "resume_upload", "nth": 1, "cut_in": 200 * KIB},
        {"action": "upload", "nth": 1, "cut_in": 3000},
        {"action": "upload", "nth": 2, "cut_out": 5},
        {"action": "resume_download", "nth": 1, "cut_out": 100 * KIB},
        {"action": "remove", "nth": 1, "cut_in": 20},
        {"action": "pull_event", "nth": 1, "delay": 1},
        {"action": "upload", "nth": 3, "delay": 1},
    ], (600 * KIB, 300 * KIB, 600 * KIB)),
    ("server-errors", None, [
        {"action": "upload", "nth": 1, "error": 0x7000},
        {"action": "upload", "nth": 2, "error": 0x9000},
        {"action": "resume_download", "nth": 1, "error": 0x8000},
        {"action": "remove", "nth": 1, "error": 0x7000},
        {"action": "pull_event", "nth": 1, "error": 0x7000},
    ], (8 * KIB, 4 * KIB, 8 * KIB)),
]


@pytest.mark.parametrize("row,cuts,faults,sizes", ROWS, ids=[r[0] for r in ROWS])
def test_converges_and_counts_only_what_the_server_holds(faulty, row, cuts, faults, sizes):
    run_row(faulty, row, cuts, faults, sizes)


FAULT_POOL = [f for _, _, faults, _ in ROWS for f in faults]


@pytest.mark.skipif(os.environ.get("VELM_LONG_TESTS") != "1", reason="VELM_LONG_TESTS=1 only")
def test_many_random_rounds(faulty):
    """Rounds of random relay cuts and server faults (VELM_FAULT_ROUNDS, 30 by default)."""
    rng = random.Random(int(os.environ.get("VELM_FAULT_SEED", "30")))
    for n in range(int(os.environ.get("VELM_FAULT_ROUNDS", "30"))):
        cuts = (rng.randint(1, 6), 100, rng.choice([2 * KIB, 100 * KIB, 1024 * KIB]))
        faults = [dict(f, nth=rng.randint(1, 3)) for f in rng.sample(FAULT_POOL, 3)]
        sizes = tuple(rng.choice([1 * KIB, 64 * KIB, 700 * KIB]) for _ in range(3))
        run_row(faulty, "round-%d" % n, cuts if rng.random() < 0.6 else None, faults, sizes,
                hits=False)


def run_row(sync, row, cuts, faults, sizes, hits=True):
    """One row; with hits, every fault must have been reached."""
    confirmed = Confirmed(sync)
    with sync.server.lock:
        counts = dict(sync.server.counts)
        for f in faults:
            sync.server.faults.append(dict(f, nth=counts.get(f["action"], 0) + f["nth"]))
    if cuts:
        sync.relay.arm(*cuts)
    cut_before = sync.relay.cut_count
    prev = getattr(sync, "prev_row", None)
    sync.prev_row = None
    size_a, size_b, size_c = sizes
    sync.write("%s/local-a" % row, data(row + "a", size_a))
    sync.write("%s/local-b" % row, data(row + "b", size_b))
    sync.put("/%s/server-c" % row, data(row + "c", size_c))
    if prev:
        sync.write(prev + "/local-a", b"changed in " + row.encode())
        # Deleted here while its own upload's change may still be on its way back.
        os.unlink(sync.local(prev + "/local-b"))
        sync.remove("/%s/server-c" % prev)
    got = sync.settle(timeout=60, check=confirmed)
    assert confirmed.wrong == [], confirmed.wrong
    assert confirmed.seen > 0
    for name in ("local-a", "local-b", "server-c"):
        assert "%s/%s" % (row, name) in got, diff_trees(got, tree(sync.view))
    if prev:
        assert sync.read(prev + "/local-a", "server") == b"changed in " + row.encode()
        assert prev + "/local-b" not in got and prev + "/server-c" not in got
    # The faults took effect.
    if cuts and hits:
        assert sync.relay.cut_count > cut_before
    for f in faults if hits else ():
        assert sync.server.counts.get(f["action"], 0) > counts.get(f["action"], 0) + f["nth"], f
    assert sync.fstatinfo() == []  # nothing left marked as syncing
    # Every row at rest is the server's current version of its path.
    files = sync.eventinfo("SELECT path, syncID, fileCheckSum FROM eventinfo WHERE fileType = 0")
    assert {p for p, _, _ in files} == {p for p, h in got.items() if h != "dir"}
    for path, sid, checksum in files:
        state = sync.server_command({"op": "state", "path": "/" + path})
        assert state["exists"] and state["sync_id"] == int(float(sid)), (path, sid, state)
        assert state["hash"] == checksum.lower(), path
    sync.prev_row = row
