/*
 * Runs FilterDB against real SQLite files in temporary directories and checks the outcome from two
 * sides: through the object's own getters and through what the sqlite3 shell prints for the same
 * file. The fixture opens a fresh database before its tests and closes it afterwards, while the
 * tests of failed opens and closed objects handle their own. Calls give 0 when done and -1 on
 * failure; look-ups of an event by path or of the first resume condition give 1 when found and 0
 * when not. Many stored numbers lie above 2^32 or from 2^63 on, so a truncated or sign-bound
 * column shows up as a wrong value.
 */
#include "client/core/filter/filter-db.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/client/core/filter_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using fdbtest::Cli;
using testsupport::TempDir;

// SQLite's integers are signed 64-bit, so this value does not fit one as it stands. Tests that
// store it and read it back show that the whole unsigned range survives the trip.
const uint64_t kMax = UINT64_MAX;
// The first value with the top bit set: read as a signed number it would come out negative.
const uint64_t k2p63 = 1ULL << 63;
// Used with a small addend, so that a cut to 32 bits is visible: k2p32 + 7 would shrink to 7.
const uint64_t k2p32 = 1ULL << 32;

// Holds one open database for a test. The members are built in declaration order and destroyed in
// reverse, so the directory must stay first: path is made from it, and the database object has to
// be gone before the directory is.
class FilterDBTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs on a database that did
    // not open.
    void SetUp() override { ASSERT_EQ(db.initialize(ustring(path)), 0); }
    // Runs also for tests that closed and reopened the database themselves; a second close does no
    // harm.
    void TearDown() override { db.destroy(); }
    // Asks the file through the sqlite3 shell while db still has it open. The shell is a separate
    // connection, so it sees committed rows and nothing that db merely holds in memory.
    std::string Sql(const std::string& q) { return Cli(path, q); }

    TempDir dir;
    std::string path = dir / "filter.db";
    FilterDB db;
};

// The tables and indexes exactly as the file format gives them, as the sqlite3 shell prints
// them.
const char kGoldenSchema[] =
    "CREATE TABLE config_table (key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, value VARCHAR NOT "
    "NULL);\n"
    "CREATE TABLE filter_table (sess_id INTEGER NOT NULL, sync_id INTEGER NOT NULL, filter_type "
    "INTEGER NOT NULL, filter_desc TEXT NOT NULL, PRIMARY KEY (sess_id, filter_type, filter_desc) "
    "ON CONFLICT IGNORE);\n"
    "CREATE TABLE filter_range_table (sess_id INTEGER NOT NULL, sync_id INTEGER NOT NULL, "
    "filter_type INTEGER NOT NULL, filter_desc TEXT NOT NULL, PRIMARY KEY (sess_id, filter_type, "
    "filter_desc) ON CONFLICT IGNORE);\n"
    "CREATE TABLE filter_resume_table (id INTEGER PRIMARY KEY AUTOINCREMENT, sess_id INTEGER NOT "
    "NULL, sync_id INTEGER NOT NULL, filter_type INTEGER NOT NULL, filter_desc TEXT NOT NULL);\n"
    "CREATE TABLE sqlite_sequence(name,seq);\n"
    "CREATE TABLE filtered_local_event_table (sess_id INTEGER NOT NULL, file_type INTEGER NOT "
    "NULL, is_exist INTEGER NOT NULL, path TEXT NOT NULL, sync_id NUMERIC NOT NULL, file_size "
    "NUMERIC NOT NULL, file_mod_time NUMERIC NOT NULL, file_checksum TEXT NOT NULL, base_name TEXT "
    "NOT NULL, win_hash TEXT DEFAULT NULL, mac_hash TEXT DEFAULT NULL, linux_hash TEXT DEFAULT "
    "NULL, velm_hash TEXT DEFAULT NULL, inode INTEGER, filtered_type NUMERIC NOT NULL, PRIMARY KEY "
    "(sess_id, path));\n"
    "CREATE INDEX filter_table_sess_id_idx ON filter_table (sess_id);\n"
    "CREATE INDEX filter_table_type_idx ON filter_table (filter_type);\n"
    "CREATE INDEX filter_table_desc_idx ON filter_table (filter_desc);\n"
    "CREATE INDEX filter_range_table_sess_id_idx ON filter_range_table (sess_id);\n"
    "CREATE INDEX filter_range_table_type_idx ON filter_range_table (filter_type);\n"
    "CREATE INDEX filter_range_table_desc_idx ON filter_range_table (filter_desc);\n"
    "CREATE INDEX filter_resume_table_sess_id_idx ON filter_resume_table (sess_id);\n"
    "CREATE INDEX filtered_local_event_table_sess_id_idx ON filtered_local_event_table "
    "(sess_id);\n"
    "CREATE INDEX filtered_local_event_table_path_idx ON filtered_local_event_table (path);\n"
    "CREATE INDEX filtered_local_event_table_filtered_type_idx ON filtered_local_event_table "
    "(filtered_type);\n"
    "CREATE INDEX filtered_local_event_table_file_size_idx ON filtered_local_event_table "
    "(file_size);\n"
    "CREATE INDEX filtered_local_event_table_base_name_idx ON filtered_local_event_table "
    "(base_name);\n";

TEST_F(FilterDBTest, FileAsTheSqliteShellReadsIt) {
    // The comparison is byte for byte, so column order, spacing and the order in which tables and
    // indexes are created all count. SQLite adds sqlite_sequence by itself because
    // filter_resume_table uses AUTOINCREMENT, which is why it stands right after that table.
    EXPECT_EQ(Sql(".schema"), kGoldenSchema);
    // Write-ahead logging is recorded in the database file, so another connection reports it too.
    EXPECT_EQ(Sql("PRAGMA journal_mode;"), "wal\n");
    EXPECT_EQ(Sql("SELECT key, value FROM config_table;"), "version|1\n");

    // A second open is a no-op; closing and reopening an existing file keeps its rows and
    // adds no second version row.
    ASSERT_EQ(db.setFilter(1, 2, -14, "x"), 0);
    EXPECT_EQ(db.initialize(ustring(path)), 0);
    db.destroy();
    db.destroy();  // closed already: only logs
    ASSERT_EQ(db.initialize(ustring(path)), 0);
    // One config row is left after two opens of the same file, since a second "version" would meet
    // the primary key. The filter row written before the close is still there.
    EXPECT_EQ(Sql("SELECT count(*) FROM config_table; SELECT * FROM filter_table;"), "1\n1|2|-14|x\n");
}

// Uses no fixture, because the object must start closed. Each failed initialize has to leave it in
// that state, so that a later call gives -1 instead of working on a half-open file.
TEST(FilterDBOpen, FailuresLeaveTheDatabaseClosed) {
    TempDir dir;
    FilterDB db;
    // SQLite creates a missing file but not a missing directory, so this open has nowhere to put
    // its file.
    EXPECT_EQ(db.initialize(ustring(dir / "missing/filter.db")), -1);
    // The bytes do not start with SQLite's file header. SQLite reads the file lazily, so such
    // content shows up when a statement runs and not necessarily at the open itself.
    testsupport::WriteFile(dir / "junk.db", std::string(4096, 'x'));
    EXPECT_EQ(db.initialize(ustring(dir / "junk.db")), -1);
    uint64_t id = 0;
    // After both failures the object still counts as closed, which a write shows through its
    // result.
    EXPECT_EQ(db.setResumeCondition(ResumeCondition{}, id), -1);
}

TEST(FilterDBClosed, EveryOperationGivesMinusOne) {
    FilterDB db;
    FilterInfo fi;
    SelectiveSyncInfo ssi;
    ResumeConditionList list;
    ResumeCondition rc;
    FilterLocalEvent ev;
    std::set<FilterLocalEvent> evs;
    uint64_t id = 0;
    int v = 0;
    // The lambdas capture the database and the argument records by reference. The same table can
    // therefore run twice, first on the object that was not opened yet and then after the open and
    // close below, and the name tells which operation broke the rule.
    const std::vector<std::pair<const char*, std::function<int()>>> ops = {
        {"setFilter", [&] { return db.setFilter(1, 1, -13, "/a"); }},
        {"rmFilter", [&] { return db.rmFilter(1, -13, "/a"); }},
        {"setSizeFilter", [&] { return db.setSizeFilter(1, 1, 5); }},
        {"updateSizeFilter", [&] { return db.updateSizeFilter(1, 5, 6); }},
        {"rmSizeFilter", [&] { return db.rmSizeFilter(1, 5); }},
        {"getSizeFilter", [&] { return db.getSizeFilter(1, fi); }},
        {"Convert", [&] { return db.ConvertFilterDBToSelectiveSyncInfo(1, ssi); }},
        {"setResumeCondition", [&] { return db.setResumeCondition(rc, id); }},
        {"updateResumeSyncId", [&] { return db.updateResumeSyncId(1, 2); }},
        {"rmResumeCondition", [&] { return db.rmResumeCondition(1); }},
        {"getResumeConditionsBySession", [&] { return db.getResumeConditionsBySession(1, list); }},
        {"getResumeCondition", [&] { return db.getResumeCondition(id, rc); }},
        {"setLocalFilteredEvent", [&] { return db.setLocalFilteredEvent(ev); }},
        {"getLocalFilteredEventByPath", [&] { return db.getLocalFilteredEventByPath(1, "/a", ev); }},
        {"dumpLocalFilteredEvent", [&] { return db.dumpLocalFilteredEvent(1, evs); }},
        {"rmLocalFilteredEventByPath", [&] { return db.rmLocalFilteredEventByPath(1, "/a"); }},
        {"rmLocalFilteredEventsByPaths", [&] { return db.rmLocalFilteredEventsByPaths({{1, "/a"}}); }},
        {"cleanLocalFilteredEventBySession", [&] { return db.cleanLocalFilteredEventBySession(1); }},
        {"setConfigItem", [&] { return db.setConfigItem("k", "v"); }},
        {"checkEventOverflow", [&] { return db.checkEventOverflow(v); }},
    };
    for (auto& [name, op] : ops) EXPECT_EQ(op(), -1) << name;

    // The same after a close.
    TempDir dir;
    // The open in between matters: it shows that destroy takes the object back to the closed
    // state, not merely that a new object starts there.
    ASSERT_EQ(db.initialize(ustring(dir / "f.db")), 0);
    db.destroy();
    for (auto& [name, op] : ops) EXPECT_EQ(op(), -1) << name << " after destroy";
}

// Covers the key of filter_table, which is session, kind and text together. The sync id is no part
// of it, so storing the same key again succeeds without changing the row.
TEST_F(FilterDBTest, FiltersKeepTheirFirstSyncIdAndTextsStayLiteral) {
    struct Case {
        uint64_t sess;
        uint64_t sync;
        int type;
        const char* desc;
    };
    // The texts carry single and double quotes, non-ASCII letters and one string that would end an
    // SQL literal and drop the table if it were pasted into a statement unescaped. The numbers
    // reach 2^63 as a sync id and UINT64_MAX as a session.
    const Case cases[] = {
        {1, 0, -13, "/Photos"},
        {1, k2p32 + 7, -14, "it's \"quoted\""},
        {1, 500, -12, "tmp"},
        {kMax, k2p63, -12, "x'); DROP TABLE filter_table; --"},
        {2, 9, -13, "/Fotos/Sommer 2024 ü"},
    };
    for (const Case& c : cases) ASSERT_EQ(db.setFilter(c.sess, c.sync, c.type, c.desc), 0) << c.desc;
    // The same key again: success, first sync id kept.
    EXPECT_EQ(db.setFilter(1, 999, -12, "tmp"), 0);
    // The conflict clause of the primary key ignores the second insert, so 500 stays and 999 is
    // dropped.
    EXPECT_EQ(Sql("SELECT sync_id FROM filter_table WHERE filter_desc = 'tmp';"), "500\n");
    // The same text under another kind or session is another row.
    EXPECT_EQ(db.setFilter(1, 1, -14, "tmp"), 0);
    EXPECT_EQ(db.setFilter(3, 1, -12, "tmp"), 0);
    // Five cases plus two new keys make seven; the repeated (1, -12, "tmp") added nothing.
    EXPECT_EQ(Sql("SELECT count(*) FROM filter_table;"), "7\n");

    SelectiveSyncInfo s1;
    // Conversion sorts a session's rows by kind: -13 goes to black_prefix, -14 to black_name and
    // -12 to black_ext. The size limit comes from the range table into black_size.
    ASSERT_EQ(db.ConvertFilterDBToSelectiveSyncInfo(1, s1), 0);
    ASSERT_EQ(s1.black_prefix.size(), 1u);
    EXPECT_EQ(s1.black_prefix.begin()->filter_desc, "/Photos");
    // The quoted name and the "tmp" stored as kind -14; the "tmp" of kind -12 lands in the
    // extensions instead.
    ASSERT_EQ(s1.black_name.size(), 2u);
    // The key is looked up with sync id 0 and still finds the entry holding 2^32 + 7, so the set's
    // order goes by text and leaves the sync id out.
    EXPECT_EQ(s1.black_name.find(FilterInfo{0, "it's \"quoted\""})->sync_id, k2p32 + 7);
    ASSERT_EQ(s1.black_ext.size(), 1u);
    EXPECT_EQ(s1.black_ext.begin()->sync_id, 500u);
    // Session 1 has no size row, so the default record is left as it was.
    EXPECT_TRUE(s1.black_size.filter_desc.empty());

    SelectiveSyncInfo smax;
    ASSERT_EQ(db.ConvertFilterDBToSelectiveSyncInfo(kMax, smax), 0);
    ASSERT_EQ(smax.black_ext.size(), 1u);
    EXPECT_EQ(smax.black_ext.begin()->sync_id, k2p63);
    EXPECT_EQ(smax.black_ext.begin()->filter_desc, "x'); DROP TABLE filter_table; --");

    // Removal takes exactly the one (session, kind, text).
    EXPECT_EQ(db.rmFilter(1, -12, "tmp"), 0);
    // A filter that has no row counts as removed, so callers need not check first.
    EXPECT_EQ(db.rmFilter(1, -12, "no such"), 0);
    // Of the three "tmp" rows, (1, -12) is gone while (1, -14) and (3, -12) stay. Without the
    // ORDER BY SQLite would be free to return them in another order.
    EXPECT_EQ(Sql("SELECT sess_id, filter_type FROM filter_table WHERE filter_desc = 'tmp' "
                  "ORDER BY sess_id, filter_type;"),
              "1|-14\n3|-12\n");
}

// Conversion merges into the record it is given and does not clear it. A caller that wants the
// stored filters alone has to pass an empty one.
TEST_F(FilterDBTest, ConvertAddsToTheOutputAndSkipsUnknownKinds) {
    ASSERT_EQ(db.setFilter(4, 3, -13, "/b"), 0);
    ASSERT_EQ(db.setSizeFilter(4, 77, 1048576), 0);
    // Another program's row of a kind the filters do not have.
    Cli(path, "INSERT INTO filter_table VALUES (4, 1, -7, 'odd');", true);

    SelectiveSyncInfo out;
    out.black_prefix.insert(FilterInfo{1, "/a"});
    out.black_prefix.insert(FilterInfo{1, "/b"});  // already there: not inserted again
    out.black_name.insert(FilterInfo{2, "keep"});
    // The row of kind -7 is passed over and does not fail the call; the good rows of the same
    // session still arrive.
    ASSERT_EQ(db.ConvertFilterDBToSelectiveSyncInfo(4, out), 0);
    ASSERT_EQ(out.black_prefix.size(), 2u);
    // The stored "/b" has sync id 3, but a std::set keeps the element it already holds, so the
    // caller's 1 wins.
    EXPECT_EQ(out.black_prefix.find(FilterInfo{0, "/b"})->sync_id, 1u);
    EXPECT_EQ(out.black_name.size(), 1u);
    EXPECT_EQ(out.black_size.filter_desc, "1048576");
    EXPECT_EQ(out.black_size.sync_id, 77u);

    SelectiveSyncInfo untouched;
    untouched.black_size = FilterInfo{5, "9"};
    // Session 5 has no rows at all: the call still succeeds, and the "9" set beforehand shows that
    // black_size is not reset.
    ASSERT_EQ(db.ConvertFilterDBToSelectiveSyncInfo(5, untouched), 0);
    EXPECT_TRUE(untouched.black_prefix.empty());
    EXPECT_EQ(untouched.black_size.filter_desc, "9");
}

// A size limit is kept as text in filter_desc under kind -15 and compared as text when it is
// updated or removed.
TEST_F(FilterDBTest, SizeLimitsAreDecimalText) {
    // Each: set, then the text the shell reads back and its storage class.
    struct Case {
        uint64_t sess;
        uint64_t size;
        const char* text;
    };
    // 9223372036854775808 is one more than the largest signed 64-bit integer, and UINT64_MAX is
    // larger still. As text both keep all their digits, where an SQLite integer could not hold
    // them as positive numbers.
    const Case cases[] = {
        {1, 1048576, "1048576"},
        {2, k2p63, "9223372036854775808"},
        {3, kMax, "18446744073709551615"},  // a limit of -1 in the rule file
        {4, 0, "0"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(db.setSizeFilter(c.sess, 10 + c.sess, c.size), 0);
        // For session 2 the expected line is "text|9223372036854775808|-15|12": storage class,
        // limit, kind, and 10 plus the session as sync id.
        EXPECT_EQ(Sql("SELECT typeof(filter_desc), filter_desc, filter_type, sync_id FROM "
                      "filter_range_table WHERE sess_id = " +
                      std::to_string(c.sess) + ";"),
                  std::string("text|") + c.text + "|-15|" + std::to_string(10 + c.sess) + "\n");
        FilterInfo fi;
        ASSERT_EQ(db.getSizeFilter(c.sess, fi), 0);
        EXPECT_EQ(fi.filter_desc, c.text);
        EXPECT_EQ(fi.sync_id, 10 + c.sess);
    }

    // Update: the size changes, the sync id stays; an old size without a row changes nothing.
    EXPECT_EQ(db.updateSizeFilter(2, k2p63, kMax), 0);
    // Session 1 holds 1048576 and not 5, so no row matches; having nothing to update still gives
    // 0.
    EXPECT_EQ(db.updateSizeFilter(1, 5, 6), 0);
    EXPECT_EQ(db.updateSizeFilter(9, 1048576, 6), 0);
    // In session 2 the limit became UINT64_MAX and the sync id remained 12. The other sessions are
    // as they were stored.
    EXPECT_EQ(Sql("SELECT sess_id, sync_id, filter_desc FROM filter_range_table ORDER BY sess_id;"),
              "1|11|1048576\n2|12|18446744073709551615\n3|13|18446744073709551615\n4|14|0\n");

    EXPECT_EQ(db.rmSizeFilter(3, kMax), 0);
    EXPECT_EQ(db.rmSizeFilter(1, 1), 0);  // another size: stays
    EXPECT_EQ(Sql("SELECT sess_id FROM filter_range_table ORDER BY sess_id;"), "1\n2\n4\n");

    // No row: 0 and the record untouched.
    FilterInfo none{42, "keep"};
    // The result is 0 with or without a row. A caller learns that no limit is stored from the
    // record it filled in beforehand, not from the return value.
    EXPECT_EQ(db.getSizeFilter(3, none), 0);
    EXPECT_EQ(none.sync_id, 42u);
    EXPECT_EQ(none.filter_desc, "keep");
}

// The row id is the handle by which a condition is later updated and removed, so an id that came
// back into use could hit a different condition.
TEST_F(FilterDBTest, ResumeConditionIdsGrowAndAreNeverReused) {
    ResumeCondition a{7, 0, -13, "/a"};
    ResumeCondition b{7, k2p32 + 1, -15, "from=1048576,to=10737418240"};
    ResumeCondition c{8, 500, -12, "tmp"};
    uint64_t ia = 0, ib = 0, ic = 0, id = 0;
    ASSERT_EQ(db.setResumeCondition(a, ia), 0);
    ASSERT_EQ(db.setResumeCondition(b, ib), 0);
    ASSERT_EQ(db.setResumeCondition(c, ic), 0);
    EXPECT_LT(ia, ib);
    EXPECT_LT(ib, ic);
    // 4294967297 is 2^32 + 1 in full, and the ids handed back by the inserts match the id column.
    EXPECT_EQ(Sql("SELECT id, sess_id, sync_id, filter_type, filter_desc FROM filter_resume_table "
                  "ORDER BY id;"),
              std::to_string(ia) + "|7|0|-13|/a\n" + std::to_string(ib) + "|7|4294967297|-15|" +
                  "from=1048576,to=10737418240\n" + std::to_string(ic) + "|8|500|-12|tmp\n");

    // The newest removed, the next insert gets a fresh id.
    ASSERT_EQ(db.rmResumeCondition(ic), 0);
    ASSERT_EQ(db.setResumeCondition(c, id), 0);
    // AUTOINCREMENT keeps the highest id given so far in sqlite_sequence. With ids 1, 2 and 3,
    // removing 3 makes the next one 4; a plain INTEGER PRIMARY KEY would look at the remaining
    // rows and hand out 3 again.
    EXPECT_GT(id, ic);
    // Also across a reopen.
    ASSERT_EQ(db.rmResumeCondition(id), 0);
    // The highest id lives in the file and not in the object, so closing must not lose it.
    db.destroy();
    ASSERT_EQ(db.initialize(ustring(path)), 0);
    uint64_t again = 0;
    ASSERT_EQ(db.setResumeCondition(c, again), 0);
    EXPECT_GT(again, id);

    ASSERT_EQ(db.updateResumeSyncId(ia, kMax), 0);
    ResumeConditionList list;
    // The dummy entry accounts for one of the three expected below; session 7 supplies the other
    // two, and session 8's condition stays out.
    list.emplace_back(1, ResumeCondition{});  // appended to, not replaced
    ASSERT_EQ(db.getResumeConditionsBySession(7, list), 0);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].first, ia);
    EXPECT_EQ(list[1].second.sess_id, 7u);
    EXPECT_EQ(list[1].second.sync_id, kMax);
    EXPECT_EQ(list[1].second.filter_desc, "/a");
    EXPECT_EQ(list[2].first, ib);
    EXPECT_EQ(list[2].second.filter_type, -15);
    EXPECT_EQ(list[2].second.sync_id, k2p32 + 1);

    uint64_t first = 0;
    ResumeCondition got;
    // Gives one condition over all sessions and writes its row id into the first argument. The row
    // with the smallest id comes out, although its sync id was just raised to UINT64_MAX, so sync
    // ids do not decide the order.
    EXPECT_EQ(db.getResumeCondition(first, got), 1);
    EXPECT_EQ(first, ia);
    EXPECT_EQ(got.sess_id, 7u);
    // Takes away the remaining rows, the ids ic and id being gone already, so the next look-up
    // finds an empty table and gives 0.
    for (uint64_t i : {ia, ib, again}) ASSERT_EQ(db.rmResumeCondition(i), 0);
    EXPECT_EQ(db.getResumeCondition(first, got), 0);
}

TEST_F(FilterDBTest, ResumeConditionsOfASessionComeOldestFirst) {
    // Rows of two sessions interleaved, and an old row whose sync id moved: the order is the
    // rows' ids whatever the index or the values.
    std::vector<uint64_t> ids;
    // Even i go to session 1 and odd i to session 2, with sync ids falling from 100 to 95. Session
    // 1 thus gets ids[0], ids[2] and ids[4] with sync ids 100, 98 and 96, which a sort by sync id
    // would reverse.
    for (int i = 0; i < 6; ++i) {
        uint64_t id = 0;
        ASSERT_EQ(db.setResumeCondition(ResumeCondition{static_cast<uint64_t>(1 + i % 2),
                                                        static_cast<uint64_t>(100 - i), -14,
                                                        "n" + std::to_string(i)},
                                        id),
                  0);
        ids.push_back(id);
    }
    // With ids[0] moved to 1, a sort by sync id would now give ids[0], ids[4], ids[2], which is
    // again not the order expected below.
    ASSERT_EQ(db.updateResumeSyncId(ids[0], 1), 0);
    ResumeConditionList list;
    ASSERT_EQ(db.getResumeConditionsBySession(1, list), 0);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].first, ids[0]);
    EXPECT_EQ(list[1].first, ids[2]);
    EXPECT_EQ(list[2].first, ids[4]);
}

// Gives an event whose fields hold telling values: quotes and umlauts in the texts, a different
// letter in each hash and numbers beyond 32 or 63 bits. Two swapped columns or a narrowed number
// then fail the comparison.
FilterLocalEvent FullEvent() {
    FilterLocalEvent ev;
    ev.path = "/Dokumente/Ärger's \"Liste\".txt";
    ev.file_checksum = "31d6cfe0d16ae931b73c59d7e0c089c0";
    ev.base_name = "Ärger's \"Liste\".txt";
    ev.win_hash = "w";
    ev.mac_hash = "m'";
    ev.linux_hash = "l";
    ev.velm_hash = "v";
    ev.sess_id = k2p63 + 3;
    ev.sync_id = k2p32 + 5;
    ev.file_size = k2p63 + 11;
    // The table has no column for this field, so it is set here to show that it does not come
    // back.
    ev.event_type = Event::EV_MODIFY;
    // This is 4026531841; taken as a signed 32-bit number it would read -268435455.
    ev.file_mod_time = 0xF0000001u;  // above 2^31
    ev.inode = kMax;
    ev.file_type = 0;
    ev.filtered_type = -12;
    ev.is_exist = 1;
    return ev;
}

// Leaves out event_type, which the database does not keep. The checks are non-fatal, so a single
// run names all the fields that differ.
void ExpectSameEvent(const FilterLocalEvent& a, const FilterLocalEvent& b) {
    EXPECT_EQ(a.path, b.path);
    EXPECT_EQ(a.file_checksum, b.file_checksum);
    EXPECT_EQ(a.base_name, b.base_name);
    EXPECT_EQ(a.win_hash, b.win_hash);
    EXPECT_EQ(a.mac_hash, b.mac_hash);
    EXPECT_EQ(a.linux_hash, b.linux_hash);
    EXPECT_EQ(a.velm_hash, b.velm_hash);
    EXPECT_EQ(a.sess_id, b.sess_id);
    EXPECT_EQ(a.sync_id, b.sync_id);
    EXPECT_EQ(a.file_size, b.file_size);
    EXPECT_EQ(a.file_mod_time, b.file_mod_time);
    EXPECT_EQ(a.inode, b.inode);
    EXPECT_EQ(a.file_type, b.file_type);
    EXPECT_EQ(a.filtered_type, b.filtered_type);
    EXPECT_EQ(a.is_exist, b.is_exist);
}

TEST_F(FilterDBTest, LocalFilteredEventRoundTripsEveryField) {
    const FilterLocalEvent ev = FullEvent();
    ASSERT_EQ(db.setLocalFilteredEvent(ev), 0);

    FilterLocalEvent got;
    // A value that is not the expected one, so that the EV_EMPTY seen later must have been written
    // by the look-up.
    got.event_type = 9;
    ASSERT_EQ(db.getLocalFilteredEventByPath(ev.sess_id, ev.path, got), 1);
    ExpectSameEvent(got, ev);
    EXPECT_EQ(got.event_type, Event::EV_EMPTY);  // not stored

    std::set<FilterLocalEvent> all;
    ASSERT_EQ(db.dumpLocalFilteredEvent(ev.sess_id, all), 0);
    ASSERT_EQ(all.size(), 1u);
    // The dump fills its records from the same columns, so it is held to the same comparison as
    // the single look-up.
    ExpectSameEvent(*all.begin(), ev);
    EXPECT_EQ(all.begin()->event_type, Event::EV_EMPTY);

    // What another reader sees: text columns as text, the time as the plain number.
    EXPECT_EQ(Sql("SELECT file_mod_time, typeof(path), base_name, mac_hash FROM "
                  "filtered_local_event_table;"),
              "4026531841|text|Ärger's \"Liste\".txt|m'\n");

    // Another path's look-up: 0 and the record as it was.
    FilterLocalEvent keep = FullEvent();
    keep.path = "/elsewhere";
    // The path asked for is the parent folder of the stored one. A look-up needs the exact path,
    // whereas a removal also takes what lies below it.
    EXPECT_EQ(db.getLocalFilteredEventByPath(ev.sess_id, "/Dokumente", keep), 0);
    EXPECT_EQ(keep.path, "/elsewhere");
    EXPECT_EQ(keep.file_size, ev.file_size);
    // The right path under the neighbouring session finds nothing, since the session is part of
    // the key.
    EXPECT_EQ(db.getLocalFilteredEventByPath(ev.sess_id + 1, ev.path, keep), 0);
}

// The key is (sess_id, path) and its table definition has no conflict clause, unlike the filter
// tables. The store call itself therefore has to replace the row; a plain insert would fail on the
// second event.
TEST_F(FilterDBTest, ANewerChangeOfAPathReplacesTheOlder) {
    FilterLocalEvent first = FullEvent();
    ASSERT_EQ(db.setLocalFilteredEvent(first), 0);
    FilterLocalEvent second = first;
    second.is_exist = 0;
    second.file_size = 0;
    // An empty text is not NULL, so it satisfies the column's NOT NULL rule.
    second.file_checksum = "";
    second.filtered_type = -13;
    ASSERT_EQ(db.setLocalFilteredEvent(second), 0);
    FilterLocalEvent other = first;
    other.sess_id = 1;  // the same path in another session stays apart
    ASSERT_EQ(db.setLocalFilteredEvent(other), 0);

    // Three stores leave two rows: the replaced one and the one of session 1.
    EXPECT_EQ(Sql("SELECT count(*) FROM filtered_local_event_table;"), "2\n");
    FilterLocalEvent got;
    ASSERT_EQ(db.getLocalFilteredEventByPath(first.sess_id, first.path, got), 1);
    // The whole record is compared, so a value carried over from the first event would be noticed.
    ExpectSameEvent(got, second);
}

TEST_F(FilterDBTest, DumpIsOneSessionsEventsOrderedByPath) {
    // Stored out of order on purpose, with two paths that differ only in case and one that is not
    // ASCII.
    for (const char* p : {"/b", "/a/z", "/a", "/ä", "/B"}) {
        FilterLocalEvent ev;
        ev.sess_id = 5;
        ev.path = p;
        ev.file_type = 1;
        ASSERT_EQ(db.setLocalFilteredEvent(ev), 0);
    }
    // Its path would fall between "/a" and "/a/z", so a dump that ignored the session would show
    // it in the middle of the list.
    FilterLocalEvent stray;
    stray.sess_id = 6;
    stray.path = "/a/0";
    ASSERT_EQ(db.setLocalFilteredEvent(stray), 0);

    std::set<FilterLocalEvent> all;
    ASSERT_EQ(db.dumpLocalFilteredEvent(5, all), 0);
    std::vector<std::string> paths;
    for (const FilterLocalEvent& e : all) {
        paths.push_back(e.path.c_str_utf8());
        EXPECT_EQ(e.sess_id, 5u);
        EXPECT_EQ(e.file_type, 1);
    }
    // This is byte order: 'B' (0x42) before 'a' (0x61), and the UTF-8 lead byte of 'ä' (0xC3)
    // after the ASCII letters. A path shorter than one it begins comes first.
    EXPECT_EQ(paths, (std::vector<std::string>{"/B", "/a", "/a/z", "/b", "/ä"}));
}

// Removing a path takes the row itself and the rows below it, meaning those that continue with a
// slash. Characters special to LIKE or GLOB have to count as plain text, and case has to matter.
TEST_F(FilterDBTest, PathRemovalMatchesItsPrefixLiterally) {
    // Chosen as near misses. '.' and '0' are the bytes just before and after '/', so "/a.b" and
    // "/a0" would expose a range with a wrong bound. "/x/1" would match "/_" as a LIKE pattern,
    // "/x/y" would match "/[x]" as a GLOB pattern, and "/A/b" would go in a comparison that
    // ignores case.
    const std::vector<std::string> rows = {
        "/a",    "/a/b/c", "/ab",      "/a0",      "/a.b", "/[x]/y",  "/x/y",   "/%/1",
        "/%x/1", "/_/1",   "/x/1",     "/it's/1",  "/its/1", "/ä/1",  "/äb",    "/a/",
        "/A/b",  "/*/q",   "/a\\b",    "/a\\/c"};
    struct Case {
        const char* path;
        std::vector<std::string> removed;
    };
    const Case cases[] = {
        {"/a", {"/a", "/a/b/c", "/a/"}},
        {"/[x]", {"/[x]/y"}},
        {"/%", {"/%/1"}},
        {"/_", {"/_/1"}},
        {"/it's", {"/it's/1"}},
        {"/ä", {"/ä/1"}},
        {"/*", {"/*/q"}},
        {"/a\\", {"/a\\/c"}},
        {"/nothing", {}},
        {"", {}},  // names no path: nothing goes
    };
    for (const Case& c : cases) {
        // The table is filled again for each case, with the same paths in both sessions, so no
        // case depends on what an earlier one removed.
        for (const std::string& p : rows) {
            FilterLocalEvent ev;
            ev.sess_id = 3;
            ev.path = p;
            ASSERT_EQ(db.setLocalFilteredEvent(ev), 0);
            ev.sess_id = 4;  // another session's rows never go
            ASSERT_EQ(db.setLocalFilteredEvent(ev), 0);
        }
        ASSERT_EQ(db.rmLocalFilteredEventByPath(3, c.path), 0) << c.path;
        std::set<FilterLocalEvent> left3, left4;
        ASSERT_EQ(db.dumpLocalFilteredEvent(3, left3), 0);
        ASSERT_EQ(db.dumpLocalFilteredEvent(4, left4), 0);
        // Starts from the full list and strikes out what is left in session 3. The remainder is
        // what the call removed, so a row too many fails as surely as a row too few.
        std::set<std::string> gone(rows.begin(), rows.end());
        for (const FilterLocalEvent& e : left3) gone.erase(e.path.c_str_utf8());
        EXPECT_EQ(gone, std::set<std::string>(c.removed.begin(), c.removed.end())) << c.path;
        EXPECT_EQ(left4.size(), rows.size()) << c.path;
        // Empties both sessions for the next case; the count that follows also shows that clearing
        // by session leaves no row behind.
        ASSERT_EQ(db.cleanLocalFilteredEventBySession(3), 0);
        ASSERT_EQ(db.cleanLocalFilteredEventBySession(4), 0);
        EXPECT_EQ(Sql("SELECT count(*) FROM filtered_local_event_table;"), "0\n");
    }
}

// The pairs of a batch run in one transaction: either all of them take effect or the table stays
// as it was.
TEST_F(FilterDBTest, BatchedPathRemovalIsAllOrNone) {
    for (const char* p : {"/a", "/a/b", "/ab", "/c", "/bad"}) {
        for (uint64_t sess : {3, 4}) {
            FilterLocalEvent ev;
            ev.sess_id = sess;
            ev.path = p;
            ASSERT_EQ(db.setLocalFilteredEvent(ev), 0);
        }
    }
    const char kLeft[] = "SELECT sess_id, path FROM filtered_local_event_table ORDER BY 1, 2;";
    // Each pair as the single removal takes it: its session only, the path and what is below
    // it; an empty path names nothing.
    EXPECT_EQ(db.rmLocalFilteredEventsByPaths({}), 0);
    // Ten rows become seven: "/a" takes "/a" and "/a/b" from session 3, and "/c" goes from session
    // 4. The empty path and session 9, which has no rows, take nothing and do not fail the batch.
    ASSERT_EQ(db.rmLocalFilteredEventsByPaths({{3, "/a"}, {4, "/c"}, {3, ""}, {9, "/ab"}}), 0);
    EXPECT_EQ(Sql(kLeft), "3|/ab\n3|/bad\n3|/c\n4|/a\n4|/a/b\n4|/ab\n4|/bad\n");

    // One removal that fails takes back those before it in the batch.
    Cli(path,
        "CREATE TRIGGER refuse BEFORE DELETE ON filtered_local_event_table "
        "WHEN old.path = '/bad' BEGIN SELECT RAISE(ABORT, 'refused'); END;",
        true);
    // The trigger refuses to delete "/bad". The two pairs before it have run by then and the one
    // after it has not, so both sides of the failure are covered.
    EXPECT_EQ(db.rmLocalFilteredEventsByPaths({{3, "/c"}, {4, "/a"}, {3, "/bad"}, {4, "/ab"}}), -1);
    // The same seven rows as before the call: "/c" of session 3 and "/a" with its child in session
    // 4 are back.
    EXPECT_EQ(Sql(kLeft), "3|/ab\n3|/bad\n3|/c\n4|/a\n4|/a/b\n4|/ab\n4|/bad\n");
    // The connection is usable again, outside any transaction.
    ASSERT_EQ(db.rmLocalFilteredEventsByPaths({{3, "/c"}, {4, "/a"}}), 0);
    EXPECT_EQ(Sql(kLeft), "3|/ab\n3|/bad\n4|/ab\n4|/bad\n");
}

// Removals skip the file while it holds no withheld change; what an earlier run left, and
// what this object adds later, is still removed, singly and in a batch.
TEST_F(FilterDBTest, RemovalsTakeWhatEarlierRunsAndLaterChangesLeft) {
    const char kLeft[] = "SELECT sess_id, path FROM filtered_local_event_table ORDER BY 1, 2;";
    // Lets the object find the table empty before the first store, so a remembered "nothing here"
    // has to give way to the rows added next.
    EXPECT_EQ(db.rmLocalFilteredEventByPath(3, "/a"), 0);  // an empty file
    FilterLocalEvent ev;
    ev.sess_id = 3;
    for (const char* p : {"/a", "/b", "/c"}) {
        ev.path = p;
        ASSERT_EQ(db.setLocalFilteredEvent(ev), 0);
    }
    ASSERT_EQ(db.rmLocalFilteredEventByPath(3, "/a"), 0);
    EXPECT_EQ(Sql(kLeft), "3|/b\n3|/c\n");
    db.destroy();
    ASSERT_EQ(db.initialize(ustring(path)), 0);  // a restart: the rows are the file's
    // The first removal after the reopen is a batch, so it must learn of rows this object did not
    // write. "/x" has no row and does not hinder "/b".
    ASSERT_EQ(db.rmLocalFilteredEventsByPaths({{3, "/b"}, {3, "/x"}}), 0);
    EXPECT_EQ(Sql(kLeft), "3|/c\n");
    db.destroy();
    ASSERT_EQ(db.initialize(ustring(path)), 0);
    // The same after another reopen, this time with the single removal as the first call.
    ASSERT_EQ(db.rmLocalFilteredEventByPath(3, "/c"), 0);
    EXPECT_EQ(Sql(kLeft), "");
    ev.path = "/d";  // after a removal found the file empty
    // This object has just removed its last row; storing one more must make the next removal look
    // at the table again.
    ASSERT_EQ(db.setLocalFilteredEvent(ev), 0);
    ASSERT_EQ(db.rmLocalFilteredEventsByPaths({{3, "/d"}, {3, "/e"}}), 0);
    EXPECT_EQ(Sql(kLeft), "");
}

TEST_F(FilterDBTest, ConfigItemsAndTheOverflowSetting) {
    // Neither the default nor a value stored below, so each result must have been written by the
    // call.
    int v = 7;
    ASSERT_EQ(db.checkEventOverflow(v), 0);
    EXPECT_EQ(v, 1);  // not set
    ASSERT_EQ(db.setConfigItem("event_overflow", "0"), 0);
    ASSERT_EQ(db.checkEventOverflow(v), 0);
    EXPECT_EQ(v, 0);
    // The key column of config_table ignores conflicting inserts, so a plain insert would have
    // left the "0" in place. Setting an item has to replace the row explicitly.
    ASSERT_EQ(db.setConfigItem("event_overflow", "5"), 0);  // replaced, not ignored
    ASSERT_EQ(db.checkEventOverflow(v), 0);
    EXPECT_EQ(v, 5);
    ASSERT_EQ(db.setConfigItem("it's", "a 'quoted' value"), 0);
    EXPECT_EQ(Sql("SELECT key, value FROM config_table ORDER BY key;"),
              "event_overflow|5\nit's|a 'quoted' value\nversion|1\n");
}

// The texts are matched character for character, so a changed label, spacing or statement in the
// log breaks this test even when the database work is unchanged.
TEST_F(FilterDBTest, LogLinesNameTheOperationAndItsStatement) {
    fdbtest::LogCapture log("filter_db_debug");
    ASSERT_EQ(db.setFilter(1, 2, -14, "it's"), 0);
    ResumeConditionList list;
    ASSERT_EQ(db.getResumeConditionsBySession(9, list), 0);
    std::set<FilterLocalEvent> evs;
    ASSERT_EQ(db.dumpLocalFilteredEvent(9, evs), 0);
    Cli(path, "INSERT INTO filter_table VALUES (1, 1, -7, 'odd');", true);
    SelectiveSyncInfo out;
    ASSERT_EQ(db.ConvertFilterDBToSelectiveSyncInfo(1, out), 0);
    // Not opened, so its removal fails and supplies the last line looked for below.
    FilterDB closed;
    EXPECT_EQ(closed.rmFilter(1, -13, "/a"), -1);

    EXPECT_TRUE(log.Has("[DEBUG] filter-db(")) << log.Text();
    // The logged statement doubles the quote, 'it''s', which is how SQL writes a quote inside a
    // literal.
    EXPECT_TRUE(log.Has("): setFilter sql : INSERT INTO filter_table  (sess_id, sync_id, "
                        "filter_type, filter_desc) VALUES (1, 2, -14, 'it''s')\n"))
        << log.Text();
    EXPECT_TRUE(log.Has("): getResumeConditionBySession sql : SELECT")) << log.Text();
    EXPECT_TRUE(log.Has("): getLocalFilteredEvent query_sql : SELECT")) << log.Text();
    EXPECT_TRUE(log.Has("[ERROR] filter-db(")) << log.Text();
    // The kind is logged as an unsigned 64-bit number: -7 becomes 2^64 - 7, which is
    // 18446744073709551609.
    EXPECT_TRUE(log.Has("): Unknow filter_type: 18446744073709551609\n")) << log.Text();
    EXPECT_TRUE(log.Has("): rmFilter: FilterDB is not open\n")) << log.Text();
}

// Another program holding the write lock makes statements wait for it, not fail.
TEST_F(FilterDBTest, AWriterHoldingTheLockIsWaitedFor) {
    std::string marker = dir / "locked";
    std::string script = dir / "hold.sql";
    // BEGIN IMMEDIATE takes the write lock at once. The marker file is touched only after the
    // insert, so its presence means the lock is held, and the two seconds of sleep keep it held
    // while the parent tries to write.
    testsupport::WriteFile(script, "BEGIN IMMEDIATE;\nINSERT INTO config_table VALUES ('cli', 'x');\n"
                                   ".shell touch '" + marker + "'\n.shell sleep 2\nCOMMIT;\n");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execlp("sh", "sh", "-c", ("sqlite3 -batch '" + path + "' < '" + script + "' >/dev/null 2>&1").c_str(),
               static_cast<char*>(nullptr));
        // Reached only if the exec fails. _exit leaves without running the parent's destructors in
        // the child, which would otherwise delete the temporary directory; the 127 then fails the
        // status check at the end.
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits for the lock to be held before anything is timed. The deadline keeps a missing shell
    // from hanging the test.
    while (!testsupport::PathExists(marker) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(testsupport::PathExists(marker));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(db.setFilter(1, 1, -13, "/waited"), 0);
    uint64_t id = 0;
    // The first write normally sits out the lock; this one shows that the other kind of insert
    // works on the same connection afterwards.
    EXPECT_EQ(db.setResumeCondition(ResumeCondition{1, 1, -13, "/waited"}, id), 0);
    auto waited = std::chrono::steady_clock::now() - start;
    // The lock is held for about two seconds from the marker on. Asking for one second leaves room
    // for the polling delay and still rules out a write that went through at once.
    EXPECT_GE(waited, std::chrono::milliseconds(1000));
    int status = 0;
    // Collects the child and makes sure its COMMIT is through before the rows are read.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Sql("SELECT value FROM config_table WHERE key = 'cli'; SELECT filter_desc FROM "
                  "filter_table; SELECT filter_desc FROM filter_resume_table;"),
              "x\n/waited\n/waited\n");
}

}  // namespace
