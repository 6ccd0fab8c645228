// The cost of one notification to the user interface, in CPU of the reporting process, against
// a listener thread of this program that accepts every connection at once and reads it to its
// end (its own CPU is not counted):
// - BM_ListenerCheck: the owner check of the listening socket alone;
// - BM_BareConnection: socket, connect, one small write and close with plain system calls, the
//   floor of a connection per notification;
// - BM_ReportAtOnce: a report sent on the calling thread (check, connect, encode, send, close);
// - BM_ReportQueued: reports queued for the sender thread, all of them sent before the row ends;
//   "cpu_us" is the process's CPU per report without the listener's.
// Built in Release and run by hand: build-release/bench/ui_ipc_bench.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "bench/drop_listener.h"
#include "client/core/session/ipc.h"
#include "client/core/session/ui-ipc.h"
#include "client/event.h"

namespace {

double CpuSeconds(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Event SampleEvent() {
    Event e;
    e.m_sess_id = 1;
    e.m_path = "/Documents/projects/folder-17/file-4711.txt";
    e.m_type = Event::EV_MODIFY;
    return e;
}

void BM_ListenerCheck(benchmark::State& state) {
    DropListener ui;
    for (auto _ : state) benchmark::DoNotOptimize(ListenerIsOurs(ui.port, "bench", "nothing"));
}
BENCHMARK(BM_ListenerCheck);

void BM_BareConnection(benchmark::State& state) {
    DropListener ui;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(ui.port));
    const char map[100] = {0x42};
    for (auto _ : state) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            send(s, map, sizeof map, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof map)) {
            state.SkipWithError("connect or send failed");
        }
        close(s);
    }
}
BENCHMARK(BM_BareConnection);

void BM_ReportAtOnce(benchmark::State& state) {
    DropListener ui;
    UI_IPC::SetUIPort(ui.port);
    const Event ev = SampleEvent();
    for (auto _ : state) {
        if (UI_IPC::ReportFileEventToUI(ev) != 0) state.SkipWithError("report failed");
    }
}
BENCHMARK(BM_ReportAtOnce);

void BM_ReportQueued(benchmark::State& state) {
    DropListener ui;
    UI_IPC::SetUIPort(ui.port);
    const Event ev = SampleEvent();
    UI_IPC::StartQueue();
    const double cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID), ui0 = ui.CpuSeconds();
    int64_t reports = 0;
    for (auto _ : state) {
        // At most a few maps ahead of the sender, as the daemon's workers are: a queue that
        // fills up would drop reports, and one that is always empty wakes the sender each time.
        if (UI_IPC::ReportFileEventToUI(ev) != 0) state.SkipWithError("report failed");
        ++reports;
        while (ui.Connections() + 8 < static_cast<uint64_t>(reports)) usleep(100);
    }
    UI_IPC::StopQueue();
    while (ui.Connections() < static_cast<uint64_t>(reports)) usleep(1000);
    const double cpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0 - (ui.CpuSeconds() - ui0);
    state.counters["cpu_us"] = benchmark::Counter(cpu * 1e6 / static_cast<double>(reports));
}
BENCHMARK(BM_ReportQueued)->UseRealTime();

}  // namespace
