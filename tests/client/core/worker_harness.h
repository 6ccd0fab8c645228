// The worker harness (tests/client/core/worker_harness.cpp) as a child process of a test:
// started with its root folder and options, driven by command lines, killed with SIGKILL
// where a test needs the state a crash leaves. See the harness's file comment for the
// commands and the folders below the root.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/platform/peer_fixtures.h"

namespace wtest {

class Harness : public peerfix::Process {
public:
    // Waits for its "ready" line (ready() false when another line or none came).
    explicit Harness(const std::string& root, const std::vector<std::string>& options = {})
        : peerfix::Process(Argv(root, options), root + "/harness.stderr"),
          m_stderr(root + "/harness.stderr") {
        m_first = ReadLine(30000);
        m_ready = m_first == "ready";
    }
    bool ready() const { return m_ready; }
    // What came instead of "ready", and the end of the harness's standard error.
    std::string why() const {
        std::string err;
        try {
            err = testsupport::ReadFile(m_stderr);
        } catch (const std::exception&) {
        }
        if (err.size() > 4000) err = err.substr(err.size() - 4000);
        return "first line: '" + m_first + "'; standard error:\n" + err;
    }
    // The answer line of one command.
    std::string Command(const std::string& line, int timeout_ms = 15000) {
        if (!WriteLine(line)) return "";
        return ReadLine(timeout_ms);
    }
    // Kills the process at once, as a crash or power cut would, and reaps it.
    void Kill() {
        if (pid() > 0) kill(pid(), SIGKILL);
        Stop(0);
    }

private:
    static std::vector<std::string> Argv(const std::string& root,
                                         const std::vector<std::string>& options) {
        // This build's own harness, never another build's: a sanitizer build must run its
        // crash tests sanitized. Without it the test fails here, saying where it looked.
        const std::string harness = testsupport::BuildDir() + "/tests/worker_harness";
        if (access(harness.c_str(), X_OK) != 0) {
            ADD_FAILURE() << "no worker harness of this build at " << harness
                          << " (build the worker_harness target)";
        }
        std::vector<std::string> argv = {harness, "--root", root};
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }
    std::string m_stderr;
    std::string m_first;
    bool m_ready = false;
};

}  // namespace wtest
