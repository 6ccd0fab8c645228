// The worker's error handling as one table of results: the action of every code (0 to -23,
// and the codes outside the table), what reaches the Python listener on the user-interface
// port, and the counters; then the counter sequences (ERR_SYS in a row, the patch-error
// limit) and what clears the request cache; and the "recent_file" report of a finished event.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/core/server/connection-pool.h"
#include "client/core/session/ui-ipc.h"
#include "include/error-code.h"
#include "tests/client/core/ui_listener_fixture.h"
#include "tests/client/core/worker_fixture.h"

namespace {

using wtest::MakeEvent;
using wtest::SessionFiles;
using wtest::WorkerProbe;

// ExpectedLines gets a code as the unsigned 64-bit number with the same bits: widening to int64_t
// first keeps the sign, so -1 becomes 18446744073709551615. A direct cast to a 32-bit unsigned
// type would give 4294967295 instead.
std::string U64(int code) { return std::to_string(static_cast<uint64_t>(static_cast<int64_t>(code))); }

// What the listener printed up to the marker report, which every case sends last.
std::vector<std::string> ReportsUntilMarker(uitest::UIListener& ui, const std::string& marker) {
    std::vector<std::string> out;
    // An empty line or the marker ends the reading, and neither goes into the result. The bound of
    // five keeps a run of unexpected lines from holding the test here.
    for (int i = 0; i < 5; ++i) {
        std::string line = ui.Next();
        if (line.empty() || line == marker) break;
        out.push_back(line);
    }
    return out;
}

// Each test gets a listener of its own and a connection pool in the global g_pool. The ids set
// here return in the expected reports: connection 7 from the pool, session 5 and "/dir/f.txt" from
// the event that Prepare gives the worker.
class WorkerErrorHandling : public ::testing::Test {
protected:
    void SetUp() override {
        ConnectionInfo info;
        info.conn_id = 7;
        pool = new ConnectionPool(info, ProxyInfo{}, TunnelInfo{}, 1);
        g_pool.store(pool);
        UI_IPC::SetUIPort(ui.port);
    }
    void TearDown() override {
        // The global pointer is emptied before the pool is deleted, so g_pool at no time points to
        // freed memory.
        g_pool.store(nullptr);
        delete pool;
        UI_IPC::SetUIPort(UI_IPC::kDefaultUIPort);
    }
    void Prepare(WorkerProbe& w) {
        w.Prepare(s, MakeEvent(5, "/dir/f.txt", Event::EV_MODIFY));
    }

    SessionFiles s;
    uitest::UIListener ui;
    ConnectionPool* pool = nullptr;
};

TEST_F(WorkerErrorHandling, TableOfCodes) {
    // Which id a report carries: the session's, the connection's, or the session's together with
    // the file's path.
    enum Report { kNone, kSession, kConnection, kFile };
    struct Case {
        int code;
        // The action expected from HandleError; -1 stands for a code that has none, which also
        // means that both counters stay as they were.
        int action;
        Report report;
    } cases[] = {
        {ERR_OK, ACTION_DONE, kNone},
        {ERR_INT, ACTION_RETURN_EVENT, kNone},
        {ERR_IO, ACTION_RETRY, kNone},
        {ERR_SYS, ACTION_RETRY, kNone},
        {ERR_INVAL, -1, kNone},
        {ERR_PROTO, -1, kNone},
        {ERR_AUTH, ACTION_RETURN_EVENT, kConnection},
        {ERR_SERVER, ACTION_RETRY, kNone},
        {ERR_CONFLICT, -1, kNone},
        {ERR_TIMEOUT, ACTION_RETRY, kNone},
        {ERR_VERSION, ACTION_RETURN_EVENT, kConnection},
        {ERR_NOENT, -1, kNone},
        {ERR_USER, -1, kNone},
        {ERR_PASSWORD, -1, kNone},
        {ERR_NAXDISABLE, ACTION_RETURN_EVENT, kSession},
        {ERR_QUOTA, ACTION_RETURN_EVENT, kSession},
        {ERR_DISKFULL, ACTION_RETURN_EVENT, kSession},
        {ERR_SYNCFOLDER_MISS, -1, kNone},
        {ERR_VIEW, ACTION_RETURN_EVENT, kSession},
        {ERR_PERMISS, ACTION_RETURN_EVENT, kSession},
        {ERR_VIEW_PATH, -1, kNone},
        {ERR_CH_CONNECTION_ABORT, ACTION_RETRY, kNone},
        {ERR_LOCAL_DISKFULL, ACTION_RETURN_EVENT, kSession},
        {ERR_LOCKED_FILE, ACTION_RETURN_EVENT, kFile},
        {1, -1, kNone},
        {ERR_MAX, -1, kNone},
    };
    // One entry per case, in the order of the cases, so that expected[i] belongs to cases[i].
    // Cases without a report add "{}" only to hold their place.
    std::vector<std::string> maps;
    for (const Case& c : cases) {
        switch (c.report) {
        case kSession:
            maps.push_back(R"({"notify": "error", "session_id": 5, "error_type": )" + U64(c.code) + "}");
            break;
        case kConnection:
            maps.push_back(R"({"notify": "error", "connection_id": 7, "error_type": )" + U64(c.code) + "}");
            break;
        case kFile:
            maps.push_back(R"({"notify": "locked_file", "session_id": 5, "path": "/dir/f.txt", "is_dir": 0, )"
                           R"("error": {"reason": "file locked", "code": )" + U64(c.code) + "}}");
            break;
        case kNone:
            maps.push_back("{}");
            break;
        }
    }
    // The marker comes last, and its session 999 appears in no case, so it can't be taken for a
    // report under test.
    maps.push_back(R"({"notify": "error", "session_id": 999, "error_type": 0})");
    const std::vector<std::string> expected = uitest::ExpectedLines(maps);
    // The tests below index expected by case and take its last line as the marker; a missing line
    // would shift every comparison after it.
    ASSERT_EQ(expected.size(), maps.size());
    const std::string marker = expected.back();

    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.code);
        WorkerProbe w;
        Prepare(w);
        // Both counters start above zero, so a reset can be told from a counter left alone. They
        // also stay below their limits: ERR_SYS takes 2 to 3, which is still a retry, and one
        // patch error changes nothing.
        w.sys_err_count = 2;
        w.patch_err_count = 1;
        EXPECT_EQ(w.HandleError(c.code), c.action);
        // Sent after HandleError, so whatever the listener prints before the marker came from this
        // case. A case with no report thus ends on the marker.
        UI_IPC::ReportSessionErrorToUI(999, 0);
        std::vector<std::string> got = ReportsUntilMarker(ui, marker);
        if (c.report == kNone) {
            EXPECT_TRUE(got.empty()) << got[0];
        } else {
            // Must be an ASSERT, since got[0] is read next.
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], expected[i]);
        }
        // Codes without an action leave the counters; ERR_SYS counts; the others reset both.
        const bool untouched = c.action < 0;
        EXPECT_EQ(w.sys_err_count, untouched ? 2 : c.code == ERR_SYS ? 3 : 0);
        EXPECT_EQ(w.patch_err_count, untouched || c.code == ERR_SYS ? 1u : 0u);
    }
}

TEST_F(WorkerErrorHandling, SystemErrorsInARowHandTheEventBack) {
    WorkerProbe w;
    Prepare(w);
    // The count goes 1, 2, 3 with a retry each time; the fourth error in a row hands the event
    // back. The fifth is a retry again, so the count has started over.
    const int expected[] = {ACTION_RETRY, ACTION_RETRY, ACTION_RETRY, ACTION_RETURN_EVENT,
                            ACTION_RETRY};
    for (int a : expected) EXPECT_EQ(w.HandleError(ERR_SYS), a);
    // Any other result starts the count again.
    EXPECT_EQ(w.HandleError(ERR_SYS), ACTION_RETRY);
    // Two ERR_SYS have been counted by now, the fifth of the loop and the one above; ERR_IO is
    // retried as well but takes the count back to 0.
    EXPECT_EQ(w.HandleError(ERR_IO), ACTION_RETRY);
    EXPECT_EQ(w.sys_err_count, 0);
}

TEST_F(WorkerErrorHandling, PatchErrorLimitFetchesWholeOnceThenEndsTheEvent) {
    WorkerProbe w;
    Prepare(w);
    // Two failed patches: an ordinary retry.
    w.patch_err_count = 2;
    EXPECT_EQ(w.HandleError(ERR_SYS), ACTION_RETRY);
    EXPECT_EQ(w.patch_err_count, 2u);
    // A third: retried once more, for the version whole.
    w.patch_err_count = 3;
    EXPECT_EQ(w.HandleError(ERR_SYS), ACTION_RETRY);
    // From here the counter holds the mark kWholeFetch in place of a number of failures; one more
    // failed check is then kWholeFetch + 1.
    EXPECT_EQ(w.patch_err_count, Worker::kWholeFetch);
    // That attempt failing for another reason: an ordinary retry, still whole.
    EXPECT_EQ(w.HandleError(ERR_SYS), ACTION_RETRY);
    EXPECT_EQ(w.patch_err_count, Worker::kWholeFetch);
    // Its content failing the check too: the event is finished and the count starts again.
    w.sys_err_count = 3;
    // With sys_err_count at 3, this ERR_SYS is the fourth in a row and would by itself return the
    // event. ACTION_DONE shows that the patch limit decides first.
    w.patch_err_count = Worker::kWholeFetch + 1;
    EXPECT_EQ(w.HandleError(ERR_SYS), ACTION_DONE);
    EXPECT_EQ(w.patch_err_count, 0u);
}

// The cache under test has three parts: a partial file named by the cached response, a signature
// file, and the resume token in the cached request. An error either clears all three or leaves all
// three.
TEST_F(WorkerErrorHandling, DiskFullAndSystemErrorsClearTheCache) {
    struct Case {
        int code;
        bool cleared;
    } cases[] = {{ERR_LOCAL_DISKFULL, true}, {ERR_SYS, true}, {ERR_IO, false}, {ERR_SERVER, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        WorkerProbe w;
        Prepare(w);
        const std::string partial = s.local + "/.VellamorWorkingDirectory/partial";
        const std::string sig = s.local + "/.VellamorWorkingDirectory/new.sig";
        testsupport::WriteFile(partial, "x");
        testsupport::WriteFile(sig, "s");
        // The response refers to the partial file by path; the length matches the one byte written
        // above.
        PObject::binary_type b;
        b.path = partial.c_str();
        b.length = 1;
        w.cached_response["file"]["data"] = b;
        w.cached_request["_resume_token"] = "tok";
        w.upload_sign_file = sig.c_str();
        w.HandleError(c.code);
        EXPECT_EQ(testsupport::PathExists(partial), !c.cleared);
        EXPECT_EQ(testsupport::PathExists(sig), !c.cleared);
        EXPECT_EQ(w.cached_request.hasMember("_resume_token"), !c.cleared);
        w.ClearCache();
    }
}

// The prepared event is EV_MODIFY in every case, yet the remove types must report event_type 2:
// the number follows the argument of NotifyEvent, not the worker's event. Server and client
// changes of the same kind give the same report.
TEST_F(WorkerErrorHandling, RecentFileReport) {
    struct Case {
        Worker::NotifyEventType type;
        const char* map;  // "" for none
    } cases[] = {
        {Worker::NOTIFY_NONE, ""},
        {Worker::NOTIFY_FILTERED, ""},
        {Worker::NOTIFY_SERVER_MODIFY, R"({"notify": "recent_file", "session_id": 5, "path": "/dir/f.txt", "is_dir": 0, "event_type": 3})"},
        {Worker::NOTIFY_SERVER_REMOVE, R"({"notify": "recent_file", "session_id": 5, "path": "/dir/f.txt", "is_dir": 0, "event_type": 2})"},
        {Worker::NOTIFY_CLIENT_MODIFY, R"({"notify": "recent_file", "session_id": 5, "path": "/dir/f.txt", "is_dir": 0, "event_type": 3})"},
        {Worker::NOTIFY_CLIENT_REMOVE, R"({"notify": "recent_file", "session_id": 5, "path": "/dir/f.txt", "is_dir": 0, "event_type": 2})"},
    };
    std::vector<std::string> maps;
    for (const Case& c : cases) maps.push_back(*c.map ? c.map : "{}");
    maps.push_back(R"({"notify": "error", "session_id": 999, "error_type": 0})");
    const std::vector<std::string> expected = uitest::ExpectedLines(maps);
    ASSERT_EQ(expected.size(), maps.size());
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        SCOPED_TRACE(i);
        WorkerProbe w;
        Prepare(w);
        // The result is 0 for the types that report nothing, too.
        EXPECT_EQ(w.NotifyEvent(cases[i].type), 0);
        UI_IPC::ReportSessionErrorToUI(999, 0);
        std::vector<std::string> got = ReportsUntilMarker(ui, expected.back());
        if (*cases[i].map) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], expected[i]);
        } else {
            EXPECT_TRUE(got.empty());
        }
    }
}

}  // namespace
