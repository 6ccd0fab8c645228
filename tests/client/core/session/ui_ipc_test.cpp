// The notifications to the user interface, judged by the Python listener: the map each report
// sends and its exact bytes, and how a report fails when nobody listens, when the user
// interface accepts slowly and when it never accepts.
#include "client/core/session/ui-ipc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "include/error-code.h"
#include "lib/log.h"
#include "tests/client/core/ui_listener_fixture.h"
#include "tests/lib/channel_fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

Event MakeEvent(uint64_t sess, const char* path, Event::Type type, bool dir) {
    Event e;
    e.m_sess_id = sess;
    e.m_path = path;
    e.m_type = type;
    if (dir) e.setDir();
    return e;
}

class UIIPCTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, (m_dir / "log").c_str(), "", 2), 0);
    }
    void TearDown() override {
        Logger::Destroy();
        UI_IPC::SetUIPort(UI_IPC::kDefaultUIPort);
    }
    std::string Log() const { return testsupport::ReadFile(m_dir / "log"); }

private:
    testsupport::TempDir m_dir;
};

TEST_F(UIIPCTest, EachReportSendsItsMapInTheStreamEncoding) {
    struct Case {
        std::function<int()> report;
        std::string expected;  // the map the user interface expects, in JSON
    };
    const Event file = MakeEvent(7, "/a/b.txt", Event::EV_CREATE, false);
    const Event dir = MakeEvent(7, "/d", Event::EV_REMOVE, true);
    const Event modified = MakeEvent(7, "/a/b.txt", Event::EV_MODIFY, false);
    const Event wide = MakeEvent(UINT64_MAX, "/\xc3\xa9t\xc3\xa9/\xe2\x82\xac.txt", Event::EV_CREATE, false);
    const std::vector<Case> cases = {
        // Signed ints travel sign-extended to 64 bits.
        {[] { return UI_IPC::ReportConnectionErrorToUI(-1, ERR_TIMEOUT); },
         R"({"notify": "error", "connection_id": 18446744073709551615, "error_type": 18446744073709551607})"},
        {[] { return UI_IPC::ReportConnectionErrorToUI(42, ERR_OK); },
         R"({"notify": "error", "connection_id": 42, "error_type": 0})"},
        {[] { return UI_IPC::ReportSessionErrorToUI(7, -3); },
         R"({"notify": "error", "session_id": 7, "error_type": 18446744073709551613})"},
        {[&] { return UI_IPC::ReportFileLockedEventToUI(file, ERR_LOCKED_FILE); },
         R"({"notify": "locked_file", "session_id": 7, "path": "/a/b.txt", "is_dir": 0,
             "error": {"reason": "file locked", "code": 18446744073709551593}})"},
        {[&] { return UI_IPC::ReportFileLockedEventToUI(dir, ERR_LOCKED_FILE); },
         R"({"notify": "locked_file", "session_id": 7, "path": "/d", "is_dir": 1,
             "error": {"reason": "file locked", "code": 18446744073709551593}})"},
        {[&] { return UI_IPC::ReportFileEventToUI(modified); },
         R"({"notify": "recent_file", "session_id": 7, "path": "/a/b.txt", "is_dir": 0, "event_type": 3})"},
        {[&] { return UI_IPC::ReportFileSyncingEventToUI(file); },
         R"({"notify": "syncing_file", "session_id": 7, "path": "/a/b.txt", "is_dir": 0, "event_type": 1})"},
        {[&] { return UI_IPC::ReportFileSyncingEventToUI(dir); },
         R"({"notify": "syncing_file", "session_id": 7, "path": "/d", "is_dir": 1, "event_type": 2})"},
        // All 64 bits of the session id, and UTF-8 names byte for byte.
        {[&] { return UI_IPC::ReportFileSyncingEventToUI(wide); },
         R"({"notify": "syncing_file", "session_id": 18446744073709551615,
             "path": "/\u00e9t\u00e9/\u20ac.txt", "is_dir": 0, "event_type": 1})"},
    };
    std::vector<std::string> maps;
    for (const Case& c : cases) maps.push_back(c.expected);
    // JSON texts may span lines here; the helper wants one per line.
    for (std::string& m : maps) {
        for (char& ch : m) {
            if (ch == '\n') ch = ' ';
        }
    }
    std::vector<std::string> expected = uitest::ExpectedLines(maps);
    ASSERT_EQ(expected.size(), cases.size());

    uitest::UIListener ui;
    UI_IPC::SetUIPort(ui.port);
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].report(), 0) << i;
        EXPECT_EQ(ui.Next(), expected[i]) << i;
    }
    EXPECT_EQ(Log().find("ui-ipc"), std::string::npos) << Log();
}

// A port where nothing listens refuses at once: the report fails with its line, no hold-off
// follows, and a user interface that starts listening there is reached at once.
TEST_F(UIIPCTest, RefusedConnectFailsAtOnceWithoutHoldOff) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    UI_IPC::SetUIPort(ntohs(a.sin_port));

    const Event ev = MakeEvent(1, "/x", Event::EV_MODIFY, false);
    Clock::time_point t = Clock::now();
    EXPECT_EQ(UI_IPC::ReportFileSyncingEventToUI(ev), -1);
    EXPECT_EQ(UI_IPC::ReportSessionErrorToUI(1, ERR_IO), -1);
    EXPECT_LT(MsSince(t), 80.0);
    std::string log = Log();
    EXPECT_NE(log.find("[ERROR] ui-ipc("), std::string::npos) << log;
    EXPECT_NE(log.find("): Open ui channel failed\n"), std::string::npos) << log;
    EXPECT_NE(log.find("): Open ui socket failed\n"), std::string::npos) << log;

    ASSERT_EQ(listen(fd, 4), 0);
    EXPECT_EQ(UI_IPC::ReportFileSyncingEventToUI(ev), 0);
    int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(conn, 0);
    if (conn >= 0) close(conn);
    close(fd);
}

// A user interface that accepts slowly still gets every report, and the reports do not wait
// for its accepts: the kernel completes the connections, and the close does not linger.
TEST_F(UIIPCTest, SlowAcceptDoesNotHoldReports) {
    uitest::UIListener ui("slow", 0.3);
    UI_IPC::SetUIPort(ui.port);
    Clock::time_point t = Clock::now();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(UI_IPC::ReportFileSyncingEventToUI(MakeEvent(1, "/s", Event::EV_CREATE, false)), 0);
    }
    EXPECT_LT(MsSince(t), 90.0);
    // The channel closed before the user interface accepted; the map still arrives whole.
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(ui.Next().find("\"notify\": \"syncing_file\""), std::string::npos) << i;
    }
}

// A user interface whose accept queue is full: one report waits the connect time-out, then
// reports fail at once for the hold-off, then one tries again. Another port ends it at once.
TEST_F(UIIPCTest, NeverAcceptingUICostsOneTimeOutPerHoldOff) {
    uitest::UIListener stuck("never");
    UI_IPC::SetUIPort(stuck.port);
    const Event ev = MakeEvent(1, "/n", Event::EV_CREATE, false);

    // The kernel completes a few connections into the queue; then connects hang.
    double first = 0;
    int attempts = 0;
    for (; attempts < 16; ++attempts) {
        Clock::time_point t = Clock::now();
        int r = UI_IPC::ReportFileSyncingEventToUI(ev);
        first = MsSince(t);
        if (r != 0) break;
    }
    ASSERT_LT(attempts, 16) << "the queue never filled";
    Clock::time_point timed_out = Clock::now();
    EXPECT_GE(first, 90.0);
    EXPECT_LT(first, 600.0);

    Clock::time_point t = Clock::now();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(UI_IPC::ReportFileSyncingEventToUI(ev), -1);
    EXPECT_LT(MsSince(t), 50.0);

    std::this_thread::sleep_until(timed_out + std::chrono::milliseconds(UI_IPC::kHoldOffMs + 50));
    t = Clock::now();
    EXPECT_EQ(UI_IPC::ReportFileSyncingEventToUI(ev), -1);
    EXPECT_GE(MsSince(t), 90.0);

    uitest::UIListener ui;
    UI_IPC::SetUIPort(ui.port);
    EXPECT_EQ(UI_IPC::ReportFileSyncingEventToUI(ev), 0);
    EXPECT_NE(ui.Next(), "");
}

// Reports from several threads at once each arrive whole, on a connection of their own.
TEST_F(UIIPCTest, ConcurrentReportsArriveOnSeparateConnections) {
    uitest::UIListener ui;
    UI_IPC::SetUIPort(ui.port);
    constexpr int kThreads = 4, kEach = 5;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                std::string path = "/t" + std::to_string(t) + "/f" + std::to_string(i);
                EXPECT_EQ(UI_IPC::ReportFileSyncingEventToUI(
                              MakeEvent(9, path.c_str(), Event::EV_MODIFY, false)),
                          0);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    std::set<std::string> seen;
    for (int i = 0; i < kThreads * kEach; ++i) {
        std::string line = ui.Next();
        ASSERT_NE(line, "") << i;
        EXPECT_EQ(line.find("\"error\""), std::string::npos) << line;
        size_t p = line.find("\"path\": \"");
        ASSERT_NE(p, std::string::npos) << line;
        seen.insert(line.substr(p + 9, line.find('"', p + 9) - p - 9));
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

// With the sending queue a report returns at once, whatever the user interface does: the
// event manager reports under its lock. The maps still arrive, in the order reported, and
// StopQueue sends what is still queued before it returns.
TEST_F(UIIPCTest, QueuedReportsReturnAtOnceAndArriveInOrder) {
    struct QueueGuard {
        QueueGuard() { UI_IPC::StartQueue(); }
        ~QueueGuard() { UI_IPC::StopQueue(); }
    };
    {
        uitest::UIListener stuck("never");
        UI_IPC::SetUIPort(stuck.port);
        QueueGuard queue;
        const Event ev = MakeEvent(1, "/n", Event::EV_CREATE, false);
        Clock::time_point t = Clock::now();
        for (int i = 0; i < 20; ++i) EXPECT_EQ(UI_IPC::ReportFileSyncingEventToUI(ev), 0);
        EXPECT_LT(MsSince(t), 50.0);
    }
    uitest::UIListener ui;
    UI_IPC::SetUIPort(ui.port);
    constexpr int kReports = 30;
    {
        QueueGuard queue;
        for (int i = 0; i < kReports; ++i) {
            const std::string path = "/q/" + std::to_string(i);
            EXPECT_EQ(
                UI_IPC::ReportFileEventToUI(MakeEvent(3, path.c_str(), Event::EV_MODIFY, false)),
                0);
        }
    }
    for (int i = 0; i < kReports; ++i) {
        const std::string line = ui.Next();
        EXPECT_NE(line.find("\"path\": \"/q/" + std::to_string(i) + "\""), std::string::npos)
            << i << ": " << line;
    }
    // Stopped, the reports send at once again and say when they fail.
    UI_IPC::SetUIPort(1);
    EXPECT_EQ(UI_IPC::ReportSessionErrorToUI(1, ERR_IO), -1);
}

// A user interface that accepts slowly, its short queue full: the sender offers each map again
// until it is taken, so every one arrives, in order, where reports sent at once would be
// dropped during the hold-off.
TEST_F(UIIPCTest, QueuedReportsWaitForASlowUserInterface) {
    uitest::UIListener slow("slow", 0.15, 1);
    UI_IPC::SetUIPort(slow.port);
    UI_IPC::StartQueue();
    constexpr int kReports = 12;
    for (int i = 0; i < kReports; ++i) {
        const std::string path = "/slow/" + std::to_string(i);
        EXPECT_EQ(
            UI_IPC::ReportFileSyncingEventToUI(MakeEvent(2, path.c_str(), Event::EV_CREATE, false)),
            0);
    }
    for (int i = 0; i < kReports; ++i) {
        const std::string line = slow.Next(10000);
        EXPECT_NE(line.find("\"path\": \"/slow/" + std::to_string(i) + "\""), std::string::npos)
            << i << ": " << line;
    }
    UI_IPC::StopQueue();
    EXPECT_EQ(Log().find("Open ui channel failed"), std::string::npos) << Log();
}

// A user interface that never accepts while thousands of changes are reported: the queue
// fills and the reports beyond it are dropped, counted in one line a second at most (one per
// drop flooded the log with hundreds a second); the counts add up to every drop.
TEST_F(UIIPCTest, DroppedReportsAreCountedOnceASecond) {
    uitest::UIListener stuck("never");
    UI_IPC::SetUIPort(stuck.port);
    UI_IPC::StartQueue();
    const Event ev = MakeEvent(1, "/full", Event::EV_CREATE, false);
    size_t dropped = 0;
    for (size_t i = 0; i < UI_IPC::kQueueLimit + 64; ++i) {
        if (UI_IPC::ReportFileSyncingEventToUI(ev) != 0) ++dropped;
    }
    const Clock::time_point burst = Clock::now();
    while (MsSince(burst) < 2500) {
        if (UI_IPC::ReportFileSyncingEventToUI(ev) != 0) ++dropped;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double seconds = MsSince(burst) / 1000;
    UI_IPC::StopQueue();
    ASSERT_GT(dropped, 100u);
    const std::string log = Log();
    const std::string tail = " notifications dropped, the sending queue was full\n";
    size_t lines = 0, counted = 0;
    for (size_t at = log.find(tail); at != std::string::npos; at = log.find(tail, at + 1)) {
        const size_t start = log.rfind(": ", at) + 2;
        counted += std::stoul(log.substr(start, at - start));
        ++lines;
    }
    EXPECT_EQ(counted, dropped);
    // The first drop at once, then one a second, and what is left at the stop.
    EXPECT_LE(lines, static_cast<size_t>(seconds) + 3) << lines << " lines in " << seconds << " s";
    EXPECT_GE(lines, 2u);
}

}  // namespace
