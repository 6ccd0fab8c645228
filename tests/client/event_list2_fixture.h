// Shared pieces of the event tree tests: an event builder whose unique hash tag shows which
// event a node holds, an invariant checker over a read-only walk of the nodes, and a fixture
// with a watch folder and a real file-status database seeded and read with the sqlite3 CLI.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client/event-list2.h"
#include "client/event.h"
#include "lib/file-status-db.h"
#include "tests/support/temp_dir.h"

namespace evtest {

enum Kind { FILE_K, DIR_K };
enum Origin { LOCAL, SERVER };

inline Event Ev(Kind kind, Origin origin, Event::Type type, const std::string& path,
                uint64_t sync = 0, const std::string& tag = "") {
    Event e;
    e.m_type = type;
    e.m_mode = (kind == DIR_K ? Event::F_DIR : 0u) | (origin == SERVER ? Event::F_SERVER : 0u);
    e.m_sync_id = sync;
    e.m_path = path.c_str();
    e.m_data_hash = (tag.empty() ? "h-" + path : tag).c_str();
    e.m_data_size = tag.size();
    e.m_sess_id = 7;
    return e;
}

inline std::string S(const ustring& u) { return u.c_str_utf8(); }

inline const char* StatusName(int status) {
    static const char* const kNames[] = {"WAITING", "PROCESSING", "DONE", "RETRY"};
    return status >= 0 && status < 4 ? kNames[status] : "?";
}

}  // namespace evtest

// Read-only views of the tree's nodes, for the checks below only.
struct EventList2TestAccess {
    using DirNode = EventList2::DirNode;
    using FileNode = EventList2::FileNode;

    static const DirNode* Root(const EventList2& t) { return t.root; }

    static bool HasWorker(int status) {
        return status == EventList2::PROCESSING || status == EventList2::RETRY;
    }

    // "" when every invariant holds, else what broke. Counts: nodes WAITING, PROCESSING or
    // RETRY by the origin of their event; ref counts: nodes with a worker below each folder, by
    // the origin the worker's event was counted under; no empty DONE folder but the root; no
    // node with a worker below another one; indexes and back links consistent.
    static std::string Check(const EventList2& t) {
        std::ostringstream err;
        int server = 0, local = 0;
        const DirNode* root = t.root;
        if (root->parent != nullptr || root->status != EventList2::DONE ||
            root->refServerCount != 0 || root->refLocalCount != 0) {
            err << "root changed; ";
        }
        int ws = 0, wl = 0;
        Walk(root, false, server, local, ws, wl, err);
        if (server != t.server_event_count || local != t.local_event_count) {
            err << "counters server " << t.server_event_count << " local " << t.local_event_count
                << " but nodes server " << server << " local " << local << "; ";
        }
        return err.str();
    }

    // Every node that holds an event: "f:/path STATUS" or "d:/path STATUS", in walk order.
    static std::vector<std::string> Nodes(const EventList2& t) {
        std::vector<std::string> out;
        Collect(t.root, out);
        return out;
    }

    static const DirNode* FindDir(const EventList2& t, const std::string& path) {
        const DirNode* node = t.root;
        std::stringstream ss(path);
        std::string part;
        while (std::getline(ss, part, '/')) {
            if (part.empty()) continue;
            const DirNode* next = nullptr;
            for (const DirNode* c : node->dir) {
                if (evtest::S(c->name) == part) next = c;
            }
            if (next == nullptr) return nullptr;
            node = next;
        }
        return node;
    }

    static const FileNode* FindFile(const EventList2& t, const std::string& path) {
        const size_t slash = path.rfind('/');
        const DirNode* dir = FindDir(t, path.substr(0, slash));
        if (dir == nullptr) return nullptr;
        for (const FileNode& f : dir->file) {
            if (evtest::S(f.name) == path.substr(slash + 1)) return &f;
        }
        return nullptr;
    }

    // f(is_dir, status, attr) for every node that holds an event, in walk order.
    template <class F>
    static void ForEachEvent(const EventList2& t, F f) {
        Each(t.root, f);
    }

  private:
    template <class F>
    static void Each(const DirNode* node, F& f) {
        for (const FileNode& file : node->file) f(false, file.status, file.attr);
        for (const DirNode* c : node->dir) {
            if (c->status != EventList2::DONE) f(true, c->status, c->attr);
            Each(c, f);
        }
    }

    static void Count(const EventList2::Attribute& attr, int& server, int& local) {
        ++(attr.IsServerEvent() ? server : local);
    }

    static void Walk(const DirNode* node, bool above_has_worker, int& server, int& local, int& ws,
                     int& wl, std::ostringstream& err) {
        const std::string here = evtest::S(node->name);
        if (node->dir_index && node->dir_index->size() != node->dir.size()) {
            err << "dir index of " << here << " out of step; ";
        }
        if (node->file_index && node->file_index->size() != node->file.size()) {
            err << "file index of " << here << " out of step; ";
        }
        for (const FileNode& f : node->file) {
            const std::string p = evtest::S(f.attr.path);
            if (f.status == EventList2::DONE || !f.attr.IsValid() || f.attr.IsDir()) {
                err << "file " << p << " in state " << evtest::StatusName(f.status)
                    << " holds no file event; ";
            }
            if (node->file_index) {
                auto hit = node->file_index->find(std::string_view(f.name.c_str_utf8()));
                if (hit == node->file_index->end() || &*hit->second != &f) {
                    err << "file " << p << " missing from its index; ";
                }
            }
            Count(f.attr, server, local);
            if (HasWorker(f.status)) {
                ++(f.worker_server ? ws : wl);
                if (above_has_worker) err << "file " << p << " out below a folder that is out; ";
            }
        }
        for (const DirNode* c : node->dir) {
            const std::string p =
                c->status == EventList2::DONE ? evtest::S(c->name) : evtest::S(c->attr.path);
            if (c->parent != node || *c->self != c) err << "folder " << p << " badly linked; ";
            if (node->dir_index) {
                auto hit = node->dir_index->find(std::string_view(c->name.c_str_utf8()));
                if (hit == node->dir_index->end() || *hit->second != c) {
                    err << "folder " << p << " missing from its index; ";
                }
            }
            if (c->status == EventList2::DONE) {
                if (c->attr.IsValid()) err << "DONE folder " << p << " holds an event; ";
                if (c->dir.empty() && c->file.empty()) err << "empty DONE folder " << p << "; ";
            } else {
                if (!c->attr.IsValid() || !c->attr.IsDir()) {
                    err << "folder " << p << " holds no folder event; ";
                }
                Count(c->attr, server, local);
            }
            const bool worker = HasWorker(c->status);
            if (worker && above_has_worker) err << "folder " << p << " out below one out; ";
            int cs = 0, cl = 0;
            Walk(c, above_has_worker || worker, server, local, cs, cl, err);
            if (c->refServerCount != cs || c->refLocalCount != cl) {
                err << "folder " << p << " ref counts server " << c->refServerCount << " local "
                    << c->refLocalCount << " but workers below server " << cs << " local " << cl
                    << "; ";
            }
            if (worker && (cs != 0 || cl != 0)) err << "folder " << p << " out beside work below; ";
            if (worker) ++(c->worker_server ? cs : cl);
            ws += cs;
            wl += cl;
        }
    }

    static void Collect(const DirNode* node, std::vector<std::string>& out) {
        for (const FileNode& f : node->file) {
            out.push_back("f:" + evtest::S(f.attr.path) + " " + evtest::StatusName(f.status));
        }
        for (const DirNode* c : node->dir) {
            if (c->status != EventList2::DONE) {
                out.push_back("d:" + evtest::S(c->attr.path) + " " + evtest::StatusName(c->status));
            }
            Collect(c, out);
        }
    }
};

namespace evtest {

// A tree whose watch folder and file-status database live in a temporary folder.
class TreeFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        watch = dir / "sync";
        db = dir / "fstat.sqlite";
        ASSERT_EQ(FileStatusDB::initialize(db.c_str()), 0);
        tree.SetWatchPath(watch.c_str());
    }
    void TearDown() override { FileStatusDB::destroy(); }

    // Runs one statement (or script) with the sqlite3 CLI; returns its output.
    std::string Sql(const std::string& sql) {
        const std::string script = dir / "cmd.sql";
        testsupport::WriteFile(script, sql + "\n");
        std::string out;
        EXPECT_EQ(testsupport::RunCommand("sqlite3 -batch " + db + " < " + script, &out), 0) << sql;
        return out;
    }

    // Rows for these session paths, written by the CLI as another program would.
    void SeedRows(const std::vector<std::string>& paths) {
        std::string sql = "BEGIN;";
        for (const std::string& p : paths) {
            sql += "INSERT INTO fstatinfo(path, fileType, syncStatus) VALUES('" + watch + p +
                   "', 0, 2);";
        }
        Sql(sql + "COMMIT;");
    }

    // The session paths of the rows left, sorted.
    std::set<std::string> Rows() {
        std::set<std::string> rows;
        std::stringstream out(Sql("SELECT path FROM fstatinfo ORDER BY path;"));
        std::string line;
        while (std::getline(out, line)) {
            if (line.rfind(watch, 0) == 0)
                rows.insert(line.substr(watch.size()));
            else
                rows.insert("?" + line);
        }
        return rows;
    }

    // Fails the test when an invariant is broken.
    void Check(const std::string& where) {
        const std::string err = EventList2TestAccess::Check(tree);
        ASSERT_EQ(err, "") << where;
    }

    int PopPath(std::string* path, Event* out = nullptr) {
        Event e;
        const int ret = tree.Pop(e);
        if (ret == 0) *path = (e.isDir() ? "d:" : "f:") + S(e.m_path);
        if (out) *out = e;
        return ret;
    }

    testsupport::TempDir dir;
    std::string watch;
    std::string db;
    EventList2 tree;
};

}  // namespace evtest
