// The daemon's control side on 127.0.0.1, each figure beside its yardstick in the same run,
// rows interleaved so that the machine's drift touches both:
// - orders: get_status orders per second through a running velmsyncd (accept, owner check,
//   decode, the control thread's queue, reply, close), against a bare accept-read-write loop
//   that answers the same bytes; ratio = our rate / bare rate (goal: at least 0.8);
// - notifications: UI_IPC reports per second (owner check of the listener included) against a
//   bare connect-send-close loop with the same bytes; ratio = our time / bare time (goal:
//   within 1.5);
// - the resident size of the idle, linked daemon.
// After the rows, the minimum, median and maximum ratio of each kind.
//
// The daemon is the velmsyncd beside this program's folder (build-release/velmsyncd), or
// $VELM_DAEMON. VELM_BENCH_PAIRS sets the number of pairs (5), VELM_BENCH_ORDERS and
// VELM_BENCH_NOTIFICATIONS the exchanges per row (2,000 and 5,000). Built in Release and run
// by hand: build-release/bench/daemon_bench.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/core/session/ui-ipc.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

size_t EnvSize(const char* name, size_t fallback) {
    const char* s = getenv(name);
    return s && *s ? strtoull(s, nullptr, 10) : fallback;
}

int ListenLoopback(int* port, int backlog) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    listen(fd, backlog);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

int ConnectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void WriteAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

std::string ReadToEnd(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

std::string ReadExactly(int fd, size_t len) {
    std::string out(len, '\0');
    size_t got = 0;
    while (got < len) {
        ssize_t n = recv(fd, &out[got], len - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
}

// A string of every byte of a literal (the encodings hold NUL bytes).
template <size_t N>
std::string Bytes(const char (&s)[N]) {
    return std::string(s, N - 1);
}

// {"action": "get_status"} and {"ack": "ok"}, the bytes of the encoding.
const std::string kOrder = Bytes("\x42\x10\x00\x06" "action" "\x10\x00\x0a" "get_status" "\x40");
const std::string kReply = Bytes("\x42\x10\x00\x03" "ack" "\x10\x00\x02" "ok" "\x40");
// {"error_type": -3, "notify": "error", "session_id": 7}.
const std::string kNotification = Bytes(
    "\x42\x10\x00\x0a" "error_type" "\x01\x08\xff\xff\xff\xff\xff\xff\xff\xfd"
    "\x10\x00\x06" "notify" "\x10\x00\x05" "error" "\x10\x00\x0a" "session_id" "\x01\x01\x07" "\x40");

// One order connection seen from the client; false when the reply was not kReply.
bool Exchange(int port) {
    int fd = ConnectLoopback(port);
    if (fd < 0) return false;
    WriteAll(fd, kOrder);
    std::string reply = ReadToEnd(fd);
    close(fd);
    return reply == kReply;
}

// Times n exchanges; seconds, or a negative value after a wrong reply.
double TimeOrders(int port, size_t n) {
    auto start = Clock::now();
    for (size_t i = 0; i < n; ++i) {
        if (!Exchange(port)) return -1;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The yardstick server: accept, read the order's bytes, write the reply, close.
class BareServer {
public:
    BareServer() {
        fd = ListenLoopback(&port, 8);
        thread = std::thread([this] {
            for (;;) {
                int c = accept(fd, nullptr, nullptr);
                if (c < 0 || stop.load()) {
                    if (c >= 0) close(c);
                    return;
                }
                ReadExactly(c, kOrder.size());
                WriteAll(c, kReply);
                close(c);
            }
        });
    }
    ~BareServer() {
        stop.store(true);
        int c = ConnectLoopback(port);
        if (c >= 0) close(c);
        thread.join();
        close(fd);
    }
    int port = 0;

private:
    int fd;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// A sink for notifications: several threads accept and read every connection to its end, so
// that the listen queue never fills (a full queue would make both loops wait on the kernel).
class Sink {
public:
    static constexpr int kThreads = 4;
    Sink() {
        fd = ListenLoopback(&port, 4096);
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([this] {
                for (;;) {
                    int c = accept(fd, nullptr, nullptr);
                    if (c < 0 || stop.load()) {
                        if (c >= 0) close(c);
                        return;
                    }
                    ReadToEnd(c);
                    close(c);
                    received.fetch_add(1);
                }
            });
        }
    }
    ~Sink() {
        stop.store(true);
        for (int i = 0; i < kThreads; ++i) {
            int c = ConnectLoopback(port);
            if (c >= 0) close(c);
        }
        for (std::thread& t : threads) t.join();
        close(fd);
    }
    int port = 0;
    std::atomic<size_t> received{0};

private:
    int fd;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
};

std::string DaemonPath() {
    const char* env = getenv("VELM_DAEMON");
    if (env && *env) return env;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "velmsyncd";
    self[n] = '\0';
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    return dir.substr(0, dir.rfind('/')) + "/velmsyncd";
}

// The daemon as a child, greeted by a listener of this process.
class Daemon {
public:
    explicit Daemon(const testsupport::TempDir& dir) {
        testsupport::WriteFile(dir / "levels", "");
        testsupport::WriteFile(dir / "system.filter", "");
        testsupport::WriteFile(dir / "daemon.conf",
                               "log_file_path = \"" + (dir / "daemon.log") + "\"\n" +
                                   "log_level_file_path = \"" + (dir / "levels") + "\"\n" +
                                   "fstat_db_path = \"" + (dir / "fstat.sqlite") + "\"\n" +
                                   "filter_db_path = \"" + (dir / "filter.sqlite") + "\"\n" +
                                   "system_filter_path = \"" + (dir / "system.filter") + "\"\n");
        int ui_port = 0;
        int ui = ListenLoopback(&ui_port, 8);
        const std::string exe = DaemonPath();
        const std::string conf = dir / "daemon.conf";
        const std::string port_text = std::to_string(ui_port);
        pid = fork();
        if (pid == 0) {
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            execl(exe.c_str(), exe.c_str(), conf.c_str(), port_text.c_str(), nullptr);
            _exit(127);
        }
        greeting = accept(ui, nullptr, nullptr);
        close(ui);
        // {"daemon_port": n}: the integer's width byte, then its big-endian bytes.
        std::string head = ReadExactly(greeting, 4 + 11 + 1 + 1);
        if (head.size() == 17) {
            std::string digits = ReadExactly(greeting, static_cast<unsigned char>(head[16]));
            for (unsigned char b : digits) port = port * 256 + b;
            ReadExactly(greeting, 1);
        }
    }
    ~Daemon() {
        int fd = ConnectLoopback(port);
        if (fd >= 0) {
            WriteAll(fd, Bytes("\x42\x10\x00\x06" "action" "\x10\x00\x04" "stop" "\x40"));
            ReadToEnd(fd);
            close(fd);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        close(greeting);
    }
    long RssKiB() const {
        std::ifstream f("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(f, line)) {
            if (line.compare(0, 6, "VmRSS:") == 0) return strtol(line.c_str() + 6, nullptr, 10);
        }
        return -1;
    }
    bool Link() {
        int fd = ConnectLoopback(port);
        if (fd < 0) return false;
        WriteAll(fd, Bytes("\x42\x10\x00\x06" "action" "\x10\x00\x04" "link" "\x40"));
        std::string reply = ReadToEnd(fd);
        close(fd);
        return reply == kReply;
    }
    int port = 0;

private:
    pid_t pid = -1;
    int greeting = -1;
};

// Times n reports; a negative value when one of them failed.
double TimeReports(size_t n) {
    size_t failed = 0;
    auto start = Clock::now();
    for (size_t i = 0; i < n; ++i) failed += UI_IPC::ReportSessionErrorToUI(7, -3) != 0;
    double t = std::chrono::duration<double>(Clock::now() - start).count();
    return failed ? -1 : t;
}

double TimeBareNotifications(int port, size_t n) {
    auto start = Clock::now();
    for (size_t i = 0; i < n; ++i) {
        int fd = ConnectLoopback(port);
        if (fd < 0) continue;
        WriteAll(fd, kNotification);
        close(fd);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void Summary(const char* name, std::vector<double> r) {
    std::sort(r.begin(), r.end());
    printf("%-14s ratio min %.3f  median %.3f  max %.3f  (%zu pairs)\n", name, r.front(),
           r[r.size() / 2], r.back(), r.size());
}

void BM_DaemonControl(benchmark::State& state) {
    signal(SIGPIPE, SIG_IGN);
    const size_t pairs = EnvSize("VELM_BENCH_PAIRS", 5);
    const size_t orders = EnvSize("VELM_BENCH_ORDERS", 2000);
    const size_t notes = EnvSize("VELM_BENCH_NOTIFICATIONS", 5000);
    for (auto _ : state) {
        testsupport::TempDir dir;
        Daemon daemon(dir);
        if (daemon.port <= 0 || !daemon.Link()) {
            state.SkipWithError("the daemon did not start or link");
            return;
        }
        BareServer bare;
        std::vector<double> order_ratios, note_ratios;
        for (size_t p = 0; p < pairs; ++p) {
            double ours = TimeOrders(daemon.port, orders);
            double base = TimeOrders(bare.port, orders);
            if (ours < 0 || base < 0) {
                state.SkipWithError("a wrong reply");
                return;
            }
            printf("orders         daemon %8.0f/s   bare loop %8.0f/s\n", orders / ours,
                   orders / base);
            order_ratios.push_back((orders / ours) / (orders / base));
        }
        Sink sink;
        UI_IPC::SetUIPort(sink.port);
        for (size_t p = 0; p < pairs; ++p) {
            double ours = TimeReports(notes);
            double base = TimeBareNotifications(sink.port, notes);
            if (ours < 0) {
                state.SkipWithError("a notification failed");
                return;
            }
            printf("notifications  UI_IPC %8.0f/s   bare loop %8.0f/s\n", notes / ours,
                   notes / base);
            note_ratios.push_back(ours / base);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        printf("idle linked daemon: RSS %ld KiB\n", daemon.RssKiB());
        Summary("orders", order_ratios);
        Summary("notifications", note_ratios);
    }
}
BENCHMARK(BM_DaemonControl)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
