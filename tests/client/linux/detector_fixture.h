// The folder watcher's fixture: a running Detector, the real event manager and session
// registry, a real file-status database, event databases whose rows of synchronised items are
// written with the sqlite3 CLI, and the Python user-interface listener, whose "syncing_file"
// reports show every event the manager filed. A fake worker pulls what the manager hands out,
// to see the expands and rescans, which are not reported.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/core/session/registry.h"
#include "client/core/session/ui-ipc.h"
#include "client/event-db.h"
#include "client/event-manager.h"
#include "client/linux/detector-win2.h"
#include "lib/file-status-db.h"
#include "lib/log.h"
#include "tests/client/core/event_manager_fixture.h"
#include "tests/client/core/ui_listener_fixture.h"
#include "tests/support/fs_script.h"
#include "tests/support/temp_dir.h"

namespace dettest {

// The value of `"key": ` in a listener line: an integer, or a JSON string decoded.
inline std::string JsonField(const std::string& line, const std::string& key) {
    const std::string k = "\"" + key + "\": ";
    size_t p = line.find(k);
    if (p == std::string::npos) return "";
    p += k.size();
    if (line[p] != '"') {
        size_t end = line.find_first_of(",}", p);
        return line.substr(p, end - p);
    }
    std::string out;
    for (++p; p < line.size() && line[p] != '"'; ++p) {
        if (line[p] != '\\') {
            out += line[p];
            continue;
        }
        char c = line[++p];
        switch (c) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned v = std::stoul(line.substr(p + 1, 4), nullptr, 16);
                p += 4;
                if (v < 0x80) {
                    out += static_cast<char>(v);
                } else if (v < 0x800) {
                    out += static_cast<char>(0xC0 | (v >> 6));
                    out += static_cast<char>(0x80 | (v & 0x3F));
                } else {
                    out += static_cast<char>(0xE0 | (v >> 12));
                    out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (v & 0x3F));
                }
                break;
            }
            default: out += c; break;
        }
    }
    return out;
}

class DetectorFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The watcher's INFO and ERROR lines and the manager's WARNING about a bad name.
        testsupport::WriteFile(m_dir / "levels",
                               "detector_debug = 6\nevent_mgr_debug = 4\nchannel_ui_debug = 3\n");
        ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, (m_dir / "log").c_str(),
                                     (m_dir / "levels").c_str(), 2),
                  0);
        ASSERT_EQ(FileStatusDB::initialize((m_dir / "fstat.sqlite").c_str()), 0);
        Registry::getInstance().Clear();  // its first use installs the manager's hooks
        EventManager::getInstance().Clear();
        ASSERT_GT(m_ui.port, 0);
        UI_IPC::SetUIPort(m_ui.port);
        mkdir(Outside().c_str(), 0700);
        m_detector = std::make_unique<Detector>(nullptr);
        ASSERT_EQ(m_detector->Run(), 0);
    }
    void TearDown() override {
        m_detector->Stop();
        m_detector->Join();
        m_detector.reset();
        EventManager::getInstance().Clear();
        Registry::getInstance().Clear();
        FileStatusDB::destroy();
        Logger::Destroy();
        UI_IPC::SetUIPort(UI_IPC::kDefaultUIPort);
    }

    std::string Root(uint64_t id) const { return m_dir / ("s" + std::to_string(id)); }
    std::string Outside() const { return m_dir / "out"; }
    std::string EventDbPath(uint64_t id) const {
        return m_dir / ("c" + std::to_string(id) + "/db/event-db.sqlite");
    }
    std::string Log() const { return testsupport::ReadFile(m_dir / "log"); }

    // A synchronised folder with an event database, registered; `setup` runs before the watch.
    void AddSession(uint64_t id, const std::string& setup = "", bool watch = true) {
        mkdir(Root(id).c_str(), 0700);
        ASSERT_EQ(testsupport::RunCommand("mkdir -p " + fsscript::Quote(m_dir / ("c" + std::to_string(id) + "/db"))), 0);
        auto db = std::make_shared<FileEventDB>();
        ASSERT_EQ(db->initialize(EventDbPath(id).c_str()), 0);
        Registry::Entry e;
        e.sess_id = id;
        e.local_path = Root(id).c_str();
        e.config_path = (m_dir / ("c" + std::to_string(id))).c_str();
        e.event_db = db;
        Registry::getInstance().Set(e);
        ASSERT_EQ(Sh(setup, id), 0) << setup;
        if (watch) {
            ASSERT_EQ(m_detector->AddWatch(Root(id).c_str(), id), 0);
        }
    }
    void DropSession(uint64_t id) {
        m_detector->RemoveWatch(id);
        Registry::getInstance().Clear(id);
        EventManager::getInstance().ClearSession(id);
    }

    // The row of a synchronised item (path with its leading '/'; 1 = folder), as another
    // program would write it.
    void Row(uint64_t id, const std::string& path, int type) {
        std::string sql =
            "insert into eventinfo(fileType, isExist, syncID, maxSyncID, fileSize, fileModTime, "
            "fileCheckSum, baseName, path, updateClient) values(" +
            std::to_string(type) + ", 1, 5, 5, 0, 0, '', '" +
            path.substr(path.rfind('/') + 1) + "', '" + path.substr(1) + "', '')";
        std::string out;
        ASSERT_EQ(testsupport::RunCommand("sqlite3 -batch " + fsscript::Quote(EventDbPath(id)) +
                                              " " + fsscript::Quote(sql) + " 2>&1",
                                          &out),
                  0)
            << out;
    }

    int Sh(const std::string& script, uint64_t id = 1) {
        return fsscript::RunScript(script, Root(id), Outside());
    }

    // "type path" of every report until none came for quiet_ms ('/' after a folder's path);
    // with `sessions`, "id:type path". Repeats in a row count once unless `every`.
    std::vector<std::string> Reports(int quiet_ms = 400, bool sessions = false, bool every = false) {
        std::vector<std::string> out;
        for (;;) {
            std::string line = m_ui.Next(quiet_ms);
            if (line.empty()) break;
            if (JsonField(line, "notify") != "syncing_file") {
                ADD_FAILURE() << line;
                continue;
            }
            std::string s;
            if (sessions) s = JsonField(line, "session_id") + ":";
            s += JsonField(line, "event_type") + " " + JsonField(line, "path");
            if (JsonField(line, "is_dir") == "1") s += "/";
            if (every || out.empty() || out.back() != s) out.push_back(s);
        }
        return out;
    }

    // What the manager hands out, pulled and completed as a worker would: "E /path" for an
    // expand, "R /path" for a rescan, "type path" for a tree event.
    std::vector<std::string> Pull() {
        std::vector<std::string> out;
        EventManager& m = EventManager::getInstance();
        for (int idle = 0; idle < 3;) {
            Event ev;
            if (m.PullEvent(&m_worker, ev) != 0) {
                ++idle;
                continue;
            }
            idle = 0;
            for (;;) {
                std::string s = ev.isRescan()   ? "R "
                                : ev.isExpand() ? "E "
                                                : std::to_string(ev.m_type) + " ";
                out.push_back(s + ev.m_path.c_str_utf8());
                if (m.DoneEvent(&m_worker, ev) == 0) break;
            }
        }
        return out;
    }

    static std::vector<std::string> Only(const std::vector<std::string>& v, char kind) {
        std::vector<std::string> out;
        for (const std::string& s : v) {
            if (!s.empty() && s[0] == kind) out.push_back(s);
        }
        return out;
    }

    testsupport::TempDir m_dir;
    uitest::UIListener m_ui;
    emtest::FakeWorker m_worker;
    std::unique_ptr<Detector> m_detector;
};

}  // namespace dettest
