#include "include/error-code.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

struct Case {
    int code;
    const char* text;
};

TEST(ErrorCode, TextsByMagnitude) {
    const Case cases[] = {
        {0, "Successful"},
        {-1, "Interrupted"},
        {-19, "no permission "},
        {-23, "file locked or no permission"},
        {5, "Protocal error"},
        {-24, "Unknown error"},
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
