// Downloads against the reference storage server: the ladder of cases that need no request,
// whole and patched content checked with cmp, openssl, stat, rdiff and sqlite3, cut and killed
// transfers, a full disk, bad patches, user edits, hostile paths, FIFOs and locked files.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "client/event-manager.h"
#include "tests/client/core/worker/download_fixture.h"
#include "tests/support/killed_child.h"

namespace {

using dltest::Content;
using dltest::DownloadTest;
using dltest::Md4;
using dltest::MtimeOf;
using dltest::Version;
using testsupport::PathExists;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Which transfers each case of the decision ladder asks for.
TEST_F(DownloadTest, LadderDecidesWhetherAndWhatToAsk) {
    struct Case {
        const char* name;
        bool forced, record, local, changed, echo;
        bool asks;
        bool basis;         // the request offers the record's version as basis
        bool target_event;  // "target_sync_id" is the event's (else the record's)
    };
    const Case cases[] = {
        {"new file", false, false, false, false, false, true, false, true},
        {"echo", false, true, true, false, true, false, false, false},
        {"newer version", false, true, true, false, false, true, true, true},
        {"changed locally", false, true, true, true, false, true, true, true},
        {"gone locally", false, true, false, false, false, true, false, true},
        {"forced, no record", true, false, false, false, false, false, false, false},
        {"forced, unchanged", true, true, true, false, false, false, false, false},
        {"forced, changed", true, true, true, true, false, true, false, false},
        {"forced, gone", true, true, false, false, false, true, false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/ladder" + std::to_string(++n) + ".txt";
        const Version v1 = Put(path, Content(5000, n));
        if (c.record) {
            ASSERT_EQ(Download(Ev(path, v1)), 0);
            if (c.changed) WriteFile(Local(path), "edited locally, another size");
            if (!c.local) unlink(Local(path).c_str());
        }
        Version target = v1;
        if (!c.echo && c.record && !c.forced) target = Put(path, Content(5000, n + 100));
        Event ev = Ev(path, target);
        if (c.forced) ev.m_sync_id = Event::FORCED_SYNC_ID;
        const size_t before = Requests(path).size();
        EXPECT_EQ(Download(ev), 0);
        const std::vector<std::string> reqs = Requests(path);
        ASSERT_EQ(reqs.size() - before, c.asks ? 1u : 0u);
        if (!c.asks) continue;
        EXPECT_EQ(Num(reqs.back(), "sync_id"), c.basis ? v1.sync_id : 0u);
        EXPECT_EQ(Num(reqs.back(), "max_id"), c.basis ? v1.sync_id : 0u);
        EXPECT_EQ(Num(reqs.back(), "target_sync_id"), c.target_event ? target.sync_id : v1.sync_id);
        w.ClearCache();
    }
}

// The echo of a version the record holds downloads nothing. When the file changed since its
// sync (a local change merged into the echo's event), that change is queued for upload instead
// of being dropped with the echo; an unchanged file queues nothing.
TEST_F(DownloadTest, EchoOfAFileChangedSinceItsSyncQueuesItsUpload) {
    EventManager& em = EventManager::getInstance();
    em.Clear();
    s.Register();
    const Version v1 = Put("/e.txt", "the synced version");
    ASSERT_EQ(Download(Ev("/e.txt", v1)), 0);
    const size_t asked = Requests("/e.txt").size();
    Event queued;
    ASSERT_EQ(Download(Ev("/e.txt", v1)), 0);
    EXPECT_NE(em.PullEvent(&w, queued), 0) << "unchanged: nothing queued";

    WriteFile(Local("/e.txt"), "written again after the upload");
    ASSERT_EQ(Download(Ev("/e.txt", v1)), 0);
    EXPECT_EQ(Requests("/e.txt").size(), asked);
    EXPECT_EQ(ReadFile(Local("/e.txt")), "written again after the upload");
    ASSERT_EQ(em.PullEvent(&w, queued), 0);
    EXPECT_EQ(std::string(queued.m_path.c_str_utf8()), "/e.txt");
    EXPECT_TRUE(queued.isLocalEvent());
    EXPECT_TRUE(queued.isFile());
    em.Clear();
    Registry::getInstance().Clear();
}

// One chunk, and several (more than the stream's buffers, a signature block's byte past a
// chunk): the stream hashes and signs the content as it arrives.
TEST_F(DownloadTest, WholeFileIsVerifiedPlacedTimedAndRecorded) {
    for (size_t size : {size_t(300000), PStream::kRecvChunkSize + 7, 4 * PStream::kRecvChunkSize + 2049}) {
        SCOPED_TRACE(size);
        const std::string path = "/dir/sub/a" + std::to_string(size) + ".bin";
        const std::string data = Content(size, 3);
        const Version v = Put(path, data, 1700000123);
        ASSERT_EQ(Download(Ev(path, v)), 0);
        EXPECT_EQ(ReadFile(Local(path)), data);
        EXPECT_EQ(Md4(Local(path)), v.hash);
        EXPECT_EQ(MtimeOf(Local(path)), 1700000123u);
        EXPECT_EQ(Row(path, "syncID, fileSize, fileCheckSum, fileModTime, fileType"),
                  std::to_string(v.sync_id) + "|" + std::to_string(size) + "|" + v.hash + "|1700000123|0\n");
        EXPECT_TRUE(SignatureMatches(path));
        EXPECT_EQ(w.notify_event_type, Worker::NOTIFY_SERVER_MODIFY);
        EXPECT_TRUE(WorkingFiles().empty());
    }
}

// Content arrives in the working folder's receive folder; one deleted meanwhile is made again
// by the next download.
TEST_F(DownloadTest, ReceiveFolderIsMadeAgainWhenDeleted) {
    const std::string recv = s.local + "/.VellamorWorkingDirectory/#VelmReceive";
    for (const char* path : {"/r1.bin", "/r2.bin"}) {
        SCOPED_TRACE(path);
        const std::string data = Content(5000, path[2]);
        ASSERT_EQ(Download(Ev(path, Put(path, data))), 0);
        EXPECT_EQ(ReadFile(Local(path)), data);
        EXPECT_TRUE(WorkingFiles().empty());
        struct stat st;
        ASSERT_EQ(lstat(recv.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        ASSERT_EQ(rmdir(recv.c_str()), 0);
    }
}

// The placed file's mode and time: a new file gets what the user's umask gives any new file
// (set through the descriptor the receive wrote with, for one chunk and for several), a
// replaced one keeps its own mode; neither keeps the temporary's 0600.
TEST_F(DownloadTest, PlacedFileGetsItsModeAndTime) {
    const mode_t mask = umask(022);
    umask(mask);
    const mode_t fresh = 0666 & ~mask;
    for (size_t size : {size_t(4096), 2 * PStream::kRecvChunkSize + 3}) {
        SCOPED_TRACE(size);
        const std::string path = "/m" + std::to_string(size) + ".bin";
        std::string data = Content(size, 6);
        const Version v1 = Put(path, data, 1700000200);
        ASSERT_EQ(Download(Ev(path, v1)), 0);
        struct stat st;
        ASSERT_EQ(lstat(Local(path).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, fresh);
        EXPECT_EQ(MtimeOf(Local(path)), 1700000200u);
        ASSERT_EQ(chmod(Local(path).c_str(), 0640), 0);
        data[size / 2] ^= 1;
        const Version v2 = Put(path, data, 1700000300);
        ASSERT_EQ(Download(Ev(path, v2)), 0);
        ASSERT_EQ(lstat(Local(path).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(MtimeOf(Local(path)), 1700000300u);
        EXPECT_EQ(ReadFile(Local(path)), data);
        EXPECT_TRUE(WorkingFiles().empty());
    }
}

// Content whose hash is not the one the reply gives never takes the user's place, however
// it arrived (the server's stored copy is damaged in its last chunk after the version was made).
TEST_F(DownloadTest, WholeFileOfAnotherHashIsRefused) {
    const size_t size = 4 * PStream::kRecvChunkSize + 2049;
    const Version v = Put("/bad.bin", Content(size, 5));
    size_t damaged = 0;
    for (const std::string& f : {server.dir() + "/store/view-1/tree/bad.bin",
                                 server.dir() + "/store/view-1/versions/" + std::to_string(v.sync_id)}) {
        if (!testsupport::PathExists(f)) continue;
        const int fd = open(f.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0) << f;
        ASSERT_EQ(pwrite(fd, "!", 1, static_cast<off_t>(size - 100)), 1);
        close(fd);
        ++damaged;
    }
    ASSERT_GT(damaged, 0u);
    EXPECT_NE(Download(Ev("/bad.bin", v)), 0);
    EXPECT_FALSE(testsupport::PathExists(Local("/bad.bin")));
    EXPECT_EQ(Row("/bad.bin", "syncID"), "");
    EXPECT_TRUE(WorkingFiles().empty());
}

TEST_F(DownloadTest, PatchAgainstTheRecordedVersionRebuildsTheNewOne) {
    std::string data = Content(1 << 20, 4);
    const Version v1 = Put("/p.bin", data);
    ASSERT_EQ(Download(Ev("/p.bin", v1)), 0);
    data.replace(500000, 3000, std::string(3000, 'x'));
    const Version v2 = Put("/p.bin", data, 1700000500);
    const int received_before = server.Stat("send_bytes");
    EXPECT_GE(received_before, 1 << 20);  // the first version came whole
    ASSERT_EQ(Download(Ev("/p.bin", v2)), 0);
    const std::vector<std::string> reqs = Requests("/p.bin");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(Num(reqs.back(), "sync_id"), v1.sync_id);
    // Only the delta travelled, far less than the file.
    EXPECT_LT(server.Stat("send_bytes") - received_before, 200000);
    EXPECT_EQ(ReadFile(Local("/p.bin")), data);
    EXPECT_EQ(Md4(Local("/p.bin")), v2.hash);
    EXPECT_EQ(MtimeOf(Local("/p.bin")), 1700000500u);
    EXPECT_EQ(Row("/p.bin", "syncID, fileCheckSum"), std::to_string(v2.sync_id) + "|" + v2.hash + "\n");
    EXPECT_TRUE(SignatureMatches("/p.bin"));
    EXPECT_TRUE(WorkingFiles().empty());
}

TEST_F(DownloadTest, FolderRepliesMakeTheChainAndConvergeOverAFile) {
    const Version d = Mkdir("/x/y/z");
    ASSERT_EQ(Download(Ev("/x/y/z", d, true)), 0);
    struct stat st;
    ASSERT_EQ(stat(Local("/x/y/z").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(Row("/x/y/z", "fileType, syncID"), "1|" + std::to_string(d.sync_id) + "\n");

    // A local file where the server now has a folder: a changed one is kept aside, then the
    // folder takes the name in the same attempt.
    const Version f = Put("/t", "a file first");
    ASSERT_EQ(Download(Ev("/t", f)), 0);
    WriteFile(Local("/t"), "a file first, then edited");
    ASSERT_EQ(server.Command(R"({"op": "remove", "view_id": 1, "path": "/t"})").find("true") != std::string::npos,
              true);
    const Version td = Mkdir("/t");
    EXPECT_EQ(Download(Ev("/t", td, true)), 0);
    ASSERT_EQ(stat(Local("/t").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    std::string copies;
    testsupport::RunCommand("cd '" + s.local + "' && cat t_*_Conflict", &copies);
    EXPECT_EQ(copies, "a file first, then edited");
}

TEST_F(DownloadTest, CutMidBinaryResumesFromTheBytesHeld) {
    const std::string data = Content(3000000, 6);
    const Version v = Put("/big.bin", data);
    server.Fault(R"("action": "resume_download", "nth": 1, "cut_out": 1500000)");
    EXPECT_EQ(Download(Ev("/big.bin", v)), ERR_IO);
    EXPECT_FALSE(PathExists(Local("/big.bin")));
    const PObject& held = static_cast<const PObject&>(w.cached_response)["file"]["data"];
    ASSERT_TRUE(held.isBinary());
    const uint64_t bytes = held.asBinary().length;
    ASSERT_GT(bytes, 0u);
    ASSERT_LT(bytes, data.size());
    struct stat st;
    ASSERT_EQ(stat(held.asBinary().path.c_str_utf8(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), bytes);

    ASSERT_EQ(w.HandleError(ERR_IO), ACTION_RETRY);
    EXPECT_EQ(Download(Ev("/big.bin", v), true), 0);
    const std::vector<std::string> reqs = Requests("/big.bin");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs.back().find("\"offset\": " + std::to_string(bytes)), std::string::npos);
    EXPECT_EQ(ReadFile(Local("/big.bin")), data);
    // The resumed part alone came through the stream: the whole file was read again for its
    // hash and signature.
    EXPECT_EQ(Row("/big.bin", "fileCheckSum"), v.hash + "\n");
    EXPECT_TRUE(SignatureMatches("/big.bin"));
    EXPECT_TRUE(WorkingFiles().empty());
}

// Error replies: a stale token or a download error hands the event back, a number of no
// handled family is retried as a server error; none counts as done, and nothing is kept.
TEST_F(DownloadTest, ErrorRepliesAreNeverDone) {
    const Version v = Put("/err.txt", "content");
    struct Case {
        uint32_t code;
        int result;
    };
    const Case cases[] = {{0xB001, ERR_INT}, {0x8002, ERR_INT}, {0x7123, ERR_SERVER}, {0x6001, ERR_SERVER}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        server.Command(R"({"op": "clear_faults"})");
        server.Fault(R"("action": "resume_download", "error": )" + std::to_string(c.code));
        EXPECT_EQ(Download(Ev("/err.txt", v)), c.result);
        EXPECT_TRUE(w.cached_request.isNull() || w.cached_request.isEmpty());
        EXPECT_FALSE(PathExists(Local("/err.txt")));
        EXPECT_EQ(Row("/err.txt", "syncID"), "");
    }
    server.Command(R"({"op": "clear_faults"})");
    EXPECT_EQ(Download(Ev("/err.txt", v)), 0);
    EXPECT_EQ(ReadFile(Local("/err.txt")), "content");
}

// Killed at any moment of a transfer, the worker leaves the user's file as it was (old or
// absent) and partial data only in the working folder.
TEST_F(DownloadTest, KilledMidTransferLeavesTheUserFileAlone) {
    const std::string old = Content(200000, 7);
    const Version v1 = Put("/k.bin", old);
    ASSERT_EQ(Download(Ev("/k.bin", v1)), 0);
    const Version v2 = Put("/k.bin", Content(24 << 20, 8));
    w.ClearCache();
    for (int delay_ms : {0, 5, 20, 60, 150}) {
        SCOPED_TRACE(delay_ms);
        const testsupport::KilledChild child = testsupport::RunAndKill(
            [&](int) {
                // A pool of its own: the parent's open connection is not the child's to use.
                srvfix::PoolScope own(server.port(), server.session());
                Download(Ev("/k.bin", v2));
            },
            std::chrono::milliseconds(delay_ms));
        const std::string now = ReadFile(Local("/k.bin"));
        EXPECT_TRUE(now == old || now.size() == v2.size) << now.size();
        if (now != old) break;  // the child finished; nothing more to cut
        std::string listing;
        testsupport::RunCommand("cd '" + s.local + "' && find . -path ./.VellamorWorkingDirectory -prune -o -print | sort",
                                &listing);
        EXPECT_EQ(listing, ".\n./k.bin\n");
    }
}

// A full disk during the transfer: the file system of the session is a small tmpfs of a
// child's own mount namespace (skipped where the test may not mount).
TEST_F(DownloadTest, FullDiskIsReportedAndLeavesNothingBehind) {
    const Version v = Put("/full.bin", Content(2 << 20, 9));
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", s.local.c_str(), "tmpfs", 0, "size=512k") != 0)
            _exit(77);
        mkdir((s.local + "/.VellamorWorkingDirectory").c_str(), 0700);
        WriteFile(Local("/keep.txt"), "the user's file");
        const int r = Download(Ev("/full.bin", v));
        int bad = 0;
        if (r != ERR_LOCAL_DISKFULL) bad |= 1;
        if (w.HandleError(r) != ACTION_RETURN_EVENT) bad |= 2;
        if (!WorkingFiles().empty()) bad |= 4;
        if (PathExists(Local("/full.bin"))) bad |= 8;
        if (ReadFile(Local("/keep.txt")) != "the user's file") bad |= 16;
        _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private tmpfs mount here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Patches that keep failing against an unchanged basis: after the third the version is fetched
// once more, whole, without a basis, and takes the user's unchanged file's place with its
// record and signature; nothing is left in the working folder.
TEST_F(DownloadTest, CorruptPatchOnAnUnchangedBasisIsFetchedWholeAtTheLimit) {
    srvfix::LogFile log;
    std::string data = Content(400000, 10);
    const Version v1 = Put("/c.bin", data);
    ASSERT_EQ(Download(Ev("/c.bin", v1)), 0);
    const std::string old = data;
    data.replace(1000, 500, std::string(500, 'y'));
    const Version v2 = Put("/c.bin", data);
    server.Fault(R"("action": "resume_download", "corrupt_patch": true)");
    EXPECT_EQ(Converge(Ev("/c.bin", v2)), 0);
    const std::vector<std::string> asked = Requests("/c.bin");
    ASSERT_EQ(asked.size(), 5u);  // v1, then three tries of v2 with a basis, then one without
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(Num(asked[i], "sync_id"), v1.sync_id) << asked[i];
    EXPECT_EQ(Num(asked[4], "sync_id"), 0u) << asked[4];
    EXPECT_EQ(ReadFile(Local("/c.bin")), data);
    EXPECT_NE(data, old);
    EXPECT_EQ(Row("/c.bin", "syncID"), std::to_string(v2.sync_id) + "\n");
    EXPECT_TRUE(SignatureMatches("/c.bin"));
    EXPECT_TRUE(WorkingFiles().empty());
    EXPECT_NE(log.Text().find("patch error count has reached limit, event will be dropped."),
              std::string::npos);
}

TEST_F(DownloadTest, PatchAgainstAChangedBasisKeepsTheUsersCopy) {
    std::string data = Content(200000, 11);
    const Version v1 = Put("/e.txt", data);
    ASSERT_EQ(Download(Ev("/e.txt", v1)), 0);
    // The same size and an edit inside: only the hash tells.
    std::string mine = data;
    mine.replace(100, 4, "MINE");
    WriteFile(Local("/e.txt"), mine);
    utimes(Local("/e.txt").c_str(), nullptr);
    data.replace(150000, 10, "server-new");
    const Version v2 = Put("/e.txt", data);
    EXPECT_EQ(Converge(Ev("/e.txt", v2)), 0);
    EXPECT_EQ(ReadFile(Local("/e.txt")), data);
    std::string copy;
    testsupport::RunCommand("cd '" + s.local + "' && cat e_*_Conflict.txt", &copy);
    EXPECT_EQ(copy, mine);
}

// The user edits the file while it is being transferred: the edit is kept as a conflict copy
// and the server's version takes the name.
TEST_F(DownloadTest, UserEditDuringTheTransferKeepsBothContents) {
    const Version v1 = Put("/u.txt", "version one");
    ASSERT_EQ(Download(Ev("/u.txt", v1)), 0);
    const Version v2 = Put("/u.txt", "version two from the server");
    server.Fault(R"("action": "resume_download", "nth": 2, "delay": 1)");
    // The edit lands once the server holds the request, while its reply is held back: during
    // the transfer, however long a loaded machine took to get there.
    bool asked = false;
    std::thread editor([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!(asked = Requests("/u.txt").size() >= 2) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        WriteFile(Local("/u.txt"), "my edit meanwhile");
    });
    const int r = Converge(Ev("/u.txt", v2));
    editor.join();
    ASSERT_TRUE(asked);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(ReadFile(Local("/u.txt")), "version two from the server");
    std::string copy;
    testsupport::RunCommand("cd '" + s.local + "' && cat u_*_Conflict.txt", &copy);
    EXPECT_EQ(copy, "my edit meanwhile");
}

// A change after the conflict test and before the final rename hands the event back and moves
// nothing over it.
TEST_F(DownloadTest, ChangeJustBeforeTheRenameHandsBack) {
    const Version v1 = Put("/r.txt", "first");
    ASSERT_EQ(Download(Ev("/r.txt", v1)), 0);
    w.Prepare(s, Ev("/r.txt", v1));
    PObject reply;
    reply["file"]["size"] = static_cast<uint64_t>(5);
    reply["file"]["hash"] = v1.hash.c_str();
    ASSERT_EQ(w.HandleDownloadConflict(reply), 0);
    const std::string prepared = s.local + "/.VellamorWorkingDirectory/prepared";
    WriteFile(prepared, "new content");
    WriteFile(Local("/r.txt"), "first, edited");  // after the test
    EXPECT_EQ(w.MoveIntoPlace(prepared.c_str()), ERR_INT);
    EXPECT_EQ(ReadFile(Local("/r.txt")), "first, edited");
    // And an absent path that appears is never replaced.
    unlink(Local("/r.txt").c_str());
    ASSERT_EQ(w.HandleDownloadConflict(reply), 0);
    WriteFile(Local("/r.txt"), "created meanwhile");
    EXPECT_EQ(w.MoveIntoPlace(prepared.c_str()), ERR_INT);
    EXPECT_EQ(ReadFile(Local("/r.txt")), "created meanwhile");
}

// The folder of the user's path changed just before the rename: gone, a link or a file in its
// place. The last look answers as for the path itself (a file that was there and is gone hands
// the event back), nothing is written through the link, and the prepared file stays.
TEST_F(DownloadTest, FolderChangedJustBeforeTheRename) {
    const std::string outside = tmp / "outside-dir";
    mkdir(outside.c_str(), 0755);
    WriteFile(outside + "/f.txt", "outside");
    const Version v1 = Put("/dir/f.txt", "first");
    PObject reply;
    reply["file"]["size"] = static_cast<uint64_t>(5);
    reply["file"]["hash"] = v1.hash.c_str();
    const std::string prepared = s.local + "/.VellamorWorkingDirectory/prepared";
    struct Case {
        const char* name;
        bool there;  // the file was at the path at the conflict test
        std::function<void()> change;
        int result;
    } cases[] = {
        {"file's folder gone", true, [&] { testsupport::RunCommand("rm -r '" + Local("/dir") + "'"); },
         ERR_INT},
        {"absent path's folder gone", false,
         [&] { testsupport::RunCommand("rm -r '" + Local("/dir") + "'"); }, ERR_SYS},
        {"folder made a link", true,
         [&] {
             testsupport::RunCommand("rm -r '" + Local("/dir") + "'");
             ASSERT_EQ(symlink(outside.c_str(), Local("/dir").c_str()), 0);
         },
         ERR_SYS},
        {"folder made a file", false,
         [&] {
             testsupport::RunCommand("rm -r '" + Local("/dir") + "'");
             WriteFile(Local("/dir"), "a file");
         },
         ERR_SYS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::RunCommand("rm -rf '" + Local("/dir") + "'");
        w.ClearCache();
        ASSERT_EQ(Download(Ev("/dir/f.txt", v1)), 0);
        w.Prepare(s, Ev("/dir/f.txt", v1));
        if (!c.there) unlink(Local("/dir/f.txt").c_str());
        ASSERT_EQ(w.HandleDownloadConflict(reply), 0);
        WriteFile(prepared, "new content");
        c.change();
        EXPECT_EQ(w.MoveIntoPlace(prepared.c_str()), c.result);
        EXPECT_EQ(ReadFile(prepared), "new content");
        EXPECT_EQ(ReadFile(outside + "/f.txt"), "outside");
        unlink(Local("/dir").c_str());
    }
    std::string left;
    testsupport::RunCommand("ls -A '" + outside + "'", &left);
    EXPECT_EQ(left, "f.txt\n");
}

// A link at the user's path, there at the conflict test or put there before the rename, is
// refused at that step, and nothing is written through it.
TEST_F(DownloadTest, LinkAtThePathIsRefusedAtTheTestAndAtTheRename) {
    const std::string outside = tmp / "outside-target";
    WriteFile(outside, "untouched");
    PObject reply;
    reply["file"]["size"] = static_cast<uint64_t>(3);
    for (const char* path : {"/l.txt", "/dir/l.txt"}) {
        SCOPED_TRACE(path);
        mkdir(Local("/dir").c_str(), 0755);
        w.Prepare(s, Ev(path, Put(path, "new")));
        ASSERT_EQ(symlink(outside.c_str(), Local(path).c_str()), 0);
        EXPECT_EQ(w.HandleDownloadConflict(reply), ERR_SYS);
        unlink(Local(path).c_str());
        ASSERT_EQ(w.HandleDownloadConflict(reply), 0);
        const std::string prepared = s.local + "/.VellamorWorkingDirectory/prepared";
        WriteFile(prepared, "new");
        ASSERT_EQ(symlink(outside.c_str(), Local(path).c_str()), 0);
        EXPECT_EQ(w.MoveIntoPlace(prepared.c_str()), ERR_SYS);
        struct stat st;
        ASSERT_EQ(lstat(Local(path).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(ReadFile(outside), "untouched");
        unlink(Local(path).c_str());
        unlink(prepared.c_str());
    }
}

// Hostile paths change nothing outside the session folder, nor the folder's root.
TEST_F(DownloadTest, HostilePathsStayInsideTheFolder) {
    const std::string outside = tmp / "outside";
    mkdir(outside.c_str(), 0700);
    WriteFile(outside + "/sentinel", "untouched");
    ASSERT_EQ(symlink(outside.c_str(), Local("/link").c_str()), 0);
    const std::string find = "find '" + outside + "' '" + s.local +
                             "' -path '*/.VellamorWorkingDirectory' -prune -o -printf '%p %y %s %T@\\n' | sort";
    std::string before;
    testsupport::RunCommand(find, &before);
    const Version ok = Put("/link/x", "through a link");
    for (const char* path : {"/../x", "/a/../../x", "//x", "/link/x", "/", "/link"}) {
        SCOPED_TRACE(path);
        Version v = ok;
        Download(Ev(path, v));
        w.ClearCache();
    }
    std::string after;
    testsupport::RunCommand(find, &after);
    EXPECT_EQ(after, before);
    EXPECT_EQ(ReadFile(outside + "/sentinel"), "untouched");
}

TEST_F(DownloadTest, FifoAtThePathNeverBlocks) {
    const Version v = Put("/pipe", "server content");
    ASSERT_EQ(mkfifo(Local("/pipe").c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    const int r = Converge(Ev("/pipe", v), 3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    (void)r;
    struct stat st;
    ASSERT_EQ(lstat(Local("/pipe").c_str(), &st), 0);
    // An unknown FIFO differs from any record: it is moved aside, the file takes the name.
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(Local("/pipe")), "server content");
}

TEST_F(DownloadTest, LockedFileIsHandedBack) {
    const Version v1 = Put("/l.txt", "one");
    ASSERT_EQ(Download(Ev("/l.txt", v1)), 0);
    const Version v2 = Put("/l.txt", "two");
    FILE* holder = popen(("python3 -c \"import fcntl,os,sys,time\nf=open(sys.argv[1],'r+')\n"
                          "fcntl.lockf(f,fcntl.LOCK_EX)\nprint(os.getpid(),flush=True)\ntime.sleep(20)\" '" +
                          Local("/l.txt") + "'")
                             .c_str(),
                         "r");
    ASSERT_NE(holder, nullptr);
    char line[32] = {};
    ASSERT_NE(fgets(line, sizeof line, holder), nullptr);
    const pid_t locker = static_cast<pid_t>(std::atoi(line));
    ASSERT_GT(locker, 0);
    const int r = Download(Ev("/l.txt", v2));
    kill(locker, SIGKILL);
    pclose(holder);
    EXPECT_EQ(r, ERR_LOCKED_FILE);
    EXPECT_EQ(w.HandleError(r), ACTION_RETURN_EVENT);
    EXPECT_EQ(ReadFile(Local("/l.txt")), "one");
    EXPECT_EQ(Requests("/l.txt").size(), 1u);
}

// A crash between a transfer's point of no return and its commit, made exact by a trigger that
// refuses the path's record (the commit a kill -9 would have cut off), then a worker that starts
// afresh as after a restart. A change made on one side only must not come back as a conflict.
class InterruptedCommit : public DownloadTest {
protected:
    void SetUp() override {
        EventManager::getInstance().Clear();
        s.Register();
    }
    void TearDown() override { EventManager::getInstance().Clear(); }
    void LoseCommitsOf(const std::string& path) {
        fdbtest::Cli(s.event_db_path,
                     "CREATE TRIGGER lost_commit BEFORE UPDATE ON eventinfo WHEN NEW.path = '" +
                         path.substr(1) + "' BEGIN SELECT RAISE(ABORT, 'killed'); END;",
                     true);
    }
    void Restart() {
        fdbtest::Cli(s.event_db_path, "DROP TRIGGER lost_commit;", true);
        w.ClearCache();
        w.context.clear();
    }
    // The first attempt at ev as the worker loop makes it: intake, then the operation.
    int Attempt(const Event& ev, bool upload = false) {
        w.ClearCache();
        w.context.current_event = ev;
        EXPECT_EQ(w.UpdateContext(), 0);
        return upload ? w.UploadLocal() : w.DownloadRemote();
    }
    std::string Copies() const {
        std::string out;
        testsupport::RunCommand("cd '" + s.local + "' && ls | grep _Conflict", &out);
        return out;
    }
    Version ServerState(const std::string& path) {
        const std::string st =
            server.Command(R"({"op": "state", "view_id": 1, "path": ")" + path + R"("})");
        Version v;
        v.sync_id = std::stoull(peerfix::JsonRaw(st, "sync_id"));
        v.hash = dltest::Unquote(peerfix::JsonRaw(st, "hash"));
        v.size = std::stoull(peerfix::JsonRaw(st, "size"));
        v.mtime = static_cast<uint32_t>(std::stoul(peerfix::JsonRaw(st, "mtime")));
        return v;
    }
};

// The server stored an upload whose record was never written; the user has edited the file
// again since. The server's version is the daemon's own, whether its announcement comes first
// or the edit's upload meets it as a conflict: it becomes the record, the user's edit stays at
// its name and goes up on top of it.
TEST_F(InterruptedCommit, OwnUploadIsNotAConflictWithTheNextEdit) {
    for (const bool upload_first : {false, true}) {
        SCOPED_TRACE(upload_first ? "the edit's upload first" : "the announcement first");
        const std::string path = upload_first ? "/x2.txt" : "/x1.txt";
        const Event local = wtest::MakeEvent(5, path, Event::EV_MODIFY);
        WriteFile(Local(path), "first version");
        ASSERT_EQ(Attempt(local, true), 0);
        WriteFile(Local(path), "second version, sent");
        utimes(Local(path).c_str(), nullptr);
        LoseCommitsOf(path);
        EXPECT_EQ(Attempt(local, true), ERR_SYS);
        const Version sent = ServerState(path);
        ASSERT_EQ(sent.hash, Md4(Local(path)));

        Restart();
        WriteFile(Local(path), "third version, the user's latest");
        Event next = Ev(path, sent);
        if (upload_first) {
            // Refused as a conflict: the server's version is asked for and filed.
            EXPECT_EQ(Attempt(local, true), 0);
            ASSERT_EQ(EventManager::getInstance().PullEvent(&w, next), 0);
            EXPECT_TRUE(next.isServerEvent());
        }
        EXPECT_EQ(Attempt(next), 0);
        EXPECT_EQ(Copies(), "");
        EXPECT_EQ(ReadFile(Local(path)), "third version, the user's latest");
        EXPECT_EQ(Row(path, "syncID, fileCheckSum"),
                  std::to_string(sent.sync_id) + "|" + sent.hash + "\n");
        // The edit is queued (the follow-up of the filed event, when the worker holds it), and
        // goes up on top of the daemon's own version.
        Event queued;
        if (EventManager::getInstance().DoneEvent(&w, queued) != -1) {
            ASSERT_EQ(EventManager::getInstance().PullEvent(&w, queued), 0);
        }
        EXPECT_EQ(std::string(queued.m_path.c_str_utf8()), path);
        EXPECT_TRUE(queued.isLocalEvent());
        EXPECT_EQ(Attempt(queued, true), 0);
        EXPECT_EQ(ServerState(path).hash, Md4(Local(path)));
        EventManager::getInstance().Clear();
    }
}

// A download renamed into place whose record was never written; the server changed the file
// again since. The file at the path is the version that download brought: the next one
// replaces it as an ordinary update, without a conflict copy.
TEST_F(InterruptedCommit, PlacedDownloadIsTheBasisOfTheNextOne) {
    const Version v0 = Put("/y.txt", Content(3000, 21));
    ASSERT_EQ(Attempt(Ev("/y.txt", v0)), 0);
    const std::string one = Content(5000, 22);
    const Version v1 = Put("/y.txt", one);
    LoseCommitsOf("/y.txt");
    EXPECT_EQ(Attempt(Ev("/y.txt", v1)), ERR_SYS);
    ASSERT_TRUE(ReadFile(Local("/y.txt")) == one);
    ASSERT_EQ(Row("/y.txt", "syncID"), std::to_string(v0.sync_id) + "\n");

    Restart();
    const std::string two = Content(7000, 23);
    const Version v2 = Put("/y.txt", two);
    EXPECT_EQ(Attempt(Ev("/y.txt", v2)), 0);
    EXPECT_EQ(Copies(), "");
    EXPECT_TRUE(ReadFile(Local("/y.txt")) == two);
    EXPECT_EQ(Row("/y.txt", "syncID"), std::to_string(v2.sync_id) + "\n");
    EXPECT_TRUE(SignatureMatches("/y.txt"));
}

TEST(DownloadTime, FatRoundsTheReplyTimeDown) {
    struct Case {
        bool has_mtime, has_common;
        uint64_t in, out;
    };
    const Case cases[] = {{true, false, 1000001, 1000000}, {true, false, 1000000, 1000000},
                          {false, true, 1000001, 1000000}, {true, true, 7, 6}};
    for (const Case& c : cases) {
        dltest::DownloadProbe w;
        PObject reply;
        if (c.has_mtime) reply["mtime"]["mtime"] = c.in;
        if (c.has_common) reply["common_attribute"]["mtime"] = c.in;
        w.AdjustMtimeForMSDOS(reply);
        const PObject& r = reply;
        EXPECT_EQ(c.has_mtime ? r["mtime"]["mtime"].asUInt64() : r["common_attribute"]["mtime"].asUInt64(), c.out);
        if (c.has_mtime && c.has_common) {
            EXPECT_EQ(r["common_attribute"]["mtime"].asUInt64(), c.in);
        }
    }
}

}  // namespace
