/*
 * Checks the Event record as plain data: the text that toString builds, the numbers behind types
 * and flags, the one-bit setters with their readers, and copying and clearing. Fields flattens an
 * event into one string, so two whole records can be compared in a single assertion. FullySet
 * supplies an event whose fields all differ from the default, which makes a field missed by a copy
 * or by clear() show up. The tests build their own events and share no state, so they can run in
 * any order.
 */
#include "client/event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every field, in declaration order, as one comparable text.
std::string Fields(const Event& e) {
    // A field added to Event has to be added here, in FullySet and in the default text at the end
    // of ClearAndCopyCoverEveryField, or a copy that drops it goes unnoticed. The bars keep
    // neighbours apart: 1 and 23 give "1|23", while 12 and 3 give "12|3".
    return std::to_string(e.m_type) + "|" + std::to_string(e.m_mode) + "|" +
           std::to_string(e.m_sync_id) + "|" + std::to_string(e.m_max_id) + "|" +
           std::to_string(e.m_data_size) + "|" + std::to_string(e.m_time) + "|" +
           e.m_data_hash.c_str_utf8() + "|" + e.m_path.c_str_utf8() + "|" + e.m_opt.c_str_utf8() +
           "|" + e.m_mac_attr_hash.c_str_utf8() + "|" + std::to_string(e.m_mac_attr_size) + "|" +
           std::to_string(e.m_sess_id) + "|" + std::to_string(e.m_exec_bit);
}

// No field may keep its default here, since a forgotten one would compare equal anyway. The values
// 1 to 5 also reveal two swapped numbers, and 0xFFFFFFFF in the mode and the time reveals a lost
// high bit.
Event FullySet() {
    Event e;
    e.m_type = Event::EV_MODIFY;
    e.m_mode = 0xFFFFFFFFu;
    e.m_sync_id = 1;
    e.m_max_id = 2;
    e.m_data_size = 3;
    e.m_time = 0xFFFFFFFFu;
    e.m_data_hash = "hash";
    e.m_path = "/path";
    e.m_opt = "/opt";
    e.m_mac_attr_hash = "mac";
    e.m_mac_attr_size = 4;
    e.m_sess_id = 5;
    e.m_exec_bit = 1;
    return e;
}

// Input fields and the exact text for one event. Fields of Event without a member here keep their
// defaults, and name appears only in the failure message.
struct TextCase {
    const char* name;
    Event::Type type;
    uint32_t mode;
    uint64_t sync_id;
    uint64_t size;
    const char* hash;
    const char* path;
    const char* opt;
    const char* want;
};

// The expectations describe two forms: a rename prints both paths but neither sync id nor origin,
// and the other types print the id, the path and the attributes in brackets. In both, size and
// hash follow only when F_DIR is clear, even for a remove.
TEST(EventToString, FixedTextForms) {
    const uint32_t dir = Event::F_DIR, srv = Event::F_SERVER, exp = Event::F_EXPAND,
                   rescan = Event::F_RESCAN;
    // The value 18446744073709551615 is 2^64 - 1, which a signed conversion would print as -1.
    // Types 5 and 0xFFFFFFFF lie past EV_RENAME, which is 4, and must give EV_UNKNOWN.
    const std::vector<TextCase> cases = {
        {"local file create", Event::EV_CREATE, 0, 0, 12, "abc", "/a/b.txt", "",
         "Event<EV_ADD>: [0] /a/b.txt (local,file) size = 12, hash = abc"},
        {"server folder remove", Event::EV_REMOVE, srv | dir, 42, 0, "", "/x", "",
         "Event<EV_REMOVE>: [42] /x (server,dir)"},
        {"expand", Event::EV_CREATE, dir | exp, 0, 0, "", "/x", "",
         "Event<EV_ADD>: [0] /x (local,dir,expand)"},
        {"default event: two blanks", Event::EV_EMPTY, 0, 0, 0, "", "", "",
         "Event<EV_EMPTY>: [0]  (local,file) size = 0, hash = "},
        {"file rename ends with a blank", Event::EV_RENAME, 0, 7, 0, "", "/a", "/b",
         "Event<EV_RENAME>: from '/a', to '/b' size = 0, hash = "},
        {"folder rename: no size, no origin", Event::EV_RENAME, srv | dir, 7, 9, "h", "/a", "/b",
         "Event<EV_RENAME>: from '/a', to '/b'"},
        {"rescan prints as an expand", Event::EV_CREATE, dir | exp | rescan, 0, 0, "", "/", "",
         "Event<EV_ADD>: [0] / (local,dir,expand)"},
        {"server file modify", Event::EV_MODIFY, srv, 18446744073709551615ull,
         18446744073709551615ull, "0123456789abcdef0123456789abcdef", "/d/f", "",
         "Event<EV_MODIFY>: [18446744073709551615] /d/f (server,file) size = "
         "18446744073709551615, hash = 0123456789abcdef0123456789abcdef"},
        {"forced download marker", Event::EV_MODIFY, srv, Event::FORCED_SYNC_ID, 1, "h", "/f", "",
         "Event<EV_MODIFY>: [9223372036854775807] /f (server,file) size = 1, hash = h"},
        {"other flags print nothing", Event::EV_REMOVE,
         Event::F_MERGE | Event::F_EXCEP | Event::F_CONFLICT | Event::F_FORCE |
             Event::F_LOCAL_SUBDIR_RESCAN_STAT,
         3, 0, "", "/r", "", "Event<EV_REMOVE>: [3] /r (local,file) size = 0, hash = "},
        {"type outside the table", static_cast<Event::Type>(5), dir, 0, 0, "", "/u", "",
         "Event<EV_UNKNOWN>: [0] /u (local,dir)"},
        {"type far outside the table", static_cast<Event::Type>(0xFFFFFFFFu), 0, 0, 0, "", "/u",
         "", "Event<EV_UNKNOWN>: [0] /u (local,file) size = 0, hash = "},
    };
    for (const auto& c : cases) {
        Event e;
        e.m_type = c.type;
        e.m_mode = c.mode;
        e.m_sync_id = c.sync_id;
        e.m_data_size = c.size;
        e.m_data_hash = c.hash;
        e.m_path = c.path;
        e.m_opt = c.opt;
        EXPECT_EQ(std::string(e.toString().c_str_utf8()), c.want) << c.name;
    }
}

// Pins the raw numbers, because other tests here use them without names: FixedTextForms takes 5 as
// a type past the last one, and DerivedTests tests the bits 64 to 512.
TEST(EventRecord, FlagValuesAndTypeValues) {
    EXPECT_EQ(Event::EV_EMPTY, 0u);
    EXPECT_EQ(Event::EV_CREATE, 1u);
    EXPECT_EQ(Event::EV_REMOVE, 2u);
    EXPECT_EQ(Event::EV_MODIFY, 3u);
    EXPECT_EQ(Event::EV_RENAME, 4u);
    // The position in this array is the expectation: entry i must equal 1 << i, so F_DIR is 1,
    // F_CONFLICT at index 10 is 1024 and F_FORCE is 2048. Reordering the entries breaks the test.
    const uint32_t flags[] = {Event::F_DIR,
                              Event::F_SERVER,
                              Event::F_EXPAND,
                              Event::F_RESCAN,
                              Event::F_MERGE,
                              Event::F_EXCEP,
                              Event::F_LOCAL_SUBDIR_RESCAN,
                              Event::F_SERVER_SUBDIR_RESCAN,
                              Event::F_LOCAL_SUBDIR_RESCAN_STAT,
                              Event::F_SERVER_SUBDIR_RESCAN_STAT,
                              Event::F_CONFLICT,
                              Event::F_FORCE};
    for (size_t i = 0; i < sizeof flags / sizeof flags[0]; ++i) EXPECT_EQ(flags[i], 1u << i);
}

TEST(EventRecord, EachSetterTouchesOnlyItsBitAndItsTest) {
    struct Accessor {
        const char* name;
        uint32_t bit;
        void (Event::*set)();
        bool (Event::*test)() const;
    };
    // F_EXCEP and F_FORCE have no row; the other ten flags are covered.
    const Accessor accessors[] = {
        {"dir", Event::F_DIR, &Event::setDir, &Event::isDir},
        {"server", Event::F_SERVER, &Event::setServerEvent, &Event::isServerEvent},
        {"expand", Event::F_EXPAND, &Event::setExpand, &Event::isExpand},
        {"rescan", Event::F_RESCAN, &Event::setRescan, &Event::isRescan},
        {"merge", Event::F_MERGE, &Event::setMerge, &Event::isMerge},
        {"conflict", Event::F_CONFLICT, &Event::setConflict, &Event::isConflict},
        {"local sub", Event::F_LOCAL_SUBDIR_RESCAN, &Event::setLocalSubDirRescan,
         &Event::isLocalSubDirRescan},
        {"server sub", Event::F_SERVER_SUBDIR_RESCAN, &Event::setServerSubDirRescan,
         &Event::isServerSubDirRescan},
        {"local sub stat", Event::F_LOCAL_SUBDIR_RESCAN_STAT,
         &Event::setLocalSubDirRescanWithStat, &Event::isLocalSubDirRescanWithStat},
        {"server sub stat", Event::F_SERVER_SUBDIR_RESCAN_STAT,
         &Event::setServerSubDirRescanWithStat, &Event::isServerSubDirRescanWithStat},
    };
    for (const auto& a : accessors) {
        Event e;
        (e.*a.set)();
        EXPECT_EQ(e.m_mode, a.bit) << a.name;
        // The addresses tell whether both loops stand on the same row, so both must iterate by
        // reference; a copied row would never match.
        for (const auto& other : accessors)
            EXPECT_EQ((e.*other.test)(), &other == &a) << a.name << " read by " << other.name;
        // Setting on top of every other bit leaves those bits alone.
        Event full;
        // A setter that assigned instead of or-ing would fail here: for F_DIR the mode starts as
        // 0xFFFFFFFE and must become 0xFFFFFFFF.
        full.m_mode = ~a.bit;
        (full.*a.set)();
        EXPECT_EQ(full.m_mode, 0xFFFFFFFFu) << a.name;
        // The mode is the one field a setter may change, so it is reset before the rest is
        // compared with a default event.
        Event rest = e;
        rest.m_mode = 0;
        EXPECT_EQ(Fields(rest), Fields(Event())) << a.name << ": another field changed";
    }
}

TEST(EventRecord, DerivedTests) {
    Event e;
    EXPECT_FALSE(e.isValid());
    EXPECT_TRUE(e.isLocalEvent());
    EXPECT_TRUE(e.isFile());
    EXPECT_FALSE(e.isSubDirRescan());
    e.m_type = Event::EV_REMOVE;
    EXPECT_TRUE(e.isValid());
    e.setServerEvent();
    e.setDir();
    EXPECT_FALSE(e.isLocalEvent());
    EXPECT_FALSE(e.isFile());
    // The shift pushes the bit out of the 32-bit value after 2^31, which leaves 0 and ends the
    // loop after 32 rounds. Bits without a flag are therefore tried too.
    for (uint32_t bit = 1; bit != 0; bit <<= 1) {
        Event s;
        s.m_mode = bit;
        const bool sub = bit == 64 || bit == 128 || bit == 256 || bit == 512;
        EXPECT_EQ(s.isSubDirRescan(), sub) << bit;
    }
}

TEST(EventRecord, ClearAndCopyCoverEveryField) {
    Event e = FullySet();
    Event copy(e);
    EXPECT_EQ(Fields(copy), Fields(e));
    Event assigned;
    assigned = e;
    EXPECT_EQ(Fields(assigned), Fields(e));
    // The copy owns its strings.
    e.m_path = "/changed";
    EXPECT_EQ(std::string(copy.m_path.c_str_utf8()), "/path");

    assigned.clear();
    EXPECT_EQ(Fields(assigned), Fields(Event()));
    // Comparing clear() with Event() alone would pass if both shared a wrong default, so the
    // default is also fixed as literal text.
    EXPECT_EQ(Fields(Event()), "0|0|0|0|0|0|||||0|0|0");
}

}  // namespace
