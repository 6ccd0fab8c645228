// Building a 1 MiB path one byte at a time and searching it, ustring beside std::string doing
// the same work. Capacity growth decides the build (exact-size growth would be quadratic); the
// searches are byte scans over the whole text.
#include "ustring/ustring.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr size_t kPathBytes = 1 << 20;
const char kSegment[] = "/folder-name";  // 12 bytes per component
const char kNeedle[] = "/needle.txt";

template <typename S>
S BuildPath() {
    S path;
    for (size_t i = 0; path.size() < kPathBytes - sizeof kNeedle; ++i) {
        path += kSegment[i % (sizeof kSegment - 1)];
    }
    for (const char* p = kNeedle; *p; ++p) path += *p;
    return path;
}

template <typename S>
void Search(const S& path) {
    benchmark::DoNotOptimize(path.find(kNeedle));
    benchmark::DoNotOptimize(path.rfind("/folder"));
    benchmark::DoNotOptimize(path.find_first_of(".", 0));
    benchmark::DoNotOptimize(path.find_last_not_of("/folder-nam"));
}

template <typename S>
void BM_BuildAndSearch(benchmark::State& state) {
    for (auto _ : state) {
        S path = BuildPath<S>();
        Search(path);
        benchmark::DoNotOptimize(path);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPathBytes);
}

template <typename S>
void BM_Build(benchmark::State& state) {
    for (auto _ : state) {
        S path = BuildPath<S>();
        benchmark::DoNotOptimize(path);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPathBytes);
}

template <typename S>
void BM_Search(benchmark::State& state) {
    const S path = BuildPath<S>();
    for (auto _ : state) Search(path);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPathBytes);
}

BENCHMARK(BM_BuildAndSearch<ustring>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildAndSearch<std::string>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Build<ustring>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Build<std::string>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Search<ustring>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Search<std::string>)->Unit(benchmark::kMicrosecond);

}  // namespace
