// Throughput over 127.0.0.1, each figure measured beside its yardstick in the same run, rows
// interleaved (ours, yardstick, ours, yardstick, ...) so that the machine's drift touches both:
// - plain_channel: a plain Channel on both ends against a bare send/recv loop, 81,920-byte
//   blocks, 1 GiB per row;
// - stream_binary: a binary value sent and received by the stream encoding against the same
//   bytes moved by Write/Read on the plain channel, file to file (a page-cached sparse source,
//   a sink in /dev/shm), 512 MiB per row;
// - tls_channel: a TLS Channel sending to an OpenSSL server thread (no yardstick).
// After the rows, one line per pair kind: the ratio yardstick time / our time (1.0: as fast),
// minimum, median and maximum over the pairs.
//
// VELM_BENCH_BYTES overrides the plain size, VELM_BENCH_PAIRS the number of pairs (5). Built
// in Release and run by hand: build-release/bench/channel_bench.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "include/error-code.h"
#include "lib/channel.h"
#include "protocol/object.h"
#include "protocol/stream.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_ca.h"

namespace {

// Moves a fixed number of bytes between two threads of this process, joined by a fresh loopback
// TCP connection in each timed iteration. main registers the rows so that the two of a pair run
// one after the other, one iteration each, and a time covers connecting, the transfer and joining
// the second thread. Collector gathers the times by row name while the console table is printed,
// and PrintRatios then matches two lists by position. Except in the bare row, the threads share an
// atomic flag; a failure marks the row as skipped, and Collector leaves it out.
constexpr unsigned kBlock = 0x14000;

// An unset or empty variable gives the fallback. Anything else goes through strtoull, so a given 0
// is taken as 0 and does not fall back.
size_t EnvSize(const char* name, size_t fallback) {
    const char* s = getenv(name);
    return s && *s ? strtoull(s, nullptr, 10) : fallback;
}
size_t TotalBytes() { return EnvSize("VELM_BENCH_BYTES", size_t{1} << 30); }
// Half the plain size, because these rows also read and write a file: 1,073,741,824 bytes become
// 536,870,912. The source file is created with this length, so sender, receiver and file agree on
// it.
size_t BinaryBytes() { return TotalBytes() / 2; }

int ListenLoopback(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the address is still 0, so the kernel picks a free one; getsockname below reads
    // it back for the caller.
    bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    // From here the kernel completes connections by itself, up to the backlog, so a client may
    // connect before anyone calls accept. Link and the row functions depend on this.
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

// Two connected plain channels over 127.0.0.1 TCP.
struct Link {
    // End a is the connecting side and b the accepted one; the rows send on a and receive on b.
    Channel a{kBlock}, b{kBlock};
    Link() {
        int port;
        int l = ListenLoopback(&port);
        // Connecting and accepting on one thread does not deadlock, since the connection waits in
        // the listen queue until accept4 takes it. A row cannot run without its link, so a failure
        // ends the program.
        if (a.Open("127.0.0.1", port) != 0) abort();
        int fd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        // The accepted socket is independent of the listener, which has served its single
        // connection.
        close(l);
        if (fd < 0 || b.Open(fd, true) != 0) abort();
    }
};

// The source of the binary rows: a sparse file read once into the page cache; the sink, a
// file in memory that every row rewrites from its start.
struct Files {
    std::string source, sink;
    Files() {
        // A writable array, because mkstemp replaces the X characters in place; source takes the
        // final name afterwards.
        char name[] = "/tmp/velm-channel-bench.XXXXXX";
        int fd = mkstemp(name);
        // ftruncate sets the length without writing data. Reading the holes yields zeros, and the
        // loop below goes through the whole length until read returns 0.
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(BinaryBytes())) != 0) abort();
        std::vector<char> buf(1 << 20);
        while (read(fd, buf.data(), buf.size()) > 0) {
        }
        close(fd);
        source = name;
        // The process id keeps two runs at the same time from writing to one sink.
        sink = "/dev/shm/velm-channel-bench-sink." + std::to_string(getpid());
    }
    ~Files() {
        unlink(source.c_str());
        unlink(sink.c_str());
    }
};
Files& BenchFiles() {
    // Built on the first call, which the rows make before their timed loop, so creating and
    // reading the source is not measured. The destructor removes both files at normal program
    // exit.
    static Files files;
    return files;
}

void BM_BareSendRecv(benchmark::State& state) {
    const size_t total = TotalBytes();
    std::string block(kBlock, 'x');
    for (auto _ : state) {
        int port;
        // Listening starts before the receiver thread does, so the connect below succeeds even if
        // that thread has not reached accept yet.
        int lfd = ListenLoopback(&port);
        std::thread receiver([&] {
            int fd = accept(lfd, nullptr, nullptr);
            std::string buf(kBlock, '\0');
            size_t got = 0;
            while (got < total) {
                // recv may return less than a block, so progress is counted in bytes and not in
                // calls.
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
            // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end
            // the whole benchmark.
            ssize_t n = send(fd, block.data(), want, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        // Joining inside the timed loop makes the time run until the receiver has taken the last
        // byte, not just until the kernel has accepted it from the sender.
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
        // Written by both threads and checked in both loops, so a failure on one side also stops
        // the other at its next block.
        std::atomic<bool> ok{true};
        std::thread receiver([&] {
            Channel in(kBlock);
            if (in.Open(accept(lfd, nullptr, nullptr), true) != 0) ok = false;
            std::string buf(kBlock, '\0');
            for (size_t got = 0; got < total && ok; got += kBlock) {
                // The last block may be short, and both sides derive the same size from total: 1
                // GiB is 13,107 full blocks and one of 16,384 bytes. The counter still advances by
                // a full kBlock, which ends the loop.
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
        // Must come before the join: the receiver returns only after total bytes, so it would wait
        // for any that Write still held back.
        if (out.FlushWrite(0) != 0) ok = false;
        receiver.join();
        out.Close();
        close(lfd);
        if (!ok) state.SkipWithError("plain channel transfer failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

// A binary value from the source file into the sink by the stream encoding.
void BM_StreamBinary(benchmark::State& state) {
    Files& f = BenchFiles();
    const uint64_t total = BinaryBytes();
    for (auto _ : state) {
        // The connection is set up inside the timed loop here and in BM_ChannelBinary, so its cost
        // falls on both rows of the pair.
        Link link;
        PObject msg;
        PObject::binary_type b;
        b.path = f.source.c_str();
        b.length = total;
        msg["file"]["data"] = b;
        std::atomic<bool> ok{true};
        // Sending needs its own thread: the value is far larger than the socket buffers, so a Send
        // on this thread would block with nobody receiving.
        std::thread tx([&] {
            PStream s;
            if (s.Send(link.a, msg) != 0) ok = false;
        });
        PObject got;
        PObject::binary_type sink;
        sink.path = f.sink.c_str();  // offset 0: rewritten from its start
        // The sink sits under the same keys, file and data, as the value being sent, and has to be
        // in place before Recv.
        got["file"]["data"] = sink;
        PStream r;
        if (r.Recv(link.b, got) != 0) ok = false;
        tx.join();
        if (!ok) state.SkipWithError("stream transfer failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(total));
}

// The same bytes, file to file, by Write and Read on the plain channel.
void BM_ChannelBinary(benchmark::State& state) {
    Files& f = BenchFiles();
    const uint64_t total = BinaryBytes();
    for (auto _ : state) {
        Link link;
        std::atomic<bool> ok{true};
        std::thread tx([&] {
            int fd = open(f.source.c_str(), O_RDONLY | O_CLOEXEC);
            std::unique_ptr<char[]> buf(new char[kBlock]);
            for (uint64_t done = 0; done < total && ok;) {
                ssize_t n = read(fd, buf.get(), kBlock);
                // The test of n comes first: after a failed read, -1 cast to unsigned would ask
                // Write for 4,294,967,295 bytes. A file that ends early counts as a failure too.
                if (n <= 0 || link.a.Write(buf.get(), static_cast<unsigned>(n)) != 0) ok = false;
                done += n > 0 ? static_cast<uint64_t>(n) : 0;
            }
            if (link.a.FlushWrite(0) != 0) ok = false;
            close(fd);
        });
        int out = open(f.sink.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::unique_ptr<char[]> buf(new char[kBlock]);
        for (uint64_t done = 0; done < total && ok;) {
            // Block sizes here come from total alone and need not match the sender's, whose reads
            // may be short; the channel is read as one run of bytes.
            unsigned want = static_cast<unsigned>(std::min<uint64_t>(kBlock, total - done));
            if (link.b.Read(buf.get(), want) != 0 ||
                write(out, buf.get(), want) != static_cast<ssize_t>(want))
                ok = false;
            done += want;
        }
        close(out);
        tx.join();
        if (!ok) state.SkipWithError("channel transfer failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(total));
}

void BM_TlsChannel(benchmark::State& state) {
    const size_t total = TotalBytes();
    testsupport::TempDir dir;
    testsupport::TlsCa ca(dir.path());
    testsupport::TlsCert cert = ca.Issue("server");
    // The CA file is a setting of the class, not of one channel, and must be in place before the
    // handshake in the loop. Certificates and server context are made once, outside the timing.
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
                // SSL_read hands out at most one TLS record, up to 16,384 bytes, so a block of
                // 81,920 takes at least five calls.
                int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            // An early end or a read error only leaves the loop above; this check turns the
            // missing bytes into a failed row.
            if (got < total) ok = false;
            // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and
            // close has to follow.
            SSL_free(ssl);
            close(fd);
        });
        Channel out(kBlock);
        // TCP connects first and TLS starts on top of it. The handshake needs SSL_accept running
        // in the receiver thread at the same time.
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
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(total));
    SSL_CTX_free(sctx);
    // The setting would outlast this function and keep naming a file in this row's temporary
    // folder.
    Channel::SetCAFile("");
}

// Keeps every row's real time by name, in the order the rows ran.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // function_name is the name as registered, without the suffixes the library adds for
            // iterations and real time, so PrintRatios can look it up by the same text.
            if (!r.error_occurred) m_times[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // An unknown name yields an empty list. Inserting into a std::map leaves earlier references
    // valid, so PrintRatios can hold two results at once.
    const std::vector<double>& Times(const std::string& name) { return m_times[name]; }

private:
    std::map<std::string, std::vector<double>> m_times;
};

void PrintRatios(Collector& c, const char* kind, const std::string& ours, const std::string& peer) {
    const std::vector<double>& a = c.Times(ours);
    const std::vector<double>& b = c.Times(peer);
    std::vector<double> ratio;
    // Pairs by position up to the shorter list. With 500 ms for ours and 400 ms for the yardstick
    // the ratio is 0.8; the time unit cancels out.
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) ratio.push_back(b[i] / a[i]);
    if (ratio.empty()) {
        printf("%-14s no complete pair\n", kind);
        return;
    }
    // Sorting works on a copy, because the single ratios are printed below in the order they ran.
    std::vector<double> sorted = ratio;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    // An even count takes the mean of the middle two: 0.90, 0.94, 0.98 and 1.02 give 0.96.
    const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    printf("%-14s %zu pairs  ratio min %.3f  median %.3f  max %.3f   (", kind, n, sorted.front(),
           median, sorted.back());
    for (size_t i = 0; i < ratio.size(); ++i) printf("%s%.3f", i ? " " : "", ratio[i]);
    printf(")\n");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const size_t pairs = EnvSize("VELM_BENCH_PAIRS", 5);
    auto add = [](const char* name, void (*fn)(benchmark::State&)) {
        // One iteration per registration keeps the rows in the order registered, which is what
        // interleaves them. Real time is needed because part of the work runs on a second thread,
        // outside the main thread's CPU time.
        benchmark::RegisterBenchmark(name, fn)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    };
    for (size_t i = 0; i < pairs; ++i) {
        add("plain_channel/ours", BM_PlainChannel);
        add("plain_channel/bare_send_recv", BM_BareSendRecv);
    }
    for (size_t i = 0; i < pairs; ++i) {
        add("stream_binary/ours", BM_StreamBinary);
        add("stream_binary/plain_channel", BM_ChannelBinary);
    }
    add("tls_channel", BM_TlsChannel);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    printf("\nratio = yardstick time / our time (1.0: as fast as the yardstick)\n");
    PrintRatios(collector, "plain_channel", "plain_channel/ours", "plain_channel/bare_send_recv");
    PrintRatios(collector, "stream_binary", "stream_binary/ours", "stream_binary/plain_channel");
    benchmark::Shutdown();
    return 0;
}
