// The worker's server requests: error mappings as tables, then the greeting, the runner and
// the resumable transfers against the reference storage server (tests/peers).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>
#include <typeinfo>

#include "include/error-code.h"
#include "protocol/proto-common.h"
#include "tests/client/core/server_fixture.h"

namespace {

using namespace std::chrono_literals;
using srvfix::LogFile;
using srvfix::PoolScope;
using srvfix::ReferenceServer;
using srvfix::Region;
using srvfix::TestWorker;
using testsupport::TempDir;

TEST(WorkerErrors, ServerErrorNumbersMapByFamily) {
    // A `mapped` of 0 means that the number has no mapping. The family alone does not always
    // decide: 0x3001, 0x3002 and 0x3003 give three different results, and 0x4003 gives none
    // although 0x4001 and 0x4002 do. 0x11000 masked with 0xF000 is 0x1000, so it lands in the same
    // family as 0x1004.
    struct Case {
        uint32_t code;
        int mapped;  // ProtoResp2ErrorCode
    } cases[] = {
        {0x3002, ERR_PERMISS},   {0x4001, ERR_QUOTA},  {0x4002, ERR_DISKFULL},
        {0x3003, ERR_VIEW_PATH}, {0x1004, ERR_AUTH},   {0x2001, ERR_AUTH},
        {0x3001, ERR_VIEW},      {0x5001, ERR_VERSION}, {0x8001, ERR_INT},
        {0x9001, ERR_INT},       {0xA002, ERR_INT},    {0x11000, ERR_AUTH},  // family by 0xF000
        {0x7000, 0},             {0x6001, 0},          {0xB001, 0},
        {2, 0},                  {0x4003, 0},          {0xF123, 0},
    };
    TestWorker w;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(ProtoResp2ErrorCode(c.code), c.mapped);
        PObject reply;
        reply["error"]["code"] = c.code;
        // Every "error" fails the request: an unmapped number is a retried server error.
        EXPECT_EQ(w.ReplyError(reply), c.mapped != 0 ? c.mapped : ERR_SERVER);
    }
    // A reply without an "error" member is a success, whatever else it holds.
    PObject fine;
    fine["alive"] = 5u;
    EXPECT_EQ(w.ReplyError(fine), 0);
}

TEST(WorkerErrors, StreamFailuresMapAndDecideTheCache) {
    using SE = PStream::StreamError;
    // A set abort flag outranks the stream's code: ERR_TIMEOUT with the flag gives ERR_INT,
    // without it ERR_IO. With the flag, the task's state decides: PAUSE keeps the cache for a
    // later resume, RUN and STOP drop it. Without the flag, a time-out or an I/O error keeps the
    // cache, while input, stream, system and full-disk errors drop it.
    struct Case {
        bool abort;
        Task::State state;
        SE code;
        int expected;
        bool cache_kept;
    } cases[] = {
        {true, Task::PAUSE, SE::ERR_IO, ERR_CH_CONNECTION_ABORT, true},
        {true, Task::RUN, SE::ERR_IO, ERR_INT, false},
        {true, Task::STOP, SE::ERR_TIMEOUT, ERR_INT, false},
        {false, Task::RUN, SE::ERR_INPUT, ERR_SYS, false},
        {false, Task::RUN, SE::ERR_STREAM, ERR_SYS, false},
        {false, Task::RUN, SE::ERR_SYS, ERR_SYS, false},
        {false, Task::RUN, SE::ERR_DISKFULL, ERR_LOCAL_DISKFULL, false},
        {false, Task::RUN, SE::ERR_TIMEOUT, ERR_IO, true},
        {false, Task::RUN, SE::ERR_IO, ERR_IO, true},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        TestWorker w;
        // The working folder marks which cached files belong to the worker. Dropping the cache may
        // delete a file inside it, but must leave one that merely appears in the cached request.
        w.context.working_directory = dir.path().c_str();
        const std::string partial = dir / "partial";
        // For a folder "/tmp/ab" this is "/tmp/ab2-user-file", a sibling and not a child. A check
        // that compares the bare prefix without the separator would take it for a file in the
        // working folder and delete it.
        const std::string user = dir.path() + "2-user-file";  // shares the folder's prefix
        testsupport::WriteFile(partial, "x");
        testsupport::WriteFile(user, "u");
        w.cached_request["_resume_token"] = "t9";
        // The request points at the user's source file and the response at the partly received
        // one. Both are in the cache, so dropping it has to tell them apart.
        w.cached_request["file"]["data"] = Region(user, 0, 1);
        w.cached_response["file"]["data"] = Region(partial, 0, 1);
        w.SetState(c.state);
        w.abort_flag = c.abort ? 1 : 0;
        EXPECT_EQ(w.streamErr2DaemonErr(static_cast<int>(c.code)), c.expected);
        // The call consumes the flag, also in the rows where it was set, so an abort does not
        // carry over into the worker's next exchange.
        EXPECT_EQ(w.abort_flag.load(), 0);
        EXPECT_EQ(w.cached_request.hasMember("_resume_token"), c.cache_kept);
        EXPECT_EQ(testsupport::PathExists(partial), c.cache_kept);
        EXPECT_TRUE(testsupport::PathExists(user));  // never deleted with the cache
        w.SetState(Task::STOP);
        // The user file lies beside the temporary folder, not in it, so it has to be removed by
        // name. The partial file may be gone already, and the result of unlink is ignored.
        unlink(partial.c_str());
        unlink(user.c_str());
    }
}

TEST(WorkerErrors, NoPoolGivesErrInt) {
    // The test depends on no pool being installed, so it checks this first: a PoolScope still
    // alive would let the request go out to a server.
    ASSERT_EQ(g_pool.load(), nullptr);
    TestWorker w;
    PObject req, reply;
    req["_action"] = "remove";
    EXPECT_EQ(w.Request(SCMD_EVT_REMOVE, req, reply), ERR_INT);
}

// One server, one pool of two connections, one worker with a working folder.
class WorkerServer : public ::testing::Test {
protected:
    // The pool is built from the port and session of the running server, so `server` must stay
    // declared before `scope`. The default argument serves the tests that need no special server,
    // and OldServer passes its own options.
    explicit WorkerServer(const srvfix::ServerOptions& opt = {})
        : server(opt), scope(server.port(), server.session()) {
        // The worker's folder is a subfolder, so source files that tests create directly in `dir`
        // lie outside it. That keeps them apart from the worker's own partial files, which may be
        // deleted with the cache.
        work = dir / "work";
        mkdir(work.c_str(), 0700);
        w.context.working_directory = work.c_str();
    }

    // Builds a complete remove request with the same number as sync id and max id. Members that
    // start with an underscore, such as "_action", go out without it, as the header test shows.
    PObject Remove(const char* path, uint64_t sync_id = 1) {
        PObject req;
        req["_action"] = "remove";
        req["session"] = server.session();
        req["view_id"] = static_cast<uint64_t>(1);
        req["sync_id"] = sync_id;
        req["max_id"] = sync_id;
        req["path"] = path;
        AppendAgent(req);
        return req;
    }
    // Builds the request for a whole file: size, hash and data region all come from the file on
    // disk at this moment. A test that changes the file later must set these again.
    PObject Upload(const std::string& file, const std::string& path, bool resumable) {
        PObject req;
        req["_action"] = resumable ? "resume_upload" : "upload";
        req["session"] = server.session();
        req["view_id"] = static_cast<uint64_t>(1);
        req["sync_id"] = static_cast<uint64_t>(0);
        req["max_id"] = static_cast<uint64_t>(0);
        req["path"] = path.c_str();
        req["is_dir"] = false;
        req["common_attribute"]["mtime"] = static_cast<uint64_t>(1700000000);
        req["mtime"]["refer"] = false;
        req["mtime"]["mtime"] = static_cast<uint64_t>(1700000000);
        req["mac_attribute"]["refer"] = true;
        req["exec_bit"]["refer"] = true;
        struct stat st {};
        // The result is not checked: for a missing file the zeroed structure gives size 0 and an
        // empty region.
        stat(file.c_str(), &st);
        req["file"]["size"] = static_cast<uint64_t>(st.st_size);
        req["file"]["hash"] = srvfix::Md4(file).c_str();
        req["file"]["refer"] = false;
        req["file"]["is_delta"] = false;
        req["file"]["data"] = Region(file, 0, static_cast<uint64_t>(st.st_size));
        AppendAgent(req);
        return req;
    }
    // Runs the resumable upload inside ServerRequest, which supplies a connection that has been
    // greeted. The request is passed by reference because the exchange adds the resume token to
    // it, and the caller's object keeps it.
    int ResumeUpload(PObject& req, PObject& reply) {
        return w.ServerRequest(
            1, [&](Channel& ch) { return w.ProtoResumeUploadObject(ch, req, reply); }, reply);
    }
    // The number of connections not lent out. The fixture's pool has two, so 2 after a request
    // means that the borrowed one came back, on success and on failure alike.
    size_t Free() { return scope.pool()->AvailableForTest(); }

    TempDir dir;
    ReferenceServer server;
    PoolScope scope;
    TestWorker w;
    std::string work;
};

TEST_F(WorkerServer, HeaderBytesAndWireKeysPerCommand) {
    const std::string agent =
        R"("agent": {"platform": "Windows", "version": {"build": 2570, "major": 2, "minor": 1}})";
    PObject reply;
    // Three exchanges run in a row and are inspected together afterwards. They share one kept
    // connection, so a single "connect" must appear in the records.
    ASSERT_EQ(w.Request(SCMD_EVT_REMOVE, Remove("/gone", 3), reply), 0);
    PObject folder;
    folder["_action"] = "upload";
    folder["session"] = server.session();
    folder["view_id"] = static_cast<uint64_t>(1);
    folder["path"] = "/dir";
    folder["is_dir"] = true;
    AppendAgent(folder);
    PObject up_reply;
    ASSERT_EQ(w.ServerRequest(
                  1, [&](Channel& ch) { return w.ProtoUploadObject(ch, folder, up_reply); },
                  up_reply),
              0);
    EXPECT_EQ(up_reply["is_dir"].asUInt64(), 1u);
    // The request holds no token, so the download first asks for one. This is where the
    // "resume_get_token" request in the table comes from.
    PObject dl, dl_reply;
    dl["_action"] = "resume_download";
    dl["session"] = server.session();
    dl["view_id"] = static_cast<uint64_t>(1);
    dl["path"] = "/dir";
    AppendAgent(dl);
    ASSERT_EQ(w.ServerRequest(
                  1, [&](Channel& ch) { return w.ProtoResumeDownloadObject(ch, dl, dl_reply); },
                  dl_reply),
              0);

    // The sixth byte of the header is the command: 0x17 is the 23 and 0x1b the 27 that the upload
    // tests read as "cmd". The token request and the download share 0x1b and differ in their
    // action alone. The whole text is compared, so a changed member order or a boolean sent as
    // anything but 1 fails the case.
    struct Case {
        const char* action;
        const char* header;
        std::string request;  // as the server decoded it, members in wire order
    } cases[] = {
        {"connect", "5ea107c33c0e0000",
         R"({"action": "connect", )" + agent + R"(, "session": "S3cr3t-session", "view_id": 1})"},
        {"remove", "5ea107c33c0f0000",
         R"({"action": "remove", )" + agent +
             R"(, "max_id": 3, "path": "/gone", "session": "S3cr3t-session", "sync_id": 3, )"
             R"("view_id": 1})"},
        {"upload", "5ea107c33c170000",
         R"({"action": "upload", )" + agent +
             R"(, "is_dir": 1, "path": "/dir", "session": "S3cr3t-session", "view_id": 1})"},
        {"resume_get_token", "5ea107c33c1b0000",
         R"({"action": "resume_get_token", )" + agent +
             R"(, "session": "S3cr3t-session", "view_id": 1})"},
        {"resume_download", "5ea107c33c1b0000",
         R"({"action": "resume_download", )" + agent +
             R"(, "resume_token": "t1", "path": "/dir", "session": "S3cr3t-session", )"
             R"("view_id": 1})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        auto got = server.Requests(c.action);
        // Stops the test unless there is exactly one such request, as the next lines read element
        // 0.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(peerfix::JsonRaw(got[0], "header_hex"), std::string("\"") + c.header + "\"");
        EXPECT_EQ(peerfix::JsonRaw(got[0], "request"), c.request);
    }
    EXPECT_TRUE(server.Requests("resume_get_token").size() == 1);
    // The number comes from the server's reply to the greeting and is kept in a global, where
    // later requests look up which form the server understands.
    EXPECT_EQ(g_server_version.load(), 2570);
}

TEST_F(WorkerServer, KeepsTheConnectionWithinAliveAndGreetsAgainAfter) {
    // The counts are running totals, and the steps depend on their order: the faults name the 4th
    // and the 6th "remove", which are the 4th and the 6th step. A step put in before them would
    // shift the numbers. Equal counts of greetings and TCP connections show that an expired
    // connection is replaced, not greeted a second time.
    struct Step {
        const char* what;
        std::function<void()> before;
        int connects;  // "connect" requests so far
        int accepts;   // TCP connections so far
    } steps[] = {
        {"first request", [] {}, 1, 1},
        {"within alive", [] {}, 1, 1},
        {"keep-alive ran out", [] { Connection::AdvanceClockForTest(301); }, 2, 2},
        {"reply with alive 0", [&] { server.Fault(R"("action": "remove", "nth": 4, "alive": 0)"); },
         2, 2},
        {"after alive 0", [] {}, 3, 3},
        {"failed exchange", [&] { server.Fault(R"("action": "remove", "nth": 6, "cut_out": 3)"); },
         3, 3},
        {"after the drop", [] {}, 4, 4},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.before();
        PObject reply;
        int r = w.Request(SCMD_EVT_REMOVE, Remove("/nothing"), reply);
        // The failed exchange is reported, not repeated within the same call. The new connection
        // is made by the step after it.
        EXPECT_EQ(r, std::string(s.what) == "failed exchange" ? ERR_IO : 0);
        EXPECT_EQ(static_cast<int>(server.Requests("connect").size()), s.connects);
        EXPECT_EQ(server.Stat("accepts"), s.accepts);
        // Also holds after the failure: a dropped connection still returns its place to the pool.
        EXPECT_EQ(Free(), 2u);
    }
}

TEST_F(WorkerServer, KeepAliveMapsBeforeTheReplyAreSkipped) {
    // Zero is the plain case, one shows that a map is skipped, and two that skipping goes on until
    // the real reply comes.
    for (int maps : {0, 1, 2}) {
        SCOPED_TRACE(maps);
        // This fault names no "nth", so it must be cleared before the next count is set.
        server.Command(R"({"op": "clear_faults"})");
        server.Fault(R"("action": "remove", "keep_alive": )" + std::to_string(maps));
        PObject reply;
        // A partly received download's binary, put there before: the wait keeps it.
        reply["file"]["data"] = Region(work + "/partial", 0, 0);
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(w.Request(SCMD_EVT_REMOVE, Remove("/absent"), reply), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // no wait for a further map
        // Reading goes through a const reference because the non-const operator[] can add a
        // member, which is how the requests here are built. A check must not create what it looks
        // for.
        const PObject& r = reply;
        EXPECT_FALSE(r.hasMember("type"));
        EXPECT_EQ(r["error"]["code"].asUInt64(), 0xA001u);
        EXPECT_EQ(r["file"]["data"].asBinary().path, ustring((work + "/partial").c_str()));
    }
}

TEST_F(WorkerServer, GreetingErrorsOfEveryFamilyFailAndReturnTheConnection) {
    // The codes come from many families, including some that ProtoResp2ErrorCode does not map. For
    // those a failed greeting has to end in ERR_SERVER and not pass as success.
    const uint32_t codes[] = {0x0002, 0x1001, 0x2001, 0x3001, 0x3002, 0x4000, 0x4001, 0x5001,
                              0x6000, 0x7000, 0x8001, 0x9001, 0xA001, 0xB001, 0xC000};
    // Counts the greetings from the server's start. A failed greeting leaves no usable connection,
    // so the next request greets again, and the n-th code meets the n-th "connect".
    int nth = 0;
    for (uint32_t code : codes) {
        SCOPED_TRACE(code);
        server.Fault(R"("action": "connect", "nth": )" + std::to_string(++nth) +
                     R"(, "error": )" + std::to_string(code));
        PObject reply;
        int expected = ProtoResp2ErrorCode(code);
        EXPECT_EQ(w.Request(SCMD_EVT_REMOVE, Remove("/x"), reply), expected ? expected : ERR_SERVER);
        EXPECT_EQ(Free(), 2u);
    }
    EXPECT_TRUE(server.Requests("remove").empty());  // nothing went over a failed greeting
    // An accepted greeting with a lifetime of 0 leaves a connection that has expired before the
    // request can use it, so the call fails with ERR_IO. The following call greets anew and goes
    // through.
    server.Fault(R"("action": "connect", "nth": )" + std::to_string(++nth) + R"(, "alive": 0)");
    PObject reply;
    EXPECT_EQ(w.Request(SCMD_EVT_REMOVE, Remove("/x"), reply), ERR_IO);
    EXPECT_EQ(w.Request(SCMD_EVT_REMOVE, Remove("/x"), reply), 0);
    // The 15 codes and the greeting with lifetime 0 make `nth` 16, and the last, successful
    // request adds one more connection: 17.
    EXPECT_EQ(server.Stat("accepts"), nth + 1);  // each failure dropped its connection
}

TEST_F(WorkerServer, BorrowerErrorPathsReturnTheConnection) {
    struct Case {
        const char* what;
        int port;
        const char* session;
        std::string fault;
        int expected;
    } cases[] = {
        {"greeting with a wrong session", server.port(), "not-the-session", "", ERR_AUTH},
        {"connect refused", peerfix::FreeLoopbackPort(), "s", "", ERR_IO},
        {"reply time-out", server.port(), server.session().c_str(),
         R"("action": "remove", "delay": 4)", ERR_IO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.fault.empty()) server.Fault(c.fault);
        // Takes the place of the fixture's pool for this case, so the wrong session or the dead
        // port is what the worker uses. The count at the end is taken from this pool, not from
        // Free().
        PoolScope other(c.port, c.session);
        ServerRunner::reply_timeout = 1;
        PObject reply;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(w.Request(SCMD_EVT_REMOVE, Remove("/x"), reply), c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
        EXPECT_EQ(other.pool()->AvailableForTest(), 2u);
    }
}

class OldServer : public WorkerServer {
protected:
    // Static, because its result is an argument for the base class constructor, which runs before
    // an object of this class exists.
    static srvfix::ServerOptions Old() {
        srvfix::ServerOptions o;
        o.build = "none";
        return o;
    }
    OldServer() : WorkerServer(Old()) {}
};

TEST_F(OldServer, ConnectWithoutServerBuildMeansTheOldServerFromTheFirstRequest) {
    // Clears what an earlier test may have stored, so the value seen below must come from this
    // greeting.
    g_server_version = 0;
    PObject reply;
    // Starts at a value that is no version, so an exchange that is never run cannot pass for one
    // that saw the right number.
    int seen = -1;
    // The request is filled inside the exchange, after the greeting: the very first one
    // already knows the server's form.
    ASSERT_EQ(w.ServerRequest(
                  1,
                  [&](Channel& ch) {
                      seen = g_server_version.load();
                      return w.RunProtocol(ch, SCMD_EVT_REMOVE, Remove("/x"), reply);
                  },
                  reply),
              0);
    EXPECT_EQ(seen, kOldServerBuild);
    EXPECT_EQ(g_server_version.load(), kOldServerBuild);
}

TEST_F(WorkerServer, ResumableUploadDryRunHitSendsNoData) {
    const std::string file = dir / "big";
    srvfix::MakeFile(file, 600000);
    // Scripts the reply to the dry run: the server claims to hold this content as file 77. The
    // upload that follows then refers to that file by id ("refer": 1) and carries no data.
    server.Fault(R"("action": "upload", "nth": 1, "reply": {"file": {"file_id": 77}, "alive": 300})");
    PObject req = Upload(file, "/big", true);
    PObject reply;
    ASSERT_EQ(ResumeUpload(req, reply), 0);
    auto dry = server.Requests("upload");
    ASSERT_EQ(dry.size(), 1u);
    EXPECT_EQ(peerfix::JsonRaw(dry[0], "cmd"), "23");
    EXPECT_NE(dry[0].find(R"("dry_run": 1)"), std::string::npos);
    EXPECT_NE(dry[0].find(R"("resume_token": "t1")"), std::string::npos);
    // "$binary" marks file data in a recorded request. The dry run sends size and hash, and the
    // data must not go with it.
    EXPECT_EQ(dry[0].find("$binary"), std::string::npos);
    auto sent = server.Requests("resume_upload");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(peerfix::JsonRaw(sent[0], "cmd"), "27");
    EXPECT_NE(sent[0].find(R"("file": {"file_id": 77, "hash": ")" + srvfix::Md4(file) +
                           R"(", "is_delta": 0, "refer": 1, "size": 600000})"),
              std::string::npos)
        << sent[0];
    EXPECT_EQ(sent[0].find("$binary"), std::string::npos);
    // The test never fills the cache itself: the upload stores the token there so that a later
    // attempt can go on with it.
    EXPECT_EQ(w.cached_request["_resume_token"].asString(), ustring("t1"));
}

TEST_F(WorkerServer, ResumableUploadRetryStartsAtTheServersOffsetWithTheSameToken) {
    const std::string file = dir / "big";
    srvfix::MakeFile(file, 3000000);
    // The first attempt is cut after 1,000 bytes of its map; the status then says 1,000,000.
    server.Fault(R"("action": "resume_upload", "nth": 1, "cut_in": 1000)");
    server.Fault(R"("action": "resume_get_status", "nth": 1, "reply": {"file": {"offset": 1000000}, "alive": 300})");
    PObject req = Upload(file, "/big", true);
    // Puts the request into the worker's cache, where the failed attempt leaves its token. The
    // retry is copied from there, not from `req`.
    w.cached_request = req;
    PObject reply;
    EXPECT_EQ(ResumeUpload(req, reply), ERR_IO);
    EXPECT_EQ(Free(), 2u);
    ASSERT_EQ(w.cached_request["_resume_token"].asString(), ustring("t1"));
    PObject retry = w.cached_request;
    PObject reply2;
    ASSERT_EQ(ResumeUpload(retry, reply2), 0);
    auto sent = server.Requests("resume_upload");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[1].find(R"("resume_token": "t1")"), std::string::npos);
    // The data is 3,000,000 bytes and the server reports an offset of 1,000,000, so the rest is
    // 2,000,000. The offset is scripted and not what the server really holds, so this test checks
    // the request and not the stored file; the next test does that.
    EXPECT_NE(sent[1].find(R"("length": 2000000)"), std::string::npos) << sent[1];
    // One token request over both attempts: the retry took the token from the cache.
    EXPECT_EQ(server.Requests("resume_get_token").size(), 1u);
}

TEST_F(WorkerServer, ResumableUploadCutThenRetriedIsStoredWhole) {
    const std::string file = dir / "big";
    srvfix::MakeFile(file, 3000000, 7);
    server.Fault(R"("action": "resume_upload", "nth": 1, "cut_in": 1234567)");
    PObject req = Upload(file, "/big", true);
    w.cached_request = req;
    PObject reply;
    EXPECT_EQ(ResumeUpload(req, reply), ERR_IO);
    // Lists the tokens with the number of bytes held for each. An entry other than 0 proves that
    // the cut came in the middle of the data, so the retry really resumes and does not start over.
    std::string tokens = server.Command(R"({"op": "tokens"})");
    EXPECT_NE(tokens.find(R"("t1": )"), std::string::npos);
    EXPECT_EQ(tokens.find(R"("t1": 0)"), std::string::npos);  // part of the data is held
    PObject retry = w.cached_request;
    PObject reply2;
    ASSERT_EQ(ResumeUpload(retry, reply2), 0);
    // A return value of 0 says that the exchange worked, not that the server accepted the upload.
    // An error from the server comes back inside the reply, so it is checked separately.
    EXPECT_FALSE(reply2.hasMember("error")) << reply2.toString().c_str_utf8();
    std::string state = server.Command(R"({"op": "state", "view_id": 1, "path": "/big"})");
    std::string stored = peerfix::JsonRaw(state, "file");
    // The raw value keeps its JSON quotes, so an empty path would have length 2. The same quotes
    // serve as shell quotes in the comparison below.
    ASSERT_GT(stored.size(), 2u);
    // A byte comparison finds a gap or an overlap at the point of resumption, which the size alone
    // might hide.
    EXPECT_EQ(testsupport::RunCommand("cmp -s '" + file + "' " + stored), 0);
    EXPECT_EQ(peerfix::JsonRaw(state, "sync_id"), peerfix::JsonRaw(state, "max_id"));
}

TEST_F(WorkerServer, ResumableUploadWithAStaleTokenFetchesANewOne) {
    const std::string file = dir / "big";
    srvfix::MakeFile(file, 600000, 3);
    server.Fault(R"("action": "resume_upload", "nth": 1, "cut_in": 500)");
    server.Fault(R"("action": "resume_get_status", "nth": 1, "error": 45056)");  // 0xB000
    PObject req = Upload(file, "/big", true);
    w.cached_request = req;
    PObject reply;
    EXPECT_EQ(ResumeUpload(req, reply), ERR_IO);
    PObject retry = w.cached_request;
    PObject reply2;
    // The refused token makes this attempt a completed exchange with an error in the reply. The
    // token leaves the cache, but the rest of the request stays, so the third attempt starts from
    // the same cache and is given "t2".
    ASSERT_EQ(ResumeUpload(retry, reply2), 0);
    EXPECT_EQ(reply2["error"]["code"].asUInt64(), 0xB000u);
    EXPECT_FALSE(w.cached_request.hasMember("_resume_token"));  // forgotten
    PObject third = w.cached_request;
    PObject reply3;
    ASSERT_EQ(ResumeUpload(third, reply3), 0);
    EXPECT_FALSE(reply3.hasMember("error")) << reply3.toString().c_str_utf8();
    EXPECT_EQ(w.cached_request["_resume_token"].asString(), ustring("t2"));
}

TEST_F(WorkerServer, StatusOffsetBeyondTheDataClearsTheCache) {
    const std::string file = dir / "big";
    srvfix::MakeFile(file, 600000);
    // One byte more than the file has. The length left to send would be 600,000 minus 600,001,
    // which in unsigned arithmetic wraps round to a huge number, so the offset has to be refused
    // before it is used.
    server.Fault(R"("action": "resume_get_status", "reply": {"file": {"offset": 600001}, "alive": 300})");
    PObject req = Upload(file, "/big", true);
    // With a token already in the request, the upload begins by asking for its status and so meets
    // the scripted offset.
    req["_resume_token"] = "t1";
    w.cached_request = req;
    PObject reply;
    EXPECT_EQ(ResumeUpload(req, reply), ERR_INT);
    // Here the whole cache goes, not just the token: the next attempt has nothing to resume from.
    // No upload was sent and the connection is back in the pool.
    EXPECT_TRUE(w.cached_request.isNull());
    EXPECT_TRUE(server.Requests("resume_upload").empty());
    EXPECT_EQ(Free(), 2u);
}

TEST_F(WorkerServer, DownloadCutMidBinaryResumesIntoTheSameFile) {
    const std::string file = dir / "content";
    srvfix::MakeFile(file, 3000000, 5);
    server.Command(R"({"op": "put", "view_id": 1, "path": "/c.bin", "file": ")" + file +
                   R"(", "mtime": 1700000000})");
    server.Fault(R"("action": "resume_download", "nth": 1, "cut_out": 1500000)");
    PObject req;
    req["_action"] = "resume_download";
    req["session"] = server.session();
    req["view_id"] = static_cast<uint64_t>(1);
    req["sync_id"] = static_cast<uint64_t>(0);
    req["target_sync_id"] = static_cast<uint64_t>(1);
    req["path"] = "/c.bin";
    req["file"]["ignore"] = false;
    req["file"]["offset"] = static_cast<uint64_t>(0);
    AppendAgent(req);
    // Takes the request by reference so that the token fetched in the first attempt stays in `req`
    // and serves the retry as well.
    auto download = [&](PObject& request, PObject& reply) {
        return w.ServerRequest(
            1, [&](Channel& ch) { return w.ProtoResumeDownloadObject(ch, request, reply); },
            reply);
    };
    PObject reply;
    EXPECT_EQ(download(req, reply), ERR_IO);
    // After a failure the reply still describes what arrived: the path of the partial file and the
    // length received. The caller needs both to resume.
    const PObject::binary_type partial = static_cast<const PObject&>(reply)["file"]["data"].asBinary();
    ASSERT_FALSE(partial.path.empty());
    // rfind with position 0 tests for a prefix: the file must lie in the worker's folder.
    EXPECT_EQ(std::string(partial.path.c_str_utf8()).rfind(work + "/", 0), 0u);
    // The cut must leave some data but not all of it. At either end the retry would be a fresh
    // download or have nothing to fetch, and resuming would not be tested.
    ASSERT_GT(partial.length, 0u);
    ASSERT_LT(partial.length, 3000000u);
    // The retry asks for the rest and appends it to the file already there.
    req["file"]["offset"] = partial.length;
    PObject retry_reply;
    retry_reply["file"]["data"] = partial;
    ASSERT_EQ(download(req, retry_reply), 0);
    EXPECT_EQ(server.Requests("resume_get_token").size(), 1u);  // the same token
    const PObject& got = retry_reply;
    EXPECT_EQ(got["file"]["data"].asBinary().path, partial.path);
    EXPECT_EQ(testsupport::RunCommand("cmp -s '" + file + "' '" +
                                      std::string(partial.path.c_str_utf8()) + "'"),
              0);
    // The hash covers the complete content, not just the part sent in the second attempt.
    EXPECT_EQ(got["file"]["hash"].asString(), ustring(srvfix::Md4(file).c_str()));
}

// Small downloads in a row: each asks for the next one's token behind itself, in the same
// round trip, and the next one uses it instead of asking first; the server sees one token
// request per download (after the first's own), each answered before the download using it.
TEST_F(WorkerServer, EachSmallDownloadAsksTheNextTokenBehindItself) {
    std::vector<std::string> used;
    for (const char* name : {"/a", "/b", "/c"}) {
        server.Command(R"({"op": "put", "view_id": 1, "path": ")" + std::string(name) +
                       R"(", "hex": "6869", "mtime": 1700000000})");
        // The worker's current event describes the item being transferred. The size of 2 matches
        // the two bytes (hex 6869) put on the server just above. The download in the header test
        // sets no such event and shows a single token request.
        Event& ev = w.context.current_event;  // the small file the download is for
        ev.m_type = Event::EV_CREATE;
        ev.m_mode = Event::F_SERVER;
        ev.m_sess_id = 1;
        ev.m_path = name;
        ev.m_data_size = 2;
        // A new request per download, without a token. Any token found in it afterwards was added
        // by the worker.
        PObject req, reply;
        req["_action"] = "resume_download";
        req["session"] = server.session();
        req["view_id"] = static_cast<uint64_t>(1);
        req["path"] = name;
        AppendAgent(req);
        ASSERT_EQ(w.ServerRequest(
                      1, [&](Channel& ch) { return w.ProtoResumeDownloadObject(ch, req, reply); },
                      reply),
                  0)
            << name;
        EXPECT_EQ(static_cast<const PObject&>(reply)["file"]["hash"].asString().length(), 32u)
            << name;
        used.push_back(static_cast<const PObject&>(req)["_resume_token"].asString().c_str_utf8());
    }
    std::vector<std::string> actions;
    for (const std::string& r : server.Records()) {
        const std::string action = peerfix::JsonRaw(peerfix::JsonRaw(r, "request"), "action");
        // Records without a request have no action, and greetings are left out, so the list holds
        // just the token requests and downloads in the order they arrived.
        if (action != "" && action != "\"connect\"") actions.push_back(action);
    }
    const std::string token = "\"resume_get_token\"", download = "\"resume_download\"";
    // Three downloads give four token requests: the first asks for its own, and each of the three
    // asks for a following one. The last token is left over, as no download comes after it.
    EXPECT_EQ(actions, (std::vector<std::string>{token, download, token, download, token, download,
                                                 token}));
    EXPECT_NE(used[0], used[1]);  // a token per download
    EXPECT_NE(used[1], used[2]);
}

TEST_F(WorkerServer, AbortThreadEndsASendWithinASecond) {
    const std::string file = dir / "huge";
    testsupport::WriteFile(file, "");
    // Gives the file a length of 48 MiB (50,331,648 bytes) without writing data. The server stops
    // reading after 1,000 bytes, so the send fills the buffers and blocks, which is the state the
    // abort has to end.
    ASSERT_EQ(truncate(file.c_str(), 48 << 20), 0);
    server.Fault(R"("action": "upload", "cut_in": 1000, "stall": 20)");
    PObject req = Upload(file, "/huge", false);
    req["file"]["hash"] = "0";
    // Timed from the abort itself: on a loaded machine the request may take a while to start.
    std::chrono::steady_clock::time_point aborted;
    std::thread aborter([&] {
        // Gives the request time to get into its send before the flag is set.
        std::this_thread::sleep_for(300ms);
        aborted = std::chrono::steady_clock::now();
        w.SetAbort(true);
    });
    PObject reply;
    EXPECT_EQ(w.Request(SCMD_EVT_RECV_4, req, reply), ERR_INT);
    const auto ended = std::chrono::steady_clock::now();
    // `aborted` is written by the other thread, so it must not be read before the join.
    aborter.join();
    // The channel looks at the flag once a second; the server's stall would last 20 s.
    EXPECT_LT(ended - aborted, 2500ms);
    EXPECT_EQ(Free(), 2u);
}

TEST_F(WorkerServer, AbortThreadEndsADownloadReceiveButNotAnUploadReplyWait) {
    // Both cases set the flag while the server holds back its reply. The download gives up with
    // ERR_INT. The upload has sent its request, so it waits for the answer and returns 0 in spite
    // of the flag.
    struct Case {
        const char* action;
        uint8_t cmd;
        int expected;
        bool waits_for_reply;
        int delay_s;  // the server's reply delay
    } cases[] = {
        {"resume_download", SCMD_RESUME_TRANSFER, ERR_INT, false, 5},
        {"upload", SCMD_EVT_RECV_4, 0, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        // The fault of the previous case names no "nth" and would otherwise stay active.
        server.Command(R"({"op": "clear_faults"})");
        server.Fault(std::string(R"("action": ")") + c.action + R"(", "delay": )" +
                     std::to_string(c.delay_s));
        PObject req;
        req["_action"] = c.action;
        req["session"] = server.session();
        req["view_id"] = static_cast<uint64_t>(1);
        req["path"] = "/folder";
        req["is_dir"] = true;
        std::chrono::steady_clock::time_point aborted;
        std::thread aborter([&] {
            std::this_thread::sleep_for(300ms);
            aborted = std::chrono::steady_clock::now();
            w.SetAbort(true);
        });
        auto start = std::chrono::steady_clock::now();
        PObject reply;
        EXPECT_EQ(w.Request(c.cmd, req, reply), c.expected);
        const auto ended = std::chrono::steady_clock::now();
        aborter.join();
        // An abort that ends the wait does so within about a second of being set, however
        // late a loaded machine ran the aborter, and long before the reply would come.
        if (c.waits_for_reply) {
            // The wait must last the server's full delay of 3 seconds, with 100 ms allowed for
            // differences in timing.
            EXPECT_GE(ended - start, std::chrono::seconds(c.delay_s) - 100ms);
        } else {
            // The reply would come after 5 seconds and the flag is set after about 0.3, so a
            // receive that ignored the flag would end some 4.7 seconds after it, well over this
            // limit.
            EXPECT_LT(ended - aborted, 3000ms);
        }
        // Lowers the flag after both cases, since the same worker runs the next request.
        w.SetAbort(false);
        EXPECT_EQ(Free(), 2u);
    }
}

TEST_F(WorkerServer, NoSessionOrTokenReachesTheLog) {
    // Must exist before the first request, so that the greeting with its session is captured too.
    LogFile log;
    const std::string file = dir / "big";
    srvfix::MakeFile(file, 600000, 9);
    PObject req = Upload(file, "/logged", true);
    PObject reply;
    ASSERT_EQ(ResumeUpload(req, reply), 0);
    PObject status = req;  // a later attempt: the token goes out in "resume_get_status"
    PObject reply2;
    ASSERT_EQ(ResumeUpload(status, reply2), 0);
    std::string text = log.Text();
    // These three come first because the checks for absence would also pass on an empty log. They
    // show that requests and replies were logged and that something was masked.
    EXPECT_NE(text.find("RunProtocol <<< "), std::string::npos);
    EXPECT_NE(text.find("RunProtocol >>> "), std::string::npos);
    EXPECT_NE(text.find("********"), std::string::npos);
    EXPECT_EQ(text.find(server.session()), std::string::npos) << text;
    // The token is searched for with its quotes, since the two characters alone could turn up
    // elsewhere in the text.
    EXPECT_EQ(text.find("\"t1\""), std::string::npos) << text;
}

TEST(WorkerProxy, OnePoolThroughTinyproxy) {
    peerfix::Tinyproxy proxy;
    ReferenceServer server;
    ProxyInfo info;
    info.use_proxy = true;
    info.proxy_ip = "127.0.0.1";
    info.proxy_port = static_cast<uint16_t>(proxy.port());
    // One pool of two connections without encryption, with the proxy as the way to the server. The
    // fixture class is not used here because its pool has no proxy.
    PoolScope scope(server.port(), server.session(), false, 2, info);
    TestWorker w;
    // The second round shows that a connection through the proxy is kept and used again like a
    // direct one.
    for (int i = 0; i < 2; ++i) {
        PObject req, reply;
        req["_action"] = "remove";
        req["session"] = server.session();
        req["view_id"] = static_cast<uint64_t>(1);
        req["path"] = "/absent";
        ASSERT_EQ(w.Request(SCMD_EVT_REMOVE, req, reply), 0) << proxy.Log();
        EXPECT_EQ(reply["error"]["code"].asUInt64(), 0xA001u);
    }
    EXPECT_EQ(server.Stat("accepts"), 1);  // the proxied connection was kept alive
    // Borrows a connection to look at the type of its channel. It has to be pushed back, or the
    // pool would stay one short.
    Connection* conn = scope.pool()->pop();
    EXPECT_NE(dynamic_cast<ProxyChannel*>(conn->GetChannel()), nullptr);
    scope.pool()->push(conn);

    // The same pool with the proxy gone cannot reach the server: the proxy carried it.
    info.proxy_port = static_cast<uint16_t>(peerfix::FreeLoopbackPort());
    // The server is still running and directly reachable, but nothing listens on the proxy's port.
    // ERR_IO therefore also shows that the worker does not fall back to a direct connection.
    PoolScope unreachable(server.port(), server.session(), false, 2, info);
    PObject req, reply;
    req["_action"] = "remove";
    EXPECT_EQ(w.Request(SCMD_EVT_REMOVE, req, reply), ERR_IO);
    EXPECT_EQ(unreachable.pool()->AvailableForTest(), 2u);
}

// With use_ssl the channel is encrypted before "connect": no session byte in clear.
TEST(WorkerTls, EncryptsBeforeConnectAndRefusesAnUntrustedServer) {
    TempDir pki;
    // The CA lives for this test and signs the server's certificate, so whether the server is
    // trusted depends only on which CA file the channel is given.
    testsupport::TlsCa ca(pki.path());
    testsupport::TlsCert cert = ca.Issue("server");
    srvfix::ServerOptions opt;
    opt.cert = cert.cert;
    opt.key = cert.key;
    ReferenceServer server(opt);
    PoolScope scope(server.port(), server.session(), true);
    TestWorker w;
    PObject req, reply;
    req["_action"] = "remove";
    req["session"] = server.session();
    req["view_id"] = static_cast<uint64_t>(1);
    req["path"] = "/absent";

    // The CA file is a static setting shared by all channels, so it must be set before the first
    // connection, and the test clears it again at its end.
    Channel::SetCAFile(ca.ca_cert());
    ASSERT_EQ(w.Request(SCMD_EVT_REMOVE, req, reply), 0);
    auto records = server.Records();
    // The order is "encrypt_channel", the TLS handshake, "connect", then the remove. The first of
    // them travels in clear, because it is the request that asks for encryption; from "connect"
    // on, the records must say that TLS is in use.
    ASSERT_GE(records.size(), 4u);
    EXPECT_NE(records[0].find(R"("action": "encrypt_channel")"), std::string::npos);
    EXPECT_EQ(peerfix::JsonRaw(records[0], "header_hex"), "\"5ea107c33c160000\"");
    EXPECT_EQ(peerfix::JsonRaw(records[0], "tls"), "false");
    EXPECT_NE(records[1].find(R"("event": "tls")"), std::string::npos);
    // The record gives the clear bytes as hex, so the session is converted before the search: high
    // half of the byte first, then the low half, so that 'S' (0x53) becomes "53".
    std::string session_hex;
    for (unsigned char ch : server.session()) {
        const char* digits = "0123456789abcdef";
        session_hex += digits[ch >> 4];
        session_hex += digits[ch & 15];
    }
    EXPECT_EQ(peerfix::JsonRaw(records[1], "plain_hex").find(session_hex), std::string::npos);
    EXPECT_NE(records[2].find(R"("action": "connect")"), std::string::npos);
    EXPECT_EQ(peerfix::JsonRaw(records[2], "tls"), "true");
    EXPECT_EQ(records[2].find("do_ssl"), std::string::npos);
    EXPECT_EQ(peerfix::JsonRaw(records[3], "tls"), "true");

    // Another CA: the server's certificate is refused and nothing follows "encrypt_channel".
    TempDir other;
    testsupport::TlsCa stranger(other.path(), "stranger");
    Channel::SetCAFile(stranger.ca_cert());
    // Without this the worker would reuse the connection that was accepted under the first CA. No
    // handshake would take place, and the new CA file would not be tested.
    Connection::AdvanceClockForTest(1000);  // the kept connection has expired
    EXPECT_EQ(w.Request(SCMD_EVT_REMOVE, req, reply), ERR_IO);
    EXPECT_EQ(scope.pool()->AvailableForTest(), 2u);
    // Still the one greeting from the first half: the session was not sent to the server that
    // failed the check.
    EXPECT_EQ(server.Requests("connect").size(), 1u);
    Channel::SetCAFile("");
}

}  // namespace
