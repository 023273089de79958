/*
 * Tests JSON::Value. The checks cover the exact texts its accessors throw, their range limits,
 * subscripts that grow a value into an array or object, setters that change its type, moves and
 * assignment from its own children, and compact text output with its escapes, key order and float
 * format. They also cover what the writer refuses and the nesting limit on writing. Small helpers
 * build a value of each scalar type, and Parsed builds one through the parser. A thread with a 1
 * MB stack copies, clears and destroys trees 100,000 levels deep, and the Exception text is
 * checked for truncation at 255 characters.
 */
#include <gtest/gtest.h>

#include <process.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/handle.h"
#include "json_test_util.h"

using JSON::Value;
using JSON::ValueType;
using jsontest::ThrownText;

namespace {

// Int, Dbl and Str each build a single value through its setter, for use in the tables.
Value Int(std::int64_t v) {
    Value x;
    x.SetInt64(v);
    return x;
}

Value Dbl(double v) {
    Value x;
    x.SetDouble(v);
    return x;
}

Value Str(const std::wstring& s) {
    Value x;
    x.SetWString(s);
    return x;
}

// EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns a
// value. A failed setup shows as a test failure, and the partly filled value is still returned.
Value Parsed(const std::wstring& text) {
    Value x;
    EXPECT_TRUE(jsontest::ParseText(text, x)) << "setup text did not parse";
    return x;
}

// Turns UTF-16 into ASCII, with <hex> for other units. Written text then prints readably on a
// mismatch, and it can be compared with exception texts held in std::string.
std::string Narrow(const std::wstring& s) {
    std::string out;
    for (wchar_t c : s) {
        jsontest::AppendPrintable(out, static_cast<std::uint16_t>(c));
    }
    return out;
}

// make builds a fresh value for each case; access makes one call that is expected to throw the
// text in thrown.
struct AccessCase {
    const char* name;
    std::function<Value()> make;
    std::function<void(const Value&)> access;
    const char* thrown;
};

TEST(JsonValue, AccessorsThrowTheirFixedTexts) {
    // AsInt has a 32-bit range (2147483648 is one past the top), and AsUInt refuses -1 and 2^32.
    // Subscripts and Find on a const value throw rather than create anything.
    const AccessCase cases[] = {
        {"AsInt of a float", [] { return Dbl(3.0); }, [](const Value& v) { v.AsInt(); },
         "access 'int' value for object with another type"},
        {"AsInt above range", [] { return Int(2147483648LL); }, [](const Value& v) { v.AsInt(); },
         "overflow 'signed int' value"},
        {"AsInt below range", [] { return Int(-2147483649LL); }, [](const Value& v) { v.AsInt(); },
         "overflow 'signed int' value"},
        {"AsUInt of a string", [] { return Str(L"1"); }, [](const Value& v) { v.AsUInt(); },
         "access 'unsigned int' value for object with another type"},
        {"AsUInt of -1", [] { return Int(-1); }, [](const Value& v) { v.AsUInt(); },
         "overflow 'unsigned int' value"},
        {"AsUInt above range", [] { return Int(4294967296LL); }, [](const Value& v) { v.AsUInt(); },
         "overflow 'unsigned int' value"},
        {"AsWString of an integer", [] { return Int(1); }, [](const Value& v) { v.AsWString(); },
         "access 'wstring' value for non-string object"},
        {"AsDouble of a string", [] { return Str(L"1"); }, [](const Value& v) { v.AsDouble(); },
         "access 'double' value for object with another type"},
        {"AsDouble of a literal", [] { return Parsed(L"null"); }, [](const Value& v) { v.AsDouble(); },
         "access 'double' value for object with another type"},
        {"Size of an object", [] { return Parsed(L"{}"); }, [](const Value& v) { v.Size(); },
         "access array[] size for non-array object"},
        {"index of an object", [] { return Parsed(L"{}"); }, [](const Value& v) { v[0]; },
         "access array[] element for non-array object"},
        {"index past the end", [] { return Parsed(L"[1,2]"); }, [](const Value& v) { v[2]; },
         "index out of array bounds in array[] element access"},
        {"key of an array", [] { return Parsed(L"[]"); }, [](const Value& v) { v[L"a"]; },
         "access object{} item for non-object object"},
        {"key of an undefined value", [] { return Value(); },
         [](const Value& v) { v[std::wstring(L"a")]; }, "access object{} item for non-object object"},
        {"missing key", [] { return Parsed(L"{\"a\":1}"); }, [](const Value& v) { v[L"b"]; },
         "key not found in object{} for item access"},
        {"Find in an array", [] { return Parsed(L"[]"); }, [](const Value& v) { v.Find(L"a"); },
         "access object{} item for non-object object"},
    };
    for (const AccessCase& c : cases) {
        const Value v = c.make();
        // A call that does not throw yields "no exception", which matches no expected text.
        EXPECT_EQ(ThrownText([&] { c.access(v); }), c.thrown) << c.name;
    }
}

// Checks the edges just inside the ranges the previous test refuses: 4294967295 and 0 for AsUInt,
// and the int limits for AsInt. AsDouble also reads an Integer. Find returns null for a missing
// key, where a const subscript throws.
TEST(JsonValue, AccessorsReadTheirLimits) {
    EXPECT_EQ(Int(4294967295LL).AsUInt(), 4294967295u);
    EXPECT_EQ(Int(0).AsUInt(), 0u);
    EXPECT_EQ(Int(-2147483648LL).AsInt(), std::numeric_limits<int>::min());
    EXPECT_EQ(Int(2147483647).AsInt(), 2147483647);
    EXPECT_EQ(Int(3).AsDouble(), 3.0);
    EXPECT_EQ(Dbl(2.5).AsDouble(), 2.5);

    const Value obj = Parsed(L"{\"a\":1}");
    EXPECT_EQ(obj.Find(L"b"), nullptr);
    ASSERT_NE(obj.Find(std::wstring(L"a")), nullptr);
    EXPECT_EQ(obj.Find(L"a")->AsInt(), 1);
}

TEST(JsonValue, GrowingSubscriptsAndSetters) {
    Value arr;
    // A subscript on an Undefined value makes it an Array, and index 5 needs six items. The new
    // items stay Undefined.
    arr[5];
    EXPECT_EQ(arr.GetType(), ValueType::Array);
    EXPECT_EQ(arr.Size(), 6u);
    EXPECT_EQ(arr[5].GetType(), ValueType::Undefined);

    Value obj;
    obj[L"b"].SetInt(1);
    obj[std::wstring(L"a")].SetInt(2);
    obj[L"b"].SetInt(3);  // an existing key is reused, not appended
    EXPECT_EQ(obj.MemberCount(), 2u);
    // The writer orders keys, so "b", set first, is written after "a".
    EXPECT_EQ(JSON::ValueToString(obj), L"{\"a\":2,\"b\":3}");

    // A failed subscript leaves the value as it was.
    Value s = Str(L"x");
    EXPECT_EQ(ThrownText([&] { s[0]; }), "access array[] element for non-array object");
    EXPECT_EQ(ThrownText([&] { s[L"k"]; }), "access object{} item for non-object object");
    EXPECT_EQ(s.AsWString(), L"x");

    s.SetInt64(7);
    EXPECT_EQ(s.GetType(), ValueType::Integer);
    s.SetWString(L"back");
    EXPECT_EQ(s.AsWString(), L"back");  // the old string did not survive the Integer
    Value o = Parsed(L"{\"a\":[1]}");
    o.SetDouble(1.5);  // an Object that becomes a Float loses its members
    EXPECT_EQ(o.KeyCount(), 0u);
    EXPECT_EQ(o.MemberCount(), 0u);
    EXPECT_EQ(ThrownText([&] { o[L"k"]; }), "access object{} item for non-object object");
    // After Clear, a key subscript makes the value an object again, and SetUInt's 4294967295 is
    // written unchanged.
    o.Clear();
    o[L"k"].SetUInt(4294967295u);
    EXPECT_EQ(JSON::ValueToString(o), L"{\"k\":4294967295}");
}

// Moves hand over storage, so the string's buffer pointer is the same after move construction and
// move assignment. Assigning a value from one of its own descendants, by copy or by move, must
// leave the child's content in place.
TEST(JsonValue, MovesWithoutCopyingAndAssignsFromItsOwnChildren) {
    static_assert(std::is_nothrow_move_constructible<Value>::value, "");
    static_assert(std::is_nothrow_move_assignable<Value>::value, "");

    Value a;
    a[L"text"].SetWString(std::wstring(100, L'x'));
    // At 100 units, the string's storage is outside any small-string buffer, so the pointer
    // identifies the allocation itself.
    const wchar_t* buffer = a[L"text"].AsWString().data();
    Value b(std::move(a));
    EXPECT_EQ(b[L"text"].AsWString().data(), buffer);
    Value c;
    c = std::move(b);
    EXPECT_EQ(c[L"text"].AsWString().data(), buffer);

    Value tree = Parsed(L"{\"a\":{\"b\":[1,{\"c\":2}]}}");
    tree = tree[L"a"];
    EXPECT_EQ(JSON::ValueToString(tree), L"{\"b\":[1,{\"c\":2}]}");
    tree = std::move(tree[L"b"]);
    EXPECT_EQ(JSON::ValueToString(tree), L"[1,{\"c\":2}]");
    // The source lies two levels inside the destination.
    tree = tree[1][L"c"];
    EXPECT_EQ(JSON::ValueToString(tree), L"2");

    const Value original = Parsed(L"[[1],[2]]");
    // A copy is deep: changing copy[0][0] leaves the original's nested array as it was.
    Value copy = original;
    copy[0][0].SetInt(9);
    EXPECT_EQ(JSON::ValueToString(original), L"[[1],[2]]");
}

// A value builder and either the text expected from writing it or the text of the exception it
// throws.
struct WriteCase {
    std::function<Value()> make;
    std::wstring text;
};

TEST(JsonValue, WritesCompactText) {
    // Floats: 999999.5 rounds to 1000000 at six significant digits, so it takes the exponent form
    // 1.00000e+006. Where %#.6g would end in a point, as with 123456., the expected text has a 0
    // after it.
    const WriteCase cases[] = {
        // Escapes: slash, quote, backslash, the short forms, other controls as \u00XX;
        // DEL, Latin-1, the euro sign and lone surrogates unchanged.
        {[] { return Str(L"a/b\"c\\d"); }, L"\"a\\/b\\\"c\\\\d\""},
        {[] { return Str(L"\b\t\n\f\r"); }, L"\"\\b\\t\\n\\f\\r\""},
        {[] { return Str(std::wstring(L"\x00\x01\x1F", 3)); }, L"\"\\u0000\\u0001\\u001F\""},
        {[] { return Str(L"\x7F\xE9\x20AC\xD800"); }, L"\"\x7F\xE9\x20AC\xD800\""},
        {[] { return Str(L""); }, L"\"\""},
        // Keys in UTF-16 unit order: a pair beyond the BMP (D83D DE00) sorts
        // before U+FF01, though its code point is larger.
        {[] {
             // Inserted out of order. The expected text also puts "" first, "B" (0x42) before "b"
             // (0x62), and "b" before "ba".
             Value v;
             v[L"\xFF01"].SetInt(1);
             v[L"\xD83D\xDE00"].SetInt(2);
             v[L"b"].SetInt(3);
             v[L"B"].SetInt(4);
             v[L""].SetInt(5);
             v[L"ba"].SetInt(6);
             return v;
         },
         L"{\"\":5,\"B\":4,\"b\":3,\"ba\":6,\"\xD83D\xDE00\":2,\"\xFF01\":1}"},
        {[] { return Parsed(L"{\"b\":1,\"a\":2}"); }, L"{\"a\":2,\"b\":1}"},
        {[] { return Parsed(L"{\"a\":1,\"a\":2}"); }, L"{\"a\":2}"},
        {[] { return Parsed(L" [ {} , [ ] , null , true , false ] "); }, L"[{},[],null,true,false]"},
        // Floats: %#.6g with an exponent of at least three digits.
        {[] { return Dbl(1.0); }, L"1.00000"},
        {[] { return Dbl(0.5); }, L"0.500000"},
        {[] { return Dbl(100.0); }, L"100.000"},
        {[] { return Dbl(123456.0); }, L"123456.0"},
        {[] { return Dbl(-999999.4); }, L"-999999.0"},
        {[] { return Dbl(999999.5); }, L"1.00000e+006"},
        {[] { return Dbl(9.9999996); }, L"10.0000"},
        {[] { return Dbl(1e20); }, L"1.00000e+020"},
        {[] { return Dbl(1.5e-7); }, L"1.50000e-007"},
        {[] { return Dbl(0.0001); }, L"0.000100000"},
        {[] { return Dbl(-1.25e-5); }, L"-1.25000e-005"},
        {[] { return Dbl(1e300); }, L"1.00000e+300"},
        {[] { return Dbl(-0.0); }, L"-0.00000"},
        {[] { return Dbl(0.0); }, L"0.00000"},
        {[] { return Dbl(std::numeric_limits<double>::denorm_min()); }, L"4.94066e-324"},
        // Integers at their limits.
        {[] { return Int(std::numeric_limits<std::int64_t>::min()); }, L"-9223372036854775808"},
        {[] { return Int(std::numeric_limits<std::int64_t>::max()); }, L"9223372036854775807"},
        {[] { return Int(0); }, L"0"},
        {[] {
             Value v;
             // The largest uint64 is expected to be written as -1, the same 64 bits read as a
             // signed integer.
             v.SetUInt64(std::numeric_limits<std::uint64_t>::max());
             return v;
         },
         L"-1"},
        {[] {
             Value v;
             // INT_MIN is set through SetInt and written without change.
             v.SetInt(std::numeric_limits<int>::min());
             return v;
         },
         L"-2147483648"},
    };
    for (const WriteCase& c : cases) {
        // Both sides go through Narrow, so a failure prints readable text.
        EXPECT_EQ(Narrow(JSON::ValueToString(c.make())), Narrow(c.text));
    }
}

// An Undefined value anywhere in the tree, including gaps that a growing subscript leaves, and
// infinities and NaN are refused with fixed texts. The output string keeps its prior content.
TEST(JsonValue, RefusesWhatCannotBeReadBackAndKeepsTheOutput) {
    const WriteCase cases[] = {
        {[] { return Value(); }, L"JSON value undefined: cannot generate text representation"},
        {[] {
             Value v;
             // Items 0 to 5 all stay Undefined.
             v[5];
             return v;
         },
         L"JSON value undefined: cannot generate text representation"},
        {[] {
             Value v;
             v[L"a"].SetInt(1);
             // Adds an Undefined member beside a defined one.
             v[L"b"];
             return v;
         },
         L"JSON value undefined: cannot generate text representation"},
        {[] { return Dbl(std::numeric_limits<double>::infinity()); },
         L"JSON number is not finite: cannot generate text representation"},
        {[] { return Dbl(-std::numeric_limits<double>::infinity()); },
         L"JSON number is not finite: cannot generate text representation"},
        {[] {
             Value v;
             v[0].SetDouble(std::numeric_limits<double>::quiet_NaN());
             return v;
         },
         L"JSON number is not finite: cannot generate text representation"},
    };
    for (const WriteCase& c : cases) {
        const Value v = c.make();
        std::wstring out = L"kept";
        EXPECT_EQ(ThrownText([&] { v.WriteText(out); }), Narrow(c.text));
        EXPECT_EQ(out, L"kept");
    }
}

// A chain of kMaxNestingDepth arrays around the integer writes as that many '[' and ']' plus one
// digit, 2 * limit + 1 units. Turning the leaf into an object adds one level beyond the limit,
// which the writer refuses.
TEST(JsonValue, WriterRefusesNestingBeyondTheLimit) {
    Value root;
    Value* leaf = &root;
    for (std::size_t i = 0; i < JSON::kMaxNestingDepth; ++i) {
        leaf = &(*leaf)[0];
    }
    leaf->SetInt(1);
    const std::wstring text = JSON::ValueToString(root);
    EXPECT_EQ(text.size(), 2 * JSON::kMaxNestingDepth + 1);

    leaf->Clear();
    (*leaf)[L"k"].SetInt(1);
    EXPECT_EQ(ThrownText([&] { JSON::ValueToString(root); }),
              "JSON nesting depth limit exceeded: cannot generate text representation");
}

// Arrays and objects in turn, each holding one item, depth levels deep above
// the integer 1. A copy reserves no more items than it holds, so each level
// costs one value and 100,000 levels fit in memory on x86 too.
Value DeepChain(std::size_t depth) {
    Value arrayLevel;
    arrayLevel[0];
    Value objectLevel;
    objectLevel[L"k"];
    const Value exactArray(arrayLevel);
    const Value exactObject(objectLevel);
    Value tree = Int(1);
    for (std::size_t i = 0; i < depth; ++i) {
        // Even i gives an array level and odd i an object level, so the innermost container is an
        // array.
        Value level(i % 2 ? exactObject : exactArray);
        (i % 2 ? level[L"k"] : level[0]) = std::move(tree);
        tree = std::move(level);
    }
    return tree;
}

// Follows item 0 or key "k" until it reaches something that is not a container, so the integer at
// the bottom is not counted, and an Undefined or scalar value counts 0.
std::size_t Depth(const Value& tree) {
    std::size_t levels = 0;
    for (const Value* v = &tree; v->GetType() == ValueType::Array || v->GetType() == ValueType::Object; ++levels) {
        v = v->GetType() == ValueType::Array ? &(*v)[0] : &(*v)[L"k"];
    }
    return levels;
}

// Destroying, clearing and assigning over a tree far deeper than any text
// may nest, on a thread with the 1 MB stack of the system's threads.
unsigned __stdcall ReleaseDeepTrees(void* arg) {
    // The entries, in order: the copy's depth, the copy after Clear, the tree after Int(2)
    // replaces it, the copy after assignment from the tree, and one wide branch. The final 0 marks
    // that every release returned.
    auto& depths = *static_cast<std::vector<std::size_t>*>(arg);
    const std::size_t depth = 100000;
    {
        Value tree = DeepChain(depth);
        Value copy(tree);
        depths.push_back(Depth(copy));
        copy.Clear();
        depths.push_back(Depth(copy));
        // copy takes a fresh 100,000-level copy of tree, and the next line then releases the
        // original through assignment.
        copy = tree;
        tree = Int(2);
        depths.push_back(Depth(tree));
        depths.push_back(Depth(copy));
    }
    {
        // A wide tree with deep branches.
        Value wide;
        for (int i = 0; i < 4; ++i) {
            // Four branches of 25,000 levels each, so wide[3] measures 25000.
            wide[i] = DeepChain(depth / 4);
        }
        depths.push_back(Depth(wide[3]));
    }
    // Reached only if every release above fit in the thread's stack.
    depths.push_back(0);  // the end: everything above was released
    return 0;
}

TEST(JsonValue, ReleasesTreesOfAnyDepthOnASmallStack) {
    std::vector<std::size_t> depths;
    // STACK_SIZE_PARAM_IS_A_RESERVATION makes 1 MB the reserved stack size, as the comment above
    // the thread function says.
    const os::Handle thread(reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 1024 * 1024, ReleaseDeepTrees, &depths, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr)));
    ASSERT_TRUE(thread.IsValid());
    ::WaitForSingleObject(thread.Get(), INFINITE);
    const std::vector<std::size_t> expected = {100000, 0, 0, 100000, 25000, 0};
    EXPECT_EQ(depths, expected);
}

// The message is cut to its first 255 characters. A copy keeps the same text, and what() through
// the std::exception base gives the same text.
TEST(JsonValue, ExceptionKeepsTheFirst255Characters) {
    const std::string text(300, 'x');
    const JSON::Exception e(text);
    EXPECT_EQ(std::string(e.what()), text.substr(0, 255));
    const JSON::Exception copy = e;
    EXPECT_EQ(std::string(copy.what()), text.substr(0, 255));
    const std::exception& base = e;
    EXPECT_STREQ(base.what(), e.what());
}

}  // namespace
