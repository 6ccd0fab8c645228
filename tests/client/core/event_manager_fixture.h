// Shared pieces of the event manager tests: a worker that counts its aborts, read-only views of
// the manager's state, and a fixture with two registered sessions, a real file-status database
// read back with the sqlite3 CLI, and the log captured in a file.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include "client/core/session/registry.h"
#include "client/core/session/ui-ipc.h"
#include "client/event-manager.h"
#include "client/task.h"
#include "lib/file-status-db.h"
#include "lib/log.h"
#include "tests/client/event_list2_fixture.h"
#include "tests/support/temp_dir.h"

// Read-only views of the manager, for the checks of these tests only.
struct EventManagerTestAccess {
    static size_t Workers() {
        EventManager& m = EventManager::getInstance();
        std::lock_guard<std::mutex> guard(m.m_lock);
        return m.registry.size();
    }
    static size_t Queued() {
        EventManager& m = EventManager::getInstance();
        std::lock_guard<std::mutex> guard(m.m_lock);
        return m.ready_queue.size();
    }
    // The tree invariants of every pool ("" when all hold).
    static std::string CheckTrees() {
        EventManager& m = EventManager::getInstance();
        std::lock_guard<std::mutex> guard(m.m_lock);
        std::string err;
        for (auto& [id, pool] : m.pool_index) err += EventList2TestAccess::Check(pool->event_tree);
        return err;
    }
};

namespace emtest {

class FakeWorker : public Task {
public:
    FakeWorker() : Task(nullptr, nullptr) {}
    int SetAbort(bool abort) override {
        if (abort) ++aborts;
        return 0;
    }
    std::atomic<int> aborts{0};
};

inline Event Ev(uint64_t sess, Event::Type type, const std::string& path, uint32_t mode = 0,
                const std::string& tag = "") {
    Event e;
    e.m_sess_id = sess;
    e.m_type = type;
    e.m_path = path.c_str();
    e.m_mode = mode;
    e.m_data_hash = tag.c_str();
    return e;
}

class EventManagerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The manager's INFO lines (aborts) too; its DEBUG lines would only slow the tests.
        testsupport::WriteFile(m_dir / "levels", "event_mgr_debug = 6\n");
        ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, Log_path().c_str(),
                                     (m_dir / "levels").c_str(), 2),
                  0);
        ASSERT_EQ(FileStatusDB::initialize(Db().c_str()), 0);
        Registry::getInstance().Clear();  // the first use installs the manager's hooks
        Mgr().Clear();
        Register(1);
        Register(2);
    }
    void TearDown() override {
        Mgr().Clear();
        Registry::getInstance().Clear();
        FileStatusDB::destroy();
        Logger::Destroy();
        UI_IPC::SetUIPort(UI_IPC::kDefaultUIPort);
    }

    static EventManager& Mgr() { return EventManager::getInstance(); }

    void Register(uint64_t id) {
        Registry::Entry e;
        e.sess_id = id;
        e.local_path = Folder(id).c_str();
        Registry::getInstance().Set(e);
    }
    std::string Folder(uint64_t id) const { return m_dir / ("s" + std::to_string(id)); }
    std::string Db() const { return m_dir / "fstat.sqlite"; }
    std::string Log_path() const { return m_dir / "log"; }
    std::string Log() const { return testsupport::ReadFile(Log_path()); }

    // "path|fileType|syncStatus" of every status row, as the sqlite3 shell reads the file.
    std::string Rows() const {
        testsupport::TempDir tmp;
        testsupport::WriteFile(tmp / "q.sql",
                               "select path || '|' || fileType || '|' || syncStatus from fstatinfo "
                               "order by path;\n");
        std::string out;
        int rc = testsupport::RunCommand("sqlite3 -batch " + Db() + " < " + (tmp / "q.sql") + " 2>&1",
                                         &out);
        EXPECT_EQ(rc, 0) << out;
        return out;
    }

private:
    testsupport::TempDir m_dir;
};

}  // namespace emtest
