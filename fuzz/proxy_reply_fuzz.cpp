// The proxy's reply to CONNECT on arbitrary bytes, read from a socket as the open reads it:
// never a read past the buffers, never a byte taken beyond the header's empty line, and a
// status is only ever a three-digit number.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/velmproxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 32768) return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(sv[1], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    shutdown(sv[1], SHUT_WR);
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    VELMPROXY_LIMITS limits;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    VELMProxyReply reply;
    int rc = VELMProxyReadReply(sv[0], limits, reply);
    if (rc == 0) {
        if (reply.status < 0 || reply.status > 999) __builtin_trap();
        // What follows the header is still in the socket, byte for byte.
        const void* end_crlf = memmem(data, size, "\r\n\r\n", 4);
        const void* end_lf = memmem(data, size, "\n\n", 2);
        size_t header = size;
        if (end_crlf) header = static_cast<const uint8_t*>(end_crlf) - data + 4;
        if (end_lf && static_cast<size_t>(static_cast<const uint8_t*>(end_lf) - data + 2) < header)
            header = static_cast<const uint8_t*>(end_lf) - data + 2;
        uint8_t rest[32768];
        ssize_t n = recv(sv[0], rest, sizeof rest, 0);
        size_t left = n > 0 ? static_cast<size_t>(n) : 0;
        if (left != size - header || memcmp(rest, data + header, left) != 0) __builtin_trap();
    }
    close(sv[0]);
    close(sv[1]);
    return 0;
}
