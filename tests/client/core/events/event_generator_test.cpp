// The event builders against a real event database seeded with the sqlite3 shell, a real
// synchronised folder, and the real event manager, from which a worker takes what was pushed.
#include "client/core/events/event-generator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/event-db.h"
#include "tests/client/core/event_manager_fixture.h"
#include "tests/client/event_db_fixture.h"

namespace {

using emtest::FakeWorker;

// The fields a builder sets, in one line.
std::string Fields(const Event& e) {
    // Turns an event into one string, so that a table row can state every field at once and a
    // field set by mistake shows up as well. In the expected strings the mode is a sum of flags: 0
    // is a local file, 1 a local folder, 2 a server file, 3 a server folder. The leading number is
    // the event type; "mac=" is followed by hash/size. Changing the format means changing the
    // expected strings in all the tables below.
    return std::to_string(e.m_type) + " mode=" + std::to_string(e.m_mode) +
           " sync=" + std::to_string(e.m_sync_id) + " max=" + std::to_string(e.m_max_id) +
           " size=" + std::to_string(e.m_data_size) + " time=" + std::to_string(e.m_time) +
           " hash=" + e.m_data_hash.c_str_utf8() + " mac=" + e.m_mac_attr_hash.c_str_utf8() + "/" +
           std::to_string(e.m_mac_attr_size) + " exec=" + std::to_string(e.m_exec_bit) + " " +
           e.m_path.c_str_utf8();
}

// A server change as the builder receives it, with just the basic keys. There is no max_id, and
// the builder then uses the sync id for both, which is why the expected strings read "sync=5
// max=5". Rows that need optional keys add them to the result.
PObject Item(const char* path, uint64_t sync, bool removed = false, bool dir = false) {
    PObject m;
    m["path"] = path;
    m["sync_id"] = sync;
    m["is_removed"] = removed;
    m["is_dir"] = dir;
    return m;
}

// Adds an event database and a real local folder to session 1 of the base fixture. The helpers and
// members are public because the table rows reach them through an EventGeneratorTest reference
// from inside a derived test class, where access to protected members would not compile.
class EventGeneratorTest : public emtest::EventManagerFixture {
public:
    void SetUp() override {
        // Must come first: the base clears the registry and registers session 1 without a
        // database. The Set() at the end registers the same id again, now with one.
        EventManagerFixture::SetUp();
        // The builder looks for items below this folder to tell an echo from a change, so it has
        // to exist before the first push.
        mkdir(Folder(1).c_str(), 0700);
        db = std::make_shared<FileEventDB>();
        ASSERT_EQ(db->initialize(m_db.dbPath.c_str()), 0);
        entry.sess_id = 1;
        entry.local_path = Folder(1).c_str();
        entry.event_db = db;
        Registry::getInstance().Set(entry);
    }
    void TearDown() override {
        db->destroy();
        EventManagerFixture::TearDown();
    }

    // A row as another program writes it (stored without the leading '/').
    void Seed(const std::string& stored_path, uint64_t sync, int type = 0) {
        // syncID and maxSyncID both get the given version, so a test can see when one of them is
        // raised later. Size 4321, time 1700000000, 'row-hash' and 'row-mac' are fixed because the
        // forced download test expects to find them in the event. The path goes into the SQL text
        // as it is and must not contain a single quote. Type 1 is a folder.
        Write("INSERT INTO eventinfo (fileType, isExist, syncID, maxSyncID, fileSize, "
                 "fileModTime, fileCheckSum, baseName, path, updateClient, macHash, execBit) "
                 "VALUES (" + std::to_string(type) + ", 1, " + std::to_string(sync) + ", " +
                 std::to_string(sync) + ", 4321, 1700000000, 'row-hash', 'b', '" + stored_path +
                 "', 'c', 'row-mac', 1);");
    }
    // Runs the sqlite3 shell as a separate process, so the builder meets rows it did not write
    // through its own connection. Error output is merged into the captured text, which lands in
    // the failure message.
    void Write(const std::string& sql) {
        std::string out;
        int rc = testsupport::RunCommand("sqlite3 " + eventdbtest::ShellQuote(m_db.dbPath) + " " +
                                             eventdbtest::ShellQuote(sql) + " 2>&1",
                                         &out);
        EXPECT_EQ(rc, 0) << sql << ": " << out;
    }
    // The name starts with '/', since it is appended directly to the folder's path.
    void Touch(const std::string& name) { testsupport::WriteFile(Folder(1) + name, "x"); }
    // Creates one level; a parent has to be made first, as in "/d" before "/d/sub".
    void Mkdir(const std::string& name) { mkdir((Folder(1) + name).c_str(), 0700); }

    // What the builder pushed: the event a worker gets, or "none".
    std::string Pushed() {
        // Takes a single event with a worker of its own; a non-zero result from PullEvent means
        // nothing could be handed out. Further events stay queued, so a test that expects several
        // has to pull in a loop.
        FakeWorker w;
        Event e;
        if (Mgr().PullEvent(&w, e) != 0) return "none";
        // Finishes the event before the local worker goes away. An event left in progress would
        // hold back others that wait behind it; the fields are read from this function's own copy
        // afterwards.
        Mgr().DoneEvent(&w, e);
        return Fields(e);
    }

    eventdbtest::DbFolder m_db;
    std::shared_ptr<FileEventDB> db;
    Registry::Entry entry;
    // On the heap so that the worker's address stays the same from PullEvent to the matching
    // DoneEvent, and so that null can mean that no event is being held.
    std::unique_ptr<FakeWorker> held;  // a worker that keeps the event it took
    Event held_event;
};

constexpr uint32_t S = Event::F_SERVER, D = Event::F_DIR;

// The rule the rows spell out: a change is an echo, result 0, when the row's version is equal or
// higher and the item is present. A lower row, a missing item or, for a creation, a missing row
// lets it through with result 1. With an item at version 5, row 4 pushes, and rows 5 and 6 with
// the file in place do not. A removal without a row is an echo too, as there is nothing to remove.
TEST_F(EventGeneratorTest, ServerChangeEntries) {
    struct Case {
        const char* name;
        std::function<void(EventGeneratorTest&)> setup;  // rows and local items
        PObject item;
        // 1 when an event was pushed, 0 when the change was dropped as an echo or for its path.
        int result;
        std::string pushed;
    };
    auto none = [](EventGeneratorTest&) {};
    // Seeds a row and, if asked, a local file. The optional last argument gives the file another
    // name than the row: with "E3" on disk and "e3" in the row, the item must count as absent, so
    // names are compared with their case.
    auto row = [](const char* stored, uint64_t sync, bool present, const char* local = nullptr) {
        return [=](EventGeneratorTest& t) {
            t.Seed(stored, sync);
            if (present) t.Touch(std::string("/") + (local ? local : stored));
        };
    };
    // Works on a copy, taken by value, so the original item is not altered.
    auto with = [](PObject m, const char* key, PObject v) {
        m[key] = v;
        return m;
    };
    // Two places can carry the time, 100 in common_attribute and 200 in the top-level mtime map;
    // the expected event has time=200.
    PObject mtime_both = Item("/t1", 3);
    mtime_both["common_attribute"]["mtime"] = static_cast<uint32_t>(100);
    mtime_both["mtime"]["mtime"] = static_cast<uint32_t>(200);
    mtime_both["mtime"]["refer"] = true;
    // The top-level mtime map exists but has no inner mtime. The result is 0 and not the 100 from
    // common_attribute: the presence of the map decides, not whether it holds a time.
    PObject mtime_refer_only = Item("/t2", 3);
    mtime_refer_only["common_attribute"]["mtime"] = static_cast<uint32_t>(100);
    mtime_refer_only["mtime"]["refer"] = true;
    // Uses a different number for each field, such as sync_id 9 and max_id 12, so that a mix-up of
    // two fields would show in the string.
    PObject full = Item("/f.bin", 9);
    full["max_id"] = static_cast<uint64_t>(12);
    full["file"]["hash"] = "abc";
    full["file"]["size"] = static_cast<uint64_t>(77);
    full["mac_attribute"]["hash"] = "m1";
    full["mac_attribute"]["size"] = static_cast<uint64_t>(5);
    full["exec_bit"] = static_cast<uint32_t>(1);

    const std::vector<Case> cases = {
        {"creation without a row", none, Item("/n.txt", 5), 1,
         "1 mode=2 sync=5 max=5 size=0 time=0 hash= mac=/0 exec=0 /n.txt"},
        {"removal without a row: echo", none, Item("/n.txt", 5, true), 0, "none"},
        {"row below", row("b1", 4, true), Item("/b1", 5), 1,
         "1 mode=2 sync=5 max=5 size=0 time=0 hash= mac=/0 exec=0 /b1"},
        {"row equal, item present: echo", row("e1", 5, true), Item("/e1", 5), 0, "none"},
        {"row equal, item absent", row("e2", 5, false), Item("/e2", 5), 1,
         "1 mode=2 sync=5 max=5 size=0 time=0 hash= mac=/0 exec=0 /e2"},
        {"row equal, item of another case", row("e3", 5, true, "E3"), Item("/e3", 5), 1,
         "1 mode=2 sync=5 max=5 size=0 time=0 hash= mac=/0 exec=0 /e3"},
        {"row above, item present: echo", row("a1", 6, true), Item("/a1", 5), 0, "none"},
        {"removal, row equal, item present: echo", row("r1", 5, true), Item("/r1", 5, true), 0,
         "none"},
        {"removal, row below", row("r2", 4, true), Item("/r2", 5, true), 1,
         "2 mode=2 sync=5 max=5 size=0 time=0 hash= mac=/0 exec=0 /r2"},
        {"folder creation", none, Item("/dir", 8, false, true), 1,
         "1 mode=3 sync=8 max=8 size=0 time=0 hash= mac=/0 exec=0 /dir"},
        {"the root with a row is judged by the folder itself", row("", 5, false), Item("/", 5, false, true),
         0, "none"},
        {"max_id, file, mac_attribute and exec_bit", none, full, 1,
         "1 mode=2 sync=9 max=12 size=77 time=0 hash=abc mac=m1/5 exec=1 /f.bin"},
        {"both mtime maps: the top-level one wins", none, mtime_both, 1,
         "1 mode=2 sync=3 max=3 size=0 time=200 hash= mac=/0 exec=0 /t1"},
        {"mtime without its inner mtime is 0", none, mtime_refer_only, 1,
         "1 mode=2 sync=3 max=3 size=0 time=0 hash= mac=/0 exec=0 /t2"},
        {"a missing sync_id reads 0", none, with(Item("/z", 0), "sync_id", PObject()), 1,
         "1 mode=2 sync=0 max=0 size=0 time=0 hash= mac=/0 exec=0 /z"},
        // Paths from the server that would leave the folder or merge with a neighbour.
        {"/../x", none, Item("/../x", 5), 0, "none"},
        {"x", none, Item("x", 5), 0, "none"},
        {"/a/../../x", none, Item("/a/../../x", 5), 0, "none"},
        {"empty path", none, Item("", 5), 0, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the manager's queue, so an event left by one row is not taken for the next
        // one's. Rows in the database and files on disk stay, which is why each row that seeds
        // something uses a path of its own.
        Mgr().Clear();
        c.setup(*this);
        EXPECT_EQ(PushEvent(entry, c.item), c.result);
        // Checked for dropped changes as well: a result of 0 has to go with an empty queue.
        EXPECT_EQ(Pushed(), c.pushed);
    }
    // The log is read once, after the loop, as it gathers the lines of all rows. A path that was
    // refused must leave a warning with the path and its origin.
    std::string log = Log();
    EXPECT_NE(log.find("[WARNING] event-generator("), std::string::npos);
    EXPECT_NE(log.find("/a/../../x (server,file)"), std::string::npos) << log;
}

// The regular puller's rule: the version a record holds, removed locally since, is an echo (the
// local removal goes to the server); a newer version and a server removal are not.
TEST_F(EventGeneratorTest, RemovedSinceItsSyncIsAnEchoForTheRegularPuller) {
    // The base fixture's levels file does not raise worker_debug, and the echo lines are expected
    // at INFO, so the logger is started again with a file that does. It is written to the
    // database's folder because the base fixture's own folder is private; the log path stays the
    // same, so Log() reads the right file.
    testsupport::WriteFile(m_db.dir / "levels", "worker_debug = 6\n");
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, Log_path().c_str(), (m_db.dir / "levels").c_str(), 2), 0);
    // No local files are created, so all four items count as removed here. Against a server
    // version of 5 the rows stand at equal, above, below and equal.
    Seed("gone", 5);
    Seed("older", 6);
    Seed("newer", 4);
    Seed("rm", 5);
    // The third argument selects the regular puller's rule. By the default rule an absent item
    // with a row at 5 would be fetched again, as the last lines of this test show for the same
    // path.
    EXPECT_EQ(PushEvent(entry, Item("/gone", 5), true), 0);
    EXPECT_EQ(PushEvent(entry, Item("/older", 5), true), 0);
    EXPECT_EQ(Pushed(), "none");
    EXPECT_NE(Log().find("): File [/gone] was removed locally after it synced (server echo).\n"),
              std::string::npos);
    EXPECT_EQ(PushEvent(entry, Item("/newer", 5), true), 1);
    EXPECT_EQ(Pushed(), "1 mode=2 sync=5 max=5 size=0 time=0 hash= mac=/0 exec=0 /newer");
    // Same version and absent item as "/gone", but a removal by the server: it is passed on under
    // this rule too.
    EXPECT_EQ(PushEvent(entry, Item("/rm", 5, true), true), 1);
    EXPECT_EQ(Pushed(), "2 mode=2 sync=5 max=5 size=0 time=0 hash= mac=/0 exec=0 /rm");
    // The resume puller's rule (the default) fetches the removed item again.
    EXPECT_EQ(PushEvent(entry, Item("/gone", 5)), 1);
    EXPECT_EQ(Pushed(), "1 mode=2 sync=5 max=5 size=0 time=0 hash= mac=/0 exec=0 /gone");
}

// A removal the database knows nothing of, and a creation whose item exists: both echoes say so
// at INFO; a session without a database pushes (a failed look-up is no echo).
TEST_F(EventGeneratorTest, EchoLinesAndAMissingDatabase) {
    testsupport::WriteFile(m_db.dir / "levels", "worker_debug = 6\n");
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, Log_path().c_str(), (m_db.dir / "levels").c_str(), 2), 0);
    Seed("up.txt", 5);
    Touch("/up.txt");
    EXPECT_EQ(PushEvent(entry, Item("/gone.txt", 5, true)), 0);
    EXPECT_EQ(PushEvent(entry, Item("/up.txt", 5)), 0);
    std::string log = Log();
    EXPECT_NE(log.find("[INFO] event-generator("), std::string::npos);
    EXPECT_NE(log.find("): Server delete event [/gone.txt] and cannot find db record (server echo).\n"),
              std::string::npos);
    EXPECT_NE(log.find("): File [/up.txt] is already up-to-date (server echo).\n"), std::string::npos);

    // A copy of the entry without its database; the fixture's own entry keeps it. The same removal
    // with the database would be an echo, since the row stands at 5 and the file exists, so the
    // push shows that the missing look-up made the difference.
    Registry::Entry bare = entry;
    bare.event_db.reset();
    EXPECT_EQ(PushEvent(bare, Item("/up.txt", 5, true)), 1);
    EXPECT_EQ(Pushed(), "2 mode=2 sync=5 max=5 size=0 time=0 hash= mac=/0 exec=0 /up.txt");
    // Neither size nor hash can be filled in, although a row for the path exists in the database
    // that was taken away. The large number expected is 2^63 - 1, the value of
    // Event::FORCED_SYNC_ID.
    EXPECT_EQ(PushDownloadEvent(bare, "/up.txt", false), 1);
    EXPECT_EQ(Pushed(),
              "3 mode=2 sync=9223372036854775807 max=9223372036854775807 size=0 time=0 hash= mac=/0 "
              "exec=0 /up.txt");
}

// A removal the server announces below folders with records, carried out or its echo: the
// folders' records rise to its version, as far out as no server change is still to come
// below them, and the outermost risen folder that is gone here is removed again.
TEST_F(EventGeneratorTest, AnnouncedRemovalRaisesTheFoldersAboveAndSendsTheirRemovalAgain) {
    struct Case {
        const char* name;
        std::function<void(EventGeneratorTest&)> setup;  // local items, waiting events
        std::function<int(EventGeneratorTest&)> act;
        uint64_t d, sub;              // the folders' maxSyncID afterwards
        std::set<std::string> queued;  // path of each event then waiting, with its origin
    };
    // There is no row for x, so the removal itself is dropped as an echo; the folders above it are
    // raised all the same.
    auto echo = [](EventGeneratorTest& t) { return PushEvent(t.entry, Item("/d/sub/x", 9, true)); };
    auto server_event = [](const char* path) {
        return [=](EventGeneratorTest& t) {
            EXPECT_EQ(PushEvent(t.entry, Item(path, 8)), 1);  // no row: a download to come
        };
    };
    // In the first row both folders are gone, and one removal of "/d" covers "/d/sub". With "/d"
    // present, the outermost missing folder is "/d/sub". A waiting download of "/d/y" lies below
    // "/d" alone: "/d" stays at 5 while "/d/sub" goes to 9. One of "/d/sub/y" lies below both and
    // stops the rise at the first folder, so nothing is sent.
    const Case cases[] = {
        {"both gone here", [](EventGeneratorTest&) {}, echo, 9, 9, {"local /d"}},
        {"the outer one here", [](EventGeneratorTest& t) { t.Mkdir("/d"); }, echo, 9, 9,
         {"local /d/sub"}},
        {"both here",
         [](EventGeneratorTest& t) {
             t.Mkdir("/d");
             t.Mkdir("/d/sub");
         },
         echo, 9, 9, {}},
        {"a server change still to come below the outer one", server_event("/d/y"), echo, 5, 9,
         {"server /d/y", "local /d/sub"}},
        {"a server change still to come below both", server_event("/d/sub/y"), echo, 5, 5,
         {"server /d/sub/y"}},
        {"the removal's own event, with its worker, holds nothing up",
         [](EventGeneratorTest& t) {
             // Puts the removal into the state it has while being carried out: pushed, then taken
             // by a worker that has not finished. Its own event lies below both folders but must
             // not count as a change still to come.
             PushServerRemoveEvent(t.entry, "/d/sub/x", false, 9, 9);
             t.held = std::make_unique<FakeWorker>();
             ASSERT_EQ(t.Mgr().PullEvent(t.held.get(), t.held_event), 0);
         },
         [](EventGeneratorTest& t) { return CoverServerRemoval(t.entry, "/d/sub/x", 9); }, 9, 9,
         {"local /d"}},
        {"an older version raises nothing", [](EventGeneratorTest&) {},
         [](EventGeneratorTest& t) { return CoverServerRemoval(t.entry, "/d/sub/x", 4); }, 5, 5,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The manager is cleared before the held worker is freed, so it does not keep an event for
        // a worker that no longer exists.
        Mgr().Clear();
        held.reset();
        // Local folders and records outlive the loop pass, unlike the queue; both are put back
        // here so each row starts with no "/d" on disk and with records at version 5.
        testsupport::RunCommand("rm -rf '" + Folder(1) + "/d'");
        db->rmEventInfoV3("/d");
        Seed("d", 5, 1);
        Seed("d/sub", 5, 1);
        c.setup(*this);
        c.act(*this);
        ClientFileEventInfo row;
        ASSERT_EQ(db->getEventInfo("/d", row), 1);
        EXPECT_EQ(row.maxSyncID, c.d);
        ASSERT_EQ(db->getEventInfo("/d/sub", row), 1);
        EXPECT_EQ(row.maxSyncID, c.sub);
        std::set<std::string> queued;
        // A removal of "/d" cannot be handed out while an event below it is in progress. Finishing
        // the held one first lets the loop below see what was queued.
        if (held) Mgr().DoneEvent(held.get(), held_event);  // what waits behind it goes out
        FakeWorker w;
        // DoneEvent stands in the loop's step and so runs after the body has read the event, and
        // before the next pull. The loop ends when the manager has nothing more to hand out.
        for (Event e; Mgr().PullEvent(&w, e) == 0; Mgr().DoneEvent(&w, e)) {
            queued.insert(std::string(e.isServerEvent() ? "server " : "local ") +
                          e.m_path.c_str_utf8());
        }
        // Compared as a set: which events were queued matters here, not their order.
        EXPECT_EQ(queued, c.queued);
    }
}

// The local-item look-up never follows a link out of the folder.
TEST_F(EventGeneratorTest, EchoTestDoesNotFollowALinkedFolder) {
    // The row's version equals the server's, so presence decides. "/link/secret" can be opened
    // through the link, but the file lies outside the synchronised folder; if the look-up followed
    // the link, the change would be dropped as an echo and the result would be 0.
    testsupport::TempDir outside;
    testsupport::WriteFile(outside / "secret", "x");
    ASSERT_EQ(symlink(outside.path().c_str(), (Folder(1) + "/link").c_str()), 0);
    Seed("link/secret", 5);
    EXPECT_EQ(PushEvent(entry, Item("/link/secret", 5)), 1);  // not taken for present
}

// These builders ask for an event outright, so each row expects 1. Local events carry sync and max
// 0, a server removal carries the two ids it was given (11 and 13), and a forced download carries
// FORCED_SYNC_ID in both.
TEST_F(EventGeneratorTest, LocalServerAndForcedBuilders) {
    const std::string forced = std::to_string(Event::FORCED_SYNC_ID);
    // Version 7 must not appear in the forced download's event: size, time, hashes and the exec
    // bit come from the row, the ids do not. The mac size stays 0, since the row is written with a
    // mac hash but no size for it.
    Seed("has-row", 7);
    struct Case {
        const char* name;
        // A std::function and not a function pointer, because the last four rows capture the
        // events declared below by reference.
        std::function<int(Registry::Entry&)> call;
        std::string pushed;
    };
    // A withheld local change, released later. The "gone" ones leave is_exist at its default and
    // become forced downloads from the server, with mode 2 or 3; the "here" ones set it to 1 and
    // become uploads of what exists locally, with mode 0 or 1.
    FilterLocalEvent gone_dir, gone_file, here_file, here_dir;
    gone_dir.path = "/gd";
    gone_dir.file_type = 1;
    gone_file.path = "/gf";
    here_file.path = "/hf";
    here_file.is_exist = 1;
    here_dir.path = "/hd";
    here_dir.is_exist = 1;
    here_dir.file_type = 1;
    const std::vector<Case> cases = {
        {"upload of a file", [](Registry::Entry& e) { return PushUploadEvent(e, "/u", false); },
         "3 mode=0 sync=0 max=0 size=0 time=0 hash= mac=/0 exec=0 /u"},
        {"upload of a folder", [](Registry::Entry& e) { return PushUploadEvent(e, "/ud", true); },
         "3 mode=1 sync=0 max=0 size=0 time=0 hash= mac=/0 exec=0 /ud"},
        {"local remove", [](Registry::Entry& e) { return PushLocalRemoveEvent(e, "/lr", true); },
         "2 mode=1 sync=0 max=0 size=0 time=0 hash= mac=/0 exec=0 /lr"},
        {"server remove",
         [](Registry::Entry& e) { return PushServerRemoveEvent(e, "/sr", false, 11, 13); },
         "2 mode=2 sync=11 max=13 size=0 time=0 hash= mac=/0 exec=0 /sr"},
        {"forced download with a row",
         [](Registry::Entry& e) { return PushDownloadEvent(e, "/has-row", false); },
         "3 mode=2 sync=" + forced + " max=" + forced +
             " size=4321 time=1700000000 hash=row-hash mac=row-mac/0 exec=1 /has-row"},
        {"forced download without a row",
         [](Registry::Entry& e) { return PushDownloadEvent(e, "/no-row", true); },
         "3 mode=3 sync=" + forced + " max=" + forced + " size=0 time=0 hash= mac=/0 exec=0 /no-row"},
        {"withheld change of a folder that was gone",
         [&](Registry::Entry& e) { return PushEvent(e, gone_dir); },
         "3 mode=3 sync=" + forced + " max=" + forced + " size=0 time=0 hash= mac=/0 exec=0 /gd"},
        {"withheld change of a file that was gone",
         [&](Registry::Entry& e) { return PushEvent(e, gone_file); },
         "3 mode=2 sync=" + forced + " max=" + forced + " size=0 time=0 hash= mac=/0 exec=0 /gf"},
        {"withheld change of a file", [&](Registry::Entry& e) { return PushEvent(e, here_file); },
         "3 mode=0 sync=0 max=0 size=0 time=0 hash= mac=/0 exec=0 /hf"},
        {"withheld change of a folder", [&](Registry::Entry& e) { return PushEvent(e, here_dir); },
         "3 mode=1 sync=0 max=0 size=0 time=0 hash= mac=/0 exec=0 /hd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mgr().Clear();
        EXPECT_EQ(c.call(entry), 1);
        EXPECT_EQ(Pushed(), c.pushed);
    }
    // The download of "/no-row" is pushed even though no row supplies its size and hash; the
    // warning is the trace that leaves.
    EXPECT_NE(Log().find("[WARNING] event-generator("), std::string::npos);
    EXPECT_NE(Log().find("): force download event (/no-row) missing required info\n"), std::string::npos);
}

}  // namespace
