// PStream over a socket pair: golden bytes both ways, malformed input, merging into existing
// values, binary values to and from files (resume positions, short files, full disks,
// links), cleanup after failures, masking in the trace, and progress from another thread.
#include "protocol/stream.h"

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "include/error-code.h"
#include "lib/log.h"
#include "lib/safe-path.h"
#include "tests/protocol/stream_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace streamfix;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using SE = PStream::StreamError;

// The bytes Send puts on the wire (read concurrently, so large values do not stall).
std::string Encode(const PObject& v, int* rc = nullptr) {
    Pipe p;
    std::string out;
    std::thread reader([&] { out = p.ReadToEnd(); });
    PStream s;
    int r = s.Send(p.ch, v);
    p.ch.ClearWrite();  // what a failed Send left buffered never goes out
    p.ch.Close();
    reader.join();
    if (rc) *rc = r;
    return out;
}

// Decodes bytes (followed by the end of the connection) into target.
int Decode(const std::string& bytes, PObject& target, const std::string& recv_dir = "") {
    Pipe p;
    std::thread writer([&] { p.Feed(bytes); });
    PStream s;
    if (!recv_dir.empty()) s.SetDefaultRecvLocation(recv_dir.c_str());
    int rc = s.Recv(p.ch, target);
    p.ch.Close();  // a writer blocked on a refused value sees the end
    writer.join();
    return rc;
}

std::string Text(const PObject& v) { return v.toString().c_str_utf8(); }

PObject Region(const std::string& path, uint64_t offset, uint64_t length) {
    PObject::binary_type b;
    b.path = path.c_str();
    b.offset = offset;
    b.length = length;
    PObject v;
    v = b;
    return v;
}

TEST(StreamGolden, EncodesAndDecodesEveryKind) {
    for (const Golden& c : GoldenCases()) {
        SCOPED_TRACE(c.name);
        int rc = -100;
        EXPECT_EQ(Hex(Encode(c.value, &rc)), Hex(Unhex(c.hex)));
        EXPECT_EQ(rc, 0);
        PObject got;
        EXPECT_EQ(Decode(Unhex(c.hex), got), 0);
        EXPECT_EQ(Text(got), c.received);
    }
}

TEST(StreamGolden, BinaryRegionTravelsAsItsBytes) {
    TempDir dir;
    WriteFile(dir / "src", "xabcdy");
    std::string wire = Encode(Region(dir / "src", 1, 4));
    EXPECT_EQ(Hex(wire), "30" "0000000000000004" "61626364");

    PObject got;
    ASSERT_EQ(Decode(wire, got, dir / ""), 0);
    ASSERT_TRUE(got.isBinary());
    const PObject::binary_type& b = got.asBinary();
    EXPECT_EQ(b.offset, 4u);
    EXPECT_EQ(b.length, 4u);
    EXPECT_EQ(ReadFile(b.path.c_str_utf8()), "abcd");
    // A fresh 8-character name inside the receive folder, readable by its owner only.
    std::string name = b.path.c_str_utf8();
    EXPECT_EQ(name.rfind(dir.path() + "/", 0), 0u);
    EXPECT_EQ(name.size(), dir.path().size() + 9);
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(StreamDecode, LenientForms) {
    // 64 nested arrays: the deepest nesting accepted.
    std::string deep_hex, deep_text;
    for (int i = 0; i < 64; ++i) deep_hex = "41" + deep_hex + "40";
    for (int i = 0; i < 63; ++i) deep_text = "[" + deep_text + "]";
    deep_text = deep_text.substr(0, 63) + "[]" + deep_text.substr(63);
    struct Case {
        const char* name;
        std::string hex;
        std::string text;
    } cases[] = {
        {"width 0", "0100", "0"},
        {"width 3", "0103010203", "66051"},
        {"NUL ends a string", "10000461006263", "\"a\""},
        {"NUL in a key", "42" "1000036b0078" "010101" "40", "{\"k\": 1}"},
        {"64 levels deep", deep_hex, deep_text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PObject got;
        EXPECT_EQ(Decode(Unhex(c.hex), got), 0);
        EXPECT_EQ(Text(got), c.text);
    }
}

TEST(StreamDecode, MalformedInputFails) {
    std::string too_deep;
    for (int i = 0; i < 65; ++i) too_deep += "41";
    struct Case {
        const char* name;
        std::string hex;
        SE rc;
    } cases[] = {
        {"width 9", "0109" + std::string(18, '1'), SE::ERR_STREAM},
        {"null with a length", "0001", SE::ERR_STREAM},
        {"unknown tag", "07", SE::ERR_STREAM},
        {"end where a value is due", "40", SE::ERR_STREAM},
        {"end inside a map where a value is due", "42100001614040", SE::ERR_STREAM},
        {"key tagged as an integer", "42010100" "0000" "40", SE::ERR_STREAM},
        {"nesting past the cap", too_deep, SE::ERR_STREAM},
        {"binary longer than a file can be", "30" "8000000000000000", SE::ERR_STREAM},
        {"truncated map", "42", SE::ERR_IO},
        {"truncated string", "100005616263", SE::ERR_IO},
        {"empty input", "", SE::ERR_IO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        PObject got;
        EXPECT_EQ(Decode(Unhex(c.hex), got, dir.path()), Code(c.rc));
        EXPECT_TRUE(ListFolder(dir.path()).empty());
    }
}

TEST(StreamDecode, MergesIntoExistingValue) {
    PObject target;
    target["type"] = "keep_alive";
    PObject reply;
    reply["error"]["code"] = U(1);
    ASSERT_EQ(Decode(Encode(reply), target), 0);
    EXPECT_EQ(Text(target), R"({"error": {"code": 1}, "type": "keep_alive"})");

    PObject list;
    list.asArray().push_back(U(1));
    PObject more;
    more.asArray().push_back(U(2));
    ASSERT_EQ(Decode(Encode(more), list), 0);
    EXPECT_EQ(Text(list), "[1, 2]");

    // Another kind is replaced, not merged.
    PObject s("old");
    ASSERT_EQ(Decode(Encode(reply), s), 0);
    EXPECT_EQ(Text(s), R"({"error": {"code": 1}})");
}

// An element sink takes the top-level member's array element by element and leaves the
// member empty; arrays of that name further down, and other members, are kept as they come. A
// failing sink ends the receive with ERR_SYS.
TEST(StreamDecode, ElementSinkTakesTheTopLevelList) {
    PObject reply;
    reply["alive"] = U(300);
    for (uint64_t i = 1; i <= 3; ++i) {
        PObject change;
        change["path"] = ("/f" + std::to_string(i)).c_str();
        change["sync_id"] = U(i);
        reply["event_list"].asArray().push_back(change);
    }
    reply["event_list"].asArray()[1]["event_list"].asArray().push_back(U(7));  // deeper
    reply["other"].asArray().push_back(U(8));
    const std::string bytes = Encode(reply);

    std::vector<std::string> taken;
    auto decode = [&](PObject& target, int fail_at) {
        Pipe p;
        std::thread writer([&] { p.Feed(bytes); });
        PStream s;
        s.SetElementSink("event_list", [&](const PObject& e) {
            taken.push_back(Text(e));
            return static_cast<int>(taken.size()) == fail_at ? -1 : 0;
        });
        const int rc = s.Recv(p.ch, target);
        p.ch.Close();
        writer.join();
        return rc;
    };
    PObject target;
    ASSERT_EQ(decode(target, 0), 0);
    EXPECT_EQ(taken, (std::vector<std::string>{R"({"path": "/f1", "sync_id": 1})",
                                               R"({"event_list": [7], "path": "/f2", "sync_id": 2})",
                                               R"({"path": "/f3", "sync_id": 3})"}));
    EXPECT_EQ(Text(target), R"({"alive": 300, "event_list": [], "other": [8]})");

    taken.clear();
    PObject failed;
    EXPECT_EQ(decode(failed, 2), Code(SE::ERR_SYS));
    EXPECT_EQ(taken.size(), 2u);

    // Without a sink the list is kept whole.
    PObject whole;
    ASSERT_EQ(Decode(bytes, whole), 0);
    EXPECT_EQ(whole["event_list"].asArray().size(), 3u);
}

// The file logger in dir/"log", every line of the stream's own admitted (its trace included).
int StartStreamLog(const TempDir& dir) {
    WriteFile(dir / "levels", "stream = 7\n");
    return Logger::Initialize(Logger::FILE_LOGGER, (dir / "log").c_str(),
                              (dir / "levels").c_str(), 2);
}

TEST(StreamEncode, RefusesStringsBeyondTheLengthField) {
    PObject v;
    v["k"] = std::string(65535, 'a').c_str();
    int rc = -100;
    EXPECT_EQ(Encode(v, &rc).size(), 1 + 4 + 3 + 65535 + 1);
    EXPECT_EQ(rc, 0);
    v["k"] = std::string(65536, 'a').c_str();
    Pipe p;
    PStream s;
    EXPECT_EQ(s.Send(p.ch, v), Code(SE::ERR_INPUT));
    // Nothing with a wrong length went out: the buffered map head is never flushed.
    EXPECT_EQ(p.Drain(), "");
}

// A failed message logs the keys down to the value that failed, as they travel ("_" dropped),
// read in place from the message while it is still being sent or received.
TEST(StreamEncode, FailedMessagesLogTheKeysDownToTheFault) {
    TempDir dir;
    ASSERT_EQ(StartStreamLog(dir), 0);
    PObject v;
    v["_agent"]["name"] = std::string(65536, 'a').c_str();
    v["path"] = "/p";
    Pipe p;
    PStream s;
    EXPECT_EQ(s.Send(p.ch, v), Code(SE::ERR_INPUT));

    PObject sent;
    sent["_file"]["hash"] = "0123456789abcdef";
    std::string bytes = Encode(sent);
    PObject got;
    EXPECT_LT(Decode(bytes.substr(0, bytes.size() - 8), got), 0);
    Logger::Destroy();
    std::string log = ReadFile(dir / "log");
    EXPECT_NE(log.find("Error stack: agent.agent.name\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Error stack: file.file.hash\n"), std::string::npos) << log;
}

// ---- binary values and files ----

struct ResumeCase {
    const char* name;
    uint64_t offset, length;  // the prepared target
    size_t initial;           // bytes in the file before
    size_t incoming;
    size_t kept;  // bytes of the old content kept at the start
    size_t zeros;  // zero bytes added between kept and the new bytes
};

TEST(StreamBinary, ResumePositionsChooseHowTheFileIsWritten) {
    const ResumeCase cases[] = {
        {"cut then append", 1000, 5000, 5000, 4000, 1000, 0},
        {"append", 5000, 5000, 5000, 4000, 5000, 0},
        {"from the start", 0, 5000, 5000, 4000, 0, 0},
        {"extend then append", 6000, 7000, 5000, 100, 5000, 1000},
        {"new file from the start", 0, 0, 0, 10, 0, 0},
    };
    for (const ResumeCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string target = dir / "partial";
        std::string old(c.initial, 'o');
        if (c.initial > 0 || c.offset != 0) WriteFile(target, old);
        std::string incoming(c.incoming, 'n');
        WriteFile(dir / "src", incoming);
        PObject v = Region(target, c.offset, c.length);
        ASSERT_EQ(Decode(Encode(Region(dir / "src", 0, c.incoming)), v), 0);
        std::string expect = old.substr(0, c.kept) + std::string(c.zeros, '\0') + incoming;
        EXPECT_EQ(ReadFile(target), expect);
        EXPECT_EQ(v.asBinary().offset, expect.size());
        EXPECT_EQ(v.asBinary().length, expect.size());
        EXPECT_STREQ(v.asBinary().path.c_str_utf8(), target.c_str());
    }
}

// A lent descriptor is read at the value's own offsets while its file is still the one seen;
// a file changed since, another path or a cleared lend opens the path. The lent path names
// another file here, so the wire shows which was read.
TEST(StreamBinary, LentDescriptorWhileItsFileIsTheOneSeen) {
    TempDir dir;
    WriteFile(dir / "lent", "xabcdy");
    WriteFile(dir / "path", "XABCDY");
    WriteFile(dir / "other", "-ABCD-");
    const int fd = open((dir / "lent").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat seen;
    ASSERT_EQ(fstat(fd, &seen), 0);
    char all[8];
    ASSERT_EQ(read(fd, all, sizeof all), 6);  // its position is at the end now
    const std::string lent_wire = "30" "0000000000000004" "61626364";    // "abcd"
    const std::string opened_wire = "30" "0000000000000004" "41424344";  // "ABCD"

    PStream s;
    auto sent = [&](const std::string& path) {
        Pipe p;
        EXPECT_EQ(s.Send(p.ch, Region(path, 1, 4)), 0);
        return Hex(p.Drain());
    };
    s.LendFile((dir / "path").c_str(), fd, seen);
    EXPECT_EQ(sent(dir / "path"), lent_wire);
    EXPECT_EQ(sent(dir / "path"), lent_wire);  // lent until cleared
    EXPECT_EQ(sent(dir / "other"), opened_wire);
    s.ClearLentFile();
    EXPECT_EQ(sent(dir / "path"), opened_wire);

    // Changed since it was seen: in place (its times), or replaced (an unlinked file's change
    // time moves too).
    s.LendFile((dir / "path").c_str(), fd, seen);
    ASSERT_EQ(rename((dir / "other").c_str(), (dir / "lent").c_str()), 0);
    EXPECT_EQ(sent(dir / "path"), opened_wire);
    close(fd);
}

TEST(StreamBinary, SendFailures) {
    TempDir dir;
    WriteFile(dir / "short", "abc");
    WriteFile(dir / "empty", "");
    {
        // The file holds fewer bytes than the region: the message fails half-way, and what it
        // left buffered never reaches the wire, nor does anything of a second message, not
        // even on close; a reopened channel carries messages again.
        Pipe p;
        PStream s;
        ASSERT_EQ(p.ch.Write("\x7f", 1), 0);  // a request header ahead of the value
        EXPECT_EQ(s.Send(p.ch, Region(dir / "short", 1, 5)), Code(SE::ERR_STREAM));
        EXPECT_EQ(p.ch.FlushWrite(0), ERR_IO);
        EXPECT_EQ(s.Send(p.ch, S("next request")), Code(SE::ERR_IO));
        EXPECT_EQ(p.Drain(), "");
        p.ch.Close();
        EXPECT_EQ(p.Drain(), "");

        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ASSERT_EQ(p.ch.Open(sv[0], true), 0);
        EXPECT_EQ(s.Send(p.ch, S("x")), 0);
        char buf[8];
        EXPECT_EQ(read(sv[1], buf, sizeof buf), 4);
        close(sv[1]);
    }
    {
        // A message that fails after its first bytes went out (a file that ends early, larger
        // than the write ring): the second message puts no byte of its own on the wire.
        WriteFile(dir / "big", std::string(300000, 'b'));
        Pipe p;
        PStream s;
        std::string wire;
        std::thread reader([&] { wire = p.ReadToEnd(); });
        EXPECT_EQ(s.Send(p.ch, Region(dir / "big", 0, 400000)), Code(SE::ERR_STREAM));
        EXPECT_EQ(s.Send(p.ch, S("NEXT")), Code(SE::ERR_IO));
        p.ch.Close();
        reader.join();
        EXPECT_LE(wire.size(), 9u + 300000u);
        EXPECT_EQ(wire.find("NEXT"), std::string::npos);
    }
    {
        Pipe p;
        PStream s;
        EXPECT_EQ(s.Send(p.ch, Region(dir / "empty", 0, 0)), 0);
        EXPECT_EQ(Hex(p.Drain()), "30" "0000000000000000");
        // Even an empty region needs a file.
        EXPECT_EQ(s.Send(p.ch, Region(dir / "missing", 0, 0)), Code(SE::ERR_SYS));
    }
}

// Follows every received value: what Begin was told, the bytes of the updates in order, and
// how the value ended; and whether an update's bytes were still unchanged when the next call
// came, as the stream promises (the observer may work on them until then).
struct Follower : PStream::RecvObserver {
    struct Value {
        std::string path, bytes;
        uint64_t offset = 0, length = 0;
        int ended = -1;  // 1 complete, 0 failed
    };
    std::vector<Value> values;
    bool take = true;
    bool slow = false;  // each update takes a while, and looks at the bytes before it again
    bool changed_early = false;
    const void* last = nullptr;  // the previous update's bytes
    size_t last_n = 0;

    void CheckLast() {
        const std::string& b = values.back().bytes;
        if (last != nullptr && std::memcmp(last, b.data() + b.size() - last_n, last_n) != 0) changed_early = true;
    }
    bool Begin(const ustring& path, uint64_t offset, uint64_t length) override {
        if (!take) return false;
        values.push_back(Value{path.c_str_utf8(), "", offset, length, -1});
        last = nullptr;
        return true;
    }
    void Update(const void* bytes, size_t n) override {
        CheckLast();
        std::string& b = values.back().bytes;
        const void* before = last;
        const size_t before_n = last_n, before_at = b.size() - before_n;
        b.append(static_cast<const char*>(bytes), n);
        last = bytes;
        last_n = n;
        if (slow) {
            // The previous update's bytes are still the observer's while this one runs.
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            if (before != nullptr && std::memcmp(before, b.data() + before_at, before_n) != 0) changed_early = true;
            CheckLast();
        }
    }
    void End(bool complete) override {
        CheckLast();
        values.back().ended = complete ? 1 : 0;
    }
    bool keep = false;  // keeps the file of a whole value open
    int kept = -1;
    bool KeepFile(int fd) override {
        if (!keep) return false;
        kept = fd;
        return true;
    }
};

// Values of several chunks: sent straight from the file (a plain connection) and received in
// chunks, resumed at an offset too; an observer sees exactly the stored bytes, in order.
TEST(StreamBinary, LargeValuesBothWays) {
    TempDir dir;
    const size_t MiB = 1048576, chunk = PStream::kRecvChunkSize;
    const std::string content = [&] {
        std::string c(2 * chunk + 5000, '\0');
        std::mt19937 rng(7);
        for (char& ch : c) ch = static_cast<char>(rng());
        return c;
    }();
    WriteFile(dir / "src", content);
    // Either side of the size sent straight from the file (1 MiB) and of the receive chunk.
    struct Case {
        uint64_t offset, length;
    } cases[] = {{0, MiB - 1}, {0, MiB}, {1, chunk - 1}, {0, chunk}, {4097, chunk + 1}, {0, content.size()}};
    for (const Case& c : cases) {
        const std::string expect = content.substr(c.offset, c.length);
        int rc = -100;
        const std::string wire = Encode(Region(dir / "src", c.offset, c.length), &rc);
        ASSERT_EQ(rc, 0) << c.length;
        ASSERT_EQ(wire.size(), 9 + c.length);
        EXPECT_EQ(Hex(wire.substr(0, 9)), "30" + Hex(std::string{char(0), char(0), char(0), char(0),
                                                                 char(c.length >> 24), char(c.length >> 16),
                                                                 char(c.length >> 8), char(c.length)}));
        EXPECT_TRUE(wire.compare(9, std::string::npos, expect) == 0) << c.length;

        // Received fresh, and into a prepared file from a resume position of 1000 bytes.
        for (uint64_t resume : {uint64_t(0), uint64_t(1000)}) {
            Follower seen;
            PObject got;
            if (resume != 0) {
                WriteFile(dir / "resumed", std::string(1000, 'r') + "tail to be cut");
                got = Region(dir / "resumed", resume, resume + 14);
            }
            Pipe p;
            std::thread writer([&] { p.Feed(wire); });
            PStream stream;
            stream.SetDefaultRecvLocation((dir / "").c_str());
            stream.SetRecvObserver(&seen);
            ASSERT_EQ(stream.Recv(p.ch, got), 0);
            p.ch.Close();
            writer.join();
            const PObject::binary_type& b = got.asBinary();
            EXPECT_EQ(b.length, resume + c.length);
            const std::string stored = ReadFile(b.path.c_str_utf8());
            EXPECT_EQ(stored.size(), resume + c.length);
            EXPECT_TRUE(stored.compare(resume, std::string::npos, expect) == 0) << c.length;
            ASSERT_EQ(seen.values.size(), 1u);
            EXPECT_EQ(seen.values[0].path, b.path.c_str_utf8());
            EXPECT_EQ(seen.values[0].offset, resume);
            EXPECT_EQ(seen.values[0].length, c.length);
            EXPECT_EQ(seen.values[0].ended, 1);
            EXPECT_TRUE(seen.values[0].bytes == expect) << c.length;
            EXPECT_FALSE(seen.changed_early) << c.length;
            unlink(b.path.c_str_utf8());
        }
    }
}

// A value of more chunks than the stream has buffers, followed by an observer slower than the
// transfer: it sees every byte in order and each chunk stays unchanged for as long as it may
// work on it, while the file gets the same bytes; a value that ends early hands over only the
// chunks that came whole, and keeps no blocks beyond what it stored.
TEST(StreamBinary, SlowObserverOfManyChunks) {
    TempDir dir;
    const size_t chunk = PStream::kRecvChunkSize;
    const std::string content = [&] {
        std::string c(5 * chunk + 2049, '\0');
        std::mt19937 rng(11);
        for (char& ch : c) ch = static_cast<char>(rng());
        return c;
    }();
    // The binary tag and its 64-bit length, then the bytes.
    std::string wire(1, '\x30');
    for (int shift = 56; shift >= 0; shift -= 8) wire += static_cast<char>(uint64_t(content.size()) >> shift);
    wire += content;
    for (size_t sent : {wire.size(), 9 + 4 * chunk + 70000}) {
        SCOPED_TRACE(sent);
        Follower seen;
        seen.slow = true;
        seen.keep = true;
        PObject got;
        Pipe p;
        std::thread writer([&] { p.Feed(wire.substr(0, sent)); });
        PStream stream;
        stream.SetDefaultRecvLocation((dir / "").c_str());
        stream.SetRecvObserver(&seen);
        const bool whole = sent == wire.size();
        EXPECT_EQ(stream.Recv(p.ch, got), whole ? 0 : Code(SE::ERR_IO));
        p.ch.Close();
        writer.join();
        const std::string stored = ReadFile(got.asBinary().path.c_str_utf8());
        EXPECT_TRUE(stored == content.substr(0, sent - 9));
        ASSERT_EQ(seen.values.size(), 1u);
        EXPECT_EQ(seen.values[0].ended, whole ? 1 : 0);
        EXPECT_TRUE(seen.values[0].bytes == content.substr(0, whole ? content.size() : 4 * chunk));
        EXPECT_FALSE(seen.changed_early);
        struct stat st;
        ASSERT_EQ(stat(got.asBinary().path.c_str_utf8(), &st), 0);
        EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, stored.size() + 1048576);
        // The file of a whole value is handed over open for writing; a cut one is closed.
        if (whole) {
            ASSERT_GE(seen.kept, 0);
            struct stat kept;
            ASSERT_EQ(fstat(seen.kept, &kept), 0);
            EXPECT_EQ(kept.st_ino, st.st_ino);
            EXPECT_EQ(fcntl(seen.kept, F_GETFL) & O_ACCMODE, O_WRONLY);
            EXPECT_EQ(close(seen.kept), 0);
        } else {
            EXPECT_EQ(seen.kept, -1);
        }
        unlink(got.asBinary().path.c_str_utf8());
    }
}

// A value's length is the peer's word: a value announced far longer than it turns out to be
// never holds more of the disk than what has arrived, while it lasts or once it is cut.
TEST(StreamBinary, AnnouncedLengthReservesOnlyAheadOfWhatArrives) {
    TempDir dir;
    const uint64_t announced = 8ULL << 30;
    const std::string sent(3 * PStream::kRecvChunkSize, 'r');
    std::string wire(1, '\x30');
    for (int shift = 56; shift >= 0; shift -= 8) wire += static_cast<char>(announced >> shift);
    Pipe p;
    PObject got;
    PStream stream;
    stream.SetDefaultRecvLocation((dir / "").c_str());
    uint64_t held = 0;  // the file's blocks while the value is still open
    std::thread peer([&] {
        p.Feed(wire + sent, false);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (held == 0 && std::chrono::steady_clock::now() < deadline) {
            for (const std::string& path : ListFolder(dir.path())) {
                struct stat st;
                if (stat(path.c_str(), &st) == 0 &&
                    static_cast<uint64_t>(st.st_size) >= sent.size())
                    held = static_cast<uint64_t>(st.st_blocks) * 512;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        shutdown(p.raw, SHUT_WR);
    });
    EXPECT_EQ(stream.Recv(p.ch, got), Code(SE::ERR_IO));
    peer.join();
    EXPECT_GT(held, 0u);
    EXPECT_LT(held, 256ULL << 20);
    struct stat st;
    ASSERT_EQ(stat(got.asBinary().path.c_str_utf8(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), sent.size());
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, sent.size() + 1048576);
}

// A value cut off half-way ends its observer as failed and keeps every byte that came; a value
// the observer declines is stored all the same; a large file that ends early fails its send
// (a plain connection sends it straight from the file) and the next message puts nothing on
// the wire.
TEST(StreamBinary, LargeValueFailures) {
    TempDir dir;
    const size_t chunk = PStream::kRecvChunkSize, n = 2 * chunk + 3;
    WriteFile(dir / "src", std::string(n, 'L'));
    const std::string wire = Encode(Region(dir / "src", 0, n));
    ASSERT_EQ(wire.size(), 9 + n);
    {
        Follower seen;
        PObject got;
        Pipe p;
        std::thread writer([&] { p.Feed(wire.substr(0, 9 + chunk + 100)); });
        PStream stream;
        stream.SetDefaultRecvLocation((dir / "").c_str());
        stream.SetRecvObserver(&seen);
        EXPECT_EQ(stream.Recv(p.ch, got), Code(SE::ERR_IO));
        writer.join();
        ASSERT_EQ(seen.values.size(), 1u);
        EXPECT_EQ(seen.values[0].ended, 0);
        EXPECT_EQ(seen.values[0].bytes.size(), chunk);  // the whole chunks
        // Every byte that came is kept for a resume, the part of a chunk too.
        EXPECT_EQ(got.asBinary().length, chunk + 100);
        EXPECT_EQ(ReadFile(got.asBinary().path.c_str_utf8()), std::string(chunk + 100, 'L'));
    }
    {
        Follower seen;
        seen.take = false;
        PObject got;
        EXPECT_EQ(Decode(wire, got, dir.path()), 0);
        EXPECT_EQ(ReadFile(got.asBinary().path.c_str_utf8()), std::string(n, 'L'));
        EXPECT_TRUE(seen.values.empty());
    }
    {
        Pipe p;
        PStream s;
        std::string out;
        std::thread reader([&] { out = p.ReadToEnd(); });
        EXPECT_EQ(s.Send(p.ch, Region(dir / "src", 0, n + chunk)), Code(SE::ERR_STREAM));
        EXPECT_EQ(s.Send(p.ch, S("NEXT")), Code(SE::ERR_IO));
        p.ch.Close();
        reader.join();
        EXPECT_EQ(out.size(), 9 + n);
        EXPECT_EQ(out.find("NEXT"), std::string::npos);
    }
}

TEST(StreamBinary, RefusedWithoutReceiveFolderAndThroughLinks) {
    TempDir dir;
    WriteFile(dir / "src", "payload");
    std::string wire = Encode(Region(dir / "src", 0, 7));
    {
        PObject v;
        EXPECT_EQ(Decode(wire, v), Code(SE::ERR_SYS));
        EXPECT_TRUE(v.asBinary().empty());
        PObject w;
        EXPECT_EQ(Decode(wire, w, "/"), Code(SE::ERR_SYS));  // never at the root
    }
    // A prepared target that is a symbolic link is not followed, whatever the position.
    WriteFile(dir / "victim", "keep");
    ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "link").c_str()), 0);
    for (uint64_t offset : {0u, 2u, 4u}) {
        SCOPED_TRACE(offset);
        PObject v = Region(dir / "link", offset, 4);
        EXPECT_EQ(Decode(wire, v), Code(SE::ERR_SYS));
        EXPECT_EQ(ReadFile(dir / "victim"), "keep");
    }
}

// A missing receive folder is made (private) when its parent is there; a folder that cannot
// be made, or is no folder, refuses the value. Inside a held folder the receive folder is
// reached without a link: one put in its place leads nowhere.
TEST(StreamBinary, MissingReceiveFolderIsMadeWhereItsParentIs) {
    TempDir dir;
    WriteFile(dir / "src", "payload");
    const std::string wire = Encode(Region(dir / "src", 0, 7));
    const std::string root = dir / "root";
    const std::string work = root + "/.work";
    const std::string outside = dir / "outside";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    std::shared_ptr<HeldFolder> held = HeldFolder::Hold(root.c_str(), "/.work");
    ASSERT_TRUE(held);
    struct Case {
        const char* name;
        std::string folder;
        std::function<void()> before;
        bool received;
    } cases[] = {
        {"missing, plain path", dir / "recv", [] {}, true},
        {"missing, in the held folder", work + "/recv", [] {}, true},
        {"parent missing", dir / "none/recv", [] {}, false},
        {"a file in its place", dir / "file", [&] { WriteFile(dir / "file", "x"); }, false},
        {"a link in its place, in the held folder", work + "/linked",
         [&] { ASSERT_EQ(symlink(outside.c_str(), (work + "/linked").c_str()), 0); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        PObject v;
        const int rc = Decode(wire, v, c.folder);
        if (c.received) {
            ASSERT_EQ(rc, 0);
            const std::string path = v.asBinary().path.c_str_utf8();
            EXPECT_EQ(path.rfind(c.folder + "/", 0), 0u);
            EXPECT_EQ(ReadFile(path), "payload");
            struct stat st;
            ASSERT_EQ(lstat(c.folder.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        } else {
            EXPECT_EQ(rc, Code(SE::ERR_SYS));
            EXPECT_TRUE(v.asBinary().empty());
        }
    }
    EXPECT_FALSE(testsupport::PathExists(dir / "none"));
    std::string left;
    testsupport::RunCommand("ls -A '" + outside + "'", &left);
    EXPECT_EQ(left, "");
}

// A FIFO, a socket or a device where a binary value's file should be is refused at once,
// whichever way the value travels: opening a FIFO would wait for a peer without end, out of
// reach of the abort flag and the give-up time-out.
TEST(StreamBinary, SpecialFilesRefusedWithoutBlocking) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (dir / "sock").c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    WriteFile(dir / "src", "payload");
    const std::string wire = Encode(Region(dir / "src", 0, 7));
    std::atomic<int> abort_flag{0};
    const auto one_step = std::chrono::milliseconds(1000);

    for (std::string path : {dir / "fifo", dir / "sock", std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        {
            Pipe p;
            p.ch.SetTimeout(2);
            p.ch.SetFlag(&abort_flag);
            PStream s;
            auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(s.Send(p.ch, Region(path, 0, 5)), Code(SE::ERR_SYS));
            EXPECT_LT(std::chrono::steady_clock::now() - start, one_step);
            p.ch.SetFlag(nullptr);
        }
        // Fresh start, append and resume in the middle open the target three different ways.
        for (auto [offset, length] : {std::pair<uint64_t, uint64_t>{0, 0}, {3, 3}, {2, 6}}) {
            SCOPED_TRACE(offset);
            PObject v = Region(path, offset, length);
            auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(Decode(wire, v), Code(SE::ERR_SYS));
            EXPECT_LT(std::chrono::steady_clock::now() - start, one_step);
        }
    }
    struct stat st;
    ASSERT_EQ(lstat((dir / "fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    close(sock);
}

// A full file system: a 64 KiB tmpfs of the test's own, mounted in a private mount namespace
// of a child process (skipped where the test may not mount).
TEST(StreamBinary, FullDiskGivesDiskFull) {
    TempDir dir;
    WriteFile(dir / "src", std::string(200000, 'z'));
    const std::string wire = Encode(Region(dir / "src", 0, 200000));
    ASSERT_EQ(mkdir((dir / "small").c_str(), 0700), 0);
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", (dir / "small").c_str(), "tmpfs", 0, "size=64k") != 0)
            _exit(77);
        WriteFile(dir / "small/target", "");
        PObject v = Region(dir / "small/target", 0, 0);
        int rc = Decode(wire, v);
        _exit(rc == Code(SE::ERR_DISKFULL) && v.asBinary().length < 200000 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private tmpfs mount here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A refused write ends the receive with exactly the bytes the file took, whether the receiving
// thread writes them itself (a small value) or a writer thread does while more arrive (a
// large one, refused in the middle of a chunk with pieces still waiting).
TEST(StreamBinary, FileSizeLimitCountsOnlyWrittenBytesInlineAndOnTheWriterThread) {
    TempDir dir;
    struct Case {
        size_t total, limit;
    } cases[] = {{300000, 100000}, {PStream::kRecvChunkSize + 3000000, PStream::kRecvChunkSize + 1234567}};
    for (const Case& c : cases) {
        std::string content(c.total, 'q');
        WriteFile(dir / "src", content);
        std::string wire = Encode(Region(dir / "src", 0, c.total));

        struct rlimit old;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        struct sigaction ign {}, prev {};
        ign.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ign, &prev);
        struct rlimit lim = old;
        lim.rlim_cur = c.limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
        PObject v;
        int rc = Decode(wire, v, dir.path());
        setrlimit(RLIMIT_FSIZE, &old);
        sigaction(SIGXFSZ, &prev, nullptr);

        EXPECT_EQ(rc, Code(SE::ERR_SYS)) << c.total;  // EFBIG is not a full disk
        const PObject::binary_type& b = v.asBinary();
        ASSERT_FALSE(b.empty());
        struct stat st;
        ASSERT_EQ(stat(b.path.c_str_utf8(), &st), 0);
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), c.limit);
        EXPECT_EQ(b.offset, c.limit);
        EXPECT_EQ(b.length, c.limit);
        unlink(b.path.c_str_utf8());
    }
}

TEST(StreamBinary, NoFileLeftThatTheTargetDoesNotName) {
    TempDir dir;
    WriteFile(dir / "src", "0123456789");
    // The same key twice: a binary, then a string that replaces it.
    std::string wire = Unhex("42" + StrHex("data")) + Encode(Region(dir / "src", 0, 10)) +
                       Unhex(StrHex("data") + StrHex("text") + "40");
    std::string recv = dir / "recv";
    mkdir(recv.c_str(), 0700);
    PObject v;
    EXPECT_EQ(Decode(wire, v, recv), 0);
    EXPECT_EQ(Text(v), R"({"data": "text"})");
    EXPECT_TRUE(ListFolder(recv).empty());
}

TEST(StreamBinary, TruncatedAndCorruptedMessagesFailCleanly) {
    TempDir dir;
    WriteFile(dir / "src", std::string(3000, 'b'));
    PObject msg;
    msg["_action"] = "resume_download";
    msg["file"]["data"] = Region(dir / "src", 0, 3000);
    msg["file"]["size"] = U(3000);
    msg["list"].asArray().push_back(Region(dir / "src", 100, 50));
    msg["list"].asArray().push_back(PObject());
    msg["n"] = U(70000);
    const std::string wire = Encode(msg);
    std::string recv = dir / "recv";
    mkdir(recv.c_str(), 0700);
    size_t first_binary_data = wire.find(Unhex("300000000000000bb8")) + 9;

    auto check = [&](const std::string& bytes, bool must_fail) {
        PObject v;
        int rc = Decode(bytes, v, recv);
        if (must_fail) {
            EXPECT_LT(rc, 0);
        }
        EXPECT_GE(rc, Code(SE::ERR_INPUT));
        // Every file left is one the target names (a partly received value to resume).
        std::set<std::string> named;
        CollectBinaryPaths(v, named);
        for (const std::string& f : ListFolder(recv)) {
            EXPECT_TRUE(named.count(f)) << f;
            unlink(f.c_str());
        }
    };
    for (size_t cut = 0; cut < wire.size(); ++cut) {
        SCOPED_TRACE(cut);
        check(wire.substr(0, cut), true);
        if (cut < first_binary_data) {
            PObject v;
            Decode(wire.substr(0, cut), v, recv);
            EXPECT_TRUE(ListFolder(recv).empty());
        }
    }
    std::mt19937 rng(6);
    for (int i = 0; i < 300; ++i) {
        std::string bad = wire;
        for (int k = 0; k < 3; ++k) bad[rng() % bad.size()] = static_cast<char>(rng());
        check(bad, false);
    }
}

// ---- trace ----

TEST(StreamTrace, SecretValuesNeverReachTheLog) {
    TempDir dir;
    ASSERT_EQ(StartStreamLog(dir), 0);
    PObject v;
    v["session"] = "SECRET-SESSION";
    v["_resume_token"] = "SECRET-TOKEN";
    v["password"] = "SECRET-PASSWORD";
    v["proxy_password"] = "SECRET-PROXY";
    v["path"] = "/visible/path";
    v["nested"]["session"] = "SECRET-NESTED";
    PObject got;
    ASSERT_EQ(Decode(Encode(v), got), 0);
    Logger::Destroy();
    EXPECT_EQ(got["resume_token"].asString(), "SECRET-TOKEN");
    std::string log = ReadFile(dir / "log");
    EXPECT_NE(log.find("\"/visible/path\""), std::string::npos);
    EXPECT_NE(log.find("\"resume_token\""), std::string::npos);
    EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
}

// Whatever shape a secret member's value has, nothing below it reaches the trace, in either
// direction; its neighbours still do.
TEST(StreamTrace, SecretsMaskedAtAnyDepth) {
    TempDir dir;
    ASSERT_EQ(StartStreamLog(dir), 0);
    auto shapes = [](const char* secret) {
        PObject str(secret);
        PObject map;
        map["id"] = secret;
        map["n"] = U(4242424242u);
        PObject list;
        list.asArray().push_back(map);
        PObject twice;
        twice["outer"]["inner"] = secret;
        return std::vector<std::pair<const char*, PObject>>{
            {"string", str}, {"map", map}, {"array of maps", list}, {"nested twice", twice}};
    };
    int sent = 0;
    for (const char* key : {"session", "_resume_token", "resume_token", "password", "proxy_password"}) {
        for (auto& [shape, value] : shapes("S3CR3T-BYTES")) {
            SCOPED_TRACE(std::string(key) + ": " + shape);
            PObject v;
            v["path"] = "/visible/neighbour";
            v["count"] = U(31337);
            v[key] = value;
            PObject got;
            ASSERT_EQ(Decode(Encode(v), got), 0);
            const char* wire_key = key[0] == '_' ? key + 1 : key;
            EXPECT_EQ(Text(got[wire_key]), Text(value));
            ++sent;
        }
    }
    Logger::Destroy();
    std::string log = ReadFile(dir / "log");
    EXPECT_EQ(log.find("S3CR3T"), std::string::npos) << log;
    EXPECT_EQ(log.find("4242424242"), std::string::npos);
    EXPECT_EQ(log.find("\"id\""), std::string::npos);
    // Each value was traced once sending and once receiving.
    size_t neighbours = 0;
    for (size_t at = log.find("\"/visible/neighbour\""); at != std::string::npos;
         at = log.find("\"/visible/neighbour\"", at + 1))
        ++neighbours;
    EXPECT_EQ(neighbours, static_cast<size_t>(2 * sent));
    EXPECT_NE(log.find("31337"), std::string::npos);
}

// ---- progress ----

TEST(StreamThreads, ProgressReadableWhileTransferRuns) {
    TempDir dir;
    const uint64_t size = 24u << 20;
    {
        int fd = open((dir / "src").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        close(fd);
    }
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Channel a(0x14000), b(0x14000);
    ASSERT_EQ(a.Open(sv[0], true), 0);
    ASSERT_EQ(b.Open(sv[1], true), 0);
    PStream sender, receiver;
    receiver.SetDefaultRecvLocation(dir.path().c_str());
    PObject msg;
    msg["file"]["data"] = Region(dir / "src", 0, size);
    PObject got;
    std::atomic<bool> done{false};
    int send_rc = -100, recv_rc = -100;

    struct Seen {
        uint64_t last = 0;
        bool in_transfer = false, went_back = false, bad_total = false;
    } seen[2];
    std::thread watcher([&] {
        PStream* streams[2] = {&sender, &receiver};
        while (!done.load()) {
            for (int i = 0; i < 2; ++i) {
                ustring path;
                uint64_t n = 0, total = 0;
                streams[i]->GetStatus(path, n, total);
                // The framing around the value keeps the last progress; only the path of
                // the value itself tells that its bytes are moving.
                if (path == "file.file.data") {
                    seen[i].bad_total |= total != size && total != 0;  // 0: file not open yet
                    seen[i].in_transfer = true;
                    seen[i].went_back |= n < seen[i].last;
                    seen[i].last = n;
                }
            }
        }
    });
    std::thread rx([&] { recv_rc = receiver.Recv(b, got); });
    send_rc = sender.Send(a, msg);
    rx.join();
    done = true;
    watcher.join();
    EXPECT_EQ(send_rc, 0);
    EXPECT_EQ(recv_rc, 0);
    for (const Seen& s : seen) {
        EXPECT_TRUE(s.in_transfer);
        EXPECT_FALSE(s.went_back);
        EXPECT_FALSE(s.bad_total);
    }
    for (PStream* s : {&sender, &receiver}) {
        ustring path("x");
        uint64_t n = 1, total = 1;
        s->GetStatus(path, n, total);
        EXPECT_TRUE(path.empty());
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(total, 0u);
    }
    EXPECT_EQ(got["file"]["data"].asBinary().length, size);
}

}  // namespace
