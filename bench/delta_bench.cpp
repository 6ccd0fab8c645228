// The delta engine beside rdiff on the same 256 MiB files in the page cache: signature, delta of
// an identical, an edited and an unrelated file, patch; MD4 beside `openssl speed`; and the
// memory a loaded signature costs per block. Run by hand:
//   build/bench/delta_bench [--benchmark_filter=...]
// Files go to $VELM_BENCH_DIR (default /tmp/velm-delta-bench) and are reused between runs.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "rsapi-cpp/api.h"

namespace {

constexpr size_t kSize = 256u << 20;

std::string Dir() {
    const char* d = std::getenv("VELM_BENCH_DIR");
    return d != nullptr ? d : "/tmp/velm-delta-bench";
}
std::string P(const std::string& name) { return Dir() + "/" + name; }

bool Exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

std::string Random(uint64_t seed, size_t n) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t v = rng();
        std::memcpy(&s[i], &v, 8);
    }
    return s;
}

void Write(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

void Run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
}

// basis, edited (a few bytes changed, inserted or deleted every 4 MiB), unrelated, the basis's
// signature, the edited file's delta; then everything read once into the page cache.
void Prepare() {
    static bool done = false;
    if (done) return;
    done = true;
    ::mkdir(Dir().c_str(), 0700);
    if (!Exists(P("delta.edited"))) {
        std::string basis = Random(1, kSize);
        Write(P("basis"), basis);
        std::string edited;
        edited.reserve(kSize + 4096);
        std::mt19937_64 rng(7);
        for (size_t at = 0; at < kSize; at += 4u << 20) {
            std::string piece = basis.substr(at, 4u << 20);
            size_t where = rng() % (piece.size() - 100);
            switch ((at >> 22) % 3) {
            case 0: piece[where] ^= 0x55; break;
            case 1: piece.insert(where, "inserted bytes"); break;
            default: piece.erase(where, 37); break;
            }
            edited += piece;
        }
        Write(P("edited"), edited);
        Write(P("unrelated"), Random(2, kSize));
        SimpleFileReader s;
        s.setFile(P("basis").c_str());
        s.setSignature(P("basis.sig").c_str(), 2048, 8);
        s.readFile();
        SimpleFileReader d;
        d.setFile(P("edited").c_str());
        d.setDelta(P("delta.edited").c_str(), P("basis.sig").c_str());
        d.readFile();
    }
    Run("cat " + P("basis") + " " + P("edited") + " " + P("unrelated") + " " + P("basis.sig") + " " +
        P("delta.edited") + " >/dev/null");
}

void Finish(benchmark::State& state) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void BM_Signature_Ours(benchmark::State& state) {
    Prepare();
    for (auto _ : state) {
        SimpleFileReader r;
        r.setFile(P("basis").c_str());
        r.setSignature(P("out.sig").c_str(), 2048, 8);
        if (r.readFile() != 0) state.SkipWithError("readFile failed");
    }
    Finish(state);
}
void BM_Signature_Rdiff(benchmark::State& state) {
    Prepare();
    for (auto _ : state) Run("rdiff -f -H md4 -R rollsum -b 2048 -S 8 signature " + P("basis") + " " + P("out.rsig"));
    Finish(state);
}

void DeltaOurs(benchmark::State& state, const char* input) {
    Prepare();
    for (auto _ : state) {
        SimpleFileReader r;
        r.setFile(P(input).c_str());
        r.setDelta(P("out.delta").c_str(), P("basis.sig").c_str());
        if (r.readFile() != 0) state.SkipWithError("readFile failed");
    }
    Finish(state);
}
void DeltaRdiff(benchmark::State& state, const char* input) {
    Prepare();
    for (auto _ : state) Run("rdiff -f delta " + P("basis.sig") + " " + P(input) + " " + P("out.rdelta"));
    Finish(state);
}
void BM_DeltaIdentical_Ours(benchmark::State& s) { DeltaOurs(s, "basis"); }
void BM_DeltaIdentical_Rdiff(benchmark::State& s) { DeltaRdiff(s, "basis"); }
void BM_DeltaEdited_Ours(benchmark::State& s) { DeltaOurs(s, "edited"); }
void BM_DeltaEdited_Rdiff(benchmark::State& s) { DeltaRdiff(s, "edited"); }
void BM_DeltaUnrelated_Ours(benchmark::State& s) { DeltaOurs(s, "unrelated"); }
void BM_DeltaUnrelated_Rdiff(benchmark::State& s) { DeltaRdiff(s, "unrelated"); }

void BM_Patch_Ours(benchmark::State& state) {
    Prepare();
    for (auto _ : state) {
        DeltaFileReader r;
        r.setFile(P("delta.edited").c_str(), P("basis").c_str());
        r.setNewFile(P("out.new").c_str());
        if (r.readFile() != 0) state.SkipWithError("readFile failed");
    }
    Finish(state);
}
void BM_Patch_Rdiff(benchmark::State& state) {
    Prepare();
    for (auto _ : state) Run("rdiff -f patch " + P("basis") + " " + P("delta.edited") + " " + P("out.rnew"));
    Finish(state);
}

// MD4 over memory in 1 MiB pieces, the way the hash handler sees the stream.
void BM_Md4_Ours(benchmark::State& state) {
    static const std::string data = Random(3, 64u << 20);
    uint8_t digest[16];
    for (auto _ : state) {
        MD4Context c;
        md4_init(&c);
        for (size_t at = 0; at < data.size(); at += 1u << 20) md4_update(&c, data.data() + at, 1u << 20);
        md4_final(&c, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// `openssl speed` on 16 KiB blocks; MD4 needs the legacy provider in OpenSSL 3.
void BM_Md4_OpensslSpeed(benchmark::State& state) {
    double bytes_per_second = 0;
    for (auto _ : state) {
        FILE* p = ::popen("openssl speed -provider legacy -provider default -seconds 2 -bytes 16384 -evp md4 2>/dev/null", "r");
        char line[512];
        while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) {
            double k;
            if (std::sscanf(line, "md4 %lfk", &k) == 1) bytes_per_second = k * 1000;
        }
        if (p != nullptr) ::pclose(p);
    }
    state.counters["openssl_MB_per_s"] = bytes_per_second / 1e6;
}

// What a loaded 256 MiB signature costs per block: records, lookup table and pre-filter.
void BM_SignatureMemoryPerBlock(benchmark::State& state) {
    Prepare();
    double per_block = 0;
    for (auto _ : state) {
        DeltaHandler d(P("out.delta").c_str(), P("basis.sig").c_str());
        if (d.begin() != 0) state.SkipWithError("begin failed");
        size_t bytes = d.sig_body.capacity() + d.sig_stat.capacity() * sizeof(DeltaBlock) +
                       d.filter.capacity() * sizeof(uint64_t);
        per_block = double(bytes) / double(d.sig_block_count);
        d.end();
    }
    state.counters["bytes_per_block"] = per_block;
}

#define ROW(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)
ROW(BM_Signature_Ours);
ROW(BM_Signature_Rdiff);
ROW(BM_DeltaIdentical_Ours);
ROW(BM_DeltaIdentical_Rdiff);
ROW(BM_DeltaEdited_Ours);
ROW(BM_DeltaEdited_Rdiff);
ROW(BM_DeltaUnrelated_Ours);
ROW(BM_DeltaUnrelated_Rdiff);
ROW(BM_Patch_Ours);
ROW(BM_Patch_Rdiff);
BENCHMARK(BM_Md4_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_Md4_OpensslSpeed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SignatureMemoryPerBlock)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
