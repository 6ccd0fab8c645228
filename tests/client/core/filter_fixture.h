// Test helpers for the filter database, reconciliation and resume queue: the sqlite3 shell as
// an outside reader of the database file, and a log file whose lines a test can look at.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lib/log.h"
#include "tests/support/temp_dir.h"

namespace fdbtest {

// Runs `sql` through the sqlite3 shell on `db` (read-only unless write is set) and gives its
// output, "|"-separated columns and one line per row. The SQL goes through a file, so that
// quotes need no shell escaping. A lock that the code under test still holds is waited for
// (up to 5 s), as another reader of the file would.
inline std::string Cli(const std::string& db, const std::string& sql, bool write = false) {
    testsupport::TempDir dir;
    std::string script = dir / "q.sql";
    testsupport::WriteFile(script, sql + "\n");
    std::string out;
    int rc = testsupport::RunCommand(
        "sqlite3 -batch -cmd '.timeout 5000' " + std::string(write ? "" : "-readonly ") + "'" + db +
            "' < '" + script + "' 2>&1",
        &out);
    EXPECT_EQ(rc, 0) << sql << "\n" << out;
    return out;
}

// Sends the given components' lines, down to DEBUG, to a log file for the test's life.
class LogCapture {
public:
    explicit LogCapture(const std::string& components) {
        std::string levels = m_dir / "levels";
        std::string text;
        size_t pos = 0;
        while (pos <= components.size()) {
            size_t comma = components.find(',', pos);
            if (comma == std::string::npos) comma = components.size();
            text += components.substr(pos, comma - pos) + " = 7\n";
            pos = comma + 1;
        }
        testsupport::WriteFile(levels, text);
        EXPECT_EQ(Logger::Initialize(Logger::FILE_LOGGER, ustring(m_dir / "log"), ustring(levels), 5), 0);
    }
    // Back to standard error with the default thresholds.
    ~LogCapture() {
        Logger::Destroy();
        Logger::Initialize(Logger::STDERR_LOGGER, ustring(), ustring(), 0);
    }
    std::string Text() const { return testsupport::ReadFile(m_dir / "log"); }
    bool Has(const std::string& piece) const { return Text().find(piece) != std::string::npos; }

private:
    testsupport::TempDir m_dir;
};

}  // namespace fdbtest
