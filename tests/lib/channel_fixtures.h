// Shared fixtures of the channel tests: a Channel with its rings and time-outs in reach, a
// transport that accepts only a few bytes per send, loopback listeners, socket peers, child
// processes with a line-reading deadline, and the descriptor count of this process.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "include/error-code.h"
#include "lib/channel.h"
#include "tests/support/line_reader.h"
#include "tests/support/temp_dir.h"

namespace channeltest {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A Channel whose protected state the tests read, with a seam that makes the transport
// accept at most `send_limit` bytes per send (0 = no limit), so that partial sends and
// wrapped rings happen on demand.
class TestChannel : public Channel {
public:
    explicit TestChannel(unsigned cap) : Channel(cap) {}
    size_t wh() const { return w_head; }
    size_t ws() const { return w_size; }
    size_t rh() const { return r_head; }
    size_t rs() const { return r_size; }
    bool ssl() const { return m_isSSL; }
    int fd() const { return GetFd(); }
    void SetWait(long ms) { m_timeout = {ms / 1000, (ms % 1000) * 1000}; }

    static inline unsigned send_limit = 0;
    void LimitSends(unsigned limit) {
        send_limit = limit;
        m_ops.write = [](void* ctx, const void* buf, unsigned len, const timeval& t) {
            if (send_limit && len > send_limit) len = send_limit;
            return Channel::WriteFd(static_cast<int*>(ctx), buf, len, t);
        };
    }
};

inline int CountFds() { return testsupport::OpenFdCount(); }

// A connected AF_UNIX stream pair: [0] for the channel, [1] for the test's peer, which
// blocks with a receive time-out so that a missing byte fails the test instead of hanging.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) ADD_FAILURE() << "socketpair";
        // Room for a whole ring in flight, so one thread can flush before the peer reads.
        int big = 1 << 20;
        setsockopt(fd[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        setsockopt(fd[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        timeval tv{5, 0};
        setsockopt(fd[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd[1], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    ~SocketPair() {
        // fd[0] belongs to the channel once adopted; the test releases it before.
        if (fd[0] >= 0) close(fd[0]);
        if (fd[1] >= 0) close(fd[1]);
    }
    int TakeChannelEnd() {
        int f = fd[0];
        fd[0] = -1;
        return f;
    }
    void ClosePeer() {
        close(fd[1]);
        fd[1] = -1;
    }
};

// Bytes the peer can read without waiting.
inline size_t Available(int fd) {
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_PEEK);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

inline bool RecvAll(int fd, std::string* out, size_t n) {
    out->resize(n);
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd, out->data() + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

inline bool SendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t r = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (r <= 0) return false;
        sent += static_cast<size_t>(r);
    }
    return true;
}

// A TCP listener on 127.0.0.1 with a kernel-chosen port.
struct Listener {
    int fd = -1;
    int port = 0;
    explicit Listener(int backlog = 8) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, backlog) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ADD_FAILURE() << "listener";
        }
        port = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd >= 0) close(fd);
    }
    // Accepts one connection within the deadline; -1 when none came.
    int Accept(int timeout_ms = 5000) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return -1;
        return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// A child process whose standard output the test reads line by line, each read with a
// deadline. Killed and reaped when the object dies.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            dup2(p[1], 1);
            int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, 0);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(p[1]);
        m_out = p[0];
    }
    ~Child() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) close(m_out);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line without its newline; "" when none came before the deadline or at EOF.
    std::string ReadLine(int timeout_ms = 10000) {
        return testsupport::ReadLineWithDeadline(m_out, m_buf, timeout_ms);
    }
    // The first line that starts with prefix, with the prefix cut off.
    std::string WaitFor(const std::string& prefix, int timeout_ms = 10000) {
        Clock::time_point start = Clock::now();
        while (SecondsSince(start) * 1000 < timeout_ms) {
            std::string line = ReadLine(timeout_ms);
            if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
            if (line.empty() && !Alive()) return "";
        }
        return "";
    }
    bool Alive() { return m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_buf;
};

// The byte at position i of the test streams: not periodic at any ring size used here.
inline char PatternByte(size_t i, unsigned seed = 0) {
    return static_cast<char>((i * 31 + (i >> 8) * 7 + seed) & 0xff);
}
inline std::string Pattern(size_t from, size_t n, unsigned seed = 0) {
    std::string s(n, '\0');
    for (size_t k = 0; k < n; ++k) s[k] = PatternByte(from + k, seed);
    return s;
}

}  // namespace channeltest
