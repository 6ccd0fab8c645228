/*
 * Checks FileList, a snapshot of a folder tree, and StringBuffer, the pool that holds its names.
 * Trees are filled by folder handle, by path or with a whole listing at once, then read back
 * through the reverse iterators. Walk turns that traversal into text lines, which are compared
 * with fixed tables, with a small recursive model or with a second list. Each pool is declared
 * before the lists built on it, so it outlives them, and two lists may share one pool. Further
 * tests cover the pool's chunk growth and the heap bytes used per file.
 */
#include "client/flist.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The walk as "D /path" and "F /path|mtime|size" lines, in order.
std::vector<std::string> Walk(const FileList& list) {
    std::vector<std::string> out;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        std::string line = (it->is_dir() ? "D " : "F ") + std::string(it->path.c_str_utf8());
        // Folder times are left out, so lists that differ only in them compare equal.
        // SmallPerEntry needs this: one list gives its folders time 1, the other has them made
        // implicitly from file paths.
        if (it->is_file()) line += "|" + std::to_string(it->mtime) + "|" + std::to_string(it->size);
        out.push_back(line);
    }
    return out;
}

// Siblings come in descending byte order, files and folders mixed, and a folder follows its whole
// content. Names are compared one component at a time, not as full paths.
TEST(FileListWalk, OrderTable) {
    struct Case {
        const char* what;
        std::vector<std::pair<char, const char*>> adds;  // 'F' file or 'D' folder, by path
        std::vector<std::string> walk;
    };
    // The blank, '!', '-' and '.' are bytes below '/', so sorting full paths downwards would put
    // a/x before a.txt. By component, "a" is a prefix of "a.txt" and sorts lower, so a.txt comes
    // first. The é row needs unsigned bytes: as signed values they would sort below ASCII.
    const Case cases[] = {
        {"empty", {}, {}},
        {"one empty folder", {{'D', "d"}}, {"D /d"}},
        {"the folder a's content after the file a.txt",
         {{'F', "a.txt"}, {'F', "b"}, {'F', "a/x"}, {'D', "c"}},
         {"D /c", "F /b|0|0", "F /a.txt|0|0", "F /a/x|0|0", "D /a"}},
        {"a file and a folder compare by name with case", {{'D', "B"}, {'F', "a"}},
         {"F /a|0|0", "D /B"}},
        {"names continuing below '/' after a folder's name",
         {{'F', "a/x"}, {'F', "a.txt"}, {'F', "a-b"}, {'F', "a b"}, {'F', "a!"}, {'F', "a0"}},
         {"F /a0|0|0", "F /a.txt|0|0", "F /a-b|0|0", "F /a!|0|0", "F /a b|0|0", "F /a/x|0|0",
          "D /a"}},
        {"deep post-order",
         {{'F', "x/y/z/f"}, {'F', "x/y/g"}, {'D', "x/y/z/e"}, {'F', "x/a"}},
         {"F /x/y/z/f|0|0", "D /x/y/z/e", "D /x/y/z", "F /x/y/g|0|0", "D /x/y", "F /x/a|0|0",
          "D /x"}},
        {"bytes above 0x7f order after ASCII", {{'F', "é"}, {'F', "z"}, {'D', "Z"}},
         {"F /é|0|0", "F /z|0|0", "D /Z"}},
    };
    for (const Case& c : cases) {
        StringBuffer pool;
        FileList list(pool);
        for (const auto& [type, path] : c.adds) {
            // Success is 0 for a file and 0 or more for a folder, so only a negative result means
            // refusal.
            int rc = type == 'F' ? list.AddFile(path, 0, 0) : list.AddDirectory(path, 0);
            ASSERT_GE(rc, 0) << c.what << ": " << path;
        }
        EXPECT_EQ(Walk(list), c.walk) << c.what;
    }
}

// All steps work on one list and must stay in this order: handle 1 is the folder d made earlier,
// and a/b makes nothing only because a/b/c came first. For a new folder, AddDirectory returns its
// handle when called with a parent handle, but the number of folders made when called with a path.
TEST(FileListAdd, AddTable) {
    StringBuffer pool;
    FileList list(pool);
    const std::string longName(1023, 'n'), tooLong(1024, 'n');
    std::string longPath;  // 4,095 bytes in components of at most 1,000
    // Four rounds give 4 * 1,001 = 4,004 bytes, and the fill of 91 brings the path to 4,095. Each
    // component stays below the name limit, so only the path length is tested.
    for (int i = 0; i < 4; ++i) longPath += std::string(1000, 'p') + "/";
    longPath += std::string(4095 - longPath.size(), 'f');
    const std::string tooLongPath = longPath + "g";
    struct Step {
        const char* what;
        // A callable delays each add until the loop below runs it, so the table can be built
        // before the list changes.
        std::function<int()> add;
        int rc;
    };
    const Step steps[] = {
        {"a file by handle", [&] { return list.AddFile(0, "x", 5, 50); }, 0},
        {"the same file again keeps the first", [&] { return list.AddFile(0, "x", 6, 60); }, -1},
        {"a folder where a file is", [&] { return list.AddDirectory(0, "x", 1); }, -1},
        {"a folder by handle", [&] { return list.AddDirectory(0, "d", 7); }, 1},
        {"a file where a folder is", [&] { return list.AddFile(0, "d", 1, 1); }, -1},
        {"a file in the new folder", [&] { return list.AddFile(1, "in", 8, 80); }, 0},
        {"a/b/c makes three folders", [&] { return list.AddDirectory("a/b/c", 9); }, 3},
        {"a/b makes none and sets b's time", [&] { return list.AddDirectory("a/b", 10); }, 0},
        {"a file by path below b", [&] { return list.AddFile("a/b/f.txt", 11, 110); }, 0},
        {"empty components are skipped", [&] { return list.AddFile("//a//b//g", 12, 120); }, 0},
        {"a path through a file", [&] { return list.AddFile("x/y", 1, 1); }, -1},
        {"a folder path through a file", [&] { return list.AddDirectory("a/b/f.txt/z", 1); }, -1},
        {"a path ending in '/'", [&] { return list.AddFile("a/b/", 1, 1); }, -1},
        {"an empty file path", [&] { return list.AddFile("", 1, 1); }, -1},
        {"an empty folder path sets the root's time", [&] { return list.AddDirectory("", 3); }, 0},
        {"\"/\" as well", [&] { return list.AddDirectory("/", 4); }, 0},
        {"an empty name by handle", [&] { return list.AddFile(0, "", 1, 1); }, -1},
        {"a 1,023-byte name", [&] { return list.AddFile(longName.c_str(), 1, 1); }, 0},
        {"a 1,024-byte name", [&] { return list.AddFile(tooLong.c_str(), 1, 1); }, -1},
        {"a 1,024-byte folder name", [&] { return list.AddDirectory(0, tooLong.c_str(), 1); }, -1},
        {"a 4,095-byte path", [&] { return list.AddFile(longPath.c_str(), 1, 1); }, 0},
        {"a 4,096-byte path", [&] { return list.AddFile(tooLongPath.c_str(), 1, 1); }, -1},
        {"a 4,096-byte folder path", [&] { return list.AddDirectory(tooLongPath.c_str(), 1); }, -1},
        {"handle -1", [&] { return list.AddDirectory(-1, "h", 1); }, -1},
        {"handle -1 for a file", [&] { return list.AddFile(-1, "h", 1, 1); }, -1},
    };
    for (const Step& s : steps) EXPECT_EQ(s.add(), s.rc) << s.what;
    // Handles count up from 0 for the root, so DirCount() is the first one not yet given out. It
    // throws, whereas -1 is refused by return value.
    const int count = static_cast<int>(list.DirCount());
    EXPECT_THROW(list.AddDirectory(count, "h", 1), std::out_of_range);
    EXPECT_THROW(list.AddFile(count, "h", 1, 1), std::out_of_range);

    // Keyed by path, since order is tested elsewhere. The value is attrb, mtime and size, and a
    // missing entry reads as an empty string and fails its comparison.
    std::map<std::string, std::string> seen;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        seen[it->path.c_str_utf8()] = std::to_string(it->attrb) + "|" + std::to_string(it->mtime) +
                                      "|" + std::to_string(it->size);
    }
    EXPECT_EQ(seen["/x"], "0|5|50");
    EXPECT_EQ(seen["/d"], "1|7|0");
    EXPECT_EQ(seen["/d/in"], "0|8|80");
    // A folder made on the way to a deeper one gets time 0; the 9 passed with a/b/c went to c
    // alone.
    EXPECT_EQ(seen["/a"], "1|0|0");
    EXPECT_EQ(seen["/a/b"], "1|10|0");
    EXPECT_EQ(seen["/a/b/c"], "1|9|0");
    EXPECT_EQ(seen["/a/b/f.txt"], "0|11|110");
    EXPECT_EQ(seen["/a/b/g"], "0|12|120");
    EXPECT_EQ(seen.count("/"), 0u);  // the root is never yielded
}

// Random trees against a tiny model: a map of paths, walked by recursion over sorted names.
struct Model {
    struct Node {
        bool dir = false;
        uint32_t mtime = 0;
        uint64_t size = 0;
        std::map<std::string, Node> kids;  // std::string orders by unsigned bytes, as strcmp
    };
    Node root{true, 0, 0, {}};

    // The content is emitted before the folder's own line, as in the real walk. Starting with an
    // empty path gives each line its leading '/' and leaves the root without one.
    void Walk(const Node& n, const std::string& path, std::vector<std::string>& out) const {
        for (auto it = n.kids.rbegin(); it != n.kids.rend(); ++it) {
            const std::string p = path + "/" + it->first;
            if (it->second.dir) {
                Walk(it->second, p, out);
                out.push_back("D " + p);
            } else {
                out.push_back("F " + p + "|" + std::to_string(it->second.mtime) + "|" +
                              std::to_string(it->second.size));
            }
        }
    }
};

TEST(FileListWalk, RandomTreesAgainstModel) {
    // Nine names for 100 adds make clashes frequent, so refusals are tested as well as successes.
    const char* names[] = {"a", "a.txt", "a-b", "B", "b", "é", "z", "a b", "0"};
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::mt19937 rng(seed);
        StringBuffer pool;
        FileList list(pool);
        Model model;
        // Pairs each handle with its model folder. The raw pointers stay valid because std::map
        // does not move its elements when others are inserted.
        std::vector<std::pair<int, Model::Node*>> dirs = {{0, &model.root}};
        for (int i = 0; i < 100; ++i) {
            auto [handle, node] = dirs[rng() % dirs.size()];
            const std::string name = names[rng() % 9];
            // A name is taken by either kind. By handle, even a folder that already exists is
            // refused, unlike the path form, which accepts it and updates its time.
            const bool taken = node->kids.count(name) > 0;
            const uint32_t mtime = rng() % 100;
            if (rng() % 3 == 0) {
                int h = list.AddDirectory(handle, name.c_str(), mtime);
                ASSERT_EQ(h < 0, taken) << seed;
                if (h >= 0) {
                    Model::Node& n = node->kids[name];
                    n.dir = true;
                    n.mtime = mtime;
                    dirs.push_back({h, &n});
                }
            } else {
                const uint64_t size = rng();
                ASSERT_EQ(list.AddFile(handle, name.c_str(), mtime, size) < 0, taken) << seed;
                if (!taken) node->kids[name] = Model::Node{false, mtime, size, {}};
            }
        }
        std::vector<std::string> want;
        model.Walk(model.root, "", want);
        EXPECT_EQ(Walk(list), want) << "seed " << seed;
    }
}

// Follows one pool through growth, sharing and exhaustion; each stage relies on the chunks left by
// the one before.
TEST(FileListPool, NamesStoredOnceInDoublingChunks) {
    StringBuffer pool;
    EXPECT_EQ(pool.chunk[0].capacity, 512u);
    EXPECT_EQ(pool.chunk[1].capacity, 0u);
    EXPECT_EQ(pool.used, 1);
    {
        FileList disk(pool), db(pool);
        for (int i = 0; i < 100; ++i) {
            const std::string name = "name-" + std::to_string(i);  // 7 or 8 bytes with NUL
            ASSERT_EQ(disk.AddFile(0, name.c_str(), 1, 1), 0);
            ASSERT_EQ(db.AddFile(0, name.c_str(), 2, 2), 0);
        }
        EXPECT_EQ(pool.size(), 101u);  // "/" and 100 names, once across both snapshots
    }
    EXPECT_EQ(pool.used, 2);
    EXPECT_EQ(pool.chunk[1].capacity, 1024u);
    // The root's "/" takes 2 bytes with its NUL, name-0 to name-9 take 70 and the other 90 names
    // take 720. That makes 792, more than the first 512-byte chunk holds. The names remain
    // although both lists are gone.
    EXPECT_EQ(pool.chunk[0].offset + pool.chunk[1].offset, 2u + 10 * 7 + 90 * 8);

    // A name larger than the last chunk gets a chunk twice its own size.
    StringBuffer::String s;
    // With its NUL this needs 3,001 bytes. Doubling the last chunk would give only 2,048, so the
    // new one gets 2 * 3,001 = 6,002.
    const std::string big(3000, 'b');
    ASSERT_EQ(pool.insert(big.c_str(), s), 0);
    EXPECT_EQ(pool.chunk[2].capacity, 6002u);
    EXPECT_STREQ(s.c_str(), big.c_str());
    StringBuffer::String again;
    ASSERT_EQ(pool.insert(big.c_str(), again), 0);
    EXPECT_EQ(again.c_str(), s.c_str());  // the same copy

    // All 32 chunks in use: a name that fits in none is refused.
    pool.used = StringBuffer::kChunks;
    // The counter is set by hand to avoid really filling 32 chunks. Chunk 2 has 3,001 bytes left
    // and those from 3 on hold one byte each, so a name of 7,001 bytes fits nowhere.
    for (int i = 3; i < StringBuffer::kChunks; ++i) pool.chunk[i].allocate(1);
    const std::string huge(7000, 'h');
    EXPECT_EQ(pool.insert(huge.c_str(), s), -1);
    FileList full(pool);
    EXPECT_EQ(full.AddFile(0, huge.c_str(), 1, 1), -1);
}

// The heap's bytes in use, blocks of their own mapping included (glibc's count; 0 under an
// allocator that keeps its own, as the sanitizers' do).
size_t HeapInUse() {
    // Big blocks may get a mapping of their own, which uordblks does not count, so hblkhd is
    // added.
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// A snapshot is held through a whole comparison: a tree of 20,000 files costs little per entry,
// whether read from the disk (each folder's files in no order, added at once) or from the
// database (paths in order, on the same pool: names stored once).
TEST(FileListPool, SmallPerEntry) {
    constexpr int kFiles = 20000, kPerFolder = 100;
    // Taken before the pool and the lists exist, so that their memory counts in full.
    const size_t before = HeapInUse();
    if (before == 0) GTEST_SKIP() << "no heap figures under this allocator";
    StringBuffer pool;
    FileList disk(pool), db(pool);
    std::mt19937 rng(7);
    for (int d = 0; d < kFiles / kPerFolder; ++d) {
        char name[32];
        std::snprintf(name, sizeof name, "d%03d", d);
        const int handle = disk.AddDirectory(0, name, 1);
        ASSERT_GT(handle, 0);
        // Lives for one round only, so these temporary listings are freed before the heap is
        // measured.
        std::vector<FileList::FileNode> files;
        for (int i = 0; i < kPerFolder; ++i) {
            std::snprintf(name, sizeof name, "f%05d.bin", d * kPerFolder + i);
            FileList::FileNode f;
            // Name puts the text into the shared pool and fills f.name, so a node is complete
            // before it joins the list.
            ASSERT_EQ(disk.Name(name, f.name), 0);
            f.mtime = 2;
            f.size = 1024;
            files.push_back(f);
        }
        // Without the shuffle the files would arrive sorted and AddFiles would have nothing to
        // order.
        std::shuffle(files.begin(), files.end(), rng);
        ASSERT_EQ(disk.AddFiles(handle, files), kPerFolder);
    }
    // Includes the pool with all the names. The second list finds them stored already, which is
    // why its limit below is lower.
    const size_t disk_bytes = HeapInUse() - before;
    for (int i = 0; i < kFiles; ++i) {
        char path[48];
        std::snprintf(path, sizeof path, "d%03d/f%05d.bin", i / kPerFolder, i);
        ASSERT_EQ(db.AddFile(path, 2, 1024), 0);
    }
    const size_t db_bytes = HeapInUse() - before - disk_bytes;
    // Today 52 and 32 bytes; with a tree node per name and per file they were 128 and 66.
    EXPECT_LT(disk_bytes / kFiles, 72u);
    EXPECT_LT(db_bytes / kFiles, 48u);
    // Both walk the same entries.
    EXPECT_EQ(Walk(disk), Walk(db));
}

// A folder's listing added at once: sorted into the files already there, the first of a name
// kept, a name taken by a folder skipped.
TEST(FileListAdd, AddFilesMergesAndSkipsTaken) {
    StringBuffer pool;
    FileList list(pool);
    ASSERT_EQ(list.AddFile(0, "c", 1, 1), 0);
    ASSERT_EQ(list.AddDirectory(0, "d", 1), 1);
    std::vector<FileList::FileNode> files;
    // Against the existing file c and folder d, this adds e, the first b and a. The second b, d
    // and c are dropped, so the result is 3.
    for (auto [name, size] : {std::pair{"e", 5}, {"b", 2}, {"d", 4}, {"b", 3}, {"a", 1}, {"c", 9}}) {
        FileList::FileNode f;
        ASSERT_EQ(list.Name(name, f.name), 0);
        f.size = size;
        files.push_back(f);
    }
    EXPECT_EQ(list.AddFiles(0, files), 3);
    EXPECT_EQ(list.AddFiles(-1, files), -1);
    // c still shows 1|1 and not size 9, so a file already in the list wins over the listing. The
    // refused call with handle -1 has left no trace.
    EXPECT_EQ(Walk(list), (std::vector<std::string>{"F /e|0|5", "D /d", "F /c|1|1", "F /b|0|2",
                                                    "F /a|0|1"}));
}

}  // namespace
