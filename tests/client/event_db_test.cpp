#include "client/event-db.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/flist.h"
#include "tests/client/event_db_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using eventdbtest::DbFolder;
using eventdbtest::Lines;
using eventdbtest::Record;
using testsupport::PathExists;
using testsupport::ReadFile;

// The schema as the table of the file format gives it, printed by `sqlite3 .schema`.
const char kGoldenSchema[] =
    "CREATE TABLE eventinfo (id integer primary key, fileType integer NOT NULL, isExist integer "
    "NOT NULL, syncID NUMERIC NOT NULL, maxSyncID NUMERIC NOT NULL, pDirID NUMERIC default NULL, "
    "fileSize NUMERIC NOT NULL, fileModTime NUMERIC NOT NULL, fileCheckSum text NOT NULL, "
    "baseName text NOT NULL, path text unique NOT NULL, filePrivilege text default NULL, "
    "updateClient text NOT NULL, signPath text default NULL, macHash text default NULL, "
    "windowsHash text default NULL, linuxHash text default NULL, velmHash text default NULL, "
    "inode INTEGER, execBit INTEGER DEFAULT 0);\n"
    "CREATE TABLE config_table (key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, value VARCHAR NOT "
    "NULL);\n"
    "CREATE TABLE recycle_bin_table (id integer primary key, path text unique NOT NULL, fileSize "
    "NUMERIC NOT NULL, fileCheckSum text NOT NULL, macHash text default NULL, time NUMERIC NOT "
    "NULL);\n"
    "CREATE INDEX eventinfo_syncID_idx ON eventinfo (syncID);\n"
    "CREATE INDEX eventinfo_maxSyncID_idx ON eventinfo (maxSyncID);\n"
    "CREATE INDEX eventinfo_baseName_idx ON eventinfo (baseName);\n"
    "CREATE INDEX eventinfo_path_idx ON eventinfo (path);\n"
    "CREATE INDEX eventinfo_updateClient_idx ON eventinfo (updateClient);\n"
    "CREATE INDEX eventinfo_fileCheckSum_idx ON eventinfo (fileCheckSum);\n"
    "CREATE INDEX eventinfo_macHash_idx ON eventinfo (macHash);\n"
    "CREATE INDEX eventinfo_isExist_idx ON eventinfo (isExist);\n"
    "CREATE INDEX recycle_bin_table_fileCheckSum_idx ON recycle_bin_table (fileCheckSum);\n"
    "CREATE INDEX recycle_bin_table_macHash_idx ON recycle_bin_table (macHash);\n"
    "CREATE INDEX recycle_bin_table_time_idx ON recycle_bin_table (time);\n"
    "CREATE TRIGGER eventinfo_delete_trigger AFTER DELETE ON eventinfo BEGIN UPDATE config_table "
    "SET value = '' WHERE rowid = remove_signature(OLD.id); END;\n";

TEST(EventDbFile, FreshFileAsAnotherProgramReadsIt) {
    DbFolder f;
    FileEventDB db;
    ASSERT_EQ(db.initialize(f.dbPath.c_str()), 0);
    EXPECT_EQ(db.initialize(f.dbPath.c_str()), 0);  // already open: kept
    EXPECT_EQ(f.Cli(".schema"), kGoldenSchema);
    EXPECT_EQ(f.Cli("PRAGMA journal_mode;"), "wal\n");
    EXPECT_EQ(f.Cli("PRAGMA integrity_check;"), "ok\n");
    EXPECT_EQ(f.Cli("SELECT key, value, typeof(value) FROM config_table ORDER BY key;"),
              "sync_id|0|text\nversion|7|text\n");
    unsigned long long id = 99;
    ASSERT_EQ(db.getSyncId(id), 0);
    EXPECT_EQ(id, 0u);

    // The cursor is decimal text, exact beyond 2^63, and outlives the connection.
    ASSERT_EQ(db.setSyncId(18446744073709551615ULL), 0);
    EXPECT_EQ(f.Cli("SELECT value, typeof(value) FROM config_table WHERE key = 'sync_id';"),
              "18446744073709551615|text\n");
    db.destroy();
    EXPECT_EQ(db.getSyncId(id), -1);  // closed
    ASSERT_EQ(db.initialize(f.dbPath.c_str()), 0);
    ASSERT_EQ(db.getSyncId(id), 0);
    EXPECT_EQ(id, 18446744073709551615ULL);
    EXPECT_EQ(f.Cli("SELECT count(*) FROM config_table;"), "2\n");
}

TEST(EventDbFile, InitializeRefusesWhatIsNoDatabase) {
    DbFolder f;
    testsupport::WriteFile(f.dbPath, std::string(8192, 'g'));
    FileEventDB db;
    EXPECT_EQ(db.initialize(f.dbPath.c_str()), -1);
    unsigned long long id = 0;
    EXPECT_EQ(db.getSyncId(id), -1);  // left closed
    EXPECT_EQ(ReadFile(f.dbPath), std::string(8192, 'g'));    // and the file untouched
    EXPECT_EQ(db.initialize((f.dir / "missing/event-db.sqlite").c_str()), -1);
}

// The daemon never calls a closed object; should anything do so, every call fails cleanly.
TEST(EventDbFile, ClosedObjectGivesMinusOne) {
    FileEventDB db;
    FileEventDB::getInstance();  // the process-wide object starts closed as well
    StringBuffer pool;
    FileList list(pool);
    std::set<ustring> paths;
    ustring out;
    unsigned long long id = 0;
    unsigned int t = 0;
    ClientFileEventInfo info = Record("a/b", 1);
    const std::vector<std::pair<const char*, std::function<int()>>> calls = {
        {"getEventInfo", [&] { return db.getEventInfo("/a", info); }},
        {"setEventInfo", [&] { return db.setEventInfo(info); }},
        {"rmEventInfoV3", [&] { return db.rmEventInfoV3("/a/b"); }},
        {"rmEventInfo", [&] { return db.rmEventInfo("/a"); }},
        {"rmAllFolders", [&] { return db.rmAllFolders(); }},
        {"getSyncId", [&] { return db.getSyncId(id); }},
        {"setSyncId", [&] { return db.setSyncId(1); }},
        {"getFileListWithoutRecursive", [&] { return db.getFileListWithoutRecursive(&list, "/a", 5); }},
        {"getFileListWithoutRecursive/2", [&] { return db.getFileListWithoutRecursive(&list, "/"); }},
        {"getFileList", [&] { return db.getFileList(&list, "/"); }},
        {"resetRecycleBin", [&] { return db.resetRecycleBin(); }},
        {"addFileToRecycleBin", [&] { return db.addFileToRecycleBin("/r", 1, "h", ""); }},
        {"rmRecycleByPath", [&] { return db.rmRecycleByPath("/r"); }},
        {"dumpFileToRecycleBin", [&] { return db.dumpFileToRecycleBin("/r", "/a"); }},
        {"dumpDirToRecycleBin", [&] { return db.dumpDirToRecycleBin("/r", "/a"); }},
        {"getOldestRecyleTime", [&] { return db.getOldestRecyleTime(t); }},
        {"getRotateList", [&] { return db.getRotateList(t, paths); }},
        {"rmRotateRecords", [&] { return db.rmRotateRecords(t); }},
        {"getFilePathByHash", [&] { return db.getFilePathByHash("h", "", out); }},
        {"getFilePathByHashFromRecycle", [&] { return db.getFilePathByHashFromRecycle("h", "", out); }},
        {"getPathByInode", [&] { return db.getPathByInode(1, out); }},
        {"setPathInode", [&] { return db.setPathInode("/a", 1); }},
    };
    for (const auto& [name, call] : calls) EXPECT_EQ(call(), -1) << name;
    db.destroy();  // closing a closed object only logs
}

TEST(EventDbSignatureNames, PathConvertTable) {
    const struct {
        unsigned long long id;
        const char* name;
    } cases[] = {
        {1, ".01"},
        {255, ".ff"},
        {256, "01/.00"},
        {300, "01/.2c"},
        {4660, "12/.34"},
        {65588, "01/00/.34"},
        {0x0102030405060708ULL, "01/02/03/04/05/06/07/.08"},
        {0xffffffffffffffffULL, "ff/ff/ff/ff/ff/ff/ff/.ff"},
    };
    for (const auto& c : cases) {
        char out[25];
        EXPECT_EQ(path_convert(c.id, out), static_cast<int>(strlen(c.name))) << c.id;
        EXPECT_STREQ(out, c.name) << c.id;
    }
}

// A sequence of stores on one database; after each, the rows as the sqlite3 tool prints them
// and the signature file of a/b/c.txt.
TEST(EventDbStore, SetEventInfoSequence) {
    DbFolder f;
    FileEventDB db;
    ASSERT_EQ(db.initialize(f.dbPath.c_str()), 0);
    const char* kRows =
        "SELECT path, fileType, isExist, syncID, maxSyncID, fileSize, baseName, execBit, "
        "quote(inode) FROM eventinfo ORDER BY path;";
    struct Step {
        const char* what;
        const char* path;
        uint64_t syncID;
        int fileType;
        uint64_t size;
        const char* sig;  // signature content given with the record, or null
        bool sigTaken;    // whether the temporary was moved in
        const char* rows;
        const char* cSig;  // the stored signature of a/b/c.txt afterwards
    };
    const Step steps[] = {
        {"a file below two missing folders", "/a/b/c.txt", 5, 0, 10, "c@5", true,
         "a|1|1|5|5|0||1|0\n"
         "a/b|1|1|5|5|0||1|0\n"
         "a/b/c.txt|0|1|5|5|10|c.txt|0|NULL\n",
         "c@5"},
        {"a sibling raises the shared folder only", "/a/x", 9, 0, 1, "x@9", true,
         "a|1|1|5|9|0||1|0\n"
         "a/b|1|1|5|5|0||1|0\n"
         "a/b/c.txt|0|1|5|5|10|c.txt|0|NULL\n"
         "a/x|0|1|9|9|1|x|0|NULL\n",
         "c@5"},
        {"an older record leaves the row and its signature", "/a/b/c.txt", 3, 0, 99, "c@3",
         false,
         "a|1|1|5|9|0||1|0\n"
         "a/b|1|1|5|5|0||1|0\n"
         "a/b/c.txt|0|1|5|5|10|c.txt|0|NULL\n"
         "a/x|0|1|9|9|1|x|0|NULL\n",
         "c@5"},
        {"an equal sync id updates row and signature", "/a/b/c.txt", 5, 0, 11, "c@5b", true,
         "a|1|1|5|9|0||1|0\n"
         "a/b|1|1|5|5|0||1|0\n"
         "a/b/c.txt|0|1|5|5|11|c.txt|0|NULL\n"
         "a/x|0|1|9|9|1|x|0|NULL\n",
         "c@5b"},
        {"a lower sync id never lowers a folder's maxSyncID", "/a/b/d", 4, 0, 2, nullptr, false,
         "a|1|1|5|9|0||1|0\n"
         "a/b|1|1|5|5|0||1|0\n"
         "a/b/c.txt|0|1|5|5|11|c.txt|0|NULL\n"
         "a/b/d|0|1|4|4|2|d|0|NULL\n"
         "a/x|0|1|9|9|1|x|0|NULL\n",
         "c@5b"},
        {"a higher one raises every folder above", "/a/b/e", 20, 0, 3, nullptr, false,
         "a|1|1|5|20|0||1|0\n"
         "a/b|1|1|5|20|0||1|0\n"
         "a/b/c.txt|0|1|5|5|11|c.txt|0|NULL\n"
         "a/b/d|0|1|4|4|2|d|0|NULL\n"
         "a/b/e|0|1|20|20|3|e|0|NULL\n"
         "a/x|0|1|9|9|1|x|0|NULL\n",
         "c@5b"},
        {"a folder record takes no signature", "/a/b", 30, 1, 0, "b@30", false,
         "a|1|1|5|30|0||1|0\n"
         "a/b|1|1|30|30|0||0|0\n"  // the update takes the record's execBit
         "a/b/c.txt|0|1|5|5|11|c.txt|0|NULL\n"
         "a/b/d|0|1|4|4|2|d|0|NULL\n"
         "a/b/e|0|1|20|20|3|e|0|NULL\n"
         "a/x|0|1|9|9|1|x|0|NULL\n",
         "c@5b"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        std::string temp = s.sig ? f.WriteTemp(s.sig) : "";
        ASSERT_EQ(db.setEventInfo(Record(s.path, s.syncID, s.fileType, s.size, temp)), 0);
        EXPECT_EQ(f.Cli(kRows), s.rows);
        EXPECT_EQ(f.SignContent("/a/b/c.txt", db), s.cSig);
        if (s.sig) {
            EXPECT_EQ(PathExists(temp), !s.sigTaken);  // an untaken one stays its owner's
        }
    }
    EXPECT_EQ(f.SignFiles(), (std::set<std::string>{".01", ".04"}));  // c.txt and x

    // Empty texts are stored as '' and numbers as integers, as another program reads them.
    EXPECT_EQ(f.Cli("SELECT path, typeof(syncID), typeof(fileSize), typeof(fileCheckSum), "
                    "quote(macHash), quote(signPath), quote(filePrivilege), quote(velmHash) "
                    "FROM eventinfo WHERE path IN ('a', 'a/x') ORDER BY path;"),
              "a|integer|integer|text|''|''|''|''\n"
              "a/x|integer|integer|text|''|''|''|''\n");
}

// A batch is one transaction: every record is stored as setEventInfo stores it, and one that
// fails (an empty path) is left out while the others, with their signatures, commit.
TEST(EventDbStore, SetEventInfosStoresABatch) {
    DbFolder f;
    FileEventDB db;
    ASSERT_EQ(db.initialize(f.dbPath.c_str()), 0);
    ASSERT_EQ(db.setEventInfo(Record("/b/2", 9, 0, 1, f.WriteTemp("2@9"))), 0);
    const std::vector<ClientFileEventInfo> batch = {
        Record("/b/1", 10, 0, 1, f.WriteTemp("1@10")),
        Record("/b/2", 8, 0, 1, f.WriteTemp("2@8")),  // older than the stored row: not taken
        Record("", 11, 0, 1, f.WriteTemp("none")),
        Record("/b/3", 12, 0, 1, f.WriteTemp("3@12")),
    };
    std::vector<int> results;
    std::vector<char> moved;
    EXPECT_EQ(db.setEventInfos(batch, results, {}, nullptr, &moved), -1);
    EXPECT_EQ(results, (std::vector<int>{0, 0, -1, 0}));
    // The older record's signature stays with its owner, at its own path.
    EXPECT_EQ(moved, (std::vector<char>{1, 0, 0, 1}));
    EXPECT_TRUE(PathExists(batch[1].signaturePath.c_str_utf8()));
    EXPECT_FALSE(PathExists(batch[0].signaturePath.c_str_utf8()));
    EXPECT_EQ(f.Cli("SELECT path, syncID, maxSyncID FROM eventinfo ORDER BY path;"),
              "b|9|12\nb/1|10|10\nb/2|9|9\nb/3|12|12\n");
    EXPECT_EQ(f.SignContent("/b/1", db), "1@10");
    EXPECT_EQ(f.SignContent("/b/2", db), "2@9");
    EXPECT_EQ(f.SignContent("/b/3", db), "3@12");
    EXPECT_EQ(f.SignFiles(), f.RowSignFiles());
    EXPECT_EQ(db.setEventInfos({}, results), 0);
    EXPECT_TRUE(results.empty());
}

// The store remembers the signature folders it has made; one removed behind its back is made
// again, and the record's signature still gets to its place.
TEST(EventDbStore, SignatureFolderRemovedSinceIsMadeAgain) {
    DbFolder f;
    FileEventDB db;
    ASSERT_EQ(db.initialize(f.dbPath.c_str()), 0);
    ASSERT_EQ(db.setEventInfo(Record("/a", 1, 0, 1, f.WriteTemp("a@1"))), 0);
    std::filesystem::remove_all(f.signDir);
    ASSERT_EQ(db.setEventInfo(Record("/b", 2, 0, 1, f.WriteTemp("b@2"))), 0);
    EXPECT_EQ(f.SignContent("/b", db), "b@2");
    std::vector<int> results;
    ASSERT_EQ(db.setEventInfos({Record("/c", 3, 0, 1, f.WriteTemp("c@3"))}, results), 0);
    EXPECT_EQ(f.SignContent("/c", db), "c@3");
}

// A batch raises each folder above its records once, yet leaves every row as the same records
// stored one by one leave it: a missing folder takes the sync id and time of the first record
// below it, its maxSyncID the highest below it (never lowered), and a record of the folder
// itself finds it as the records before it left it.
TEST(EventDbStore, BatchLeavesTheRowsOfOneByOneStores) {
    const std::vector<std::vector<ClientFileEventInfo>> cases = {
        {Record("/a/b/c", 5), Record("/a/x", 9), Record("/a/b/d", 4), Record("/a/b/e", 20),
         Record("/a/b", 30, 1), Record("/a/b/f", 25)},
        {Record("/d/f1", 7), Record("/d", 3, 1), Record("/d/f2", 6)},
        {Record("/e/f1", 2), Record("/e", 5, 1), Record("/e/f2", 9), Record("/e", 8, 1)},
        {Record("/p/q/r", 2), Record("/p/q/s", 1), Record("/p/t", 3)},
    };
    const char* kRows =
        "SELECT path, fileType, isExist, syncID, maxSyncID, fileModTime, fileSize, execBit "
        "FROM eventinfo ORDER BY path;";
    for (size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(c);
        DbFolder one, batch;
        FileEventDB byOne, byBatch;
        ASSERT_EQ(byOne.initialize(one.dbPath.c_str()), 0);
        ASSERT_EQ(byBatch.initialize(batch.dbPath.c_str()), 0);
        for (const ClientFileEventInfo& r : cases[c]) ASSERT_EQ(byOne.setEventInfo(r), 0);
        std::vector<int> results;
        ASSERT_EQ(byBatch.setEventInfos(cases[c], results), 0);
        const std::string rows = one.Cli(kRows);
        EXPECT_NE(rows, "");
        EXPECT_EQ(batch.Cli(kRows), rows);
    }
}

// Reads go on while another connection holds a write transaction open: they give the last
// committed state at once instead of waiting for the writer.
TEST(EventDbStore, ReadsGoOnBesideAnOpenWriteTransaction) {
    DbFolder f;
    FileEventDB db;
    ASSERT_EQ(db.initialize(f.dbPath.c_str()), 0);
    ASSERT_EQ(db.setEventInfo(Record("/a/f", 5, 0, 10, f.WriteTemp("f"))), 0);
    ASSERT_EQ(db.addFileToRecycleBin("/r", 3, "sum-r", ""), 0);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(f.dbPath.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other,
                           "BEGIN IMMEDIATE; UPDATE eventinfo SET fileSize = 99 WHERE path = 'a/f';"
                           "UPDATE config_table SET value = '77' WHERE key = 'sync_id';",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const auto start = std::chrono::steady_clock::now();
    ClientFileEventInfo info;
    EXPECT_EQ(db.getEventInfo("/a/f", info), 1);
    EXPECT_EQ(info.fileSize, 10u);
    StringBuffer pool;
    FileList list(pool);
    EXPECT_EQ(db.getFileList(&list, "/"), 0);
    EXPECT_EQ(list.DirCount(), 2u);  // the root and a
    unsigned long long sync = 1;
    EXPECT_EQ(db.getSyncId(sync), 0);
    EXPECT_EQ(sync, 0u);
    ustring found;
    EXPECT_EQ(db.getFilePathByHash("sum-/a/f", "", found), 1);
    EXPECT_EQ(db.getFilePathByHashFromRecycle("sum-r", "", found), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ASSERT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(db.getEventInfo("/a/f", info), 1);
    EXPECT_EQ(info.fileSize, 99u);
    EXPECT_EQ(db.getSyncId(sync), 0);
    EXPECT_EQ(sync, 77u);
}

TEST(EventDbStore, GetEventInfoFillsTheRecord) {
    DbFolder f;
    FileEventDB db;
    ASSERT_EQ(db.initialize(f.dbPath.c_str()), 0);
    ClientFileEventInfo r = Record("/d/f.txt", 7, 0, 4096);
    r.macHash = "mac";
    r.windowsHash = "win";
    r.linuxHash = "lin";
    r.velmHash = "velm";
    r.updateClient = "client";
    r.filePrivilege = "priv";
    r.pDirID = 3;
    r.execBit = 1;
    r.maxSyncID = 8;
    ASSERT_EQ(db.setEventInfo(r), 0);

    for (const char* asked : {"/d/f.txt", "d/f.txt"}) {  // the leading '/' is optional
        ClientFileEventInfo got;
        ASSERT_EQ(db.getEventInfo(asked, got), 1) << asked;
        EXPECT_EQ(got.path, ustring("/d/f.txt"));
        EXPECT_EQ(got.syncID, 7u);
        EXPECT_EQ(got.maxSyncID, 8u);
        EXPECT_EQ(got.fileSize, 4096u);
        EXPECT_EQ(got.fileModTime, 1007u);
        EXPECT_EQ(got.pDirID, 3u);
        EXPECT_EQ(got.execBit, 1u);
        EXPECT_EQ(got.isExist, 1);
        EXPECT_EQ(got.fileCheckSum, ustring("sum-/d/f.txt"));
        EXPECT_EQ(got.baseName, ustring("f.txt"));
        EXPECT_EQ(got.macHash, ustring("mac"));
        EXPECT_EQ(got.windowsHash, ustring("win"));
        EXPECT_EQ(got.linuxHash, ustring("lin"));
        EXPECT_EQ(got.velmHash, ustring("velm"));
        EXPECT_EQ(got.updateClient, ustring("client"));
        EXPECT_EQ(got.filePrivilege, ustring("priv"));
        EXPECT_EQ(got.signaturePath, ustring((f.signDir + "/.01").c_str()));  // the row comes before its folder
    }
    ClientFileEventInfo folder;
    ASSERT_EQ(db.getEventInfo("/d", folder), 1);
    EXPECT_EQ(folder.fileType, 1);
    EXPECT_TRUE(folder.signaturePath.empty());

    ClientFileEventInfo kept = Record("/x", 42);
    EXPECT_EQ(db.getEventInfo("/missing", kept), 0);
    EXPECT_TRUE(kept.path.empty());
    EXPECT_EQ(kept.syncID, 42u);  // the rest is left as it was
    EXPECT_EQ(db.getEventInfo("/", kept), 0);
    EXPECT_EQ(db.getEventInfo("", kept), -1);
    EXPECT_EQ(db.setEventInfo(Record("/", 1)), -1);  // the root has no row
    EXPECT_EQ(f.Cli("SELECT count(*) FROM eventinfo;"), "2\n");
}

// Row files of a fixture for the prefix table: every name that a wildcard, a case fold or a
// character count would confuse. Folders above come from the stores themselves.
const char* const kPrefixFiles[] = {
    "Docs/x", "Docs2/y", "docs/x", "a_b/f", "axb/g", "A/f", "a/f", "a/sub/deep", "a.txt",
    "[x]/f", "x/f", "*x/f", "ax/f", "%/f", "_/f", "it's/f", "q\"d/f", "Äb/f", "äb/f",
    "Äb2/f", "Docs/gone",
};

void FillPrefixFixture(FileEventDB& db, DbFolder& f) {
    uint64_t sync = 1;
    for (const char* p : kPrefixFiles) {
        ClientFileEventInfo r = Record(std::string("/") + p, sync++, 0, 1,
                                       f.WriteTemp(std::string("sig ") + p));
        if (std::string(p) == "Docs/gone") r.isExist = 0;
        ASSERT_EQ(db.setEventInfo(r), 0) << p;
    }
}

std::set<std::string> Walk(const FileList& list) {
    std::set<std::string> out;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        out.insert((it->is_dir() ? "D " : "F ") + std::string(it->path.c_str_utf8()));
    }
    return out;
}

// One table over every operation that takes a folder and everything below it: the listings,
// the removal and the move into the recycle records all match the prefix literally and with
// case, and cut names by bytes.
TEST(EventDbPrefix, LiteralPrefixTable) {
    struct Case {
        const char* folder;
        std::set<std::string> tree;  // the folder's row and the rows below it ("D "/"F " type)
    };
    const Case cases[] = {
        {"/Docs", {"D Docs", "F Docs/x", "F Docs/gone"}},
        {"/docs", {"D docs", "F docs/x"}},
        {"/Docs2", {"D Docs2", "F Docs2/y"}},
        {"/a_b", {"D a_b", "F a_b/f"}},
        {"/a", {"D a", "F a/f", "D a/sub", "F a/sub/deep"}},
        {"/A", {"D A", "F A/f"}},
        {"/[x]", {"D [x]", "F [x]/f"}},
        {"/*x", {"D *x", "F *x/f"}},
        {"/%", {"D %", "F %/f"}},
        {"/_", {"D _", "F _/f"}},
        {"/it's", {"D it's", "F it's/f"}},
        {"/q\"d", {"D q\"d", "F q\"d/f"}},
        {"/Äb", {"D Äb", "F Äb/f"}},
        {"/äb", {"D äb", "F äb/f"}},
        {"/a/sub", {"D a/sub", "F a/sub/deep"}},
        {"/Docs/x", {"F Docs/x"}},
        {"/nothing", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string d = std::string(c.folder).substr(1);
        std::set<std::string> below, direct, treePaths, recycled = {"/r|0||''"};
        for (const std::string& e : c.tree) {
            const std::string type = e.substr(0, 2), path = e.substr(2);
            treePaths.insert(path);
            if (path == d) continue;
            const std::string rel = path.substr(d.size() + 1);
            if (type == "F ") recycled.insert("/r/" + rel + "|1|sum-/" + path + "|''");
            if (path == "Docs/gone") continue;  // isExist 0: never listed
            below.insert(type + "/" + rel);
            if (rel.find('/') == std::string::npos) direct.insert(type + "/" + rel);
        }

        DbFolder f;
        FileEventDB db;
        ASSERT_EQ(db.initialize(f.dbPath.c_str()), 0);
        FillPrefixFixture(db, f);
        const std::set<std::string> all = Lines(f.Cli("SELECT path FROM eventinfo;"));
        std::set<std::string> remaining;
        for (const std::string& p : all) {
            if (!treePaths.count(p)) remaining.insert(p);
        }
        {
            StringBuffer pool;
            FileList list(pool), plain(pool), bounded(pool);
            ASSERT_EQ(db.getFileList(&list, c.folder), 0);
            EXPECT_EQ(Walk(list), below);
            ASSERT_EQ(db.getFileListWithoutRecursive(&plain, c.folder), 0);
            EXPECT_EQ(Walk(plain), direct);
            ASSERT_EQ(db.getFileListWithoutRecursive(&bounded, c.folder, 1000), 0);
            EXPECT_EQ(Walk(bounded), direct);
        }
        ASSERT_EQ(db.dumpDirToRecycleBin("/r", c.folder), 0);
        EXPECT_EQ(Lines(f.Cli("SELECT path, fileSize, fileCheckSum, quote(macHash) FROM "
                              "recycle_bin_table;")),
                  recycled);
        EXPECT_EQ(Lines(f.Cli("SELECT path FROM eventinfo;")), remaining);
        EXPECT_EQ(f.SignFiles(), f.RowSignFiles());

        DbFolder g;
        FileEventDB db2;
        ASSERT_EQ(db2.initialize(g.dbPath.c_str()), 0);
        FillPrefixFixture(db2, g);
        ASSERT_EQ(db2.rmEventInfoV3(c.folder), 0);
        EXPECT_EQ(Lines(g.Cli("SELECT path FROM eventinfo;")), remaining);
        EXPECT_EQ(g.SignFiles(), g.RowSignFiles());
        EXPECT_EQ(g.SignFiles().size(), g.RowSignFiles().size());
    }
}

// "/" and "" as folders: the root has no row, so nothing goes; the listings take the whole
// table ("" lists no direct children at all).
TEST(EventDbPrefix, RootAndEmptyFolder) {
    DbFolder f;
    FileEventDB db;
    ASSERT_EQ(db.initialize(f.dbPath.c_str()), 0);
    FillPrefixFixture(db, f);
    const std::string count = f.Cli("SELECT count(*) FROM eventinfo;");
    const size_t signs = f.SignFiles().size();
    EXPECT_EQ(db.rmEventInfoV3("/"), 0);
    EXPECT_EQ(db.rmEventInfo("/"), 0);
    EXPECT_EQ(db.rmEventInfoV3(""), -1);
    EXPECT_EQ(db.rmEventInfo(""), -1);
    EXPECT_EQ(f.Cli("SELECT count(*) FROM eventinfo;"), count);
    EXPECT_EQ(f.SignFiles().size(), signs);

    StringBuffer pool;
    FileList root(pool), empty(pool), whole(pool), whole2(pool);
    ASSERT_EQ(db.getFileListWithoutRecursive(&root, "/"), 0);
    std::set<std::string> top;
    for (const std::string& p : Lines(f.Cli("SELECT fileType, path FROM eventinfo WHERE "
                                            "isExist = 1 AND instr(path, '/') = 0;"))) {
        top.insert((p[0] == '1' ? "D /" : "F /") + p.substr(2));
    }
    EXPECT_EQ(Walk(root), top);
    EXPECT_TRUE(top.count("F /a.txt") && top.count("D /Äb2"));
    ASSERT_EQ(db.getFileListWithoutRecursive(&empty, ""), 0);
    EXPECT_TRUE(Walk(empty).empty());
    ASSERT_EQ(db.getFileList(&whole, "/"), 0);
    ASSERT_EQ(db.getFileList(&whole2, ""), 0);
    EXPECT_EQ(Walk(whole), Walk(whole2));
    EXPECT_EQ(Walk(whole).size(), Lines(f.Cli("SELECT path FROM eventinfo WHERE isExist = 1;")).size());
    EXPECT_TRUE(Walk(whole).count("F /a/sub/deep"));
}

TEST(EventDbListing, HighestSyncIdBoundsDirectChildren) {
    DbFolder f;
    FileEventDB db;
    ASSERT_EQ(db.initialize(f.dbPath.c_str()), 0);
    ASSERT_EQ(db.setEventInfo(Record("/low", 3, 0, 5)), 0);
    ASSERT_EQ(db.setEventInfo(Record("/high", 9, 0, 6)), 0);
    ASSERT_EQ(db.setEventInfo(Record("/d/low", 3, 0, 7)), 0);  // folder d gets syncID 3
    ASSERT_EQ(db.setEventInfo(Record("/d/high", 9, 0, 8)), 0);
    ASSERT_EQ(db.setEventInfo(Record("/d/sub/x", 2)), 0);
    const struct {
        const char* folder;
        unsigned long long max;
        std::set<std::string> want;
    } cases[] = {
        {"/", 3, {"F /low", "D /d"}},
        {"/", 9, {"F /low", "F /high", "D /d"}},
        {"/", 2, {}},
        {"/d", 3, {"F /low", "D /sub"}},
        {"/d", 9, {"F /low", "F /high", "D /sub"}},
        {"/d", 1, {}},
    };
    for (const auto& c : cases) {
        StringBuffer pool;
        FileList list(pool);
        ASSERT_EQ(db.getFileListWithoutRecursive(&list, c.folder, c.max), 0);
        EXPECT_EQ(Walk(list), c.want) << c.folder << " " << c.max;
    }
    // Entries carry the row's time and size; a folder's size is 0.
    StringBuffer pool;
    FileList list(pool);
    ASSERT_EQ(db.getFileList(&list, "/d"), 0);
    std::map<std::string, std::pair<uint32_t, uint64_t>> seen;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        seen[it->path.c_str_utf8()] = {it->mtime, it->size};
    }
    EXPECT_EQ(seen["/high"], (std::pair<uint32_t, uint64_t>{1009, 8}));
    EXPECT_EQ(seen["/sub"], (std::pair<uint32_t, uint64_t>{1002, 0}));
    EXPECT_EQ(seen["/sub/x"], (std::pair<uint32_t, uint64_t>{1002, 0}));
}

// The listings a rescan compares with give each file the second its content was last seen: the
// time of its signature file (which the rename into the store keeps); 0 without one, for an
// empty file (one content: nothing to look up) and in the listing by highest sync id.
TEST(EventDbListing, FilesCarryTheirSignatureTime) {
    DbFolder f;
    FileEventDB db;
    ASSERT_EQ(db.initialize(f.dbPath.c_str()), 0);
    const auto sig = [&](const std::string& content, long when) {
        const std::string path = f.WriteTemp(content);
        const struct timespec t[2] = {{when, 0}, {when, 0}};
        EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
        return path;
    };
    ASSERT_EQ(db.setEventInfo(Record("/d", 1, 1)), 0);
    ASSERT_EQ(db.setEventInfo(Record("/d/signed", 2, 0, 5, sig("s", 1700000123))), 0);
    ASSERT_EQ(db.setEventInfo(Record("/d/unsigned", 3, 0, 5)), 0);
    ASSERT_EQ(db.setEventInfo(Record("/d/empty", 4, 0, 0, sig("", 1700000456))), 0);
    const std::map<std::string, uint32_t> want = {
        {"/signed", 1700000123}, {"/unsigned", 0}, {"/empty", 0}};
    const auto seen = [](const FileList& list) {
        std::map<std::string, uint32_t> got;
        for (auto it = list.rbegin(); it != list.rend(); ++it) got[it->path.c_str_utf8()] = it->seen;
        return got;
    };
    StringBuffer pool;
    FileList whole(pool), direct(pool), bounded(pool);
    ASSERT_EQ(db.getFileList(&whole, "/d"), 0);
    EXPECT_EQ(seen(whole), want);
    ASSERT_EQ(db.getFileListWithoutRecursive(&direct, "/d"), 0);
    EXPECT_EQ(seen(direct), want);
    ASSERT_EQ(db.getFileListWithoutRecursive(&bounded, "/d", 9), 0);
    EXPECT_EQ(seen(bounded), (std::map<std::string, uint32_t>{
                                 {"/signed", 0}, {"/unsigned", 0}, {"/empty", 0}}));
}

TEST(EventDbRemove, RmAllFoldersKeepsTopLevelFiles) {
    DbFolder f;
    FileEventDB db;
    ASSERT_EQ(db.initialize(f.dbPath.c_str()), 0);
    ASSERT_EQ(db.setEventInfo(Record("/a.txt", 1, 0, 1, f.WriteTemp("a"))), 0);
    ASSERT_EQ(db.setEventInfo(Record("/b/c.txt", 2, 0, 1, f.WriteTemp("c"))), 0);
    ASSERT_EQ(db.setEventInfo(Record("/e", 3, 1)), 0);
    ASSERT_EQ(f.SignFiles(), (std::set<std::string>{".01", ".02"}));
    ASSERT_EQ(db.rmAllFolders(), 0);
    EXPECT_EQ(f.Cli("SELECT id, path FROM eventinfo;"), "1|a.txt\n");
    EXPECT_EQ(f.SignFiles(), (std::set<std::string>{".01"}));
    EXPECT_EQ(ReadFile(f.signDir + "/.01"), "a");
}

TEST(EventDbRecycle, DumpDirRecordsTheFolderAndItsFiles) {
    DbFolder f;
    FileEventDB db;
    ASSERT_EQ(db.initialize(f.dbPath.c_str()), 0);
    ASSERT_EQ(db.setEventInfo(Record("/docs", 1, 1)), 0);
    ClientFileEventInfo a = Record("/docs/a.txt", 2, 0, 10, f.WriteTemp("a"));
    a.macHash = "m1";
    ASSERT_EQ(db.setEventInfo(a), 0);
    ASSERT_EQ(db.setEventInfo(Record("/docs/sub", 3, 1)), 0);
    ASSERT_EQ(db.setEventInfo(Record("/docs/sub/b.txt", 4, 0, 20, f.WriteTemp("b"))), 0);
    ASSERT_EQ(db.setEventInfo(Record("/docs.txt", 5, 0, 30, f.WriteTemp("k"))), 0);
    ASSERT_EQ(db.dumpDirToRecycleBin("/docs.1", "/docs"), 0);
    EXPECT_EQ(f.Cli("SELECT path, fileSize, fileCheckSum, macHash FROM recycle_bin_table "
                    "ORDER BY path;"),
              "/docs.1|0||\n"
              "/docs.1/a.txt|10|sum-/docs/a.txt|m1\n"
              "/docs.1/sub/b.txt|20|sum-/docs/sub/b.txt|\n");
    EXPECT_EQ(f.Cli("SELECT count(DISTINCT time), typeof(time) FROM recycle_bin_table;"),
              "1|integer\n");
    EXPECT_EQ(f.Cli("SELECT path FROM eventinfo;"), "docs.txt\n");
    EXPECT_EQ(f.SignFiles(), f.RowSignFiles());

    // A file row moves the same way; a path without a row changes nothing.
    ASSERT_EQ(db.dumpFileToRecycleBin("/docs.txt.1", "/docs.txt"), 0);
    EXPECT_EQ(f.Cli("SELECT fileSize, fileCheckSum, typeof(time), time >= strftime('%s','now') - 60 "
                    "FROM recycle_bin_table WHERE path = '/docs.txt.1';"),
              "30|sum-/docs.txt|integer|1\n");
    EXPECT_EQ(f.Cli("SELECT count(*) FROM eventinfo;"), "0\n");
    EXPECT_TRUE(f.SignFiles().empty());
    EXPECT_EQ(db.dumpFileToRecycleBin("/none.1", "/none"), 0);
    EXPECT_EQ(f.Cli("SELECT count(*) FROM recycle_bin_table;"), "4\n");

    // Taking a record back, and emptying the table at set-up.
    EXPECT_EQ(db.rmRecycleByPath("/docs.1/a.txt"), 0);
    EXPECT_EQ(db.rmRecycleByPath("/never"), 0);
    EXPECT_EQ(f.Cli("SELECT count(*) FROM recycle_bin_table;"), "3\n");
    EXPECT_EQ(db.resetRecycleBin(), 0);
    EXPECT_EQ(f.Cli("SELECT count(*) FROM recycle_bin_table;"), "0\n");
}

TEST(EventDbRecycle, RotationListsTopLevelAndRemovesAllDepths) {
    DbFolder f;
    FileEventDB db;
    ASSERT_EQ(db.initialize(f.dbPath.c_str()), 0);
    unsigned int oldest = 7;
    ASSERT_EQ(db.getOldestRecyleTime(oldest), 0);
    EXPECT_EQ(oldest, 0u);  // empty table

    ASSERT_EQ(db.addFileToRecycleBin("/a", 0, "", ""), 0);
    ASSERT_EQ(db.addFileToRecycleBin("/a/b", 5, "h", "m"), 0);
    ASSERT_EQ(db.addFileToRecycleBin("/a%b", 1, "", ""), 0);
    EXPECT_EQ(db.addFileToRecycleBin("/a", 1, "", ""), -1);  // recorded already
    EXPECT_EQ(f.Cli("SELECT path, fileSize, typeof(time) FROM recycle_bin_table ORDER BY path;"),
              "/a|0|integer\n/a%b|1|integer\n/a/b|5|integer\n");
    const unsigned int now = static_cast<unsigned int>(time(nullptr));
    std::set<ustring> list;
    ASSERT_EQ(db.getRotateList(now - 3600, list), 0);
    EXPECT_TRUE(list.empty());  // nothing that old
    ASSERT_EQ(db.getRotateList(now + 1, list), 0);
    EXPECT_EQ(list, (std::set<ustring>{"/a", "/a%b"}));
    ASSERT_EQ(db.getOldestRecyleTime(oldest), 0);
    EXPECT_GE(oldest, now - 60);
    EXPECT_LE(oldest, now + 1);
    ASSERT_EQ(db.rmRotateRecords(now - 3600), 0);
    EXPECT_EQ(f.Cli("SELECT count(*) FROM recycle_bin_table;"), "3\n");
    ASSERT_EQ(db.rmRotateRecords(now + 1), 0);
    EXPECT_EQ(f.Cli("SELECT count(*) FROM recycle_bin_table;"), "0\n");
}

TEST(EventDbRecycle, ContentLookUps) {
    DbFolder f;
    FileEventDB db;
    ASSERT_EQ(db.initialize(f.dbPath.c_str()), 0);
    const ustring quoted("ab'c\"d");
    for (const char* p : {"/z/second", "/a/first", "/gone", "/other"}) {
        ClientFileEventInfo r = Record(p, 1);
        r.fileCheckSum = std::string(p) == "/other" ? ustring("x") : quoted;
        if (std::string(p) == "/gone") r.isExist = 0;
        ASSERT_EQ(db.setEventInfo(r), 0);
    }
    ustring path("unchanged");
    EXPECT_EQ(db.getFilePathByHash("nothing", "", path), 0);
    EXPECT_EQ(path, ustring("unchanged"));
    ASSERT_EQ(db.getFilePathByHash(quoted, "ignored", path), 1);
    EXPECT_EQ(path, ustring("z/second"));  // the lowest id among rows that exist
    ASSERT_EQ(db.getFilePathByHash("x", "", path), 1);
    EXPECT_EQ(path, ustring("other"));

    EXPECT_EQ(db.getFilePathByHashFromRecycle(quoted, "", path), 0);
    ASSERT_EQ(db.addFileToRecycleBin("/r2", 1, quoted, ""), 0);
    ASSERT_EQ(db.addFileToRecycleBin("/r1", 1, quoted, ""), 0);
    ASSERT_EQ(db.getFilePathByHashFromRecycle(quoted, "", path), 1);
    EXPECT_EQ(path, ustring("/r2"));

    // Both in one: a recycle record first, else a row that exists, else nothing.
    struct Case {
        const char* hash;
        int found;
        const char* path;
        bool inRecycle;
    };
    for (const Case& c : {Case{"ab'c\"d", 1, "/r2", true}, Case{"x", 1, "other", false},
                          Case{"nothing", 0, "unchanged", false}}) {
        ustring got("unchanged");
        bool inRecycle = false;
        EXPECT_EQ(db.getFilePathByHashAnywhere(c.hash, "", got, inRecycle), c.found) << c.hash;
        EXPECT_EQ(got, ustring(c.path)) << c.hash;
        EXPECT_EQ(inRecycle, c.inRecycle) << c.hash;
    }
}

// The row and the content's place read together: the place only for a path without a row or
// with an older one; the reader's snapshot ends with the call, so a later commit is seen.
TEST(EventDbRecycle, RowAndContentInOneRead) {
    DbFolder f;
    FileEventDB db;
    ASSERT_EQ(db.initialize(f.dbPath.c_str()), 0);
    ClientFileEventInfo held = Record("/held", 5);
    held.fileCheckSum = "h";
    ASSERT_EQ(db.setEventInfo(held), 0);
    ASSERT_EQ(db.addFileToRecycleBin("/bin1", 1, "r", ""), 0);
    struct Case {
        const char* path;
        const char* hash;
        uint64_t syncId;
        int row;
        int found;
        const char* place;
        bool inRecycle;
    };
    for (const Case& c : {Case{"/new", "h", 1, 0, 1, "held", false},
                          Case{"/new", "r", 1, 0, 1, "/bin1", true},
                          Case{"/new", "none", 1, 0, 0, "", false},
                          Case{"/held", "r", 6, 1, 1, "/bin1", true},   // the row is older
                          Case{"/held", "r", 5, 1, -1, "", false},      // the row has it
                          Case{"/new", "", 1, 0, -1, "", false}}) {     // nothing to look for
        SCOPED_TRACE(std::string(c.path) + " " + c.hash);
        ClientFileEventInfo info;
        FileEventDB::ContentPlace place;
        place.path = "stale";
        EXPECT_EQ(db.getEventInfoAndContent(c.path, info, c.hash, c.syncId, place), c.row);
        if (c.row == 1) {
            EXPECT_EQ(info.syncID, 5u);
        }
        EXPECT_EQ(place.found, c.found);
        EXPECT_EQ(place.path, ustring(c.place));
        EXPECT_EQ(place.inRecycle, c.inRecycle);
    }
    // Every reader has run the pair by now; none still sees the database as it was.
    ClientFileEventInfo later = Record("/later", 7);
    later.fileCheckSum = "l";
    ASSERT_EQ(db.setEventInfo(later), 0);
    for (size_t i = 0; i < 8; ++i) {
        ClientFileEventInfo info;
        FileEventDB::ContentPlace place;
        ASSERT_EQ(db.getEventInfoAndContent("/later", info, "l", 8, place), 1);
        EXPECT_EQ(place.found, 1);
        EXPECT_EQ(place.path, ustring("later"));
    }
}

// A failed move into the records rolls back and leaves no transaction open: the next store is
// committed where another connection sees it.
TEST(EventDbRecycle, FailedDumpRollsBackAndLaterStoresCommit) {
    DbFolder f;
    FileEventDB db;
    ASSERT_EQ(db.initialize(f.dbPath.c_str()), 0);
    ASSERT_EQ(db.setEventInfo(Record("/f", 1, 0, 1, f.WriteTemp("f"))), 0);
    ASSERT_EQ(db.setEventInfo(Record("/d/x", 2, 0, 1, f.WriteTemp("x"))), 0);
    ASSERT_EQ(db.addFileToRecycleBin("/taken", 0, "", ""), 0);
    ASSERT_EQ(db.addFileToRecycleBin("/dir.1/x", 0, "", ""), 0);

    EXPECT_EQ(db.dumpFileToRecycleBin("/taken", "/f"), -1);
    EXPECT_EQ(db.dumpDirToRecycleBin("/taken", "/d"), -1);   // the folder's own record
    EXPECT_EQ(db.dumpDirToRecycleBin("/dir.1", "/d"), -1);   // a record below it
    ASSERT_EQ(db.setEventInfo(Record("/after", 3, 0, 1, f.WriteTemp("after"))), 0);
    EXPECT_EQ(f.Cli("SELECT path FROM eventinfo ORDER BY path;"), "after\nd\nd/x\nf\n");
    EXPECT_EQ(f.Cli("SELECT path FROM recycle_bin_table ORDER BY path;"), "/dir.1/x\n/taken\n");
    EXPECT_EQ(f.SignFiles(), f.RowSignFiles());
    EXPECT_EQ(f.SignFiles().size(), 3u);
    db.destroy();  // an open transaction would lose "after" here
    EXPECT_EQ(f.Cli("SELECT count(*) FROM eventinfo WHERE path = 'after';"), "1\n");
}

// Noted transfers: one per direction and content of a path, the newer replacing; they outlive
// the connection (a restart reads them back) and live in their own file, beside a database
// whose schema stays as other programs read it.
TEST(EventDbTransfers, NotedPerDirectionAndContentAndKeptAcrossAReopen) {
    DbFolder f;
    auto transfer = [](bool download, const char* hash, uint64_t sync_id) {
        FileEventDB::Transfer t;
        t.download = download;
        t.fileCheckSum = hash;
        t.syncID = sync_id;
        t.fileSize = 10 + sync_id;
        t.fileModTime = 1700000000u + static_cast<uint32_t>(sync_id);
        return t;
    };
    auto listed = [](FileEventDB& db, const char* path) {
        std::vector<FileEventDB::Transfer> got;
        EXPECT_EQ(db.getTransfers(path, got), 0);
        std::string text;
        for (const auto& t : got)
            text += std::string(t.download ? "down " : "up ") + t.fileCheckSum.c_str_utf8() + " " +
                    std::to_string(t.syncID) + " " + std::to_string(t.fileSize) + " " +
                    std::to_string(t.fileModTime) + "\n";
        return text;
    };
    {
        FileEventDB db;
        ASSERT_EQ(db.initialize(f.dbPath.c_str()), 0);
        ASSERT_EQ(db.addTransfer("/a b'c", transfer(false, "h1", 3)), 0);
        ASSERT_EQ(db.addTransfer("/a b'c", transfer(false, "h2", 3)), 0);
        ASSERT_EQ(db.addTransfer("/a b'c", transfer(true, "h2", 7)), 0);
        ASSERT_EQ(db.addTransfer("/a b'c", transfer(false, "h1", 4)), 0);  // replaces
        ASSERT_EQ(db.addTransfer("/other", transfer(true, "h9", 9)), 0);
        ASSERT_EQ(db.rmTransfer("/a b'c", transfer(false, "h2", 0)), 0);
    }
    FileEventDB db;
    ASSERT_EQ(db.initialize(f.dbPath.c_str()), 0);
    EXPECT_EQ(listed(db, "/a b'c"), "down h2 7 17 1700000007\nup h1 4 14 1700000004\n");
    EXPECT_EQ(listed(db, "/nothing"), "");
    ASSERT_EQ(db.rmTransfers("/a b'c"), 0);
    EXPECT_EQ(listed(db, "/a b'c"), "");
    EXPECT_EQ(listed(db, "/other"), "down h9 9 19 1700000009\n");
    EXPECT_TRUE(PathExists(f.dbDir + "/transfers.sqlite"));
    EXPECT_EQ(f.Cli(".schema"), kGoldenSchema);
}

// A note is in the transfer file once its call returns, with nothing of the process that
// made it left to write it: a process killed right after the note (the send would follow)
// leaves it for the next one, as it leaves a record committed in the same batch.
TEST(EventDbTransfers, NoteOutlivesAKilledProcess) {
    DbFolder f;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FileEventDB db;
        FileEventDB::Transfer t;
        t.fileCheckSum = "h1";
        t.syncID = 4;
        std::vector<int> results;
        const bool ok = db.initialize(f.dbPath.c_str()) == 0 && db.addTransfer("/up", t) == 0 &&
                        db.setEventInfos({Record("/r", 2)}, results, {{"/batch", t}}) == 0;
        if (ok) raise(SIGKILL);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    FileEventDB db;
    ASSERT_EQ(db.initialize(f.dbPath.c_str()), 0);
    for (const char* path : {"/up", "/batch"}) {
        std::vector<FileEventDB::Transfer> got;
        ASSERT_EQ(db.getTransfers(path, got), 0);
        ASSERT_EQ(got.size(), 1u) << path;
        EXPECT_EQ(got[0].fileCheckSum, ustring("h1"));
        EXPECT_EQ(got[0].syncID, 4u);
    }
    ClientFileEventInfo row;
    EXPECT_EQ(db.getEventInfo("/r", row), 1);
}

// A batch of notes is one transaction: every pair is there afterwards, the newer of a pair
// replacing as a single note does; a closed database takes none.
TEST(EventDbTransfers, BatchNotesEveryPairOrNone) {
    DbFolder f;
    auto transfer = [](const char* hash, uint64_t sync_id) {
        FileEventDB::Transfer t;
        t.download = true;
        t.fileCheckSum = hash;
        t.syncID = sync_id;
        return t;
    };
    FileEventDB closed;
    EXPECT_EQ(closed.addTransfers({{"/a", transfer("h1", 1)}}), -1);
    FileEventDB db;
    ASSERT_EQ(db.initialize(f.dbPath.c_str()), 0);
    EXPECT_EQ(db.addTransfers({}), 0);
    ASSERT_EQ(db.addTransfer("/a", transfer("h1", 1)), 0);
    ASSERT_EQ(db.addTransfers({{"/a", transfer("h1", 5)}, {"/b", transfer("h2", 6)}}), 0);
    std::vector<FileEventDB::Transfer> a, b;
    ASSERT_EQ(db.getTransfers("/a", a), 0);
    ASSERT_EQ(db.getTransfers("/b", b), 0);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].syncID, 5u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].fileCheckSum, "h2");
}

FileEventDB::Transfer DownloadNote() {
    FileEventDB::Transfer t;
    t.download = true;
    t.fileCheckSum = "h";
    t.syncID = 4;
    return t;
}

size_t NoteCount(FileEventDB& db, const char* path) {
    std::vector<FileEventDB::Transfer> got;
    EXPECT_EQ(db.getTransfers(path, got), 0);
    return got.size();
}

// The notes given with a batch of records are noted with them, and on their own when the
// batch's transaction fails; a record still forgets the earlier notes of its own path.
TEST(EventDbTransfers, BatchOfRecordsCarriesTheNotesOfOtherPaths) {
    DbFolder f;
    FileEventDB db;
    ASSERT_EQ(db.initialize(f.dbPath.c_str()), 0);
    const FileEventDB::Transfer t = DownloadNote();
    auto notes = [&](const char* path) { return NoteCount(db, path); };
    ASSERT_EQ(db.addTransfer("/a", t), 0);
    std::vector<int> results;
    bool noted = false;
    ASSERT_EQ(db.setEventInfos({Record("/a", 4)}, results, {{"/b", t}, {"/c", t}}, &noted), 0);
    EXPECT_TRUE(noted);
    EXPECT_EQ(notes("/a"), 0u);
    EXPECT_EQ(notes("/b"), 1u);
    EXPECT_EQ(notes("/c"), 1u);

    // A record that fails takes the batch back; its notes are noted all the same.
    EXPECT_EQ(db.setEventInfos({Record("/b", 4), Record("", 5)}, results, {{"/d", t}}, &noted), -1);
    EXPECT_EQ(results, (std::vector<int>{0, -1}));
    EXPECT_TRUE(noted);
    EXPECT_EQ(notes("/b"), 0u);
    EXPECT_EQ(notes("/d"), 1u);
    // No record: the notes alone.
    ASSERT_EQ(db.setEventInfos({}, results, {{"/e", t}}, &noted), 0);
    EXPECT_TRUE(noted);
    EXPECT_EQ(notes("/e"), 1u);
    // A path noted again in the batch that stores its record keeps the new note, also for
    // the look-ups after a reopen.
    ASSERT_EQ(db.setEventInfos({Record("/e", 6)}, results, {{"/e", t}}, &noted), 0);
    EXPECT_EQ(notes("/e"), 1u);
    ASSERT_EQ(db.setEventInfo(Record("/e", 7)), 0);
    EXPECT_EQ(notes("/e"), 0u);
    ASSERT_EQ(db.addTransfer("/f", t), 0);
    db.destroy();
    ASSERT_EQ(db.initialize(f.dbPath.c_str()), 0);
    EXPECT_EQ(notes("/f"), 1u);
    EXPECT_EQ(notes("/e"), 0u);
}

// A path's rows (its own and those below it) and its notes go together, or not at all.
TEST(EventDbTransfers, RemovalOfRowsAndNotesIsOneTransaction) {
    DbFolder f;
    FileEventDB db;
    ASSERT_EQ(db.initialize(f.dbPath.c_str()), 0);
    const FileEventDB::Transfer t = DownloadNote();
    for (const char* p : {"/d/x", "/d/y/z", "/e"}) ASSERT_EQ(db.setEventInfo(Record(p, 2)), 0);
    ASSERT_EQ(db.addTransfers({{"/d", t}, {"/e", t}}), 0);
    auto notes = [&](const char* path) { return NoteCount(db, path); };
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(f.dbPath.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other,
                           "CREATE TRIGGER refuse BEFORE DELETE ON eventinfo WHEN old.path = 'e' "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(db.rmEventInfoAndTransfers("/e"), -1);
    EXPECT_EQ(notes("/e"), 1u);  // taken back with the refused delete
    EXPECT_EQ(f.Cli("SELECT path FROM eventinfo ORDER BY path;"), "d\nd/x\nd/y\nd/y/z\ne\n");

    ASSERT_EQ(db.rmEventInfoAndTransfers("/d"), 0);
    EXPECT_EQ(notes("/d"), 0u);
    EXPECT_EQ(f.Cli("SELECT path FROM eventinfo ORDER BY path;"), "e\n");
    EXPECT_EQ(db.rmEventInfoAndTransfers("/none"), 0);
    EXPECT_EQ(db.rmEventInfoAndTransfers(""), -1);
}

// Eight threads share one object, as the workers, the puller and the watcher do.
TEST(EventDbThreads, EightThreadsStoreReadListRemove) {
    DbFolder f;
    FileEventDB db;
    ASSERT_EQ(db.initialize(f.dbPath.c_str()), 0);
    std::atomic<int> failures{0};
    std::atomic<uint64_t> sync{1};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(1234 + t);
            for (int i = 0; i < 150; ++i) {
                // Shared folders, some shared names: stores and removals collide.
                std::string dir = "/s" + std::to_string(rng() % 3) + "/t" + std::to_string(rng() % 4);
                std::string path = dir + "/f" + std::to_string(rng() % 5);
                int rc = 0;
                switch (rng() % 8) {
                    case 0: case 1: case 2:
                        rc = db.setEventInfo(Record(path, sync++, 0, i));
                        break;
                    case 3: {
                        ClientFileEventInfo info;
                        rc = db.getEventInfo(path, info) < 0 ? -1 : 0;
                        break;
                    }
                    case 6: {
                        FileEventDB::Transfer note;
                        note.fileCheckSum = "h" + std::to_string(t);
                        rc = db.addTransfer(path, note);
                        break;
                    }
                    case 7: {
                        // A thread's own note is there once it is noted: the readers see
                        // every commit that came before.
                        const std::string own = "/own" + std::to_string(t) + "/n" + std::to_string(i);
                        FileEventDB::Transfer note;
                        note.fileCheckSum = "mine";
                        std::vector<FileEventDB::Transfer> got;
                        rc = db.addTransfer(own, note) == 0 && db.getTransfers(own, got) == 0 &&
                                     got.size() == 1 && got[0].fileCheckSum == "mine"
                                 ? 0
                                 : -1;
                        break;
                    }
                    case 4: {
                        StringBuffer pool;
                        FileList list(pool);
                        rc = db.getFileList(&list, dir);
                        break;
                    }
                    default:
                        rc = db.rmEventInfoV3(rng() % 4 ? path : dir);
                }
                if (rc != 0) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(f.Cli("PRAGMA integrity_check;"), "ok\n");
    EXPECT_EQ(f.RowsWithoutParent(), std::set<std::string>{});
}

// A file system on which the flushes of the event database and its journal (not the transfer
// file's) wait at a gate while it is closed, as on a slow disk: a default VFS over SQLite's own
// that passes every other call through.
class GatedFlushes {
public:
    GatedFlushes() {
        base_ = sqlite3_vfs_find(nullptr);
        vfs_ = *base_;
        vfs_.zName = "gated-flushes";
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
        vfs_.pAppData = this;
        vfs_.xOpen = &Open;
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~GatedFlushes() {
        Release();
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(base_, 1);
    }
    void Close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    void Release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = false;
        }
        cv_.notify_all();
    }
    // Whether a flush has come to the closed gate, or comes within `ms`.
    bool WaitForAFlush(int ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopped_ > 0; });
    }

private:
    struct File {
        sqlite3_file base;
        GatedFlushes* owner;
        bool gated;
        sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };
    static File* Of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
    static sqlite3_file* Real(sqlite3_file* f) { return Of(f)->real(); }

    static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* out, int flags,
                    int* outFlags) {
        auto* self = static_cast<GatedFlushes*>(vfs->pAppData);
        File* f = Of(out);
        f->base.pMethods = nullptr;
        const int rc = self->base_->xOpen(self->base_, name, f->real(), flags, outFlags);
        if (rc != SQLITE_OK) return rc;
        f->owner = self;
        f->gated = name != nullptr && std::strstr(name, "event-db.sqlite") != nullptr;
        static const sqlite3_io_methods kMethods = Methods();
        f->base.pMethods = &kMethods;
        return rc;
    }
    static sqlite3_io_methods Methods() {
        sqlite3_io_methods m{};
        m.iVersion = 3;
        m.xClose = [](sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); };
        m.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
            return Real(f)->pMethods->xRead(Real(f), b, n, o);
        };
        m.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
            return Real(f)->pMethods->xWrite(Real(f), b, n, o);
        };
        m.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) {
            return Real(f)->pMethods->xTruncate(Real(f), n);
        };
        m.xSync = [](sqlite3_file* f, int flags) {
            if (Of(f)->gated) Of(f)->owner->Pass();
            return Real(f)->pMethods->xSync(Real(f), flags);
        };
        m.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) {
            return Real(f)->pMethods->xFileSize(Real(f), n);
        };
        m.xLock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); };
        m.xUnlock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); };
        m.xCheckReservedLock = [](sqlite3_file* f, int* r) {
            return Real(f)->pMethods->xCheckReservedLock(Real(f), r);
        };
        m.xFileControl = [](sqlite3_file* f, int op, void* a) {
            return Real(f)->pMethods->xFileControl(Real(f), op, a);
        };
        m.xSectorSize = [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); };
        m.xDeviceCharacteristics = [](sqlite3_file* f) {
            return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
        };
        m.xShmMap = [](sqlite3_file* f, int i, int sz, int ext, void volatile** p) {
            return Real(f)->pMethods->xShmMap(Real(f), i, sz, ext, p);
        };
        m.xShmLock = [](sqlite3_file* f, int o, int n, int fl) {
            return Real(f)->pMethods->xShmLock(Real(f), o, n, fl);
        };
        m.xShmBarrier = [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); };
        m.xShmUnmap = [](sqlite3_file* f, int d) {
            return Real(f)->pMethods->xShmUnmap(Real(f), d);
        };
        m.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
            return Real(f)->pMethods->xFetch(Real(f), o, n, p);
        };
        m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
            return Real(f)->pMethods->xUnfetch(Real(f), o, p);
        };
        return m;
    }
    void Pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!closed_) return;
        ++stopped_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !closed_; });
    }

    sqlite3_vfs* base_ = nullptr;
    sqlite3_vfs vfs_{};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool closed_ = false;  // guarded by mutex_
    int stopped_ = 0;      // guarded by mutex_: flushes that came to the closed gate
};

// Runs `call` on a thread of its own, joined when the object goes.
class OnAThread {
public:
    explicit OnAThread(std::function<void()> call)
        : thread_([this, call] {
              call();
              std::lock_guard<std::mutex> lock(mutex_);
              done_ = true;
              cv_.notify_all();
          }) {}
    ~OnAThread() { thread_.join(); }
    // Whether the call has returned, or returns within `ms`.
    bool Done(int ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// Copying a long journal back into the database flushes both files, which takes long on a
// slow disk. Meanwhile the other threads go on: a note of a transfer, a record's store, a read.
TEST(EventDbConcurrency, NotesAndStoresGoOnWhileAJournalIsCopiedBack) {
    DbFolder f;
    GatedFlushes disk;
    {
        FileEventDB db;
        ASSERT_EQ(db.initialize(f.dbPath.c_str()), 0);
        disk.Close();
        // Stores until a commit leaves the journal long and the storing thread, past its
        // store, copies the journal back and waits at the gate.
        OnAThread storing([&] {
            for (int i = 0; i < 20000 && !disk.WaitForAFlush(0); ++i) {
                if (db.setEventInfo(Record("/d/f" + std::to_string(i), i + 1, 0, i)) != 0) return;
            }
        });
        const bool copying = disk.WaitForAFlush(30000);
        int noted = -1;
        int stored = -1;
        std::vector<FileEventDB::Transfer> got;
        bool went_on = false;
        if (copying) {
            OnAThread others([&] {
                FileEventDB::Transfer note;
                note.fileCheckSum = "h";
                noted = db.addTransfer("/n", note);
                stored = db.setEventInfo(Record("/e", 1, 0, 1, f.WriteTemp("e@1")));
                db.getTransfers("/n", got);
            });
            went_on = others.Done(20000);
            disk.Release();
        }
        disk.Release();
        ASSERT_TRUE(copying) << "no copy of the journal came";
        EXPECT_TRUE(went_on) << "the note or the store waited for the copy";
        EXPECT_EQ(noted, 0);
        EXPECT_EQ(stored, 0);
        EXPECT_EQ(got.size(), 1u);
        EXPECT_TRUE(storing.Done(30000));
        EXPECT_EQ(f.SignContent("/e", db), "e@1");
    }
    EXPECT_EQ(f.Cli("PRAGMA integrity_check;"), "ok\n");
}

// Record rounds of one thread beside the notes of another, as two workers run them: a note
// taken before the round that stores its path is forgotten by that round, one taken after it
// stays, so do the notes of other paths, and every signature is its row's.
TEST(EventDbConcurrency, NotesBesideRecordRoundsKeepTheirOrder) {
    DbFolder f;
    FileEventDB db;
    ASSERT_EQ(db.initialize(f.dbPath.c_str()), 0);
    constexpr int kRounds = 60;
    constexpr int kPerRound = 8;
    constexpr int kOthers = 12;  // notes of other paths per round, taken while rounds run
    const auto file = [](int r, int k) {
        return "/r" + std::to_string(r % 5) + "/f" + std::to_string(r) + "-" + std::to_string(k);
    };
    const auto sign = [](int r, int k) { return "sig " + std::to_string(r) + "/" + std::to_string(k); };
    std::atomic<int> noted_before{0};
    std::atomic<int> rounds_done{0};
    std::atomic<int> failures{0};
    const auto wait_for = [&](const std::atomic<int>& n, int at_least) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (n.load() < at_least) {
            if (failures.load() != 0 || std::chrono::steady_clock::now() > deadline) {
                ++failures;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    };
    const auto note = [&](const std::string& path) {
        FileEventDB::Transfer t;
        t.fileCheckSum = ("h" + path).c_str();
        if (db.addTransfer(path.c_str(), t) != 0) ++failures;
    };
    std::thread rounds([&] {
        for (int r = 0; r < kRounds && wait_for(noted_before, r + 1); ++r) {
            std::vector<ClientFileEventInfo> batch;
            for (int k = 0; k < kPerRound; ++k) {
                const std::string temp = f.tmpDir + "/r" + std::to_string(r) + "-" + std::to_string(k);
                testsupport::WriteFile(temp, sign(r, k));
                batch.push_back(Record(file(r, k), static_cast<uint64_t>(r * kPerRound + k + 1), 0, 1, temp));
            }
            batch.push_back(Record("/before/" + std::to_string(r), static_cast<uint64_t>(r + 1)));
            std::vector<int> results;
            if (db.setEventInfos(batch, results) != 0) ++failures;
            rounds_done.store(r + 1);
        }
    });
    std::thread notes([&] {
        for (int r = 0; r < kRounds; ++r) {
            note("/before/" + std::to_string(r));
            noted_before.store(r + 1);
            for (int k = 0; k < kOthers; ++k) note("/other/" + std::to_string(r) + "-" + std::to_string(k));
            if (!wait_for(rounds_done, r + 1)) return;
            note(file(r, 0));
        }
    });
    rounds.join();
    notes.join();
    ASSERT_EQ(failures.load(), 0);
    const auto notes_of = [&](const std::string& path) {
        std::vector<FileEventDB::Transfer> got;
        EXPECT_EQ(db.getTransfers(path.c_str(), got), 0) << path;
        return got.size();
    };
    for (int r = 0; r < kRounds; ++r) {
        SCOPED_TRACE("round " + std::to_string(r));
        EXPECT_EQ(notes_of("/before/" + std::to_string(r)), 0u);
        EXPECT_EQ(notes_of(file(r, 0)), 1u);
        EXPECT_EQ(notes_of("/other/" + std::to_string(r) + "-" + std::to_string(kOthers - 1)), 1u);
        for (int k = 0; k < kPerRound; ++k) EXPECT_EQ(f.SignContent(file(r, k).c_str(), db), sign(r, k));
    }
    const std::set<std::string> files = f.SignFiles(), owned = f.RowSignFiles();
    EXPECT_TRUE(std::includes(owned.begin(), owned.end(), files.begin(), files.end()));
    EXPECT_EQ(f.Cli("PRAGMA integrity_check;"), "ok\n");
}

// The writer leaves copying the journals back to the database to a checkpoint of its own: the
// journals must still be copied back and started over, not grow with every commit (one
// writer: each time a commit leaves a journal long, the same thread copies it before it goes
// on), and what they held must be in the files once the object is closed.
TEST(EventDbJournal, JournalsAreCopiedBackAndStartedOver) {
    DbFolder f;
    auto size = [](const std::string& path) {
        struct stat st{};
        return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0LL;
    };
    constexpr int kRecords = 2000;  // several pages each: far more than one journal's worth
    {
        FileEventDB db;
        ASSERT_EQ(db.initialize(f.dbPath.c_str()), 0);
        for (int i = 0; i < kRecords; ++i) {
            const std::string path = "/d" + std::to_string(i % 50) + "/f" + std::to_string(i);
            FileEventDB::Transfer note;
            note.fileCheckSum = "h" + std::to_string(i);
            ASSERT_EQ(db.addTransfer(path, note), 0);
            ASSERT_EQ(db.setEventInfo(Record(path, static_cast<uint64_t>(i + 1), 0, i)), 0);
        }
        // About a thousand pages of 4 KiB and one commit's more; never copied back, the main
        // journal would hold every page written, tens of MiB.
        EXPECT_LT(size(f.dbPath + "-wal"), 6LL << 20);
        EXPECT_LT(size(f.dbDir + "/transfers.sqlite-wal"), 6LL << 20);
        std::vector<FileEventDB::Transfer> got;
        ASSERT_EQ(db.getTransfers("/d7/f7", got), 0);
        EXPECT_TRUE(got.empty());  // the record's commit forgot its note
    }
    EXPECT_EQ(f.Cli("SELECT count(*) FROM eventinfo WHERE fileType = 0;"),
              std::to_string(kRecords) + "\n");
    EXPECT_EQ(f.Cli("PRAGMA integrity_check;"), "ok\n");
}

}  // namespace
