// The download's local side: the conflict test as one table (record, local item, content,
// server's kind) with what the conflict handler then does to the item, and the downloads that
// need no transfer (merge, recycle restore, copy from the synchronised folder), each checked on
// disk, with rdiff, with sqlite3 and by the server's request record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "lib/safe-path.h"
#include "tests/client/core/worker/download_fixture.h"

namespace {

using dltest::DownloadTest;
using dltest::Md4;
using dltest::MtimeOf;
using dltest::Version;
using testsupport::PathExists;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Contents of one size, and one of another.
const std::string kRecorded = "recorded text.";
const std::string kServer = "server's text.";
const std::string kOther = "someone else!!";
const std::string kLonger = "a longer local text";

enum class RecKind { kNone, kFile, kDir };
enum class LocKind { kAbsent, kFile, kDir, kDirWithUnknown, kFifo };
enum class Action { kNothing, kKept, kRenamed, kRemoved };

struct ConflictCase {
    const char* name;
    RecKind rec;
    LocKind loc;
    const std::string* content;  // a local file's content
    bool server_dir;
    int answer;
    Action action;
};

class DownloadConflict : public DownloadTest {
protected:
    std::string HashOf(const std::string& text) {
        WriteFile(tmp / "h", text);
        return Md4(tmp / "h");
    }
    void Record(const std::string& path, int type, const std::string& content) {
        ClientFileEventInfo rec;
        rec.path = path.c_str();
        rec.syncID = 1;
        rec.maxSyncID = 1;
        rec.fileType = type;
        rec.isExist = 1;
        rec.fileSize = type == 0 ? content.size() : 0;
        rec.fileCheckSum = type == 0 ? HashOf(content).c_str() : "";
        rec.fileModTime = MtimeOf(Local(path));
        ASSERT_EQ(s.entry.event_db->setEventInfo(rec), 0);
    }
    // Conflict copies beside `path` (names that begin with its name and hold "_Conflict").
    int CopiesOf(const std::string& path) {
        std::string out;
        testsupport::RunCommand("cd '" + s.local + "' && ls -d '" + path.substr(1) + "'_*_Conflict* 2>/dev/null | wc -l",
                                &out);
        return std::atoi(out.c_str());
    }
};

TEST_F(DownloadConflict, DecisionTableAndWhatTheHandlerDoes) {
    const ConflictCase cases[] = {
        {"nothing either side", RecKind::kNone, LocKind::kAbsent, nullptr, false, CONFLICT_NONE, Action::kNothing},
        {"unknown, equal to the server's", RecKind::kNone, LocKind::kFile, &kServer, false, CONFLICT_IGNORE, Action::kKept},
        {"unknown, other content", RecKind::kNone, LocKind::kFile, &kOther, false, CONFLICT_RETRY, Action::kRenamed},
        {"unknown, other size", RecKind::kNone, LocKind::kFile, &kLonger, false, CONFLICT_RETRY, Action::kRenamed},
        {"unknown folder, server folder", RecKind::kNone, LocKind::kDir, nullptr, true, CONFLICT_IGNORE, Action::kKept},
        {"unknown folder, server file", RecKind::kNone, LocKind::kDir, nullptr, false, CONFLICT_RETRY, Action::kRenamed},
        {"recorded file vanished", RecKind::kFile, LocKind::kAbsent, nullptr, false, CONFLICT_REMOVED, Action::kNothing},
        {"unchanged basis", RecKind::kFile, LocKind::kFile, &kRecorded, false, CONFLICT_NONE, Action::kKept},
        {"changed to the server's", RecKind::kFile, LocKind::kFile, &kServer, false, CONFLICT_IGNORE, Action::kKept},
        {"changed, same size", RecKind::kFile, LocKind::kFile, &kOther, false, CONFLICT_RETRY, Action::kRenamed},
        {"changed, other size", RecKind::kFile, LocKind::kFile, &kLonger, false, CONFLICT_RETRY, Action::kRenamed},
        {"unchanged file, server folder", RecKind::kFile, LocKind::kFile, &kRecorded, true, CONFLICT_NONE, Action::kRemoved},
        {"changed file, server folder", RecKind::kFile, LocKind::kFile, &kServer, true, CONFLICT_RETRY, Action::kRenamed},
        {"file record, local folder", RecKind::kFile, LocKind::kDir, nullptr, false, CONFLICT_RETRY, Action::kRenamed},
        {"file record, FIFO", RecKind::kFile, LocKind::kFifo, nullptr, false, CONFLICT_RETRY, Action::kRenamed},
        {"folder as recorded, server file", RecKind::kDir, LocKind::kDir, nullptr, false, CONFLICT_NONE, Action::kRemoved},
        {"folder with unknown items, server file", RecKind::kDir, LocKind::kDirWithUnknown, nullptr, false, CONFLICT_NONE,
         Action::kRenamed},
        {"folder both sides", RecKind::kDir, LocKind::kDir, nullptr, true, CONFLICT_NONE, Action::kKept},
        {"folder record, file equal to the server's", RecKind::kDir, LocKind::kFile, &kServer, false, CONFLICT_IGNORE,
         Action::kKept},
    };
    const std::string server_hash = HashOf(kServer);
    int n = 0;
    for (const ConflictCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/c" + std::to_string(++n);
        const std::string full = Local(path);
        switch (c.loc) {
        case LocKind::kAbsent:
            break;
        case LocKind::kFile:
            WriteFile(full, *c.content);
            break;
        case LocKind::kDir:
        case LocKind::kDirWithUnknown:
            mkdir(full.c_str(), 0700);
            // A recorded child (its record would give an unknown folder a row of its own).
            if (c.rec == RecKind::kDir) {
                WriteFile(full + "/known.txt", kRecorded);
                Record(path + "/known.txt", 0, kRecorded);
            }
            if (c.loc == LocKind::kDirWithUnknown) WriteFile(full + "/unknown.txt", "never uploaded");
            break;
        case LocKind::kFifo:
            mkfifo(full.c_str(), 0600);
            break;
        }
        if (c.rec != RecKind::kNone) Record(path, c.rec == RecKind::kDir ? 1 : 0, kRecorded);
        PObject reply;
        reply["is_dir"] = static_cast<uint64_t>(c.server_dir ? 1 : 0);
        if (!c.server_dir) {
            reply["file"]["size"] = static_cast<uint64_t>(kServer.size());
            reply["file"]["hash"] = server_hash.c_str();
        }
        Version v;
        v.sync_id = 2;
        w.Prepare(s, Ev(path, v, c.server_dir));
        FILE_INFO info;
        ASSERT_EQ(StatBeneath(s.local.c_str(), path.c_str(), info), 0);
        EXPECT_EQ(w.TestDownloadConflict(info, w.context.database_record, reply), c.answer);

        EXPECT_EQ(w.HandleDownloadConflict(reply), 0);
        struct stat st;
        const bool there = lstat(full.c_str(), &st) == 0;
        switch (c.action) {
        case Action::kNothing:
            EXPECT_FALSE(there);
            EXPECT_EQ(CopiesOf(path), 0);
            break;
        case Action::kKept:
            EXPECT_TRUE(there);
            if (c.content && there) {
                EXPECT_EQ(ReadFile(full), *c.content);
            }
            EXPECT_EQ(CopiesOf(path), 0);
            break;
        case Action::kRenamed:
            EXPECT_FALSE(there);
            EXPECT_EQ(CopiesOf(path), 1);
            break;
        case Action::kRemoved:
            EXPECT_FALSE(there);
            EXPECT_EQ(CopiesOf(path), 0);
            break;
        }
    }
    // A removed folder went through the working folder and is gone from there too.
    EXPECT_TRUE(WorkingFiles().empty());
}

TEST_F(DownloadConflict, MergeAcceptsMatchingItemsWithoutARequest) {
    const Version v = Put("/m.txt", kServer, 1700000777);
    WriteFile(Local("/m.txt"), kServer);
    ASSERT_EQ(Download(Ev("/m.txt", v)), 0);
    EXPECT_EQ(MtimeOf(Local("/m.txt")), 1700000777u);
    EXPECT_EQ(Row("/m.txt", "syncID, maxSyncID, fileSize, fileCheckSum, fileModTime"),
              std::to_string(v.sync_id) + "|" + std::to_string(v.sync_id) + "|14|" + v.hash + "|1700000777\n");
    EXPECT_TRUE(SignatureMatches("/m.txt"));

    // The same size and another hash is no merge: the server is asked.
    const Version other = Put("/o.txt", kRecorded);
    WriteFile(Local("/o.txt"), kOther);
    ASSERT_EQ(Download(Ev("/o.txt", other)), 0);
    EXPECT_EQ(ReadFile(Local("/o.txt")), kRecorded);
    EXPECT_EQ(CopiesOf("/o"), 1);  // named o_<client>_<stamp>_Conflict.txt

    // Two folders merge; an event without a time keeps the folder's own.
    const Version d = Mkdir("/md");
    mkdir(Local("/md").c_str(), 0700);
    Event ev = Ev("/md", d, true);
    ev.m_time = 0;
    ASSERT_EQ(Download(ev), 0);
    EXPECT_EQ(Row("/md", "fileType, fileModTime"), "1|" + std::to_string(MtimeOf(Local("/md"))) + "\n");

    EXPECT_TRUE(Requests("/m.txt").empty());
    EXPECT_TRUE(Requests("/md").empty());
    EXPECT_EQ(Requests("/o.txt").size(), 1u);
}

// A file unchanged since its record is taken to hold the recorded content: with another hash
// on the server it is not read for a merge but downloaded, and a changed file still merges.
TEST_F(DownloadConflict, MergeReadsOnlyFilesChangedSinceTheirRecord) {
    Put("/first.txt", kRecorded);  // the record's version 1 is none of this path's: a whole download
    const Version v = Put("/r.txt", kServer, 1700000555);
    ASSERT_GT(v.sync_id, 1u);
    // Same size and time as the record claims, but the content is already the server's.
    WriteFile(Local("/r.txt"), kServer);
    Record("/r.txt", 0, kRecorded);
    ASSERT_EQ(Download(Ev("/r.txt", v)), 0);
    EXPECT_EQ(Requests("/r.txt").size(), 1u);
    EXPECT_EQ(ReadFile(Local("/r.txt")), kServer);
    EXPECT_EQ(CopiesOf("/r"), 0);
    EXPECT_EQ(Row("/r.txt", "syncID, fileCheckSum"), std::to_string(v.sync_id) + "|" + v.hash + "\n");
    EXPECT_TRUE(SignatureMatches("/r.txt"));

    // Changed since the record (another time): read, found equal, merged without a request.
    const Version c = Put("/c.txt", kServer, 1700000666);
    WriteFile(Local("/c.txt"), kServer);
    Record("/c.txt", 0, kRecorded);
    struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Local("/c.txt").c_str(), times, 0), 0);
    ASSERT_EQ(Download(Ev("/c.txt", c)), 0);
    EXPECT_TRUE(Requests("/c.txt").empty());
    EXPECT_EQ(Row("/c.txt", "syncID, fileCheckSum, fileModTime"),
              std::to_string(c.sync_id) + "|" + c.hash + "|1700000666\n");
}

TEST_F(DownloadConflict, RecycleRestoreMovesTheFileOutAndDeletesItsRow) {
    const Version v = Put("/back.txt", kServer, 1700000900);
    const std::string parked = s.local + "/.VellamorWorkingDirectory/#VelmRecycle/AbCdEfGh";
    WriteFile(parked, kServer);
    ASSERT_EQ(s.entry.event_db->addFileToRecycleBin("/AbCdEfGh", kServer.size(), v.hash.c_str(), ""), 0);
    ASSERT_EQ(Download(Ev("/back.txt", v)), 0);
    EXPECT_EQ(ReadFile(Local("/back.txt")), kServer);
    EXPECT_EQ(MtimeOf(Local("/back.txt")), 1700000900u);
    EXPECT_FALSE(PathExists(parked));
    EXPECT_EQ(s.Sql("SELECT count(*) FROM recycle_bin_table;"), "0\n");
    EXPECT_EQ(Row("/back.txt", "syncID, macHash"), std::to_string(v.sync_id) + "|\n");
    EXPECT_TRUE(SignatureMatches("/back.txt"));
    EXPECT_TRUE(Requests("/back.txt").empty());
}

TEST_F(DownloadConflict, CopyFromTheSynchronisedFolderKeepsTheSource) {
    const Version src = Put("/src.txt", kServer);
    ASSERT_EQ(Download(Ev("/src.txt", src)), 0);
    const Version dst = Put("/sub/dst.txt", kServer);
    Event ev = Ev("/sub/dst.txt", dst);
    ev.m_time = 0;  // without a time the copy keeps the source's
    ASSERT_EQ(Download(ev), 0);
    EXPECT_EQ(ReadFile(Local("/src.txt")), kServer);
    EXPECT_EQ(ReadFile(Local("/sub/dst.txt")), kServer);
    EXPECT_EQ(MtimeOf(Local("/sub/dst.txt")), MtimeOf(Local("/src.txt")));
    EXPECT_TRUE(SignatureMatches("/sub/dst.txt"));
    EXPECT_TRUE(Requests("/sub/dst.txt").empty());
    EXPECT_TRUE(WorkingFiles().empty());
}

// The content's place is read with the row; when that place is the path's own row, which the
// download drops for a missing file, another file holding the content is still copied.
TEST_F(DownloadConflict, CopyFoundPastThePathsOwnDroppedRow) {
    const Version a1 = Put("/a.txt", kServer);
    ASSERT_EQ(Download(Ev("/a.txt", a1)), 0);
    const Version b = Put("/b.txt", kServer);
    ASSERT_EQ(Download(Ev("/b.txt", b)), 0);
    ASSERT_TRUE(Requests("/b.txt").empty());  // a copy of /a.txt
    ASSERT_EQ(unlink(Local("/a.txt").c_str()), 0);
    const Version a2 = Put("/a.txt", kServer, 1700000777);
    ASSERT_EQ(Download(Ev("/a.txt", a2)), 0);
    EXPECT_EQ(ReadFile(Local("/a.txt")), kServer);
    EXPECT_EQ(MtimeOf(Local("/a.txt")), 1700000777u);
    EXPECT_EQ(Requests("/a.txt").size(), 1u);  // only the first version travelled
    EXPECT_EQ(Row("/a.txt", "syncID"), std::to_string(a2.sync_id) + "\n");
    EXPECT_TRUE(SignatureMatches("/a.txt"));
}

TEST_F(DownloadConflict, StaleCandidateIsUnusedAndTheServerAsked) {
    const Version v = Put("/s.txt", kServer);
    const std::string parked = s.local + "/.VellamorWorkingDirectory/#VelmRecycle/StaleOne";
    WriteFile(parked, kOther);  // changed after its record was written
    ASSERT_EQ(s.entry.event_db->addFileToRecycleBin("/StaleOne", kServer.size(), v.hash.c_str(), ""), 0);
    ASSERT_EQ(Download(Ev("/s.txt", v)), 0);
    EXPECT_EQ(ReadFile(Local("/s.txt")), kServer);
    EXPECT_EQ(ReadFile(parked), kOther);
    EXPECT_EQ(Requests("/s.txt").size(), 1u);
}

TEST_F(DownloadConflict, LocalCopyNeverOverwritesAChangedFile) {
    const Version src = Put("/src.txt", kServer);
    ASSERT_EQ(Download(Ev("/src.txt", src)), 0);
    const Version t1 = Put("/t.txt", kRecorded);
    ASSERT_EQ(Download(Ev("/t.txt", t1)), 0);
    WriteFile(Local("/t.txt"), kLonger);  // the user's edit, never uploaded
    const Version t2 = Put("/t.txt", kServer);
    ASSERT_EQ(Download(Ev("/t.txt", t2)), 0);
    EXPECT_EQ(ReadFile(Local("/t.txt")), kServer);
    std::string copy;
    testsupport::RunCommand("cd '" + s.local + "' && cat t_*_Conflict.txt", &copy);
    EXPECT_EQ(copy, kLonger);
    EXPECT_EQ(Requests("/t.txt").size(), 1u);  // only the first version travelled
}

TEST_F(DownloadConflict, FolderReplacedByAFileLosesNothingUnsynced) {
    for (bool unsynced : {false, true}) {
        SCOPED_TRACE(unsynced);
        const std::string path = unsynced ? "/full" : "/clean";
        const Version d = Mkdir(path);
        ASSERT_EQ(Download(Ev(path, d, true)), 0);
        const Version inner = Put(path + "/in.txt", kRecorded);
        ASSERT_EQ(Download(Ev(path + "/in.txt", inner)), 0);
        if (unsynced) WriteFile(Local(path + "/mine.txt"), "only here");
        server.Command(R"({"op": "remove", "view_id": 1, "path": ")" + path + R"("})");
        const Version f = Put(path, kServer + path);
        EXPECT_EQ(Converge(Ev(path, f)), 0);
        EXPECT_EQ(ReadFile(Local(path)), kServer + path);
        if (unsynced) {
            std::string kept;
            testsupport::RunCommand("cd '" + s.local + "' && cat full_*_Conflict/mine.txt", &kept);
            EXPECT_EQ(kept, "only here");
        } else {
            EXPECT_EQ(CopiesOf(path), 0);
        }
    }
    EXPECT_TRUE(WorkingFiles().empty());
}

}  // namespace
