// Path tests of the black list: BlackList2::TestFilePath (through its index) beside the linear
// matcher and beside a fnmatch(3) loop over the same rules, on seeded paths one to six levels
// deep, in one run. Run by hand from a Release build: build-release/bench/filter_bench [reps].
// Prints the rates, the ratios per repetition (min, median, max), the 1,000-rule file's load
// time and the memory its rules take.
#include <fnmatch.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "filter/nv-filter.h"
#include "lib/black-list-v2.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// RuleFile and FnmatchBlocks both read these six lists, so a list added here must go into both, or
// the disagreement count stops being meaningful. The first three apply to files and folders alike,
// exts to the last path component, and the dir_ lists to the components before it.
struct Rules {
    std::vector<std::string> names, prefixes, folders, exts, dir_names, dir_prefixes;
};

// Both bounds are inclusive, so max must not be below min, and a min of 0 can give an empty word.
// The alphabet has no quote, slash, dot or wildcard, which lets words go unescaped into the rule
// file, the paths and the fnmatch patterns.
std::string Word(std::mt19937& rng, size_t min, size_t max) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
    size_t n = min + rng() % (max - min + 1);
    std::string s;
    for (size_t i = 0; i < n; ++i) s += kChars[rng() % (sizeof(kChars) - 1)];
    return s;
}

// Deals the rules out in a fixed cycle of 20: 5 names, 4 prefixes, 3 folders, 4 extensions, 2
// directory names and 2 directory prefixes. A total of 1,000 therefore gives 250, 200, 150, 200,
// 100 and 100.
Rules MakeRules(std::mt19937& rng, size_t total) {
    Rules r;
    for (size_t i = 0; i < total; ++i) {
        switch (i % 20) {
            case 0: case 1: case 2: case 3: case 4: r.names.push_back(Word(rng, 4, 10)); break;
            case 5: case 6: case 7: case 8: r.prefixes.push_back(Word(rng, 3, 5)); break;
            // Odd i makes a folder of two levels and even i one of a single level, so cases 9 and
            // 11 are nested and 10 is not.
            case 9: case 10: case 11: r.folders.push_back("/" + Word(rng, 3, 8) + (i % 2 ? "/" + Word(rng, 3, 8) : "")); break;
            case 12: case 13: case 14: case 15: r.exts.push_back(Word(rng, 2, 4)); break;
            case 16: case 17: r.dir_names.push_back(Word(rng, 4, 10)); break;
            default: r.dir_prefixes.push_back(Word(rng, 3, 5)); break;
        }
    }
    return r;
}

std::string List(const std::vector<std::string>& v) {
    std::string s;
    // The separator goes before each entry but the first, and every fifth entry starts a new line,
    // so the parser also meets values that run over several lines.
    for (size_t i = 0; i < v.size(); ++i) s += (i ? (i % 5 == 0 ? ",\n  \"" : ", \"") : "\"") + v[i] + "\"";
    // Keeps the key from standing without a value. Totals of 20 and 1,000 fill all six lists, so
    // the placeholder, which FnmatchBlocks does not know, stays out of these runs.
    return s.empty() ? "\"unused-entry\"" : s;
}

std::string RuleFile(const Rules& r) {
    return "[Common]\nblack_name = " + List(r.names) + "\nblack_prefix = " + List(r.prefixes) +
           "\nblack_dir_prefix = " + List(r.folders) + "\n[File]\nblack_ext = " + List(r.exts) +
           "\n[Directory]\nblack_name = " + List(r.dir_names) + "\nblack_prefix = " + List(r.dir_prefixes) + "\n";
}

std::vector<ustring> MakePaths(std::mt19937& rng, const Rules& r, size_t count) {
    // Pool of components made to match a rule: exact names as they are, prefixes with zero to four
    // more characters.
    std::vector<std::string> hits = r.names;
    for (const std::string& p : r.prefixes) hits.push_back(p + Word(rng, 0, 4));
    hits.insert(hits.end(), r.dir_names.begin(), r.dir_names.end());
    for (const std::string& p : r.dir_prefixes) hits.push_back(p + Word(rng, 0, 4));
    // About one component in ten comes from the pool. A directory-only entry may land on the last
    // component, where the directory rules do not apply, so a pool word is not a sure hit.
    auto component = [&] { return rng() % 10 == 0 && !hits.empty() ? hits[rng() % hits.size()] : Word(rng, 3, 12); };
    std::vector<ustring> paths;
    paths.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        std::string path;
        size_t depth = 1 + rng() % 6;
        // About one path in twenty starts with a listed folder. The depth drops by one to make up
        // for it but stays at least 1, so the path lies below the folder and is not the folder
        // itself.
        if (rng() % 20 == 0 && !r.folders.empty()) {
            path = r.folders[rng() % r.folders.size()];
            depth = depth > 1 ? depth - 1 : 1;
        }
        for (size_t d = 0; d < depth; ++d) {
            path += '/';
            path += component();
        }
        // Half of the paths get an extension, and a fifth of those take a listed one. The suffix
        // also turns an exact name in the last component into a different word, while a prefix
        // still matches.
        if (rng() % 2) {
            path += '.';
            path += rng() % 5 == 0 && !r.exts.empty() ? r.exts[rng() % r.exts.size()] : Word(rng, 2, 4);
        }
        paths.emplace_back(path);
    }
    return paths;
}

// The same rules through fnmatch(3), case-folded, first hit wins.
bool FnmatchBlocks(const Rules& r, const std::string& path) {
    for (const std::string& f : r.folders)
        if (fnmatch(f.c_str(), path.c_str(), FNM_CASEFOLD) == 0 ||
            fnmatch((f + "/*").c_str(), path.c_str(), FNM_CASEFOLD) == 0)
            return true;
    // Skips the leading slash, which the path must have. For "/ab/c.txt" the loop tests "ab"
    // (start 1, end 3), then "c.txt" (start 4, no further slash).
    size_t start = 1;
    // Large enough for MakeRules' prefixes and extensions of at most five characters; snprintf
    // would cut a much longer one short and change the rule.
    char pattern[64];
    for (;;) {
        size_t end = path.find('/', start);
        bool last = end == std::string::npos;
        std::string c = path.substr(start, (last ? path.size() : end) - start);
        for (const std::string& n : r.names)
            if (fnmatch(n.c_str(), c.c_str(), FNM_CASEFOLD) == 0) return true;
        for (const std::string& p : r.prefixes) {
            snprintf(pattern, sizeof(pattern), "%s*", p.c_str());
            if (fnmatch(pattern, c.c_str(), FNM_CASEFOLD) == 0) return true;
        }
        // The last component is tested against the extensions and ends the search here, so the
        // directory rules below see only components followed by a slash.
        if (last) {
            for (const std::string& e : r.exts) {
                snprintf(pattern, sizeof(pattern), "*.%s", e.c_str());
                if (fnmatch(pattern, c.c_str(), FNM_CASEFOLD) == 0) return true;
            }
            return false;
        }
        for (const std::string& n : r.dir_names)
            if (fnmatch(n.c_str(), c.c_str(), FNM_CASEFOLD) == 0) return true;
        for (const std::string& p : r.dir_prefixes) {
            snprintf(pattern, sizeof(pattern), "%s*", p.c_str());
            if (fnmatch(pattern, c.c_str(), FNM_CASEFOLD) == 0) return true;
        }
        start = end + 1;
    }
}

// Divides the count the caller states by the wall time of one fn() call, so fn must process
// exactly count items.
template <class Fn>
double Rate(size_t count, Fn fn) {
    auto t0 = Clock::now();
    fn();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return count / s;
}

struct Stats {
    double min, median, max;
};
// Takes a copy, so the caller's order survives the sort. The vector must not be empty; for an even
// size the median is the upper middle value, index 2 of 4.
Stats Of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

// The volatile write makes each timed loop's sum observable, so the compiler cannot drop the calls
// as unused.
volatile long g_sink;

void Run(const char* label, size_t rule_count, const std::vector<ustring>& all_paths, const Rules& rules,
         int reps, const testsupport::TempDir& dir) {
    std::string file = dir / (std::string(label) + ".filter");
    FILE* out = fopen(file.c_str(), "w");
    fputs(RuleFile(rules).c_str(), out);
    // Closing flushes the buffered text, which must be on disk before the loads below.
    fclose(out);

    BlackList2 list;
    std::vector<double> load_ms;
    // Read after the list is constructed and before its first load, so that the difference below
    // covers what the loads leave allocated.
    size_t before = mallinfo2().uordblks;
    for (int i = 0; i < reps; ++i) {
        auto t0 = Clock::now();
        if (list.Load(file.c_str()) != 0) {
            fprintf(stderr, "cannot load %s\n", file.c_str());
            exit(1);
        }
        load_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    size_t held = mallinfo2().uordblks - before;
    Filter linear;
    filter_init(&linear);
    filter_read(&linear, file.c_str());

    // The slower matchers get only the first part of the same paths to keep the run short. Rates
    // are per path, which keeps them comparable across different counts.
    const size_t linear_count = std::min<size_t>(all_paths.size(), rule_count > 100 ? 100000 : 1000000);
    const size_t fnmatch_count = std::min<size_t>(all_paths.size(), 10000);
    size_t mismatches = 0, blocked = 0, fn_disagree = 0;
    // Untimed check before the measurements. The index and linear matcher must return the same
    // code, while fnmatch yields only blocked or not and is compared on that alone.
    for (size_t i = 0; i < linear_count; ++i) {
        int a = list.TestFilePath(all_paths[i]);
        int b = filter_test_path(&linear, 0, all_paths[i].c_str_utf8());
        mismatches += a != b;
        blocked += a != 0;
        if (i < fnmatch_count) fn_disagree += (a != 0) != FnmatchBlocks(rules, all_paths[i].c_str_utf8());
    }

    std::vector<double> index_rate, linear_rate, fn_rate, vs_fn, vs_linear;
    for (int rep = 0; rep < reps; ++rep) {
        double ri = Rate(all_paths.size(), [&] {
            long s = 0;
            for (const ustring& p : all_paths) s += list.TestFilePath(p);
            g_sink = s;
        });
        double rl = Rate(linear_count, [&] {
            long s = 0;
            for (size_t i = 0; i < linear_count; ++i) s += filter_test_path(&linear, 0, all_paths[i].c_str_utf8());
            g_sink = s;
        });
        double rf = Rate(fnmatch_count, [&] {
            long s = 0;
            for (size_t i = 0; i < fnmatch_count; ++i) s += FnmatchBlocks(rules, all_paths[i].c_str_utf8());
            g_sink = s;
        });
        index_rate.push_back(ri);
        linear_rate.push_back(rl);
        fn_rate.push_back(rf);
        // Each ratio uses rates from the same repetition, so slow drift in machine load largely
        // cancels out. Above 1 the index is faster: 3,000,000 against 50,000 paths/s gives 60.
        vs_fn.push_back(ri / rf);
        vs_linear.push_back(ri / rl);
    }
    filter_destroy(&linear);

    // The ratio statistics come from the per-repetition ratios, so their median need not equal the
    // quotient of the two median rates.
    Stats i = Of(index_rate), l = Of(linear_rate), f = Of(fn_rate), a = Of(vs_fn), b = Of(vs_linear),
          ld = Of(load_ms);
    printf("\n%s: %zu rules, %zu paths (%zu through the linear matcher, %zu through fnmatch), %d reps\n",
           label, rule_count, all_paths.size(), linear_count, fnmatch_count, reps);
    // The blocked share is taken over linear_count, because only those paths went through the
    // checking loop.
    printf("  blocked %.1f%%; index vs linear codes differ on %zu paths; fnmatch disagrees on %zu\n",
           100.0 * blocked / linear_count, mismatches, fn_disagree);
    printf("  paths/s          min        median     max\n");
    printf("  index       %10.0f %10.0f %10.0f\n", i.min, i.median, i.max);
    printf("  linear      %10.0f %10.0f %10.0f\n", l.min, l.median, l.max);
    printf("  fnmatch     %10.0f %10.0f %10.0f\n", f.min, f.median, f.max);
    printf("  index/fnmatch %8.1f %10.1f %10.1f\n", a.min, a.median, a.max);
    printf("  index/linear  %8.1f %10.1f %10.1f\n", b.min, b.median, b.max);
    printf("  load ms     %10.2f %10.2f %10.2f; rules and index hold %zu bytes\n", ld.min, ld.median,
           ld.max, held);
}

}  // namespace

int main(int argc, char** argv) {
    int reps = argc > 1 ? atoi(argv[1]) : 5;
    // Text that is not a number gives 0 and is raised to 1 here, since Of needs at least one
    // sample.
    if (reps < 1) reps = 1;
    testsupport::TempDir dir;
    // One generator with a fixed seed feeds all rules and paths in turn. An extra draw anywhere
    // changes everything generated after it, and with it the comparison with earlier results.
    std::mt19937 rng(20261219);
    Rules big = MakeRules(rng, 1000);
    std::vector<ustring> paths = MakePaths(rng, big, 1000000);
    Run("rules-1000", 1000, paths, big, reps, dir);
    Rules small = MakeRules(rng, 20);
    std::vector<ustring> small_paths = MakePaths(rng, small, 1000000);
    Run("rules-20", 20, small_paths, small, reps, dir);
    return 0;
}
