#include "lib/log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "include/config.h"

namespace {

const long kDefaultRotateLimit = 1048576;
const int kDefaultThreshold = Logger::L_WARNING;

// The level file's thresholds by component. A set is never changed once published: Initialize
// publishes a new one and keeps the old (a writer may still be reading it), so that a line is
// measured against its component's threshold without the lock.
using Thresholds = std::map<ustring, int>;
std::atomic<const Thresholds*> g_thresholds{nullptr};  // null: no entries

// The logger's whole state. It lives on the heap and is never freed, so that objects whose
// constructors or destructors run before or after this unit's (static objects of other
// units) can still log.
struct LogState {
    std::mutex log_lock;
    std::vector<std::unique_ptr<Thresholds>> published;  // every set g_thresholds has named
    Logger::Type log_type = Logger::STDOUT_LOGGER;
    FILE* log_fp = stderr;
    long log_size = -1;  // bytes since the file was opened or rotated; -1: not counting
    int rotate_cnt = 50;
    ustring log_path;
    long rotate_limit = kDefaultRotateLimit;
};

LogState& State() {
    static LogState* state = new LogState;
    return *state;
}

bool IsStdStream(FILE* fp) { return fp == stdin || fp == stdout || fp == stderr; }

void CloseOwnStream(LogState& st) {
    if (st.log_fp && !IsStdStream(st.log_fp)) fclose(st.log_fp);
    st.log_fp = nullptr;
}

// Opens path for appending, close-on-exec (child processes never inherit the log file),
// creating it with mode 0600; *size := the bytes it holds already.
FILE* OpenLogFile(const ustring& path, long* size) {
    int fd = open(path.c_str_utf8(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat st;
    *size = fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<long>(st.st_size) : 0;
    FILE* fp = fdopen(fd, "a");
    if (!fp) close(fd);
    return fp;
}

std::string CopyName(const ustring& path, int n) {
    return std::string(path.c_str_utf8()) + "_" + std::to_string(n);
}

// "%b %d %H:%M:%S " in the C locale, whatever locale the process has selected.
int FormatStamp(char* buf, size_t size) {
    static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(nullptr);
    struct tm tm;
    if (!localtime_r(&now, &tm)) {
        buf[0] = '\0';
        return 0;
    }
    return snprintf(buf, size, "%s %02d %02d:%02d:%02d ", kMonths[tm.tm_mon % 12], tm.tm_mday,
                    tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The body of Rotate; the caller holds log_lock. Plain rename/unlink only: the file-system
// layer logs its failures, which would deadlock on log_lock. On success log_size counts what
// the new live file holds.
int RotateLocked(LogState& st) {
    if (st.log_type != Logger::FILE_LOGGER || st.log_path.empty() || !st.log_fp) return -1;
    const int n = st.rotate_cnt;
    for (int i = n - 2; i >= 0; --i) {
        rename(CopyName(st.log_path, i).c_str(), CopyName(st.log_path, i + 1).c_str());
    }
    unlink(CopyName(st.log_path, n - 1).c_str());

    // The live stream stays open until its successor exists: a failed rename or a failed
    // reopen must not end logging for good.
    const std::string live = st.log_path.c_str_utf8();
    const std::string copy0 = CopyName(st.log_path, 0);
    long size = 0;
    if (rename(live.c_str(), copy0.c_str()) != 0) {
        // The live file was deleted or moved away: the stream writes where nobody sees it and
        // no rotation would ever bound it. Start a new live file at the path.
        if (errno != ENOENT) return -1;  // the live file stays in use
        FILE* fresh = OpenLogFile(st.log_path, &size);
        if (!fresh) return -1;
        CloseOwnStream(st);
        st.log_fp = fresh;
        st.log_size = size;
        return 0;
    }
    FILE* fresh = OpenLogFile(st.log_path, &size);
    if (!fresh) {
        // Put the file back where it was, so the stream in use is the live file again.
        rename(copy0.c_str(), live.c_str());
        return -1;
    }
    CloseOwnStream(st);
    st.log_fp = fresh;
    st.log_size = size;
    return 0;
}

// Whether the output is open; the caller holds log_lock.
bool OutputOpen(const LogState& st) {
    return st.log_type == Logger::SYSLOG_LOGGER || st.log_fp != nullptr;
}

}  // namespace

int Logger::ThresholdOf(const ustring& comp) {
    const Thresholds* t = g_thresholds.load(std::memory_order_acquire);
    if (!t) return kDefaultThreshold;
    auto it = t->find(comp);
    return it == t->end() ? kDefaultThreshold : it->second;
}

namespace {

// Whether the component's threshold admits the level; no lock.
bool LevelAdmits(Logger::Level level, const ustring& comp) {
    return Logger::MayLog(level) && static_cast<int>(level) <= Logger::ThresholdOf(comp);
}

}  // namespace

int Logger::Initialize(Type type, const ustring& log_path, const ustring& level_path,
                       int rotate_cnt) {
    LogState& st = State();
    std::lock_guard<std::mutex> guard(st.log_lock);

    // The level map is exactly what the level file gives: a missing or invalid file gives
    // no entries, so every component falls back to the default threshold.
    auto thresholds = std::make_unique<Thresholds>();
    if (!level_path.empty()) {
        Config levels;
        levels.read(level_path);
        for (auto& [key, value] : levels.store) (*thresholds)[key] = levels.get_int(key);
    }
    int max_threshold = kDefaultThreshold;
    for (const auto& entry : *thresholds) max_threshold = std::max(max_threshold, entry.second);
    g_thresholds.store(thresholds.get(), std::memory_order_release);
    st.published.push_back(std::move(thresholds));
    s_max_threshold.store(max_threshold, std::memory_order_relaxed);
    s_generation.fetch_add(1, std::memory_order_release);

    st.log_type = type;
    if (type == SYSLOG_LOGGER || type == STDOUT_LOGGER || type == STDERR_LOGGER) {
        CloseOwnStream(st);
        st.log_fp = type == SYSLOG_LOGGER ? nullptr : type == STDOUT_LOGGER ? stdout : stderr;
        st.log_path.clear();
        st.log_size = -1;
        return 0;
    }

    if (log_path.empty()) return -1;
    long size = 0;
    FILE* fp = OpenLogFile(log_path, &size);
    if (!fp) return -1;  // the previous stream stays in use
    CloseOwnStream(st);
    st.log_fp = fp;
    // What the file holds from earlier runs counts: a daemon restarted before each rotation
    // would otherwise grow its live file without end.
    st.log_size = size;
    st.log_path = log_path;
    st.rotate_cnt = rotate_cnt;
    return 0;
}

void Logger::LogMsg(Level level, const ustring& comp, const char* fmt, ...) {
    if (!MayLog(level)) return;
    va_list args;
    va_start(args, fmt);
    LogMsg2(level, comp, fmt, args);
    va_end(args);
}

bool Logger::IsLogged(Level level, const ustring& comp) {
    if (!LevelAdmits(level, comp)) return false;
    LogState& st = State();
    std::lock_guard<std::mutex> guard(st.log_lock);
    return OutputOpen(st);
}

void Logger::LogMsg2(Level level, const ustring& comp, const char* fmt, va_list args) {
    if (!LevelAdmits(level, comp)) return;
    LogState& st = State();
    std::lock_guard<std::mutex> guard(st.log_lock);
    if (!OutputOpen(st)) return;

    long count = 0;
    if ((st.log_type == STDOUT_LOGGER || st.log_type == STDERR_LOGGER ||
         st.log_type == FILE_LOGGER) &&
        st.log_fp) {
        char stamp[64];
        FormatStamp(stamp, sizeof stamp);
        int a = fputs(stamp, st.log_fp) >= 0 ? static_cast<int>(strlen(stamp)) : -1;
        int b = vfprintf(st.log_fp, fmt, args);
        fflush(st.log_fp);
        count = (a < 0 || b < 0) ? -1 : static_cast<long>(a) + b;
    } else {
        vfprintf(stderr, fmt, args);
        count = 0;
    }

    if (st.log_type == FILE_LOGGER && st.log_size >= 0 && count >= 0) {
        st.log_size += count;
        if (st.log_size > st.rotate_limit && RotateLocked(st) != 0) st.log_size = 0;
    }
}

int Logger::Rotate() {
    LogState& st = State();
    std::lock_guard<std::mutex> guard(st.log_lock);
    return RotateLocked(st);
}

void Logger::Destroy() {
    LogState& st = State();
    std::lock_guard<std::mutex> guard(st.log_lock);
    if (st.log_type != FILE_LOGGER) return;
    CloseOwnStream(st);
    st.log_type = STDOUT_LOGGER;
    st.log_fp = stderr;
    st.log_size = -1;
    st.log_path.clear();
}

void Logger::SetRotateLimitForTest(long bytes) {
    LogState& st = State();
    std::lock_guard<std::mutex> guard(st.log_lock);
    st.rotate_limit = bytes > 0 ? bytes : kDefaultRotateLimit;
}

void LogMSG_c(int level, const char* comp, const char* fmt, va_list args) {
    if (!Logger::MayLog(static_cast<Logger::Level>(level))) return;
    Logger::LogMsg2(static_cast<Logger::Level>(level), ustring(comp ? comp : ""), fmt, args);
}
