#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "rsapi-cpp/xio.h"
#include "tests/rsapi-cpp/delta_test_util.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

std::string Drain(buffer_t* b) {
    std::string s(b->size, '\0');
    buffer_copy_out(b, s.data(), s.size());
    return s;
}

TEST(Ring, CapacityCopyAndWrap) {
    buffer_t dflt(0), big(1048576);
    EXPECT_EQ(dflt.capacity, 8192u);
    EXPECT_EQ(big.capacity, 1048576u);

    buffer_t r(16);
    EXPECT_EQ(buffer_copy_in(&r, "0123456789", 10), 10u);
    char out[16];
    EXPECT_EQ(buffer_copy_out(&r, out, 6), 6u);
    EXPECT_EQ(r.head, 6u);
    // 25 bytes offered with 10 free: 10 taken, and they wrap past the end of the block.
    EXPECT_EQ(buffer_left(&r), 12u);
    EXPECT_EQ(buffer_copy_in(&r, "abcdefghijkl", 2), 2u);
    EXPECT_EQ(buffer_copy_in(&r, "ABCDEFGHIJKLMNOPQRSTUVWXY", 25), 10u);
    EXPECT_TRUE(buffer_is_full(&r));
    EXPECT_EQ(buffer_copy_in(&r, "z", 1), 0u);
    EXPECT_EQ(Drain(&r), "6789abABCDEFGHIJ");
    EXPECT_EQ(r.head, 0u);  // an emptied ring starts again at the front

    EXPECT_EQ(buffer_resize(&r, 8), 0);  // never shrinks
    EXPECT_EQ(r.capacity, 16u);
    buffer_copy_in(&r, "x", 1);
    EXPECT_EQ(buffer_resize(&r, 64), -1);  // holds bytes
    buffer_clear(&r);
    EXPECT_EQ(buffer_resize(&r, 64), 0);
    EXPECT_EQ(r.capacity, 64u);
}

TEST(Ring, FileReadsAndWrites) {
    TempDir dir;
    WriteFile(dir / "in", "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    fd_t in, out;
    ASSERT_EQ(fd_open_read(dir / "in", &in), 0);
    ASSERT_EQ(fd_open_write(dir / "out", &out), 0);

    buffer_t r(10);
    ASSERT_EQ(buffer_read_fd(&r, in), 0);  // fills the ring
    EXPECT_EQ(r.size, 10u);
    EXPECT_EQ(buffer_read_fd(&r, in), 0);  // full: reads nothing
    EXPECT_EQ(r.size, 10u);
    char tmp[10];
    buffer_copy_out(&r, tmp, 4);  // held: EFGHIJ at 4..9, ending at the block's end
    ASSERT_EQ(buffer_read_fd(&r, in), 0);  // free run 0..3 in front of head
    EXPECT_EQ(r.size, 10u);
    EXPECT_EQ(r.head, 4u);
    // Wrapped content is written in two pieces, in order.
    ASSERT_EQ(buffer_write_fd(&r, out), 0);
    EXPECT_EQ(r.size, 0u);
    EXPECT_EQ(ReadFile(dir / "out"), "EFGHIJKLMN");

    // Held bytes that end at the end of the block: the free run lies in front of head.
    ASSERT_EQ(buffer_read_fd(&r, in), 0);  // OPQRSTUVWX
    buffer_copy_out(&r, tmp, 5);           // held: TUVWX at 5..9
    ASSERT_EQ(buffer_read_fd(&r, in), 0);  // YZ into 0..1, then end of file
    EXPECT_EQ(r.head, 5u);
    EXPECT_EQ(r.size, 7u);
    ASSERT_EQ(buffer_read_fd(&r, in), 0);  // at end of file: nothing changes
    EXPECT_EQ(r.size, 7u);
    EXPECT_EQ(Drain(&r), "TUVWXYZ");

    // Held bytes in the middle move to the front before the read.
    fd_t in2;
    WriteFile(dir / "in2", "0123456789");
    ASSERT_EQ(fd_open_read(dir / "in2", &in2), 0);
    buffer_copy_in(&r, "abcdef", 6);
    buffer_copy_out(&r, tmp, 2);  // held: cdef at 2..5
    ASSERT_EQ(buffer_read_fd(&r, in2), 0);
    EXPECT_EQ(r.head, 0u);
    EXPECT_EQ(Drain(&r), "cdef012345");
    fd_close(&in2);
    fd_close(&in);
    fd_close(&out);
    EXPECT_FALSE(fd_is_open(in));
    fd_close(&in);  // closing twice is harmless
}

TEST(BufferedIo, ReadExactAndWriteInOrder) {
    TempDir dir;
    std::string content = deltatest::RandomBytes(3, 20000);
    WriteFile(dir / "in", content);
    fd_t in, out;
    ASSERT_EQ(fd_open_read(dir / "in", &in), 0);
    ASSERT_EQ(fd_open_write(dir / "out", &out), 0);
    fd_bio_t bio;
    ASSERT_EQ(fd_bio_load(&bio, in, 0), 0);
    std::string got(20000 - 3, '\0');
    // More than the ring holds: the rest comes straight from the file.
    ASSERT_EQ(fd_bio_read(&bio, got.data(), 9000), 0);
    ASSERT_EQ(fd_bio_read(&bio, got.data() + 9000, got.size() - 9000), 0);
    EXPECT_EQ(got, content.substr(0, got.size()));
    char eight[8];
    EXPECT_EQ(fd_bio_read(&bio, eight, 8), -1);  // 3 bytes left

    fd_bio_t w;
    ASSERT_EQ(fd_bio_load(&w, out, 16), 0);
    ASSERT_EQ(fd_bio_write(&w, "0123456789", 10), 0);
    EXPECT_EQ(ReadFile(dir / "out"), "");  // still held
    ASSERT_EQ(fd_bio_write(&w, "abcdefghij", 10), 0);  // does not fit: held bytes go first
    ASSERT_EQ(fd_bio_write(&w, "XY", 2), 0);
    ASSERT_EQ(fd_bio_flush(&w), 0);
    EXPECT_EQ(ReadFile(dir / "out"), "0123456789abcdefghijXY");
    fd_bio_unload(&w);
    EXPECT_EQ(w.w_buffer, nullptr);
    fd_close(&in);
    fd_close(&out);
}

TEST(AppendThreads, LandAtTheEndInOrder) {
    TempDir dir;
    fd_t out;
    ASSERT_EQ(fd_open_write(dir / "out", &out), 0);
    ASSERT_EQ(fd_write(out.handle, "one,", 4), 4);
    ASSERT_EQ(::lseek(out.handle, 0, SEEK_SET), 0);  // the position does not matter
    ASSERT_EQ(fd_write(out.handle, "two,", 4), 4);
    // A large write goes to the background; a small one is done at once. Both append.
    std::string big = deltatest::RandomBytes(4, 300000);
    fd_aio_t aio;
    ASSERT_EQ(fd_aio_write(&aio, out.handle, big.data(), big.size()), 0);
    EXPECT_EQ(fd_aio_wait(&aio), int64_t(big.size()));
    EXPECT_FALSE(fd_aio_busy(&aio));
    ASSERT_EQ(fd_aio_write(&aio, out.handle, "end", 3), 0);
    EXPECT_EQ(fd_aio_wait(&aio), 3);
    fd_close(&out);
    EXPECT_EQ(ReadFile(dir / "out"), "one,two," + big + "end");
}

// Every write path on a full disk fails and says which call failed.
TEST(AppendThreads, FullDiskIsAFailure) {
    fd_t full;
    ASSERT_EQ(fd_open_write("/dev/full", &full), 0);
    std::string big(200000, 'x');
    struct Case {
        const char* name;
        std::function<bool()> fails;
        const char* line;
    } cases[] = {
        {"fd_write", [&] { return fd_write(full.handle, "abc", 3) == -1; }, "fd_aio_write: Error Code 28"},
        {"small aio", [&] { fd_aio_t a; return fd_aio_write(&a, full.handle, "abc", 3) == -1 && fd_aio_wait(&a) == -1; },
         "WriteFile: Error Code 28"},
        {"large aio", [&] { fd_aio_t a; return fd_aio_write(&a, full.handle, big.data(), big.size()) == 0 && fd_aio_wait(&a) == -1; },
         "GetOverlappedResult: Error Code 28"},
        {"ring", [&] { buffer_t r(8); buffer_copy_in(&r, "abc", 3); return buffer_write_fd(&r, full) == -1 && r.size == 3; },
         "WriteFile: Error Code 28"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        bool failed = c.fails();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(failed) << c.name;
        EXPECT_NE(err.find(c.line), std::string::npos) << c.name << ": " << err;
        EXPECT_EQ(err.rfind("xio (", 0), 0u) << c.name;
    }
    fd_close(&full);
}

TEST(Handles, FailuresAndClosedHandles) {
    TempDir dir;
    fd_t f;
    testing::internal::CaptureStderr();
    EXPECT_EQ(fd_open_read(dir / "missing", &f), -1);
    EXPECT_FALSE(fd_is_open(f));
    EXPECT_EQ(fd_open_write(dir / "no/such/dir", &f), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("CreateFile: Error Code 2\n"), std::string::npos) << err;

    testing::internal::CaptureStderr();
    EXPECT_EQ(fd_sync(f), -1);  // closed: fails quietly
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    WriteFile(dir / "f", "12345");
    ASSERT_EQ(fd_open_read(dir / "f", &f), 0);
    uint64_t size = 0;
    EXPECT_EQ(fd_stat(f, &size), 0);
    EXPECT_EQ(size, 5u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(fd_seek(f, uint64_t(1) << 63), -1);  // beyond what an offset can hold
    EXPECT_NE(testing::internal::GetCapturedStderr().find("SetFilePointer"), std::string::npos);
    EXPECT_EQ(fd_seek(f, 3), 0);
    char two[2];
    EXPECT_EQ(fd_read(f.handle, two, 2), 2);
    EXPECT_EQ(std::string(two, 2), "45");
    EXPECT_EQ(fd_read(f.handle, two, 2), 0);
    fd_close(&f);
}

}  // namespace
