#include "lib/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// "Mmm dd hh:mm:ss [TAG] source(line): text": the shape of every log line.
bool IsLogLine(const std::string& line) {
    static const char* const kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
    if (line.size() < 16) return false;
    bool month = false;
    for (int m = 0; m < 12; ++m) month = month || line.compare(0, 3, kMonths + 3 * m, 3) == 0;
    if (!month) return false;
    const char* shape = "___ 00 00:00:00 ";
    for (size_t i = 3; i < 16; ++i) {
        bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
    }
    bool tag = false;
    for (const char* t : {"[CRIT] ", "[ERROR] ", "[WARNING] ", "[NOTE] ", "[INFO] ", "[DEBUG] "}) {
        tag = tag || line.compare(16, strlen(t), t) == 0;
    }
    if (!tag) return false;
    size_t open = line.find('(', 16), close = line.find("): ", 16);
    if (open == std::string::npos || close == std::string::npos || close <= open + 1) return false;
    for (size_t i = open + 1; i < close; ++i) {
        if (line[i] < '0' || line[i] > '9') return false;
    }
    return true;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) out.push_back(line);
    return out;
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Every test leaves the logger as a fresh process has it: standard error, default limit.
class LoggerTest : public ::testing::Test {
protected:
    void TearDown() override {
        Logger::Destroy();
        Logger::SetRotateLimitForTest(0);
    }
    std::string Log() const { return dir / "log"; }
    void StartFile(const std::string& level_text = "", int rotate_cnt = 50) {
        std::string levels;
        if (!level_text.empty()) {
            levels = dir / "levels";
            WriteFile(levels, level_text);
        }
        ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, Log().c_str(), levels.c_str(), rotate_cnt), 0);
    }
    TempDir dir;
};

TEST_F(LoggerTest, LineHasStampTagPositionAndUtf8Arguments) {
    StartFile();
    const uint64_t big = 18446744073709551615ULL;
    int line = __LINE__ + 1;
    VLOG(Logger::L_ERR, "log_test", "[ERROR] log-test(%d): size %" PRIu64 " name %s\n", big, "d\xc3\xa9j\xc3\xa0");
    std::string text = ReadFile(Log());
    std::vector<std::string> lines = Lines(text);
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_TRUE(IsLogLine(lines[0])) << lines[0];
    EXPECT_EQ(lines[0].substr(16), "[ERROR] log-test(" + std::to_string(line) +
                                       "): size 18446744073709551615 name d\xc3\xa9j\xc3\xa0");
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(LoggerTest, FileIsPrivateAndNotInheritedByChildren) {
    StartFile();
    VLOG(Logger::L_CRIT, "log_test", "[CRIT] log-test(%d): x\n");
    struct stat st;
    ASSERT_EQ(stat(Log().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Find our descriptor of the log file and check its close-on-exec flag.
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (ec || target != std::filesystem::path(Log())) continue;
        int fd = std::stoi(entry.path().filename().string());
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        ++found;
    }
    EXPECT_EQ(found, 1);
}

// Which levels of a component the level file lets through. max_level is the highest level
// written (-1: none).
TEST_F(LoggerTest, ThresholdsFromTheLevelFile) {
    struct Case {
        const char* name;
        const char* level_file;  // nullptr: no level file at all
        const char* comp;
        int max_level;
    };
    const char* good = "all_debug = 7\nnone_debug = abc\nzero_debug = 0\nerr_debug = 3\n";
    const Case cases[] = {
        {"component without an entry", good, "other_debug", 4},
        {"entry 7 writes everything", good, "all_debug", 7},
        {"entry 3", good, "err_debug", 3},
        {"entry that is not a number reads 0", good, "none_debug", -1},
        {"entry 0", good, "zero_debug", -1},
        {"names compare exactly", good, "ALL_debug", 4},
        {"invalid level file drops every entry", "all_debug = 7\nbroken line\n", "all_debug", 4},
        {"missing level file", nullptr, "all_debug", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int level = Logger::L_CRIT; level <= Logger::L_DEBUG; ++level) {
            std::string levels;
            if (c.level_file) {
                levels = dir / "levels";
                WriteFile(levels, c.level_file);
            }
            std::filesystem::remove(Log());
            ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, Log().c_str(), levels.c_str(), 50), 0);
            // The question asked before a costly argument is built answers as the write does.
            EXPECT_EQ(Logger::IsLogged(static_cast<Logger::Level>(level), c.comp),
                      level <= c.max_level)
                << "level " << level;
            Logger::LogMsg(static_cast<Logger::Level>(level), c.comp, "[NOTE] log-test(%d): m\n", 1);
            Logger::Destroy();
            EXPECT_EQ(!ReadFile(Log()).empty(), level <= c.max_level) << "level " << level;
        }
    }
}

// A line that no threshold admits costs a compare: its arguments are not even evaluated. The
// compare follows the level file, up and down again.
TEST_F(LoggerTest, LinesNoThresholdAdmitsEvaluateNothing) {
    int evaluated = 0;
    auto arg = [&evaluated] { return ++evaluated; };
    StartFile();
    VLOG(Logger::L_DEBUG, "all_debug", "[DEBUG] log-test(%d): %d\n", arg());
    VLOG(Logger::L_INFO, "all_debug", "[INFO] log-test(%d): %d\n", arg());
    EXPECT_EQ(evaluated, 0);
    VLOG(Logger::L_WARNING, "all_debug", "[WARNING] log-test(%d): %d\n", arg());
    EXPECT_EQ(evaluated, 1);
    Logger::Destroy();
    EXPECT_EQ(Lines(ReadFile(Log())).size(), 1u);

    std::filesystem::remove(Log());
    StartFile("all_debug = 7\n");
    VLOG(Logger::L_DEBUG, "all_debug", "[DEBUG] log-test(%d): %d\n", arg());
    VLOG(Logger::L_DEBUG, "other_debug", "[DEBUG] log-test(%d): %d\n", arg());
    Logger::Destroy();
    const std::vector<std::string> lines = Lines(ReadFile(Log()));
    ASSERT_EQ(lines.size(), 1u);  // the other component's threshold still holds
    EXPECT_NE(lines[0].find("[DEBUG] log-test("), std::string::npos);

    std::filesystem::remove(Log());
    StartFile();
    evaluated = 0;
    VLOG(Logger::L_DEBUG, "all_debug", "[DEBUG] log-test(%d): %d\n", arg());
    EXPECT_EQ(evaluated, 0);
    EXPECT_FALSE(Logger::IsLogged(Logger::L_DEBUG, "all_debug"));
}

// A component that remembers its threshold follows every new level file.
TEST_F(LoggerTest, RememberedThresholdFollowsTheLevelFile) {
    static const LogComponent comp("all_debug");
    struct Case {
        const char* level_file;
        int max_level;
    };
    const Case cases[] = {{"all_debug = 7\nother_debug = 3\n", 7}, {"", 4},
                          {"all_debug = 3\n", 3}, {"other_debug = 7\n", 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level_file);
        std::filesystem::remove(Log());
        StartFile(c.level_file);
        int evaluated = 0;
        for (int level = Logger::L_CRIT; level <= Logger::L_DEBUG; ++level) {
            EXPECT_EQ(comp.Admits(static_cast<Logger::Level>(level)), level <= c.max_level);
            VLOG(static_cast<Logger::Level>(level), comp, "[NOTE] log-test(%d): %d\n", ++evaluated);
        }
        Logger::Destroy();
        EXPECT_EQ(evaluated, c.max_level - Logger::L_CRIT + 1);
        EXPECT_EQ(Lines(ReadFile(Log())).size(), static_cast<size_t>(evaluated));
    }
}

TEST_F(LoggerTest, BeforeInitializeAndAfterFailureLinesGoToStandardError) {
    TempDir capture;
    std::string err_path = capture / "stderr";
    fflush(stderr);
    int saved = dup(2);
    int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, 2);
    close(fd);

    VLOG(Logger::L_WARNING, "log_test", "[WARNING] log-test(%d): early\n");
    // A log file that cannot be opened keeps the stream in force.
    int rc = Logger::Initialize(Logger::FILE_LOGGER, (dir / "missing/folder/log").c_str(), "", 50);
    VLOG(Logger::L_WARNING, "log_test", "[WARNING] log-test(%d): still here\n");
    int rc_empty = Logger::Initialize(Logger::FILE_LOGGER, "", "", 50);
    fputs("narrow\n", stderr);  // standard error stays usable for byte writes

    fflush(stderr);
    dup2(saved, 2);
    close(saved);

    EXPECT_EQ(rc, -1);
    EXPECT_EQ(rc_empty, -1);
    std::vector<std::string> lines = Lines(ReadFile(err_path));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(IsLogLine(lines[0])) << lines[0];
    EXPECT_NE(lines[0].find("early"), std::string::npos);
    EXPECT_NE(lines[1].find("still here"), std::string::npos);
    EXPECT_EQ(lines[2], "narrow");
}

// Message i of the rotation tests: "[INFO] log-test(<line>): msg <i> <padding>".
void LogNumbered(int i) {
    VLOG(Logger::L_CRIT, "log_test", "[CRIT] log-test(%d): msg %d %s\n", i,
         "padding-padding-padding-padding-padding-padding");
}

int NumberOf(const std::string& line) {
    size_t at = line.find("msg ");
    return at == std::string::npos ? -1 : std::stoi(line.substr(at + 4));
}

TEST_F(LoggerTest, RotationKeepsCrossingLineAndLeavesCountMinusOneCopies) {
    const long limit = 2000;
    Logger::SetRotateLimitForTest(limit);
    StartFile("", 50);
    const int total = 2000;  // about 100 bytes each: well over 60 rotations
    for (int i = 0; i < total; ++i) LogNumbered(i);

    for (int n = 0; n <= 48; ++n) EXPECT_TRUE(Exists(Log() + "_" + std::to_string(n))) << n;
    EXPECT_FALSE(Exists(Log() + "_49"));
    EXPECT_FALSE(Exists(Log() + "_50"));

    // Oldest to newest: _48 ... _0, then the live file. The numbers run on without a gap
    // and end with the last message.
    int expected = -1;
    for (int n = 48; n >= -1; --n) {
        std::string path = n < 0 ? Log() : Log() + "_" + std::to_string(n);
        std::string text = ReadFile(path);
        std::vector<std::string> lines = Lines(text);
        ASSERT_FALSE(lines.empty()) << path;
        for (const std::string& line : lines) {
            ASSERT_TRUE(IsLogLine(line)) << line;
            int number = NumberOf(line);
            if (expected >= 0) {
                ASSERT_EQ(number, expected) << path;
            }
            expected = number + 1;
        }
        if (n >= 0) {
            // The last line is the one that took the count past the limit.
            long size = static_cast<long>(text.size());
            EXPECT_GT(size, limit) << path;
            EXPECT_LE(size - static_cast<long>(lines.back().size() + 1), limit) << path;
        } else {
            EXPECT_LE(static_cast<long>(text.size()), limit);
        }
    }
    EXPECT_EQ(expected, total);
}

TEST_F(LoggerTest, FailedRotationKeepsLoggingToTheLiveFile) {
    Logger::SetRotateLimitForTest(300);
    // With the count 1 the live file moves straight to copy 0; a non-empty folder there makes
    // that rename fail.
    std::filesystem::create_directories(Log() + "_0/blocker");
    StartFile("", 1);
    for (int i = 0; i < 20; ++i) LogNumbered(i);
    std::vector<std::string> lines = Lines(ReadFile(Log()));
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(NumberOf(lines.back()), 19);

    // Once the obstacle is gone the next rotation succeeds: copy 0 then holds every line so
    // far, and the live file starts afresh.
    std::filesystem::remove_all(Log() + "_0");
    int next = 20;
    while (!Exists(Log() + "_0") && next < 40) LogNumbered(next++);
    ASSERT_TRUE(Exists(Log() + "_0"));
    std::vector<std::string> old = Lines(ReadFile(Log() + "_0"));
    ASSERT_EQ(old.size(), static_cast<size_t>(next));
    EXPECT_EQ(NumberOf(old.front()), 0);
    EXPECT_EQ(NumberOf(old.back()), next - 1);
    EXPECT_EQ(ReadFile(Log()), "");
    LogNumbered(next);
    ASSERT_EQ(Lines(ReadFile(Log())).size(), 1u);
}

// The cap holds whatever happens between rotations: a daemon restarted before its file
// reached the limit (each run's count alone never would), and a live file deleted meanwhile
// (the stream would write on into a file nobody sees, which no rotation would ever bound).
TEST_F(LoggerTest, CapHoldsAcrossRestartsAndADeletedLiveFile) {
    const long limit = 2000;
    Logger::SetRotateLimitForTest(limit);
    int next = 0;
    for (int run = 0; run < 6; ++run) {
        StartFile("", 3);
        for (int i = 0; i < 12; ++i) LogNumbered(next++);  // about 1,300 bytes per run
        Logger::Destroy();
        EXPECT_LE(static_cast<long>(ReadFile(Log()).size()), limit + 200) << "run " << run;
    }
    EXPECT_TRUE(Exists(Log() + "_0"));
    EXPECT_TRUE(Exists(Log() + "_1"));
    EXPECT_FALSE(Exists(Log() + "_2"));

    StartFile("", 3);
    ASSERT_EQ(unlink(Log().c_str()), 0);
    for (int i = 0; i < 40; ++i) LogNumbered(next++);
    ASSERT_TRUE(Exists(Log()));
    std::vector<std::string> lines = Lines(ReadFile(Log()));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(NumberOf(lines.back()), next - 1);
    EXPECT_LE(static_cast<long>(ReadFile(Log()).size()), limit + 200);
    EXPECT_FALSE(Exists(Log() + "_2"));
}

TEST_F(LoggerTest, DestroyReturnsToStandardErrorAndRotateNeedsAFile) {
    StartFile();
    Logger::Destroy();
    EXPECT_EQ(Logger::Rotate(), -1);
    EXPECT_FALSE(Exists(Log() + "_0"));
    VLOG(Logger::L_CRIT, "log_test", "[CRIT] log-test(%d): not in the file\n");
    EXPECT_EQ(ReadFile(Log()), "");
}

// Several threads log across many rotations: every line arrives once and whole.
TEST(LoggerThreads, ConcurrentWritersAcrossRotations) {
    TempDir dir;
    const std::string log = dir / "log";
    Logger::SetRotateLimitForTest(8192);
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, log.c_str(), "", 1000), 0);
    const int threads = 8, per_thread = 1000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t] {
            for (int i = 0; i < per_thread; ++i) {
                VLOG(Logger::L_ERR, "log_test", "[ERROR] log-test(%d): t%d n%d %s\n", t, i,
                     "0123456789012345678901234567890123456789");
            }
        });
    }
    for (auto& th : pool) th.join();
    Logger::Destroy();
    Logger::SetRotateLimitForTest(0);

    const std::string tail = " 0123456789012345678901234567890123456789";
    std::set<std::pair<int, int>> seen;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        ++files;
        for (const std::string& line : Lines(ReadFile(entry.path().string()))) {
            int t = -1, n = -1, used = 0;
            ASSERT_TRUE(IsLogLine(line)) << line;
            ASSERT_EQ(sscanf(line.c_str() + 16, "[ERROR] log-test(%*d): t%d n%d%n", &t, &n, &used), 2) << line;
            ASSERT_EQ(line.substr(16 + used), tail) << line;
            EXPECT_TRUE(seen.insert({t, n}).second) << line;
        }
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(threads * per_thread));
    EXPECT_GT(files, 20);  // the writers really crossed rotations
}

}  // namespace
