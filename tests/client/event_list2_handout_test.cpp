// Event tree hand-out, completion and redo: scenarios written as small scripts, the paths the
// tree refuses or splits, and the debugging helpers.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "lib/log.h"
#include "tests/client/event_list2_fixture.h"

using namespace evtest;
using Access = EventList2TestAccess;

namespace {

// One scenario: a name and its steps, one per string.
//   push <L|S><f|d> <C|M|D|N> <path> [sync]   file an event (create, modify, remove, rename)
//   pop <f:path|d:path|-1> [LS|SS]            Pop, the expected node and a _STAT flag on it
//   popby <f|d> <path> <ret>                  Pop by path for a held event of that kind
//   done <L|S><f|d> <path> <ret>              DoneEvent
//   redo [f|d] <path> <ret>                   Redo, of any kind or of one kind
//   later <f|d> <path> <ret>                  Redo after a failure, due in an hour
//   due <f|d> <path> <ret>                    the same, due already
//   flag <path> <LS|SS|->                     the _STAT flags of the folder node
//   gone <path>                               no folder node of that path
//   counts <local> <server>
//   empty <0|1>
struct Scenario {
    const char* name;
    std::vector<const char*> steps;
};

const Scenario kScenarios[] = {
    {"files of a folder go before its sub-folders",
     {"push Lf C /f", "push Lf C /d/g", "pop f:/f", "pop f:/d/g"}},
    {"nothing below a folder goes out while the folder is out",
     {"push Ld C /d", "push Lf C /d/g", "pop d:/d", "pop -1", "done Ld /d 0", "pop f:/d/g"}},
    {"a folder waits while a node below is out",
     {"push Lf M /d/g", "pop f:/d/g", "push Ld C /d", "pop -1", "pop -1", "done Lf /d/g 0",
      "pop d:/d"}},
    {"a DONE folder whose work is out lets the folders after it go",
     {"push Lf M /a/x", "pop f:/a/x", "push Lf M /b/y", "pop f:/b/y", "pop -1", "done Lf /a/x 0",
      "gone /a"}},
    // A node put back after a failed attempt waits in its place until its time has come.
    {"a node backing off is passed over, what follows goes out",
     {"push Lf M /a/x", "push Lf M /a/y", "push Sf C /b/z 4", "pop f:/a/x", "later f /a/x 0",
      "pop f:/b/z", "pop f:/a/y", "pop -1", "counts 2 1", "empty 0"}},
    {"a node whose back-off has passed goes out",
     {"push Lf M /x", "pop f:/x", "due f /x 0", "pop f:/x"}},
    {"a newer event merged into a node backing off goes out at once",
     {"push Sf C /x 3", "pop f:/x", "later f /x 0", "pop -1", "push Sf M /x 4", "pop f:/x"}},
    {"a node that took a newer event while out goes back without a back-off",
     {"push Lf M /x", "pop f:/x", "push Lf M /x", "later f /x 0", "pop f:/x"}},
    {"a folder backing off holds back what lies below it",
     {"push Ld C /d", "pop d:/d", "later d /d 0", "push Lf C /d/g", "push Lf C /e", "pop f:/e",
      "pop -1", "push Ld M /d", "pop d:/d", "pop -1", "done Ld /d 0", "pop f:/d/g"}},
    {"a back-off only comes with a node that holds an event",
     {"later f /nowhere -1", "push Ld C /d", "push Lf M /d/g", "pop d:/d", "done Ld /d 0",
      "later d /d -1"}},
    {"a local remove over a server download below it is marked at each pop",
     {"push Sf C /d/x 3", "pop f:/d/x", "push Ld D /d", "pop -1", "flag /d LS", "pop -1",
      "flag /d LS", "done Sf /d/x 0", "pop d:/d LS"}},
    {"a server remove over a waiting local create goes out marked",
     {"push Lf C /d/x", "push Sd D /d 5", "pop d:/d SS", "pop -1", "done Sd /d 0", "pop f:/d/x"}},
    {"completing a WAITING or RETRY node fails and changes nothing",
     {"push Lf M /x", "done Lf /x -1", "pop f:/x", "push Lf M /x", "done Lf /x -1", "counts 1 0",
      "popby f /x 0", "done Lf /x 0", "empty 1"}},
    {"completing the last file prunes the empty folders above it",
     {"push Lf M /a/b/c", "pop f:/a/b/c", "done Lf /a/b/c 0", "gone /a", "empty 1"}},
    {"redo puts the node behind its siblings at every level",
     {"push Lf M /d/g", "push Lf M /d/h", "push Lf M /e/i", "pop f:/d/g", "redo /d/g 0",
      "pop f:/e/i", "done Lf /e/i 0", "pop f:/d/h", "pop f:/d/g"}},
    {"pop by path takes the node of the held kind, only when RETRY",
     {"push Lf M /x", "push Ld C /x", "pop f:/x", "push Lf M /x", "popby d /x -1", "popby f /x 0",
      "done Lf /x 0", "pop d:/x"}},
    // A merge into a node whose event is out leaves its count in place: a folder remove above
    // it must not go to a second worker while the first still uploads below it.
    {"a RETRY node keeps a folder remove above it back",
     {"push Lf M /d/g", "pop f:/d/g", "push Sd D /d 7", "push Lf M /d/g", "pop -1", "flag /d SS",
      "popby f /d/g 0", "pop -1", "done Lf /d/g 0", "pop d:/d SS"}},
    {"redo of a RETRY node gives its count back",
     {"push Lf M /d/g", "pop f:/d/g", "push Sd D /d 7", "push Lf M /d/g", "redo f /d/g 0",
      "pop d:/d SS", "pop -1", "done Sd /d 0", "pop f:/d/g"}},
    {"a RETRY node below counts as a change other than a remove",
     {"push Lf D /d/g", "pop f:/d/g", "push Sd D /d 5", "pop -1", "flag /d -", "push Lf C /d/g",
      "pop -1", "flag /d SS"}},
    {"pop by path of a PROCESSING node fails",
     {"push Lf M /p", "pop f:/p", "popby f /p -1", "done Lf /p 0", "empty 1"}},
    {"redo of a node without an event fails",
     {"push Ld C /d", "push Lf M /d/g", "pop d:/d", "done Ld /d 0", "redo d /d -1", "redo /d -1",
      "redo /nowhere/g -1", "pop f:/d/g", "done Lf /d/g 0", "empty 1"}},
    {"redo without a kind passes a DONE folder by for the file of its name",
     {"push Lf M /x/y", "push Lf M /x", "pop f:/x", "redo /x 0", "pop f:/x"}},
    {"redo of a processing folder gives its count back",
     {"push Ld C /a/d", "pop d:/a/d", "redo d /a/d 0", "pop d:/a/d", "done Ld /a/d 0", "empty 1"}},
};

Event::Type ParseType(const std::string& t) {
    if (t == "C") return Event::EV_CREATE;
    if (t == "M") return Event::EV_MODIFY;
    if (t == "D") return Event::EV_REMOVE;
    if (t == "N") return Event::EV_RENAME;
    ADD_FAILURE() << "type " << t;
    return Event::EV_EMPTY;
}

class EventTreeHandOut : public TreeFixture {
  protected:
    void Run(const Scenario& sc) {
        for (size_t i = 0; i < sc.steps.size(); ++i) {
            SCOPED_TRACE(std::string(sc.name) + ", step " + std::to_string(i + 1) + ": " +
                         sc.steps[i]);
            Step(sc.steps[i]);
            if (::testing::Test::HasFatalFailure()) return;
            Check(sc.steps[i]);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }

    void Step(const std::string& text) {
        std::istringstream in(text);
        std::string op, a, b, c;
        in >> op >> a;
        if (op == "push") {
            std::string path;
            uint64_t sync = 0;
            in >> b >> path >> sync;
            const Kind kind = a[1] == 'd' ? DIR_K : FILE_K;
            ASSERT_EQ(tree.Push(Ev(kind, a[0] == 'S' ? SERVER : LOCAL, ParseType(b), path, sync)),
                      0);
        } else if (op == "pop") {
            in >> b;
            std::string got;
            Event e;
            const int ret = PopPath(&got, &e);
            if (a == "-1") {
                ASSERT_EQ(ret, -1) << "got " << got;
                return;
            }
            ASSERT_EQ(ret, 0);
            ASSERT_EQ(got, a);
            const uint32_t stat =
                e.m_mode & (Event::F_LOCAL_SUBDIR_RESCAN_STAT | Event::F_SERVER_SUBDIR_RESCAN_STAT);
            EXPECT_EQ(stat, b == "LS"   ? Event::F_LOCAL_SUBDIR_RESCAN_STAT
                            : b == "SS" ? Event::F_SERVER_SUBDIR_RESCAN_STAT
                                        : 0u);
            held.push_back(e);
        } else if (op == "popby") {
            in >> b >> c;
            Event e = Held(a == "d", b);
            const int ret = tree.Pop(ustring(b.c_str()), e);
            ASSERT_EQ(ret, std::stoi(c));
            if (ret == 0) {
                EXPECT_EQ(S(e.m_path), b);
                EXPECT_EQ(e.isDir(), a == "d");
                Replace(e);
            }
        } else if (op == "done") {
            in >> b >> c;
            Event e =
                Ev(a[1] == 'd' ? DIR_K : FILE_K, a[0] == 'S' ? SERVER : LOCAL, Event::EV_MODIFY, b);
            ASSERT_EQ(tree.DoneEvent(e), std::stoi(c));
        } else if (op == "redo") {
            int ret;
            if (a == "f" || a == "d") {
                in >> b >> c;
                ret = tree.Redo(ustring(b.c_str()), a == "d");
            } else {
                in >> b;
                ret = tree.Redo(ustring(a.c_str()));
                c = b;
            }
            ASSERT_EQ(ret, std::stoi(c));
        } else if (op == "later" || op == "due") {
            in >> b >> c;
            const auto when = EventList2::Clock::now() + (op == "later" ? std::chrono::hours(1)
                                                                         : -std::chrono::milliseconds(1));
            ASSERT_EQ(tree.Redo(ustring(b.c_str()), a == "d", when), std::stoi(c));
        } else if (op == "flag") {
            in >> b;
            const auto* d = Access::FindDir(tree, a);
            ASSERT_NE(d, nullptr);
            const bool ls = d->attr.IsLocalSubDirRescanWithStat();
            const bool ss = d->attr.IsServerSubDirRescanWithStat();
            EXPECT_EQ(ls, b == "LS");
            EXPECT_EQ(ss, b == "SS");
        } else if (op == "gone") {
            EXPECT_EQ(Access::FindDir(tree, a), nullptr);
        } else if (op == "counts") {
            in >> b;
            EXPECT_EQ(tree.GetLocalEventCount(), std::stoi(a));
            EXPECT_EQ(tree.GetServerEventCount(), std::stoi(b));
        } else if (op == "empty") {
            EXPECT_EQ(tree.IsEmpty(), a == "1");
        } else {
            FAIL() << "unknown step";
        }
    }

    // The event a worker holds for the path, as the event manager would pass it.
    Event Held(bool is_dir, const std::string& path) {
        for (const Event& e : held) {
            if (e.isDir() == is_dir && S(e.m_path) == path) return e;
        }
        return Ev(is_dir ? DIR_K : FILE_K, LOCAL, Event::EV_MODIFY, path);
    }
    void Replace(const Event& e) {
        for (Event& h : held) {
            if (h.isDir() == e.isDir() && S(h.m_path) == S(e.m_path)) h = e;
        }
    }

    std::vector<Event> held;
};

TEST_F(EventTreeHandOut, Scenarios) {
    for (const Scenario& sc : kScenarios) {
        tree.Clear();
        held.clear();
        Run(sc);
        if (HasFatalFailure()) return;
    }
}

// Paths the tree refuses leave it unchanged; others are split into components as given.
TEST_F(EventTreeHandOut, PathsRefusedAndSplit) {
    const std::string too_long = "/" + std::string(4095, 'a');
    const std::string longest = "/" + std::string(4094, 'a');
    for (const std::string& p : {std::string("/"), std::string("/a/"), std::string(""), too_long}) {
        SCOPED_TRACE("path of " + std::to_string(p.size()) + " bytes: " + p.substr(0, 8));
        for (Kind kind : {FILE_K, DIR_K}) {
            Event old;
            old.m_type = Event::EV_MODIFY;
            EXPECT_EQ(tree.Push(Ev(kind, LOCAL, Event::EV_CREATE, p), old), -1);
            EXPECT_EQ(old.m_type, Event::EV_EMPTY);
            EXPECT_TRUE(tree.IsEmpty());
            Event e = Ev(kind, LOCAL, Event::EV_CREATE, p);
            EXPECT_EQ(tree.Pop(ustring(p.c_str()), e), -1);
            EXPECT_EQ(tree.DoneEvent(e), -1);
            EXPECT_EQ(tree.Redo(ustring(p.c_str())), -1);
            EXPECT_EQ(tree.GetLocalEventCount(), 0);
        }
    }

    // Empty components are skipped: '//a//b' and '/a/b' are one node.
    ASSERT_EQ(tree.Push(Ev(FILE_K, LOCAL, Event::EV_CREATE, "//a//b", 0, "first")), 0);
    ASSERT_EQ(tree.Push(Ev(FILE_K, LOCAL, Event::EV_MODIFY, "/a/b", 0, "second")), 0);
    ASSERT_NE(Access::FindFile(tree, "/a/b"), nullptr);
    EXPECT_EQ(S(Access::FindFile(tree, "/a/b")->attr.hash), "second");
    EXPECT_EQ(tree.GetLocalEventCount(), 1);

    // A file and a folder of one name stand side by side, each holding its own event.
    ASSERT_EQ(tree.Push(Ev(DIR_K, SERVER, Event::EV_CREATE, "/a/b", 4, "folder")), 0);
    EXPECT_EQ(S(Access::FindDir(tree, "/a/b")->attr.hash), "folder");
    EXPECT_EQ(S(Access::FindFile(tree, "/a/b")->attr.hash), "second");
    EXPECT_EQ(tree.GetServerEventCount(), 1);

    // A component longer than 1,023 bytes becomes nested folders of 1,023 and the rest.
    const std::string big(1500, 'c');
    ASSERT_EQ(tree.Push(Ev(FILE_K, LOCAL, Event::EV_CREATE, "/" + big + "/f")), 0);
    const auto* outer = Access::FindDir(tree, "/" + big.substr(0, 1023));
    ASSERT_NE(outer, nullptr);
    ASSERT_EQ(outer->dir.size(), 1u);
    EXPECT_EQ(S(outer->dir.front()->name), big.substr(0, 477));

    // The longest path accepted is 4,095 bytes.
    ASSERT_EQ(tree.Push(Ev(FILE_K, LOCAL, Event::EV_CREATE, longest)), 0);
    Check("after the pushes");
}

// Many siblings in one folder: the name index finds, completes and redoes them in place, and
// list order stays arrival order.
TEST_F(EventTreeHandOut, LargeFolderKeepsArrivalOrder) {
    const int n = 200;
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(tree.Push(Ev(FILE_K, LOCAL, Event::EV_CREATE, "/big/f" + std::to_string(i))), 0);
        ASSERT_EQ(tree.Push(Ev(DIR_K, LOCAL, Event::EV_CREATE, "/big/d" + std::to_string(i))), 0);
    }
    // A second event for every file merges into its node, wherever it stands.
    for (int i = n - 1; i >= 0; --i) {
        ASSERT_EQ(tree.Push(Ev(FILE_K, LOCAL, Event::EV_MODIFY, "/big/f" + std::to_string(i))), 0);
    }
    EXPECT_EQ(tree.GetLocalEventCount(), 2 * n);
    Check("filed");
    std::string got;
    ASSERT_EQ(PopPath(&got), 0);
    EXPECT_EQ(got, "f:/big/f0");
    ASSERT_EQ(tree.Redo(ustring("/big/f0"), false), 0);
    for (int i = 1; i < n; ++i) {
        ASSERT_EQ(PopPath(&got), 0);
        ASSERT_EQ(got, "f:/big/f" + std::to_string(i));
        ASSERT_EQ(tree.DoneEvent(Ev(FILE_K, LOCAL, Event::EV_MODIFY, got.substr(2))), 0);
    }
    ASSERT_EQ(PopPath(&got), 0);
    EXPECT_EQ(got, "f:/big/f0");
    ASSERT_EQ(tree.DoneEvent(Ev(FILE_K, LOCAL, Event::EV_MODIFY, "/big/f0")), 0);
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(PopPath(&got), 0);
        ASSERT_EQ(got, "d:/big/d" + std::to_string(i));
        ASSERT_EQ(tree.DoneEvent(Ev(DIR_K, LOCAL, Event::EV_CREATE, got.substr(2))), 0);
    }
    EXPECT_TRUE(tree.IsEmpty());
    Check("drained");
}

// The debugging helpers: the dump's lines, and dropping local events lets the folders above
// them go out again.
TEST_F(EventTreeHandOut, TraverseTreeAndClearLocalEvent) {
    const std::string log = dir / "daemon.log";
    const std::string levels = dir / "levels";
    testsupport::WriteFile(levels, "event_list_debug = 6\n");
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, log.c_str(), levels.c_str(), 50), 0);

    ASSERT_EQ(tree.Push(Ev(FILE_K, LOCAL, Event::EV_MODIFY, "/a/x")), 0);
    std::string got;
    ASSERT_EQ(PopPath(&got), 0);
    ASSERT_EQ(tree.Push(Ev(DIR_K, SERVER, Event::EV_REMOVE, "/a", 5)), 0);
    ASSERT_EQ(tree.Push(Ev(FILE_K, SERVER, Event::EV_CREATE, "/b/y", 6)), 0);
    ASSERT_EQ(tree.Push(Ev(FILE_K, LOCAL, Event::EV_CREATE, "/c")), 0);
    tree.TraverseTree();
    tree.ClearLocalEvent();
    Logger::Destroy();
    Logger::Initialize(Logger::STDERR_LOGGER, "", "", 50);  // the level file's entries go
    Check("after ClearLocalEvent");

    EXPECT_EQ(tree.GetLocalEventCount(), 0);
    EXPECT_EQ(Access::Nodes(tree), (std::vector<std::string>{"d:/a WAITING", "f:/b/y WAITING"}));
    ASSERT_EQ(PopPath(&got), 0);
    EXPECT_EQ(got, "d:/a");

    const std::string text = testsupport::ReadFile(log);
    for (
        const char* line : {
            "): [Push Event] = [Event<EV_MODIFY>: [0] /a/x (local,file) size = 0, hash = h-/a/x]\n",
            "): ========TraverseTree , server_event_count = [2], local_event_count=[2] =========\n",
            "): [Dir] server=[1],Conflict=[0],SubDirRescan=[0],name=[a],status =[0],type[2],"
            "refSerCount=[0],refLocCount=[1],path=[/a]\n",
            "): [File] server=[0],Conflict=[0],SubDirRescan=[0],name=[x],status=[1],type=[3],"
            "path=[/a/x]\n",
            "): ========RemoveLocalEvent=========\n",
        }) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

}  // namespace
