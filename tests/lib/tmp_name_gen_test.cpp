#include "lib/tmp_name_gen.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";

TEST(TmpNameGen, NamesArePrefixSlashAndEightAlphabetCharacters) {
    TmpNameGen* gen = TmpNameGen::getInstance();
    EXPECT_EQ(gen, TmpNameGen::getInstance());
    for (const std::string prefix : {"C:\\", "", "/var/tmp/x", "d\xc3\xa9j\xc3\xa0"}) {
        SCOPED_TRACE(prefix);
        for (int i = 0; i < 200; ++i) {
            std::string name = gen->getTmpName(prefix.c_str()).c_str_utf8();
            ASSERT_EQ(name.size(), prefix.size() + 9) << name;
            ASSERT_EQ(name.compare(0, prefix.size() + 1, prefix + "/"), 0) << name;
            ASSERT_EQ(name.find_first_not_of(kAlphabet, prefix.size() + 1), std::string::npos) << name;
        }
    }
}

// Every 6-bit group reaches the whole alphabet at every position: a slip in the bit
// extraction (a lost byte, a wrong shift) would leave characters out.
TEST(TmpNameGen, EveryPositionUsesTheWholeAlphabet) {
    std::vector<std::set<char>> seen(8);
    for (int i = 0; i < 10000; ++i) {
        std::string name = TmpNameGen::getInstance()->getTmpName("").c_str_utf8();
        for (int p = 0; p < 8; ++p) seen[p].insert(name[1 + p]);
    }
    for (int p = 0; p < 8; ++p) EXPECT_EQ(seen[p].size(), 64u) << "position " << p;
}

// 80,000 names of 48 random bits: an honest clash has a chance of about 1e-5; a repeat here
// means that two threads drew from the generator at once.
TEST(TmpNameGenThreads, NamesFromManyThreadsDoNotRepeat) {
    const int threads = 8, per_thread = 10000;
    std::vector<std::vector<std::string>> names(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&names, t] {
            for (int i = 0; i < per_thread; ++i) {
                names[t].push_back(TmpNameGen::getInstance()->getTmpName("p").c_str_utf8());
            }
        });
    }
    for (auto& th : pool) th.join();
    std::set<std::string> all;
    for (const auto& list : names) all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(threads * per_thread));
}

}  // namespace
