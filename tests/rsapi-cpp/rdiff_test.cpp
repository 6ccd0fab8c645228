// Our formats against rdiff, an independent implementation of the same signature and delta
// formats: signatures must match byte for byte, and each side's deltas must rebuild the new file
// on the other side. Delta bytes are never compared: both are valid, they need not be equal.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "rsapi-cpp/api.h"
#include "tests/rsapi-cpp/delta_test_util.h"

namespace {

using deltatest::Quote;
using deltatest::RandomBytes;
using deltatest::SameBytes;
using testsupport::ReadFile;
using testsupport::RunCommand;
using testsupport::TempDir;
using testsupport::WriteFile;

struct Edit {
    const char* name;
    // (basis, new) from a size
    std::pair<std::string, std::string> (*make)(size_t);
};

std::string Rnd(uint64_t seed, size_t n) { return RandomBytes(seed * 1000003 + n, n); }
std::string Mid(const std::string& s, size_t at, const std::string& insert) { return s.substr(0, at) + insert + s.substr(at); }

const Edit kEdits[] = {
    {"identical", [](size_t n) { auto b = Rnd(1, n); return std::make_pair(b, b); }},
    {"unrelated", [](size_t n) { return std::make_pair(Rnd(1, n), Rnd(2, n)); }},
    {"insert_front", [](size_t n) { auto b = Rnd(1, n); return std::make_pair(b, "X" + b); }},
    {"insert_2047_mid", [](size_t n) { auto b = Rnd(1, n); return std::make_pair(b, Mid(b, n / 2, Rnd(3, 2047))); }},
    {"insert_2049_mid", [](size_t n) { auto b = Rnd(1, n); return std::make_pair(b, Mid(b, n / 2, Rnd(3, 2049))); }},
    {"delete_block", [](size_t n) {
         auto b = Rnd(1, n);
         size_t at = n / 3, len = std::min<size_t>(2048, n - at);
         return std::make_pair(b, b.substr(0, at) + b.substr(at + len));
     }},
    {"delete_across_blocks", [](size_t n) {
         auto b = Rnd(1, n);
         size_t at = std::min<size_t>(1000, n), len = std::min<size_t>(3000, n - at);
         return std::make_pair(b, b.substr(0, at) + b.substr(at + len));
     }},
    {"swap_blocks", [](size_t n) {
         auto b = Rnd(1, n);
         if (n < 4096) return std::make_pair(b, b);
         return std::make_pair(b, b.substr(2048, 2048) + b.substr(0, 2048) + b.substr(4096));
     }},
    {"append_byte", [](size_t n) { auto b = Rnd(1, n); return std::make_pair(b, b + "Z"); }},
    {"truncate_byte", [](size_t n) { auto b = Rnd(1, n); return std::make_pair(b, b.substr(0, n ? n - 1 : 0)); }},
    {"all_zero", [](size_t n) { return std::make_pair(std::string(n, '\0'), std::string(n + n / 7, '\0')); }},
    {"empty_basis", [](size_t n) { return std::make_pair(std::string(), Rnd(2, n)); }},
    {"empty_new", [](size_t n) { return std::make_pair(Rnd(1, n), std::string()); }},
};

// Around the blocks and around the readers' chunks (FileReader::kChunkSize, whatever it is): in
// a file of a chunk and a byte, or of two chunks and a part, the edits that shift the content
// put matching blocks across a chunk's end, begun in one chunk and ended in the next.
constexpr size_t kChunk = FileReader::kChunkSize;
const size_t kSizes[] = {0, 1, 2047, 2048, 2049, 10000, kChunk - 1, kChunk, kChunk + 1,
                         2 * kChunk + 900000};

class BothWays : public testing::TestWithParam<std::tuple<size_t, int>> {};

int Sh(const std::string& cmd) { return RunCommand(cmd + " >/dev/null 2>&1"); }

TEST_P(BothWays, RdiffAgrees) {
    const size_t size = std::get<0>(GetParam());
    const Edit& edit = kEdits[std::get<1>(GetParam())];
    auto [basis, fresh] = edit.make(size);
    TempDir dir;
    const std::string B = dir / "basis", N = dir / "new";
    WriteFile(B, basis);
    WriteFile(N, fresh);

    // Our signature of the basis equals rdiff's.
    {
        SimpleFileReader r;
        r.setFile(B);
        r.setSignature(dir / "basis.sig", 2048, 8);
        ASSERT_EQ(r.readFile(), 0);
    }
    ASSERT_EQ(Sh(deltatest::RdiffSignature(B, dir / "basis.rsig")), 0);
    ASSERT_TRUE(SameBytes(ReadFile(dir / "basis.sig"), ReadFile(dir / "basis.rsig")));

    // One pass over the new file: its hash, its signature and its delta; rdiff patch rebuilds it.
    ustring hash;
    {
        SimpleFileReader r;
        r.setFile(N);
        r.setHashString(hash);
        r.setSignature(dir / "new.sig", 2048, 8);
        r.setDelta(dir / "ours.delta", dir / "basis.sig");
        ASSERT_EQ(r.readFile(), 0);
    }
    const std::string md4 = deltatest::OpensslMd4(N);
    EXPECT_EQ(std::string(hash.c_str_utf8()), md4);
    ASSERT_EQ(Sh(deltatest::RdiffSignature(N, dir / "new.rsig")), 0);
    EXPECT_TRUE(SameBytes(ReadFile(dir / "new.sig"), ReadFile(dir / "new.rsig")));
    ASSERT_EQ(Sh("rdiff -f patch " + Quote(B) + " " + Quote(dir / "ours.delta") + " " + Quote(dir / "out.rdiff")), 0);
    EXPECT_TRUE(SameBytes(ReadFile(dir / "out.rdiff"), fresh));

    // rdiff's deltas, against our signature and against its own, rebuilt by us; also our own
    // delta, with a reverse delta that rdiff applies to the new file to get the basis back.
    ASSERT_EQ(Sh("rdiff -f delta " + Quote(dir / "basis.sig") + " " + Quote(N) + " " + Quote(dir / "r1.delta")), 0);
    ASSERT_EQ(Sh("rdiff -f delta " + Quote(dir / "basis.rsig") + " " + Quote(N) + " " + Quote(dir / "r2.delta")), 0);
    for (const char* patch : {"r1.delta", "r2.delta", "ours.delta"}) {
        DeltaFileReader r;
        r.setFile(dir / patch, B);
        r.setNewFile(dir / "rebuilt");
        ustring rebuilt_hash;
        r.setHashString(rebuilt_hash);
        r.setSignature(dir / "rebuilt.sig", 2048, 8);
        r.setReverseDeltaFile(dir / "reverse.delta");
        ASSERT_EQ(r.readFile(), 0) << patch;
        EXPECT_TRUE(SameBytes(ReadFile(dir / "rebuilt"), fresh)) << patch;
        EXPECT_EQ(std::string(rebuilt_hash.c_str_utf8()), md4) << patch;
        EXPECT_TRUE(SameBytes(ReadFile(dir / "rebuilt.sig"), ReadFile(dir / "new.rsig"))) << patch;
        ASSERT_EQ(Sh("rdiff -f patch " + Quote(N) + " " + Quote(dir / "reverse.delta") + " " + Quote(dir / "back")), 0)
            << patch;
        EXPECT_TRUE(SameBytes(ReadFile(dir / "back"), basis)) << patch;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BothWays,
                         testing::Combine(testing::ValuesIn(kSizes), testing::Range(0, int(std::size(kEdits)))),
                         [](const testing::TestParamInfo<BothWays::ParamType>& i) {
                             return kEdits[std::get<1>(i.param)].name + std::string("_") +
                                    std::to_string(std::get<0>(i.param));
                         });

// Other block sizes and strong lengths: signatures equal rdiff's, our delta against them
// rebuilds the file through rdiff.
TEST(RdiffShapes, BlockSizesAndStrongLengths) {
    TempDir dir;
    std::string basis = RandomBytes(21, 70000);
    std::string fresh = basis.substr(0, 30000) + "inserted" + basis.substr(29000, 20000) + basis.substr(52000);
    WriteFile(dir / "basis", basis);
    WriteFile(dir / "new", fresh);
    struct Shape {
        int block, strong;
    } shapes[] = {{1, 1}, {7, 3}, {2048, 16}, {65536, 16}, {64, 2}, {1048576, 8}};  // 1 MiB: the largest loaded
    for (const Shape& s : shapes) {
        SimpleFileReader r;
        r.setFile(dir / "basis");
        r.setSignature(dir / "sig", size_t(s.block), size_t(s.strong));
        ASSERT_EQ(r.readFile(), 0);
        ASSERT_EQ(Sh(deltatest::RdiffSignature(dir / "basis", dir / "rsig", s.block, s.strong)), 0);
        EXPECT_TRUE(SameBytes(ReadFile(dir / "sig"), ReadFile(dir / "rsig"))) << s.block << "/" << s.strong;
        SimpleFileReader d;
        d.setFile(dir / "new");
        d.setDelta(dir / "delta", dir / "sig");
        ASSERT_EQ(d.readFile(), 0);
        ASSERT_EQ(Sh("rdiff -f patch " + Quote(dir / "basis") + " " + Quote(dir / "delta") + " " + Quote(dir / "out")), 0);
        EXPECT_TRUE(SameBytes(ReadFile(dir / "out"), fresh)) << s.block << "/" << s.strong;
    }
}

// Malformed patches fall in the same error classes for rdiff and for us.
TEST(RdiffShapes, MalformedPatchClasses) {
    using deltatest::Bytes;
    TempDir dir;
    WriteFile(dir / "basis", RandomBytes(22, 5000));
    const std::string magic = Bytes({0x72, 0x73, 0x02, 0x36});
    struct Case {
        const char* name;
        std::string patch;
        int rdiff_exit, ours;
    } cases[] = {
        {"reserved command", magic + Bytes({0x55}), 106, FileReader::ERROR_FILE_FORMAT},
        {"bad magic", Bytes({0x72, 0x73, 0x02, 0x37, 0}), 104, FileReader::ERROR_FILE_FORMAT},
        {"cut-off literal", magic + Bytes({0x05, 'a'}), 103, FileReader::ERROR_SYSTEM_CALL},
        {"no end command", magic + Bytes({0x01, 'a'}), 103, FileReader::ERROR_SYSTEM_CALL},
        {"copy beyond the basis", magic + Bytes({0x4A, 0x13, 0x00, 0x01, 0x00, 0}), 103, FileReader::ERROR_SYSTEM_CALL},
    };
    for (const Case& c : cases) {
        WriteFile(dir / "patch", c.patch);
        EXPECT_EQ(Sh("rdiff -f patch " + Quote(dir / "basis") + " " + Quote(dir / "patch") + " " + Quote(dir / "out")),
                  c.rdiff_exit)
            << c.name;
        DeltaFileReader r;
        r.setFile(dir / "patch", dir / "basis");
        r.setNewFile(dir / "new");
        testing::internal::CaptureStderr();
        EXPECT_EQ(r.readFile(), c.ours) << c.name;
        testing::internal::GetCapturedStderr();
    }
    // rdiff's default signature (another hash and rolling sum) is not ours: refused.
    ASSERT_EQ(Sh("rdiff -f signature " + Quote(dir / "basis") + " " + Quote(dir / "default.sig")), 0);
    SimpleFileReader d;
    d.setFile(dir / "basis");
    d.setDelta(dir / "delta", dir / "default.sig");
    testing::internal::CaptureStderr();
    EXPECT_EQ(d.readFile(), FileReader::ERROR_HANDLER_CALL);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("invalid signature header"), std::string::npos);
}

}  // namespace
