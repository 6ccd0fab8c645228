// The inotify change layer against the real kernel: real processes change a temporary tree,
// the notices are read back, and the kernel's own list of watches (/proc/self/fdinfo) is held
// against find's count of folders.
#include "platform/dir-change.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fs_script.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using Notices = std::vector<DirChangeNotice>;

// "+ a" added, "- a" removed, "~ a" modified, "< a" / "> b" a rename's halves, "!" overflow,
// "x a" a folder not watched, "lost" the root gone; folders end in '/'. Repeats in a row (a
// change split over two reads) count once.
std::vector<std::string> Render(const Notices& notices) {
    std::vector<std::string> out;
    for (const DirChangeNotice& n : notices) {
        std::string s;
        switch (n.action) {
            case DirChangeNotice::ADDED: s = "+ "; break;
            case DirChangeNotice::REMOVED: s = "- "; break;
            case DirChangeNotice::MODIFIED: s = "~ "; break;
            case DirChangeNotice::RENAMED_OLD_NAME: s = "< "; break;
            case DirChangeNotice::RENAMED_NEW_NAME: s = "> "; break;
            case DirChangeNotice::OVERFLOW: s = "!"; break;
            case DirChangeNotice::WATCH_FAILED: s = "x "; break;
            case DirChangeNotice::ROOT_LOST: s = "lost"; break;
            default: s = "? "; break;
        }
        s += n.path;
        if (n.is_dir && !n.path.empty()) s += '/';
        if (out.empty() || out.back() != s) out.push_back(s);
    }
    return out;
}

// Drains until nothing has come for `quiet` and nothing is held, or the deadline.
Notices Collect(DirChangeSource& src, std::chrono::milliseconds quiet = std::chrono::milliseconds(150)) {
    Notices all;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    auto last = Clock::now();
    while (Clock::now() < deadline && src.IsOpen()) {
        int hold = src.HoldRemainingMs();
        pollfd p{src.fd(), POLLIN, 0};
        poll(&p, 1, hold >= 0 ? std::min(hold + 1, 50) : 50);
        size_t before = all.size();
        src.Drain(all);
        if (all.size() != before) last = Clock::now();
        if (src.HoldRemainingMs() < 0 && Clock::now() - last >= quiet) break;
    }
    return all;
}

bool IsSubsequence(const std::vector<std::string>& want, const std::vector<std::string>& got) {
    size_t i = 0;
    for (const std::string& g : got) {
        if (i < want.size() && g == want[i]) ++i;
    }
    return i == want.size();
}

std::string Show(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) s += "[" + x + "] ";
    return s;
}

class DirChangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = tmp / "root";
        outside = tmp / "out";
        mkdir(root.c_str(), 0700);
        mkdir(outside.c_str(), 0700);
    }
    int Sh(const std::string& script) { return fsscript::RunScript(script, root, outside); }
    void ExpectWatches(const DirChangeSource& src, int n, const std::string& what) {
        EXPECT_EQ(static_cast<int>(src.WatchCount()), n) << what;
        EXPECT_EQ(fsscript::FdinfoWatchCount(src.fd()), n) << what << " (kernel's list)";
    }

    testsupport::TempDir tmp;
    std::string root;
    std::string outside;
};

// One script per row, run after the source is open; `then` runs once the first notices are
// read (a change inside a folder that only then is known to be watched). Exact rows compare
// the whole sequence, the others look for `expect` in order. `watches` < 0: find's count.
TEST_F(DirChangeTest, ScriptsGiveTheirNoticesAndOneWatchPerFolder) {
    struct Case {
        const char* name;
        const char* setup;
        const char* script;
        const char* then;
        bool exact;
        std::vector<std::string> expect;
        int watches;
    };
    const Case cases[] = {
        {"file created, appended, deleted", "", "printf a > $R/f; printf b >> $R/f; rm $R/f", "",
         true, {"+ f", "~ f", "- f"}, 1},
        {"file renamed", "touch $R/a", "mv $R/a $R/b", "", true, {"< a", "> b"}, 1},
        {"file renamed over another", "touch $R/a $R/b", "mv $R/a $R/b", "", true,
         {"< a", "> b"}, 1},
        {"folder renamed, then a change inside under the new path", "mkdir -p $R/d/e",
         "mv $R/d $R/n", "touch $R/n/e/x", true, {"< d/", "> n/", "+ n/e/x", "~ n/e/x"}, 3},
        {"file and folder moved out of the tree", "mkdir -p $R/d/e; touch $R/f",
         "mv $R/f $O/; mv $R/d $O/d", "touch $O/d/e/y", true, {"- f", "- d/"}, 1},
        {"folder moved in: watched with its subfolders", "mkdir -p $O/m/k", "mv $O/m $R/m",
         "touch $R/m/k/z", true, {"+ m/", "+ m/k/z", "~ m/k/z"}, 3},
        {"mkdir -p and a file at once: every folder reported, the deepest watched",
         "", "mkdir -p $R/a/b/c && touch $R/a/b/c/x", "touch $R/a/b/c/y", false,
         {"+ a/", "+ a/b/", "+ a/b/c/", "+ a/b/c/y"}, 4},
        {"a tree deleted", "mkdir -p $R/t/u; touch $R/t/u/f", "rm -rf $R/t", "", true,
         {"- t/u/f", "- t/u/", "- t/"}, 1},
        {"a folder deleted and made again at once", "", "mkdir $R/d; rmdir $R/d; mkdir $R/d",
         "touch $R/d/x", false, {"+ d/", "- d/", "+ d/", "+ d/x"}, 2},
        {"names with a newline, a backslash, a leading dash, invalid UTF-8", "",
         "touch $R/$'a\\nb' $R/'c\\d' $R/-e $R/$'\\xff\\xfe'", "", true,
         {"+ a\nb", "~ a\nb", "+ c\\d", "~ c\\d", "+ -e", "~ -e", "+ \xff\xfe", "~ \xff\xfe"}, 1},
        {"a link to an outside folder is not followed", "mkdir -p $O/q/r",
         "ln -s $O $R/l", "touch $O/q/z; mkdir $O/q/s", true, {"+ l"}, 1},
        {"tar unpacks a tree", "mkdir -p $O/src/x/y/z $O/src/x/w; touch $O/src/x/y/f; "
                               "tar -C $O/src -cf $O/a.tar x",
         "tar -C $R -xf $O/a.tar", "touch $R/x/y/z/g", false,
         {"+ x/", "+ x/y/", "+ x/y/z/", "+ x/y/z/g"}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Sh(std::string("rm -rf $R/* $O/*; ") + c.setup), 0);
        DirChangeSource src;
        Notices errors;
        ASSERT_EQ(src.Open(root, {}, errors), 0);
        EXPECT_TRUE(errors.empty());
        ASSERT_EQ(Sh(c.script), 0);
        Notices got = Collect(src);
        ASSERT_EQ(Sh(c.then), 0);
        Notices more = Collect(src);
        got.insert(got.end(), more.begin(), more.end());
        std::vector<std::string> shown = Render(got);
        if (c.exact) {
            EXPECT_EQ(shown, c.expect) << Show(shown);
        } else {
            EXPECT_TRUE(IsSubsequence(c.expect, shown)) << Show(shown);
        }
        int want = c.watches >= 0 ? c.watches : fsscript::FindDirCount(root);
        ExpectWatches(src, want, c.name);
    }
}

// The kernel's events as inotifywait records them for the same script: every creation,
// deletion and rename it saw is a notice here, and nothing here is unknown to it.
TEST_F(DirChangeTest, NoticesMatchTheKernelsEventsAsInotifywaitRecordsThem) {
    ASSERT_EQ(Sh("mkdir -p $O/src/p/q; touch $O/src/p/q/r $O/src/p/s; tar -C $O/src -cf $O/a.tar p"),
              0);
    DirChangeSource src;
    Notices errors;
    ASSERT_EQ(src.Open(root, {}, errors), 0);
    fsscript::Witness witness(root, outside);
    // Both read while the script runs; its pauses let each watch a new folder before
    // something happens inside it.
    Notices got;
    std::thread reader([&] { got = Collect(src, std::chrono::milliseconds(1500)); });
    EXPECT_EQ(Sh("mkdir -p $R/a/b; sleep 0.2; touch $R/a/b/c $R/a/d; mv $R/a/b $R/a/e; sleep 0.2; "
                 "mv $R/a/e/c $R/a/e/c2; tar -C $R -xf $O/a.tar; sleep 0.2; touch $R/p/q/t; "
                 "rm -rf $R/a/e; mv $R/a/d $R/p/d"),
              0);
    reader.join();
    witness.Stop();

    std::set<std::string> ours;
    for (const DirChangeNotice& n : got) {
        const char* kind = n.action == DirChangeNotice::ADDED              ? "CREATE"
                           : n.action == DirChangeNotice::REMOVED          ? "DELETE"
                           : n.action == DirChangeNotice::RENAMED_OLD_NAME ? "MOVED_FROM"
                           : n.action == DirChangeNotice::RENAMED_NEW_NAME ? "MOVED_TO"
                                                                           : nullptr;
        if (kind) ours.insert(std::string(kind) + " " + n.path);
    }
    std::set<std::string> kernel;
    for (const std::string& line : witness.Lines()) {
        size_t bar = line.find('|');
        ASSERT_NE(bar, std::string::npos) << line;
        std::string events = line.substr(0, bar);
        std::string path = line.substr(bar + 1);
        ASSERT_EQ(path.rfind(root + "/", 0), 0u) << line;
        path = path.substr(root.size() + 1);
        for (const char* kind : {"CREATE", "DELETE", "MOVED_FROM", "MOVED_TO"}) {
            std::string k(kind);
            if ((events + ",").find(k + ",") == 0 || events.find("," + k + ",") != std::string::npos ||
                (events.size() >= k.size() && events.compare(events.size() - k.size(), k.size(), k) == 0 &&
                 (events.size() == k.size() || events[events.size() - k.size() - 1] == ',')))
                kernel.insert(k + " " + path);
        }
    }
    EXPECT_FALSE(kernel.empty());
    // Either watcher may watch a new folder only after its first entries are made (tar makes
    // p, p/q and p/q/r faster than a watch is added); those entries are what the expand of the
    // new folder reads. So a creation below a folder whose own creation was seen may be
    // missing on either side. Nothing else may differ.
    auto below_new_folder = [](const std::string& k, const std::set<std::string>& seen) {
        if (k.rfind("CREATE ", 0) != 0) return false;
        for (size_t slash = k.rfind('/'); slash != std::string::npos && slash > 7;
             slash = k.rfind('/', slash - 1)) {
            if (seen.count(k.substr(0, slash))) return true;
        }
        return false;
    };
    for (const std::string& k : kernel) {
        EXPECT_TRUE(ours.count(k) || below_new_folder(k, ours)) << "not seen here: " << k;
    }
    for (const std::string& o : ours) {
        EXPECT_TRUE(kernel.count(o) || below_new_folder(o, ours))
            << "not seen by the kernel's witness: " << o;
    }
    ExpectWatches(src, fsscript::FindDirCount(root), "after the script");
}

// A move out is known only when its pair has not come: it is held, and whatever followed it
// waits behind it, so the order of changes is kept.
TEST_F(DirChangeTest, MoveOutIsHeldForItsPairAndKeepsTheOrder) {
    ASSERT_EQ(Sh("touch $R/f"), 0);
    DirChangeSource src;
    Notices errors;
    ASSERT_EQ(src.Open(root, {}, errors), 0);
    ASSERT_EQ(Sh("mv $R/f $O/f; touch $R/g"), 0);
    Notices got;
    ASSERT_GE(src.Drain(got), 0);
    // Unless the script took longer than the hold to end, all of it is still held.
    if (got.empty()) {
        int hold = src.HoldRemainingMs();
        EXPECT_GE(hold, 0);
        EXPECT_LE(hold, DirChangeSource::kHoldMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(DirChangeSource::kHoldMs + 5));
        ASSERT_GE(src.Drain(got), 0);
    }
    EXPECT_EQ(Render(got), (std::vector<std::string>{"- f", "+ g", "~ g"}));
    EXPECT_EQ(src.HoldRemainingMs(), -1);
}

// The private working folder and its recycle folder are watched one level each: moves into
// them still pair, folders inside them are not watched, a folder moved in loses its watches.
TEST_F(DirChangeTest, ShallowFoldersAreWatchedOneLevel) {
    ASSERT_EQ(Sh("mkdir -p $R/W/R/old $R/W/S/deep $R/d/e; touch $R/f"), 0);
    DirChangeSource src;
    Notices errors;
    DirChangeSource::Options opt;
    opt.shallow = {"W", "W/R"};
    ASSERT_EQ(src.Open(root, opt, errors), 0);
    ExpectWatches(src, 5, "root, W, W/R, d, d/e");
    // Their names are reported, what is written into them is not.
    ASSERT_EQ(Sh("mv $R/f $R/W/R/f; mv $R/d $R/W/R/d; mkdir $R/W/R/new; touch $R/W/R/old/x "
                 "$R/W/S/y; printf x > $R/W/t; chmod 600 $R/W/t; touch $R/W/R/f; rm $R/W/t"),
              0);
    Notices got = Collect(src);
    EXPECT_EQ(Render(got), (std::vector<std::string>{"< f", "> W/R/f", "< d/", "> W/R/d/",
                                                    "+ W/R/new/", "+ W/t", "- W/t"}));
    ExpectWatches(src, 3, "root, W, W/R");
    // Out of the recycle folder again: an ordinary folder with its subtree watched.
    ASSERT_EQ(Sh("mv $R/W/R/d $R/back"), 0);
    got = Collect(src);
    EXPECT_EQ(Render(got), (std::vector<std::string>{"< W/R/d/", "> back/"}));
    ExpectWatches(src, 5, "root, W, W/R, back, back/e");
    // The working folder recreated after a deletion is watched one level again.
    ASSERT_EQ(Sh("rm -rf $R/W; mkdir -p $R/W/R/z"), 0);
    Collect(src);
    ExpectWatches(src, 5, "root, W, W/R, back, back/e");
}

// More changes than the kernel queues while nobody reads: one overflow notice and nothing
// else of the batch; folders made meanwhile are watched, folders gone meanwhile are not.
TEST_F(DirChangeTest, OverflowGivesOneNoticeAndRewatchesTheTree) {
    const int limit = fsscript::MaxQueuedEvents();
    if (limit <= 0 || limit > 70000) {
        GTEST_SKIP() << "max_queued_events is " << limit
                     << ": overflowing it would take too long for a CI test";
    }
    ASSERT_EQ(Sh("mkdir -p $R/gone/sub $R/keep"), 0);
    DirChangeSource src;
    Notices errors;
    ASSERT_EQ(src.Open(root, {}, errors), 0);
    // Every touch of a new file queues a creation, an attribute change and a close.
    std::string script = "rm -rf $R/gone; mkdir -p $R/keep/new/deeper; cd $R/keep && seq 1 " +
                         std::to_string(limit / 2 + 100) + " | xargs touch; mkdir $R/late";
    ASSERT_EQ(Sh(script), 0);
    Notices got = Collect(src);
    EXPECT_EQ(Render(got), (std::vector<std::string>{"!"}));
    ExpectWatches(src, fsscript::FindDirCount(root), "after the rewalk");
    ASSERT_EQ(Sh("touch $R/keep/new/deeper/x"), 0);
    EXPECT_EQ(Render(Collect(src)), (std::vector<std::string>{"+ keep/new/deeper/x", "~ keep/new/deeper/x"}));
}

// The root deleted or moved away: the source says so once and closes itself.
TEST_F(DirChangeTest, RootGoneIsReportedOnceAndTheSourceCloses) {
    for (const char* script : {"rm -rf $R", "mv $R $O/moved"}) {
        SCOPED_TRACE(script);
        ASSERT_EQ(Sh("rm -rf $R $O/moved; mkdir -p $R/d"), 0);
        DirChangeSource src;
        Notices errors;
        ASSERT_EQ(src.Open(root, {}, errors), 0);
        ASSERT_EQ(Sh(script), 0);
        std::vector<std::string> shown = Render(Collect(src));
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), "lost") << Show(shown);
        EXPECT_EQ(std::count(shown.begin(), shown.end(), "lost"), 1);
        EXPECT_FALSE(src.IsOpen());
        EXPECT_TRUE(src.IsLost());
        Notices none;
        EXPECT_EQ(src.Drain(none), -1);
    }
}

TEST_F(DirChangeTest, OpenRefusesWhatIsNoFolderAndFollowsALinkedRoot) {
    ASSERT_EQ(Sh("touch $O/file; mkdir -p $O/real/sub; ln -s $O/real $O/link"), 0);
    struct Case {
        std::string path;
        int rc;
    };
    const Case cases[] = {
        {outside + "/missing", -ENOENT},
        {outside + "/file", -ENOTDIR},
        {outside + "/link", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        DirChangeSource src;
        Notices errors;
        EXPECT_EQ(src.Open(c.path, {}, errors), c.rc);
        EXPECT_EQ(src.IsOpen(), c.rc == 0);
        if (c.rc == 0) ExpectWatches(src, 2, "the linked root and its subfolder");
    }
}

}  // namespace
