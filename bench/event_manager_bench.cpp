// The event manager's push end to end, side by side in each round with its parts:
//   - tree: EventList2::Push alone, the same events;
//   - status: the file-status write alone (the kept connection), the same rows;
//   - listening: PushLocalEvent with a real status database and a user interface listening
//     in this process (a thread that accepts and reads every connection to its end);
//   - refused: the same with nothing listening at the port;
//   - stuck: the same with a user interface whose accept queue is full (never accepts).
// Each push runs on one thread, so nothing waits for the manager's lock and a push's duration
// is the time it holds the lock (plus the path check before it): the hold counters are the
// p50, p99 and max of those durations over all rounds, in microseconds.
// Per round also the ratio of the rates refused / listening (min, median, max) and the
// median of tree / listening.
// Then the notifier's connect and send beside a bare connect, write and close of as many
// bytes to the same listener, alternating call by call; per round the ratio of their mean
// times, reported as min, median and max.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/core/session/registry.h"
#include "client/core/session/ui-ipc.h"
#include "client/event-list2.h"
#include "client/event-manager.h"
#include "lib/file-status-db.h"
#include "lib/log.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPushes = 5000;

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

int BoundSocket(int backlog, bool do_listen, int& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    if (do_listen) listen(fd, backlog);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Accepts and reads every connection to its end, until stopped.
class Listener {
public:
    Listener() {
        fd = BoundSocket(1024, true, port);
        thread = std::thread([this] { Run(); });
    }
    ~Listener() {
        stop = true;
        thread.join();
        close(fd);
    }
    int fd = -1;
    int port = 0;

private:
    void Run() {
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            char buf[4096];
            while (read(c, buf, sizeof buf) > 0) {
            }
            close(c);
        }
    }
    std::atomic<bool> stop{false};
    std::thread thread;
};

// A listener whose queue is full: further connects get no answer.
class Stuck {
public:
    Stuck() {
        fd = BoundSocket(0, true, port);
        for (int i = 0; i < 16; ++i) {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
            queued.push_back(s);
            pollfd p{s, POLLOUT, 0};
            if (poll(&p, 1, 300) == 0) break;
        }
    }
    ~Stuck() {
        for (int s : queued) close(s);
        close(fd);
    }
    int fd = -1;
    int port = 0;
    std::vector<int> queued;
};

Event EventOf(int i) {
    Event e;
    e.m_sess_id = 1;
    e.m_type = Event::EV_MODIFY;
    e.m_path = ("/projects/d" + std::to_string(i % 50) + "/report-" + std::to_string(i) + ".txt").c_str();
    e.m_data_size = 1000 + i;
    return e;
}

struct Series {
    std::vector<double> rates;  // pushes per second, one per round
    std::vector<double> holds;  // microseconds, every push of every round
};

double Pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void Counters(benchmark::State& state, const std::string& name, const Series& s) {
    state.counters[name + "_per_s"] = Pct(s.rates, 0.5);
    state.counters[name + "_p50_us"] = Pct(s.holds, 0.5);
    state.counters[name + "_p99_us"] = Pct(s.holds, 0.99);
    state.counters[name + "_max_us"] = Pct(s.holds, 1.0);
}

template <class F>
void Run(Series& s, F push) {
    Clock::time_point start = Clock::now();
    for (int i = 0; i < kPushes; ++i) {
        Clock::time_point t = Clock::now();
        push(i);
        s.holds.push_back(Us(Clock::now() - t));
    }
    s.rates.push_back(kPushes / std::chrono::duration<double>(Clock::now() - start).count());
}

void Reset() {
    EventManager::getInstance().Clear();
    FileStatusDB::removeAllEntry();
}

void BM_PushLocalEvent(benchmark::State& state) {
    testsupport::TempDir dir;
    Logger::Initialize(Logger::FILE_LOGGER, (dir / "log").c_str(), "", 2);
    if (FileStatusDB::initialize((dir / "fstat.sqlite").c_str()) != 0) {
        state.SkipWithError("file-status database");
        return;
    }
    Registry::Entry entry;
    entry.sess_id = 1;
    entry.local_path = (dir / "sync").c_str();
    Registry::getInstance().Set(entry);
    EventManager& mgr = EventManager::getInstance();

    Listener ui;
    int refused_port = 0;
    int refused_fd = BoundSocket(0, false, refused_port);
    Stuck stuck;
    Series tree, status, listening, refused, hung;
    for (auto _ : state) {
        {
            EventList2 t;
            t.SetWatchPath(entry.local_path);
            Run(tree, [&](int i) { t.Push(EventOf(i)); });
        }
        Reset();
        Run(status, [&](int i) {
            FileStatusInfo info;
            info.path = entry.local_path;
            info.path += EventOf(i).m_path;
            info.syncStatus = FSTAT_SYNCING;
            FileStatusDB::setFileSyncStat(info);
        });
        Reset();
        UI_IPC::SetUIPort(ui.port);
        Run(listening, [&](int i) { mgr.PushLocalEvent(EventOf(i)); });
        Reset();
        UI_IPC::SetUIPort(refused_port);
        Run(refused, [&](int i) { mgr.PushLocalEvent(EventOf(i)); });
        Reset();
        UI_IPC::SetUIPort(stuck.port);
        Run(hung, [&](int i) { mgr.PushLocalEvent(EventOf(i)); });
        Reset();
    }
    // Per round, side by side: nothing listening against listening (1 or more: no slower),
    // and a full push against the tree alone.
    std::vector<double> refused_x, tree_x;
    for (size_t r = 0; r < listening.rates.size(); ++r) {
        refused_x.push_back(refused.rates[r] / listening.rates[r]);
        tree_x.push_back(tree.rates[r] / listening.rates[r]);
    }
    state.counters["refused_over_listening_min"] = Pct(refused_x, 0);
    state.counters["refused_over_listening_med"] = Pct(refused_x, 0.5);
    state.counters["refused_over_listening_max"] = Pct(refused_x, 1.0);
    state.counters["tree_over_listening_med"] = Pct(tree_x, 0.5);
    Counters(state, "tree", tree);
    Counters(state, "status", status);
    Counters(state, "listening", listening);
    Counters(state, "refused", refused);
    Counters(state, "stuck", hung);
    close(refused_fd);
    Registry::getInstance().Clear();
    FileStatusDB::destroy();
    Logger::Destroy();
}
BENCHMARK(BM_PushLocalEvent)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

// A bare connect, write and close of n bytes, as a plain program would make it.
bool Bare(int port, const char* bytes, size_t n) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              write(s, bytes, n) == static_cast<ssize_t>(n);
    close(s);
    return ok;
}

void BM_NotifierBesideBareSocket(benchmark::State& state) {
    Listener ui;
    UI_IPC::SetUIPort(ui.port);
    Event ev = EventOf(7);
    // As many bytes as the encoded map of this event.
    const std::string bytes(105, 'x');
    constexpr int kCalls = 2000;
    std::vector<double> ratios, notifier_us, bare_us;
    for (auto _ : state) {
        Clock::duration tn{}, tb{};
        for (int i = 0; i < kCalls; ++i) {
            Clock::time_point t = Clock::now();
            UI_IPC::ReportFileSyncingEventToUI(ev);
            tn += Clock::now() - t;
            t = Clock::now();
            Bare(ui.port, bytes.data(), bytes.size());
            tb += Clock::now() - t;
        }
        notifier_us.push_back(Us(tn) / kCalls);
        bare_us.push_back(Us(tb) / kCalls);
        ratios.push_back(Us(tn) / Us(tb));
    }
    state.counters["notifier_us"] = Pct(notifier_us, 0.5);
    state.counters["bare_us"] = Pct(bare_us, 0.5);
    state.counters["ratio_min"] = Pct(ratios, 0);
    state.counters["ratio_med"] = Pct(ratios, 0.5);
    state.counters["ratio_max"] = Pct(ratios, 1.0);
}
BENCHMARK(BM_NotifierBesideBareSocket)->Iterations(7)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
