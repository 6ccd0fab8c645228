#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "rsapi-cpp/api.h"
#include "tests/rsapi-cpp/delta_test_util.h"

namespace {

using deltatest::Bytes;
using deltatest::RandomBytes;
using deltatest::SameBytes;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

bool Exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

std::string Be32(uint32_t v) { return Bytes({int(v >> 24), int((v >> 16) & 255), int((v >> 8) & 255), int(v & 255)}); }

// Signature, content hash and delta of `content` in one pass, against `old_sig` when given.
struct Pass {
    int rc;
    std::string sig, delta, hash;
};
Pass RunSimple(const TempDir& dir, const std::string& content, const std::string& old_sig = "") {
    WriteFile(dir / "input", content);
    SimpleFileReader r;
    r.setFile(dir / "input");
    ustring hash;
    r.setHashString(hash);
    r.setSignature(dir / "out.sig", 2048, 8);
    if (!old_sig.empty()) {
        WriteFile(dir / "old.sig", old_sig);
        r.setDelta(dir / "out.delta", dir / "old.sig");
    }
    Pass p{r.readFile(), ReadFile(dir / "out.sig"), "", hash.c_str_utf8()};
    if (!old_sig.empty()) p.delta = ReadFile(dir / "out.delta");
    return p;
}

std::string SigOf(const TempDir& dir, const std::string& content) { return RunSimple(dir, content).sig; }

TEST(Handlers, GoldenSignaturesAndDeltas) {
    TempDir dir;
    const std::string empty_sig = Bytes({0x72, 0x73, 0x01, 0x36, 0, 0, 0x08, 0, 0, 0, 0, 0x08});
    const std::string empty_delta = Bytes({0x72, 0x73, 0x02, 0x36, 0});

    Pass empty = RunSimple(dir, "", empty_sig);
    EXPECT_EQ(empty.rc, 0);
    EXPECT_EQ(empty.sig, empty_sig);
    EXPECT_EQ(empty.delta, empty_delta);
    EXPECT_EQ(empty.hash, "31d6cfe0d16ae931b73c59d7e0c089c0");

    Pass abc = RunSimple(dir, "abc");
    EXPECT_EQ(abc.sig, empty_sig + Bytes({0x03, 0x04, 0x01, 0x83, 0xa4, 0x48, 0x01, 0x7a, 0xaf, 0x21, 0xd8, 0x52}));

    std::string s2049 = RandomBytes(5, 2049);
    std::string sig2049 = SigOf(dir, s2049);
    ASSERT_EQ(sig2049.size(), 12u + 2 * 12);
    EXPECT_EQ(sig2049.substr(24), SigOf(dir, s2049.substr(2048)).substr(12));  // last record over 1 byte

    // Identical 10,000 bytes: one copy of four blocks, the 1,808-byte tail as a literal.
    std::string ten = RandomBytes(6, 10000);
    Pass same = RunSimple(dir, ten, SigOf(dir, ten));
    EXPECT_TRUE(SameBytes(same.delta, Bytes({0x72, 0x73, 0x02, 0x36, 0x46, 0x00, 0x20, 0x00, 0x42, 0x07, 0x10}) +
                                          ten.substr(8192) + Bytes({0})));

    // Fewer bytes than a block are never compared; an empty basis gives literals only.
    std::string tail = ten.substr(0, 2047);
    EXPECT_TRUE(SameBytes(RunSimple(dir, tail, SigOf(dir, ten)).delta,
                          empty_delta.substr(0, 4) + Bytes({0x42, 0x07, 0xFF}) + tail + Bytes({0})));
    EXPECT_TRUE(SameBytes(RunSimple(dir, ten, empty_sig).delta, empty_delta.substr(0, 4) + Bytes({0x42, 0x1F, 0x11}) +
                                                                    ten.substr(0, 7953) + Bytes({0x42, 0x07, 0xFF}) +
                                                                    ten.substr(7953) + Bytes({0})));

    // Two equal basis blocks: the copy always comes from the first of them.
    std::string block = RandomBytes(7, 2048);
    std::string twice = block + block;
    EXPECT_EQ(RunSimple(dir, block, SigOf(dir, twice)).delta,
              empty_delta.substr(0, 4) + Bytes({0x46, 0x00, 0x08, 0x00, 0x00}));

    // A match running into the basis's last block stops there; the next block is found anew.
    std::string ab = RandomBytes(8, 4096);
    Pass wrap = RunSimple(dir, ab + ab, SigOf(dir, ab));
    EXPECT_EQ(wrap.delta, empty_delta.substr(0, 4) + Bytes({0x46, 0x00, 0x10, 0x00, 0x46, 0x00, 0x10, 0x00, 0x00}));

    // A signature cut inside a record loads its whole records only. The window after the copy
    // finds nothing, so one byte goes out as this update's literal and the rest at the end.
    std::string cut = SigOf(dir, ab);
    cut.resize(cut.size() - 5);
    EXPECT_TRUE(SameBytes(RunSimple(dir, ab, cut).delta, empty_delta.substr(0, 4) +
                                                             Bytes({0x46, 0x00, 0x08, 0x00, 0x01}) + ab.substr(2048, 1) +
                                                             Bytes({0x42, 0x07, 0xFF}) + ab.substr(2049) + Bytes({0})));
}

TEST(Handlers, UnrelatedContentGivesOneLiteralPerChunk) {
    TempDir dir;
    std::string basis = RandomBytes(9, 50000), fresh = RandomBytes(10, 3000000);
    Pass p = RunSimple(dir, fresh, SigOf(dir, basis));
    ASSERT_EQ(p.rc, 0);
    // Chunks end at 1 MiB, 2 MiB and 3,000,000; each update's literal stops 2,047 bytes short of
    // the bytes seen so far, and the end writes those last 2,047 bytes.
    std::string want = Bytes({0x72, 0x73, 0x02, 0x36});
    size_t at = 0;
    for (size_t seen : {size_t(1048576), size_t(2097152), size_t(3000000), size_t(3000000 + 2047)}) {
        size_t n = seen - 2047 - at;
        uint8_t cmd[9];
        want += std::string(reinterpret_cast<char*>(cmd), RSConstant::encodeLiteral(n, cmd)) + fresh.substr(at, n);
        at += n;
    }
    EXPECT_TRUE(SameBytes(p.delta, want + Bytes({0})));
}

// Feeding one stream in different splits changes neither the signature nor what the delta
// rebuilds.
TEST(Handlers, ChunkingIndependence) {
    TempDir dir;
    std::string basis = RandomBytes(11, 40000);
    std::string stream = basis.substr(0, 9000) + RandomBytes(12, 3001) + basis.substr(7000) + basis.substr(100, 5000);
    WriteFile(dir / "basis.sig", SigOf(dir, basis));
    WriteFile(dir / "basis", basis);
    std::string ref_sig = SigOf(dir, stream);
    std::vector<std::vector<size_t>> splits = {{stream.size()}, {1, 2047, 2048, 2049}, {4095}, {1}};
    for (size_t k = 0; k < splits.size(); ++k) {
        SignatureHandler sig(dir / "s.sig");
        DeltaHandler delta(dir / "s.delta", dir / "basis.sig");
        ASSERT_EQ(sig.begin(), 0);
        ASSERT_EQ(delta.begin(), 0);
        size_t at = 0, i = 0;
        while (at < stream.size()) {
            size_t n = std::min(splits[k][i++ % splits[k].size()], stream.size() - at);
            ASSERT_EQ(sig.update(stream.data() + at, n), 0);
            ASSERT_EQ(delta.update(stream.data() + at, n), 0);
            ASSERT_EQ(sig.wait(), 0);
            ASSERT_EQ(delta.wait(), 0);
            at += n;
        }
        ASSERT_EQ(sig.end(), 0);
        ASSERT_EQ(delta.end(), 0);
        EXPECT_TRUE(SameBytes(ReadFile(dir / "s.sig"), ref_sig)) << "split " << k;
        DeltaFileReader patch;
        patch.setFile(dir / "s.delta", dir / "basis");
        patch.setNewFile(dir / "rebuilt");
        ASSERT_EQ(patch.readFile(), 0);
        EXPECT_TRUE(SameBytes(ReadFile(dir / "rebuilt"), stream)) << "split " << k;
    }
}

TEST(Readers, ArgumentsAndSignatureSettings) {
    TempDir dir;
    SimpleFileReader none;
    none.setSignature(dir / "sig", 2048, 8);
    EXPECT_EQ(none.readFile(), FileReader::ERROR_ARGUMENT);
    EXPECT_FALSE(Exists(dir / "sig"));

    DeltaFileReader no_basis;
    no_basis.setNewFile(dir / "new");
    testing::internal::CaptureStderr();
    EXPECT_EQ(no_basis.readFile(), FileReader::ERROR_ARGUMENT);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("invalid arguments (basis_file = '', patch_file = ''\n"),
              std::string::npos);
    EXPECT_FALSE(Exists(dir / "new"));

    // Strong lengths outside 1..16 become 8, block size 0 becomes 2048.
    WriteFile(dir / "in", "x");
    struct Case {
        size_t block, strong;
        uint32_t want_block, want_strong;
    } cases[] = {{2048, 0, 2048, 8}, {2048, 17, 2048, 8}, {0, 16, 2048, 16}, {7, 1, 7, 1}};
    for (const Case& c : cases) {
        SimpleFileReader r;
        r.setFile(dir / "in");
        r.setSignature(dir / "sig", c.block, c.strong);
        ASSERT_EQ(r.readFile(), 0);
        std::string sig = ReadFile(dir / "sig");
        EXPECT_EQ(sig.substr(4, 8), Be32(c.want_block) + Be32(c.want_strong));
        EXPECT_EQ(sig.size(), 12 + 4 + c.want_strong);
    }

    SimpleFileReader missing;
    missing.setFile(dir / "nothing-here");
    testing::internal::CaptureStderr();
    EXPECT_EQ(missing.readFile(), FileReader::ERROR_SYSTEM_CALL);
    testing::internal::GetCapturedStderr();
}

// Output on a full disk, or an old signature that is not ours, fails the pass as a handler
// failure, never as success.
TEST(Readers, HandlerFailuresAreReported) {
    TempDir dir;
    WriteFile(dir / "in", RandomBytes(13, 300000));
    WriteFile(dir / "sig", SigOf(dir, "abc"));
    struct Case {
        const char* name;
        std::function<void(SimpleFileReader&)> set;
        const char* line;
    } cases[] = {
        {"copy", [&](SimpleFileReader& r) { r.setCopyFile("/dev/full"); }, "GetOverlappedResult: Error Code 28"},
        {"signature", [&](SimpleFileReader& r) { r.setSignature("/dev/full", 2048, 8); }, "WriteFile: Error Code 28"},
        {"delta", [&](SimpleFileReader& r) { r.setDelta("/dev/full", dir / "sig"); }, "WriteFile: Error Code 28"},
        {"blake2 signature",
         [&](SimpleFileReader& r) {
             WriteFile(dir / "bad.sig", Bytes({0x72, 0x73, 0x01, 0x47, 0, 0, 8, 0, 0, 0, 0, 32}));
             r.setDelta(dir / "d", dir / "bad.sig");
         },
         "invalid signature header"},
        {"block size 0",
         [&](SimpleFileReader& r) {
             WriteFile(dir / "bad.sig", Bytes({0x72, 0x73, 0x01, 0x36, 0, 0, 0, 0, 0, 0, 0, 8}));
             r.setDelta(dir / "d", dir / "bad.sig");
         },
         "invalid signature block size"},
        {"strong 17",
         [&](SimpleFileReader& r) {
             WriteFile(dir / "bad.sig", Bytes({0x72, 0x73, 0x01, 0x36, 0, 0, 8, 0, 0, 0, 0, 17}));
             r.setDelta(dir / "d", dir / "bad.sig");
         },
         "invalid signature hash size"},
    };
    for (const Case& c : cases) {
        int fds = deltatest::OpenDescriptors();
        SimpleFileReader r;
        r.setFile(dir / "in");
        ustring hash;
        r.setHashString(hash);
        c.set(r);
        testing::internal::CaptureStderr();
        EXPECT_EQ(r.readFile(), FileReader::ERROR_HANDLER_CALL) << c.name;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.line), std::string::npos) << c.name << ": " << err;
        EXPECT_EQ(deltatest::OpenDescriptors(), fds) << c.name;
    }
}

std::string Patch(const std::string& body) { return Bytes({0x72, 0x73, 0x02, 0x36}) + body; }

// Malformed patches fail with the code of their class (rdiff agrees on the class, see the rdiff
// tests), print their line, and close every file.
TEST(Readers, MalformedPatches) {
    TempDir dir;
    WriteFile(dir / "basis", RandomBytes(14, 5000));
    struct Case {
        const char* name;
        std::string patch;
        int code;
        const char* line;
    } cases[] = {
        {"bad magic", Bytes({0x72, 0x73, 0x01, 0x36, 0}), FileReader::ERROR_FILE_FORMAT, "invalid patch file (72730136)"},
        {"short magic", Bytes({0x72, 0x73}), FileReader::ERROR_SYSTEM_CALL, "fd_bio_read<int>"},
        {"reserved command", Patch(Bytes({0x55})), FileReader::ERROR_FILE_FORMAT, "unexpected kind: 3"},
        {"reserved after data", Patch(Bytes({0x02, 'h', 'i', 0xFF})), FileReader::ERROR_FILE_FORMAT, "unexpected kind: 3"},
        {"cut-off literal", Patch(Bytes({0x05, 'a', 'b'})), FileReader::ERROR_SYSTEM_CALL, "fd_bio_read: offset = 5, length = 5"},
        {"cut-off parameter", Patch(Bytes({0x46, 0x00})), FileReader::ERROR_SYSTEM_CALL, "expect parameter 2 with 2 bytes"},
        {"no end command", Patch(Bytes({0x01, 'a'})), FileReader::ERROR_SYSTEM_CALL, "expect command byte"},
        {"copy beyond the basis", Patch(Bytes({0x4A, 0x13, 0x00, 0x01, 0x00, 0})), FileReader::ERROR_SYSTEM_CALL,
         "fd_read: length = 256, return code = 136"},
        {"copy from past the end", Patch(Bytes({0x49, 0x20, 0x00, 0x01, 0})), FileReader::ERROR_SYSTEM_CALL,
         "return code = 0"},
        {"literal of 2^64-1 bytes", Patch(Bytes({0x44, 255, 255, 255, 255, 255, 255, 255, 255, 'x'})),
         FileReader::ERROR_SYSTEM_CALL, "fd_bio_read: offset = 13, length = 1048576"},
        {"copy offset 2^63", Patch(Bytes({0x51, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 0})), FileReader::ERROR_SYSTEM_CALL,
         "fd_seek: offset = 9223372036854775808"},
        {"copy offset and length overflow", Patch(Bytes({0x54, 0, 0, 0, 0, 0, 0, 0, 1, 255, 255, 255, 255, 255, 255, 255, 255, 0})),
         FileReader::ERROR_SYSTEM_CALL, "fd_read: length = 1048576, return code = 4999"},
    };
    for (const Case& c : cases) {
        WriteFile(dir / "patch", c.patch);
        int fds = deltatest::OpenDescriptors();
        DeltaFileReader r;
        r.setFile(dir / "patch", dir / "basis");
        r.setNewFile(dir / "new");
        r.setSignature(dir / "new.sig", 2048, 8);
        ustring hash;
        r.setHashString(hash);
        testing::internal::CaptureStderr();
        EXPECT_EQ(r.readFile(), c.code) << c.name;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.line), std::string::npos) << c.name << ": " << err;
        EXPECT_EQ(err.rfind("api (", 0) == 0 || err.rfind("xio (", 0) == 0, true) << c.name << ": " << err;
        EXPECT_EQ(deltatest::OpenDescriptors(), fds) << c.name;
        EXPECT_TRUE(Exists(dir / "new")) << c.name;
    }
    EXPECT_EQ(ReadFile(dir / "new"), "");  // the last case, like the wrong magic, wrote nothing
}

TEST(Readers, PatchFormsAndEmptyResult) {
    TempDir dir;
    WriteFile(dir / "basis", "0123456789");
    struct Case {
        std::string patch, result;
    } cases[] = {
        {Patch(Bytes({0})), ""},
        {Patch(Bytes({0x41, 0x05}) + "hello" + Bytes({0})), "hello"},             // non-shortest literal
        {Patch(Bytes({0x54, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3, 0})), "234"},  // 8 + 8 byte copy
        {Patch(Bytes({0x45, 8, 2, 0x45, 0, 0, 0x45, 5, 0, 0x02}) + "ab" + Bytes({0})), "89ab"},  // empty copies
    };
    for (const Case& c : cases) {
        WriteFile(dir / "patch", c.patch);
        DeltaFileReader r;
        r.setFile(dir / "patch", dir / "basis");
        r.setNewFile(dir / "new");
        r.setSignature(dir / "new.sig", 2048, 8);
        ustring hash;
        r.setHashString(hash);
        ASSERT_EQ(r.readFile(), 0);
        EXPECT_EQ(ReadFile(dir / "new"), c.result);
        EXPECT_EQ(ReadFile(dir / "new.sig"), SigOf(dir, c.result));
        EXPECT_EQ(ustring(hash), ustring(RunSimple(dir, c.result).hash.c_str()));
    }
}

TEST(Readers, AbortFlagAlreadySet) {
    TempDir dir;
    WriteFile(dir / "in", "some content");
    WriteFile(dir / "patch", Patch(Bytes({0x03}) + "abc" + Bytes({0})));
    std::atomic<int> flag{1};
    SimpleFileReader s;
    s.setFile(dir / "in");
    s.setSignature(dir / "s.sig", 2048, 8);
    s.setAbortFlag(&flag);
    EXPECT_EQ(s.readFile(), FileReader::ERROR_ABORT);
    EXPECT_EQ(ReadFile(dir / "s.sig").size(), 12u);  // begun and ended

    DeltaFileReader d;
    d.setFile(dir / "patch", dir / "in");
    d.setNewFile(dir / "new");
    d.setAbortFlag(&flag);
    EXPECT_EQ(d.readFile(), FileReader::ERROR_ABORT);
    EXPECT_EQ(ReadFile(dir / "new"), "");
}

// The flag set by another thread while a pass is running stops it after the piece in hand.
// The input is a pipe, so the test decides exactly when the reader has seen the first piece.
TEST(ReaderAbortThreads, FlagSetDuringThePass) {
    const std::string first = RandomBytes(15, 1048576), rest = RandomBytes(16, 3 * 1048576);
    ::signal(SIGPIPE, SIG_IGN);  // the reader closes the pipe before the feeder is done
    for (bool patch : {false, true}) {
        TempDir dir;
        ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
        WriteFile(dir / "basis", "");
        std::atomic<int> flag{0};
        std::thread feeder([&] {
            std::ofstream out(dir / "pipe", std::ios::binary);
            if (patch) out << Patch(Bytes({0x43, 0x00, 0x40, 0x00, 0x00}));  // a 4 MiB literal
            out << first << std::flush;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < deadline) {
                struct stat st;
                if (::stat((dir / "copy").c_str(), &st) == 0 && size_t(st.st_size) >= first.size()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            flag = 1;
            out << rest;
        });
        int rc;
        if (patch) {
            DeltaFileReader d;
            d.setFile(dir / "pipe", dir / "basis");
            d.setNewFile(dir / "copy");
            d.setAbortFlag(&flag);
            rc = d.readFile();
        } else {
            SimpleFileReader s;
            s.setFile(dir / "pipe");
            s.setCopyFile(dir / "copy");
            s.setAbortFlag(&flag);
            rc = s.readFile();
        }
        feeder.join();
        EXPECT_EQ(rc, FileReader::ERROR_ABORT) << (patch ? "patch" : "plain");
        std::string copy = ReadFile(dir / "copy");
        EXPECT_GE(copy.size(), first.size());
        EXPECT_LT(copy.size(), first.size() + rest.size());
    }
}

}  // namespace
