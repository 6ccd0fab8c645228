// PObject: accessors over every kind, lookups that must not insert, self-assignment, order
// of keys and the printed form.
#include "protocol/object.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

// Emptiness of a binary value hangs on its path alone, which the table below shows with two calls:
// Bin(0, 100, "") is empty although its length is 100, and Bin(0, 0, "/f") is not.
PObject Bin(uint64_t offset, uint64_t length, const char* path) {
    PObject::binary_type b;
    b.offset = offset;
    b.length = length;
    b.path = path;
    PObject v;
    v = b;
    return v;
}

// The first asArray() call turns the null object into an array. With an empty list the loop never
// runs and the result stays null, so an empty array has to be made by calling asArray() directly,
// as the table below does.
PObject Arr(std::initializer_list<PObject> items) {
    PObject v;
    for (const PObject& i : items) v.asArray().push_back(i);
    return v;
}

// Copies the characters into a std::string, so that the result does not depend on the lifetime of
// what toString() returned.
std::string Text(const PObject& v) { return v.toString().c_str_utf8(); }

TEST(PObjectAccessors, NeutralResultsForEveryKind) {
    PObject map_value;
    map_value["k"] = "v";
    struct Case {
        const char* name;
        PObject value;
        bool empty, as_bool;
        const char* as_string;
        uint64_t as_u64;
        int kind;  // the one is*() that holds
    };
    // The 64-bit rows tell truncating reads from full ones: asString() keeps the low 32 bits, so
    // 4294967296 reads as "0" and 4294967297 as "1", while asBool() tests the whole number and is
    // true for both. The string "0" is true as well, because a string counts as false only when it
    // is empty.
    const Case cases[] = {
        {"null", PObject(), true, false, "", 0, PObject::TYPE_NULL},
        {"zero", PObject(uint64_t{0}), false, false, "0", 0, PObject::TYPE_INTEGER},
        {"2^32", PObject(uint64_t{4294967296}), false, true, "0", 4294967296, PObject::TYPE_INTEGER},
        {"2^32+1", PObject(uint64_t{4294967297}), false, true, "1", 4294967297, PObject::TYPE_INTEGER},
        {"empty string", PObject(""), true, false, "", 0, PObject::TYPE_STRING},
        {"string 0", PObject("0"), false, true, "0", 0, PObject::TYPE_STRING},
        {"empty map", [] { PObject v; v.asMap(); return v; }(), true, false, "", 0, PObject::TYPE_MAP},
        {"map", map_value, false, true, "", 0, PObject::TYPE_MAP},
        {"empty array", [] { PObject v; v.asArray(); return v; }(), true, false, "", 0, PObject::TYPE_ARRAY},
        {"array", Arr({PObject(uint64_t{1})}), false, true, "", 0, PObject::TYPE_ARRAY},
        {"binary no path", Bin(0, 100, ""), true, false, "", 0, PObject::TYPE_BINARY},
        {"binary", Bin(0, 0, "/f"), false, true, "", 0, PObject::TYPE_BINARY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Access through a const reference selects the const accessors. The non-const ones would
        // convert the value to the kind asked for, and the later checks of the row would then see
        // another object.
        const PObject& v = c.value;
        EXPECT_EQ(v.isEmpty(), c.empty);
        EXPECT_EQ(v.asBool(), c.as_bool);
        EXPECT_STREQ(v.asString().c_str_utf8(), c.as_string);
        EXPECT_EQ(v.asUInt64(), c.as_u64);
        EXPECT_EQ(v.isNull(), c.kind == PObject::TYPE_NULL);
        EXPECT_EQ(v.isInteger(), c.kind == PObject::TYPE_INTEGER);
        EXPECT_EQ(v.isString(), c.kind == PObject::TYPE_STRING);
        EXPECT_EQ(v.isMap(), c.kind == PObject::TYPE_MAP);
        EXPECT_EQ(v.isArray(), c.kind == PObject::TYPE_ARRAY);
        EXPECT_EQ(v.isBinary(), c.kind == PObject::TYPE_BINARY);
        EXPECT_EQ(v.isContainer(), v.isMap() || v.isArray());
        // Null belongs to neither group: both isContainer() and isPrimitive() are false for it.
        EXPECT_EQ(v.isPrimitive(), v.isInteger() || v.isString() || v.isBinary());
        // Wrong-kind reads give the shared empties and change nothing.
        if (!v.isMap()) {
            // Addresses are compared, not contents, so a freshly made empty map would fail here.
            EXPECT_EQ(&v.asMap(), &PObject::empty_map);
        }
        if (!v.isArray()) {
            EXPECT_EQ(&v.asArray(), &PObject::empty_array);
        }
        if (!v.isBinary()) {
            EXPECT_EQ(&v.asBinary(), &PObject::empty_binary);
        }
        // Holds for the map row too, whose one key is "k": a key that is absent and a value that
        // is no map give the same shared object.
        EXPECT_EQ(&v["missing"], &PObject::empty_object);
        EXPECT_EQ(Text(v), Text(c.value));
    }
    // toString keeps all 64 bits where asString keeps 32.
    EXPECT_EQ(Text(PObject(uint64_t{4294967297})), "4294967297");
}

TEST(PObjectAccessors, SignedAndNarrowAssignments) {
    PObject v;
    // A signed value is sign-extended to 64 bits when stored, so -1 becomes UINT64_MAX. Narrower
    // reads take the low bits: 65535 for 16 bits and 255 for 8.
    v = int32_t{-1};
    EXPECT_EQ(v.asUInt64(), UINT64_MAX);
    EXPECT_EQ(v.asInt64(), -1);
    EXPECT_EQ(v.asInt32(), -1);
    EXPECT_EQ(v.asUInt16(), 65535);
    EXPECT_EQ(v.asUInt8(), 255);
    // An unsigned value is zero-extended instead: the upper 32 bits stay clear, unlike for the -1
    // above.
    v = uint32_t{0xFFFFFFFF};
    EXPECT_EQ(v.asUInt64(), 0xFFFFFFFFull);
    // There is no separate boolean kind; true is stored as the integer 1.
    v = true;
    EXPECT_EQ(v.asUInt64(), 1u);
    EXPECT_TRUE(v.isInteger());
    v = static_cast<long long>(-2);  // the platform's other integer types
    EXPECT_EQ(v.asInt64(), -2);
    // Needs more than 32 bits, so that asUInt32() has something to drop: 0x1234567890 loses its
    // leading 0x12.
    v = 0x1234567890ull;
    EXPECT_EQ(v.asUInt32(), 0x34567890u);
    EXPECT_EQ(v.asUInt64(), 0x1234567890ull);
}

TEST(PObjectLookup, ConstLookupNeverInsertsNonConstDoes) {
    PObject reply;
    reply["type"] = "keep_alive";
    // The same object seen as const. Indexing through view never adds members, while the same
    // expression on reply would.
    const PObject& view = reply;
    // The chain works because the first lookup yields the shared null object, and looking up
    // "code" in that yields the shared null object again.
    EXPECT_TRUE(view["error"]["code"].isNull());
    EXPECT_EQ(view["error"]["code"].asUInt64(), 0u);
    EXPECT_FALSE(reply.hasMember("error"));
    EXPECT_EQ(reply.asMap().size(), 1u);

    reply["error"];  // the non-const form inserts a null member
    EXPECT_TRUE(reply.hasMember("error"));
    EXPECT_TRUE(view["error"].isNull());

    PObject n(uint64_t{5});
    // Indexing a non-map by key through the non-const form replaces the value: the integer 5 is
    // gone and a map with one null member stands in its place.
    n["path"];
    EXPECT_TRUE(n.isMap());
    EXPECT_EQ(Text(n), R"({"path": null})");
    EXPECT_FALSE(PObject("x").hasMember("x"));
}

TEST(PObjectLookup, IndexForms) {
    PObject m;
    m["b"] = uint64_t{2};
    m["a"] = uint64_t{1};
    const PObject& cm = m;
    // Positions follow key order, not insertion order: "b" was added first, yet position 0 is "a"
    // with the value 1. The index is typed size_t because a bare 0 is also a null pointer
    // constant.
    EXPECT_EQ(cm[size_t{0}].asUInt64(), 1u);
    EXPECT_EQ(cm[size_t{1}].asUInt64(), 2u);
    EXPECT_EQ(&cm[size_t{2}], &PObject::empty_object);
    EXPECT_EQ(m[size_t{1}].asUInt64(), 2u);
    // Past the end the two forms differ: the const one returns the shared empty object, the
    // non-const one throws.
    EXPECT_THROW(m[size_t{2}], std::out_of_range);

    PObject a = Arr({PObject("x")});
    const PObject& ca = a;
    EXPECT_EQ(Text(ca[size_t{0}]), "\"x\"");
    EXPECT_EQ(&ca[size_t{1}], &PObject::empty_object);
    // The non-const positional form throws for an array even when the index is in range. Elements
    // are read through a const reference, as above, or reached through asArray().
    EXPECT_THROW(a[size_t{0}], std::out_of_range);
    PObject s("x");
    // Caught by hand, because EXPECT_THROW checks only the type and the message matters here as
    // well.
    try {
        s[size_t{0}];
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "out_of_range: PObject::operator[]");
    }
}

TEST(PObjectAssignment, SelfAndOwnMemberAreSafe) {
    PObject v;
    v["file"] = Arr({PObject(uint64_t{1}), PObject(uint64_t{2})});
    v["path"] = uint64_t{3};
    v = v;
    EXPECT_EQ(Text(v), R"({"file": [1, 2], "path": 3})");
    // The source lives inside the map that the assignment replaces. It has to be copied before the
    // old map is destroyed, or the copy would read freed memory.
    v = v["file"];  // the value becomes a copy of its own member
    EXPECT_EQ(Text(v), "[1, 2]");
    v = v.asArray();
    EXPECT_EQ(Text(v), "[1, 2]");
    PObject s("text");
    s = s.asString();
    EXPECT_EQ(Text(s), "\"text\"");

    // Copies are deep.
    PObject copy(v);
    copy.asArray().push_back(PObject("z"));
    EXPECT_EQ(Text(v), "[1, 2]");

    PObject a("a"), b(uint64_t{9});
    // The two objects hold different kinds, so the swap must exchange the kind together with the
    // value.
    a.swap(b);
    EXPECT_EQ(Text(a), "9");
    EXPECT_EQ(Text(b), "\"a\"");
}

// A move hands the value over and leaves null; a member may be moved into its own container.
TEST(PObjectAssignment, MovesHandOverTheValue) {
    PObject a;
    a["k"] = "v";
    a["n"] = uint64_t{5};
    PObject b(std::move(a));
    EXPECT_TRUE(a.isNull());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
    EXPECT_EQ(Text(b), R"({"k": "v", "n": 5})");
    PObject c("old");
    c = std::move(b);
    EXPECT_TRUE(b.isNull());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(Text(c), R"({"k": "v", "n": 5})");
    // The member belongs to the map that c gives up, so its value must be taken out before that
    // map is destroyed.
    c = std::move(c["k"]);
    EXPECT_EQ(Text(c), "\"v\"");
    PObject& alias = c;
    // A move normally leaves its source null. When source and target are the same object the value
    // must survive instead.
    c = std::move(alias);
    EXPECT_EQ(Text(c), "\"v\"");

    // Elements moved as an array grows keep their values.
    PObject list;
    for (uint64_t i = 0; i < 100; ++i) {
        PObject item;
        item["i"] = i;
        list.asArray().push_back(std::move(item));
    }
    // ASSERT ends the test on a wrong size, before element 99 is touched.
    ASSERT_EQ(list.asArray().size(), 100u);
    EXPECT_EQ(list.asArray()[0]["i"].asUInt64(), 0u);
    EXPECT_EQ(list.asArray()[99]["i"].asUInt64(), 99u);
}

TEST(PObjectAssignment, MutatingAccessorsReplaceOtherKinds) {
    PObject v("x");
    // Unlike the const accessors, the non-const ones convert: the string "x" is dropped and the
    // push goes into a new, empty array.
    v.asArray().push_back(PObject(uint64_t{1}));
    EXPECT_EQ(Text(v), "[1]");
    // Drops the array in turn. The reference points into v, so the fields set through it appear in
    // the printed form; it must not be used once clear() has run.
    PObject::binary_type& b = v.asBinary();
    EXPECT_TRUE(b.empty());
    b.path = "/tmp/f";
    b.length = 3;
    EXPECT_EQ(Text(v), R"({offset: 0, length: 3, path: "/tmp/f"})");
    v.clear();
    EXPECT_TRUE(v.isNull());
}

TEST(PObjectOrder, KeysInUnsignedUtf8ByteOrder) {
    PObject m;
    m["path"] = Arr({PObject(uint64_t{1}), PObject("file")});
    m["action"];
    EXPECT_EQ(Text(m), R"({"action": null, "path": [1, "file"]})");

    PObject k;
    // By first byte the order is Z 0x5A, _ 0x5F, p 0x70, then 0xEF and 0xF0. Comparing signed
    // chars would put the last two first, since bytes from 0x80 up would be negative.
    for (const char* key : {"path", "_action", "Zed", "\xF0\x90\x80\x80", "\xEF\xBF\xBD"}) {
        k[key] = "";
    }
    std::string order;
    for (const auto& [key, value] : k.asMap()) order += std::string(key.c_str_utf8()) + "|";
    // U+FFFD sorts before U+10000 in UTF-8 (not in UTF-16).
    EXPECT_EQ(order, "Zed|_action|path|\xEF\xBF\xBD|\xF0\x90\x80\x80|");
}

TEST(PObjectText, UnescapedStringsAndNesting) {
    PObject v;
    // The printed form escapes nothing: the quote and the line break come out as they are, so such
    // a text is not valid JSON.
    v["q"] = "a\"b\n";
    v["n"].asArray();
    v["m"].asMap();
    EXPECT_EQ(Text(v), "{\"m\": {}, \"n\": [], \"q\": \"a\"b\n\"}");
    EXPECT_EQ(Text(PObject()), "null");
    EXPECT_EQ(Text(PObject(UINT64_MAX)), "18446744073709551615");
}

}  // namespace

TEST(PObjectText, MaskedFormHidesSecretsAtAnyDepthOnly) {
    PObject order;
    order["action"] = "link_connection";
    order["session"] = "s3cret";
    order["proxy_password"] = "pw";
    order["_resume_token"] = "t-42";
    // An integer under a secret name is masked like a string.
    order["inner"]["resume_token"] = static_cast<uint64_t>(12345);
    // resize(1) makes one null element, which the key lookup on the next line turns into a map.
    // This puts a secret inside a map, inside an array, inside a map.
    order["inner"]["list"].asArray().resize(1);
    order["inner"]["list"].asArray()[0]["password"] = "deep";
    order["session_id"] = static_cast<uint64_t>(7);  // a different member: shown
    order["empty"]["session"] = PObject();           // nothing to hide
    const std::string masked = order.toMaskedString().c_str_utf8();
    for (const char* secret : {"s3cret", "pw\"", "t-42", "12345", "deep"})
        EXPECT_EQ(masked.find(secret), std::string::npos) << secret << " in " << masked;
    // The mask has eight asterisks for a six-character value, so it does not mirror the length of
    // the secret.
    EXPECT_NE(masked.find(R"("session": "********")"), std::string::npos);
    EXPECT_NE(masked.find(R"("session_id": 7)"), std::string::npos);
    EXPECT_NE(masked.find(R"("empty": {"session": null})"), std::string::npos);
    EXPECT_NE(masked.find(R"("action": "link_connection")"), std::string::npos);
    // The plain form is unchanged.
    EXPECT_NE(std::string(order.toString().c_str_utf8()).find("s3cret"), std::string::npos);
}
