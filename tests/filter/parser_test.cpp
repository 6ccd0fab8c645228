// The rule-file reader by production: each row's text goes into a file of its own, is parsed
// with the black-list schema, and the result, the line on standard error, the warnings on
// standard output and the stored structure are checked.
#include "filter/parser.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter/nv-filter-schema.h"
#include "filter/nv-filter.h"
#include "filter/white-list-schema.h"
#include "filter/white-list.h"
#include "tests/filter/filter_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using filtertest::Capture;
using filtertest::DumpFilter;
using filtertest::ScopedFilter;

// One row of a table. The label also becomes part of the test's name, so it has to be unique
// within its table and hold only letters, digits and underscores.
struct Case {
    const char* label;
    std::string text;
    parse_result result;
    const char* error;     // the name on standard error; null when none
    int line;              // its line
    std::string warnings;  // standard output
    std::string dump;      // the structure, checked when the parse did not fail
};

// GoogleTest prints a parameter through this operator, so a failure shows the label and not the
// raw bytes of the structure.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.label; }

const std::string C = "[Common]\n";
const std::string F = "[File]\n";

// A row that must parse fully and leave both streams empty.
Case Ok(const char* label, std::string text, std::string dump) {
    return {label, std::move(text), PARSE_DONE, nullptr, 0, "", std::move(dump)};
}
// The dump stays empty because the test doesn't look at the structure after PARSE_ERROR.
Case Bad(const char* label, std::string text, const char* error, int line) {
    return {label, std::move(text), PARSE_ERROR, error, line, "", ""};
}
// The result is an argument because a warning doesn't settle it: an unknown key alone gives
// PARSE_PARTIAL, while a syntax error further down still gives PARSE_ERROR, and then both the
// warning and the error are expected.
Case Warn(const char* label, std::string text, parse_result r, std::string warnings,
          std::string dump, const char* error = nullptr, int line = 0) {
    return {label, std::move(text), r, error, line, std::move(warnings), std::move(dump)};
}

// A line of exactly `length` bytes: the head, blanks, then a comment filling the rest.
std::string LineOf(size_t length, const std::string& head) {
    // head and " #" together must not exceed length, since the unsigned subtraction below would
    // wrap. For 1,024 and "max_length = 1" they take 14 + 2 bytes, which leaves 1,008 for the
    // filler.
    std::string line = head + " #";
    line.append(length - line.size(), 'c');
    return line;
}

class ParserTable : public ::testing::TestWithParam<Case> {};

// One body serves every table below. The streams are compared as whole strings, so an extra
// warning or a second error line fails a row just as a missing one does.
TEST_P(ParserTable, ResultStreamsAndStructure) {
    const Case& c = GetParam();
    testsupport::TempDir dir;
    std::string path = dir / "rules.filter";
    testsupport::WriteFile(path, c.text);
    ScopedFilter filter;
    parse_result r = PARSE_DONE;
    // Only the parse runs inside Capture. The checks come after it, because GoogleTest reports on
    // standard output and its text would otherwise end up among the captured warnings.
    filtertest::Captured streams = Capture([&] { r = parse(path.c_str(), &nv_filter_schema, &filter.f); });
    EXPECT_EQ(c.result, r);
    std::string want_err =
        c.error ? std::string("parser: ") + c.error + " at line " + std::to_string(c.line) + "\n"
                : "";
    EXPECT_EQ(want_err, streams.err);
    EXPECT_EQ(c.warnings, streams.out);
    // A failed parse may already have stored the values that came before the error, so the
    // structure is compared only for PARSE_DONE and PARSE_PARTIAL.
    if (r != PARSE_ERROR) {
        EXPECT_EQ(c.dump, DumpFilter(&nv_filter_schema, &filter.f));
    }
}

// Gives names such as Lines/ParserTable.ResultStreamsAndStructure/CrLf, which can be picked with a
// test filter.
std::string Name(const ::testing::TestParamInfo<Case>& info) { return info.param.label; }

// Physical lines, pieces of 1,024 bytes and comments.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParserTable,
    ::testing::Values(
        Ok("Lf", C + "black_name = \"a\"\n", "Common.black_name=[\"a\"]"),
        Ok("CrLf", "[Common]\r\nblack_name = \"a\"\r\n", "Common.black_name=[\"a\"]"),
        Ok("NoFinalLf", C + "black_name = \"a\"", "Common.black_name=[\"a\"]"),
        Ok("CommentsBlanksAndLeadingBlanks",
           "# head\n\n \t\v\f[Common] # after a header\n   black_name = \"a\" # after a value\n#",
           "Common.black_name=[\"a\"]"),
        Ok("CommentHoldingNul", std::string("# a\0b\n", 6) + C + "max_length = 3\n",
           "Common.max_length=3"),
        // A line of exactly 1,024 bytes and its LF is one line: the error below is on line 3.
        Bad("Line1024IsOneLine", C + LineOf(1024, "max_length = 1") + "\nblack_name = 5\n",
            "VALUE_STRING_MISSING_LEFT_QUOTE", 3),
        // 1,025 bytes: the last byte is a piece (a line) of its own, here an unknown key.
        Warn("Line1025IsTwoPieces", C + "#" + std::string(1023, 'c') + "x\nblack_name = 5\n",
             PARSE_ERROR, "warning: unknown key (x)\n", "", "VALUE_STRING_MISSING_LEFT_QUOTE",
             4),
        // A comma at the end of a piece continues the set on the next piece.
        Ok("CommaEndsAPiece",
           C + [] {
               // This text is 17 bytes long, so 1,007 blanks fill the piece to exactly 1,024. The
               // "b" then opens the next piece with no line feed in between.
               std::string s = "black_name = \"a\",";
               return s + std::string(1024 - s.size(), ' ');
           }() + "\"b\"\n",
           "Common.black_name=[\"a\",\"b\"]")),
    Name);

// Which kind of line may come next.
INSTANTIATE_TEST_SUITE_P(
    StateMachine, ParserTable,
    ::testing::Values(
        Bad("KeyBeforeHeader", "black_name = \"a\"\n", "LINE_NOT_EXPECTED", 1),
        Bad("QuoteWhereNoContinuation", C + "\"a\"\n", "KEY_MISSING_KEY", 2),
        Ok("ContinuationAfterComma", C + "black_name = \"a\",\n  \"b\", \"c\"\n",
           "Common.black_name=[\"a\",\"b\",\"c\"]"),
        Bad("KeyAfterComma", C + "black_name = \"a\",\nblack_prefix = \"b\"\n", "LINE_NOT_EXPECTED",
            3),
        Bad("HeaderAfterComma", C + "black_name = \"a\",\n[File]\n", "LINE_NOT_EXPECTED", 3),
        Ok("CommentBetweenCommaAndContinuation", C + "black_name = \"a\", # more\n# c\n\n\"b\"\n",
           "Common.black_name=[\"a\",\"b\"]"),
        Ok("EndOfFileAfterComma", C + "black_name = \"a\",", "Common.black_name=[\"a\"]"),
        Warn("ContinuationOfUnknownKey", C + "nope = \"a\",\n\"b\"\n", PARSE_ERROR,
             "warning: unknown key (nope)\n", "", "KEY_MISSING_KEY", 3),
        // Only a set may begin on the line after its "=".
        Ok("SetBeginsOnNextLine", C + "black_name =\n\"a\"\n", "Common.black_name=[\"a\"]"),
        Bad("NumberNotOnNextLine", F + "max_size =\n5\n", "VALUE_NUMERIC_MISSING_VALUE", 2),
        Bad("StringNotOnNextLine", C + "black_char =\n\"a\"\n", "VALUE_STRING_MISSING_LEFT_QUOTE",
            2)),
    Name);

// A section name may have 32 bytes: 32 letters get as far as the lookup and are undefined there,
// 33 are refused for their length. A '#' starts a comment even between the brackets, so
// "[Com#mon]" has no right bracket left. Naming a section again goes on filling it: the second
// black_name adds to the first.
INSTANTIATE_TEST_SUITE_P(
    Sections, ParserTable,
    ::testing::Values(
        Bad("BracketAlone", "[\n", "SECTION_MISSING_RIGHT_BRACKET", 1),
        Bad("NoRightBracket", "[Common\n", "SECTION_MISSING_RIGHT_BRACKET", 1),
        Bad("CommentBeforeBracket", "[Com#mon]\n", "SECTION_MISSING_RIGHT_BRACKET", 1),
        Bad("Empty", "[]\n", "SECTION_MISSING_SECTION", 1),
        Bad("Blank", "[Com mon]\n", "SECTION_ILLEGAL_CHARACTER", 1),
        Bad("Name32", "[" + std::string(32, 'A') + "]\n", "SECTION_UNDEFINED_SECTION", 1),
        Bad("Name33", "[" + std::string(33, 'A') + "]\n", "SECTION_TOO_LONG", 1),
        Bad("LowerCase", "[common]\n", "SECTION_UNDEFINED_SECTION", 1),
        Bad("TextAfterBracket", "[Common]x\n", "LINE_NOT_ENDED", 1),
        Ok("Repeated", C + "black_name = \"a\"\n" + F + "max_size = 5\n" + C + "black_name = \"b\"\n",
           "Common.black_name=[\"a\",\"b\"];File.max_size=5")),
    Name);

// Key names have the same limit of 32 bytes. A key is looked up only in the current section, so
// max_size, which File knows, is unknown under Common. In the row with a NUL the string is built
// with an explicit length, because a plain literal would end at that byte.
INSTANTIATE_TEST_SUITE_P(
    Keys, ParserTable,
    ::testing::Values(
        Bad("Missing", C + "= \"a\"\n", "KEY_MISSING_KEY", 2),
        Warn("Unknown32", C + std::string(32, 'k') + " = 1\n", PARSE_PARTIAL,
             ("warning: unknown key (" + std::string(32, 'k') + ")\n"), ""),
        Bad("Key33", C + std::string(33, 'k') + " = 1\n", "KEY_TOO_LONG", 2),
        Bad("Colon", C + "black_name : \"a\"\n", "KEY_ILLEGAL_CHARACTER", 2),
        Bad("NulAfterKey", C + std::string("max_length\0= 1\n", 16), "KEY_ILLEGAL_CHARACTER", 2),
        Ok("NoBlanks", C + "black_name=\"a\"\n", "Common.black_name=[\"a\"]"),
        Warn("OtherSectionsKey", C + "max_size = 5\n", PARSE_PARTIAL,
             "warning: unknown key (max_size)\n", ""),
        Warn("CaseSensitive", C + "Black_Name = \"a\"\n", PARSE_PARTIAL,
             "warning: unknown key (Black_Name)\n", "")),
    Name);

std::string MaxSize(const std::string& value) { return F + "max_size = " + value + "\n"; }

// The written number must fit a signed 64-bit integer, even though the field is unsigned. So
// 9223372036854775808 is refused, while -9223372036854775808 is accepted and stored as that very
// value. The longest number has 511 characters, here "1." and 509 zeros; its fraction must be well
// formed but is then dropped. The Version keys are 32-bit and stop at 2147483647.
INSTANTIATE_TEST_SUITE_P(
    Numbers, ParserTable,
    ::testing::Values(
        Ok("Zero", MaxSize("0"), ""), Ok("MinusZero", MaxSize("-0"), ""),
        Ok("Plus", MaxSize("+5"), "File.max_size=5"),
        Ok("FractionDropped", MaxSize("1.5"), "File.max_size=1"),
        Bad("DotWithoutDigits", MaxSize("1."), "VALUE_NUMERIC_MISSING_FRACTIONAL_PART", 2),
        Bad("LeadingZero", MaxSize("012"), "VALUE_NUMERIC_ILLEGAL_SYNTAX", 2),
        Bad("Hex", MaxSize("0x10"), "VALUE_NUMERIC_ILLEGAL_SYNTAX", 2),
        Bad("Letters", MaxSize("12abc"), "VALUE_NUMERIC_ILLEGAL_SYNTAX", 2),
        Bad("Nothing", MaxSize(""), "VALUE_NUMERIC_MISSING_VALUE", 2),
        Bad("Word", MaxSize("x"), "VALUE_NUMERIC_MISSING_VALUE", 2),
        Bad("SignAlone", MaxSize("+"), "VALUE_NUMERIC_MISSING_INTEGER_PART", 2),
        Bad("NoIntegerPart", MaxSize(".5"), "VALUE_NUMERIC_MISSING_INTEGER_PART", 2),
        Bad("SignedNoIntegerPart", MaxSize("-.5"), "VALUE_NUMERIC_MISSING_INTEGER_PART", 2),
        Ok("MinusOneIsLargest", MaxSize("-1"), "File.max_size=18446744073709551615"),
        Ok("Int64Max", MaxSize("9223372036854775807"), "File.max_size=9223372036854775807"),
        Bad("AboveInt64Max", MaxSize("9223372036854775808"), "VALUE_NUMERIC_ILLEGAL_SYNTAX", 2),
        Ok("Int64Min", MaxSize("-9223372036854775808"), "File.max_size=9223372036854775808"),
        Bad("BelowInt64Min", MaxSize("-9223372036854775809"), "VALUE_NUMERIC_ILLEGAL_SYNTAX", 2),
        Bad("Uint64MaxWritten", MaxSize("18446744073709551615"), "VALUE_NUMERIC_ILLEGAL_SYNTAX", 2),
        Bad("ManyDigits", MaxSize(std::string(40, '9')), "VALUE_NUMERIC_ILLEGAL_SYNTAX", 2),
        Ok("Chars511", MaxSize("1." + std::string(509, '0')), "File.max_size=1"),
        Bad("Chars512", MaxSize("1." + std::string(510, '0')), "VALUE_TOO_LONG", 2),
        Ok("Comment", MaxSize("5 # c"), "File.max_size=5"),
        Ok("CommentRightAfter", MaxSize("5#c"), "File.max_size=5"),
        Bad("TextAfterBlank", MaxSize("5 x"), "LINE_NOT_ENDED", 2),
        Ok("Int32Max", "[Version]\nmajor = 2147483647\n", "Version=2147483647.0"),
        Ok("Int32Min", "[Version]\nminor = -2147483648\n", "Version=0.-2147483648"),
        Bad("AboveInt32Max", "[Version]\nmajor = 2147483648\n", "VALUE_NUMERIC_ILLEGAL_SYNTAX",
            2)),
    Name);

// The row brings its own quotes and commas, so it can also leave them out or misplace them.
std::string Names(const std::string& value) { return C + "black_name = " + value + "\n"; }

// In the raw literals the backslashes reach the file as they stand, and the parser decodes them;
// the dump then shows unprintable bytes in Quote's form. A hex escape needs two digits, an octal
// one three with a first digit of 0 to 3, as \377 is already 255, the largest byte. Strings may
// hold 512 bytes, one more than a number's text. An open string is an error at a line's end but is
// accepted at the end of the file.
INSTANTIATE_TEST_SUITE_P(
    Strings, ParserTable,
    ::testing::Values(
        Ok("SimpleEscapes", Names(R"("\a\b\f\n\r\t\v\'\"\\\?")"),
           "Common.black_name=[\"\\x07\\x08\\x0c\\x0a\\x0d\\x09\\x0b'\\x22\\x5c?\"]"),
        Ok("HexAndOctalA", Names(R"("\x41", "\101", "\x4a\x4A")"),
           "Common.black_name=[\"A\",\"A\",\"JJ\"]"),
        Ok("HighOctal", Names(R"("\377\200")"), "Common.black_name=[\"\\xff\\x80\"]"),
        Bad("HexNotHex", Names(R"("\x4g")"), "VALUE_STRING_ILLEGAL_CHARACTER", 2),
        Bad("HexOneDigit", Names(R"("\x4")"), "VALUE_STRING_ILLEGAL_CHARACTER", 2),
        Bad("Eight", Names(R"("\8")"), "VALUE_STRING_ILLEGAL_CHARACTER", 2),
        Bad("OctalFirstDigitFour", Names(R"("\400")"), "VALUE_STRING_ILLEGAL_CHARACTER", 2),
        Bad("OctalShort", Names(R"("\1z")"), "VALUE_STRING_ILLEGAL_CHARACTER", 2),
        Bad("UnknownEscape", Names(R"("\q")"), "VALUE_STRING_ILLEGAL_CHARACTER", 2),
        Bad("RawTab", Names("\"a\tb\""), "VALUE_STRING_ILLEGAL_CHARACTER", 2),
        Bad("RawDel", Names("\"a\x7f\""), "VALUE_STRING_ILLEGAL_CHARACTER", 2),
        // A raw NUL is refused, never taken as the end of the text that hides the rest.
        Bad("RawNul", Names(std::string("\"a\0b\"", 5)), "VALUE_STRING_ILLEGAL_CHARACTER", 2),
        Bad("RawCrInside", Names("\"a\rb\""), "VALUE_STRING_ILLEGAL_CHARACTER", 2),
        Ok("Utf8Kept", Names("\"\xc3\xa9t\xc3\xa9\""), "Common.black_name=[\"\\xc3\\xa9t\\xc3\\xa9\"]"),
        Ok("Bytes512", Names("\"" + std::string(512, 'a') + "\""),
           ("Common.black_name=[\"" + std::string(512, 'a') + "\"]")),
        Bad("Bytes513", Names("\"" + std::string(513, 'a') + "\""), "VALUE_TOO_LONG", 2),
        Bad("Empty", Names("\"\""), "VALUE_STRING_EMPTY", 2),
        Bad("NoLeftQuote", Names("a"), "VALUE_STRING_MISSING_LEFT_QUOTE", 2),
        Bad("NoRightQuote", Names("\"abc"), "VALUE_STRING_MISSING_RIGHT_QUOTE", 2),
        Bad("NoRightQuoteCrLf", C + "black_name = \"abc\r\n", "VALUE_STRING_MISSING_RIGHT_QUOTE", 2),
        // The end of the file closes an open string.
        Ok("ClosedByEndOfFile", C + "black_name = \"abc", "Common.black_name=[\"abc\"]"),
        Ok("DecodedNulEndsText", Names(R"("ab\x00cd")"), "Common.black_name=[\"ab\"]"),
        // A string that would store nothing is refused like an empty one.
        Bad("DecodedNulFirst", Names(R"("\000x")"), "VALUE_STRING_EMPTY", 2),
        Ok("StringReplaced", C + "black_char = \"a\"\nblack_char = \"b\"\n", "Common.black_char=\"b\""),
        Bad("StringThenAnother", C + "black_char = \"a\" \"b\"\n", "LINE_NOT_ENDED", 2),
        Bad("StringThenNul", C + std::string("black_char = \"a\" \0\n", 19), "LINE_NOT_ENDED", 2)),
    Name);

// Blanks around the comma are optional, the comma is not. After a comma a new string must open, so
// a second comma is reported as a missing left quote. A repeated set key appends, unlike a
// repeated string key, which replaces; "a" and "A" stay separate entries, since case is folded
// only in matching.
INSTANTIATE_TEST_SUITE_P(
    Sets, ParserTable,
    ::testing::Values(
        Ok("Separators", Names(R"("a","b" ,  "c")"), "Common.black_name=[\"a\",\"b\",\"c\"]"),
        Bad("BlankOnly", Names(R"("a" "b")"), "VALUE_SET_MISSING_SEPARATER", 2),
        Bad("DoubleComma", Names(R"("a",,"b")"), "VALUE_STRING_MISSING_LEFT_QUOTE", 2),
        Bad("TextAfterLast", Names(R"("a", "b" x)"), "VALUE_SET_MISSING_SEPARATER", 2),
        Ok("RepeatedKeyAppendsAndKeepsDuplicates", Names(R"("a")") + "black_name = \"A\", \"a\"\n",
           "Common.black_name=[\"a\",\"A\",\"a\"]")),
    Name);

// The readers' version rule: unknown keys are accepted only under Version 1.x with x above 0,
// and a failed read leaves the structure empty.
TEST(ReaderVersionRule, UnknownKeysNeedMinorAboveZero) {
    // version holds the lines under the [Version] header; an empty one means that the file has no
    // such section. want is the result expected from both readers.
    struct Row {
        const char* version;
        bool unknown;
        int want;
    } rows[] = {
        {"", false, 0},           {"", true, -1},          {"major = 1\nminor = 0\n", false, 0},
        {"major = 1\nminor = 0\n", true, -1}, {"major = 1\nminor = 1\n", true, 0},
        {"major = 2\nminor = 1\n", true, -1}, {"major = 2\nminor = 1\n", false, 0},
    };
    testsupport::TempDir dir;
    for (const Row& row : rows) {
        std::string version = *row.version ? std::string("[Version]\n") + row.version : "";
        // The unknown key comes after a valid one, so a refused file has already had a rule read.
        // The checks below can then show that this rule was dropped again.
        std::string black = version + C + "black_name = \"a\"\n" + (row.unknown ? "later = 1\n" : "");
        std::string white = version + F + "white_ext = \"txt\"\n" + (row.unknown ? "later = 1\n" : "");
        testsupport::WriteFile(dir / "black", black);
        testsupport::WriteFile(dir / "white", white);
        SCOPED_TRACE(black);
        ScopedFilter f;
        WhiteList w;
        white_list_init(&w);
        int rb = 0, rw = 0;
        // Both readers warn about unknown keys on standard output. Capturing keeps that out of the
        // test's own output; the text itself isn't checked here.
        Capture([&] {
            rb = filter_read(&f.f, (dir / "black").c_str());
            rw = white_list_read(&w, (dir / "white").c_str());
        });
        EXPECT_EQ(row.want, rb);
        EXPECT_EQ(row.want, rw);
        // A white list without entries refuses every name, so -1 for "a.txt" shows an empty list,
        // and 0 shows that "txt" was stored.
        if (row.want == 0) {
            EXPECT_NE("", DumpFilter(&nv_filter_schema, &f.f));
            EXPECT_EQ(0, white_list_test(&w, "a.txt"));
        } else {
            EXPECT_EQ("", DumpFilter(&nv_filter_schema, &f.f));
            EXPECT_EQ(-1, white_list_test(&w, "a.txt"));
        }
        // The white list has no scoped wrapper like the filter's, so it must be destroyed by hand
        // in each round.
        white_list_destroy(&w);
    }
}

// Anything but a regular file fails at once and silently: a FIFO must not block the reader.
TEST(ReaderOpen, OnlyRegularFiles) {
    testsupport::TempDir dir;
    // Nothing ever opens this FIFO for writing. A plain blocking open for reading would wait
    // forever, so a reader that did so would hang the test instead of failing it.
    ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0600));
    for (const std::string& path : {dir / "missing", dir.path(), dir / "fifo"}) {
        ScopedFilter f;
        filtertest::Captured streams =
            Capture([&] { EXPECT_EQ(PARSE_ERROR, parse(path.c_str(), &nv_filter_schema, &f.f)); });
        EXPECT_EQ("", streams.err) << path;
        // The reader built on the parser turns the same failure into -1.
        EXPECT_EQ(-1, filter_read(&f.f, path.c_str())) << path;
    }
}

// Error codes run downwards from 0 to -26. The values next to both ends, 1 and -27, must give the
// fallback text and not read outside the table.
TEST(ParseErrorName, TableAndBeyond) {
    EXPECT_STREQ("NO_ERROR", parse_error_name(0));
    EXPECT_STREQ("SECTION_MISSING_LEFT_BRACKET", parse_error_name(-1));
    EXPECT_STREQ("VALUE_SET_MISSING_SEPARATER", parse_error_name(-22));
    EXPECT_STREQ("INTERNAL_ERROR", parse_error_name(-26));
    EXPECT_STREQ("Unknown error", parse_error_name(-27));
    EXPECT_STREQ("Unknown error", parse_error_name(1));
}

// The escapes the reader shares with Python's own escape decoder give the same bytes there.
TEST(StringEscapes, AgreeWithPythonEscapeDecode) {
    // The texts stay within what both decoders treat alike: \? is left out, because Python keeps
    // its backslash. A double quote appears only escaped, since the text is put between quotes in
    // the rule file. The last text isn't a raw literal, so it holds real UTF-8 bytes.
    const char* texts[] = {R"(\a\b\f\n\r\t\v)", R"(\'\"\\)", R"(\x41\x4a\x4A\xff\x00z)",
                           R"(\101\000\377\123)", "plain \xc3\xa9"};
    testsupport::TempDir dir;
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        testsupport::WriteFile(dir / "rules", C + "black_name = \"" + text + "\"\n");
        testsupport::WriteFile(dir / "text", text);
        ScopedFilter f;
        ASSERT_EQ(PARSE_DONE, parse((dir / "rules").c_str(), &nv_filter_schema, &f.f));
        // This must hold before set[0] is read below.
        ASSERT_EQ(1u, f.f.Common.black_name.used);
        // escape_decode returns the bytes and a count, hence the [0]. Cutting at the first NUL
        // copies the reader's rule that a decoded NUL ends the string: \x41\x4a\x4A\xff\x00z gives
        // "AJJ" and the byte 0xFF, without the z. Writing to sys.stdout.buffer keeps Python from
        // encoding the bytes again.
        std::string decoded;
        ASSERT_EQ(0, testsupport::RunCommand(
                         testsupport::Python() +
                             " -c 'import codecs,sys; sys.stdout.buffer.write(codecs.escape_decode("
                             "open(sys.argv[1],\"rb\").read())[0].split(b\"\\0\")[0])' " +
                             dir / "text",
                         &decoded));
        EXPECT_EQ(decoded, f.f.Common.black_name.set[0]);
    }
}

}  // namespace
