// The process-wide logger: every component writes through one static call with a level, a
// component name (the key of the log level file) and a narrow UTF-8 printf format that
// begins with the level tag and the source position, e.g.
//     VLOG(Logger::L_ERR, "event_db_debug", "[ERROR] event-db(%d): sqlite3_exec: [%d] %s\n",
//          rc, sqlite3_errmsg(db));
// VLOG passes __LINE__ as the first argument, so the format's "(%d)" is the source line.
// Thread-safe: every write and every rotation runs under one mutex (log_lock), the check for an
// open stream included, so lines of different threads never interleave and a rotation never
// runs beside a write. log_lock is a leaf lock: nothing that logs is called under it.
// A message that its component's threshold does not admit takes no lock and is not formatted;
// one above every threshold in force (the default's and each component's) costs one compare:
// VLOG evaluates neither the component nor the arguments then.
//
// Output: before Initialize, and after Destroy, messages go to standard error with time
// stamps. The file logger appends to a file opened close-on-exec and created with mode 0600,
// counts the bytes it holds (those from earlier runs included) and, once the count passes
// 1,048,576, moves the file to copy 0 ("<path>_0", the newest) after shifting the older copies
// up by one; with the rotation count N, copies 0 to N - 2 remain. The message that crossed the
// limit stays in the old file. A rotation that fails keeps the live file in use, so logging goes
// on; a live file deleted or moved away meanwhile is started anew at its path.
//
// Line: "Dec 07 14:03:09 " (C-locale month names, local time) followed by the message.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>

#include "ustring/ustring.h"

class Logger {
public:
    enum Type { SYSLOG_LOGGER = 0, STDOUT_LOGGER = 1, STDERR_LOGGER = 2, FILE_LOGGER = 3 };
    enum Level {
        L_EMERG = 0,
        L_ALERT = 1,
        L_CRIT = 2,
        L_ERR = 3,
        L_WARNING = 4,
        L_NOTICE = 5,
        L_INFO = 6,
        L_DEBUG = 7,
    };

    // Reads the level file (when level_path is not empty) and selects the output.
    // 0 on success, -1 on failure (the previous stream stays in use).
    static int Initialize(Type type, const ustring& log_path, const ustring& level_path,
                          int rotate_cnt);

    // Writes one message when the component's threshold admits the level; never fails
    // towards the caller.
    static void LogMsg(Level level, const ustring& comp, const char* fmt, ...)
        __attribute__((format(printf, 3, 4)));
    static void LogMsg2(Level level, const ustring& comp, const char* fmt, va_list args)
        __attribute__((format(printf, 3, 0)));

    // Whether a message of this level and component would be written now; lets a caller skip
    // building an argument that costs more than the line (an event's text form on a hot path).
    static bool IsLogged(Level level, const ustring& comp);
    // False when no component's threshold admits the level: the message would not be written.
    // Lock-free; true says only that the level may be written for some component.
    static bool MayLog(Level level) {
        return static_cast<int>(level) <= s_max_threshold.load(std::memory_order_relaxed);
    }

    // Rotates the file logger's file now (the write path rotates by itself). 0, or -1 when
    // no file logger is in force or the live file could not be moved or reopened.
    static int Rotate();

    // Closes the file logger and returns to console output.
    static void Destroy();

    // Test seam: the byte count past which the file logger rotates (1,048,576 by default).
    static void SetRotateLimitForTest(long bytes);

    // The component's threshold in the set in force; no lock.
    static int ThresholdOf(const ustring& comp);

private:
    friend class LogComponent;

    // The highest threshold in force (the default's, L_WARNING, until a level file says more);
    // written by Initialize under the logger's lock.
    static inline std::atomic<int> s_max_threshold{L_WARNING};
    // Counts the threshold sets Initialize has put in force (after publishing each).
    static inline std::atomic<uint32_t> s_generation{1};
};

// A component name that lives as long as the process (a static), with its threshold
// remembered for as long as the thresholds in force stay: a line of it that its threshold does
// not admit costs a compare, not a look-up. VLOG takes one wherever it takes a name.
class LogComponent {
public:
    explicit LogComponent(const char* name) : m_name(name) {}
    LogComponent(const LogComponent&) = delete;
    LogComponent& operator=(const LogComponent&) = delete;
    operator const ustring&() const { return m_name; }

    bool Admits(Logger::Level level) const {
        const uint64_t cached = m_cached.load(std::memory_order_relaxed);
        const uint32_t generation = Logger::s_generation.load(std::memory_order_acquire);
        int threshold;
        if (static_cast<uint32_t>(cached >> 32) == generation) {
            threshold = static_cast<int32_t>(static_cast<uint32_t>(cached));
        } else {
            threshold = Logger::ThresholdOf(m_name);
            const uint64_t fresh =
                static_cast<uint64_t>(generation) << 32 | static_cast<uint32_t>(threshold);
            m_cached.store(fresh, std::memory_order_relaxed);
        }
        return static_cast<int>(level) <= threshold;
    }

private:
    const ustring m_name;
    mutable std::atomic<uint64_t> m_cached{0};  // generation << 32 | threshold; 0: none yet
};

// VLOG's early test beside Logger::MayLog: a LogComponent answers from its cache; any other
// name is looked up by the logger itself.
inline bool VlogAdmits(Logger::Level level, const LogComponent& comp) { return comp.Admits(level); }
template <class T>
inline bool VlogAdmits(Logger::Level, const T&) {
    return true;
}

extern "C++" void LogMSG_c(int level, const char* comp, const char* fmt, va_list args)
    __attribute__((format(printf, 3, 0)));

#define VLOG(level, comp, fmt, ...)                                                       \
    do {                                                                                  \
        if (::Logger::MayLog((level)) && ::VlogAdmits((level), (comp)))                   \
            ::Logger::LogMsg((level), (comp), (fmt), __LINE__ __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)
