/*
 * Turns a settings file into checked values: the file's bytes must decode as UTF-8, the text is
 * parsed as strict JSON that refuses repeated keys and trailing text and reports line and column,
 * and SettingsObject wraps each JSON object with a table of allowed keys so that unknown keys are
 * refused up front and each typed getter checks type and range. The helpers around it phrase
 * errors for the user: they keep a copy of a refused file and find the newest such copy, and they
 * add advice to port-binding failures.
 */
#include "settings/settingsreader.h"

#include <algorithm>
#include <cwchar>
#include <stdexcept>
#include <type_traits>

#include "foundation/dir.h"
#include "foundation/text.h"
#include "foundation/textfiles.h"
#include "foundation/win.h"
#include "json/builder.h"
#include "json/parser.h"

namespace Network {

namespace {

// Source name recorded in the ErrInfo that ReadSettingsFile returns.
const char* const kSource = "settings\\settingsreader";

std::string ToUtf8Lenient(const std::wstring& text)
{
    return ::ToUtf8Lenient(text.data(), text.size());
}

// std::runtime_error carries a narrow message, so the wide text is converted leniently to UTF-8.
std::string ValueErrorText(const std::wstring& key, const std::wstring& why)
{
    return ToUtf8Lenient(L"Invalid settings value \"" + key + L"\": " + why);
}

}  // namespace

SettingsValueError::SettingsValueError(const std::wstring& key, const std::wstring& why)
    : std::runtime_error(ValueErrorText(key, why))
{
}

// count selects singular or plural; keys is a list that is already quoted, and known lists the
// keys the object allows.
SettingsUnknownKeyError::SettingsUnknownKeyError(size_t count, const std::wstring& keys, const std::wstring& known)
    : SettingsValueError(ToUtf8Lenient((count == 1 ? L"Unknown settings key " : L"Unknown settings keys ") + keys +
                                       L" (the keys here: " + known + L")"))
{
}

// text is left empty on every failure; a failure to read the file is returned unchanged.
ErrInfo ReadSettingsFile(const std::wstring& path, std::wstring& text)
{
    text.clear();
    std::string bytes;
    ErrInfo read = fs::ReadWholeFile(path.c_str(), bytes);
    if (!read.IsOk())
        return read;
    // UTF-16 of a settings file's text, which is nearly all ASCII, is every other byte 0: without a
    // byte-order mark it would even pass as UTF-8 and fail as JSON at its second character.
    const bool marked = bytes.size() >= 2 && ((bytes[0] == '\xFF' && bytes[1] == '\xFE') ||
                                              (bytes[0] == '\xFE' && bytes[1] == '\xFF'));
    // A third or more zero bytes counts as UTF-16: {"a":1} saved as UTF-16LE without a mark is 14
    // bytes with 7 zeros, and 21 >= 14 holds. An empty file takes the UTF-8 path.
    const size_t zeros = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\0'));
    const bool utf16 = marked || (!bytes.empty() && 3 * zeros >= bytes.size());
    if (!utf16) {
        DropUtf8Bom(bytes);
        try {
            // FromUtf8 throws std::range_error on invalid UTF-8, which falls through to the error
            // below.
            text = FromUtf8(bytes);
            return read;
        } catch (const std::range_error&) {
        }
    }
    // Cleared again so that no partial result is left behind.
    text.clear();
    const std::wstring what = utf16 ? L"is UTF-16 text (which Notepad calls \"Unicode\")" : L"is not UTF-8 text";
    return ErrInfo("Network::ReadSettingsFile", kSource, __LINE__)
        .SetError(ERROR_NO_UNICODE_TRANSLATION, L"file \"" + path + L"\" " + what +
                                                    L": a settings file must be UTF-8; save it again with the "
                                                    L"encoding UTF-8");
}

// Appends to the refusal either the kept copy's name or why no copy could be kept.
void KeepRefusedSettingsFile(const std::wstring& path, ErrInfo& refusal)
{
    std::wstring copy;
    ErrInfo kept = fs::KeepRefusedCopy(path.c_str(), copy);
    if (kept.IsOk())
        refusal.Data().ErrStr += L"; the file is kept as " + copy;
    else
        refusal.Data().ErrStr += L"; no copy of the file could be kept:" + kept.ToString();
}

// Copies are named like the file plus ".N.bad", with the name escaped for the pattern; the result
// is empty when there is none or the listing fails.
std::wstring NewestRefusedSettingsCopy(const std::wstring& path)
{
    const size_t slash = path.find_last_of(L"\\/");
    const std::wstring folder = slash == std::wstring::npos ? L"." : path.substr(0, slash);
    const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    const Dir dir(folder, Dir::Escape(name) + L"\\.[0-9]+\\.bad", Dir::Files);
    std::wstring newest;
    fs::FileTime newestTime;
    unsigned long newestNumber = 0;
    if (const auto listing = dir.Result()) {
        for (const auto& entry : *listing) {
            const fs::FileTime& t = entry.second.lastWrite;
            const std::wstring& copy = entry.first;
            // For "s.json.12.bad": size 13 gives end 9, the '.' before "bad"; rfind from 8 finds
            // the dot at 6, and wcstoul reads 12 from index 7, stopping at the dot.
            const size_t end = copy.size() - 4;  // ".bad"
            const size_t dot = copy.rfind(L'.', end - 1);
            const unsigned long number = std::wcstoul(copy.c_str() + dot + 1, nullptr, 10);
            // Copies are kept under the first free number: the time tells the last one.
            const bool later = newest.empty() || t.seconds > newestTime.seconds ||
                               (t.seconds == newestTime.seconds &&
                                (t.nanoseconds > newestTime.nanoseconds ||
                                 (t.nanoseconds == newestTime.nanoseconds && number > newestNumber)));
            if (later) {
                newest = copy;
                newestTime = t;
                newestNumber = number;
            }
        }
    }
    return newest;
}

// Success and codes other than the three listed are left as they are.
void AddBindRemedy(ErrInfo& failure, const std::wstring& portAdvice, const std::wstring& addressAdvice)
{
    if (failure.IsOk())
        return;
    switch (failure.Code()) {
    case WSAEADDRINUSE:
        failure.Data().ErrStr += L"; another program holds this port: " + portAdvice;
        break;
    case WSAEACCES:
        failure.Data().ErrStr += L"; Windows keeps this port, or another program holds it alone: " + portAdvice;
        break;
    case WSAEADDRNOTAVAIL:
        failure.Data().ErrStr += L"; " + addressAdvice;
        break;
    default:
        break;
    }
}

std::wstring BasePortAdvice(const std::wstring& path, uint32_t base, uint32_t count, const wchar_t* whose)
{
    // Computed in 64 bits so that base + count - 1 cannot wrap; base 5000 with count 10 gives
    // 5000..5009, and count 0 gives base..base.
    const uint64_t last = uint64_t(base) + (count ? count - 1 : 0);
    return L"give BasePort in " + path + L" a value from which " + std::to_wstring(count) + L" ports are free (" + whose +
           L" units take " + std::to_wstring(base) + L".." + std::to_wstring(last) + L" now)";
}

// Fills root or throws SettingsParseError naming the line and column where parsing stopped.
void ParseSettingsText(const std::wstring& text, JSON::Value& root)
{
    JSON::ParsingBuilder builder(&root);
    // The file is written back from what was read: of a key given twice only one value would
    // survive, the other lost without a word.
    builder.RefuseRepeatedKeys(true);
    JSON::Parser parser(&builder);
    // Both start at 1; a column counts UTF-16 units, except that a low surrogate after a high one
    // counts with it.
    size_t line = 1, column = 1;
    wchar_t previous = 0;
    bool atEnd = false;
    std::string reason;
    try {
        // Unit by unit, to know where the parser stops; settings files are small. The whole text:
        // anything but blanks after the root value (an edit's or a merge's leftover) is refused,
        // as it too would be dropped when the file is written back.
        for (const wchar_t unit : text) {
            // Passed as an unsigned unit so that no unit turns negative on the way.
            if (!parser.PutChar(static_cast<std::make_unsigned_t<wchar_t>>(unit)))
                throw JSON::Exception(JSON::ParserErrorText(parser.GetErrorCode()));
            if (unit == L'\n') {
                ++line;
                column = 1;
            } else if (!(unit >= 0xDC00 && unit <= 0xDFFF && previous >= 0xD800 && previous <= 0xDBFF)) {
                ++column;  // the second half of a pair of surrogates is the same character
            }
            previous = unit;
        }
        // A number at the very end completes here; anything else open is an error.
        atEnd = true;
        parser.Finish();
        if (!parser.IsComplete())
            throw JSON::Exception(JSON::ParserErrorText(parser.GetErrorCode()));
        return;
    } catch (const JSON::RepeatedKeyError& e) {
        // The builder's last key is the repeated one, so the message names it.
        reason = e.what() + ToUtf8Lenient(L" \"" + std::wstring(builder.LastKey()) + L"\"");
    } catch (const JSON::Exception& e) {
        reason = e.what();
        if (parser.GetErrorCode() == static_cast<uint32_t>(JSON::ParserError::InvalidEndStreamChars))
            reason += " (text after the JSON value)";
    }
    const std::wstring where = StringFormat(L"Parse error at line %u, column %u", static_cast<unsigned>(line),
                                            static_cast<unsigned>(column)) +
                               (atEnd ? L" (the end of the text)" : L"") + L": ";
    throw SettingsParseError(ToUtf8Lenient(where) + reason);
}

// where_ is the path used in messages, and is empty at the root; kind_ selects this object's rows
// of the key table.
SettingsObject::SettingsObject(const JSON::Value& value, std::wstring where, const SettingsKeys& keys, std::wstring kind)
    : value_(value), where_(std::move(where)), keys_(keys), kind_(std::move(kind))
{
    if (value_.GetType() != JSON::ValueType::Object)
        throw SettingsValueError(where_.empty() ? L"(root)" : where_, L"not an object");
    // Every unknown key of the object at once: a user who mistyped two need not learn of them
    // one start at a time.
    std::wstring unknown;
    size_t count = 0;
    for (size_t i = 0; i < value_.KeyCount(); ++i) {
        const std::wstring key(value_.KeyAt(i));
        if (!Listed(key))
            unknown += (count++ == 0 ? L"\"" : L", \"") + Name(key.c_str()) + L"\"";
    }
    if (count == 0)
        return;
    std::wstring known;
    // Known keys are listed in table order, from the rows whose object equals kind_.
    for (const SettingsKey& k : keys_) {
        if (kind_ == k.object)
            known += (known.empty() ? L"" : L", ") + std::wstring(k.name);
    }
    throw SettingsUnknownKeyError(count, unknown, known);
}

bool SettingsObject::Listed(const std::wstring& key) const
{
    for (const SettingsKey& k : keys_) {
        if (kind_ == k.object && key == k.name)
            return true;
    }
    return false;
}

// Kind "Units" and key "Ports" give "Units.Ports[]"; at the root, "Ports[]".
std::wstring SettingsObject::ElementKind(const wchar_t* key) const
{
    return (kind_.empty() ? std::wstring(key) : kind_ + L"." + key) + L"[]";
}

// Path "Units[2]" and key "Port" give "Units[2].Port".
std::wstring SettingsObject::Name(const wchar_t* key) const
{
    return where_.empty() ? key : where_ + L"." + key;
}

void SettingsObject::Refuse(const wchar_t* key, const std::wstring& why) const
{
    throw SettingsValueError(Name(key), why);
}

// A key missing from the table is a program error (std::logic_error), unlike the user-facing
// refusals; an absent key gives null and a wrong type is refused.
const JSON::Value* SettingsObject::Member(const wchar_t* key, JSON::ValueType type, const wchar_t* typeName) const
{
    if (!Listed(key))
        throw std::logic_error(ToUtf8Lenient(L"settings key \"" + Name(key) + L"\" is not in the file's table of keys"));
    const JSON::Value* v = value_.Find(key);
    if (v && v->GetType() != type)
        Refuse(key, std::wstring(L"not ") + typeName);
    return v;
}

bool SettingsObject::Text(const wchar_t* key, std::wstring& out) const
{
    const JSON::Value* v = Member(key, JSON::ValueType::String, L"a string");
    if (v)
        out = v->AsWString();
    return v != nullptr;
}

// Accepts an integer or a float; any other type is checked against Float, so it is refused as "not
// a number". The range is inclusive: 70000 with 1..65535 is refused as "70000 is not in 1..65535".
bool SettingsObject::Number(const wchar_t* key, double min, double max, double& out) const
{
    const JSON::Value* v = value_.Find(key);
    if (v && v->GetType() == JSON::ValueType::Integer)
        v = Member(key, JSON::ValueType::Integer, L"a number");
    else
        v = Member(key, JSON::ValueType::Float, L"a number");
    if (!v)
        return false;
    const double d = v->AsDouble();
    if (!(d >= min && d <= max))  // NaN fails too
        Refuse(key, StringFormat(L"%g is not in %g..%g", d, min, max));
    out = d;
    return true;
}

// Any ':' is refused even when FromString accepts the text, so forms with a port fail; out
// receives the text as written, not the parsed address.
bool SettingsObject::Address(const wchar_t* key, bool allowEmpty, std::wstring& out) const
{
    std::wstring text;
    if (!Text(key, text))
        return false;
    IpAddr addr;
    const bool usable = (allowEmpty && text.empty()) || (addr.FromString(text) && text.find(L':') == std::wstring::npos);
    if (!usable)
        Refuse(key, L"'" + text + L"' is not an IPv4 address");
    out = text;
    return true;
}

// A port below kMinSettingsPort is refused along with unparsable text.
bool SettingsObject::Endpoint(const wchar_t* key, IpAddr& out) const
{
    std::wstring text;
    if (!Text(key, text))
        return false;
    IpAddr addr;
    if (!addr.FromString(text) || addr.HostPort() < kMinSettingsPort)
        Refuse(key, L"'" + text + L"' is not an IPv4 address with a port");
    out = addr;
    return true;
}

// Key "Units" and index 0 give "Units[0]", under this object's path.
std::wstring SettingsObject::ElementName(const wchar_t* key, size_t i) const
{
    return Name(key) + L"[" + std::to_wstring(i) + L"]";
}

}  // namespace Network
