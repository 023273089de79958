#include "settings/settingsreader.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/text.h"
#include "foundation/win.h"

using namespace Network;

namespace {

const SettingsKeys kKeys = {
    {L"", L"Port"}, {L"", L"list"}, {L"list[]", L"Name"}, {L"list[]", L"Rate"}, {L"list[]", L"sub"}, {L"list[].sub[]", L"Deep"},
};

JSON::Value Parsed(const std::wstring& text)
{
    JSON::Value root;
    ParseSettingsText(text, root);
    return root;
}

struct Item
{
    std::wstring Name;
    int Rate = 0;
    void Read(const SettingsObject& object)
    {
        object.Text(L"Name", Name);
        object.Integer(L"Rate", 0, 100, Rate);
    }
};

// What reading the text gives: "" when it is read, else the reason.
std::string Outcome(const std::wstring& text)
{
    try {
        const JSON::Value root = Parsed(text);
        const SettingsObject object(root, L"", kKeys);
        int port = 0;
        object.Integer(L"Port", 1, 65535, port);
        std::vector<Item> items;
        ReadUnits(object, L"list", items);
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace

// Every key an object holds must be in the table for its kind of object; those that are not are
// named together, where they stand, with the keys that may stand there.
TEST(SettingsReader, KeysOutsideTheTableAreNamedWhereTheyStand)
{
    struct Case { const wchar_t* text; const char* outcome; };
    const Case cases[] = {
        {L"{}", ""},
        {L"{\"Port\":5,\"list\":[{\"Name\":\"a\",\"Rate\":3},{}]}", ""},
        {L"{\"Prt\":5}", "Unknown settings key \"Prt\" (the keys here: Port, list)"},
        {L"{\"port\":5,\"Port\":5}", "Unknown settings key \"port\" (the keys here: Port, list)"},
        {L"{\"b\":1,\"a\":2,\"list\":[]}", "Unknown settings keys \"a\", \"b\" (the keys here: Port, list)"},
        {L"{\"list\":[{},{\"Nme\":\"x\"}]}", "Unknown settings key \"list[1].Nme\" (the keys here: Name, Rate, sub)"},
        // A key of another kind of object is unknown here.
        {L"{\"Name\":\"x\"}", "Unknown settings key \"Name\" (the keys here: Port, list)"},
        {L"{\"list\":[{\"Port\":1}]}", "Unknown settings key \"list[0].Port\" (the keys here: Name, Rate, sub)"},
        {L"{\"\":1}", "Unknown settings key \"\" (the keys here: Port, list)"},
        // Values are still checked as before.
        {L"{\"list\":[{\"Rate\":101}]}", "Invalid settings value \"list[0].Rate\": 101 is not in 0..100"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Outcome(c.text), c.outcome) << ToUtf8Lenient(c.text, wcslen(c.text));
}

// The table is the one list of what the program reads: reading a key that is not in it is the
// program's fault, found by the first reading, whatever the file holds.
TEST(SettingsReader, ReadingAKeyMissingFromTheTableIsAFaultOfTheProgram)
{
    const JSON::Value root = Parsed(L"{\"Port\":5}");
    const SettingsObject object(root, L"", kKeys);
    std::wstring text;
    int n = 0;
    double d = 0;
    IpAddr addr;
    EXPECT_THROW(object.Text(L"Other", text), std::logic_error);
    EXPECT_THROW(object.Integer(L"Other", 0, 1, n), std::logic_error);
    EXPECT_THROW(object.Number(L"Other", 0, 1, d), std::logic_error);
    EXPECT_THROW(object.Address(L"Other", true, text), std::logic_error);
    EXPECT_THROW(object.Endpoint(L"Other", addr), std::logic_error);
    EXPECT_THROW(object.Array(L"Other"), std::logic_error);
    EXPECT_THROW(object.Text(L"Name", text), std::logic_error) << "a key of another kind of object";
    EXPECT_TRUE(object.Integer(L"Port", 0, 10, n));
    EXPECT_EQ(n, 5);
    EXPECT_EQ(object.ElementKind(L"list"), L"list[]");
    const JSON::Value list = Parsed(L"{\"sub\":[{\"Deep\":1}]}");
    const SettingsObject element(list, L"list[0]", kKeys, L"list[]");
    EXPECT_EQ(element.ElementKind(L"sub"), L"list[].sub[]");
}

// A text that is not one JSON value, or not of one meaning, names the line and column where the
// parser stopped.
TEST(SettingsReader, ParseErrorsSayWhere)
{
    struct Case { const wchar_t* text; const char* outcome; };
    const Case cases[] = {
        {L"{\"Port\":5}", ""},
        {L"{\"Port\":5} \r\n\t", ""},
        {L"{\"Port\":5", "Parse error at line 1, column 10 (the end of the text): unclosed/missing brace or bracket"},
        {L"{\n\"Port\":\n}", "Parse error at line 3, column 1: value expected"},
        {L"{\r\n\r\n  \"Port\" 5}", "Parse error at line 3, column 10: colon separator expected"},
        // A character beyond the first plane (two UTF-16 units) is one column, as an editor shows it.
        {L"{\"list\":[{\"Name\":\"\xD83C\xDFB5\"}}", "Parse error at line 1, column 22: comma or right square bracket expected"},
        {L"{\"Port\":tru}", "Parse error at line 1, column 12: wrong literal character"},
        // Text that could be read in two ways: a key given twice in one object (which value counts,
        // and the other would be dropped without a word when the file is written back), or text
        // after the root value (an edit's or a merge's leftover, dropped the same way).
        {L"{\"Port\":5,\"Port\":6}", "Parse error at line 1, column 16: repeated key \"Port\""},
        {L"{\"list\":[{\"Name\":\"a\"}],\n\"list\":[]}", "Parse error at line 2, column 6: repeated key \"list\""},
        {L"{\"list\":[{\"Name\":\"a\"},{\"Name\":\"b\",\"Rate\":1,\"Name\":\"c\"}]}",
         "Parse error at line 1, column 49: repeated key \"Name\""},
        {L"{\"list\":[{\"sub\":[{\"Deep\":1,\"Deep\":1}]}]}", "Parse error at line 1, column 33: repeated key \"Deep\""},
        // One key in several objects is one key each.
        {L"{\"list\":[{\"Name\":\"a\",\"sub\":[{\"Name\":1}]},{\"Name\":\"b\"}],\"Name\":2}", ""},
        {L"{\"Port\":5} BasePrt: 1", "Parse error at line 1, column 12: invalid end stream chars (text after the JSON value)"},
        {L"{\"Port\":5}\n}", "Parse error at line 2, column 1: invalid end stream chars (text after the JSON value)"},
        {L"{\"Port\":5}{\"Port\":6}", "Parse error at line 1, column 11: invalid end stream chars (text after the JSON value)"},
        {L"7 8", "Parse error at line 1, column 3: invalid end stream chars (text after the JSON value)"},
        {L"[]\x0B", "Parse error at line 1, column 3: invalid end stream chars (text after the JSON value)"},
    };
    for (const Case& c : cases) {
        std::string outcome;
        try {
            Parsed(c.text);
        } catch (const SettingsParseError& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, c.outcome) << ToUtf8Lenient(c.text, wcslen(c.text));
    }
    // A number as the whole text is complete at its end (and then not an object).
    const JSON::Value seven = Parsed(L"7");
    EXPECT_EQ(seven.GetType(), JSON::ValueType::Integer);
}

// A socket that cannot be opened where the settings say: the reason the system gives decides which
// settings key the advice names. An address that is not this PC's fails only on Windows (Wine binds
// it), so its advice is seen here only.
TEST(BindRemedy, TheSystemsReasonPicksTheAdvice)
{
    const struct
    {
        const char* what;
        uint32_t code;  // 0: a success
        std::wstring expected;
    } cases[] = {
        {"a port another program holds", WSAEADDRINUSE, L"bind socket failed: 127.0.0.1:9000; another program holds this port: P"},
        {"a port the system keeps", WSAEACCES,
         L"bind socket failed: 127.0.0.1:9000; Windows keeps this port, or another program holds it alone: P"},
        {"an address of another PC", WSAEADDRNOTAVAIL, L"bind socket failed: 127.0.0.1:9000; A"},
        {"another reason", WSAENOBUFS, L"bind socket failed: 127.0.0.1:9000"},
        {"a success", 0, L""},
    };
    for (const auto& c : cases) {
        ErrInfo e("test", "test", 1);
        if (c.code)
            e.SetError(c.code, L"bind socket failed: 127.0.0.1:9000");
        AddBindRemedy(e, L"P", L"A");
        EXPECT_EQ(e.Text(), c.expected) << c.what;
        EXPECT_EQ(e.Code(), c.code) << c.what;
    }
    EXPECT_EQ(BasePortAdvice(L"C:\\x.json", 10000, 16, L"the"),
              L"give BasePort in C:\\x.json a value from which 16 ports are free (the units take 10000..10015 now)");
}
