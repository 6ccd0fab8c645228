#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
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
    const size_t chunk = FileReader::kChunkSize, size = 2 * chunk + 900000;
    std::string basis = RandomBytes(9, 50000), fresh = RandomBytes(10, size);
    Pass p = RunSimple(dir, fresh, SigOf(dir, basis));
    ASSERT_EQ(p.rc, 0);
    // Chunks end at one and two chunk sizes and at the end; each update's literal stops 2,047
    // bytes short of the bytes seen so far, and the end writes those last 2,047 bytes.
    std::string want = Bytes({0x72, 0x73, 0x02, 0x36});
    size_t at = 0;
    for (size_t seen : {chunk, 2 * chunk, size, size + 2047}) {
        size_t n = seen - 2047 - at;
        uint8_t cmd[9];
        want += std::string(reinterpret_cast<char*>(cmd), RSConstant::encodeLiteral(n, cmd)) + fresh.substr(at, n);
        at += n;
    }
    EXPECT_TRUE(SameBytes(p.delta, want + Bytes({0})));
}

// Blocks of 1,024 byte pairs, each "AB" or "BA" with exactly half of them "AB", all have one
// weak sum (a pair's order moves b by A - B wherever it stands) but distinct contents. The new
// file is the basis's blocks shuffled, so every block is found by a table search and none by
// extending a match. Were equal weak sums walked one by one, that search would cost the number
// of blocks each time; it must stay within twice the time of the same shuffle of random blocks.
// The time is the process's CPU time, not the clock's: on a loaded machine the wall time of a
// pass says as much of the other processes as of this one. CI uses 16 MiB;
// VELM_EQUAL_WEAK_MIB=64 runs the full-size case by hand.
TEST(Handlers, EqualWeakSumsCostASearch) {
    const char* env = std::getenv("VELM_EQUAL_WEAK_MIB");
    const size_t blocks = size_t(env != nullptr ? std::atoi(env) : 16) * 512;
    std::mt19937_64 rng(19);
    std::string equal(blocks * 2048, '\0');
    std::vector<int> order(1024);
    for (size_t k = 0; k < blocks; ++k) {
        for (int i = 0; i < 1024; ++i) order[size_t(i)] = i < 512;
        std::shuffle(order.begin(), order.end(), rng);
        for (int i = 0; i < 1024; ++i) {
            equal[k * 2048 + size_t(2 * i)] = order[size_t(i)] ? 'A' : 'B';
            equal[k * 2048 + size_t(2 * i + 1)] = order[size_t(i)] ? 'B' : 'A';
        }
    }
    std::vector<size_t> perm(blocks);
    for (size_t k = 0; k < blocks; ++k) perm[k] = k;
    std::shuffle(perm.begin(), perm.end(), rng);
    auto shuffled = [&](const std::string& basis) {
        std::string out;
        out.reserve(basis.size());
        for (size_t k : perm) out.append(basis, k * 2048, 2048);
        return out;
    };
    TempDir dir;
    struct Kind {
        const char* name;
        std::string basis;
        double best = 1e9;
    } kinds[] = {{"equal weak sums", equal}, {"random", RandomBytes(20, equal.size())}};
    for (Kind& k : kinds) {
        WriteFile(dir / (std::string(k.name) + ".basis"), k.basis);
        WriteFile(dir / (std::string(k.name) + ".sig"), SigOf(dir, k.basis));
        WriteFile(dir / (std::string(k.name) + ".new"), shuffled(k.basis));
    }
    ASSERT_EQ(SigOf(dir, equal.substr(0, 2048)).substr(12, 4), SigOf(dir, equal.substr(2048, 2048)).substr(12, 4));
    // The best of three rounds, and of more (up to ten) while noise still hides it (a shared
    // core's caches): a search that really costs more stays above the bound in every round.
    auto cpu_seconds = [] {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    };
    for (int round = 0; round < 10 && (round < 3 || kinds[0].best >= 2 * kinds[1].best); ++round) {
        for (Kind& k : kinds) {
            const std::string base = dir / k.name;
            SimpleFileReader r;
            r.setFile(base + ".new");
            r.setDelta(base + ".delta", base + ".sig");
            const double start = cpu_seconds();
            ASSERT_EQ(r.readFile(), 0);
            k.best = std::min(k.best, cpu_seconds() - start);
        }
    }
    EXPECT_LT(kinds[0].best, 2 * kinds[1].best) << kinds[0].best << " s against " << kinds[1].best << " s";
    // The delta copies every block from where it lies in the basis.
    DeltaFileReader patch;
    patch.setFile(dir / "equal weak sums.delta", dir / "equal weak sums.basis");
    patch.setNewFile(dir / "rebuilt");
    ASSERT_EQ(patch.readFile(), 0);
    EXPECT_TRUE(SameBytes(ReadFile(dir / "rebuilt"), ReadFile(dir / "equal weak sums.new")));
    // Copies only, one per run of blocks that follow each other in the basis too.
    std::string want = Bytes({0x72, 0x73, 0x02, 0x36});
    for (size_t i = 0; i < blocks;) {
        size_t run = 1;
        while (i + run < blocks && perm[i + run] == perm[i] + run) ++run;
        uint8_t cmd[17];
        want.append(reinterpret_cast<char*>(cmd), RSConstant::encodeCopy(perm[i] * 2048, run * 2048, cmd));
        i += run;
    }
    EXPECT_TRUE(SameBytes(ReadFile(dir / "equal weak sums.delta"), want + Bytes({0})));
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

// A signature written through the descriptor that created its file, and content read through
// a descriptor the caller opened, give what paths give; the reader closes both descriptors
// whether its pass ran, failed on them or never started.
TEST(Readers, HandedDescriptors) {
    TempDir dir;
    const std::string content_bytes = RandomBytes(7, 5000);
    const std::string by_path = SigOf(dir, content_bytes);
    auto handed = [&](const std::string& name) {
        return ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    };
    const int fd = handed("handed.sig");
    ASSERT_GE(fd, 0);
    {
        SimpleFileReader r;
        r.setFile(dir / "input");
        r.setSignature(dir / "handed.sig", 2048, 8, fd);
        ASSERT_EQ(r.readFile(), 0);
        EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    }
    EXPECT_EQ(ReadFile(dir / "handed.sig"), by_path);

    // A download's stream signs what arrives through its handed descriptor as well.
    const int streamed = handed("stream.sig");
    ASSERT_GE(streamed, 0);
    {
        StreamReader r;
        r.setSignature(dir / "stream.sig", 2048, 8, streamed);
        ASSERT_EQ(r.start(), 0);
        ASSERT_EQ(r.push(content_bytes.data(), content_bytes.size()), 0);
        ASSERT_EQ(r.finish(), 0);
    }
    EXPECT_EQ(::fcntl(streamed, F_GETFD), -1);
    EXPECT_EQ(ReadFile(dir / "stream.sig"), by_path);

    const int unused = handed("unused.sig");
    ASSERT_GE(unused, 0);
    {
        SimpleFileReader r;  // no file: the pass never starts
        r.setSignature(dir / "unused.sig", 2048, 8, unused);
        EXPECT_EQ(r.readFile(), FileReader::ERROR_ARGUMENT);
    }
    EXPECT_EQ(::fcntl(unused, F_GETFD), -1);

    const int content = ::open((dir / "input").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(content, 0);
    {
        SimpleFileReader r;
        r.setFile(dir / "input", content);
        ustring hash;
        r.setHashString(hash);
        r.setSignature(dir / "read.sig", 2048, 8);
        ASSERT_EQ(r.readFile(), 0);
        EXPECT_EQ(::fcntl(content, F_GETFD), -1);
        EXPECT_EQ(hash.c_str_utf8(), RunSimple(dir, content_bytes).hash);
    }
    EXPECT_EQ(ReadFile(dir / "read.sig"), by_path);

    // A lent descriptor with the caller's stat of it: read the same, made blocking, kept open.
    const int lent = ::open((dir / "input").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(lent, 0);
    struct stat lent_st;
    ASSERT_EQ(::fstat(lent, &lent_st), 0);
    {
        SimpleFileReader r;
        r.setFile(dir / "input", lent, true, &lent_st);
        ustring hash;
        r.setHashString(hash);
        r.setSignature(dir / "lent.sig", 2048, 8);
        ASSERT_EQ(r.readFile(), 0);
        EXPECT_EQ(hash.c_str_utf8(), RunSimple(dir, content_bytes).hash);
    }
    EXPECT_EQ(ReadFile(dir / "lent.sig"), by_path);
    EXPECT_EQ(::fcntl(lent, F_GETFL) & O_NONBLOCK, 0);
    ::close(lent);

    // A folder's descriptor is refused as content, and closed.
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    {
        SimpleFileReader r;
        r.setFile(dir / "input", folder);
        r.setSignature(dir / "folder.sig", 2048, 8);
        testing::internal::CaptureStderr();
        EXPECT_EQ(r.readFile(), FileReader::ERROR_SYSTEM_CALL);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(::fcntl(folder, F_GETFD), -1);
    }
}

// Output on a full disk, or an old signature that is not ours, fails the pass as a handler
// failure, never as success.
TEST(Readers, HandlerFailuresAreReported) {
    TempDir dir;
    WriteFile(dir / "in", RandomBytes(13, 300000));
    WriteFile(dir / "sig", SigOf(dir, "abc"));
    // An old signature of the header alone.
    auto old_sig = [&](uint32_t magic, uint32_t block, uint32_t strong) {
        return [&dir, header = Be32(magic) + Be32(block) + Be32(strong)](SimpleFileReader& r) {
            WriteFile(dir / "bad.sig", header);
            r.setDelta(dir / "d", dir / "bad.sig");
        };
    };
    struct Case {
        const char* name;
        std::function<void(SimpleFileReader&)> set;
        const char* line;
    } cases[] = {
        {"copy", [&](SimpleFileReader& r) { r.setCopyFile("/dev/full"); }, "GetOverlappedResult: Error Code 28"},
        {"signature", [&](SimpleFileReader& r) { r.setSignature("/dev/full", 2048, 8); }, "WriteFile: Error Code 28"},
        {"delta", [&](SimpleFileReader& r) { r.setDelta("/dev/full", dir / "sig"); }, "WriteFile: Error Code 28"},
        {"blake2 signature", old_sig(0x72730147, 2048, 32), "invalid signature header"},
        {"block size 0", old_sig(0x72730136, 0, 8), "invalid signature block size"},
        // Above 1 MiB a block would make the handler hold that much of the stream: 2^31 held
        // a whole 1 GiB input.
        {"block size 2^20 + 1", old_sig(0x72730136, (1u << 20) + 1, 8), "invalid signature block size"},
        {"block size 2^31", old_sig(0x72730136, 1u << 31, 8), "invalid signature block size"},
        {"block size 2^32 - 1", old_sig(0x72730136, 0xFFFFFFFFu, 8), "invalid signature block size"},
        {"strong 0", old_sig(0x72730136, 2048, 0), "invalid signature hash size"},
        {"strong 17", old_sig(0x72730136, 2048, 17), "invalid signature hash size"},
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

// Runs a pass on a thread of its own and gives its result, or fails the test when it is still
// running after 10 s (an open that blocks on a FIFO): the FIFOs are then opened from this side,
// so that the pass can end and be joined.
int PassWithin(const std::function<int()>& pass, const std::vector<std::string>& fifos, double* seconds) {
    auto start = std::chrono::steady_clock::now();
    std::packaged_task<int()> task(pass);
    std::future<int> result = task.get_future();
    std::thread runner(std::move(task));
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the pass blocked";
        for (const std::string& f : fifos) {
            int w = ::open(f.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) ::close(w);
        }
    }
    runner.join();
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result.get();
}

// Anything but a regular file in the place of an input fails at once, without blocking and
// without reading it; so does a patch that would write past the caller's limit.
TEST(Readers, BadInputsFailAtOnce) {
    TempDir dir;
    const std::string content = RandomBytes(17, 10000);
    WriteFile(dir / "file", content);
    WriteFile(dir / "file.sig", SigOf(dir, content));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock_path = dir / "socket";
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A patch that rebuilds the 10,000 bytes: one copy of them.
    WriteFile(dir / "patch", Patch(Bytes({0x46, 0x00, 0x27, 0x10, 0x00})));

    auto simple = [&](const std::string& input, const std::string& old_sig) {
        return [=, &dir] {
            SimpleFileReader r;
            r.setFile(input);
            ustring hash;
            r.setHashString(hash);
            r.setSignature(dir / "out.sig", 2048, 8);
            if (!old_sig.empty()) r.setDelta(dir / "out.delta", old_sig);
            return r.readFile();
        };
    };
    auto patch = [&](const std::string& patch_path, const std::string& basis, uint64_t limit) {
        return [=, &dir] {
            DeltaFileReader r;
            r.setFile(patch_path, basis);
            r.setNewFile(dir / "new");
            ustring hash;
            r.setHashString(hash);
            if (limit != 0) r.setSizeLimit(limit);
            return r.readFile();
        };
    };
    struct Case {
        const char* name;
        std::function<int()> pass;
        int code;
        const char* line;  // on standard error; empty: none expected
    } cases[] = {
        {"FIFO as the input", simple(dir / "fifo", ""), FileReader::ERROR_SYSTEM_CALL, "CreateFile: Error Code 22"},
        {"FIFO as the old signature", simple(dir / "file", dir / "fifo"), FileReader::ERROR_HANDLER_CALL,
         "CreateFile: Error Code 22"},
        {"FIFO as the patch", patch(dir / "fifo", dir / "file", 0), FileReader::ERROR_SYSTEM_CALL,
         "CreateFile: Error Code 22"},
        {"FIFO as the basis", patch(dir / "patch", dir / "fifo", 0), FileReader::ERROR_SYSTEM_CALL,
         "CreateFile: Error Code 22"},
        {"socket as the input", simple(sock_path, ""), FileReader::ERROR_SYSTEM_CALL, "CreateFile: Error Code 6"},
        {"endless device as the input", simple("/dev/zero", ""), FileReader::ERROR_SYSTEM_CALL,
         "CreateFile: Error Code 22"},
        {"folder as the basis", patch(dir / "patch", dir.path(), 0), FileReader::ERROR_SYSTEM_CALL,
         "CreateFile: Error Code 21"},
        {"link as the input", simple(dir / "link", ""), FileReader::ERROR_SYSTEM_CALL, "CreateFile: Error Code 40"},
        {"patch one byte past the limit", patch(dir / "patch", dir / "file", 9999), FileReader::ERROR_SYSTEM_CALL,
         "patch output beyond the limit of 9999 bytes"},
        {"patch at the limit", patch(dir / "patch", dir / "file", 10000), 0, ""},
    };
    for (const Case& c : cases) {
        int fds = testsupport::OpenFdCount();
        double seconds = 0;
        testing::internal::CaptureStderr();
        int rc = PassWithin(c.pass, {dir / "fifo"}, &seconds);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.code) << c.name;
        EXPECT_LT(seconds, 2.0) << c.name;
        if (*c.line != 0)
            EXPECT_NE(err.find(c.line), std::string::npos) << c.name << ": " << err;
        else
            EXPECT_EQ(err, "") << c.name;
        EXPECT_EQ(testsupport::OpenFdCount(), fds) << c.name;
    }
    // Nothing past the limit was written: the failing command was refused before it began.
    EXPECT_EQ(ReadFile(dir / "new"), content);  // from the last case, which passed
    ::close(sock);
}

// A helper thread that cannot start fails the write; the pass ends with every file closed (and,
// in the sanitizer build, every buffer freed).
TEST(Readers, HelperThatCannotStart) {
    TempDir dir;
    const std::string content = RandomBytes(18, 300000);
    WriteFile(dir / "in", content);
    WriteFile(dir / "patch", Patch(Bytes({0x43, 0x00, 0x04, 0x93, 0xE0})) + content + Bytes({0}));
    fd_aio_fail_helper_start_for_test(true);
    for (bool patch : {false, true}) {
        int fds = testsupport::OpenFdCount();
        testing::internal::CaptureStderr();
        int rc;
        // With the hash computed after it, the copy's write is handed to the helper.
        ustring hash;
        if (patch) {
            DeltaFileReader r;
            r.setFile(dir / "patch", dir / "in");
            r.setNewFile(dir / "copy");
            r.setHashString(hash);
            rc = r.readFile();
        } else {
            SimpleFileReader r;
            r.setFile(dir / "in");
            r.setCopyFile(dir / "copy");
            r.setHashString(hash);
            rc = r.readFile();
        }
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, FileReader::ERROR_HANDLER_CALL) << patch;
        EXPECT_NE(err.find("xio ("), std::string::npos) << err;
        EXPECT_NE(err.find("WriteFile: Error Code 11"), std::string::npos) << err;
        EXPECT_EQ(testsupport::OpenFdCount(), fds) << patch;
    }
    fd_t out;
    ASSERT_EQ(fd_open_write(dir / "direct", &out), 0);
    fd_aio_t aio;
    testing::internal::CaptureStderr();
    EXPECT_EQ(fd_aio_write(&aio, out.handle, content.data(), content.size()), -1);
    EXPECT_EQ(fd_aio_wait(&aio), -1);
    testing::internal::GetCapturedStderr();
    fd_close(&out);
    fd_aio_fail_helper_start_for_test(false);
}


// Malformed patches fail with the code of their class (rdiff agrees on the class, see the rdiff
// tests), print their line, and close every file.
TEST(Readers, MalformedPatches) {
    TempDir dir;
    WriteFile(dir / "basis", RandomBytes(14, 5000));
    // Endless commands are taken a chunk at a time, and fail on the first one.
    const std::string kLiteralPiece = "fd_bio_read: offset = 13, length = " + std::to_string(FileReader::kChunkSize);
    const std::string kCopyPiece = "fd_read: length = " + std::to_string(FileReader::kChunkSize) + ", return code = 4999";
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
         FileReader::ERROR_SYSTEM_CALL, kLiteralPiece.c_str()},
        {"copy offset 2^63", Patch(Bytes({0x51, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 0})), FileReader::ERROR_SYSTEM_CALL,
         "fd_seek: offset = 9223372036854775808"},
        {"copy offset and length overflow", Patch(Bytes({0x54, 0, 0, 0, 0, 0, 0, 0, 1, 255, 255, 255, 255, 255, 255, 255, 255, 0})),
         FileReader::ERROR_SYSTEM_CALL, kCopyPiece.c_str()},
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
// The rebuilt file is a FIFO that the test drains, so the test decides exactly when the
// reader has written the first piece: it sets the flag before it takes more than that, and a
// pipe holds at most 64 KiB, so the write of the next piece cannot finish before the flag is
// set. The plain pass writes on the reader's thread; the patch pass, which also hashes, hands
// its writes to the helper thread.
TEST(ReaderAbortThreads, FlagSetDuringThePass) {
    const size_t piece = FileReader::kChunkSize;
    const std::string content = RandomBytes(15, 4 * piece);
    for (bool patch : {false, true}) {
        TempDir dir;
        ASSERT_EQ(::mkfifo((dir / "copy").c_str(), 0600), 0);
        // Opened for reading and writing, the FIFO's read end never sees an end of file, so
        // the drain below stops on its own terms: the pass is over and the pipe is empty.
        int drain_fd = ::open((dir / "copy").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(drain_fd, 0);
        WriteFile(dir / "in", content);
        WriteFile(dir / "basis", "");
        const uint32_t n = uint32_t(content.size());  // one literal of the whole content
        WriteFile(dir / "patch", Patch(Bytes({0x43, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)})) +
                                     content + Bytes({0}));
        std::atomic<int> flag{0};
        std::atomic<bool> done{false};
        size_t drained = 0;
        std::thread drain([&] {
            std::string buf(65536, '\0');
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < deadline) {
                pollfd p{drain_fd, POLLIN, 0};
                ::poll(&p, 1, 10);
                ssize_t k = ::read(drain_fd, buf.data(), buf.size());
                if (k > 0) {
                    drained += size_t(k);
                    if (drained >= piece) flag = 1;
                } else if (done) {
                    break;
                }
            }
        });
        int rc;
        if (patch) {
            DeltaFileReader d;
            d.setFile(dir / "patch", dir / "basis");
            d.setNewFile(dir / "copy");
            ustring hash;
            d.setHashString(hash);
            d.setAbortFlag(&flag);
            rc = d.readFile();
        } else {
            SimpleFileReader s;
            s.setFile(dir / "in");
            s.setCopyFile(dir / "copy");
            s.setAbortFlag(&flag);
            rc = s.readFile();
        }
        done = true;
        drain.join();
        ::close(drain_fd);
        EXPECT_EQ(rc, FileReader::ERROR_ABORT) << (patch ? "patch" : "plain");
        EXPECT_GE(drained, piece);
        EXPECT_LE(drained, 2 * piece);
    }
}

}  // namespace

namespace {

std::string CopyCmd(uint64_t at, uint64_t n) {
    uint8_t cmd[17];
    return std::string(reinterpret_cast<char*>(cmd), RSConstant::encodeCopy(at, n, cmd));
}

std::string LiteralCmd(const std::string& bytes) {
    uint8_t cmd[9];
    return std::string(reinterpret_cast<char*>(cmd), RSConstant::encodeLiteral(bytes.size(), cmd)) + bytes;
}

}  // namespace

// The patch pass hashes its basis whole and in order, whatever the copies read and in which
// order, so the download's conflict test need not read the file again.
TEST(Readers, BasisHashInThePatchPass) {
    TempDir dir;
    const size_t kMiB = 1048576;
    const std::string big = RandomBytes(53, 9 * kMiB + 123);
    const std::string small = "0123456789";
    struct Case {
        const char* name;
        const std::string& basis;
        std::string body;  // the commands, without the magic and the end
    } cases[] = {
        {"one copy of everything", big, CopyCmd(0, big.size())},
        {"an edit in the middle", big,
         CopyCmd(0, 4 * kMiB) + LiteralCmd(std::string(1000, 'x')) + CopyCmd(5 * kMiB, big.size() - 5 * kMiB)},
        {"an edit at the end", big, CopyCmd(0, 7 * kMiB) + LiteralCmd("tail")},
        {"an edit at the start", big, LiteralCmd("head") + CopyCmd(kMiB, big.size() - kMiB)},
        {"copies out of order", big, CopyCmd(6 * kMiB, 2 * kMiB) + CopyCmd(0, 3 * kMiB) + CopyCmd(2 * kMiB, 5 * kMiB)},
        {"one range twice", big, CopyCmd(kMiB, kMiB) + CopyCmd(kMiB, kMiB)},
        {"no copy at all", big, LiteralCmd("fresh")},
        {"a small basis", small, CopyCmd(2, 3) + LiteralCmd("ab") + CopyCmd(7, 2)},
    };
    for (const Case& c : cases) {
        WriteFile(dir / "basis", c.basis);
        WriteFile(dir / "patch", Patch(c.body + Bytes({0})));
        DeltaFileReader r;
        r.setFile(dir / "patch", dir / "basis");
        r.setNewFile(dir / "new");
        ustring hash, basis_hash;
        r.setHashString(hash);
        struct stat opened {};
        r.setBasisHash(basis_hash, opened);
        ASSERT_EQ(r.readFile(), 0) << c.name;
        EXPECT_EQ(std::string(basis_hash.c_str_utf8()), deltatest::OpensslMd4(dir / "basis")) << c.name;
        struct stat now;
        ASSERT_EQ(::stat((dir / "basis").c_str(), &now), 0);
        EXPECT_EQ(opened.st_ino, now.st_ino) << c.name;
        EXPECT_EQ(opened.st_size, now.st_size) << c.name;
        EXPECT_EQ(std::string(hash.c_str_utf8()), deltatest::OpensslMd4(dir / "new")) << c.name;
    }
    // A pass that fails tells no basis hash.
    WriteFile(dir / "basis", small);
    WriteFile(dir / "patch", Patch(CopyCmd(5, 100) + Bytes({0})));
    DeltaFileReader bad;
    bad.setFile(dir / "patch", dir / "basis");
    bad.setNewFile(dir / "new");
    ustring basis_hash("stale");
    struct stat opened {};
    bad.setBasisHash(basis_hash, opened);
    testing::internal::CaptureStderr();
    EXPECT_NE(bad.readFile(), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(basis_hash.empty());
}
