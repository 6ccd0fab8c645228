// The delta engine beside rdiff on the same 256 MiB files, as a user would compare them: every
// row runs interleaved (ours, rdiff, ours, rdiff, ...) for a number of pairs, and reports the
// ratios rdiff time / our time as min, median and max. Each row is measured twice: our pass in
// this process, and our pass as a whole process (bench/deltatool) beside the rdiff process; in
// both, rdiff runs as the command a user types. Rows: signature; delta of an identical, an
// edited and an unrelated file; patch; the sync engine's two passes, upload preparation (hash,
// new signature and delta in one pass; rdiff: signature, delta and `openssl dgst -md4`) and
// download (patch, hash and signature; rdiff: patch, signature and `openssl dgst -md4`); and
// MD4, where both sides are OpenSSL, so that row only shows what our wrapper and reads cost.
// Outputs are removed before each run and the folder's file system synced, outside the timing.
// Last, what a loaded signature costs in memory per block.
//
// Run by hand from a Release build:
//   build/bench/delta_bench [--pairs N] [--mib N] [--rows a,b,...] FOLDER...
// One table per folder (say one on ext4 and one on tmpfs); inputs are made there once, reused
// by later runs, and read once into the page cache before the rows.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "rsapi-cpp/api.h"

extern char** environ;

namespace {

std::string g_tool;  // path of deltatool, beside this program
size_t g_size = 256u << 20;

std::string Random(uint64_t seed, size_t n) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t v = rng();
        std::memcpy(&s[i], &v, 8);
    }
    return s;
}

bool Exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

void Write(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

// Runs one command (no shell) with its output discarded; false when it fails.
bool Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool Spawn(const std::vector<std::vector<std::string>>& commands) {
    for (const auto& c : commands)
        if (!Spawn(c)) return false;
    return true;
}

std::vector<std::string> RdiffSig(const std::string& in, const std::string& out) {
    return {"rdiff", "-f", "-H", "md4", "-R", "rollsum", "-b", "2048", "-S", "8", "signature", in, out};
}
std::vector<std::string> OpensslMd4(const std::string& in) {
    return {"openssl", "dgst", "-md4", "-provider", "legacy", "-provider", "default", in};
}

// One row: our pass in this process, the same pass as a deltatool process, and rdiff's.
struct Row {
    std::string name;
    std::function<bool()> ours;
    std::vector<std::string> tool_args;
    std::vector<std::vector<std::string>> rdiff;
    std::vector<std::string> outputs;
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

class Bench {
public:
    explicit Bench(std::string dir) : m_dir(std::move(dir)) {}

    std::string P(const std::string& name) const { return m_dir + "/" + name; }

    // basis; edited (a few bytes changed, inserted or deleted every 4 MiB); unrelated; the
    // basis's signature; rdiff's delta of the edited file, which the patch rows apply.
    bool Prepare() {
        ::mkdir(m_dir.c_str(), 0700);
        const std::string stamp = P("inputs-" + std::to_string(g_size));
        if (!Exists(stamp)) {
            std::string basis = Random(1, g_size);
            Write(P("basis"), basis);
            std::string edited;
            edited.reserve(g_size + 4096);
            std::mt19937_64 rng(7);
            for (size_t at = 0; at < g_size; at += 4u << 20) {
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
            Write(P("unrelated"), Random(2, g_size));
            if (!Spawn(RdiffSig(P("basis"), P("basis.sig"))) ||
                !Spawn({"rdiff", "-f", "delta", P("basis.sig"), P("edited"), P("edited.delta")}))
                return false;
            Write(stamp, "");
        }
        for (const char* f : {"basis", "edited", "unrelated", "basis.sig", "edited.delta"}) {
            std::ifstream in(P(f), std::ios::binary);
            static char buf[1 << 20];
            while (in.read(buf, sizeof buf) || in.gcount() > 0) {
            }
        }
        return true;
    }

    std::vector<Row> Rows() const {
        std::vector<Row> rows;
        auto sig_row = [&] {
            Row r{"signature", nullptr, {"signature", P("basis"), P("out.sig")}, {RdiffSig(P("basis"), P("out.sig"))},
                  {P("out.sig")}};
            r.ours = [this] {
                SimpleFileReader s;
                s.setFile(P("basis"));
                s.setSignature(P("out.sig"), 2048, 8);
                return s.readFile() == 0;
            };
            return r;
        };
        rows.push_back(sig_row());
        for (const char* input : {"basis", "edited", "unrelated"}) {
            std::string in = P(input);
            Row r{std::string("delta ") + (std::strcmp(input, "basis") == 0 ? "identical" : input), nullptr,
                  {"delta", P("basis.sig"), in, P("out.delta")},
                  {{"rdiff", "-f", "delta", P("basis.sig"), in, P("out.delta")}},
                  {P("out.delta")}};
            r.ours = [this, in] {
                SimpleFileReader s;
                s.setFile(in);
                s.setDelta(P("out.delta"), P("basis.sig"));
                return s.readFile() == 0;
            };
            rows.push_back(r);
        }
        {
            Row r{"patch", nullptr, {"patch", P("basis"), P("edited.delta"), P("out.new")},
                  {{"rdiff", "-f", "patch", P("basis"), P("edited.delta"), P("out.new")}},
                  {P("out.new")}};
            r.ours = [this] {
                DeltaFileReader d;
                d.setFile(P("edited.delta"), P("basis"));
                d.setNewFile(P("out.new"));
                return d.readFile() == 0;
            };
            rows.push_back(r);
        }
        {
            Row r{"upload pass", nullptr, {"upload", P("basis.sig"), P("edited"), P("out.delta"), P("out.sig")},
                  {RdiffSig(P("edited"), P("out.sig")),
                   {"rdiff", "-f", "delta", P("basis.sig"), P("edited"), P("out.delta")},
                   OpensslMd4(P("edited"))},
                  {P("out.delta"), P("out.sig")}};
            r.ours = [this] {
                SimpleFileReader s;
                s.setFile(P("edited"));
                ustring hash;
                s.setHashString(hash);
                s.setSignature(P("out.sig"), 2048, 8);
                s.setDelta(P("out.delta"), P("basis.sig"));
                return s.readFile() == 0;
            };
            rows.push_back(r);
        }
        {
            Row r{"download pass", nullptr, {"download", P("basis"), P("edited.delta"), P("out.new"), P("out.sig")},
                  {{"rdiff", "-f", "patch", P("basis"), P("edited.delta"), P("out.new")},
                   RdiffSig(P("out.new"), P("out.sig")),
                   OpensslMd4(P("out.new"))},
                  {P("out.new"), P("out.sig")}};
            r.ours = [this] {
                DeltaFileReader d;
                d.setFile(P("edited.delta"), P("basis"));
                d.setNewFile(P("out.new"));
                ustring hash;
                d.setHashString(hash);
                d.setSignature(P("out.sig"), 2048, 8);
                return d.readFile() == 0;
            };
            rows.push_back(r);
        }
        {
            Row r{"MD4 (OpenSSL both sides)", nullptr, {"hash", P("basis")}, {OpensslMd4(P("basis"))}, {}};
            r.ours = [this] {
                SimpleFileReader s;
                s.setFile(P("basis"));
                ustring hash;
                s.setHashString(hash);
                return s.readFile() == 0;
            };
            rows.push_back(r);
        }
        return rows;
    }

    // Removes the outputs and syncs the file system, so that no run inherits another's dirty
    // pages; then times one run.
    double Time(const Row& row, const std::function<bool()>& run) const {
        for (const std::string& o : row.outputs) ::unlink(o.c_str());
        int d = ::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY);
        if (d >= 0) {
            ::syncfs(d);
            ::close(d);
        }
        auto start = std::chrono::steady_clock::now();
        if (!run()) {
            std::fprintf(stderr, "%s: a run failed\n", row.name.c_str());
            std::exit(1);
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

private:
    std::string m_dir;
};

std::string FsType(const std::string& dir) {
    std::string out;
    if (FILE* p = ::popen(("stat -f -c %T '" + dir + "' 2>/dev/null").c_str(), "r")) {
        char line[128];
        if (std::fgets(line, sizeof line, p) != nullptr) out = line;
        ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    if (out == "ext2/ext3") out = "ext4 family";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int pairs = 5;
    std::vector<std::string> dirs, only;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--pairs" && i + 1 < argc) {
            pairs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--mib" && i + 1 < argc) {
            g_size = size_t(std::max(1, std::atoi(argv[++i]))) << 20;
        } else if (a == "--rows" && i + 1 < argc) {
            std::string list = argv[++i];
            for (size_t at = 0; at <= list.size();) {
                size_t comma = std::min(list.find(',', at), list.size());
                only.push_back(list.substr(at, comma - at));
                at = comma + 1;
            }
        } else if (!a.empty() && a[0] != '-') {
            dirs.push_back(a);
        } else {
            std::fprintf(stderr, "usage: delta_bench [--pairs N] [--mib N] [--rows a,b,...] FOLDER...\n");
            return 2;
        }
    }
    if (dirs.empty()) dirs = {"/tmp/velm-delta-bench", "/dev/shm/velm-delta-bench"};
    std::string self = argv[0];
    g_tool = self.substr(0, self.rfind('/') + 1) + "deltatool";
    if (!Exists(g_tool)) {
        std::fprintf(stderr, "delta_bench: %s is missing (build the deltatool target)\n", g_tool.c_str());
        return 1;
    }
    for (const std::string& dir : dirs) {
        Bench b(dir);
        if (!b.Prepare()) {
            std::fprintf(stderr, "delta_bench: cannot prepare the inputs in %s\n", dir.c_str());
            return 1;
        }
        std::printf("\n%s (%s), %zu MiB inputs, %d pairs; ratio = rdiff time / our time\n\n", dir.c_str(),
                    FsType(dir).c_str(), g_size >> 20, pairs);
        std::printf("| row | ours | ours ms (median) | rdiff ms (median) | ratio min | median | max |\n");
        std::printf("|---|---|---:|---:|---:|---:|---:|\n");
        for (const Row& row : b.Rows()) {
            if (!only.empty() && std::find(only.begin(), only.end(), row.name.substr(0, row.name.find(' '))) == only.end() &&
                std::find(only.begin(), only.end(), row.name) == only.end())
                continue;
            std::vector<std::string> tool = row.tool_args;
            tool.insert(tool.begin(), g_tool);
            std::vector<double> in_ours, in_rdiff, in_ratio, pr_ours, pr_rdiff, pr_ratio;
            for (int i = 0; i < pairs; ++i) {
                // ours in this process, rdiff, ours as a process, rdiff
                double a = b.Time(row, row.ours);
                double r1 = b.Time(row, [&] { return Spawn(row.rdiff); });
                double c = b.Time(row, [&] { return Spawn(tool); });
                double r2 = b.Time(row, [&] { return Spawn(row.rdiff); });
                in_ours.push_back(a), in_rdiff.push_back(r1), in_ratio.push_back(r1 / a);
                pr_ours.push_back(c), pr_rdiff.push_back(r2), pr_ratio.push_back(r2 / c);
            }
            auto line = [&](const char* how, const std::vector<double>& o, const std::vector<double>& r,
                            const std::vector<double>& q) {
                std::printf("| %s | %s | %.0f | %.0f | %.2fx | %.2fx | %.2fx |\n", row.name.c_str(), how,
                            Median(o) * 1e3, Median(r) * 1e3, *std::min_element(q.begin(), q.end()), Median(q),
                            *std::max_element(q.begin(), q.end()));
            };
            line("in-process", in_ours, in_rdiff, in_ratio);
            line("process", pr_ours, pr_rdiff, pr_ratio);
            std::fflush(stdout);
        }
        // What a loaded signature costs per block: records, lookup table and pre-filter.
        DeltaHandler d(b.P("out.delta"), b.P("basis.sig"));
        if (d.begin() == 0) {
            size_t bytes = d.sig_body.capacity() + d.sig_stat.capacity() * sizeof(DeltaBlock) +
                           d.filter.capacity() * sizeof(uint64_t);
            std::printf("\nA loaded signature: %.1f bytes per block.\n", double(bytes) / double(d.sig_block_count));
        }
        d.end();
    }
    return 0;
}
