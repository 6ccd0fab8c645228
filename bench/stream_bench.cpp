// Stream encoding costs: encode and decode of a 10,000-entry change list (entries per
// second), and a 1 GiB binary value through a channel over 127.0.0.1 beside the bare channel
// copy of the same bytes in the same run. Both copies read the same sparse file and write
// the same file in /dev/shm (the stream takes regular files only), so the difference is the
// stream's own work.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/channel.h"
#include "protocol/object.h"
#include "protocol/stream.h"

namespace {

constexpr int kEntries = 10000;
constexpr uint64_t kBinaryBytes = 1ull << 30;
constexpr unsigned kChunk = 81920;

PObject ChangeList() {
    PObject list;
    list["_action"] = "pull_event";
    list["session"] = "0123456789abcdef";
    PObject::vector& events = list["events"].asArray();
    for (int i = 0; i < kEntries; ++i) {
        PObject e;
        e["path"] = ("/Documents/projects/folder-" + std::to_string(i % 97) + "/file-" +
                     std::to_string(i) + ".txt")
                        .c_str();
        e["sync_id"] = static_cast<uint64_t>(1000000 + i);
        e["size"] = static_cast<uint64_t>(i * 37);
        e["mtime"] = static_cast<uint64_t>(1700000000 + i);
        e["hash"] = "0123456789abcdef0123456789abcdef";
        e["is_dir"] = false;
        e["type"] = "modify";
        events.push_back(e);
    }
    return list;
}

// Two connected channels over 127.0.0.1 TCP.
struct Link {
    Channel a{0x14000}, b{0x14000};
    Link() {
        int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(l, 1) != 0 ||
            getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            abort();
        if (a.Open("127.0.0.1", ntohs(addr.sin_port)) != 0) abort();
        int fd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        close(l);
        if (fd < 0 || b.Open(fd, true) != 0) abort();
    }
};

// The two file names live in plain arrays: the exit handlers that remove the files run after
// static strings are destroyed, so they must not read one.
char g_sparse_name[] = "/tmp/velm-stream-bench.XXXXXX";
char g_sink_name[64];

std::string SparseFile() {
    static const bool made = [] {
        int fd = mkstemp(g_sparse_name);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(kBinaryBytes)) != 0) abort();
        close(fd);
        std::atexit([] { unlink(g_sparse_name); });
        // Read it once, so that neither copy pays for filling the page cache.
        fd = open(g_sparse_name, O_RDONLY | O_CLOEXEC);
        std::vector<char> buf(1 << 20);
        while (read(fd, buf.data(), buf.size()) > 0) {
        }
        close(fd);
        return true;
    }();
    (void)made;
    return g_sparse_name;
}

// Where both binary copies write, rewritten from its start by every run.
std::string SinkFile() {
    static const bool made = [] {
        snprintf(g_sink_name, sizeof g_sink_name, "/dev/shm/velm-stream-bench-sink.%d",
                 static_cast<int>(getpid()));
        std::atexit([] { unlink(g_sink_name); });
        return true;
    }();
    (void)made;
    return g_sink_name;
}

void BM_EncodeChangeList(benchmark::State& state) {
    PObject list = ChangeList();
    Link link;
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        std::vector<char> buf(kChunk);
        unsigned total = 0;
        while (!stop.load()) {
            if (link.b.Read(buf.data(), 1, total) != 0) break;
        }
    });
    PStream stream;
    for (auto _ : state) {
        if (stream.Send(link.a, list) != 0) state.SkipWithError("send failed");
    }
    stop = true;
    link.a.Close();
    drain.join();
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_EncodeChangeList)->Unit(benchmark::kMillisecond);

void BM_DecodeChangeList(benchmark::State& state) {
    PObject list = ChangeList();
    Link link;
    std::atomic<bool> stop{false};
    std::thread feed([&] {
        PStream sender;
        while (!stop.load()) {
            if (sender.Send(link.a, list) != 0) break;
        }
    });
    PStream stream;
    for (auto _ : state) {
        PObject got;
        if (stream.Recv(link.b, got) != 0) state.SkipWithError("recv failed");
        benchmark::DoNotOptimize(got);
    }
    stop = true;
    // Take what the feeder still sends until it sees the end.
    link.b.Close();
    feed.join();
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_DecodeChangeList)->Unit(benchmark::kMillisecond);

void BM_BinaryThroughStream(benchmark::State& state) {
    std::string src = SparseFile();
    for (auto _ : state) {
        Link link;
        PObject msg;
        PObject::binary_type b;
        b.path = src.c_str();
        b.length = kBinaryBytes;
        msg["file"]["data"] = b;
        std::thread tx([&] {
            PStream s;
            if (s.Send(link.a, msg) != 0) abort();
        });
        PObject got;
        PObject::binary_type sink;
        sink.path = SinkFile().c_str();
        got["file"]["data"] = sink;
        PStream r;
        if (r.Recv(link.b, got) != 0) state.SkipWithError("recv failed");
        tx.join();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBinaryBytes));
}
BENCHMARK(BM_BinaryThroughStream)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_BinaryBareChannel(benchmark::State& state) {
    std::string src = SparseFile();
    for (auto _ : state) {
        Link link;
        std::thread tx([&] {
            int fd = open(src.c_str(), O_RDONLY | O_CLOEXEC);
            std::unique_ptr<char[]> buf(new char[kChunk]);
            for (uint64_t done = 0; done < kBinaryBytes;) {
                ssize_t n = read(fd, buf.get(), kChunk);
                if (n <= 0 || link.a.Write(buf.get(), static_cast<unsigned>(n)) != 0) abort();
                done += static_cast<uint64_t>(n);
            }
            if (link.a.FlushWrite(0) != 0) abort();
            close(fd);
        });
        int out = open(SinkFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::unique_ptr<char[]> buf(new char[kChunk]);
        for (uint64_t done = 0; done < kBinaryBytes;) {
            unsigned want = static_cast<unsigned>(std::min<uint64_t>(kChunk, kBinaryBytes - done));
            if (link.b.Read(buf.get(), want) != 0) state.SkipWithError("read failed");
            if (write(out, buf.get(), want) != static_cast<ssize_t>(want)) abort();
            done += want;
        }
        close(out);
        tx.join();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBinaryBytes));
}
BENCHMARK(BM_BinaryBareChannel)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
