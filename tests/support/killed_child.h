// Test helper: runs a piece of work in a forked child and kills it with SIGKILL at a chosen
// moment, collecting what the child reported on the way (crash-safety tests: whatever the
// moment of death, the files it wrote must stay sound).
#pragma once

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

// The child runs body(report_fd) and exits with 0 should body return; the parent waits
// `delay`, kills it and reaps it. The child must not touch what the parent holds open.
inline KilledChild RunAndKill(const std::function<void(int report_fd)>& body,
                              std::chrono::microseconds delay) {
    KilledChild out;
    int fds[2];
    if (pipe(fds) != 0) return out;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return out;
    }
    if (pid == 0) {
        close(fds[0]);
        body(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    std::this_thread::sleep_for(delay);
    kill(pid, SIGKILL);
    waitpid(pid, &out.status, 0);
    out.killed = WIFSIGNALED(out.status) && WTERMSIG(out.status) == SIGKILL;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.reported.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    return out;
}

}  // namespace testsupport
