// TempFile and SFFile on a real folder; Base64 against Python; the password obfuscation against
// `openssl enc`; UTF-8 and code-page text against Python's codecs; the small helpers.
#include "lib/utility.h"

#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <latch>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/hex.h"
#include "tests/support/temp_dir.h"

using testsupport::ReadFile;
using testsupport::RunCommand;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {


int CountEntries(const std::string& dir) {
    std::string out;
    RunCommand("ls -A '" + dir + "' | wc -l", &out);
    return std::stoi(out);
}

using testsupport::Hex;

std::string Encode(const std::string& bytes) {
    char* text = SzBase64EncBuffer(
        reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
        static_cast<int>(bytes.size()));
    std::string s = text;
    delete[] text;
    return s;
}

}  // namespace

TEST(UtilityTempFile, Lifecycle) {
    TempDir t;
    std::string kept_path, moved_path;
    {
        TempFile never(t.path());  // never created: deletes nothing
        EXPECT_TRUE(never.getPath().empty());
    }
    EXPECT_EQ(CountEntries(t.path()), 0);
    {
        TempFile tf(t.path());
        ASSERT_EQ(tf.create(), 0);
        const std::string first = tf.getPath().c_str_utf8();
        EXPECT_TRUE(testsupport::HasTempNameShape(first, t.path())) << first;
        struct stat st;
        ASSERT_EQ(stat(first.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(tf.create(), -1);  // once only; the first file stays
        EXPECT_EQ(tf.getPath(), ustring(first));
        EXPECT_TRUE(testsupport::PathExists(first));
    }
    EXPECT_EQ(CountEntries(t.path()), 0) << "the last owner deletes its file";
    {
        TempFile tf(t.path());
        ASSERT_EQ(tf.create(), 0);
        kept_path = tf.getPath().c_str_utf8();
        tf.convert_permanent();
    }
    EXPECT_TRUE(testsupport::PathExists(kept_path));
    {
        TempFile tf(t.path());
        ASSERT_EQ(tf.create(), 0);
        moved_path = t / "moved";
        ASSERT_EQ(rename(tf.getPath().c_str_utf8(), moved_path.c_str()), 0);
    }
    EXPECT_TRUE(testsupport::PathExists(moved_path)) << "a file moved away is not chased";
    {
        TempFile tf(t.path());
        ASSERT_EQ(tf.create(), 0);
        const std::string p = tf.getPath().c_str_utf8();
        tf.remove();
        EXPECT_FALSE(testsupport::PathExists(p));
        EXPECT_TRUE(tf.getPath().empty());
    }
    {
        TempFile tf(t / "missing-folder");
        EXPECT_EQ(tf.create(), -1);
        EXPECT_TRUE(tf.getPath().empty());
    }
    EXPECT_EQ(CountEntries(t.path()), 2);  // the permanent one and the moved one
}

// Copies and assignments count as owners: the file stays while any owner lives, the last one
// deletes it, and a permanent mark or a remove() by any owner holds for all of them.
TEST(UtilityTempFile, CopiesShareTheFileAndTheLastOwnerDeletesIt) {
    TempDir t;
    std::string p;
    {
        auto a = std::make_unique<TempFile>(t.path());
        ASSERT_EQ(a->create(), 0);
        p = a->getPath().c_str_utf8();
        TempFile b(*a);
        TempFile c(t.path());
        ASSERT_EQ(c.create(), 0);
        const std::string c_first = c.getPath().c_str_utf8();
        c = *a;  // c's own file had no other owner: it goes
        EXPECT_FALSE(testsupport::PathExists(c_first));
        EXPECT_EQ(c.getPath(), ustring(p));
        TempFile& same = c;
        c = same;  // to itself: nothing changes
        EXPECT_EQ(c.getPath(), ustring(p));
        EXPECT_EQ(b.create(), -1) << "a copy owns the file already";
        a.reset();
        EXPECT_TRUE(testsupport::PathExists(p)) << "two owners are left";
        b = TempFile(t.path());  // never created: b now owns nothing
        EXPECT_TRUE(b.getPath().empty());
        EXPECT_TRUE(testsupport::PathExists(p));
    }
    EXPECT_FALSE(testsupport::PathExists(p)) << "the last owner deletes the file";
    EXPECT_EQ(CountEntries(t.path()), 0);

    // A copy made permanent keeps the file although an unmarked copy goes last.
    {
        TempFile a(t.path());
        ASSERT_EQ(a.create(), 0);
        p = a.getPath().c_str_utf8();
        { TempFile(a).convert_permanent(); }
    }
    EXPECT_TRUE(testsupport::PathExists(p));
    ASSERT_EQ(unlink(p.c_str()), 0);

    // remove() deletes the file for every owner; a file later made under the same name is not
    // deleted by the owners that are left.
    {
        TempFile a(t.path());
        ASSERT_EQ(a.create(), 0);
        p = a.getPath().c_str_utf8();
        TempFile b(a);
        a.remove();
        EXPECT_FALSE(testsupport::PathExists(p));
        EXPECT_TRUE(a.getPath().empty());
        WriteFile(p, "someone else's file now");
        ASSERT_EQ(a.create(), 0) << "after remove() the object may make a new file";
        EXPECT_NE(a.getPath(), ustring(p));
    }
    EXPECT_EQ(ReadFile(p), "someone else's file now");
    EXPECT_EQ(CountEntries(t.path()), 1);

    // Copies of an object without a file are independent of it.
    {
        TempFile none(t.path());
        TempFile copy(none);
        ASSERT_EQ(copy.create(), 0);
        ASSERT_EQ(none.create(), 0);
        EXPECT_NE(copy.getPath(), none.getPath());
    }
    EXPECT_EQ(CountEntries(t.path()), 1);
}

// Once one owner has removed the shared file, its name may be another file's: whatever a
// second owner does then (its own remove(), an assignment, its end) deletes nothing.
TEST(UtilityTempFile, SecondOwnerDeletesNothingAfterARemove) {
    TempDir t;
    struct Case {
        const char* what;
        void (*act)(std::unique_ptr<TempFile>& second, const std::string& prefix);
    } cases[] = {
        {"remove()", [](std::unique_ptr<TempFile>& b, const std::string&) { b->remove(); }},
        {"remove() twice",
         [](std::unique_ptr<TempFile>& b, const std::string&) {
             b->remove();
             b->remove();
         }},
        {"assignment",
         [](std::unique_ptr<TempFile>& b, const std::string& prefix) { *b = TempFile(prefix); }},
        {"end", [](std::unique_ptr<TempFile>& b, const std::string&) { b.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFile a(t.path());
        ASSERT_EQ(a.create(), 0);
        const std::string p = a.getPath().c_str_utf8();
        auto b = std::make_unique<TempFile>(a);
        auto third = std::make_unique<TempFile>(*b);
        a.remove();
        EXPECT_FALSE(testsupport::PathExists(p));
        WriteFile(p, "someone else's file now");
        c.act(b, t.path());
        third.reset();
        EXPECT_EQ(ReadFile(p), "someone else's file now");
        ASSERT_EQ(unlink(p.c_str()), 0);
    }
    EXPECT_EQ(CountEntries(t.path()), 0);
}

// Copies of one file handed to threads, copied and assigned there and dropped in any order:
// the file stays until the last copy of all goes, on whichever thread.
TEST(UtilityTempFileThread, CopiesAcrossThreadsRemoveTheFileWithTheLastOwner) {
    TempDir t;
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "one copy made permanent" : "no copy made permanent");
        std::string p;
        std::vector<std::thread> threads;
        const int kThreads = 8;
        std::latch held(kThreads + 1), checked(1);
        {
            TempFile original(t.path());
            ASSERT_EQ(original.create(), 0);
            p = original.getPath().c_str_utf8();
            for (int i = 0; i < kThreads; ++i) {
                threads.emplace_back([copy = original, i, keep, &held, &checked]() mutable {
                    std::vector<TempFile> mine(4, copy);
                    for (int round = 0; round < 200; ++round) {
                        TempFile other(mine[round % 4]);
                        mine[(round + 1) % 4] = other;
                    }
                    if (keep && i == 3) mine[2].convert_permanent();
                    held.count_down();
                    checked.wait();
                    mine.clear();
                });
            }
        }
        held.arrive_and_wait();  // the original is gone, every thread still holds copies
        EXPECT_TRUE(testsupport::PathExists(p));
        checked.count_down();
        for (auto& th : threads) th.join();
        EXPECT_EQ(testsupport::PathExists(p), keep);
        if (keep) {
            ASSERT_EQ(unlink(p.c_str()), 0);
        }
    }
}

// A file that outlives its object: create() keeps one that exists, remove() deletes it.
TEST(UtilitySFFile, KeepsItsFileUntilRemoved) {
    TempDir t;
    std::string p;
    {
        SFFile f(t.path());
        EXPECT_EQ(f.getSize(), -1);
        ASSERT_EQ(f.create(), 0);
        p = f.getPath().c_str_utf8();
        EXPECT_TRUE(testsupport::HasTempNameShape(p, t.path())) << p;
        EXPECT_EQ(f.getSize(), 0);
        WriteFile(p, "12345");
        EXPECT_EQ(f.getSize(), 5);
        ASSERT_EQ(f.create(), 0);
        EXPECT_EQ(f.getPath(), ustring(p)) << "an existing file is kept";
        SFFile copy(f);
        EXPECT_EQ(copy.getPath(), ustring(p));
    }
    EXPECT_EQ(ReadFile(p), "12345") << "nothing is deleted with the object";
    {
        SFFile f(t.path());
        ASSERT_EQ(f.create(), 0);
        const std::string q = f.getPath().c_str_utf8();
        f.remove();
        EXPECT_FALSE(testsupport::PathExists(q));
        EXPECT_TRUE(f.getPath().empty());
        EXPECT_EQ(f.getSize(), -1);
    }
    SFFile missing(t / "missing-folder");
    EXPECT_EQ(missing.create(), -1);
    EXPECT_TRUE(missing.getPath().empty());

    const ustring before = SFFile::default_prefix;
    EXPECT_EQ(before, TempFile::default_prefix);
    ASSERT_EQ(SFFile::initialize(t.path()), 0);
    SFFile defaulted("");
    ASSERT_EQ(defaulted.create(), 0);
    EXPECT_TRUE(testsupport::HasTempNameShape(defaulted.getPath().c_str_utf8(), t.path()));
    SFFile::initialize(before);
    EXPECT_EQ(CountEntries(t.path()), 2);
}

TEST(UtilityTempFile, EmptyPrefixIsTheTemporaryFolder) {
    const char* env = getenv("TMPDIR");
    std::string expected = env != nullptr && env[0] == '/' ? env : "/tmp";
    while (expected.size() > 1 && expected.back() == '/') expected.pop_back();
    EXPECT_EQ(TempFile::default_prefix, ustring(expected));
    TempFile tf("");
    ASSERT_EQ(tf.create(), 0);
    EXPECT_TRUE(testsupport::HasTempNameShape(tf.getPath().c_str_utf8(), expected));
}

// Every input length from 0 to 4,096 bytes, encoded by us and by Python, and decoded back.
TEST(UtilityBase64, AgreesWithPythonForEveryLength) {
    TempDir t;
    const int kMax = 4096;
    std::mt19937 rng(12345);
    std::string all;
    std::vector<std::string> inputs;
    for (int n = 0; n <= kMax; ++n) {
        std::string s(static_cast<size_t>(n), '\0');
        for (char& c : s) c = static_cast<char>(rng() & 0xFF);
        inputs.push_back(s);
        all += s;
    }
    WriteFile(t / "inputs", all);
    std::string py;
    ASSERT_EQ(RunCommand(testsupport::Python() +
                             " -c \"import base64,sys\n"
                             "d=open(sys.argv[1],'rb').read(); o=0\n"
                             "for n in range(" + std::to_string(kMax + 1) + "):\n"
                             "    print(base64.b64encode(d[o:o+n]).decode()); o+=n\n"
                             "\" '" + (t / "inputs") + "'",
                         &py),
              0);
    std::istringstream lines(py);
    std::string expected;
    for (int n = 0; n <= kMax; ++n) {
        ASSERT_TRUE(std::getline(lines, expected));
        const std::string got = Encode(inputs[n]);
        ASSERT_EQ(got, expected) << "length " << n;
        // Decoding into exactly the room needed succeeds; one byte less fails.
        std::vector<char> out(inputs[n].size() + 1);
        unsigned int len = static_cast<unsigned int>(inputs[n].size());
        ASSERT_TRUE(EncBase64Dec(expected.data(), static_cast<unsigned int>(expected.size()),
                                 out.data(), &len))
            << "length " << n;
        ASSERT_EQ(std::string(out.data(), len), inputs[n]);
        if (n > 0) {
            len = static_cast<unsigned int>(n - 1);
            EXPECT_FALSE(EncBase64Dec(expected.data(), static_cast<unsigned int>(expected.size()),
                                      out.data(), &len));
            EXPECT_EQ(len, static_cast<unsigned int>(n - 1));
        }
    }
}

TEST(UtilityBase64, EncoderEdges) {
    EXPECT_EQ(SzBase64EncBuffer(nullptr, 3), nullptr);
    EXPECT_EQ(Encode("abc"), "YWJj");
    EXPECT_EQ(Encode("ab"), "YWI=");
    EXPECT_EQ(Encode("a"), "YQ==");
    EXPECT_EQ(Encode(""), "");
    // Past 2,301 bytes the text no longer fits 3,072 bytes: it must still be whole and ended.
    std::string big(3000, 'x');
    EXPECT_EQ(Encode(big).size(), 4000u);
}

TEST(UtilityBase64, DecoderTable) {
    struct Case {
        std::string in;
        bool ok;
        std::string out;  // the bytes written (so far, on failure)
    } cases[] = {
        {"", true, ""},
        {"YQ==", true, "a"},
        {"YWI=", true, "ab"},
        {"YWJj", true, "abc"},
        {"YWJjYWJj", true, "abcabc"},
        {"Y", false, ""},
        {"YWJ", false, ""},
        {"YWJjZ", false, "abc"},
        {"YWJjYQ", false, "abc"},
        {"YQ=", false, ""},
        {"YQ=A", false, ""},
        {"Y===", false, ""},
        {"====", false, ""},
        {"YQ==YWJj", false, ""},  // padding only in the last group
        {"YW=j", false, ""},
        {"YW J", false, ""},
        {"YWJj\n", false, "abc"},
        {"YWJ*", false, ""},
        {std::string("YW\0j", 4), false, ""},
        {"\xff\xfe\xfd\xfc", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        char out[64];
        unsigned int len = sizeof out;
        EXPECT_EQ(EncBase64Dec(c.in.data(), static_cast<unsigned int>(c.in.size()), out, &len),
                  c.ok);
        EXPECT_EQ(std::string(out, len), c.out);
    }
    char out[4];
    unsigned int len = sizeof out;
    EXPECT_FALSE(EncBase64Dec(nullptr, 0, out, &len));
    EXPECT_FALSE(EncBase64Dec("YQ==", 4, nullptr, &len));
    EXPECT_FALSE(EncBase64Dec("YQ==", 4, out, nullptr));
}

TEST(UtilitySyncPass, RoundTripsAndRejectsBadText) {
    std::string big(3000, 'p');  // longer than the old fixed Base64 buffer allowed
    const std::string cases[] = {"a", "secret", "pässwörd ✓", " spaces and\ttabs ", big};
    for (const std::string& pw : cases) {
        std::string enc, dec;
        SyncPassEnc(pw, enc);
        EXPECT_FALSE(enc.empty());
        SyncPassDec(enc, dec);
        EXPECT_EQ(dec, pw);
    }
    std::string out = "stale";
    SyncPassEnc("", out);
    EXPECT_EQ(out, "");
    out = "stale";
    SyncPassDec("not base64!", out);
    EXPECT_EQ(out, "");
    // The plaintext ends at its first NUL.
    std::string enc;
    SyncPassEnc(std::string("ab\0cd", 5), enc);
    SyncPassDec(enc, out);
    EXPECT_EQ(out, "ab");
}

// The obfuscated text is Blowfish CFB64 that the openssl tool reads back, and vice versa.
// BF_set_key cycles a 4-byte key, so the tool gets the key repeated to 16 bytes.
TEST(UtilitySyncPass, InteroperatesWithOpensslEnc) {
    TempDir t;
    const std::string key = Hex(kSyncPassKey, 4) + Hex(kSyncPassKey, 4) + Hex(kSyncPassKey, 4) +
                            Hex(kSyncPassKey, 4);
    const std::string iv = Hex(kSyncPassIv, 8);
    const std::string tool = "openssl enc -bf-cfb -provider legacy -provider default -K " + key +
                             " -iv " + iv;
    const std::string pw = "correct horse battery staple";
    std::string enc;
    SyncPassEnc(pw, enc);
    WriteFile(t / "enc.b64", enc);
    std::string plain;
    ASSERT_EQ(RunCommand("base64 -d '" + (t / "enc.b64") + "' | " + tool + " -d 2>/dev/null", &plain),
              0);
    EXPECT_EQ(plain, pw);

    WriteFile(t / "plain", "from the tool");
    std::string b64;
    ASSERT_EQ(RunCommand(tool + " -e -in '" + (t / "plain") + "' 2>/dev/null | base64 -w0", &b64), 0);
    std::string dec;
    SyncPassDec(b64, dec);
    EXPECT_EQ(dec, "from the tool");
}

TEST(UtilityText, Utf8ToNativeStr) {
    ustring out("unchanged");
    EXPECT_EQ(UTF8ToNativeStr("", out), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(UTF8ToNativeStr("h\xc3\xa9llo \xe2\x9c\x93", out), 0);
    EXPECT_EQ(out, ustring("h\xc3\xa9llo \xe2\x9c\x93"));
    // Ill-formed bytes become U+FFFD, as the system conversion does.
    EXPECT_EQ(UTF8ToNativeStr("\xc3\x28", out), 0);
    EXPECT_EQ(out, ustring("\xef\xbf\xbd("));
    // 8,191 UTF-16 units fit the conversion buffer, 8,192 do not.
    EXPECT_EQ(UTF8ToNativeStr(std::string(8191, 'a'), out), 0);
    EXPECT_EQ(out.length(), 8191u);
    out = "unchanged";
    EXPECT_EQ(UTF8ToNativeStr(std::string(8192, 'a'), out), -1);
    EXPECT_EQ(out, ustring("unchanged"));
    // U+1F600 takes two UTF-16 units.
    std::string emoji;
    for (int i = 0; i < 4096; ++i) emoji += "\xf0\x9f\x98\x80";
    EXPECT_EQ(UTF8ToNativeStr(emoji, out), -1);
}

TEST(UtilityText, NativeStrToUtf8) {
    std::string out = "unchanged";
    EXPECT_EQ(NativeStrToUTF8(ustring(""), out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(NativeStrToUTF8(ustring("h\xc3\xa9llo \xf0\x9f\x98\x80"), out), 0);
    EXPECT_EQ(out, "h\xc3\xa9llo \xf0\x9f\x98\x80");
    out = "unchanged";
    EXPECT_EQ(NativeStrToUTF8(ustring("\xc3\x28"), out), -1) << "ill-formed text is refused";
    EXPECT_EQ(NativeStrToUTF8(ustring(std::string(8192, 'a')), out), -1);
    EXPECT_EQ(out, "unchanged");
    EXPECT_EQ(NativeStrToUTF8(ustring(std::string(8191, 'a')), out), 0);
    EXPECT_EQ(out.size(), 8191u);
}

namespace {
// What Python's codec makes of `bytes` (as UTF-8), or of UTF-8 text encoded into the codec.
std::string PythonCodec(const std::string& codec, const std::string& input, bool decode) {
    const std::string expr = decode ? "bytes.fromhex(sys.argv[2]).decode(sys.argv[1]).encode()"
                                    : "bytes.fromhex(sys.argv[2]).decode().encode(sys.argv[1])";
    std::string out;
    EXPECT_EQ(RunCommand(testsupport::Python() + " -c 'import sys; print(" + expr + ".hex())' " +
                             codec + " " + Hex(input),
                         &out),
              0);
    if (!out.empty()) out.pop_back();
    return testsupport::Unhex(out);
}
}  // namespace

// ICU's converters agree with Python's codecs both ways; what a code page cannot hold fails,
// and never turns into '?' or U+FFFD.
TEST(UtilityCodePage, ConvertsAsPythonAndRefusesWhatDoesNotFit) {
    using utility_detail::CodePageToUString;
    using utility_detail::UStringToCodePage;
    struct Case {
        const char* icu;
        const char* python;
        std::string bytes;
    } cases[] = {
        {"windows-1252", "cp1252", "caf\xe9 \x80 \x9c\xfc"},
        {"ibm-437", "cp437", "\xc9\xcd\xbb \x82t\x82"},
        {"Shift_JIS", "shift_jis", "\x93\xfa\x96\x7b\x8c\xea abc \xb1"},
        {"ISO-8859-15", "iso8859_15", "\xa4 \xbd\xe6"},
        {"KOI8-R", "koi8_r", "\xf0\xd2\xc9\xd7\xc5\xd4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.icu);
        ustring text;
        ASSERT_EQ(CodePageToUString(c.icu, c.bytes, text), 0);
        EXPECT_EQ(Hex(text.c_str_utf8()), Hex(PythonCodec(c.python, c.bytes, true)));
        std::string back;
        ASSERT_EQ(UStringToCodePage(c.icu, text, back), 0);
        EXPECT_EQ(Hex(back), Hex(c.bytes));
        EXPECT_EQ(Hex(PythonCodec(c.python, text.c_str_utf8(), false)), Hex(c.bytes));
    }

    struct Bad {
        const char* code_page;
        std::string bytes;  // to decode; empty: encode `text` instead
        const char* text;
    } bad[] = {
        {"no-such-code-page", "abc", nullptr},
        {"", "abc", nullptr},
        {"US-ASCII", "caf\xe9", nullptr},
        {"Shift_JIS", "ok \x81", nullptr},     // a lead byte without its trail byte
        {"Shift_JIS", "\x85\x40", nullptr},    // an unassigned double-byte code
        {"windows-1252", "", "\xe4\xb8\xad"},  // U+4E2D has no windows-1252 byte
        {"US-ASCII", "", "caf\xc3\xa9"},
        {"no-such-code-page", "", "abc"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(std::string(b.code_page) + " " + Hex(b.bytes));
        if (b.text == nullptr) {
            ustring out("unchanged");
            EXPECT_EQ(CodePageToUString(b.code_page, b.bytes, out), -1);
            EXPECT_EQ(out, ustring("unchanged"));
        } else {
            std::string out = "unchanged";
            EXPECT_EQ(UStringToCodePage(b.code_page, ustring(b.text), out), -1);
            EXPECT_EQ(out, "unchanged");
        }
    }

    // The 8,192-unit buffers: 8,191 characters fit, 8,192 do not.
    ustring text;
    EXPECT_EQ(CodePageToUString("windows-1252", std::string(8191, '\xe9'), text), 0);
    EXPECT_EQ(text.length(), 2u * 8191);
    std::string bytes;
    EXPECT_EQ(UStringToCodePage("windows-1252", text, bytes), 0);
    EXPECT_EQ(bytes, std::string(8191, '\xe9'));
    EXPECT_EQ(CodePageToUString("windows-1252", std::string(8192, 'a'), text), -1);
    EXPECT_EQ(UStringToCodePage("windows-1252", ustring(std::string(8192, 'a')), bytes), -1);
    // Text up to its first NUL; empty text is no error.
    EXPECT_EQ(CodePageToUString("windows-1252", std::string("ab\0cd", 5), text), 0);
    EXPECT_EQ(text, ustring("ab"));
    EXPECT_EQ(CodePageToUString("no-such-code-page", "", text), 0);
    EXPECT_TRUE(text.empty());
}

// The system's code page is the locale's character set: ASCII under C, UTF-8 under C.UTF-8.
TEST(UtilityCodePage, SystemCodePageFollowsTheLocale) {
    const std::string saved = setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(setlocale(LC_CTYPE, "C"), nullptr);
    EXPECT_EQ(utility_detail::NativeCodePage(), "ANSI_X3.4-1968");
    ustring text("unchanged");
    EXPECT_EQ(CodePageToNativeStr("plain", text), 0);
    EXPECT_EQ(text, ustring("plain"));
    EXPECT_EQ(CodePageToNativeStr("caf\xe9", text), -1);
    std::string bytes = "unchanged";
    EXPECT_EQ(NativeStrToCodePage(ustring("caf\xc3\xa9"), bytes), -1);
    EXPECT_EQ(bytes, "unchanged");
    if (setlocale(LC_CTYPE, "C.UTF-8") != nullptr) {
        EXPECT_EQ(utility_detail::NativeCodePage(), "UTF-8");
        EXPECT_EQ(CodePageToNativeStr("caf\xc3\xa9", text), 0);
        EXPECT_EQ(text, ustring("caf\xc3\xa9"));
        EXPECT_EQ(NativeStrToCodePage(text, bytes), 0);
        EXPECT_EQ(bytes, "caf\xc3\xa9");
        EXPECT_EQ(CodePageToNativeStr("bad \xff", text), -1) << "no U+FFFD in place of a byte";
    }
    setlocale(LC_CTYPE, saved.c_str());
}

TEST(UtilityBase64, OneLineStopsAtTheFirstNul) {
    struct Case {
        std::string bytes;
        int length;
        const char* text;
    } cases[] = {
        {"abc", 3, "YWJj"},
        {std::string("ab\0cd", 5), 5, "YWI="},  // the NUL inside a group ends the text too
        {std::string("abcd\0e", 6), 6, "YWJjZA=="},
        {std::string("\0abc", 4), 4, ""},
        {"abcdef", 2, "YWI="},
    };
    for (const Case& c : cases) {
        char* text = SzBase64EncOneLine(
            reinterpret_cast<unsigned char*>(const_cast<char*>(c.bytes.data())), c.length);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.text) << Hex(c.bytes);
        delete[] text;
    }
    EXPECT_EQ(SzBase64EncOneLine(nullptr, 3), nullptr);
}

TEST(UtilityHelpers, HostNameIsTheKernelsNodeName) {
    std::string host, expected;
    ASSERT_EQ(GetSysHostName(host), 0);
    ASSERT_EQ(RunCommand("uname -n", &expected), 0);
    EXPECT_EQ(host + "\n", expected);
}

TEST(UtilityHelpers, UserNamesSplitAtTheLastSeparator) {
    struct Case {
        const char* given;
        const char* user;
        const char* domain;
    } cases[] = {
        {"CORP\\alice", "alice", "CORP"},
        {"corp.example/dept/bob", "bob", "corp.example/dept"},
        {"CORP\\dept\\carol", "carol", "CORP\\dept"},
        {"back\\slash/wins", "wins", "back\\slash"},  // a '/' is looked for first
        {"plain", "plain", ""},
        {"CORP\\", "", "CORP"},
        {"/lead", "lead", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        std::string user = c.given, domain = "stale";
        ParseUsrName(user, domain);
        EXPECT_EQ(user, c.user) << c.given;
        EXPECT_EQ(domain, c.domain) << c.given;
    }
}

TEST(UtilityCriticalSectionThread, HoldsTheMutexFromStartToEnd) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    auto free_elsewhere = [&]() {
        bool got = false;
        std::thread([&]() {
            got = pthread_mutex_trylock(&mutex) == 0;
            if (got) pthread_mutex_unlock(&mutex);
        }).join();
        return got;
    };
    {
        CriticalSection cs(&mutex);
        EXPECT_TRUE(free_elsewhere());
        ASSERT_EQ(cs.start(), 0);
        EXPECT_EQ(cs.start(), 0) << "a second start does not lock again";
        EXPECT_FALSE(free_elsewhere());
        cs.end();
        EXPECT_TRUE(free_elsewhere());
        cs.end();  // not in the section: nothing to unlock
        ASSERT_EQ(cs.start(), 0);
    }
    EXPECT_TRUE(free_elsewhere()) << "the destructor leaves an open section";
    CriticalSection by_fd(0);
    EXPECT_EQ(by_fd.start(), -1);
    by_fd.end();
    pthread_mutex_destroy(&mutex);
}
