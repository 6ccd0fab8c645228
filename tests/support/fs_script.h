// Test helpers for the folder-watching tests: a bash script run by real processes (coreutils,
// tar) against a synchronised folder $R and a folder outside it $O, the kernel's own count of
// an inotify instance's watches, find's count of folders, and inotifywait as a witness of the
// kernel's events. Header-only; shared by tests/platform and tests/client/linux.
#pragma once

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace fsscript {

// Single-quotes `s` for the shell.
inline std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// Runs `script` with bash, R and O exported; its exit status (0 when everything ran).
inline int RunScript(const std::string& script, const std::string& r, const std::string& o) {
    if (script.empty()) return 0;
    std::string cmd = "R=" + Quote(r) + " O=" + Quote(o) + " bash -e -c " + Quote(script);
    return testsupport::RunCommand(cmd + " 2>&1");
}

// The watches the kernel lists for one inotify descriptor of this process.
inline int FdinfoWatchCount(int fd) {
    std::ifstream f("/proc/self/fdinfo/" + std::to_string(fd));
    std::string line;
    int n = 0;
    while (std::getline(f, line)) {
        if (line.rfind("inotify wd:", 0) == 0) ++n;
    }
    return n;
}

// The number of folders `find -type d` counts under root (root included), optionally leaving
// out the subtrees find's -path pattern names.
inline int FindDirCount(const std::string& root, const std::string& prune = "") {
    std::string out;
    std::string cmd = "find " + Quote(root);
    if (!prune.empty()) cmd += " -path " + Quote(prune) + " -prune -o";
    cmd += " -type d -print | wc -l";
    testsupport::RunCommand(cmd, &out);
    return std::stoi(out);
}

inline int MaxQueuedEvents() {
    std::ifstream f("/proc/sys/fs/inotify/max_queued_events");
    int n = 0;
    f >> n;
    return n;
}

// inotifywait -m -r on a folder, recording "EVENTS|path" lines until stopped.
class Witness {
public:
    explicit Witness(const std::string& root, const std::string& work_dir)
        : m_out(work_dir + "/witness.out"), m_err(work_dir + "/witness.err") {
        m_pid = fork();
        if (m_pid < 0) throw std::runtime_error("fork failed");
        if (m_pid == 0) {
            std::string cmd = "exec inotifywait -m -r --format '%e|%w%f' " + Quote(root) + " >" +
                              Quote(m_out) + " 2>" + Quote(m_err);
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // It says so on standard error once every watch is in place.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream e(m_err);
            std::stringstream ss;
            ss << e.rdbuf();
            if (ss.str().find("Watches established") != std::string::npos) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        Stop();
        throw std::runtime_error("inotifywait did not start");
    }
    ~Witness() { Stop(); }
    Witness(const Witness&) = delete;
    Witness& operator=(const Witness&) = delete;

    // The lines recorded so far.
    std::vector<std::string> Lines() const {
        std::ifstream f(m_out);
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(f, line)) lines.push_back(line);
        return lines;
    }

    void Stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
    }

private:
    std::string m_out;
    std::string m_err;
    pid_t m_pid = -1;
};

}  // namespace fsscript
