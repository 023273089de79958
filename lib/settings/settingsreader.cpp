#include "settings/settingsreader.h"

#include "foundation/text.h"

namespace Network {

namespace {

std::string ValueErrorText(const std::wstring& key, const std::wstring& why)
{
    const std::wstring text = L"Invalid settings value \"" + key + L"\": " + why;
    return ToUtf8Lenient(text.data(), text.size());
}

}  // namespace

SettingsValueError::SettingsValueError(const std::wstring& key, const std::wstring& why)
    : std::runtime_error(ValueErrorText(key, why))
{
}

SettingsObject::SettingsObject(const JSON::Value& value, std::wstring where) : value_(value), where_(std::move(where))
{
    if (value_.GetType() != JSON::ValueType::Object)
        throw SettingsValueError(where_.empty() ? L"(root)" : where_, L"not an object");
}

std::wstring SettingsObject::Name(const wchar_t* key) const
{
    return where_.empty() ? key : where_ + L"." + key;
}

void SettingsObject::Refuse(const wchar_t* key, const std::wstring& why) const
{
    throw SettingsValueError(Name(key), why);
}

const JSON::Value* SettingsObject::Member(const wchar_t* key, JSON::ValueType type, const wchar_t* typeName) const
{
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

bool SettingsObject::Number(const wchar_t* key, double min, double max, double& out) const
{
    const JSON::Value* v = value_.Find(key);
    if (!v)
        return false;
    if (v->GetType() != JSON::ValueType::Float && v->GetType() != JSON::ValueType::Integer)
        Refuse(key, L"not a number");
    const double d = v->AsDouble();
    if (!(d >= min && d <= max))  // NaN fails too
        Refuse(key, StringFormat(L"%g is not in %g..%g", d, min, max));
    out = d;
    return true;
}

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

std::wstring SettingsObject::ElementName(const wchar_t* key, size_t i) const
{
    return Name(key) + L"[" + std::to_wstring(i) + L"]";
}

}  // namespace Network
