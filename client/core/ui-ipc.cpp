#include "client/core/ui-ipc.h"

#include <sys/socket.h>


#include <atomic>
#include <chrono>

#include "client/core/ipc.h"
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
// which would cost a delayed acknowledgement, 40 ms or more, per report.
class NotifyChannel : public Channel {
public:
    NotifyChannel() : Channel(0x14000) {}
    void NoLinger() {
        linger l{0, 0};
        setsockopt(GetFd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
};

// The members the three file notifications share.
PObject FileMap(const char* notify, const Event& ev) {
    PObject m;
    m["notify"] = notify;
    m["session_id"] = ev.m_sess_id;
    m["path"] = ev.m_path;
    m["is_dir"] = ev.isDir();
    return m;
}

}  // namespace

UI_IPC::UI_IPC() : m_channel(0x14000) {}

void UI_IPC::SetUIPort(int port) {
    g_ui_port.store(port);
    g_hold_off_until.store(0);
}

int UI_IPC::GetUIPort() { return g_ui_port.load(); }

int UI_IPC::Send(const PObject& v, bool socket_kind) {
    if (NowMs() < g_hold_off_until.load()) {
        LogOpenFailed(socket_kind);
        return -1;
    }
    // Whoever binds the port first would read every notification: only a listener of the
    // daemon's own user gets them.
    if (!ListenerIsOurs(GetUIPort(), "channel_ui_debug", "the notification")) {
        LogOpenFailed(socket_kind);
        return -1;
    }
    NotifyChannel ch;
    ch.SetConnectTimeoutMs(kConnectTimeoutMs);
    const int64_t start = NowMs();
    if (ch.Open("127.0.0.1", GetUIPort()) != 0) {
        // A refused connect returns at once; one that used up the time-out met a user
        // interface that does not accept, and the next ones would wait as long.
        if (NowMs() - start >= static_cast<int64_t>(kConnectTimeoutMs)) {
            g_hold_off_until.store(NowMs() + kHoldOffMs);
        }
        LogOpenFailed(socket_kind);
        return -1;
    }
    ch.NoLinger();
    PStream stream;
    if (stream.Send(ch, v) != 0) {
        VLOG(Logger::L_ERR, Comp(), "[ERROR] ui-ipc(%d): send req failed\n");
        ch.Close();
        return -1;
    }
    ch.Close();
    return 0;
}

int UI_IPC::ReportConnectionErrorToUI(uint64_t connection_id, int error_type) {
    PObject m;
    m["notify"] = "error";
    m["connection_id"] = connection_id;
    m["error_type"] = error_type;
    return Send(m, true);
}

int UI_IPC::ReportSessionErrorToUI(uint64_t session_id, int error_type) {
    PObject m;
    m["notify"] = "error";
    m["session_id"] = session_id;
    m["error_type"] = error_type;
    return Send(m, true);
}

int UI_IPC::ReportFileLockedEventToUI(const Event& ev, int code) {
    PObject m = FileMap("locked_file", ev);
    m["error"]["reason"] = "file locked";
    m["error"]["code"] = code;
    return Send(m, false);
}

int UI_IPC::ReportFileEventToUI(const Event& ev) {
    PObject m = FileMap("recent_file", ev);
    m["event_type"] = static_cast<uint32_t>(ev.m_type);
    return Send(m, false);
}

int UI_IPC::ReportFileSyncingEventToUI(const Event& ev) {
    PObject m = FileMap("syncing_file", ev);
    m["event_type"] = static_cast<uint32_t>(ev.m_type);
    return Send(m, false);
}
