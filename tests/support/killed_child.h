// Test helper: runs a piece of work in a forked child and kills it with SIGKILL at a chosen
// moment, collecting what the child reported on the way (crash-safety tests: whatever the
// moment of death, the files it wrote must stay sound).
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

struct KilledChild {
    std::string reported;  // every byte the child wrote to its report descriptor
    bool killed = false;   // false when the child ended by itself (or could not be started)
    int status = 0;        // waitpid's status
};

namespace killed_child_detail {

// Forks a child that runs body(write end) and exits with 0 should body return; the parent
// keeps the read end in read_fd. -1 when no child could be started.
inline pid_t Spawn(const std::function<void(int report_fd)>& body, int& read_fd) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        close(fds[0]);
        body(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    read_fd = fds[0];
    return pid;
}

// Kills and reaps the child, then collects the rest of its report.
inline void Reap(pid_t pid, int read_fd, KilledChild& out) {
    kill(pid, SIGKILL);
    waitpid(pid, &out.status, 0);
    out.killed = WIFSIGNALED(out.status) && WTERMSIG(out.status) == SIGKILL;
    char buf[256];
    ssize_t n;
    while ((n = read(read_fd, buf, sizeof buf)) > 0) out.reported.append(buf, static_cast<size_t>(n));
    close(read_fd);
}

}  // namespace killed_child_detail

// The child runs body(report_fd) and exits with 0 should body return; the parent waits
// `delay`, kills it and reaps it. The child must not touch what the parent holds open.
inline KilledChild RunAndKill(const std::function<void(int report_fd)>& body,
                              std::chrono::microseconds delay) {
    KilledChild out;
    int read_fd = -1;
    const pid_t pid = killed_child_detail::Spawn(body, read_fd);
    if (pid < 0) return out;
    std::this_thread::sleep_for(delay);
    killed_child_detail::Reap(pid, read_fd, out);
    return out;
}

// The same, but the child is killed as soon as what it reported so far satisfies `ready`
// (or at the deadline, whichever comes first): a moment chosen by the child's progress, not
// by the clock.
inline KilledChild RunAndKillWhen(const std::function<void(int report_fd)>& body,
                                  const std::function<bool(const std::string&)>& ready,
                                  std::chrono::milliseconds deadline) {
    KilledChild out;
    int read_fd = -1;
    const pid_t pid = killed_child_detail::Spawn(body, read_fd);
    if (pid < 0) return out;
    const auto end = std::chrono::steady_clock::now() + deadline;
    char buf[256];
    while (!ready(out.reported)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p = {read_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = read(read_fd, buf, sizeof buf);
        if (n <= 0) break;
        out.reported.append(buf, static_cast<size_t>(n));
    }
    killed_child_detail::Reap(pid, read_fd, out);
    return out;
}

}  // namespace testsupport
