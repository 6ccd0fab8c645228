// Where the notifications of a test go that sets no user-interface port of its own: a port of
// 127.0.0.1 that the test process holds bound and never listens on. Reports there are refused
// at once, and they never reach another test's user interface: the daemon's default port 1024
// is where the test of the default greeting listens while the other tests run beside it.
// quiet_ui_port.cpp points every test of a program there before it starts; the worker harness
// does so in its main.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "client/core/session/ui-ipc.h"

namespace uitest {

// The held port; the socket stays bound until the process ends.
inline int QuietUIPort() {
    static const int port = [] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("no port to hold for the notifications");
        return static_cast<int>(ntohs(a.sin_port));
    }();
    return port;
}

inline void UseQuietUIPort() { UI_IPC::SetUIPort(QuietUIPort()); }

}  // namespace uitest
