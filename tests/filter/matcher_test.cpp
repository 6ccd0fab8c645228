// The matcher by shared rule text: each table's rules are written to a file and read, then
// every row's path is tested as a file or a folder. The index that the holders test through
// is checked against the linear matcher on every row and on seeded rule sets.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "filter/nv-filter-index.h"
#include "filter/nv-filter-schema.h"
#include "filter/nv-filter.h"
#include "filter/white-list.h"
#include "tests/filter/filter_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using filtertest::ScopedFilter;

struct Row {
    int is_dir;
    std::string path;
    int want;
};

// Reads the rules and checks every row with the linear matcher and with the index.
void CheckRows(const std::string& rules, const std::vector<Row>& rows) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "rules", rules);
    ScopedFilter f;
    ASSERT_EQ(0, filter_read(&f.f, (dir / "rules").c_str())) << rules;
    FilterIndex index;
    index.Build(f.f);
    for (const Row& row : rows) {
        SCOPED_TRACE((row.is_dir ? "folder " : "file ") + row.path.substr(0, 80));
        EXPECT_EQ(row.want, filter_test_path(&f.f, row.is_dir, row.path.c_str()));
        EXPECT_EQ(row.want, index.TestPath(row.is_dir, row.path.c_str()));
    }
}

struct Rule {
    const char* section;
    const char* line;
    int code;  // what the row gives while this rule is the first one left
};

// Removes the rules one at a time from the front: each step must give the code of the first
// rule still present, so every rule is shown to come before all those after it.
void CheckPrecedence(const std::vector<Rule>& rules, int is_dir, const std::string& path) {
    for (size_t first = 0; first <= rules.size(); ++first) {
        std::string text;
        for (size_t i = first; i < rules.size(); ++i)
            text += std::string("[") + rules[i].section + "]\n" + rules[i].line + "\n";
        int want = first < rules.size() ? rules[first].code : 0;
        CheckRows(text.empty() ? "[Common]\n" : text, {{is_dir, path, want}});
    }
}

TEST(MatcherPrecedence, File) {
    CheckPrecedence(
        {
            {"Common", "max_length = 6", FILTER_LENGTH},
            {"Common", "black_char = \"c\"", FILTER_CHAR},
            {"Common", "black_prefix = \"AB\"", FILTER_PREFIX},
            {"Common", "black_dir_prefix = \"/dd\"", FILTER_DIR_PREFIX},
            {"Common", "black_name = \"abc.tmp\"", FILTER_NAME},
            {"Common", "black_path_prefix_selective_sync = \"/DD\"", FILTER_PATH_PREFIX_SELECTIVE_SYNC},
            {"File", "black_char = \".\"", FILTER_CHAR},
            {"File", "black_ext = \"tmp\"", FILTER_EXT},
            {"File", "black_name = \"ABC.TMP\"", FILTER_NAME},
            {"File", "black_prefix = \"abc\"", FILTER_PREFIX},
            {"File", "black_name_selective_sync = \"abc.tmp\"", FILTER_NAME_SELECTIVE_SYNC},
            {"File", "black_ext_selective_sync = \"TMP\"", FILTER_EXT_SELECTIVE_SYNC},
            {"Directory", "black_name = \"dd\"", FILTER_NAME},
            // Rules for a folder's own name never reach a file's name.
            {"Directory", "black_prefix = \"abc\"", 0},
        },
        0, "/dd/abc.tmp");
}

TEST(MatcherPrecedence, Folder) {
    CheckPrecedence(
        {
            {"Common", "black_char = \"d\"", FILTER_CHAR},
            {"Common", "black_prefix = \"D\"", FILTER_PREFIX},
            {"Common", "black_dir_prefix = \"/dd\"", FILTER_DIR_PREFIX},
            {"Common", "black_name = \"dd\"", FILTER_NAME},
            {"Common", "max_length = 1", FILTER_LENGTH},
            {"Common", "black_path_prefix_selective_sync = \"/dd\"", FILTER_PATH_PREFIX_SELECTIVE_SYNC},
            {"Directory", "black_char = \"d\"", FILTER_CHAR},
            {"Directory", "black_name = \"DD\"", FILTER_NAME},
            {"Directory", "black_prefix = \"d\"", FILTER_PREFIX},
            // File rules never reach a folder.
            {"File", "black_name = \"dd\"\nblack_ext = \"dd\"\nblack_prefix = \"d\"", 0},
        },
        1, "/dd/ee");
}

TEST(MatcherRules, CaseFoldingBesideByteExactChars) {
    CheckRows("[Common]\nblack_name = \"Thumbs.db\", \"\xc3\x89t\xc3\xa9\"\nblack_char = \"A\"\n",
              {
                  {0, "/thumbs.DB", FILTER_NAME},
                  {0, "/THUMBS.DB", FILTER_NAME},
                  {0, "/a.txt", 0},           // 'A' is one byte, not a letter class
                  {0, "/A.txt", FILTER_CHAR},
                  {0, "/\xc3\x89t\xc3\xa9", FILTER_NAME},
                  {0, "/\xc3\xa9t\xc3\xa9", 0},  // only ASCII letters fold
                  {1, "/x/thumbs.db", FILTER_NAME},
              });
}

TEST(MatcherRules, FolderPrefixBoundary) {
    CheckRows("[Common]\nblack_dir_prefix = \"/Photos\", \"/end/\", \"/a/b\"\n",
              {
                  {1, "/photos", FILTER_DIR_PREFIX},
                  {0, "/Photos/2013/a.jpg", FILTER_DIR_PREFIX},
                  {0, "/photos/x", FILTER_DIR_PREFIX},
                  {1, "/Photos2", 0},
                  {0, "/Photos2/a.jpg", 0},
                  {0, "/Photos.jpg", 0},
                  {1, "photos", 0},          // not from the root
                  {0, "/end/x", 0},          // an entry with a closing '/' never matches deeper
                  {1, "/end/", FILTER_DIR_PREFIX},
                  {1, "/end", 0},
                  {0, "/a/b/c/d", FILTER_DIR_PREFIX},
                  {0, "/a/bc", 0},
                  {1, "/a", 0},
              });
}

TEST(MatcherRules, Extensions) {
    CheckRows("[File]\nblack_ext = \"TMP\", \"gz\"\n",
              {
                  {0, "/a/b.tmp", FILTER_EXT},
                  {0, "/a/.tmp", 0},  // its only dot first: no extension
                  {0, "/a/b.", 0},    // the empty extension
                  {0, "/x.tar.gz", FILTER_EXT},
                  {0, "/x.gz.tar", 0},
                  {0, "/a.tmp/b", 0},  // a folder's name has no extension rule
                  {1, "/a.tmp", 0},
                  {0, "/a/b.TmP", FILTER_EXT},
              });
}

TEST(MatcherRules, LengthsAndLimits) {
    CheckRows("[Common]\nmax_length = 8\nblack_name = \"123456789\"\nblack_prefix = \"pre\"\n",
              {
                  {0, "/12345678", 0},
                  {1, "/12345678/x", 0},
                  {0, "/abcdefghi", FILTER_LENGTH},
                  {1, "/abcdefghi", FILTER_LENGTH},
                  {0, "/123456789", FILTER_LENGTH},  // a file: length first
                  {1, "/123456789", FILTER_NAME},    // a folder: length after the name
                  {0, "/abcdefghi/x", FILTER_LENGTH},
              });
    std::string name511(511, 'n'), folder4095 = "/" + std::string(4094, 'f');
    CheckRows("[Common]\nblack_prefix = \"pre\"\n",
              {
                  {0, "/" + name511, 0},
                  {0, "/" + name511 + "n", FILTER_ERROR},
                  {1, folder4095, 0},
                  {1, folder4095 + "f", FILTER_ERROR},
                  {0, folder4095.substr(0, 4094) + "/x", 0},
                  {0, folder4095 + "/x", FILTER_ERROR},
                  // A component over 511 bytes is tested in pieces of 511.
                  {1, "/" + std::string(511, 'x') + "prefix", FILTER_PREFIX},
                  {1, "/" + std::string(510, 'x') + "prefix", 0},
                  {0, "a.txt", FILTER_ERROR},  // a file needs the leading '/'
                  {0, "", FILTER_ERROR},
                  {1, "", 0},
                  {1, "/", 0},
                  {1, "//pre//", FILTER_PREFIX},  // empty components skipped
                  {1, "pre", FILTER_PREFIX},      // a folder need not begin with '/'
              });
}

TEST(MatcherSizes, FileSizeAndFullPath) {
    struct SizeRow {
        uint64_t max_size, selective, size;
        int want;
    } rows[] = {
        {100, 0, 100, 0},  {100, 0, 101, FILTER_FILE_SIZE},
        {0, 50, 51, FILTER_FILE_SIZE_SELECTIVE_SYNC}, {0, 50, 50, 0},
        {100, 50, 101, FILTER_FILE_SIZE}, {100, 50, 60, FILTER_FILE_SIZE_SELECTIVE_SYNC},
        {0, 0, UINT64_MAX, 0}, {UINT64_MAX, 0, UINT64_MAX, 0},
    };
    for (const SizeRow& r : rows) {
        ScopedFilter f;
        f.f.File.max_size = r.max_size;
        f.f.File.max_size_selective_sync = r.selective;
        EXPECT_EQ(r.want, filter_test_file_size(&f.f, r.size))
            << r.max_size << " " << r.selective << " " << r.size;
    }
    ScopedFilter f;
    EXPECT_EQ(0, filter_test_full_path_size(&f.f, UINT64_MAX));
    f.f.Common.max_path = 260;
    EXPECT_EQ(0, filter_test_full_path_size(&f.f, 260));
    EXPECT_EQ(FILTER_PATH_SIZE, filter_test_full_path_size(&f.f, 261));
}

TEST(MatcherRules, ExtendedAttributeNames) {
    ScopedFilter f;
    vt_string_set_insert(&f.f.EA.black_ea_name, "com.Apple.Quarantine");
    EXPECT_EQ(FILTER_EA_NAME, filter_test_ea(&f.f, "com.apple.quarantine"));
    EXPECT_EQ(0, filter_test_ea(&f.f, "com.apple"));
}

TEST(MatcherRules, DestroyedFilterLetsEverythingPass) {
    CheckRows("[Common]\nblack_name = \"x\"\n", {{0, "/x", FILTER_NAME}});
    testsupport::TempDir dir;
    testsupport::WriteFile(dir / "rules", "[Common]\nblack_name = \"x\"\n");
    Filter f;
    filter_init(&f);
    ASSERT_EQ(0, filter_read(&f, (dir / "rules").c_str()));
    filter_destroy(&f);
    EXPECT_EQ(0, filter_test_path(&f, 0, "/x"));
    EXPECT_EQ(0, filter_test_file_size(&f, UINT64_MAX));
}

TEST(WhiteListTest, Extensions) {
    struct Case {
        std::vector<const char*> entries;
        const char* name;
        int want;
    } cases[] = {
        {{"txt"}, "a.TXT", 0},   {{"txt"}, "a.doc", -1},    {{"txt"}, "noext", -1},
        {{"txt"}, "", -1},       {{"txt"}, ".txt", -1},     {{"txt"}, "a.b.txt", 0},
        {{"doc", "*"}, "x", 0},  {{}, "a.txt", -1},         {{"TXT"}, "a.txt", 0},
        {{"gz"}, "a.gz.txt", -1},
    };
    for (const Case& c : cases) {
        WhiteList w;
        white_list_init(&w);
        for (const char* e : c.entries) vt_string_set_insert(&w.File.white_ext, e);
        EXPECT_EQ(c.want, white_list_test(&w, c.name)) << c.name;
        white_list_destroy(&w);
    }
    WhiteList w;
    white_list_init(&w);
    EXPECT_EQ(-1, white_list_test(&w, nullptr));
    white_list_destroy(&w);
}

// The index gives the linear matcher's code on seeded rule sets over a small alphabet, so that
// rules hit often, including empty entries, entries with '/' and ones that differ in case.
TEST(FilterIndex, AgreesWithLinearScanOnSeededRules) {
    std::mt19937 rng(16);
    const std::string alphabet = "abAB./";
    auto text = [&](size_t max) {
        std::string s;
        size_t n = rng() % (max + 1);
        for (size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
        return s;
    };
    for (int round = 0; round < 200; ++round) {
        ScopedFilter f;
        value_type_string_set* sets[] = {
            &f.f.Common.black_prefix, &f.f.Common.black_dir_prefix, &f.f.Common.black_name,
            &f.f.Common.black_path_prefix_selective_sync, &f.f.File.black_ext, &f.f.File.black_name,
            &f.f.File.black_prefix, &f.f.File.black_ext_selective_sync,
            &f.f.File.black_name_selective_sync, &f.f.Directory.black_name,
            &f.f.Directory.black_prefix};
        for (value_type_string_set* s : sets) {
            size_t n = rng() % 3;
            for (size_t i = 0; i < n; ++i) {
                std::string e = text(4);
                if (s == &f.f.Common.black_dir_prefix || s == &f.f.Common.black_path_prefix_selective_sync)
                    e = "/" + e;
                vt_string_set_insert(s, e.c_str());
            }
        }
        if (rng() % 4 == 0) vt_string_assign(&f.f.Common.black_char, text(2).c_str());
        if (rng() % 4 == 0) vt_string_assign(&f.f.File.black_char, text(2).c_str());
        if (rng() % 4 == 0) vt_string_assign(&f.f.Directory.black_char, text(2).c_str());
        f.f.Common.max_length = rng() % 6;
        FilterIndex index;
        index.Build(f.f);
        for (int i = 0; i < 200; ++i) {
            std::string path = (rng() % 5 ? "/" : "") + text(12);
            for (int is_dir = 0; is_dir < 2; ++is_dir)
                ASSERT_EQ(filter_test_path(&f.f, is_dir, path.c_str()),
                          index.TestPath(is_dir, path.c_str()))
                    << "round " << round << (is_dir ? " folder " : " file ") << path << "\n"
                    << filtertest::DumpFilter(&nv_filter_schema, &f.f);
        }
    }
}

}  // namespace
