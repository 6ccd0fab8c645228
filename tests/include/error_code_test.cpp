/*
 * Pins the numeric value and the exact text of the error codes, since callers may depend on both.
 * The first test walks a table in numeric order and checks each constant and its string through
 * GetErrorString. The second passes raw numbers, showing that the lookup ignores the sign and that
 * magnitudes past the table fall back to one text. Texts are compared byte for byte, so even a
 * trailing space counts.
 */
#include "include/error-code.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

struct Case {
    int code;
    const char* text;
};

TEST(ErrorCode, EveryCodeHasItsText) {
    const Case cases[] = {
        {ERR_OK, "Successful"},
        {ERR_INT, "Interrupted"},
        {ERR_IO, "I/O error"},
        {ERR_SYS, "System error"},
        {ERR_INVAL, "Invalid argument"},
        {ERR_PROTO, "Protocal error"},
        {ERR_AUTH, "Authentication failure"},
        {ERR_SERVER, "Server error"},
        {ERR_CONFLICT, "Event conflict"},
        {ERR_TIMEOUT, "Connection timeout"},
        {ERR_VERSION, "Incompatible version"},
        {ERR_NOENT, "No such entry"},
        {ERR_USER, "Invalid username"},
        {ERR_PASSWORD, "Password and username not matched"},
        {ERR_NAXDISABLE, "NAX disabled"},
        {ERR_QUOTA, "User quota not enough"},
        {ERR_DISKFULL, "Disk is full"},
        {ERR_SYNCFOLDER_MISS, "Sync Folder is miss"},
        {ERR_VIEW, "View missing/invalid"},
        {ERR_PERMISS, "no permission "},
        {ERR_VIEW_PATH, "pull event by path, but the path is missing"},
        {ERR_CH_CONNECTION_ABORT, "connection about by setting flag"},
        {ERR_LOCAL_DISKFULL, "Local Disk is full"},
        {ERR_LOCKED_FILE, "file locked or no permission"},
        {ERR_MAX, "Unknown error"},
    };
    // Row order is part of the check: the expected value drops by one per row, so ERR_OK is 0,
    // ERR_PROTO in the sixth row is -5 and ERR_MAX is -24. A new code needs its row at its numeric
    // place.
    int expected_value = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(c.code, expected_value--) << c.text;  // the numbers are part of the interface
        EXPECT_EQ(std::string(GetErrorString(c.code)), c.text) << "code " << c.code;
    }
}

TEST(ErrorCode, TextsByMagnitudeAndBeyondTheTable) {
    // 5 gives the text of ERR_PROTO, which is -5. 23 is the last magnitude with a text of its own
    // and 24 the first without. INT_MIN has its own row because its magnitude does not fit in an
    // int.
    const Case cases[] = {
        {5, "Protocal error"},
        {23, "file locked or no permission"},
        {-100, "Unknown error"},
        {24, "Unknown error"},
        {INT_MIN, "Unknown error"},
        {INT_MAX, "Unknown error"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::string(GetErrorString(c.code)), c.text) << "code " << c.code;
    }
}

}  // namespace
