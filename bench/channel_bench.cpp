// 1 GiB over 127.0.0.1: a bare send/recv loop, a plain Channel on both ends, and a TLS
// Channel sending to an OpenSSL server thread, all with 81,920-byte blocks.
// VELM_BENCH_BYTES overrides the size (bytes) for a quick run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "include/error-code.h"
#include "lib/channel.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_ca.h"

namespace {

constexpr unsigned kBlock = 0x14000;

size_t TotalBytes() {
    const char* s = getenv("VELM_BENCH_BYTES");
    return s && *s ? strtoull(s, nullptr, 10) : (size_t{1} << 30);
}

int ListenLoopback(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    listen(fd, 4);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

int ConnectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

void BM_BareSendRecv(benchmark::State& state) {
    const size_t total = TotalBytes();
    std::string block(kBlock, 'x');
    for (auto _ : state) {
        int port;
        int lfd = ListenLoopback(&port);
        std::thread receiver([&] {
            int fd = accept(lfd, nullptr, nullptr);
            std::string buf(kBlock, '\0');
            size_t got = 0;
            while (got < total) {
                ssize_t n = recv(fd, buf.data(), buf.size(), 0);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            close(fd);
        });
        int fd = ConnectLoopback(port);
        size_t sent = 0;
        while (sent < total) {
            size_t want = std::min<size_t>(kBlock, total - sent);
            ssize_t n = send(fd, block.data(), want, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        receiver.join();
        close(fd);
        close(lfd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

void BM_PlainChannel(benchmark::State& state) {
    const size_t total = TotalBytes();
    std::string block(kBlock, 'x');
    for (auto _ : state) {
        int port;
        int lfd = ListenLoopback(&port);
        std::atomic<bool> ok{true};
        std::thread receiver([&] {
            Channel in(kBlock);
            if (in.Open(accept(lfd, nullptr, nullptr), true) != 0) ok = false;
            std::string buf(kBlock, '\0');
            for (size_t got = 0; got < total && ok; got += kBlock) {
                unsigned want = static_cast<unsigned>(std::min<size_t>(kBlock, total - got));
                if (in.Read(buf.data(), want) != 0) ok = false;
            }
        });
        Channel out(kBlock);
        if (out.Open("127.0.0.1", port) != 0) ok = false;
        for (size_t sent = 0; sent < total && ok; sent += kBlock) {
            unsigned want = static_cast<unsigned>(std::min<size_t>(kBlock, total - sent));
            if (out.Write(block.data(), want) != 0) ok = false;
        }
        if (out.FlushWrite(0) != 0) ok = false;
        receiver.join();
        out.Close();
        close(lfd);
        if (!ok) state.SkipWithError("plain channel transfer failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

void BM_TlsChannel(benchmark::State& state) {
    const size_t total = TotalBytes();
    testsupport::TempDir dir;
    testsupport::TlsCa ca(dir.path());
    testsupport::TlsCert cert = ca.Issue("server");
    Channel::SetCAFile(ca.ca_cert());
    SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(sctx, cert.cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(sctx, cert.key.c_str(), SSL_FILETYPE_PEM);
    std::string block(kBlock, 'x');
    for (auto _ : state) {
        int port;
        int lfd = ListenLoopback(&port);
        std::atomic<bool> ok{true};
        std::thread receiver([&] {
            int fd = accept(lfd, nullptr, nullptr);
            SSL* ssl = SSL_new(sctx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) != 1) ok = false;
            std::string buf(kBlock, '\0');
            size_t got = 0;
            while (ok && got < total) {
                int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            if (got < total) ok = false;
            SSL_free(ssl);
            close(fd);
        });
        Channel out(kBlock);
        if (out.Open("127.0.0.1", port) != 0 || out.ConvertToSSLChannel(false) != 0) ok = false;
        for (size_t sent = 0; sent < total && ok; sent += kBlock) {
            unsigned want = static_cast<unsigned>(std::min<size_t>(kBlock, total - sent));
            if (out.Write(block.data(), want) != 0) ok = false;
        }
        if (ok && out.FlushWrite(0) != 0) ok = false;
        receiver.join();
        out.Close();
        close(lfd);
        if (!ok) state.SkipWithError("TLS channel transfer failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    SSL_CTX_free(sctx);
    Channel::SetCAFile("");
}

BENCHMARK(BM_BareSendRecv)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainChannel)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TlsChannel)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
