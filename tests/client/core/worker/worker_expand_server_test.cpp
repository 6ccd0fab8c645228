// Rescans end to end with the reference storage server: the events a rescan queues are taken
// from the real event manager and carried out by the worker's own operations.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "client/event-manager.h"
#include "tests/client/core/event_manager_fixture.h"
#include "tests/client/core/worker/download_fixture.h"

namespace {

class RescanServerTest : public dltest::DownloadTest {
protected:
    void SetUp() override {
        s.Register();
        EventManager::getInstance().Clear();
    }
    void TearDown() override { EventManager::getInstance().Clear(); }

    int RescanRoot(bool merge) {
        w.Prepare(s, wtest::MakeEvent(5, "/", Event::EV_CREATE,
                                      Event::F_DIR | Event::F_EXPAND | Event::F_RESCAN |
                                          (merge ? uint32_t{Event::F_MERGE} : 0u)));
        return w.Rescan();
    }
    // The one event the manager holds for the session (EV_EMPTY when there is none or more).
    Event TakeOnly() {
        emtest::FakeWorker fw;
        Event e, extra;
        if (EventManager::getInstance().PullEvent(&fw, e) != 0) return Event();
        EventManager::getInstance().DoneEvent(&fw, e);
        if (EventManager::getInstance().PullEvent(&fw, extra) == 0) return Event();
        return e;
    }
};

// A file deleted while nothing ran comes back from the server on a merging rescan (the forced
// download it queues, carried out by DownloadRemote); a plain rescan queues its remove, which
// RemoveRemote sends to the server.
TEST_F(RescanServerTest, DeletedFileComesBackOnAMergingRescanAndIsRemovedByAPlainOne) {
    const std::string bytes = dltest::Content(30000, 3);
    const dltest::Version v = Put("/a.txt", bytes);
    ASSERT_EQ(Converge(Ev("/a.txt", v)), 0);
    ASSERT_EQ(testsupport::ReadFile(Local("/a.txt")), bytes);

    // Unchanged: nothing to do.
    ASSERT_EQ(RescanRoot(true), 0);
    EXPECT_EQ(TakeOnly().m_type, Event::EV_EMPTY);

    ASSERT_EQ(unlink(Local("/a.txt").c_str()), 0);
    ASSERT_EQ(RescanRoot(true), 0);
    const Event forced = TakeOnly();
    ASSERT_EQ(forced.m_path, "/a.txt");
    ASSERT_EQ(forced.m_sync_id, Event::FORCED_SYNC_ID);
    ASSERT_EQ(Converge(forced), 0);
    EXPECT_EQ(testsupport::ReadFile(Local("/a.txt")), bytes);
    EXPECT_EQ(Requests("/a.txt").size(), 2u);  // the first download and the one that restored it

    ASSERT_EQ(unlink(Local("/a.txt").c_str()), 0);
    ASSERT_EQ(RescanRoot(false), 0);
    const Event remove = TakeOnly();
    EXPECT_EQ(remove.m_path, "/a.txt");
    EXPECT_EQ(remove.m_type, Event::EV_REMOVE);
    EXPECT_TRUE(remove.isLocalEvent());
    w.Prepare(s, remove);
    ASSERT_EQ(w.RemoveRemote(), 0);
    const std::vector<std::string> sent = server.Requests("remove");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("\"path\": \"/a.txt\""), std::string::npos) << sent[0];
    EXPECT_EQ(Row("/a.txt", "path"), "");
}

}  // namespace
