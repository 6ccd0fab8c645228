// The pullers' change-list spool: every kind of value comes back as it went in, in order,
// from a file that is never named in its folder or from memory when no file can be made; a
// long list crosses the buffer's bounds; the order flag and the later-removal look-up.
#include "client/core/pull/pull-spool.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

// Fills a PullSpool with change records and checks what it hands back. A spool is given its
// folders with Reset, filled with Append, then read by Rewind and repeated Next calls until one
// returns something other than 1. Whole values are compared through their string form, so a lost
// or altered member shows up as a text difference. The look-up tests ask by path and by position
// in the list, counted from 0 in the order of the Append calls.
PObject Change(const std::string& path, uint64_t sync_id, bool removed = false) {
    PObject c;
    c["path"] = path.c_str();
    c["sync_id"] = sync_id;
    c["is_removed"] = static_cast<uint64_t>(removed ? 1 : 0);
    return c;
}

// Names starting with a dot are left out, which drops "." and ".." and makes an empty folder count
// as 0.
size_t Entries(const std::string& dir) {
    size_t n = 0;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// Rewinds first, so it can be called again on the same spool. The loop stops on any result but 1,
// and the check after it tells the end of the list (0) from a failed read.
std::vector<std::string> ReadBack(PullSpool& spool) {
    std::vector<std::string> out;
    EXPECT_EQ(spool.Rewind(), 0);
    PObject c;
    int r;
    while ((r = spool.Next(c)) == 1) out.push_back(c.toString().c_str_utf8());
    EXPECT_EQ(r, 0);
    return out;
}

TEST(PullSpool, ValuesComeBackInOrderFromAnUnnamedFileOrFromMemory) {
    PObject nested = Change("/d/é x", 7);
    nested["file"]["hash"] = "0123456789abcdef0123456789abcdef";
    // 1 << 40 is 1099511627776, too large for 32 bits, so a size cut short on the way would be
    // noticed.
    nested["file"]["size"] = static_cast<uint64_t>(1) << 40;
    nested["list"].asArray().push_back(PObject());
    nested["list"].asArray().push_back(PObject("two"));
    nested["empty"].asMap();
    const std::vector<PObject> values = {nested, Change("/a", 8), PObject(), PObject("text"),
                                         PObject(static_cast<uint64_t>(0))};
    std::vector<std::string> expected;
    for (const PObject& v : values) expected.push_back(v.toString().c_str_utf8());

    testsupport::TempDir dir;
    struct Case {
        const char* name;
        // The first case lists a missing folder before a usable one, so Reset has to move on to
        // the second. The other has only the missing one, which leaves memory.
        std::vector<ustring> folders;
        bool in_file;
    } cases[] = {
        {"file", {(dir / "missing").c_str(), dir.path().c_str()}, true},
        {"memory", {(dir / "missing").c_str()}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PullSpool spool;
        ASSERT_EQ(spool.Reset(c.folders), 0);
        EXPECT_EQ(spool.InFile(), c.in_file);
        for (const PObject& v : values) ASSERT_EQ(spool.Append(v), 0);
        EXPECT_EQ(Entries(dir.path()), 0u);  // nothing named in the folder
        EXPECT_EQ(spool.Count(), values.size());
        EXPECT_EQ(ReadBack(spool), expected);
        EXPECT_EQ(ReadBack(spool), expected);  // and again from the start
    }
    // A binary value is refused and leaves nothing behind.
    PullSpool spool;
    spool.Reset({dir.path().c_str()});
    PObject bin;
    bin["data"].asBinary().path = "/etc/hostname";
    EXPECT_EQ(spool.Append(bin), -1);
    EXPECT_EQ(spool.Count(), 0u);
    EXPECT_TRUE(ReadBack(spool).empty());
}

TEST(PullSpool, LongListCrossesTheBuffersAndResetStartsAfresh) {
    testsupport::TempDir dir;
    PullSpool spool;
    spool.Reset({dir.path().c_str()});
    constexpr uint64_t kChanges = 20000;
    for (uint64_t i = 1; i <= kChanges; ++i)
        ASSERT_EQ(spool.Append(Change("/folder-" + std::to_string(i % 97) + "/file-" + std::to_string(i), i)), 0);
    ASSERT_EQ(spool.Rewind(), 0);
    PObject c;
    uint64_t n = 0;
    // Ids were appended as 1, 2, 3 and so on, so the running count is also the id expected next. A
    // failed read ends the loop too, and the total below catches that.
    while (spool.Next(c) == 1) {
        ++n;
        ASSERT_EQ(c["sync_id"].asUInt64(), n);
    }
    EXPECT_EQ(n, kChanges);
    spool.Reset({dir.path().c_str()});
    EXPECT_EQ(spool.Count(), 0u);
    EXPECT_TRUE(ReadBack(spool).empty());
}

TEST(PullSpool, OrderAndLaterRemovals) {
    struct Case {
        const char* name;
        std::vector<PObject> list;
        // True while no sync id is lower than the one before it: 4 then 4 still counts, 5 then 3
        // does not.
        bool ordered;
        // A removal counts for earlier entries at its own path or below it. With "/d" removed at
        // index 4, "/d/e/y" at 2 is covered but "/dx" at 3 is not, as it only shares the leading
        // letters.
        std::vector<std::pair<std::string, size_t>> removed_later;  // (path, index) that are
        // Needs a later entry for exactly the same path that is not a removal. An earlier removal
        // can itself be replaced, as "/d" at index 4 is by the one at 5.
        std::vector<std::pair<std::string, size_t>> replaced_later;
    } cases[] = {
        {"ascending with a removal", {Change("/a", 1), Change("/b", 2), Change("/a", 3, true)}, true,
         {{"/a", 0}}, {}},
        {"equal ids", {Change("/a", 4), Change("/b", 4)}, true, {}, {}},
        {"going down", {Change("/a", 5), Change("/b", 3)}, false, {}, {}},
        {"root and hostile removals never count",
         {Change("/", 1), Change("/", 2, true), Change("/x/../y", 3, true)}, true, {}, {}},
        {"a file put again, then removed, then put once more",
         {Change("/a", 1), Change("/a", 2), Change("/a", 3, true), Change("/a", 4)}, true,
         {{"/a", 0}, {"/a", 1}}, {{"/a", 0}, {"/a", 1}, {"/a", 2}}},
        {"a folder's removal takes along what lies below it, at any depth",
         {Change("/d", 1), Change("/d/x.txt", 2), Change("/d/e/y", 3), Change("/dx", 4),
          Change("/d", 5, true), Change("/d", 6), Change("/d/x.txt", 7)},
         true, {{"/d", 0}, {"/d/x.txt", 1}, {"/d/e/y", 2}},
         {{"/d", 0}, {"/d/x.txt", 1}, {"/d", 4}}},
        {"a removal below a path does not cover it",
         {Change("/d", 1), Change("/d/x", 2, true)}, true, {}, {}},
        {"root and hostile paths are never replaced",
         {Change("/", 1), Change("/", 2), Change("/x/../y", 3), Change("/x/../y", 4)}, true, {}, {}},
    };
    testsupport::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PullSpool spool;
        spool.Reset({dir.path().c_str()});
        for (const PObject& v : c.list) spool.Append(v);
        EXPECT_EQ(spool.Ordered(), c.ordered);
        for (size_t i = 0; i < c.list.size(); ++i) {
            const ustring path = c.list[i]["path"].asString();
            bool expect = false;
            // Path and index must both match, so any entry a case does not list is expected to
            // give false.
            for (const auto& [p, at] : c.removed_later) expect |= p == path.c_str_utf8() && at == i;
            EXPECT_EQ(spool.RemovedLater(path, i), expect) << i;
            expect = false;
            for (const auto& [p, at] : c.replaced_later) expect |= p == path.c_str_utf8() && at == i;
            EXPECT_EQ(spool.ReplacedLater(path, i), expect) << i;
        }
        // No case removes "/y" itself. This would turn true if the removal of "/" covered
        // everything, or if "/x/../y" were resolved to "/y".
        EXPECT_FALSE(spool.RemovedLater("/y", 0));
    }
}

}  // namespace
