// The daemon's one result code for its own operations (channels, request header, section
// protocol, sync engine) and the texts that log lines print for them.
// The stream encoding and the delta engine keep result codes of their own; callers map them.
// The user interface's notifications carry these numbers, so the values never change.
#pragma once

#include <cstddef>

enum {
    ERR_OK = 0,
    ERR_INT = -1,
    ERR_IO = -2,
    ERR_SYS = -3,
    ERR_INVAL = -4,
    ERR_PROTO = -5,
    ERR_AUTH = -6,
    ERR_SERVER = -7,
    ERR_CONFLICT = -8,
    ERR_TIMEOUT = -9,
    ERR_VERSION = -10,
    ERR_NOENT = -11,
    ERR_USER = -12,
    ERR_PASSWORD = -13,
    ERR_NAXDISABLE = -14,
    ERR_QUOTA = -15,
    ERR_DISKFULL = -16,
    ERR_SYNCFOLDER_MISS = -17,
    ERR_VIEW = -18,
    ERR_PERMISS = -19,
    ERR_VIEW_PATH = -20,
    ERR_CH_CONNECTION_ABORT = -21,
    ERR_LOCAL_DISKFULL = -22,
    ERR_LOCKED_FILE = -23,
    ERR_MAX = -24,
};

typedef int ErrorCode;

namespace error_code_detail {
// Indexed by the magnitude of the code; the trailing blank of "no permission " is the
// system's own text.
inline constexpr const char* kErrorTexts[] = {
    "Successful",
    "Interrupted",
    "I/O error",
    "System error",
    "Invalid argument",
    "Protocal error",
    "Authentication failure",
    "Server error",
    "Event conflict",
    "Connection timeout",
    "Incompatible version",
    "No such entry",
    "Invalid username",
    "Password and username not matched",
    "NAX disabled",
    "User quota not enough",
    "Disk is full",
    "Sync Folder is miss",
    "View missing/invalid",
    "no permission ",
    "pull event by path, but the path is missing",
    "connection about by setting flag",
    "Local Disk is full",
    "file locked or no permission",
};
static_assert(sizeof(kErrorTexts) / sizeof(kErrorTexts[0]) == static_cast<size_t>(-ERR_MAX),
              "every ErrorCode has a text");
}  // namespace error_code_detail

// The text of the code with the magnitude of err (5 reads as -5); "Unknown error" beyond
// the table. The result is a static UTF-8 string, meant as a log argument.
static inline const char* GetErrorString(int err) {
    long long magnitude = err < 0 ? -static_cast<long long>(err) : err;
    if (magnitude >= -static_cast<long long>(ERR_MAX)) return "Unknown error";
    return error_code_detail::kErrorTexts[magnitude];
}
