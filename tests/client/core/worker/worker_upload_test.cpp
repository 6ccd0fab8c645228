// The upload against the reference storage server (tests/peers): whole file or delta by the
// record, the resumable threshold and the dry run, nothing sent for a touch, the error replies
// as a table, and the faults of a transfer: a cut, a killed worker, a locked or unreadable
// file, a file that changes, vanishes or turns into a link while it is uploaded. What reached
// the server is read from its request record and its stored copy, rows with the sqlite3 shell,
// signatures against rdiff's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "client/core/session/ui-ipc.h"
#include "client/event-manager.h"
#include "include/error-code.h"
#include "lib/log.h"
#include "tests/client/core/server_fixture.h"
#include "tests/client/core/ui_listener_fixture.h"
#include "tests/client/core/worker_fixture.h"
#include "tests/support/killed_child.h"

namespace {

using namespace std::chrono_literals;
using peerfix::JsonRaw;
using srvfix::MakeFile;
using srvfix::Md4;
using wtest::MakeEvent;
using wtest::SessionFiles;
using wtest::WorkerProbe;

constexpr uint64_t kThreshold = 524288;

std::string Unquote(const std::string& s) {
    return s.size() >= 2 && s.front() == '"' ? s.substr(1, s.size() - 2) : s;
}

// The raw text of the member `key` of the JSON object `obj` (not of an object inside it),
// "" when absent.
std::string Field(const std::string& obj, const std::string& key) {
    int depth = 0;
    for (size_t i = 0; i < obj.size(); ++i) {
        const char c = obj[i];
        if (c == '"') {
            size_t end = i + 1;
            while (end < obj.size() && obj[end] != '"') end += obj[end] == '\\' ? 2 : 1;
            if (depth == 1 && obj.compare(i + 1, end - i - 1, key) == 0 &&
                obj.compare(end + 1, 2, ": ") == 0)
                return JsonRaw("{\"k\": " + obj.substr(end + 3), "k");
            i = end;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return "";
}

// A member of a record line's request, by a path of keys ("file", "is_delta").
std::string Member(const std::string& record, std::initializer_list<const char*> keys) {
    std::string v = Field(record, "request");
    for (const char* k : keys) v = Field(v, k);
    return v;
}

void SetMtime(const std::string& path, time_t t) {
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimes(path.c_str(), tv), 0);
}

time_t Mtime(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mtime;
}

std::string RdiffSignature(const std::string& file) {
    testsupport::TempDir d;
    EXPECT_EQ(testsupport::RunCommand("rdiff -H md4 -R rollsum -b 2048 -S 8 signature '" + file +
                                      "' '" + (d / "sig") + "'"),
              0);
    return testsupport::ReadFile(d / "sig");
}

std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

void AppendFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::app | std::ios::binary) << bytes;
}

// Overwrites `n` bytes at `at` in place.
void Poke(const std::string& path, size_t at, const std::string& bytes) {
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(bytes.size()));
    close(fd);
}

class Upload : public ::testing::Test {
protected:
    explicit Upload(const srvfix::ServerOptions& opt = {})
        : server(opt), scope(std::make_unique<srvfix::PoolScope>(server.port(), server.session())) {
        s.Register();
        EventManager::getInstance().Clear();
    }
    ~Upload() override { EventManager::getInstance().Clear(); }

    std::string Local(const std::string& path) const { return s.local + path; }

    // One attempt of the path's upload event, the cache of the attempt before kept.
    int Retry(const std::string& path) {
        w.Prepare(s, MakeEvent(s.entry.sess_id, path, Event::EV_MODIFY));
        return w.UploadLocal();
    }
    // The first attempt of a new event.
    int Run(const std::string& path) {
        w.ClearCache();
        return Retry(path);
    }
    ClientFileEventInfo Record(const std::string& path) {
        ClientFileEventInfo rec;
        EXPECT_GE(s.entry.event_db->getEventInfo(path.c_str(), rec), 0);
        return rec;
    }
    std::string Row(const std::string& path) {
        return s.Sql("SELECT fileType, syncID, fileSize, fileCheckSum, fileModTime FROM eventinfo "
                     "WHERE path = '" + path.substr(1) + "';");
    }
    // The MD4 of the server's current copy of the path ("" when it has none).
    std::string ServerCopy(const std::string& path) {
        std::string state =
            server.Command(R"({"op": "state", "view_id": 1, "path": ")" + path + "\"}");
        if (JsonRaw(state, "exists") != "true") return "";
        return Md4(Unquote(JsonRaw(state, "file")));
    }
    int ServerSyncId(const std::string& path) {
        return std::atoi(JsonRaw(server.Command(R"({"op": "state", "view_id": 1, "path": ")" +
                                                path + "\"}"),
                                 "sync_id")
                             .c_str());
    }
    // The record lines of the path's requests with this action.
    std::vector<std::string> Sent(const std::string& action, const std::string& path) {
        std::vector<std::string> out;
        for (const std::string& r : server.Requests(action))
            if (Member(r, {"path"}) == "\"" + path + "\"") out.push_back(r);
        return out;
    }
    // Waits until the server has the path's whole request of this action (a "delay" fault then
    // holds its reply back): false at the deadline. A change made after it is one made while
    // the file is on its way, however long reading and sending took on a loaded machine.
    bool WaitUntilSent(const std::string& action, const std::string& path) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (Sent(action, path).empty()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // The next event the manager hands out for this session ("" type when none).
    Event Queued() {
        Event ev;
        if (EventManager::getInstance().PullEvent(&w, ev) != 0) ev.m_type = Event::EV_EMPTY;
        return ev;
    }

    SessionFiles s;
    srvfix::ReferenceServer server;
    std::unique_ptr<srvfix::PoolScope> scope;
    WorkerProbe w;
};

TEST_F(Upload, WholeOrDeltaByTheRecord) {
    struct Case {
        const char* name;
        bool first;           // an earlier version was synchronised
        size_t first_size;
        bool drop_signature;  // its signature file is gone
        bool other_path;      // the same content was synchronised at another path first
        bool delta;           // expected
    } cases[] = {
        {"new file", false, 0, false, false, false},
        {"changed file with a signature", true, 300000, false, false, true},
        {"record of size 0", true, 0, false, false, false},
        {"signature file missing", true, 300000, true, false, false},
        {"new file beside another path's signature", false, 0, false, true, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/t" + std::to_string(n++) + ".bin";
        if (c.other_path) {
            MakeFile(Local(path + "-other"), 300000, 7);
            ASSERT_EQ(Run(path + "-other"), 0);
        }
        if (c.first) {
            MakeFile(Local(path), c.first_size, 3);
            ASSERT_EQ(Run(path), 0);
            if (c.drop_signature) {
                ASSERT_EQ(unlink(Record(path).signaturePath.c_str_utf8()), 0);
            }
        }
        // The new version: the old one with a few bytes changed in the middle.
        MakeFile(Local(path), 300000, c.other_path ? 7 : 3);
        Poke(Local(path), 150000, "a change in the middle");
        SetMtime(Local(path), 1700000000 + n);
        ASSERT_EQ(Run(path), 0);

        const std::vector<std::string> sent = Sent("upload", path);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(Member(sent.back(), {"file", "is_delta"}), c.delta ? "1" : "0");
        const uint64_t length =
            std::stoull(JsonRaw(Member(sent.back(), {"file", "data"}), "length").substr(0));
        if (c.delta)
            EXPECT_LT(length, 20000u);
        else
            EXPECT_EQ(length, 300000u);
        EXPECT_EQ(ServerCopy(path), Md4(Local(path)));
        const ClientFileEventInfo rec = Record(path);
        EXPECT_TRUE(testsupport::ReadFile(rec.signaturePath.c_str_utf8()) ==
                    RdiffSignature(Local(path)));
        EXPECT_EQ(Row(path), "0|" + std::to_string(ServerSyncId(path)) + "|300000|" +
                                 Md4(Local(path)) + "|" + std::to_string(1700000000 + n) + "\n");
        EXPECT_EQ(w.notify_event_type, Worker::NOTIFY_CLIENT_MODIFY);
    }
    // Nothing of the transfers stays in the working folder or beside the signatures.
    EXPECT_EQ(ListDir(s.local + "/.VellamorWorkingDirectory").size(), 0u);
}

TEST_F(Upload, FoldersAndNothingChanged) {
    // A folder without a record goes once, with "is_dir" and no "file"; with a record never.
    ASSERT_EQ(mkdir(Local("/d").c_str(), 0755), 0);
    ASSERT_EQ(Run("/d"), 0);
    ASSERT_EQ(Sent("upload", "/d").size(), 1u);
    EXPECT_EQ(Member(Sent("upload", "/d")[0], {"is_dir"}), "1");
    EXPECT_EQ(Member(Sent("upload", "/d")[0], {"file"}), "");
    EXPECT_EQ(Row("/d").substr(0, 2), "1|");
    ASSERT_EQ(Run("/d"), 0);
    EXPECT_EQ(Sent("upload", "/d").size(), 1u);

    MakeFile(Local("/f"), 5000);
    SetMtime(Local("/f"), 1600000000);
    ASSERT_EQ(Run("/f"), 0);
    ASSERT_EQ(Sent("upload", "/f").size(), 1u);

    // A touch only: nothing sent, the time set back to the record's.
    SetMtime(Local("/f"), 1600000500);
    ASSERT_EQ(Run("/f"), 0);
    EXPECT_EQ(Sent("upload", "/f").size(), 1u);
    EXPECT_EQ(Mtime(Local("/f")), 1600000000);

    // Same size and time, and the record's content last seen after that second (its
    // signature file's time): not even read (the weak check), so an edit whose time a program
    // set back to the record's is not seen.
    Poke(Local("/f"), 10, "XYZ");
    SetMtime(Local("/f"), 1600000000);
    ASSERT_EQ(Run("/f"), 0);
    EXPECT_EQ(Sent("upload", "/f").size(), 1u);
    EXPECT_NE(Md4(Local("/f")), std::string(Record("/f").fileCheckSum.c_str_utf8()));

    // Seen within the file's second: the content decides, and the edit goes up.
    SetMtime(Record("/f").signaturePath.c_str_utf8(), 1600000000);
    ASSERT_EQ(Run("/f"), 0);
    ASSERT_EQ(Sent("upload", "/f").size(), 2u);
    EXPECT_EQ(ServerCopy("/f"), Md4(Local("/f")));
    // Its new signature carries the moment the upload first looked at the file, past the
    // file's second.
    const std::string sig = Record("/f").signaturePath.c_str_utf8();
    EXPECT_GT(Mtime(sig), 1600000000);
    // Found unchanged by its content, a record seen within the second is trusted again: the
    // signature takes the time of that look.
    SetMtime(sig, 1600000000);
    ASSERT_EQ(Run("/f"), 0);
    EXPECT_EQ(Sent("upload", "/f").size(), 2u);
    EXPECT_GT(Mtime(sig), 1600000000);
    EXPECT_EQ(testsupport::ReadFile(sig), RdiffSignature(Local("/f")));
}

TEST_F(Upload, ResumableAboveTheThresholdAndTheDryRun) {
    MakeFile(Local("/at"), kThreshold, 1);
    MakeFile(Local("/above"), kThreshold + 1, 2);
    ASSERT_EQ(Run("/at"), 0);
    ASSERT_EQ(Run("/above"), 0);

    ASSERT_EQ(Sent("upload", "/at").size(), 1u);
    EXPECT_EQ(Field(Sent("upload", "/at")[0], "cmd"), "23");
    EXPECT_EQ(Sent("resume_upload", "/at").size(), 0u);

    // Token, dry run (command 23 without data), then the data with command 27.
    EXPECT_EQ(server.Requests("resume_get_token").size(), 1u);
    const std::vector<std::string> dry = Sent("upload", "/above");
    ASSERT_EQ(dry.size(), 1u);
    EXPECT_EQ(Member(dry[0], {"dry_run"}), "1");
    EXPECT_EQ(Member(dry[0], {"file", "data"}), "");
    const std::vector<std::string> up = Sent("resume_upload", "/above");
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(Field(up[0], "cmd"), "27");
    EXPECT_EQ(JsonRaw(Member(up[0], {"file", "data"}), "length"), std::to_string(kThreshold + 1));
    EXPECT_EQ(ServerCopy("/above"), Md4(Local("/above")));
    EXPECT_TRUE(testsupport::ReadFile(Record("/above").signaturePath.c_str_utf8()) ==
                RdiffSignature(Local("/above")));
    EXPECT_TRUE(w.cached_request.isEmpty());
    EXPECT_TRUE(w.upload_sign_file.empty());

    // The same content at another path: the dry run finds it and no data is sent.
    MakeFile(Local("/copy"), kThreshold + 1, 2);
    ASSERT_EQ(Run("/copy"), 0);
    const std::vector<std::string> ref = Sent("resume_upload", "/copy");
    ASSERT_EQ(ref.size(), 1u);
    EXPECT_EQ(Member(ref[0], {"file", "refer"}), "1");
    EXPECT_EQ(Member(ref[0], {"file", "data"}), "");
    EXPECT_EQ(Member(ref[0], {"file", "file_id"}), std::to_string(ServerSyncId("/above")));
    EXPECT_EQ(ServerCopy("/copy"), Md4(Local("/copy")));
    EXPECT_EQ(Row("/copy").substr(0, 2), "0|");
    EXPECT_NE(Row("/copy").find(Md4(Local("/copy"))), std::string::npos);
}

TEST_F(Upload, ErrorRepliesTable) {
    uitest::UIListener ui;
    UI_IPC::SetUIPort(ui.port);
    testsupport::TempDir logs;
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, (logs / "log").c_str(), "", 2), 0);
    struct Case {
        uint32_t code;
        bool resumable;
        int result;
        bool row_kept;
        bool renamed;   // the local file moved aside under a conflict name
        int action;     // HandleError's
    } cases[] = {
        {0x9001, false, ERR_INT, false, false, ACTION_RETURN_EVENT},
        // The delta's basis changed on the server: settled as a conflict is.
        {0x9002, false, ERR_INT, true, true, ACTION_RETURN_EVENT},
        {0x6001, false, 0, true, false, ACTION_DONE},
        // A file the server holds another version of moves aside; that version is filed for
        // download (ConflictWithoutTheServersAnnouncementKeepsBothVersions).
        {0x6003, false, ERR_INT, true, true, ACTION_RETURN_EVENT},
        {0x7000, false, ERR_INT, true, false, ACTION_RETURN_EVENT},
        {0xB001, true, ERR_INT, true, false, ACTION_RETURN_EVENT},
        {0x4001, false, ERR_QUOTA, true, false, ACTION_RETURN_EVENT},
        {0x4003, false, ERR_SERVER, true, false, ACTION_RETRY},  // no mapping: retried
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const std::string path = "/e" + std::to_string(n++);
        const size_t size = c.resumable ? kThreshold + 100 : 4000;
        MakeFile(Local(path), size, 1);
        ASSERT_EQ(Run(path), 0);
        const std::string before = Row(path);
        MakeFile(Local(path), size, 2);
        SetMtime(Local(path), 1700000000);
        const std::string content = Md4(Local(path));
        server.Command(R"({"op": "clear_faults"})");
        server.Fault(std::string(R"("action": ")") + (c.resumable ? "resume_upload" : "upload") +
                     R"(", "nth": 1, "error": )" + std::to_string(c.code));
        EXPECT_EQ(Run(path), c.result);
        EXPECT_TRUE(w.cached_request.isEmpty());
        EXPECT_EQ(Row(path) == before, c.row_kept);
        if (!c.row_kept) {
            EXPECT_EQ(Row(path), "");
        }
        EXPECT_EQ(testsupport::PathExists(Local(path)), !c.renamed);
        if (c.renamed) {
            bool found = false;
            for (const std::string& name : ListDir(s.local))
                if (name.find("Conflict") != std::string::npos && name.rfind(path.substr(1), 0) == 0)
                    found = Md4(s.local + "/" + name) == content;
            EXPECT_TRUE(found);
        }
        EXPECT_EQ(w.HandleError(c.result), c.action);
        if (c.code == 0x4001) {
            // After the "syncing_file" reports of the versions the conflicts filed.
            std::string line = ui.Next();
            while (line.find("\"syncing_file\"") != std::string::npos) line = ui.Next();
            EXPECT_NE(line.find("\"notify\": \"error\""), std::string::npos) << line;
            EXPECT_NE(line.find("\"session_id\": 5"), std::string::npos) << line;
        }
        // After an internal server error the next attempt is based on the kept record.
        if (c.code == 0x7000) {
            EXPECT_EQ(Retry(path), 0);
            EXPECT_EQ(ServerCopy(path), content);
            EXPECT_EQ(testsupport::PathExists(Local(path)), true);
        }
        // A later attempt without the fault: a lost token gives way to a new one.
        if (c.code == 0xB001) {
            server.Command(R"({"op": "clear_faults"})");
            const size_t tokens = server.Requests("resume_get_token").size();
            EXPECT_EQ(Retry(path), 0);
            EXPECT_EQ(server.Requests("resume_get_token").size(), tokens + 1);
            EXPECT_EQ(ServerCopy(path), content);
        }
    }
    UI_IPC::SetUIPort(UI_IPC::kDefaultUIPort);
    Logger::Destroy();
    // The internal server error is logged as one, never as "Successful".
    const std::string log = testsupport::ReadFile(logs / "log");
    EXPECT_NE(log.find("): UploadFile: Bad response: Server error\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Successful"), std::string::npos) << log;
}

// An upload refused as a conflict while the server's version is never announced to the
// daemon (no puller runs here): the worker asks for the server's current version and files
// it. A different local file moves aside and goes up as a copy of its own while the server's
// version comes down in its place; a local file of the server's content (a kill -9 between a
// download's move into place and its commit, a first sync over identical trees) is merged
// with neither a copy nor a transfer.
TEST_F(Upload, ConflictWithoutTheServersAnnouncementKeepsBothVersions) {
    const struct Case {
        const char* name;
        bool recorded;  // the path has the record of an earlier version
        bool same;      // the local file holds the server's current version
    } cases[] = {
        {"edited against a newer server version", true, false},
        {"new beside the server's file", false, false},
        {"the server's version without its record", true, true},
        {"the server's version, never recorded", false, true},
    };
    testsupport::TempDir scratch;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stem = "c" + std::to_string(n++);
        const std::string path = "/" + stem + ".txt";
        EventManager::getInstance().Clear();
        if (c.recorded) {
            MakeFile(Local(path), 3000, 1);
            ASSERT_EQ(Run(path), 0);
        }
        const std::string theirs = scratch / stem;
        const unsigned seed = 7 + n;  // a content no other path holds
        MakeFile(theirs, 3300, seed);
        server.Command(R"({"op": "put", "view_id": 1, "path": ")" + path + R"(", "file": ")" +
                       theirs + R"(", "mtime": 1600000000})");
        const std::string server_md4 = Md4(theirs);
        if (c.same) {
            MakeFile(Local(path), 3300, seed);
        } else {
            MakeFile(Local(path), 3500, 3);
        }
        SetMtime(Local(path), 1700000000);
        const std::string mine = Md4(Local(path));

        const int r = Run(path);
        EXPECT_EQ(r, c.same ? 0 : ERR_INT);
        EXPECT_EQ(w.HandleError(r), c.same ? ACTION_DONE : ACTION_RETURN_EVENT);
        std::string copy;
        for (const std::string& name : ListDir(s.local))
            if (name.rfind(stem + "_", 0) == 0 && name.find("_Conflict") != std::string::npos)
                copy = "/" + name;
        EXPECT_EQ(copy.empty(), c.same) << copy;
        if (!copy.empty()) {
            EXPECT_EQ(Md4(Local(copy)), mine);
        }
        // The probe asked for the current version without its content.
        const std::vector<std::string> probes = Sent("resume_download", path);
        ASSERT_EQ(probes.size(), 1u);
        EXPECT_EQ(Member(probes[0], {"file", "ignore"}), "1");

        // The server's version, filed as the pull would file it, comes down at the path.
        const Event ev = Queued();
        ASSERT_EQ(ev.m_type, Event::EV_CREATE);
        EXPECT_TRUE(ev.isServerEvent());
        EXPECT_EQ(std::string(ev.m_path.c_str_utf8()), path);
        EXPECT_EQ(ev.m_sync_id, static_cast<uint64_t>(ServerSyncId(path)));
        EXPECT_EQ(std::string(ev.m_data_hash.c_str_utf8()), server_md4);
        w.ClearCache();
        w.Prepare(s, ev);
        EXPECT_EQ(w.DownloadRemote(), 0);
        EXPECT_EQ(Md4(Local(path)), server_md4);
        EXPECT_EQ(Record(path).syncID, static_cast<uint64_t>(ServerSyncId(path)));
        EXPECT_EQ(std::string(Record(path).fileCheckSum.c_str_utf8()), server_md4);
        // A merge moves no content: the probe stays the only download request.
        EXPECT_EQ(Sent("resume_download", path).size(), c.same ? 1u : 2u);
        if (copy.empty()) continue;

        // The copy goes up as a new file (the folder watcher files its creation): both
        // versions are on the server and on the disk.
        ASSERT_EQ(Run(copy), 0);
        EXPECT_EQ(ServerCopy(copy), mine);
        EXPECT_EQ(ServerCopy(path), server_md4);
        EXPECT_EQ(Md4(Local(copy)), mine);
    }
}

TEST_F(Upload, CutThenResumedFromTheServersOffset) {
    const size_t size = 3 * 1024 * 1024;
    MakeFile(Local("/big"), size, 5);
    server.Fault(R"("action": "resume_upload", "nth": 1, "cut_in": 1500000)");
    EXPECT_EQ(Run("/big"), ERR_IO);
    EXPECT_TRUE(w.cached_request.hasMember("_resume_token"));  // kept for the retry
    EXPECT_EQ(Row("/big"), "");

    EXPECT_EQ(Retry("/big"), 0);
    // One token: the status of the cut transfer, then only the rest under the same token.
    EXPECT_EQ(server.Requests("resume_get_token").size(), 1u);
    const std::vector<std::string> status = server.Requests("resume_get_status");
    ASSERT_EQ(status.size(), 1u);
    const std::vector<std::string> up = server.Requests("resume_upload");
    ASSERT_EQ(up.size(), 2u);
    EXPECT_EQ(Member(status[0], {"resume_token"}), Member(up[1], {"resume_token"}));
    const uint64_t rest = std::stoull(JsonRaw(Member(up[1], {"file", "data"}), "length"));
    EXPECT_GT(rest, 0u);
    EXPECT_LT(rest, size - 1000000);  // only what the server did not hold
    EXPECT_EQ(ServerCopy("/big"), Md4(Local("/big")));
    EXPECT_NE(Row("/big").find(Md4(Local("/big"))), std::string::npos);
}

TEST_F(Upload, KilledMidUploadThenRestarted) {
    MakeFile(Local("/k"), 400000, 1);
    ASSERT_EQ(Run("/k"), 0);
    const std::string old_copy = ServerCopy("/k");
    MakeFile(Local("/k"), 400000, 2);
    SetMtime(Local("/k"), 1700000000);
    // The child's upload stops part way: the server reads a little, then nothing more.
    server.Fault(R"("action": "upload", "nth": 2, "cut_in": 100000, "stall": 3)");
    scope.reset();  // the child must not share the parent's connections
    w.Prepare(s, MakeEvent(s.entry.sess_id, "/k", Event::EV_MODIFY));
    testsupport::KilledChild child = testsupport::RunAndKill(
        [&](int fd) {
            srvfix::PoolScope own(server.port(), server.session());
            const int r = w.UploadLocal();
            (void)!write(fd, &r, sizeof r);
        },
        1500ms);
    EXPECT_TRUE(child.killed) << child.status << " " << child.reported.size();
    EXPECT_EQ(ServerCopy("/k"), old_copy);

    scope = std::make_unique<srvfix::PoolScope>(server.port(), server.session());
    EXPECT_EQ(Run("/k"), 0);
    EXPECT_EQ(ServerCopy("/k"), Md4(Local("/k")));
}

TEST_F(Upload, LockedFileHandedBackThenUploadedAfterTheUnlock) {
    uitest::UIListener ui;
    UI_IPC::SetUIPort(ui.port);
    MakeFile(Local("/locked"), 3000);
    const std::string script =
        "import fcntl, sys\n"
        "f = open(sys.argv[1], 'r+')\n"
        "fcntl.lockf(f, fcntl.LOCK_EX)\n"
        "print('locked', flush=True)\n"
        "sys.stdin.read()\n";
    testsupport::WriteFile(s.dir() + "/lock.py", script);
    {
        peerfix::Process holder({testsupport::Python(), s.dir() + "/lock.py", Local("/locked")});
        ASSERT_EQ(holder.ReadLine(10000), "locked");
        EXPECT_EQ(Run("/locked"), ERR_LOCKED_FILE);
        EXPECT_EQ(w.HandleError(ERR_LOCKED_FILE), ACTION_RETURN_EVENT);
        EXPECT_NE(ui.Next().find("\"notify\": \"locked_file\""), std::string::npos);
        EXPECT_EQ(Sent("upload", "/locked").size(), 0u);
    }
    EXPECT_EQ(Run("/locked"), 0);
    EXPECT_EQ(ServerCopy("/locked"), Md4(Local("/locked")));
    UI_IPC::SetUIPort(UI_IPC::kDefaultUIPort);
}

TEST_F(Upload, UnreadableFileForAnUnprivilegedWorker) {
    MakeFile(Local("/secret"), 3000);
    // The worker runs as "nobody": root would read the file whatever its mode.
    const std::string parent = s.dir().substr(0, s.dir().rfind('/'));
    struct stat pst {};
    if (stat(parent.c_str(), &pst) != 0 || (pst.st_mode & S_IXOTH) == 0)
        GTEST_SKIP() << parent << " cannot be searched by others";
    ASSERT_EQ(testsupport::RunCommand("chmod -R a+rwX '" + s.dir() + "' && chmod 0 '" +
                                      Local("/secret") + "'"),
              0);
    w.Prepare(s, MakeEvent(s.entry.sess_id, "/secret", Event::EV_MODIFY));
    scope.reset();
    testsupport::KilledChild child = testsupport::RunAndKill(
        [&](int fd) {
            int r = 1;
            if (geteuid() != 0 || (setgid(65534) == 0 && setuid(65534) == 0)) r = w.UploadLocal();
            (void)!write(fd, &r, sizeof r);
        },
        1000ms);
    ASSERT_EQ(child.reported.size(), sizeof(int));
    int r = 0;
    memcpy(&r, child.reported.data(), sizeof r);
    EXPECT_EQ(r, ERR_LOCKED_FILE);
    EXPECT_EQ(server.Requests("upload").size(), 0u);
}

TEST_F(Upload, ChangedWhileSentIsUploadedAgain) {
    MakeFile(Local("/grow"), 200000, 1);
    const std::string sent_content = Md4(Local("/grow"));
    server.Fault(R"("action": "upload", "nth": 1, "delay": 1)");
    bool sent = false;
    std::thread writer([&] {
        sent = WaitUntilSent("upload", "/grow");
        AppendFile(Local("/grow"), std::string(5000, 'z'));
    });
    EXPECT_EQ(Run("/grow"), 0);
    writer.join();
    ASSERT_TRUE(sent);
    // The server holds what was sent; the appended bytes are not recorded as synchronised...
    EXPECT_EQ(ServerCopy("/grow"), sent_content);
    EXPECT_EQ(Record("/grow").fileSize, 200000u);
    // ...and the path's upload is queued again, which sends them.
    Event again = Queued();
    EXPECT_EQ(again.m_type, Event::EV_MODIFY);
    EXPECT_EQ(std::string(again.m_path.c_str_utf8()), "/grow");
    EXPECT_EQ(Run("/grow"), 0);
    EXPECT_EQ(ServerCopy("/grow"), Md4(Local("/grow")));
}

// Between the reading pass and the send (the token's round trip of a resumable upload, held
// back by the server), a file replaced at its path or changed in place is no longer the file
// the pass read: the send takes the path's bytes, which the server refuses against the hash,
// nothing is recorded, and the next attempt sends the new content.
TEST_F(Upload, ReplacedOrChangedBeforeTheSendIsCaught) {
    const struct {
        const char* path;
        bool replace;
    } cases[] = {{"/replaced", true}, {"/in-place", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        MakeFile(Local(c.path), kThreshold + 70000, 1);
        const std::string read_content = Md4(Local(c.path));
        const size_t tokens = server.Requests("resume_get_token").size();
        server.Fault(R"("action": "resume_get_token", "nth": )" + std::to_string(tokens + 1) +
                     R"(, "delay": 1)");
        bool asked = false;
        std::thread changer([&] {
            asked = wtest::WaitUntil(
                [&] { return server.Requests("resume_get_token").size() > tokens; }, 60000ms);
            if (c.replace) {
                MakeFile(Local(c.path) + ".new", kThreshold + 70000, 2);
                (void)!rename((Local(c.path) + ".new").c_str(), Local(c.path).c_str());
            } else {
                Poke(Local(c.path), 1000, "zzzz");
            }
        });
        EXPECT_LT(Run(c.path), 0);
        changer.join();
        ASSERT_TRUE(asked);
        const std::string now = Md4(Local(c.path));
        ASSERT_NE(now, read_content);
        EXPECT_EQ(ServerCopy(c.path), "");
        EXPECT_EQ(Row(c.path), "");
        EXPECT_EQ(Run(c.path), 0);
        EXPECT_EQ(ServerCopy(c.path), now);
        EXPECT_EQ(std::string(Record(c.path).fileCheckSum.c_str_utf8()), now);
    }
}

TEST_F(Upload, DeletedInFlightIsCommittedThenRemoved) {
    MakeFile(Local("/gone"), 20000, 1);
    server.Fault(R"("action": "upload", "nth": 1, "delay": 1)");
    bool sent = false;
    std::thread remover([&] {
        sent = WaitUntilSent("upload", "/gone");
        unlink(Local("/gone").c_str());
    });
    EXPECT_EQ(Run("/gone"), 0);
    remover.join();
    ASSERT_TRUE(sent);
    EXPECT_EQ(Row("/gone").substr(0, 2), "0|");
    Event rm = Queued();
    EXPECT_EQ(rm.m_type, Event::EV_REMOVE);
    EXPECT_TRUE(rm.isLocalEvent());
    EXPECT_EQ(std::string(rm.m_path.c_str_utf8()), "/gone");
}

TEST_F(Upload, LinksAreNeverFollowed) {
    testsupport::TempDir outside;
    MakeFile(outside / "target", 1000);
    ASSERT_EQ(mkdir((outside / "dir").c_str(), 0755), 0);
    MakeFile(outside / "dir/f", 1000);
    // The item replaced by a link: unsupported, nothing sent.
    ASSERT_EQ(symlink((outside / "target").c_str(), Local("/l").c_str()), 0);
    EXPECT_EQ(Run("/l"), 0);
    EXPECT_EQ(w.notify_event_type, Worker::NOTIFY_FILTERED);
    // A file under a linked folder: dropped, nothing sent.
    ASSERT_EQ(symlink((outside / "dir").c_str(), Local("/ld").c_str()), 0);
    EXPECT_EQ(Run("/ld/f"), 0);
    // Gone before the upload: done.
    EXPECT_EQ(Run("/never-there"), 0);
    EXPECT_EQ(server.Requests("upload").size(), 0u);
    EXPECT_EQ(Row("/l"), "");
    EXPECT_EQ(Row("/ld/f"), "");
}

class OldServerUpload : public Upload {
protected:
    OldServerUpload() : Upload(Options()) {}
    static srvfix::ServerOptions Options() {
        srvfix::ServerOptions o;
        o.build = "none";
        return o;
    }
};

TEST_F(OldServerUpload, SyncIdIsTheRecordsMaxSyncIdAndNoMaxId) {
    MakeFile(Local("/o"), 3000, 1);
    ASSERT_EQ(Run("/o"), 0);
    ASSERT_EQ(Sent("upload", "/o").size(), 1u);
    EXPECT_EQ(Member(Sent("upload", "/o")[0], {"max_id"}), "");
    fdbtest::Cli(s.event_db_path, "UPDATE eventinfo SET maxSyncID = 99 WHERE path = 'o';", true);
    MakeFile(Local("/o"), 3000, 2);
    SetMtime(Local("/o"), 1700000000);
    server.Fault(R"("action": "upload", "nth": 2, "reply": {"alive": 300, "sync_id": 100, "is_dir": 0})");
    ASSERT_EQ(Run("/o"), 0);
    const std::vector<std::string> sent = Sent("upload", "/o");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Member(sent[1], {"sync_id"}), "99");
    EXPECT_EQ(Member(sent[1], {"max_id"}), "");
    EXPECT_EQ(Row("/o").substr(0, 6), "0|100|");
}

}  // namespace
