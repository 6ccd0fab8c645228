// Outside witnesses for the matcher on seeded paths (letters, digits, '-' and '_'; no leading
// dot, no dot in folder names): git's own ignore rules with case folding, and fnmatch(3) with
// FNM_CASEFOLD in the C locale, must agree with the rule file on what is blocked.
#include <fnmatch.h>

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "filter/nv-filter.h"
#include "tests/filter/filter_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using filtertest::ScopedFilter;

// Each draw goes through one generator and a plain %, so a seed gives the same sequence with any
// standard library. Adding or moving a draw changes all later ones, and the hit counts with them.
class Seeded {
public:
    explicit Seeded(unsigned seed) : rng_(seed) {}

    // The length runs from min to max, both included. min may be 0, which can give an empty word,
    // but must not exceed max, or the unsigned max - min wraps.
    std::string Word(size_t min = 1, size_t max = 6) {
        // None of these 64 characters is a glob sign, quote, slash or dot, so a word stands for
        // itself in both kinds of pattern and needs no escape in the rule file.
        static const std::string kChars =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
        size_t n = min + rng_() % (max - min + 1);
        std::string s;
        for (size_t i = 0; i < n; ++i) s += kChars[rng_() % kChars.size()];
        return s;
    }
    // One time in three one of the words, sometimes with its letters' case changed; else a fresh
    // word.
    std::string From(const std::vector<std::string>& words) {
        if (words.empty() || rng_() % 3 != 0) return Word();
        std::string w = words[rng_() % words.size()];
        // Flipping bit 0x20 turns 'a' (0x61) into 'A' (0x41) and back. Without the isalpha test it
        // would also turn '-' (0x2d) into a carriage return (0x0d).
        if (rng_() % 2)
            for (char& c : w)
                if (isalpha(static_cast<unsigned char>(c)) && rng_() % 2) c ^= 0x20;
        return w;
    }
    unsigned Next(unsigned n) { return rng_() % n; }

private:
    std::mt19937 rng_;
};

// Nothing is escaped here, so the entries must hold no quote or backslash.
std::string QuotedList(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& e : v) s += (s.empty() ? "\"" : ", \"") + e + "\"";
    return s;
}

// Writes one set of rules both as a rule file and as a .gitignore, asks git about all probes in
// one run, then compares the answers probe by probe.
TEST(GitCheckIgnoreWitness, AgreesOnBlockedAndPassed) {
    Seeded seed(1604);
    std::vector<std::string> names, prefixes, folders, exts, dir_names, dir_prefixes;
    for (int i = 0; i < 6; ++i) {
        names.push_back(seed.Word(3, 6));
        prefixes.push_back(seed.Word(2, 3));
        exts.push_back(seed.Word(1, 3));
        dir_names.push_back(seed.Word(3, 5));
        dir_prefixes.push_back(seed.Word(2, 3));
    }
    for (int i = 0; i < 4; ++i) folders.push_back("/" + seed.Word(2, 4));
    folders.push_back(folders[0] + "/" + seed.Word(2, 4));

    testsupport::TempDir dir;
    std::string rules = "[Common]\nblack_name = " + QuotedList(names) +
                        "\nblack_prefix = " + QuotedList(prefixes) +
                        "\nblack_dir_prefix = " + QuotedList(folders) +
                        "\n[File]\nblack_ext = " + QuotedList(exts) +
                        "\n[Directory]\nblack_name = " + QuotedList(dir_names) +
                        "\nblack_prefix = " + QuotedList(dir_prefixes) + "\n";
    // In gitignore a leading '/' ties a pattern to the root, a trailing '/' limits it to folders,
    // and a pattern with neither matches at any depth. Paths below an ignored folder are ignored
    // too, so the matcher must block by parent folders as well.
    std::string gitignore;
    for (const std::string& n : names) gitignore += n + "\n";
    for (const std::string& p : prefixes) gitignore += p + "*\n";
    for (const std::string& f : folders) gitignore += f + "\n";
    // Git applies this pattern to folders too, while black_ext stands under [File]; the two can
    // agree because no folder probe has a dot in its name.
    for (const std::string& e : exts) gitignore += "*." + e + "\n";
    for (const std::string& d : dir_names) gitignore += d + "/\n";
    for (const std::string& d : dir_prefixes) gitignore += d + "*/\n";

    // Words that hit the rules (as words and as prefixes of longer ones) beside fresh ones.
    std::vector<std::string> vocabulary = names;
    for (const std::string& p : prefixes) vocabulary.push_back(p + seed.Word(0, 3));
    for (const std::string& d : dir_names) vocabulary.push_back(d);
    for (const std::string& d : dir_prefixes) vocabulary.push_back(d + seed.Word(0, 3));
    // Splits /ab/cd into ab and cd: the first pass has i = 1 and j = 3, the second i = 4 and, with
    // no further '/', j = 6, the size.
    for (const std::string& f : folders)
        for (size_t i = 1, j; i < f.size(); i = j + 1) {
            j = f.find('/', i);
            if (j == std::string::npos) j = f.size();
            vocabulary.push_back(f.substr(i, j - i));
        }

    struct Probe {
        std::string path;  // from the root, with its leading '/'
        bool is_dir;
    };
    std::vector<Probe> probes;
    for (int i = 0; i < 3000; ++i) {
        std::string path;
        unsigned depth = 1 + seed.Next(6);
        for (unsigned d = 0; d + 1 < depth; ++d) path += "/" + seed.From(vocabulary);
        bool is_dir = seed.Next(4) == 0;
        std::string last = seed.From(vocabulary);
        if (!is_dir && seed.Next(2)) last += "." + seed.From(exts);
        probes.push_back({path + "/" + last, is_dir});
    }

    testsupport::WriteFile(dir / "rules", rules);
    ScopedFilter f;
    ASSERT_EQ(0, filter_read(&f.f, (dir / "rules").c_str()));

    std::string repo = dir / "repo";
    std::string stdin_text;
    // Git would take a path with its leading '/' as absolute. No probe exists on disk, so the
    // trailing '/' is what marks one as a folder.
    for (const Probe& p : probes) stdin_text += p.path.substr(1) + (p.is_dir ? "/" : "") + "\n";
    ASSERT_EQ(0, testsupport::RunCommand("git init -q " + repo));
    testsupport::WriteFile(repo + "/.gitignore", gitignore);
    testsupport::WriteFile(dir / "paths", stdin_text);
    // The environment settings keep the ignore rules and configuration of the user and the machine
    // out of the answer. With -v -n git prints a line for unmatched paths too, so output lines and
    // probes pair up by position.
    std::string out;
    // Exit 1 only says that nothing was ignored.
    int rc = testsupport::RunCommand("cd " + repo + " && HOME=" + dir.path() +
                                         " XDG_CONFIG_HOME=" + dir.path() +
                                         " GIT_CONFIG_NOSYSTEM=1 git -c core.ignorecase=true "
                                         "check-ignore --no-index --stdin -v -n < " +
                                         dir / "paths",
                                     &out);
    ASSERT_TRUE(rc == 0 || rc == 1) << rc;
    std::istringstream lines(out);
    std::string line;
    size_t i = 0, blocked = 0;
    while (std::getline(lines, line)) {
        ASSERT_LT(i, probes.size());
        size_t tab = line.find('\t');
        ASSERT_NE(std::string::npos, tab) << line;
        // A match prints source:line:pattern, a tab and the path; without one the three fields are
        // empty, leaving the two colons. No rule starts with '!', so a match means blocked.
        bool git_blocks = line.compare(0, 3, "::\t") != 0;
        const Probe& p = probes[i++];
        int ours = filter_test_path(&f.f, p.is_dir, p.path.c_str());
        EXPECT_EQ(git_blocks, ours != 0) << (p.is_dir ? "folder " : "file ") << p.path << ": git "
                                          << line << ", ours " << ours;
        blocked += ours != 0;
    }
    // Output that stops early would end the loop without a failure; this count catches it.
    EXPECT_EQ(probes.size(), i);
    // The seeds hit the rules often enough to mean something, and pass often enough too.
    EXPECT_GT(blocked, probes.size() / 5);
    EXPECT_LT(blocked, probes.size() * 4 / 5);
}

TEST(FnmatchWitness, NamesPrefixesExtensions) {
    Seeded seed(1605);
    int hits = 0, total = 0;
    for (int round = 0; round < 50; ++round) {
        std::vector<std::string> rules;
        for (int i = 0; i < 4; ++i) rules.push_back(seed.Word(1, 3));
        struct Kind {
            const char* section;
            const char* key;
            std::string (*pattern)(const std::string&);
        } kinds[] = {
            {"Common", "black_name", [](const std::string& r) { return r; }},
            {"Common", "black_prefix", [](const std::string& r) { return r + "*"; }},
            {"File", "black_ext", [](const std::string& r) { return "*." + r; }},
        };
        for (const Kind& kind : kinds) {
            testsupport::TempDir dir;
            testsupport::WriteFile(dir / "rules", std::string("[") + kind.section + "]\n" +
                                                      kind.key + " = " + QuotedList(rules) + "\n");
            ScopedFilter f;
            ASSERT_EQ(0, filter_read(&f.f, (dir / "rules").c_str()));
            for (int i = 0; i < 100; ++i) {
                std::string name = seed.From(rules);
                // A tail separates the kinds: for the rule ab, the name abx fits the pattern of
                // black_prefix but not that of black_name.
                if (seed.Next(3) == 0) name += seed.Word(0, 2);
                if (seed.Next(2)) name += "." + seed.From(rules);
                bool witness = false;
                for (const std::string& r : rules)
                    witness = witness || fnmatch(kind.pattern(r).c_str(), name.c_str(), FNM_CASEFOLD) == 0;
                EXPECT_EQ(witness, filter_test_path(&f.f, 0, ("/" + name).c_str()) != 0)
                    << kind.key << " " << QuotedList(rules) << " name " << name;
                hits += witness;
                ++total;
            }
        }
    }
    // 50 rounds of 3 kinds and 100 names make 15,000 checks, so the hits must lie between 1,500
    // and 13,500.
    EXPECT_GT(hits, total / 10);
    EXPECT_LT(hits, total * 9 / 10);
}

}  // namespace
