/*
 * Tests JSON::Parser by feeding it UTF-16 text one unit at a time and recording each callback as a
 * short token. A table of inputs can then be checked against the exact event string and error code
 * each one produces. Feed drives a parser through PutChar and an optional Finish, then checks that
 * a failed parser takes no more input and reports nothing more. Further tests cover a root number
 * that completes only when a delimiter follows it, Reset, a parser with no callback, the nesting
 * limit, and whether ParseWholeString gives the same events as single characters.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <string>

#include "json_test_util.h"

namespace {

// Writes every event as a short token; the error as "!code text". It does
// not throw, so the test also sees what the parser does after an error.
class Recorder : public JSON::IParserCallback {
public:
    // The trace. Each token ends with a space, except string and key characters, which are
    // appended with nothing between them, so a string reads as 'ab'.
    std::string events;

    // Reset is recorded too, so a test can see that the parser passed its reset on to the
    // callback.
    void Reset() override { events += "reset "; }
    void OnError(std::uint32_t code) override {
        // The code and its ParserErrorText go into one token, so a table entry pins both, e.g.
        // "!12 integer digits overflow".
        events += "!" + std::to_string(code) + " " + JSON::ParserErrorText(code) + " ";
    }
    void BeginObject() override { events += "{ "; }
    void NextObjectItem() override { events += "o, "; }
    void EndObject() override { events += "} "; }
    void BeginArray() override { events += "[ "; }
    void NextArrayItem() override { events += "a, "; }
    void EndArray() override { events += "] "; }
    // Keys are written as "key": and strings as 'text', so the two can be told apart in the trace.
    void BeginKey() override { events += "\""; }
    // Characters arrive as UTF-16 units. Those outside printable ASCII appear as <hex>, so a
    // surrogate pair shows as <D83D><DE00>.
    void KeyChar(std::uint32_t ch) override { jsontest::AppendPrintable(events, ch); }
    void EndKey() override { events += "\": "; }
    void BeginString() override { events += "'"; }
    void StringChar(std::uint32_t ch) override { jsontest::AppendPrintable(events, ch); }
    void EndString() override { events += "' "; }
    void Literal(std::uint32_t kind) override {
        // Kinds 1, 2 and 3 print as null, false and true. Kind 0 and anything above 3 print as ?,
        // so an unexpected kind stays visible in the trace.
        static const char* const names[] = {"?", "null", "false", "true"};
        events += std::string(kind < 4 ? names[kind] : "?") + " ";
    }
    // The i and f prefixes show which callback a number took: "-0" gives i0, but "-0.0" gives f-0.
    void Integer(std::int64_t v) override { events += "i" + std::to_string(v) + " "; }
    // to_chars with no format gives the shortest text that reads back to the same double, e.g. 1e5
    // as 1e+05 and 2.0 as 2. The last byte of the buffer is left free for the terminator.
    void Float(double d) override {
        char buf[40];
        *std::to_chars(buf, buf + sizeof buf - 1, d).ptr = '\0';
        events += std::string("f") + buf + " ";
    }
};

// What one run produced: the trace without its final space, the parser's error code, IsComplete,
// and whether a failed parser refused the extra input.
struct Outcome {
    std::string events;
    std::uint32_t code;
    bool complete;
    bool refusesMore;
};

// Finish is optional, so a case can show what was reported before the end of input: "42" with
// Finish gives i42, while a root number with no delimiter and no Finish reports nothing yet.
Outcome Feed(const std::wstring& text, bool finish) {
    Recorder rec;
    JSON::Parser parser(&rec);
    for (wchar_t c : text) {
        // Each wchar_t goes in as one 16-bit unit, so a character beyond the BMP arrives as two
        // surrogate units.
        parser.PutChar(static_cast<std::uint16_t>(c));
    }
    if (finish) {
        parser.Finish();
    }
    // The trace is copied before the probe below, so any event the probe caused would show as a
    // difference in length.
    Outcome out{rec.events, parser.GetErrorCode(), parser.IsComplete(), false};
    if (!out.events.empty()) {
        // Drops the final space, so table entries need not end with one.
        out.events.pop_back();
    }
    // Once failed, the parser refuses everything and reports nothing more.
    if (parser.IsFailed()) {
        // rec.events still has the space removed above, hence the + 1. The check holds only if
        // both PutChar calls return false and no event was added.
        out.refusesMore = !parser.PutChar(' ') && !parser.PutChar('1') && rec.events.size() == out.events.size() + 1;
    }
    return out;
}

// One table row: the input, whether Finish is called, and the expected trace.
struct Case {
    const wchar_t* text;
    bool finish;
    const char* events;
};

// The space after a root number ends it, so its event is reported without Finish. Here the
// deciding non-zero digit comes 2000 places after the point, yet it must still round 2^53 + 1 up.
const std::wstring kFarDigit = L"9007199254740993." + std::wstring(2000, L'0') + L"1 ";
// An exponent that only outweighs the fraction's million leading zeros in
// full: 10^4, and 10^399 (too large).
const std::wstring kZerosThenSmallPower = L"0." + std::wstring(1000000, L'0') + L"1e1000005 ";
const std::wstring kZerosThenHugePower = L"0." + std::wstring(1000000, L'0') + L"1e1000400 ";

// Each row is fed one character at a time, and the whole trace is compared. An error appears as
// the last token, after the events already reported for the valid prefix.
TEST(JsonParser, EventsAndErrorsCharacterByCharacter) {
    // For example, "1e5 " and "-0.0 " come out as floats, but "-0 " as the integer 0. Nineteen
    // fractional digits are accepted and rounded, but twenty give error 13. An overflowing integer
    // fails at its last digit, so it needs no delimiter.
    const Case cases[] = {
        // Values and containers.
        {L"{\"a\":1,\"bc\":[true,false,null],\"d\":{}}", false,
         "{ \"a\": i1 o, \"bc\": [ true a, false a, null ] o, \"d\": { } }"},
        {L" [ ] ", false, "[ ]"},
        {L"[[],[1]]", false, "[ [ ] a, [ i1 ] ]"},
        {L"\"x\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00E9\\u20AC\"", false, "'x\"\\/<8><C><A><D><9><E9><20AC>'"},
        {L"\"\\uD83D\\uDE00\"", false, "'<D83D><DE00>'"},
        {L"\"\x7F \xE9\"", false, "'<7F> <E9>'"},
        {L"{\"k\\u0041\":\"\"}", false, "{ \"kA\": '' }"},
        // Numbers.
        {L"0 ", false, "i0"},
        {L"-0 ", false, "i0"},
        {L"42", true, "i42"},
        {L"1e5 ", false, "f1e+05"},
        {L"1E5 ", false, "f1e+05"},
        {L"1e+5 ", false, "f1e+05"},
        {L"1e-2 ", false, "f0.01"},
        {L"1.25 ", false, "f1.25"},
        {L"2.0 ", false, "f2"},
        {L"-0.0 ", false, "f-0"},
        {L"[1.5,-2e0]", false, "[ f1.5 a, f-2 ]"},
        {L"9223372036854775807 ", false, "i9223372036854775807"},
        {L"-9223372036854775808 ", false, "i-9223372036854775808"},
        {L"9223372036854775808", false, "!12 integer digits overflow"},
        {L"-9223372036854775809", false, "!12 integer digits overflow"},
        {L"0.1234567890123456789 ", false, "f0.12345678901234568"},
        {L"0.12345678901234567890", false, "!13 fractional digits overflow"},
        {L"1e9223372036854775807 ", false, "!14 exponent digits overflow"},
        {L"1e9223372036854775808", false, "!14 exponent digits overflow"},
        // Correctly rounded, never infinite nor NaN.
        {L"0.3 ", false, "f0.3"},
        {L"1.1 ", false, "f1.1"},
        {L"123456789012345678.9 ", false, "f123456789012345680"},
        {L"2.2250738585072011e-308 ", false, "f2.225073858507201e-308"},
        {L"1.7976931348623157e308 ", false, "f1.7976931348623157e+308"},
        {L"4.9e-324 ", false, "f5e-324"},
        {L"1e-400 ", false, "f0"},
        // 2^53 + 1 lies halfway between two doubles: ties go to even, and any
        // later non-zero digit, however far down, rounds up.
        {L"9007199254740993 ", false, "i9007199254740993"},
        {L"9007199254740993.0 ", false, "f9007199254740992"},
        {L"9007199254740993.0001 ", false, "f9007199254740994"},
        {kFarDigit.c_str(), false, "f9007199254740994"},
        {kZerosThenSmallPower.c_str(), false, "f10000"},
        {kZerosThenHugePower.c_str(), false, "!14 exponent digits overflow"},
        // Digits and power of ten both exact: one rounding, the same bits on
        // both architectures.
        {L"72468694426733e19 ", false, "f7.2468694426733e+32"},
        {L"-0.667343741722e27 ", false, "f-6.67343741722e+26"},
        {L"5411666661696023e19 ", false, "f5.411666661696023e+34"},
        {L"1533396460102160e8 ", false, "f1.53339646010216e+23"},
        {L"6201030567861761e14 ", false, "f6.201030567861761e+29"},
        {L"8783712256408974e7 ", false, "f8.783712256408973e+22"},
        {L"9007199254740993e0 ", false, "f9007199254740992"},
        {L"4503599627370497e-22 ", false, "f4.503599627370497e-07"},
        {L"-1e-9223372036854775807 ", false, "f-0"},
        {L"0e400 ", false, "f0"},
        {L"0.000e9223372036854775807 ", false, "f0"},
        {L"1e400 ", false, "!14 exponent digits overflow"},
        {L"-1e400 ", false, "!14 exponent digits overflow"},
        {L"1.7976931348623159e308 ", false, "!14 exponent digits overflow"},
        {L"[1e309]", false, "[ !14 exponent digits overflow"},
        // Errors, with the events that came before them.
        {L"", true, "!1 value expected"},
        {L"[", true, "[ !1 value expected"},
        {L"{", true, "{ !6 key string expected"},
        {L"\"ab", true, "'ab!19 unclosed string"},
        {L"tru", true, "!17 wrong literal character"},
        {L"trUe", false, "!17 wrong literal character"},
        {L"truex", false, "true !2 invalid end stream chars"},
        {L"nulls", false, "null !2 invalid end stream chars"},
        {L"[] \f", false, "[ ] !2 invalid end stream chars"},
        {L"\v1", false, "!1 value expected"},
        {L"[1,]", false, "[ i1 a, !1 value expected"},
        {L"{\"a\":1,}", false, "{ \"a\": i1 o, !6 key string expected"},
        {L"{1:2}", false, "{ !6 key string expected"},
        {L"[1}", false, "[ i1 !3 mismatch or unclosed square brackets"},
        {L"{\"a\":1]", false, "{ \"a\": i1 !5 mismatch or unclosed curly braces"},
        {L"[[]}", false, "[ [ ] !4 comma or right square bracket expected"},
        {L"1]", false, "i1 !18 misplaced extra brace or bracket"},
        {L"1}", false, "i1 !18 misplaced extra brace or bracket"},
        {L"1,", false, "i1 !16 invalid comma character"},
        {L"[1", true, "[ i1 !20 unclosed/missing brace or bracket"},
        {L"{\"a\":[]", true, "{ \"a\": [ ] !8 comma or right curly brace expected"},
        {L"[1 2]", false, "[ i1 !4 comma or right square bracket expected"},
        {L"{\"a\" 1}", false, "{ \"a\": !7 colon separator expected"},
        {L"{\"a\":1 \"b\"}", false, "{ \"a\": i1 !8 comma or right curly brace expected"},
        {L"01", false, "!15 wrong number syntax"},
        {L"1x", false, "!15 wrong number syntax"},
        {L"[1\"a\"]", false, "[ !15 wrong number syntax"},
        {L"-a", false, "!11 number digit expected"},
        {L"- 1", false, "!11 number digit expected"},
        {L"1. ", false, "!11 number digit expected"},
        {L"1.e5", false, "!11 number digit expected"},
        {L"1.5e ", false, "!11 number digit expected"},
        {L"1e+-5", false, "!11 number digit expected"},
        {L"1e5+", false, "!15 wrong number syntax"},
        {L".5", false, "!1 value expected"},
        {L"+1", false, "!1 value expected"},
        // Hexadecimal digits of either case, but nothing beyond f or F.
        {L"\"\\u00e9\\u20aC\\uaBcD\\uFfFf\"", false, "'<E9><20AC><ABCD><FFFF>'"},
        {L"{\"\\u00e9\":0}", false, "{ \"<E9>\": i0 }"},
        {L"\"\\u00eg\"", false, "'!10 invalid escape sequence in string"},
        {L"\"\\u00EG\"", false, "'!10 invalid escape sequence in string"},
        {L"\"\\u00e`\"", false, "'!10 invalid escape sequence in string"},
        {L"\"\\q\"", false, "'!10 invalid escape sequence in string"},
        {L"\"\\u12\"", false, "'!10 invalid escape sequence in string"},
        {L"\"a\tb\"", false, "'a!9 invalid character in string"},
        {L"\"a\nb\"", false, "'a!9 invalid character in string"},
        {L"\"\x1F\"", false, "'!9 invalid character in string"},
    };
    for (const Case& c : cases) {
        // Long inputs are named by their first characters only.
        const std::wstring text = c.text;
        // Inputs longer than 80 units are cut and marked with "...", since some are a million
        // characters long.
        SCOPED_TRACE("input: " + testing::PrintToString(text.size() > 80 ? text.substr(0, 80) + L"..." : text));
        const Outcome out = Feed(text, c.finish);
        EXPECT_EQ(out.events, c.events);
        // A run counts as failed when its trace has the '!' error marker. Its code must then be
        // non-zero and the parser must refuse more input; every other run must end complete.
        const bool failed = out.events.find('!') != std::string::npos;
        EXPECT_EQ(out.code != 0, failed);
        if (!failed) {
            EXPECT_TRUE(out.complete);
        } else {
            EXPECT_TRUE(out.refusesMore);
        }
    }
}

// A root number has no closing bracket, so after "42" the parser cannot tell that it has ended. It
// reports nothing and is neither complete nor failed until a delimiter such as a newline arrives.
// Whitespace and Finish are accepted after that.
TEST(JsonParser, RootNumberNeedsAnEnd) {
    Recorder rec;
    JSON::Parser parser(&rec);
    for (wchar_t c : std::wstring(L"42")) {
        EXPECT_TRUE(parser.PutChar(c));
    }
    EXPECT_FALSE(parser.IsComplete());
    EXPECT_FALSE(parser.IsFailed());
    EXPECT_EQ(rec.events, "");
    EXPECT_TRUE(parser.PutChar('\n'));
    EXPECT_TRUE(parser.IsComplete());
    EXPECT_EQ(rec.events, "i42 ");
    EXPECT_TRUE(parser.PutChar(' '));
    parser.Finish();
    EXPECT_FALSE(parser.IsFailed());
}

// After the error in "[1}" (code 3), Reset clears the failure and the code, calls the callback's
// Reset, and lets the same parser read a new text.
TEST(JsonParser, ResetStartsOverAndCallsTheCallback) {
    Recorder rec;
    JSON::Parser parser(&rec);
    EXPECT_EQ(parser.GetCallback(), &rec);
    for (wchar_t c : std::wstring(L"[1}")) {
        parser.PutChar(c);
    }
    EXPECT_EQ(parser.GetErrorCode(), 3u);
    parser.Reset();
    EXPECT_FALSE(parser.IsFailed());
    EXPECT_EQ(parser.GetErrorCode(), 0u);
    EXPECT_EQ(rec.events, "[ i1 !3 mismatch or unclosed square brackets reset ");
    rec.events.clear();
    // Called through the Parse::IGenericCharParser base, so the reset parser is also checked
    // through that interface.
    EXPECT_TRUE(Parse::ParseWholeString(static_cast<Parse::IGenericCharParser&>(parser), L"[true]"));
    EXPECT_EQ(rec.events, "[ true ] ");

    // Without a callback the parser still checks the text.
    JSON::Parser bare(nullptr);
    // With a null callback, syntax is still checked: this text fails with code 7, colon separator
    // expected, as in the table.
    EXPECT_FALSE(Parse::ParseWholeString(bare, L"{\"a\" 1}"));
    EXPECT_EQ(bare.GetErrorCode(), 7u);
    bare.Reset();
    // After Reset, the same parser with no callback accepts a text that uses every kind of value.
    EXPECT_TRUE(Parse::ParseWholeString(bare, L"{\"a\":[1,2.5,\"x\",null]}"));
}

// kMaxNestingDepth open brackets are accepted. One more open container, here a brace, fails with
// NestingTooDeep. The text for code 21 is checked directly.
TEST(JsonParser, NestingLimit) {
    const std::size_t limit = JSON::kMaxNestingDepth;
    JSON::Parser deep(nullptr);
    const std::wstring ok = std::wstring(limit, L'[') + std::wstring(limit, L']');
    EXPECT_TRUE(Parse::ParseWholeString(deep, ok));

    JSON::Parser tooDeep(nullptr);
    EXPECT_FALSE(Parse::ParseWholeString(tooDeep, std::wstring(limit, L'[') + L"{"));
    EXPECT_EQ(tooDeep.GetErrorCode(), static_cast<std::uint32_t>(JSON::ParserError::NestingTooDeep));
    EXPECT_EQ(std::string(JSON::ParserErrorText(21)), "nesting depth limit exceeded");
}

// Whole-text parsing may take shortcuts, such as reading a run of digits at once, so each text is
// parsed both ways and the traces, error tokens included, must match. The 18-digit values lie just
// below the integer limit, and "01" fails after a leading zero.
TEST(JsonParser, WholeTextReportsTheSameEventsAsSingleCharacters) {
    const wchar_t* const texts[] = {
        L"{\"key\":\"plain text \\\"quoted\\\" \xE9\\u20AC\\n\",\"k\\/2\":[\"\",\"a\"]}",
        L"[\"\\uD83D\\uDE00\xD83D\xDE00\",{\"\":\"x\"}]",
        L"{\"a\":\"b\tc\"}",
        // Whole-text parsing takes runs of digits at once until they near the limit.
        L"[9223372036854775807,-9223372036854775808,922337203685477579,922337203685477580,0,-0]",
        L"[9223372036854775808]",
        L"[-9223372036854775809]",
        L"[12,01]",
    };
    for (const wchar_t* text : texts) {
        Recorder whole;
        JSON::Parser parser(&whole);
        Parse::ParseWholeString(parser, text);
        // Every text ends with a bracket or brace, so Feed needs no Finish. The + " " restores the
        // final space that Feed removes.
        EXPECT_EQ(whole.events, Feed(text, false).events + " ") << testing::PrintToString(std::wstring(text));
    }
}

}  // namespace
