// UI_IPC: the daemon's notifications to the user interface. Each report is one map in the
// stream encoding, sent on a TCP connection of its own to 127.0.0.1 at the user interface's
// notification port: connect, write, close; no answer is read, nothing is retried or queued.
//
//   {"notify": "error", "connection_id", "error_type"}        ReportConnectionErrorToUI
//   {"notify": "error", "session_id", "error_type"}           ReportSessionErrorToUI
//   {"notify": "locked_file", "session_id", "path", "is_dir",
//    "error": {"reason": "file locked", "code"}}              ReportFileLockedEventToUI
//   {"notify": "recent_file", "session_id", "path", "is_dir", "event_type"}
//   {"notify": "syncing_file", "session_id", "path", "is_dir", "event_type"}
//
// Integers are unsigned 64-bit on the wire; a signed int argument is sign-extended (-3 travels
// as 2^64 - 3); "is_dir" is the integer 1 or 0.
//
// Blocking: a connect never waits longer than kConnectTimeoutMs; a user interface that does
// not accept (its queue full) then costs one such wait, after which every report fails at once
// for kHoldOffMs. A refused connect (nothing listening) fails at once and starts no hold-off.
//
// The sending queue: once StartQueue has run (the daemon does so at start), a report only
// queues its map and returns, and one sender thread sends the maps in the order they were
// queued, each on a connection of its own as above. So the event manager, which reports while
// it holds its lock, and the workers never wait for the user interface, and the sender can
// wait for it: a map the user interface does not accept in time is offered again (no hold-off)
// until it is taken or fails otherwise. A queue that holds kQueueLimit maps drops further
// reports, counted in one ERROR line a second at most. StopQueue tries each map still queued once, within the hold-off
// rules, and ends the thread. Without the queue a report sends at once.
//
// Only a listener that belongs to the daemon's own user is sent to (client/core/session/ipc.h);
// a port bound by another user gets nothing, as if nobody listened.
//
// Thread-safety: the reports share nothing but the port and the hold-off, both atomic; any
// number of threads may report at the same time, each on its own connection.
// Results: 0 when the map was written (or queued), -1 otherwise (logged on "channel_ui_debug").
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/event.h"
#include "lib/channel.h"
#include "protocol/object.h"

class UI_IPC {
public:
    // The port the reports go to until the settings give theirs.
    static constexpr int kDefaultUIPort = 1024;
    // The longest a report waits for the user interface to accept its connection.
    static constexpr unsigned kConnectTimeoutMs = 100;
    // After a connect that timed out, reports fail at once for this long.
    static constexpr unsigned kHoldOffMs = 1000;
    // The most maps the sending queue holds.
    static constexpr size_t kQueueLimit = 8192;

    UI_IPC();

    // Starts the sender thread (nothing when it runs); from then on every report is queued.
    static void StartQueue();
    // Sends what is queued, ends the sender thread and goes back to sending at once.
    static void StopQueue();

    // The whole 64-bit connection id, as the status reply shows it.
    static int ReportConnectionErrorToUI(uint64_t connection_id, int error_type);
    static int ReportSessionErrorToUI(uint64_t session_id, int error_type);
    static int ReportFileLockedEventToUI(const Event& ev, int code);
    static int ReportFileEventToUI(const Event& ev);
    static int ReportFileSyncingEventToUI(const Event& ev);

    // The notification port (the settings' ui_port). Setting it also ends a hold-off: it
    // belonged to the user interface at the old port.
    static void SetUIPort(int port);
    static int GetUIPort();

private:
    // Queues v while the sender thread runs, else sends it at once.
    static int Post(PObject&& v, bool socket_kind);
    // Connects, sends v, closes. socket_kind picks the wording of a failed open's line.
    static int Send(const PObject& v, bool socket_kind);

    Channel m_channel;  // unused: every report builds a channel of its own
};
