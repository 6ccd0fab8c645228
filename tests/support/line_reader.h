// Test helper: reads a child process's output (or any descriptor) line by line, each read with
// a deadline, so that a peer that never answers fails the test instead of hanging it.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace testsupport {

// The next line from fd without its line feed, taking it from `buffered` (bytes read earlier
// and not yet returned) first; "" when no whole line came before the deadline or at the end.
inline std::string ReadLineWithDeadline(int fd, std::string& buffered, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        size_t lf = buffered.find('\n');
        if (lf != std::string::npos) {
            std::string line = buffered.substr(0, lf);
            buffered.erase(0, lf + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return "";
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;  // time-out or EINTR
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return "";
        buffered.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace testsupport
