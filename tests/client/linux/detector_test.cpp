// The folder watcher end to end: real processes change a synchronised folder, and what the
// event manager files is read back from the user-interface listener's "syncing_file" reports
// (event_type 1 create, 2 remove, 3 modify) and from a fake worker (expands and rescans).
#include "client/linux/detector-win2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include "include/error-code.h"
#include "tests/client/linux/detector_fixture.h"

namespace {

using dettest::DetectorFixture;
using Strings = std::vector<std::string>;

std::string Show(const Strings& v) {
    std::string s;
    for (const std::string& x : v) s += "[" + x + "] ";
    return s;
}

bool IsSubsequence(const Strings& want, const Strings& got) {
    size_t i = 0;
    for (const std::string& g : got) {
        if (i < want.size() && g == want[i]) ++i;
    }
    return i == want.size();
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

#define WD "$R/.VellamorWorkingDirectory"

// One row per script. `rows` are the event database's rows of items synchronised before (1 =
// folder). Paused rows run their script while the watcher reads nothing, so that everything
// is translated after the script ended. `then` runs once the first reports are in. Exact rows
// compare every report and every expand; the others look for theirs in order. `log` must be
// written by the row; `check` is a shell test that must hold at the end (within 2 s).
TEST_F(DetectorFixture, ScriptsGiveTheirEventsAndExpands) {
    struct Case {
        const char* name;
        const char* setup;
        std::vector<std::pair<std::string, int>> rows;
        bool paused;
        const char* script;
        const char* then;
        bool exact;
        Strings reports;
        Strings expands;
        const char* log;
        const char* check;
    };
    const Case cases[] = {
        {"create, modify, delete", "touch $R/known", {{"/known", 0}}, false,
         "printf a > $R/f; sleep 0.1; printf b >> $R/f; sleep 0.1; rm $R/known", "", true,
         {"1 /f", "3 /f", "2 /known"}, {}, "", ""},
        {"a file never synchronised deleted: no event", "touch $R/ghost", {}, false,
         "rm $R/ghost", "", true, {}, {}, "can't find file type of deleted item /ghost", ""},
        {"a synchronised folder deleted", "mkdir -p $R/d", {{"/d", 1}}, false, "rmdir $R/d", "",
         true, {"2 /d/"}, {}, "", ""},
        {"mkdir -p and a file at once: reported or expanded, the deepest folder watched", "",
         {}, false, "mkdir -p $R/a/b/c && touch $R/a/b/c/x", "touch $R/a/b/c/y", false,
         {"1 /a/", "1 /a/b/c/y"}, {"E /a"}, "", ""},
        {"renames; a change inside a renamed folder under its new path",
         "touch $R/f; mkdir -p $R/d/e", {{"/f", 0}, {"/d", 1}, {"/d/e", 1}}, false,
         "mv $R/f $R/g; mv $R/d $R/n", "touch $R/n/e/x", true,
         {"2 /f", "1 /g", "2 /d/", "1 /n/", "1 /n/e/x", "3 /n/e/x"}, {"E /n"}, "", ""},
        {"into the recycle folder, a file and a folder: nothing",
         "touch $R/f; mkdir $R/d", {{"/f", 0}, {"/d", 1}}, false,
         "mv $R/f " WD "/#VelmRecycle/f; mv $R/d " WD "/#VelmRecycle/d", "touch $R/later", true,
         {"1 /later", "3 /later"}, {}, "", ""},
        {"from the working folder into the tree: a creation", "", {}, false,
         "printf x > " WD "/t; mv " WD "/t $R/dl", "", true, {"1 /dl"}, {}, "", ""},
        {"out of the tree: a removal", "touch $R/f", {{"/f", 0}}, false, "mv $R/f $O/", "",
         true, {"2 /f"}, {}, "", ""},
        {"a folder moved in: created, expanded, its subfolders watched", "mkdir -p $O/m/k", {},
         false, "mv $O/m $R/m", "touch $R/m/k/z", true, {"1 /m/", "1 /m/k/z", "3 /m/k/z"},
         {"E /m"}, "", ""},
        {"the working folder deleted: made again", "", {}, true, "rm -rf " WD, "", true, {},
         {}, "", "test -d " WD "/#VelmRecycle"},
        {"the recycle folder renamed: made again", "", {}, false,
         "mv " WD "/#VelmRecycle " WD "/old", "", true, {}, {}, "",
         "test -d " WD "/#VelmRecycle"},
        {"the working folder renamed: made again, the renamed one is the user's", "", {}, false,
         "mv " WD " $R/wd", "", true, {"1 /wd/"}, {"E /wd"}, "",
         "test -d " WD "/#VelmRecycle"},
        {"changes in the working folder, any letter case: nothing", "mkdir -p $R/.vellamorWORKINGdirectory",
         {}, false,
         "touch " WD "/a " WD "/#VelmRecycle/b $R/.vellamorWORKINGdirectory/c; mkdir " WD "/x",
         "", true, {}, {}, "", ""},
        {"a new name deleted at once: the old path's removal stays", "touch $R/f", {{"/f", 0}},
         true, "mv $R/f $R/g; rm $R/g", "", true, {"2 /f"}, {}, "", ""},
        {"names with a newline, a backslash, a leading dash; invalid UTF-8 dropped alone", "",
         {}, false, "touch $R/$'a\\nb' $R/'c\\d' $R/$'\\xff' $R/-e", "", true,
         {"1 /a\nb", "3 /a\nb", "1 /c\\d", "3 /c\\d", "1 /-e", "3 /-e"}, {},
         "File path is not valid, drop it.", ""},
        {"a link to an outside folder: the link alone, nothing inside it", "mkdir -p $O/q", {},
         false, "ln -s $O/q $R/l", "touch $O/q/z; mkdir $O/q/s", true, {"1 /l"}, {}, "", ""},
    };
    uint64_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        AddSession(id, c.setup, false);
        for (const auto& [path, type] : c.rows) Row(id, path, type);
        ASSERT_EQ(m_detector->AddWatch(Root(id).c_str(), id), 0);
        const std::string log_before = Log();
        if (c.paused) m_detector->Pause();
        ASSERT_EQ(Sh(c.script, id), 0);
        if (c.paused) m_detector->Resume();
        Strings reports = Reports();
        ASSERT_EQ(Sh(c.then, id), 0);
        Strings more = Reports();
        reports.insert(reports.end(), more.begin(), more.end());
        Strings expands = Only(Pull(), 'E');
        if (c.exact) {
            EXPECT_EQ(reports, c.reports) << Show(reports);
            EXPECT_EQ(expands, c.expands) << Show(expands);
        } else {
            EXPECT_TRUE(IsSubsequence(c.reports, reports)) << Show(reports);
            EXPECT_TRUE(IsSubsequence(c.expands, expands)) << Show(expands);
        }
        const std::string log = Log().substr(log_before.size());
        if (*c.log) {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        }
        if (*c.check) {
            int rc = -1;
            for (int i = 0; i < 40 && rc != 0; ++i) {
                rc = Sh(c.check, id);
                if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            EXPECT_EQ(rc, 0) << c.check;
        }
        DropSession(id);
    }
}

// A vanished item the watcher cannot tell the kind of gives no event: no row for it, a session
// without an event database (a missing row, not a crash), a session no longer registered.
TEST_F(DetectorFixture, VanishedItemOfUnknownKindGivesNoEvent) {
    struct Case {
        const char* name;
        int registration;  // 0 with an event database, 1 without one, 2 none
        const char* log;
    };
    const Case cases[] = {
        {"no row", 0, "can't find file type of deleted item /f"},
        {"no event database", 1, "can't find file type of deleted item /f"},
        {"not registered", 2, "can not find registry entry for session"},
    };
    uint64_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        AddSession(id, "touch $R/f");
        if (c.registration == 1) {
            Registry::Entry e;
            ASSERT_EQ(Registry::getInstance().Find(id, e), 1);
            e.event_db.reset();
            Registry::getInstance().Set(e);
        } else if (c.registration == 2) {
            Registry::getInstance().Clear(id);
        }
        const std::string log_before = Log();
        ASSERT_EQ(Sh("rm $R/f", id), 0);
        EXPECT_EQ(Reports(), Strings{});
        const std::string log = Log().substr(log_before.size());
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        DropSession(id);
    }
}

// Items that come and go before they are synchronised (an editor's write probe, a temporary
// renamed and deleted, a tool's scratch folder) give no event and no error: read in one batch,
// or the deletion read after the creation was filed.
TEST_F(DetectorFixture, ShortLivedItemsComeAndGoWithoutAnError) {
    struct Case {
        const char* name;
        bool paused;  // everything read in one batch
        const char* script;
        Strings reports;
    };
    const Case cases[] = {
        {"a file written and deleted", true, "printf x > $R/t; rm $R/t", {}},
        {"a file seen, then deleted before its upload", false,
         "printf x > $R/t; sleep 0.3; rm $R/t", {"1 /t", "3 /t"}},
        {"a temporary renamed, then deleted", true,
         "printf x > $R/a.tmp; mv $R/a.tmp $R/b.tmp; rm $R/b.tmp", {}},
        {"a folder with a file, made and removed", true,
         "mkdir $R/d && printf x > $R/d/x && rm -r $R/d", {}},
    };
    uint64_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AddSession(++id);
        const std::string log_before = Log();
        if (c.paused) m_detector->Pause();
        ASSERT_EQ(Sh(c.script, id), 0);
        if (c.paused) m_detector->Resume();
        EXPECT_EQ(Reports(), c.reports);
        const std::string log = Log().substr(log_before.size());
        EXPECT_EQ(log.find("can't find file type of deleted item"), std::string::npos) << log;
        DropSession(id);
    }
}

// A file deleted while the worker that downloads or uploads it has not written its record yet:
// no row, but the worker's event tells the kind. The removal is filed and follows the worker's
// event (for a download, instead of the file being fetched again). Once nothing is in flight,
// no row means no event.
TEST_F(DetectorFixture, DeletionDuringItsTransferIsFiledAsARemoval) {
    AddSession(1, "touch $R/dl $R/up $R/g");
    EventManager& m = EventManager::getInstance();
    for (const bool server : {true, false}) {
        const std::string path = server ? "/dl" : "/up";
        SCOPED_TRACE(path);
        Event ev;
        ev.m_sess_id = 1;
        ev.m_type = Event::EV_CREATE;
        ev.m_path = path.c_str();
        if (server) {
            ev.m_sync_id = 7;
            ev.m_max_id = 7;
            m.PushServerEvent(ev);
        } else {
            m.PushLocalEvent(ev);
        }
        Reports();
        Event carried;
        ASSERT_EQ(m.PullEvent(&m_worker, carried), 0);
        ASSERT_EQ(carried.m_path, ustring(path.c_str()));

        ASSERT_EQ(Sh("rm $R" + path), 0);
        EXPECT_EQ(Reports(), Strings{"2 " + path});
        Event next;
        ASSERT_EQ(m.DoneEvent(&m_worker, next), -1);
        EXPECT_EQ(next.m_type, Event::EV_REMOVE);
        EXPECT_FALSE(next.isServerEvent());
        EXPECT_FALSE(next.isDir());
        ASSERT_EQ(m.DoneEvent(&m_worker, next), 0);
    }

    const std::string log_before = Log();
    ASSERT_EQ(Sh("rm $R/g"), 0);
    EXPECT_EQ(Reports(), Strings{});
    EXPECT_NE(Log().substr(log_before.size()).find("can't find file type of deleted item /g"),
              std::string::npos);
}

// More changes than the kernel queues while the watcher is paused: one rescan of "/" for that
// session, none of the lost changes, and folders made meanwhile watched.
TEST_F(DetectorFixture, OverflowWhilePausedGivesOneRescanAndRewatches) {
    const int limit = fsscript::MaxQueuedEvents();
    if (limit <= 0 || limit > 70000) {
        GTEST_SKIP() << "max_queued_events is " << limit
                     << ": overflowing it would take too long for a CI test";
    }
    AddSession(1);
    AddSession(2);
    m_detector->Pause();
    ASSERT_EQ(Sh("mkdir -p $R/new/deeper; cd $R && seq 1 " + std::to_string(limit / 2 + 100) +
                     " | xargs touch; mkdir $R/late"),
              0);
    ASSERT_EQ(Sh("touch $R/other", 2), 0);
    m_detector->Resume();
    EXPECT_EQ(Reports(400, true), (Strings{"2:1 /other", "2:3 /other"}));
    Strings pulled = Pull();
    EXPECT_EQ(Only(pulled, 'R'), (Strings{"R /"})) << Show(pulled);
    EXPECT_EQ(Only(pulled, 'E'), Strings{}) << Show(pulled);
    EXPECT_EQ(Count(Log(), "Event queue overflow, rescan watch"), 1u);
    ASSERT_EQ(Sh("touch $R/new/deeper/x $R/late/y"), 0);
    EXPECT_EQ(Reports(), (Strings{"1 /new/deeper/x", "3 /new/deeper/x", "1 /late/y", "3 /late/y"}));
}

// The synchronised folder itself deleted: an ERROR, the session stopped at once (paused, one
// session error to the user interface) and no longer watched; the other session goes on.
TEST_F(DetectorFixture, RootRemovedIsAnErrorAndTheSessionStopped) {
    AddSession(1);
    AddSession(2);
    // Paused, so that the working folder is not made again while rm empties the folder.
    m_detector->Pause();
    ASSERT_EQ(Sh("rm -rf $R"), 0);
    m_detector->Resume();
    const std::string note = m_ui.Next(2000);
    EXPECT_EQ(dettest::JsonField(note, "notify"), "error") << note;
    EXPECT_EQ(dettest::JsonField(note, "session_id"), "1") << note;
    EXPECT_EQ(dettest::JsonField(note, "error_type"),
              std::to_string(static_cast<uint64_t>(static_cast<int64_t>(ERR_SYNCFOLDER_MISS))))
        << note;
    EXPECT_TRUE(Registry::getInstance().IsPaused(1));
    EXPECT_FALSE(Registry::getInstance().IsPaused(2));
    Reports();
    const std::string line = "watched folder " + Root(1) + " was deleted, moved or unmounted";
    EXPECT_EQ(Count(Log(), line), 1u) << Log();
    ASSERT_EQ(Sh("mkdir $R && touch $R/f"), 0);
    ASSERT_EQ(Sh("touch $R/g", 2), 0);
    EXPECT_EQ(Reports(400, true), (Strings{"2:1 /g", "2:3 /g"}));
}

// More sessions than one Windows wait could serve: each is watched, the last one too.
TEST_F(DetectorFixture, SeventySessionsAreAllWatched) {
    constexpr int kSessions = 70;
    for (uint64_t id = 1; id <= kSessions; ++id) AddSession(id);
    for (int id = kSessions; id >= 1; id -= 23) ASSERT_EQ(Sh("touch $R/f", id), 0);
    Strings got = Reports(400, true);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (Strings{"1:1 /f", "1:3 /f", "24:1 /f", "24:3 /f", "47:1 /f", "47:3 /f",
                            "70:1 /f", "70:3 /f"}));
}

// A long write in 4 KiB pieces: a few modifies while it runs, not one per write, and one more
// for a write after it.
TEST_F(DetectorFixture, LongWriteGivesFewModifiesAndOneAfterTheLastWrite) {
    AddSession(1, "touch $R/big");
    constexpr int kWrites = 16384;  // 64 MiB
    ASSERT_EQ(Sh("dd if=/dev/zero of=$R/big bs=4k count=" + std::to_string(kWrites) +
                 " conv=notrunc status=none"),
              0);
    Strings during = Reports(400, false, true);
    ASSERT_FALSE(during.empty());
    EXPECT_LE(during.size(), static_cast<size_t>(kWrites / 100));
    for (const std::string& r : during) EXPECT_EQ(r, "3 /big");
    ASSERT_EQ(Sh("dd if=/dev/zero of=$R/big bs=4k count=1 seek=" + std::to_string(kWrites) +
                 " conv=notrunc status=none"),
              0);
    EXPECT_EQ(Reports(400, false, true), (Strings{"3 /big"}));
}

// The control thread adds and removes a watch over and over while files change in two
// sessions: nothing freed is used, and once a session's watch is gone nothing of it comes.
TEST_F(DetectorFixture, AddAndRemoveWatchWhileFilesChangeConcurrently) {
    AddSession(1);
    AddSession(2);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; !done.load(); ++i) {
            Sh("touch $R/f" + std::to_string(i % 20) + "; rm -f $R/f" + std::to_string((i + 10) % 20), 1);
            Sh("mkdir -p $R/d" + std::to_string(i % 5) + "; touch $R/d" + std::to_string(i % 5) + "/x", 2);
        }
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int loops = 0;
    while (std::chrono::steady_clock::now() < until) {
        m_detector->RemoveWatch(2);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        EXPECT_EQ(m_detector->AddWatch(Root(2).c_str(), 2), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(7));
        ++loops;
    }
    done = true;
    writer.join();
    EXPECT_GT(loops, 20);
    m_detector->RemoveWatch(2);
    Reports();
    Pull();
    // The burst may have filled the listener's backlog, and a notifier whose connect timed out
    // drops reports for a second: wait that second out, so the two reports below are sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_EQ(Sh("touch $R/after", 2), 0);
    ASSERT_EQ(Sh("touch $R/after", 1), 0);
    EXPECT_EQ(Reports(1000, true), (Strings{"1:1 /after", "1:3 /after"}));
}

}  // namespace
