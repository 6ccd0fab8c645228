// TempFile on a real folder; Base64 against Python; the password obfuscation against
// `openssl enc`; UTF-8 text conversion.
#include "lib/utility.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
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

static_assert(!std::is_copy_constructible_v<TempFile> && !std::is_copy_assignable_v<TempFile>,
              "a copy would share the file without counting its owners");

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
