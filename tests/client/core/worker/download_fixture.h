// Fixture of the download tests: one session on disk, the reference storage server with a
// pool published in g_pool, and a worker whose download steps the tests reach.
//
//   DownloadTest: Put("/a.txt", bytes) stores a version on the server; Ev(...) is the server
//   event a puller would build; Download(ev) prepares the context as the intake does and runs
//   DownloadRemote; Requests("/a.txt") are the "resume_download" requests of that path.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/core/worker/worker.h"
#include "include/error-code.h"
#include "lib/utility.h"
#include "tests/client/core/server_fixture.h"
#include "tests/client/core/worker_fixture.h"
#include "tests/platform/peer_fixtures.h"
#include "tests/support/temp_dir.h"

namespace dltest {

using srvfix::Md4;

// The worker with the download's own helpers in reach.
class DownloadProbe : public wtest::WorkerProbe {
public:
    using Worker::download_expected;
    using Worker::HandleError;
    using Worker::MoveIntoPlace;
};

struct Version {
    uint64_t sync_id = 0;
    std::string hash;
    uint64_t size = 0;
    uint32_t mtime = 0;
};

inline uint32_t MtimeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<uint32_t>(st.st_mtime) : 0;
}

inline std::string Unquote(const std::string& s) {
    return s.size() >= 2 && s.front() == '"' ? s.substr(1, s.size() - 2) : s;
}

// A file of varied content as a string (the same generator as srvfix::MakeFile).
inline std::string Content(size_t size, unsigned seed) {
    testsupport::TempDir d;
    srvfix::MakeFile(d / "f", size, seed);
    return testsupport::ReadFile(d / "f");
}

class DownloadTest : public ::testing::Test {
protected:
    DownloadTest() : pool(server.port(), server.session()) {
        mkdir((s.local + "/.VellamorWorkingDirectory/#VelmRecycle").c_str(), 0700);
    }

    // Stores `bytes` as the server's next version of `path`.
    Version Put(const std::string& path, const std::string& bytes, uint32_t mtime = 1700000000) {
        const std::string f = tmp / ("put" + std::to_string(++puts));
        testsupport::WriteFile(f, bytes);
        const std::string answer = server.Command(R"({"op": "put", "view_id": 1, "path": ")" + path +
                                                  R"(", "file": ")" + f + R"(", "mtime": )" +
                                                  std::to_string(mtime) + "}");
        Version v;
        v.sync_id = std::stoull(peerfix::JsonRaw(answer, "sync_id"));
        v.hash = Unquote(peerfix::JsonRaw(answer, "hash"));
        v.size = bytes.size();
        v.mtime = mtime;
        return v;
    }
    Version Mkdir(const std::string& path) {
        const std::string answer =
            server.Command(R"({"op": "mkdir", "view_id": 1, "path": ")" + path + R"("})");
        Version v;
        v.sync_id = std::stoull(peerfix::JsonRaw(answer, "sync_id"));
        return v;
    }
    static Event Ev(const std::string& path, const Version& v, bool dir = false) {
        Event ev = wtest::MakeEvent(5, path, Event::EV_MODIFY, Event::F_SERVER | (dir ? Event::F_DIR : 0u),
                                    v.size);
        ev.m_sync_id = v.sync_id;
        ev.m_max_id = v.sync_id;
        ev.m_data_hash = v.hash.c_str();
        ev.m_time = v.mtime;
        return ev;
    }
    // One attempt at the event, with the context prepared as the intake does; a first attempt
    // starts without the cache of an earlier event, a retry keeps it.
    int Download(const Event& ev, bool retry = false) {
        if (!retry) {
            w.ClearCache();
            w.patch_err_count = 0;
        }
        w.Prepare(s, ev);
        return w.DownloadRemote();
    }
    // Runs the event as the worker loop would: retries (cache kept) and hand-backs (cache
    // gone, the record read again) until it is done, at most `rounds` attempts. The last result.
    int Converge(const Event& ev, int rounds = 8) {
        int r = Download(ev);
        for (int i = 1; i < rounds; ++i) {
            const int action = w.HandleError(r);
            if (action == ACTION_DONE) return r;
            if (action == ACTION_RETURN_EVENT) w.ClearCache();
            r = Download(ev, true);
        }
        return r;
    }
    std::vector<std::string> Requests(const std::string& path) const {
        std::vector<std::string> out;
        for (const std::string& r : server.Requests("resume_download"))
            if (r.find("\"path\": \"" + path + "\"") != std::string::npos) out.push_back(r);
        return out;
    }
    // The request's top-level number `key`.
    static uint64_t Num(const std::string& request, const std::string& key) {
        const std::string raw = peerfix::JsonRaw(request, key);
        return raw.empty() ? UINT64_MAX : std::stoull(raw);
    }
    std::string Local(const std::string& path) const { return s.local + path; }
    std::string Row(const std::string& path, const std::string& cols) const {
        return s.Sql("SELECT " + cols + " FROM eventinfo WHERE path = '" + path.substr(1) + "';");
    }
    // The record of `path` as the worker's intake reads it.
    ClientFileEventInfo Record(const std::string& path) const {
        ClientFileEventInfo rec;
        s.entry.event_db->getEventInfo(path.c_str(), rec);
        return rec;
    }
    // Whether the path's stored signature equals rdiff's of its local file.
    bool SignatureMatches(const std::string& path) const {
        const ClientFileEventInfo rec = Record(path);
        const std::string sig = tmp / "rdiff.sig";
        unlink(sig.c_str());
        if (testsupport::RunCommand("rdiff -H md4 -R rollsum -b 2048 -S 8 signature '" + Local(path) +
                                    "' '" + sig + "'") != 0)
            return false;
        return testsupport::RunCommand("cmp -s '" + sig + "' '" +
                                       std::string(rec.signaturePath.c_str_utf8()) + "'") == 0;
    }
    // Names in the working folder, the recycle folder left out, and those in its receive
    // folder (as "#VelmReceive/<name>"; the folder itself left out).
    std::vector<std::string> WorkingFiles() const {
        std::string out;
        testsupport::RunCommand("cd '" + s.local + "/.VellamorWorkingDirectory' && "
                                "{ ls -A | grep -v -e '^#VelmRecycle$' -e '^#VelmReceive$'; "
                                "ls -A '#VelmReceive' 2>/dev/null | sed 's|^|#VelmReceive/|'; }",
                                &out);
        std::vector<std::string> names;
        size_t start = 0;
        for (size_t lf; (lf = out.find('\n', start)) != std::string::npos; start = lf + 1)
            names.push_back(out.substr(start, lf - start));
        return names;
    }

    testsupport::TempDir tmp;
    wtest::SessionFiles s;
    srvfix::ReferenceServer server;
    srvfix::PoolScope pool;
    DownloadProbe w;
    int puts = 0;
};

}  // namespace dltest
