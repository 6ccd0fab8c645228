#include "client/core/session/ui-ipc.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "client/core/session/ipc.h"
#include "include/error-code.h"
#include "lib/log.h"
#include "protocol/object.h"
#include "protocol/stream.h"

namespace {

const ustring& Comp() {
    static const ustring comp("channel_ui_debug");
    return comp;
}

using Clock = std::chrono::steady_clock;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

std::atomic<int> g_ui_port{UI_IPC::kDefaultUIPort};
// The sender's pause before it offers a map again to a user interface that did not accept.
constexpr unsigned kBusyPauseMs = 20;
// Monotonic milliseconds before which every report fails without connecting; 0 = none.
std::atomic<int64_t> g_hold_off_until{0};

// The two error notifications say "socket", the three file notifications "channel".
void LogOpenFailed(bool socket_kind) {
    if (socket_kind) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] ui-ipc(%d): Open ui socket failed\n");
    } else {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] ui-ipc(%d): Open ui channel failed\n");
    }
}

// The notifier's channel closes without lingering: the kernel still delivers the map and the
// end of the stream after close() returns, but the caller (often under the event manager's
// lock) does not wait for a user interface that has not accepted yet to acknowledge them,
// which would cost a delayed acknowledgement, 40 ms or more, per report. A new socket does not
// linger, so the channel's own linger setting is left out.
//
// The map is held back (TCP_CORK) until the close, which sends it and the end of the stream
// in one segment instead of two: one packet less per report, and the user interface finds
// the map and its end together.
class NotifyChannel : public Channel {
public:
    NotifyChannel() : Channel(0x14000) {}
    int SetLinger(int, int) override { return 0; }
    void HoldUntilClose() {
        const int on = 1;
        setsockopt(GetFd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    }
};

// The channel of the reports sent by this thread: each report opens it on a connection of its
// own and closes it again, and its buffers, made once, serve every report of the thread.
NotifyChannel& ThreadChannel() {
    thread_local NotifyChannel channel;
    return channel;
}

// The members the three file notifications share.
PObject FileMap(const char* notify, const Event& ev) {
    PObject m;
    m["notify"] = notify;
    m["session_id"] = ev.m_sess_id;
    m["path"] = ev.m_path;
    m["is_dir"] = ev.isDir();
    return m;
}

enum Delivery { kSent, kFailed, kBusy };

// Connects, sends v, closes. Patient (the sender thread, which nobody waits for): a user
// interface that does not accept within the time-out is no failure, the caller tries again
// (kBusy), and the hold-off does not apply. Otherwise that connect starts the hold-off.
Delivery Deliver(const PObject& v, bool socket_kind, bool patient) {
    if (!patient && NowMs() < g_hold_off_until.load()) {
        LogOpenFailed(socket_kind);
        return kFailed;
    }
    // Whoever binds the port first would read every notification: only a listener of the
    // daemon's own user gets them.
    if (!ListenerIsOurs(g_ui_port.load(), "channel_ui_debug", "the notification")) {
        LogOpenFailed(socket_kind);
        return kFailed;
    }
    NotifyChannel& ch = ThreadChannel();
    ch.SetConnectTimeoutMs(UI_IPC::kConnectTimeoutMs);
    const int64_t start = NowMs();
    if (ch.Open("127.0.0.1", g_ui_port.load()) != 0) {
        // A refused connect returns at once; one that used up the time-out met a user
        // interface that does not accept, and the next ones would wait as long.
        if (NowMs() - start >= static_cast<int64_t>(UI_IPC::kConnectTimeoutMs)) {
            if (patient) return kBusy;
            g_hold_off_until.store(NowMs() + UI_IPC::kHoldOffMs);
        }
        LogOpenFailed(socket_kind);
        return kFailed;
    }
    ch.HoldUntilClose();
    PStream stream;
    if (stream.Send(ch, v) != 0) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] ui-ipc(%d): send req failed\n");
        ch.Close();
        return kFailed;
    }
    ch.Close();
    return kSent;
}

int SendNow(const PObject& v, bool socket_kind) {
    return Deliver(v, socket_kind, false) == kSent ? 0 : -1;
}

// The maps waiting for the sender thread, in the order they were reported.
class SendQueue {
public:
    void Start() {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_running) return;
        m_running = true;
        m_stopping = false;
        m_thread = std::thread([this] { Run(); });
    }

    void Stop() {
        std::thread thread;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (!m_running) return;
            m_stopping = true;
            thread = std::move(m_thread);
        }
        m_wake.notify_all();
        thread.join();
    }

    enum PushResult { kQueued, kNoSender, kDropped };

    // kNoSender: the caller sends at once. A full queue drops v; the sender logs how many.
    PushResult Push(PObject& v, bool socket_kind) {
        PushResult result = kQueued;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (!m_running || m_stopping) return kNoSender;
            if (m_items.size() >= UI_IPC::kQueueLimit) {
                ++m_dropped;
                result = kDropped;
            } else {
                m_items.push_back(Item{std::move(v), socket_kind});
            }
        }
        m_wake.notify_one();
        return result;
    }

private:
    struct Item {
        PObject map;
        bool socket_kind;
    };

    void Run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            // The maps dropped are counted in one line a second at most: a burst drops
            // thousands. The first of a burst is told at once, the last count at the stop.
            if (m_dropped != 0) {
                const Clock::time_point now = Clock::now();
                if ((m_stopping && m_items.empty()) || now - m_drop_told >= kDropTellEvery) {
                    const size_t dropped = m_dropped;
                    m_dropped = 0;
                    m_drop_told = now;
                    lock.unlock();
                    VLOG(Logger::L_ERR, Comp(),
                         "[ERROR] ui-ipc(%d): %zu notifications dropped, the sending queue was "
                         "full\n",
                         dropped);
                    lock.lock();
                    continue;
                }
            }
            if (m_items.empty()) {
                if (m_stopping) break;  // everything is sent
                if (m_dropped != 0) {
                    m_wake.wait_until(lock, m_drop_told + kDropTellEvery,
                                      [this] { return m_stopping || !m_items.empty(); });
                } else {
                    m_wake.wait(lock, [this] {
                        return m_stopping || !m_items.empty() || m_dropped != 0;
                    });
                }
                continue;
            }
            // A user interface that is slow to accept gets the map when it does: the item
            // stays first until it is sent or fails for another reason. Stopping, each item is
            // tried once, within the hold-off rules.
            const bool patient = !m_stopping;
            const Item& head = m_items.front();  // only this thread takes items out
            lock.unlock();
            const Delivery d = Deliver(head.map, head.socket_kind, patient);
            lock.lock();
            if (d == kBusy) {
                m_wake.wait_for(lock, std::chrono::milliseconds(kBusyPauseMs),
                                [this] { return m_stopping; });
                continue;
            }
            m_items.pop_front();
        }
        m_running = false;
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    static constexpr std::chrono::seconds kDropTellEvery{1};

    std::deque<Item> m_items;  // guarded by m_mutex
    size_t m_dropped = 0;      // guarded by m_mutex: dropped since the last line told them
    Clock::time_point m_drop_told{};  // guarded by m_mutex: when that line was written
    bool m_running = false;    // guarded by m_mutex
    bool m_stopping = false;   // guarded by m_mutex
    std::thread m_thread;
};

// Never destroyed: a report may come from any thread until the process ends.
SendQueue& Queue() {
    static SendQueue* queue = new SendQueue;
    return *queue;
}

}  // namespace

UI_IPC::UI_IPC() : m_channel(0x14000) {}

void UI_IPC::SetUIPort(int port) {
    g_ui_port.store(port);
    g_hold_off_until.store(0);
}

int UI_IPC::GetUIPort() { return g_ui_port.load(); }

int UI_IPC::Send(const PObject& v, bool socket_kind) { return SendNow(v, socket_kind); }

void UI_IPC::StartQueue() { Queue().Start(); }

void UI_IPC::StopQueue() { Queue().Stop(); }

int UI_IPC::Post(PObject&& v, bool socket_kind) {
    switch (Queue().Push(v, socket_kind)) {
    case SendQueue::kQueued:
        return 0;
    case SendQueue::kDropped:
        return -1;
    case SendQueue::kNoSender:
        break;
    }
    return SendNow(v, socket_kind);
}

int UI_IPC::ReportConnectionErrorToUI(uint64_t connection_id, int error_type) {
    PObject m;
    m["notify"] = "error";
    m["connection_id"] = connection_id;
    m["error_type"] = error_type;
    return Post(std::move(m), true);
}

int UI_IPC::ReportSessionErrorToUI(uint64_t session_id, int error_type) {
    PObject m;
    m["notify"] = "error";
    m["session_id"] = session_id;
    m["error_type"] = error_type;
    return Post(std::move(m), true);
}

int UI_IPC::ReportFileLockedEventToUI(const Event& ev, int code) {
    PObject m = FileMap("locked_file", ev);
    m["error"]["reason"] = "file locked";
    m["error"]["code"] = code;
    return Post(std::move(m), false);
}

int UI_IPC::ReportFileEventToUI(const Event& ev) {
    PObject m = FileMap("recent_file", ev);
    m["event_type"] = static_cast<uint32_t>(ev.m_type);
    return Post(std::move(m), false);
}

int UI_IPC::ReportFileSyncingEventToUI(const Event& ev) {
    PObject m = FileMap("syncing_file", ev);
    m["event_type"] = static_cast<uint32_t>(ev.m_type);
    return Post(std::move(m), false);
}
