/*
 * Tests the tree builder together with the character parser that feeds it. Most checks go through
 * ParseText, or pair a ParsingBuilder over a Value with a Parser driven by ParseWholeString.
 * Errors surface as exceptions, and ThrownText turns them into text ("no exception" when none is
 * thrown). The global operator new and delete are replaced with counting versions, so one test can
 * measure the peak memory a parse holds; every allocation in the program passes through them.
 */
#include <gtest/gtest.h>

#include <process.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "foundation/handle.h"
#include "json_test_util.h"

using JSON::Value;
using JSON::ValueType;
using jsontest::ParseText;
using jsontest::ThrownText;

namespace {

// Bytes allocated and not yet freed by the whole test program, and the most
// since the last reset. Each block carries its size in front.
std::atomic<std::size_t> g_liveBytes{0};
std::atomic<std::size_t> g_peakBytes{0};
// Each block has a 16-byte header holding the requested size; a full 16 rather than sizeof(size_t)
// keeps the returned pointer as aligned as the heap's own up to 16 bytes.
constexpr std::size_t kHeader = 16;

// Starts a new measurement: afterwards the peak minus the live count at this point is the most
// memory allocated since.
void ResetPeak() {
    g_peakBytes = g_liveBytes.load();
}

}  // namespace

void* operator new(std::size_t size) {
    // The header is allocated in front of the caller's bytes; a failed heap call must throw rather
    // than return null, as a throwing operator new requires.
    unsigned char* block = static_cast<unsigned char*>(::HeapAlloc(::GetProcessHeap(), 0, size + kHeader));
    if (!block) {
        throw std::bad_alloc();
    }
    *reinterpret_cast<std::size_t*>(block) = size;
    // The atomic += returns the new total, so live is this thread's own view even when other
    // threads allocate at once.
    const std::size_t live = g_liveBytes += size;
    std::size_t peak = g_peakBytes;
    // On failure compare_exchange_weak reloads peak, so the loop ends when this total is stored or
    // another thread has already stored a larger one; the weak form may fail spuriously, hence the
    // loop.
    while (live > peak && !g_peakBytes.compare_exchange_weak(peak, live)) {
    }
    return block + kHeader;
}

// Steps back over the header to find the size written by operator new; null is ignored, as the
// standard requires of delete.
void operator delete(void* p) noexcept {
    if (p) {
        unsigned char* block = static_cast<unsigned char*>(p) - kHeader;
        g_liveBytes -= *reinterpret_cast<std::size_t*>(block);
        ::HeapFree(::GetProcessHeap(), 0, block);
    }
}

// The size argument is ignored and the header is trusted instead, so sized and unsized deletes
// release through one path.
void operator delete(void* p, std::size_t) noexcept {
    ::operator delete(p);
}

namespace {

struct WholeCase {
    std::wstring text;
    // "false" when the text ends before the root value does, the exception
    // text when it throws, else the root written back.
    std::wstring result;
};

// Reduces a parse to one comparable string: "false" for text that ends too early, the exception
// text on an error, otherwise the tree written back.
std::wstring Outcome(const std::wstring& text) {
    Value root;
    try {
        if (!ParseText(text, root)) {
            return L"false";
        }
    } catch (const JSON::Exception& e) {
        const std::string what = e.what();
        // Each byte becomes one wide unit, which is enough for the ASCII error texts compared
        // here.
        return std::wstring(what.begin(), what.end());
    }
    return JSON::ValueToString(root);
}

// Parsing stops right after the root closes, so "[1]]" and the garbage cases succeed. "42" stays
// incomplete because a bare number ends only on the character after it, and a repeated key keeps
// its later value.
TEST(JsonBuilder, ParsesWholeStrings) {
    const WholeCase cases[] = {
        {L"{}", L"{}"},
        {L"[]", L"[]"},
        {L"[[]]", L"[[]]"},
        {L"[[],[[]],{}]", L"[[],[[]],{}]"},
        {L"{\"a\":{}}", L"{\"a\":{}}"},
        {L"{\"a\":[]}", L"{\"a\":[]}"},
        {L"[[1,2],[3,[4]]]", L"[[1,2],[3,[4]]]"},
        {L" \t\r\n{ \"k\" : [ 1 , \"s\" ] } ", L"{\"k\":[1,\"s\"]}"},
        {L"{\"a\":1,\"a\":2}", L"{\"a\":2}"},
        {L"{\"a\":1}garbage", L"{\"a\":1}"},
        {L"[1]]", L"[1]"},
        {L"\"s\"trailing", L"\"s\""},
        {L"42", L"false"},
        {L"42 ", L"42"},
        {L"-1.5\n", L"-1.50000"},
        {L"", L"false"},
        {L"   ", L"false"},
        {L"{\"a\":1", L"false"},
        {L"[\"abc", L"false"},
        {L"{\"a\" 1}", L"colon separator expected"},
        {L"[1,]", L"value expected"},
        {L"{\"a\":\"\x1\"}", L"invalid character in string"},
        {L"1e400 ", L"exponent digits overflow"},
        // Escapes are read in either case and written in upper case.
        {L"{\"\\u001f\":\"\\u001f\\u00e9\"}", L"{\"\\u001F\":\"\\u001F\xE9\"}"},
    };
    for (const WholeCase& c : cases) {
        EXPECT_EQ(Outcome(c.text), c.result) << "input: " << testing::PrintToString(c.text);
    }
}

// Both "a" members are kept (three members, two distinct keys), while lookup finds the later one.
// A lone low surrogate escape is stored as a unit without any pairing check.
TEST(JsonBuilder, KeepsShadowedMembersAndSurrogateUnits) {
    Value root;
    ASSERT_TRUE(ParseText(L"{\"a\":1,\"b\":true,\"a\":2}", root));
    EXPECT_EQ(root.MemberCount(), 3u);
    EXPECT_EQ(root.KeyCount(), 2u);
    EXPECT_EQ(root[L"a"].AsInt(), 2);
    EXPECT_EQ(root[L"b"].GetLiteralKind(), JSON::LiteralKind::True);

    ASSERT_TRUE(ParseText(L"\"\\uD83D\\uDE00\\uDC00\"", root));
    EXPECT_EQ(root.AsWString(), std::wstring(L"\xD83D\xDE00\xDC00"));
}

// Asked to, the builder refuses a key given twice in one object (a settings
// file whose earlier value would be lost without a word when it is written
// back); by default the later member wins, as for every received message.
TEST(JsonBuilder, RefusesRepeatedKeysOnlyWhenAsked) {
    struct Case {
        std::wstring text;
        const char* key;  // the repeated key, nullptr when the text is read
    };
    // Long enough to check repeated keys of more than sixteen units as well as short ones.
    const std::wstring longKey = L"a key longer than sixteen units";
    const Case cases[] = {
        {L"{\"a\":1,\"a\":2}", "a"},
        {L"{\"b\":1,\"a\":2,\"b\":[3]}", "b"},
        {L"{\"x\":{\"a\":1,\"b\":{},\"a\":{}}}", "a"},
        {L"[{\"a\":1},{\"b\":[],\"b\":[]}]", "b"},
        {L"{\"\":1,\"\":1}", ""},
        {L"{\"" + longKey + L"\":1,\"" + longKey + L"\":2}", "a key longer than sixteen units"},
        {L"{\"\\u0061\":1,\"a\":2}", "a"},
        {L"{\"a\":{\"a\":{\"a\":1}},\"b\":{\"a\":2}}", nullptr},
        {L"[{\"a\":1},{\"a\":2}]", nullptr},
        {L"{\"a\":1,\"A\":2,\"a \":3}", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        Value root;
        JSON::ParsingBuilder builder(&root);
        builder.RefuseRepeatedKeys(true);
        JSON::Parser parser(&builder);
        // The EXPECT inside the lambda runs only when parsing does not throw.
        const std::string thrown = ThrownText([&] { EXPECT_TRUE(Parse::ParseWholeString(parser, c.text)); });
        if (c.key) {
            EXPECT_EQ(thrown, "repeated key");
            // LastKey names the offending key; the narrow expected key is widened unit by unit to
            // compare.
            EXPECT_EQ(builder.LastKey(), std::wstring(c.key, c.key + std::strlen(c.key)));
        } else {
            EXPECT_EQ(thrown, "no exception");
        }
        // The system's default: read, the later member wins.
        Value whole;
        // Each refused text is checked again with a default builder, which reads it.
        EXPECT_TRUE(ParseText(c.text, whole));
    }
}

TEST(JsonBuilder, ClearsItsRootAndResetsToIt) {
    Value root;
    root[L"old"].SetInt(1);
    JSON::ParsingBuilder builder(&root);
    // Building over a root clears its old contents at once, before any event arrives.
    EXPECT_EQ(root.GetType(), ValueType::Undefined);

    // A parse that stops deep inside the tree, by running out of text and
    // by an error; after a reset the next value must land in the root.
    JSON::Parser parser(&builder);
    EXPECT_FALSE(Parse::ParseWholeString(parser, L"{\"a\":[1,{\"b\":[2"));
    parser.Reset();
    // The trailing space is needed because a bare root number completes only on the following
    // character.
    EXPECT_TRUE(Parse::ParseWholeString(parser, L"7 "));
    EXPECT_EQ(JSON::ValueToString(root), L"7");

    parser.Reset();
    // The array closed by a brace raises a mismatch; the reset after it must put the builder back
    // at the root.
    EXPECT_EQ(ThrownText([&] { Parse::ParseWholeString(parser, L"[[1}"); }),
              "mismatch or unclosed square brackets");
    parser.Reset();
    EXPECT_TRUE(Parse::ParseWholeString(parser, L"[2]"));
    EXPECT_EQ(JSON::ValueToString(root), L"[2]");
}

// The events are called directly on a fresh builder with no parser, so sequences a parser never
// produces can be checked.
TEST(JsonBuilder, GuardsTheOrderOfEvents) {
    using Events = std::function<void(JSON::ParsingBuilder&)>;
    const struct {
        Events events;
        const char* thrown;
    } cases[] = {
        {[](JSON::ParsingBuilder& b) { b.EndObject(); }, "stack exhausted"},
        {[](JSON::ParsingBuilder& b) { b.EndArray(); }, "stack exhausted"},
        {[](JSON::ParsingBuilder& b) { b.NextObjectItem(); }, "stack must not be empty within object"},
        {[](JSON::ParsingBuilder& b) { b.NextArrayItem(); }, "stack must not be empty within array"},
        {[](JSON::ParsingBuilder& b) { b.EndKey(); }, "stack must not be empty within object"},
        {[](JSON::ParsingBuilder& b) { b.BeginArray(); b.NextObjectItem(); }, "internal error"},
        {[](JSON::ParsingBuilder& b) { b.BeginObject(); b.NextArrayItem(); }, "internal error"},
        {[](JSON::ParsingBuilder& b) { b.BeginArray(); b.EndKey(); }, "internal error"},
        {[](JSON::ParsingBuilder& b) { b.Integer(1); b.Float(2.0); }, "value already assigned"},
        {[](JSON::ParsingBuilder& b) { b.Literal(1); b.BeginString(); }, "value already assigned"},
        {[](JSON::ParsingBuilder& b) { b.BeginArray(); b.Integer(1); b.BeginObject(); }, "value already assigned"},
        {[](JSON::ParsingBuilder& b) { b.BeginKey(); b.KeyChar(0x110000); }, "illegal UTF-32 character"},
        {[](JSON::ParsingBuilder& b) { b.BeginString(); b.StringChar(0xFFFFFFFFu); }, "illegal UTF-32 character"},
        {[](JSON::ParsingBuilder& b) { b.OnError(7); }, "colon separator expected"},
        {[](JSON::ParsingBuilder& b) { b.OnError(0); }, "no error"},
        {[](JSON::ParsingBuilder& b) { b.OnError(22); }, "unidentified parser error"},
    };
    for (const auto& c : cases) {
        Value root;
        JSON::ParsingBuilder builder(&root);
        EXPECT_EQ(ThrownText([&] { c.events(builder); }), c.thrown);
    }

    // Characters beyond the BMP become surrogate pairs.
    Value root;
    JSON::ParsingBuilder builder(&root);
    builder.BeginObject();
    builder.BeginKey();
    // 0x1F600 - 0x10000 = 0xF600; the high unit is 0xD800 + (0xF600 >> 10) = 0xD83D and the low
    // unit is 0xDC00 + (0xF600 & 0x3FF) = 0xDE00.
    builder.KeyChar(0x1F600);
    builder.EndKey();
    builder.BeginString();
    // The largest code point, 0x10FFFF, becomes the pair DBFF DFFF.
    builder.StringChar(0x10FFFF);
    builder.EndObject();
    EXPECT_EQ(root[L"\xD83D\xDE00"].AsWString(), std::wstring(L"\xDBFF\xDFFF"));
}

// The deepest accepted tree is parsed, copied, written, compared and
// destroyed on a thread with a 1 MB stack, the default of the system's threads.
unsigned __stdcall DeepTreeOnSmallStack(void* arg) {
    auto& ok = *static_cast<bool*>(arg);
    const std::size_t limit = JSON::kMaxNestingDepth;
    std::wstring text;
    for (std::size_t i = 0; i < limit; ++i) {
        // Even levels open an array and odd levels open an object with key "k", so exactly
        // kMaxNestingDepth containers are open around the 1.
        text += (i % 2) ? L"{\"k\":" : L"[";
    }
    text += L"1";
    for (std::size_t i = limit; i-- > 0;) {
        text += (i % 2) ? L"}" : L"]";
    }
    {
        Value root;
        ok = ParseText(text, root);
        Value copy(root);
        Value assigned;
        assigned = copy;
        // The text has no whitespace, so it must be written back exactly, and the copy and
        // assignment must match the parsed tree.
        ok = ok && JSON::ValueToString(assigned) == text && jsontest::Same(root, assigned);
    }
    return 0;
}

TEST(JsonBuilder, NestingLimitFitsASmallStack) {
    bool ok = false;
    const os::Handle thread(reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 1024 * 1024, DeepTreeOnSmallStack, &ok, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr)));
    ASSERT_TRUE(thread.IsValid());
    ::WaitForSingleObject(thread.Get(), INFINITE);
    // ok is read only after the wait has returned, so the thread has finished writing it.
    EXPECT_TRUE(ok);

    // One level more is refused with a clear error, not a crash.
    const std::wstring tooDeep = std::wstring(JSON::kMaxNestingDepth + 1, L'[');
    // The refusal comes at the opening past the limit, before the text runs out; otherwise the
    // result would be "false".
    EXPECT_EQ(Outcome(tooDeep), L"nesting depth limit exceeded");
    Value root;
    JSON::ParsingBuilder builder(&root);
    // The builder enforces the same limit alone: kMaxNestingDepth + 1 BeginArray calls throw.
    EXPECT_EQ(ThrownText([&] {
                  for (std::size_t i = 0; i <= JSON::kMaxNestingDepth; ++i) {
                      builder.BeginArray();
                  }
              }),
              "nesting depth limit exceeded");
}

// One datagram of nothing but opening brackets is refused at its end; until
// then each open level costs about one value, not a reservation of several.
TEST(JsonBuilder, ContainersLeftOpenCostAboutOneValueEach) {
    const std::size_t levels = 1432;
    const std::wstring datagram(levels, L'[');
    Value root;
    {
        ResetPeak();
        const std::size_t before = g_liveBytes;
        JSON::ParsingBuilder builder(&root);
        JSON::Parser parser(&builder);
        EXPECT_FALSE(Parse::ParseWholeString(parser, datagram));
        // The peak includes the builder and parser themselves, so the bound below allows for them
        // along with the open levels.
        const std::size_t held = g_peakBytes - before;
        std::printf("%u levels left open: %u bytes at most (%u per level, a value is %u)\n",
                    static_cast<unsigned>(levels), static_cast<unsigned>(held), static_cast<unsigned>(held / levels),
                    static_cast<unsigned>(sizeof(Value)));
        // Fails if each level held four values' worth of memory or more on average.
        EXPECT_LT(held, 4 * sizeof(Value) * levels);
    }
}

TEST(JsonBuilder, RoundTrips) {
    std::wstring every;
    for (wchar_t c = 0; c < 0x80; ++c) {
        every += c;
    }
    // Besides all ASCII including controls, the string holds non-ASCII units, a valid surrogate
    // pair, the largest pair, U+FFFF and a lone high surrogate.
    every += L"\xE9\x20AC\xD83D\xDE00\xDBFF\xDFFF\xFFFF\xD800";

    std::vector<Value> values(8);
    values[0].SetWString(every);
    values[1][every].SetWString(every);
    // The int64 extremes must come back exactly, not through a double.
    values[1][L""].SetInt64(std::numeric_limits<std::int64_t>::min());
    values[1][L"max"].SetInt64(std::numeric_limits<std::int64_t>::max());
    values[2][0].SetDouble(0.5);
    values[2][1].SetDouble(-0.0);
    values[2][2].SetDouble(1e-300);
    values[2][3].SetDouble(123456.0);
    values[2][4].SetDouble(1.5e20);
    values[2][5][L"nested"][0][L"deeper"].SetInt(-1);
    ASSERT_TRUE(ParseText(L"[null,true,false,{},[],\"\"]", values[3]));
    values[4].SetInt(0);
    values[5].SetDouble(0.0);
    values[6][L"z"][L"y"][L"x"].SetWString(L"/\\\"");
    // The bare access creates the nested arrays on its own; the next line then assigns over the
    // innermost element.
    values[7][0][0][0];
    values[7][0][0][0] = values[6];

    for (const Value& v : values) {
        const std::wstring text = JSON::ValueToString(v);
        Value back;
        // The space lets the bare numbers in values 4 and 5 complete.
        ASSERT_TRUE(ParseText(text + L" ", back));
        EXPECT_TRUE(jsontest::Same(v, back)) << testing::PrintToString(text);
    }
}

}  // namespace
