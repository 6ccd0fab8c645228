// worker_harness: the worker side of the daemon as a process of its own, for tests that must
// kill it (SIGKILL) in the middle of its work and then look at what it left on disk.
//
//   worker_harness --root DIR [--sessions K] [--port P --session S [--workers N]]
//
// N defaults to 2. Without --port no worker runs (the commit loop needs none).
//
// Sets up K sessions (ids 1..K) below DIR/s<id> (local/, config/ with the event database,
// DIR/s<id>/filter.db ...: the folders of tests/client/core/worker_fixture.h's SessionFiles),
// registers them running, and with --port a pool of N + 1 connections to the reference
// storage server at 127.0.0.1:P with the login session S. It then reads one command per line
// on standard input and answers each with one line on standard output:
//
//   local <sess> <type> <path> [dir]    files a local change (type create, modify or remove;
//                                       "dir" for a folder) with the event manager: "ok"
//   server <sess> <type> <path> <sync_id> [dir]   the same for a server change
//   rescan <sess> <path>                a rescan of the folder: "ok"
//   pending <sess>                      the session's events waiting or in work: "<n>"
//   commit-loop <sess> <path> [<n>]
//                               commits new versions of the file at <path> for ever, as an
//                               upload does: the content in DIR/contents/<md4>, its signature
//                               made in the working folder and handed to the commit; prints
//                               "committed <version> <md4>" after each commit; with <n>, stops
//                               after the n-th commit and waits to be killed
//   quit                        "bye", then exits
//
// Anything else answers "error <text>". Lines go out flushed, so a parent can wait for one and
// kill the process at once.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/core/server/connection-pool.h"
#include "client/core/server/server-runner.h"
#include "client/event-manager.h"
#include "rsapi-cpp/api.h"
#include "tests/client/core/quiet_ui_port.h"
#include "tests/client/core/worker_fixture.h"

namespace {

struct Options {
    std::string root;
    int sessions = 1;
    int port = 0;
    std::string session;
    int workers = 2;
};

Event::Type TypeOf(const std::string& name) {
    if (name == "create") return Event::EV_CREATE;
    if (name == "remove") return Event::EV_REMOVE;
    if (name == "modify") return Event::EV_MODIFY;
    return Event::EV_EMPTY;
}

void Say(const std::string& line) {
    std::cout << line << std::endl;  // flushed
}

std::string Content(uint64_t version) {
    std::string data;
    uint32_t x = static_cast<uint32_t>(version) * 2654435761u + 7;
    const size_t size = 9000 + (version % 7) * 1000;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        data += static_cast<char>(x >> 23);
    }
    return data;
}

int CommitLoop(wtest::SessionFiles& s, const std::string& root, const std::string& path,
               uint64_t limit) {
    const std::string contents = root + "/contents";
    mkdir(contents.c_str(), 0700);
    const std::string work = s.local + "/.VellamorWorkingDirectory";
    wtest::WorkerProbe w;
    ClientFileEventInfo base;
    for (uint64_t v = 1;; ++v) {
        const std::string file = work + "/content.tmp";
        testsupport::WriteFile(file, Content(v));
        const std::string sig = work + "/sig-" + std::to_string(v);
        ustring hash;
        SimpleFileReader reader;
        reader.setFile(file.c_str());
        reader.setHashString(hash);
        reader.setSignature(sig.c_str(), 2048, 8);
        if (reader.readFile() != 0) return 1;
        const std::string kept = contents + "/" + hash.c_str_utf8();
        if (rename(file.c_str(), kept.c_str()) != 0) return 1;

        w.Prepare(s, wtest::MakeEvent(s.entry.sess_id, path, Event::EV_MODIFY));
        PObject q, p;
        q["file"]["size"] = static_cast<uint64_t>(Content(v).size());
        q["file"]["hash"] = hash;
        p["sync_id"] = v;
        p["max_id"] = v;
        if (w.CommitDatabaseUpload(q, p, w.context.database_record, sig.c_str()) != 0) return 1;
        Say("committed " + std::to_string(v) + " " + hash.c_str_utf8());
        if (v == limit)
            for (;;) pause();
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--root") opt.root = argv[i + 1];
        if (key == "--sessions") opt.sessions = std::atoi(argv[i + 1]);
        if (key == "--port") opt.port = std::atoi(argv[i + 1]);
        if (key == "--session") opt.session = argv[i + 1];
        if (key == "--workers") opt.workers = std::atoi(argv[i + 1]);
    }
    if (opt.root.empty()) {
        std::fprintf(stderr, "usage: worker_harness --root DIR [--sessions K]\n");
        return 2;
    }
    // Its notifications reach no test's user interface.
    uitest::UseQuietUIPort();
    std::map<uint64_t, std::unique_ptr<wtest::SessionFiles>> sessions;
    // The filter and file-status databases are process-wide: every session shares the first
    // session's files.
    for (int k = 1; k <= opt.sessions; ++k) {
        const std::string dir = opt.root + "/s" + std::to_string(k);
        mkdir(dir.c_str(), 0700);
        auto s = std::make_unique<wtest::SessionFiles>(k, "", "*", dir);
        s->Register(false);
        sessions[k] = std::move(s);
    }
    std::unique_ptr<ConnectionPool> pool;
    std::vector<std::unique_ptr<Worker>> workers;
    if (opt.port > 0) {
        ConnectionInfo info;
        info.server_ip = "127.0.0.1";
        info.server_port = opt.port;
        info.session = opt.session.c_str();
        info.computer_name = "harness";
        pool = std::make_unique<ConnectionPool>(info, ProxyInfo{}, TunnelInfo{},
                                                static_cast<unsigned>(opt.workers + 1));
        g_pool.store(pool.get());
        for (int i = 0; i < opt.workers; ++i) {
            workers.push_back(std::make_unique<Worker>());
            workers.back()->Run();
        }
    }
    EventManager& em = EventManager::getInstance();
    Say("ready");
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "quit") {
            for (auto& w : workers) w->Stop();
            for (auto& w : workers) w->Join();
            g_pool.store(nullptr);
            Say("bye");
            break;
        }
        if (cmd == "local" || cmd == "server") {
            uint64_t sess = 0, sync_id = 0;
            std::string type, path, dir;
            in >> sess >> type >> path;
            if (cmd == "server") in >> sync_id;
            in >> dir;
            Event ev = wtest::MakeEvent(sess, path, TypeOf(type), dir == "dir" ? 0u + Event::F_DIR : 0u);
            if (!ev.isValid() || path.empty()) {
                Say("error bad event");
                continue;
            }
            if (cmd == "server") {
                ev.m_sync_id = ev.m_max_id = sync_id;
                em.PushServerEvent(ev);
            } else {
                em.PushLocalEvent(ev);
            }
            Say("ok");
            continue;
        }
        if (cmd == "rescan") {
            uint64_t sess = 0;
            std::string path;
            in >> sess >> path;
            em.IssueRescan(sess, path.c_str(), false);
            Say("ok");
            continue;
        }
        if (cmd == "pending") {
            uint64_t sess = 0;
            in >> sess;
            Say(std::to_string(em.GetAllPendingEventCount(sess)));
            continue;
        }
        if (cmd == "commit-loop") {
            uint64_t sess = 0;
            std::string path;
            uint64_t limit = 0;
            in >> sess >> path;
            if (!(in >> limit)) limit = 0;
            if (!sessions.count(sess) || path.empty()) {
                Say("error no such session or path");
                continue;
            }
            return CommitLoop(*sessions[sess], opt.root + "/s" + std::to_string(sess), path,
                              limit);
        }
        Say("error unknown command");
    }
    return 0;
}
