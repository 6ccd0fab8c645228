// The worker's database commit, read back with the sqlite3 shell: which field comes from the
// request, the reply or the base record (one table for both commits), the ancestors' maxSyncID,
// the withheld change forgotten, the signature moved in and true to rdiff's; the subtree a
// removal forgets; and the change test against a record as a truth table.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <string>

#include "client/core/filter/filter-db.h"
#include "client/core/server/server-runner.h"
#include "include/error-code.h"
#include "rsapi-cpp/api.h"
#include "tests/client/core/worker_fixture.h"
#include "tests/client/core/server_fixture.h"
#include "tests/client/core/worker_harness.h"

namespace {

using wtest::MakeEvent;
using wtest::SessionFiles;
using wtest::WorkerProbe;

const char* const kFields =
    "SELECT fileType, isExist, syncID, maxSyncID, fileSize, fileCheckSum, fileModTime, execBit, "
    "macHash FROM eventinfo WHERE path = ";

ClientFileEventInfo Base() {
    ClientFileEventInfo b;
    b.fileSize = 11;
    b.fileCheckSum = "b0b0";
    b.fileModTime = 500;
    b.execBit = 1;
    b.macHash = "bmac";
    return b;
}

// A withheld change of the path, which every commit must forget.
void Withhold(uint64_t sess, const std::string& path) {
    FilterLocalEvent f;
    f.sess_id = sess;
    f.path = path.c_str();
    f.is_exist = 1;
    f.filtered_type = -13;
    ASSERT_EQ(FilterDB::getInstance()->setLocalFilteredEvent(f), 0);
}

TEST(WorkerCommit, FieldTable) {
    using Build = std::function<void(PObject&, PObject&)>;  // request (upload only), reply
    struct Case {
        const char* name;
        bool upload;
        int server_build;
        Build build;
        const char* row;  // fileType|isExist|syncID|maxSyncID|fileSize|fileCheckSum|fileModTime|execBit|macHash
    } cases[] = {
        {"upload whole", true, 2570,
         [](PObject& q, PObject&) {
             q["file"]["size"] = 20;
             q["file"]["hash"] = "q1q1";
             q["mtime"]["mtime"] = 1000;
             q["exec_bit"]["exec_bit"] = 0;
             q["mac_attribute"]["hash"] = "qmac";
         },
         "0|1|5|7|20|q1q1|1000|0|qmac"},
        {"upload by reference without file_id keeps the base content", true, 2570,
         [](PObject& q, PObject& p) {
             q["file"]["size"] = 20;
             q["file"]["hash"] = "q1q1";
             p["file"]["refer"] = true;
         },
         "0|1|5|7|11|b0b0|500|1|bmac"},
        {"upload by reference with file_id 77 takes the request's", true, 2570,
         [](PObject& q, PObject& p) {
             q["file"]["size"] = 20;
             q["file"]["hash"] = "q1q1";
             p["file"]["refer"] = true;
             p["file"]["file_id"] = 77;
         },
         "0|1|5|7|20|q1q1|500|1|bmac"},
        {"upload without file, attributes marked unchanged", true, 2570,
         [](PObject& q, PObject&) {
             q["mtime"]["refer"] = true;
             q["mtime"]["mtime"] = 9;
             q["mac_attribute"]["refer"] = true;
             q["exec_bit"]["refer"] = true;
         },
         "0|1|5|7|11|b0b0|500|1|bmac"},
        {"upload of a folder stores no content", true, 2570,
         [](PObject& q, PObject& p) {
             q["file"]["size"] = 20;
             q["file"]["hash"] = "q1q1";
             p["is_dir"] = true;
         },
         "1|1|5|7|0||500|1|bmac"},
        {"old server: maxSyncID is the sync id", true, kOldServerBuild,
         [](PObject&, PObject&) {}, "0|1|5|5|11|b0b0|500|1|bmac"},
        {"download whole", false, 2570,
         [](PObject&, PObject& p) {
             p["file"]["size"] = 30;
             p["file"]["hash"] = "p1p1";
             p["mtime"]["mtime"] = 2000;
             p["exec_bit"]["exec_bit"] = 0;
             p["mac_attribute"]["hash"] = "pmac";
         },
         "0|1|5|7|30|p1p1|2000|0|pmac"},
        {"download content marked unchanged", false, 2570,
         [](PObject&, PObject& p) {
             p["file"]["refer"] = true;
             p["file"]["size"] = 30;
         },
         "0|1|5|7|11|b0b0|500|1|bmac"},
        {"download time from common_attribute", false, 2570,
         [](PObject&, PObject& p) { p["common_attribute"]["mtime"] = 1000; },
         "0|1|5|7|11|b0b0|1000|1|bmac"},
        {"download time marked unchanged wins over common_attribute", false, 2570,
         [](PObject&, PObject& p) {
             p["mtime"]["refer"] = true;
             p["common_attribute"]["mtime"] = 1000;
         },
         "0|1|5|7|11|b0b0|500|1|bmac"},
        {"download of a folder", false, 2570,
         [](PObject&, PObject& p) {
             p["is_dir"] = true;
             p["file"]["size"] = 30;
             p["file"]["hash"] = "p1p1";
         },
         "1|1|5|7|0||500|1|bmac"},
    };
    SessionFiles s;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/c" + std::to_string(n++) + "/f.txt";
        Withhold(s.entry.sess_id, path);
        WorkerProbe w;
        w.Prepare(s, MakeEvent(s.entry.sess_id, path, Event::EV_MODIFY));
        PObject q, p;
        p["sync_id"] = 5;
        p["max_id"] = 7;
        p["is_dir"] = false;
        c.build(q, p);
        g_server_version = c.server_build;
        const int r = c.upload ? w.CommitDatabaseUpload(q, p, Base(), "")
                               : w.CommitDatabaseDownload(p, Base(), "");
        g_server_version = 2570;
        EXPECT_EQ(r, 0);
        EXPECT_EQ(s.Sql(kFields + ("'" + path.substr(1) + "';")), std::string(c.row) + "\n");
        EXPECT_EQ(s.Sql("SELECT maxSyncID FROM eventinfo WHERE path = '" + path.substr(1, 2) + "';"),
                  "5\n");
        EXPECT_EQ(s.FilterSql("SELECT count(*) FROM filtered_local_event_table WHERE path = '" +
                              path + "';"),
                  "0\n");
    }
}

TEST(WorkerCommit, SignatureMovesInTrueToRdiff) {
    SessionFiles s;
    const std::string content = s.local + "/doc.bin";
    std::string data;
    for (int i = 0; i < 20000; ++i) data += static_cast<char>(i * 7 % 251);
    testsupport::WriteFile(content, data);
    // The transfer's new signature, made by our engine into the working folder.
    const std::string temp = s.local + "/.VellamorWorkingDirectory/sig.tmp";
    ustring hash;
    SimpleFileReader reader;
    reader.setFile(content.c_str());
    reader.setHashString(hash);
    reader.setSignature(temp.c_str(), 2048, 8);
    ASSERT_EQ(reader.readFile(), 0);

    WorkerProbe w;
    w.Prepare(s, MakeEvent(s.entry.sess_id, "/doc.bin", Event::EV_MODIFY));
    PObject q, p;
    q["file"]["size"] = static_cast<uint64_t>(data.size());
    q["file"]["hash"] = hash;
    p["sync_id"] = 3;
    p["max_id"] = 3;
    ASSERT_EQ(w.CommitDatabaseUpload(q, p, ClientFileEventInfo(), temp.c_str()), 0);
    EXPECT_FALSE(testsupport::PathExists(temp));

    const std::string id = s.Sql("SELECT id FROM eventinfo WHERE path = 'doc.bin';");
    ASSERT_EQ(id, "1\n");
    const std::string stored = s.config + "/db/sign/.01";
    const std::string expected = s.dir() + "/rdiff.sig";
    ASSERT_EQ(testsupport::RunCommand("rdiff -H md4 -R rollsum -b 2048 -S 8 signature '" + content +
                                      "' '" + expected + "'"),
              0);
    EXPECT_EQ(testsupport::ReadFile(stored), testsupport::ReadFile(expected));

    // A commit with no new signature keeps the row's own.
    ClientFileEventInfo base;
    ASSERT_EQ(s.entry.event_db->getEventInfo("/doc.bin", base), 1);
    p["sync_id"] = 4;
    p["max_id"] = 4;
    ASSERT_EQ(w.CommitDatabaseUpload(q, p, base, ""), 0);
    EXPECT_EQ(testsupport::ReadFile(stored), testsupport::ReadFile(expected));

    // An older answer leaves the newer row and deletes its own temporary signature.
    testsupport::WriteFile(temp, "stale");
    p["sync_id"] = 2;
    ASSERT_EQ(w.CommitDatabaseUpload(q, p, base, temp.c_str()), 0);
    EXPECT_EQ(s.Sql("SELECT syncID FROM eventinfo WHERE path = 'doc.bin';"), "4\n");
    EXPECT_EQ(testsupport::ReadFile(stored), testsupport::ReadFile(expected));
    EXPECT_FALSE(testsupport::PathExists(temp));
}

TEST(WorkerCommit, FailuresAreReported) {
    SessionFiles s;
    WorkerProbe w;
    w.Prepare(s, MakeEvent(s.entry.sess_id, "/a", Event::EV_MODIFY));
    PObject q, p;
    p["sync_id"] = 1;
    // No event database in the entry.
    w.context.root_entry.event_db.reset();
    EXPECT_EQ(w.CommitDatabaseDownload(p, ClientFileEventInfo(), ""), ERR_SYS);
    EXPECT_EQ(w.RemoveDatabaseInfo(), -1);
    // A closed event database (a removed session's): the commit fails, nothing is stored.
    w.Prepare(s, MakeEvent(s.entry.sess_id, "/a", Event::EV_MODIFY));
    s.entry.event_db->destroy();
    EXPECT_EQ(w.CommitDatabaseUpload(q, p, ClientFileEventInfo(), ""), -1);
    EXPECT_EQ(s.Sql("SELECT count(*) FROM eventinfo;"), "0\n");
    // The row is stored but the filter database is closed: the commit still fails.
    ASSERT_EQ(s.entry.event_db->initialize(s.event_db_path.c_str()), 0);
    FilterDB::getInstance()->destroy();
    EXPECT_EQ(w.CommitDatabaseUpload(q, p, ClientFileEventInfo(), ""), -1);
    EXPECT_EQ(s.Sql("SELECT count(*) FROM eventinfo WHERE path = 'a';"), "1\n");
}

// A round's records forget their withheld changes in one transaction. When that fails each
// item forgets its own, and only an item whose withheld change stays is not done.
TEST(WorkerCommit, RoundForgetsItsWithheldChangesItemByItemWhenTheBatchFails) {
    SessionFiles s;
    WorkerProbe w;
    const auto commit = [&](const std::vector<std::string>& paths) {
        std::vector<WorkerProbe::PendingCommit> items;
        for (const std::string& path : paths) {
            Withhold(s.entry.sess_id, path);
            w.Prepare(s, MakeEvent(s.entry.sess_id, path, Event::EV_MODIFY));
            ClientFileEventInfo r;
            r.path = path.c_str();
            r.syncID = 3;
            r.isExist = 1;
            items.push_back(w.PendingFor(r, false));
        }
        std::vector<WorkerProbe::PendingCommit*> round;
        for (auto& item : items) round.push_back(&item);
        std::vector<int> results;
        w.CommitPending(round, results);
        return results;
    };
    const char kWithheld[] = "SELECT path FROM filtered_local_event_table ORDER BY path;";
    EXPECT_EQ(commit({"/a", "/b"}), (std::vector<int>{0, 0}));
    EXPECT_EQ(s.FilterSql(kWithheld), "");

    fdbtest::Cli(s.filter_db_path,
                 "CREATE TRIGGER refuse BEFORE DELETE ON filtered_local_event_table "
                 "WHEN old.path = '/bad' BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                 true);
    EXPECT_EQ(commit({"/c", "/bad", "/d"}), (std::vector<int>{0, ERR_SYS, 0}));
    EXPECT_EQ(s.FilterSql(kWithheld), "/bad\n");
    // The records themselves were committed before, as with a single item.
    EXPECT_EQ(s.Sql("SELECT path, syncID FROM eventinfo ORDER BY path;"),
              "a|3\nb|3\nbad|3\nc|3\nd|3\n");
}

TEST(WorkerCommit, RemoveForgetsTheSubtreeOnly) {
    SessionFiles s;
    for (const char* path : {"/a", "/a/b", "/a/b/c", "/ab", "/a*", "/[a"}) {
        ClientFileEventInfo r;
        r.path = path;
        r.syncID = 1;
        r.fileType = std::string(path) == "/a" || std::string(path) == "/a/b" ? 1 : 0;
        r.isExist = 1;
        ASSERT_EQ(s.entry.event_db->setEventInfo(r), 0);
        Withhold(s.entry.sess_id, path);
    }
    WorkerProbe w;
    w.Prepare(s, MakeEvent(s.entry.sess_id, "/a", Event::EV_REMOVE, Event::F_DIR));
    ASSERT_EQ(w.context.database_record.syncID, 1u);
    EXPECT_EQ(w.RemoveDatabaseInfo(), 0);
    EXPECT_EQ(w.context.database_record.syncID, 0u);
    EXPECT_EQ(s.Sql("SELECT path FROM eventinfo ORDER BY path;"), "[a\na*\nab\n");
    EXPECT_EQ(s.FilterSql("SELECT path FROM filtered_local_event_table ORDER BY path;"),
              "/[a\n/a*\n/ab\n");
}

TEST(WorkerCommit, LocallyModifiedTruthTable) {
    struct Case {
        FILE_TYPE local;
        int record_type;
        uint64_t local_size;
        int time_delta;  // local mtime minus the record's
        bool fat;
        const char* hash;
        bool modified;
    } cases[] = {
        {FT_DIR, 1, 0, 0, false, "", false},        // folder against folder
        {FT_DIR, 0, 0, 0, false, "", true},         // folder against file
        {FT_FILE, 1, 10, 0, false, "", true},       // file against folder
        {FT_SLINK, 0, 10, 0, false, "", false},     // a link is never a changed file
        {FT_ERR, 0, 0, 0, false, "", false},        // missing against a file record
        {FT_FILE, 0, 10, 0, false, "", false},      // same size and time, no hash
        {FT_FILE, 0, 10, 0, false, "h", false},     // the record's hash
        {FT_FILE, 0, 10, 0, false, "other", true},  // another hash
        {FT_FILE, 0, 11, 0, false, "h", true},      // size differs
        {FT_FILE, 0, 10, 1, false, "", true},       // 1 s apart, exact times
        {FT_FILE, 0, 10, -1, false, "", true},
        {FT_FILE, 0, 10, 1, true, "", false},       // 1 s apart, FAT tolerance
        {FT_FILE, 0, 10, -1, true, "", false},
        {FT_FILE, 0, 10, 2, true, "", true},        // 2 s is too far everywhere
        {FT_FILE, 0, 10, -2, true, "", true},
        {FT_FILE, 0, 10, 1, true, "other", true},   // within tolerance, hash differs
    };
    SessionFiles s;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.local << "/" << c.record_type << " size " << c.local_size
                                        << " dt " << c.time_delta << " fat " << c.fat << " "
                                        << c.hash);
        WorkerProbe w;
        w.Prepare(s, MakeEvent(s.entry.sess_id, "/f", Event::EV_MODIFY));
        w.context.root_entry.isMSDOS = c.fat;
        FILE_INFO info;
        info.path = "/x/f";
        info.type = c.local;
        info.isExist = c.local != FT_ERR;
        info.size = c.local_size;
        info.mtime = static_cast<uint32_t>(1000 + c.time_delta);
        ClientFileEventInfo rec;
        rec.fileType = c.record_type;
        rec.fileSize = 10;
        rec.fileModTime = 1000;
        rec.fileCheckSum = "h";
        EXPECT_EQ(w.LocallyModified(info, rec, c.hash), c.modified);
    }
}

TEST(WorkerCommit, FilesystemInfoOfTheEventPath) {
    SessionFiles s;
    testsupport::WriteFile(s.local + "/f.txt", "12345");
    WorkerProbe w;
    FILE_INFO info;
    w.Prepare(s, MakeEvent(s.entry.sess_id, "/f.txt", Event::EV_MODIFY));
    ASSERT_EQ(w.GetFilesystemInfo(info), 0);
    EXPECT_TRUE(info.isExist);
    EXPECT_EQ(info.size, 5u);
    w.Prepare(s, MakeEvent(s.entry.sess_id, "/gone.txt", Event::EV_MODIFY));
    ASSERT_EQ(w.GetFilesystemInfo(info), 0);
    EXPECT_FALSE(info.isExist);
    w.Prepare(s, MakeEvent(s.entry.sess_id, "/", Event::EV_CREATE, Event::F_DIR));
    ASSERT_EQ(w.GetFilesystemInfo(info), 0);
    EXPECT_EQ(info.type, FT_DIR);
}

}  // namespace

namespace {

// A harness commits new versions of one file until it is killed at a different moment each
// round; afterwards the row's signature file is either absent (the next upload goes whole) or
// exactly rdiff's signature of the content the row names, never an older version's. The first
// round kills a harness that stopped after its second commit, so at least one signature is
// compared whatever moments a loaded machine gives the other rounds (a commit's flushes are
// most of a round, and the old signature is gone while they run).
TEST(WorkerCommitCrash, SignatureTrueToItsRowOrAbsent) {
    int with_signature = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        testsupport::TempDir root;
        {
            wtest::Harness h(root.path());
            ASSERT_TRUE(h.ready()) << h.why();
            const int commits = 2 + round;
            ASSERT_TRUE(h.WriteLine(round == 0 ? "commit-loop 1 /f.bin " + std::to_string(commits)
                                               : std::string("commit-loop 1 /f.bin")));
            for (int i = 0; i < commits; ++i) ASSERT_NE(h.ReadLine(), "");
            std::this_thread::sleep_for(std::chrono::microseconds(round * 450));
            h.Kill();
        }
        const std::string db = root / "s1/config/db/event-db.sqlite";
        const std::string row =
            fdbtest::Cli(db, "SELECT id || ' ' || fileCheckSum FROM eventinfo WHERE path = 'f.bin';", true);
        const size_t blank = row.find(' ');
        ASSERT_NE(blank, std::string::npos) << row;
        const unsigned long long id = std::stoull(row.substr(0, blank));
        const std::string hash = row.substr(blank + 1, 32);
        char rel[32];
        path_convert(id, rel);
        const std::string sig = root / ("s1/config/db/sign/" + std::string(rel));
        if (!testsupport::PathExists(sig)) continue;
        ++with_signature;
        const std::string expected = root / "expected.sig";
        ASSERT_EQ(testsupport::RunCommand("rdiff -H md4 -R rollsum -b 2048 -S 8 signature '" +
                                          root / ("s1/contents/" + hash) + "' '" + expected + "'"),
                  0);
        EXPECT_EQ(testsupport::ReadFile(sig), testsupport::ReadFile(expected));
    }
    EXPECT_GT(with_signature, 0);
}

}  // namespace

namespace {

// The harness with a pool and two workers against the reference server: events filed through
// its commands are carried out, and after a SIGKILL the same folders open again.
TEST(WorkerHarness, WorkersRunAndSurviveAKill) {
    srvfix::ReferenceServer server;
    testsupport::TempDir root;
    const std::vector<std::string> options = {"--sessions", "2", "--port", std::to_string(server.port()),
                                              "--session", server.session(), "--workers", "2"};
    {
        wtest::Harness h(root.path(), options);
        ASSERT_TRUE(h.ready()) << h.why();
        EXPECT_EQ(h.Command("rescan 1 /sub"), "ok");
        EXPECT_EQ(h.Command("rescan 2 /sub"), "ok");
        EXPECT_EQ(h.Command("local 3 create /x"), "ok");  // no such session: dropped
        // A deadline, not a count of looks: on a loaded machine the rescans take what they take.
        bool drained = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!drained && std::chrono::steady_clock::now() < deadline) {
            drained = h.Command("pending 1") == "0" && h.Command("pending 2") == "0";
            if (!drained) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(drained);
        h.Kill();
    }
    wtest::Harness again(root.path(), options);
    ASSERT_TRUE(again.ready()) << again.why();
    EXPECT_EQ(again.Command("quit"), "bye");
}

}  // namespace
