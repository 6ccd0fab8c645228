// Linked into the test programs whose code sends notifications (tests/CMakeLists.txt): every
// test starts with them going to the held port; a fixture that listens sets its own port.
#include <gtest/gtest.h>

#include "tests/client/core/quiet_ui_port.h"

namespace {

class QuietUIPortListener : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { uitest::UseQuietUIPort(); }
};

const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new QuietUIPortListener);
    return true;
}();

}  // namespace
