// A stand-in for the user interface's notification port in the benchmarks: listens on
// 127.0.0.1, takes each connection as soon as it is queued, reads it to its end and drops it.
// It counts the connections it took and its own CPU, so that a row can leave the listener's
// share out of the process's.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

class DropListener {
public:
    DropListener() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(m_fd, 4096);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~DropListener() {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    DropListener(const DropListener&) = delete;
    DropListener& operator=(const DropListener&) = delete;

    // The connections read to their end so far.
    uint64_t Connections() const { return m_connections.load(); }
    // The listener thread's CPU in seconds, as of the last connection it finished.
    double CpuSeconds() const { return m_cpu.load(); }

    int port = 0;

private:
    void Run() {
        clockid_t clock;
        pthread_getcpuclockid(pthread_self(), &clock);
        char buf[4096];
        while (!m_stop.load()) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            while (read(c, buf, sizeof buf) > 0) {
            }
            close(c);
            timespec ts;
            clock_gettime(clock, &ts);
            m_cpu.store(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
            ++m_connections;
        }
    }

    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_connections{0};
    std::atomic<double> m_cpu{0};
    std::thread m_thread;
};
