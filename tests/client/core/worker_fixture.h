// Fixtures of the worker tests: one session on disk (synchronised folder, working folder,
// configuration folder with its event database, session black and white lists) with the
// process-wide filter and file-status databases in the same temporary folder, and a worker
// whose protected members and operations the tests reach.
//
//   SessionFiles s;                      // folders, stores, the entry (not registered)
//   s.Register();                        // into Registry, paused or not
//   WorkerProbe w;  w.Prepare(s, ev);    // the context as the intake leaves it for ev
//   w.Script([&](Op op) { ... });        // the operations' results, in place of the real ones
//   fdbtest::Cli(s.event_db_path, "SELECT ...")   // read back with the sqlite3 shell
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "client/core/filter/filter-db.h"
#include "client/core/session/registry.h"
#include "client/core/worker/flusher.h"
#include "client/core/worker/worker.h"
#include "client/event-db.h"
#include "lib/black-list-v2.h"
#include "lib/file-status-db.h"
#include "lib/white-list-cpp.h"
#include "tests/client/core/filter_fixture.h"
#include "tests/support/temp_dir.h"

namespace wtest {

class SessionFiles {
public:
    // The session's folders go below `root` (a temporary folder when empty).
    explicit SessionFiles(uint64_t sess_id = 5, const std::string& black_rules = "",
                          const std::string& white = "*", const std::string& root = "")
        : m_root(root.empty() ? m_dir.path() : root) {
        local = m_root + "/local";
        config = m_root + "/config";
        mkdir(local.c_str(), 0700);
        mkdir((local + "/.VellamorWorkingDirectory").c_str(), 0700);
        mkdir(config.c_str(), 0700);
        mkdir((config + "/db").c_str(), 0700);
        mkdir((config + "/db/sign").c_str(), 0700);
        event_db_path = config + "/db/event-db.sqlite";
        filter_db_path = m_root + "/filter.db";
        fstat_db_path = m_root + "/fstat.db";
        EXPECT_EQ(FilterDB::getInstance()->initialize(filter_db_path.c_str()), 0);
        EXPECT_EQ(FileStatusDB::initialize(fstat_db_path.c_str()), 0);

        entry.sess_id = sess_id;
        entry.view_id = 1;
        entry.recursive = true;
        entry.local_path = local.c_str();
        entry.remote_path = "/";
        entry.config_path = config.c_str();
        entry.event_db = std::make_shared<FileEventDB>();
        EXPECT_EQ(entry.event_db->initialize(event_db_path.c_str()), 0);
        entry.black_list = std::make_shared<BlackList2>();
        entry.white_list = std::make_shared<WhiteListCpp>();
        SetRules(black_rules, white);
    }
    ~SessionFiles() {
        // The flusher's threads end here, as they do at the daemon's end: a round that ends
        // wakes the event manager, which the process's end destroys.
        Flusher::getInstance().Stop();
        Registry::getInstance().Clear(entry.sess_id);
        if (entry.event_db) entry.event_db->destroy();
        FilterDB::getInstance()->destroy();
        FileStatusDB::destroy();
        BlackList2::getInstance()->Clear();
    }

    // Loads the session's lists from rule texts ("" black rules: none).
    void SetRules(const std::string& black_rules, const std::string& white = "*") {
        testsupport::WriteFile(m_root + "/black.filter", black_rules.empty() ? "[Common]\n" : black_rules);
        EXPECT_EQ(entry.black_list->Load((m_root + "/black.filter").c_str()), 0);
        testsupport::WriteFile(m_root + "/white.filter", "[File]\nwhite_ext = \"" + white + "\"\n");
        EXPECT_EQ(entry.white_list->Load((m_root + "/white.filter").c_str()), 0);
    }
    // Loads the process-wide system list; the destructor clears it.
    void SetSystemRules(const std::string& rules) {
        testsupport::WriteFile(m_root + "/system.filter", rules);
        EXPECT_EQ(BlackList2::getInstance()->Load((m_root + "/system.filter").c_str()), 0);
    }
    void Register(bool paused = false) {
        entry.pause = paused;
        Registry::getInstance().Set(entry);
    }
    std::string Sql(const std::string& sql) const { return fdbtest::Cli(event_db_path, sql); }
    std::string FilterSql(const std::string& sql) const { return fdbtest::Cli(filter_db_path, sql); }
    std::string FstatSql(const std::string& sql) const { return fdbtest::Cli(fstat_db_path, sql); }
    std::string dir() const { return m_root; }

    Registry::Entry entry;
    std::string local, config, event_db_path, filter_db_path, fstat_db_path;

private:
    testsupport::TempDir m_dir;
    std::string m_root;
};

// A worker whose protected members the tests reach.
class WorkerProbe : public Worker {
public:
    using Op = Worker::Operation;
    using Task::SetState;
    using Task::Wait;
    using Worker::abort_flag;
    using Worker::CommitPending;
    using Worker::context;
    using Worker::notify_event_type;
    using Worker::patch_err_count;
    using Worker::PendingCommit;
    using Worker::running_workers;
    using Worker::PendingFor;
    using Worker::Submit;
    using Worker::sys_err_count;
    using Worker::trans_stream;
    using ServerRunner::ChannelFailed;

    void Script(OperationScript script) { ScriptOperations(std::move(script)); }

    // The context as the intake leaves it for `ev` of the session (entry copied, folders set,
    // the path's record loaded).
    void Prepare(const SessionFiles& s, const Event& ev) {
        context.current_event = ev;
        context.root_entry = s.entry;
        const ustring local = s.entry.local_path;
        context.working_directory = local + "/.VellamorWorkingDirectory";
        context.sign_directory = s.entry.config_path + "/db/sign";
        context.full_path = ev.m_path == "/" ? local : local + ev.m_path;
        LoadRecord();
    }
};

// Waits for cond, at most `limit`; whether it came true.
template <typename F>
bool WaitUntil(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(8000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline Event MakeEvent(uint64_t sess, const std::string& path, Event::Type type, uint32_t mode = 0,
                       uint64_t size = 0) {
    Event ev;
    ev.m_type = type;
    ev.m_mode = mode;
    ev.m_sess_id = sess;
    ev.m_path = path.c_str();
    ev.m_data_size = size;
    return ev;
}

}  // namespace wtest
