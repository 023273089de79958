/*
 * Checks the text helpers: UTF-8 conversion both ways in strict and lenient forms, byte order mark
 * dropping, StringFormat, HexU32 and StrRChr. Strict converters must reject bad input with a
 * std::range_error reading "bad conversion", which ExpectBadConversion checks. Hex turns byte
 * strings into readable digits, so a failed comparison shows each byte.
 */
#include "foundation/text.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// Each byte becomes two upper-case hex digits and a space; reading through unsigned char keeps
// bytes above 0x7F from giving a negative index into digits.
std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
        out += ' ';
    }
    return out;
}

// Passes only when convert throws std::range_error with exactly the text "bad conversion";
// returning normally or throwing any other type is a failure reported with what.
template <typename F>
void ExpectBadConversion(F convert, const std::string& what)
{
    try {
        convert();
        ADD_FAILURE() << "no exception for " << what;
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "bad conversion") << what;
    } catch (...) {
        ADD_FAILURE() << "another exception for " << what;
    }
}

}  // namespace

TEST(Utf8, RoundTrips)
{
    struct Case { std::wstring wide; std::string utf8; };
    // The nul case is built with an explicit length of 10, so the nul stays inside the text
    // instead of ending it.
    const Case cases[] = {
        {L"", ""},
        {L"plain ASCII", "plain ASCII"},
        {std::wstring(L"nul\0inside", 10), std::string("nul\0inside", 10)},
        {L"\u00E4\u00F6\u00FC \u00DF", "\xC3\xA4\xC3\xB6\xC3\xBC \xC3\x9F"},
        {L"\u007F\u0080\u07FF\u0800", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80"},
        {L"\uD7FF\uE000\uFFFD\uFFFF", "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xEF\xBF\xBF"},
        {L"\U00010000\U0001F3B5\U0010FFFF", "\xF0\x90\x80\x80\xF0\x9F\x8E\xB5\xF4\x8F\xBF\xBF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Hex(ToUtf8(c.wide)), Hex(c.utf8));
        EXPECT_TRUE(FromUtf8(c.utf8) == c.wide) << Hex(c.utf8);
        // A round trip through both converters must give back the same number of bytes.
        EXPECT_EQ(ToUtf8(FromUtf8(c.utf8)).size(), c.utf8.size());
    }
    EXPECT_EQ(ToUtf8(L"\u00E4"), ToUtf8(std::wstring(L"\u00E4")));
    EXPECT_TRUE(FromUtf8("\xC3\xA4") == L"\u00E4");
    // Null pointers give empty results in both directions instead of throwing.
    EXPECT_TRUE(FromUtf8(static_cast<const char*>(nullptr)).empty());
    EXPECT_TRUE(ToUtf8(static_cast<const wchar_t*>(nullptr)).empty());
}

TEST(Utf8, MalformedUtf8Throws)
{
    const std::string cases[] = {
        "\x80",                  // stray continuation byte
        "a\xBF" "b",
        "\xC3",                  // truncated at the end
        "\xE2\x82",
        "\xF0\x9F\x8E",
        "\xC3" "a",              // continuation missing in the middle
        "\xE2\x28\xA1",
        "\xC0\x80",              // overlong forms
        "\xC1\xBF",
        "\xE0\x80\xAF",
        "\xE0\x9F\xBF",
        "\xF0\x8F\xBF\xBF",
        "\xED\xA0\x80",          // encoded surrogates
        "\xED\xBF\xBF",
        "\xED\xA0\xBD\xED\xB2\xA9",
        "\xF4\x90\x80\x80",      // above U+10FFFF
        "\xF5\x80\x80\x80",
        "\xFE",
        "\xFF",
    };
    for (const std::string& c : cases) {
        ExpectBadConversion([&] { FromUtf8(c); }, Hex(c));
        // The pointer form stops at the first nul; no case here holds one, so both forms see the
        // same bytes and must both throw.
        ExpectBadConversion([&] { FromUtf8(c.c_str()); }, Hex(c));
    }
}

TEST(Utf8, UnpairedSurrogatesThrow)
{
    // Each case breaks the pairing of high and low units once; ToUtf8 must throw rather than
    // encode the unit on its own.
    const std::wstring cases[] = {
        std::wstring(1, wchar_t(0xD83C)),                    // lone high at the end
        std::wstring(L"a") + wchar_t(0xD83C) + L"b",         // high before a non-surrogate
        std::wstring(1, wchar_t(0xDFB5)),                    // lone low
        std::wstring(1, wchar_t(0xDFB5)) + wchar_t(0xD83C),  // reversed pair
        std::wstring(2, wchar_t(0xD83C)),                    // two highs
    };
    for (const std::wstring& c : cases)
        ExpectBadConversion([&] { ToUtf8(c); }, "wide text of " + std::to_string(c.size()) + " units");
}

TEST(Utf8, LenientFormsReplaceAndGoOn)
{
    // All 9 bytes are read, and each bad sequence becomes one U+FFFD, with conversion going on
    // after it: three replacements for the three faults.
    EXPECT_TRUE(FromUtf8Lenient("a\xC3" "b\xED\xA0\x80" "c\xE2\x82", 9) == L"a\uFFFDb\uFFFDc\uFFFD");
    // The length wins over the text: only the first 3 of the 6 characters are converted.
    EXPECT_TRUE(FromUtf8Lenient("abcdef", 3) == L"abc") << "the length is honoured";
    const std::wstring wide = std::wstring(L"x") + wchar_t(0xD83C) + L"y";
    EXPECT_EQ(ToUtf8Lenient(wide.data(), wide.size()), "x\xEF\xBF\xBDy");
}

TEST(Utf8, ByteOrderMarkIsDroppedOnlyAtTheStart)
{
    // Only a complete three-byte mark at the very start is removed; one later in the text, or a
    // two-byte prefix of one, is kept as it is.
    std::string s = "\xEF\xBB\xBFkey";
    DropUtf8Bom(s);
    EXPECT_EQ(s, "key");
    s = "k\xEF\xBB\xBF";
    DropUtf8Bom(s);
    EXPECT_EQ(s, "k\xEF\xBB\xBF");
    s = "\xEF\xBB";
    DropUtf8Bom(s);
    EXPECT_EQ(s, "\xEF\xBB");
}

TEST(StringFormat, WideStringsAndExactLength)
{
    EXPECT_EQ(StringFormat(L"%s=%d", L"count", 7), L"count=7");
    EXPECT_EQ(StringFormat(L"%d:%s", 42, std::wstring(L"wide")), L"42:wide");
    EXPECT_EQ(StringFormat(L"%hs|%s", "narrow", L"wide"), L"narrow|wide");
    EXPECT_EQ(StringFormat(L"%s %s %s %s", L"a", L"b", L"c", L"d"), L"a b c d");
    EXPECT_EQ(StringFormat(L"%d-%d-%d-%d-%d", 1, 2, 3, 4, 5), L"1-2-3-4-5");
    EXPECT_EQ(StringFormat(L"%s%d%s%d%s%d", L"x", 1, L"y", 2, L"z", 3), L"x1y2z3");
    EXPECT_EQ(StringFormat(L"%u %I64u %I64d", 4000000000u, 18446744073709551615ull, -9000000000000000000LL),
              L"4000000000 18446744073709551615 -9000000000000000000");
    EXPECT_EQ(StringFormat(L"%08X", 0x1A2Cu), L"00001A2C");

    // The result is cut to exactly the formatted length: no terminator inside, nothing lost at
    // lengths around any internal buffer size.
    for (size_t n : {1u, 255u, 256u, 511u, 512u, 4095u, 4096u, 70000u}) {
        const std::wstring arg(n, L'q');
        const std::wstring s = StringFormat(L"<%s>", arg);
        ASSERT_EQ(s.size(), n + 2);
        EXPECT_EQ(s, L"<" + arg + L">");
    }
}

TEST(StringFormat, EmptyResultAndFormatErrors)
{
    // An empty argument or an empty format yields an empty string, not an error.
    EXPECT_EQ(StringFormat(L"%s", L""), L"");
    EXPECT_EQ(StringFormat(L""), L"");
}

TEST(HexU32, EightUpperCaseDigits)
{
    // Nine units: HexU32 writes eight digits and a terminator, and returns a pointer to that
    // terminator, buffer + 8.
    wchar_t buffer[9];
    struct Case { uint32_t value; const wchar_t* text; };
    const Case cases[] = {{0x1A2C, L"00001A2C"}, {0, L"00000000"}, {0xFFFFFFFF, L"FFFFFFFF"}, {0xABCDEF01, L"ABCDEF01"}};
    for (const Case& c : cases) {
        wchar_t* end = HexU32(buffer, c.value);
        EXPECT_EQ(std::wstring(buffer), c.text);
        EXPECT_EQ(end, buffer + 8);
    }
    const wchar_t* path = L"C:\\a\\b.txt";
    // StrRChr finds the last match: the last backslash of "C:\a\b.txt" is at index 4; with no
    // match it returns nullptr.
    EXPECT_EQ(StrRChr(path, L'\\'), path + 4);
    EXPECT_EQ(StrRChr(path, L'/'), nullptr);
}
