// The user-interface listener (tests/peers/ui_listener.py) as a child process, and what the
// Python stream codec says the listener's line for a given map must be, so that a report is
// judged by an independent decoder and encoder, never by our own.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/lib/channel_fixtures.h"
#include "tests/support/temp_dir.h"

namespace uitest {

class UIListener {
public:
    // mode: "accept", "slow" or "never" (see the listener's own description); backlog: the
    // listen queue's length (-1: the listener's default).
    explicit UIListener(const std::string& mode = "accept", double delay = 0.5, int backlog = -1)
        : m_child(Args(mode, delay, backlog)) {
        std::string first = m_child.ReadLine(20000);
        const std::string key = "{\"port\": ";
        if (first.compare(0, key.size(), key) != 0) {
            ADD_FAILURE() << "listener said: " << first;
            return;
        }
        port = std::stoi(first.substr(key.size()));
    }

    // The report of the next connection, "" when none came before the deadline.
    std::string Next(int timeout_ms = 5000) { return m_child.ReadLine(timeout_ms); }

    int port = -1;

private:
    static std::vector<std::string> Args(const std::string& mode, double delay, int backlog) {
        std::vector<std::string> args = {"env", "PYTHONPATH=" + testsupport::SourceDir() + "/tests",
                                         testsupport::Python(), "-m", "peers.ui_listener", "--mode",
                                         mode, "--delay", std::to_string(delay)};
        if (backlog >= 0) {
            args.push_back("--backlog");
            args.push_back(std::to_string(backlog));
        }
        return args;
    }

    channeltest::Child m_child;
};

// For each map (JSON text), the line the listener prints for a connection that carried
// exactly that map: the map as Python reads it back and its bytes as peers.pstream.encode
// writes them.
inline std::vector<std::string> ExpectedLines(const std::vector<std::string>& maps) {
    testsupport::TempDir dir;
    std::string input;
    for (const std::string& m : maps) input += m + "\n";
    testsupport::WriteFile(dir / "maps", input);
    const std::string script =
        "import json, sys\n"
        "from peers import pstream\n"
        "for line in open(sys.argv[1]):\n"
        "    m = json.loads(line)\n"
        "    print(json.dumps({'map': m, 'raw': pstream.encode(m).hex()}, sort_keys=True))\n";
    testsupport::WriteFile(dir / "expect.py", script);
    std::string out;
    int rc = testsupport::RunCommand("PYTHONPATH='" + testsupport::SourceDir() + "/tests' '" +
                                         testsupport::Python() + "' '" + (dir / "expect.py") +
                                         "' '" + (dir / "maps") + "'",
                                     &out);
    EXPECT_EQ(rc, 0) << out;
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t lf = out.find('\n', start);
        if (lf == std::string::npos) lf = out.size();
        lines.push_back(out.substr(start, lf - start));
        start = lf + 1;
    }
    EXPECT_EQ(lines.size(), maps.size()) << out;
    return lines;
}

}  // namespace uitest
