#pragma once
// Checked reading of settings values, shared by the service and the emulator. A value that the
// program could not work with (another JSON type, a number out of range, text that is not an
// address) refuses the reading with a reason that names the key, "units[1].SampleFreq" for a
// member of a unit; a missing key keeps the value the record holds.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/errinfo.h"
#include "json/value.h"
#include "network/ipaddr.h"
#include "settings/unitmodels.h"

namespace Network {

// Ports handed out by the settings. 0 would ask the system for any free port: nobody could find
// a listener there, and the port blocks of the units (control, then RTP ports at fixed offsets)
// cannot be derived from it.
constexpr int64_t kMinSettingsPort = 1;
constexpr int64_t kMaxSettingsPort = 0xFFFF;

// Sample rates. A tick moves 192 samples and the service's timer runs at 1 ms, so a tick shorter
// than that (a rate above 192000) could not be kept; 8000 is the lowest rate in audio use.
constexpr int64_t kMinSampleFreq = 8000;
constexpr int64_t kMaxSampleFreq = 192000;

// One key that a settings file may hold: the object it stands in ("" the file's root, "units[]"
// each element of the root's array "units") and its name. One table of these per kind of file
// lists every key the program reads from it; any other key refuses the file.
struct SettingsKey
{
    const wchar_t* object;
    const wchar_t* name;
};
using SettingsKeys = std::vector<SettingsKey>;

// A refused value; what() is the whole reason, the key named in it.
class SettingsValueError : public std::runtime_error
{
public:
    SettingsValueError(const std::wstring& key, const std::wstring& why);

protected:
    explicit SettingsValueError(const std::string& reason) : std::runtime_error(reason) {}
};

// Keys that are not in the file's table, most likely mistyped ones: their values would be dropped
// when the file is written back. The reason names them where they stand ("units[0].UnitTyp"), in
// quotes, and the keys that may stand there.
class SettingsUnknownKeyError : public SettingsValueError
{
public:
    // keys: the count quoted names, separated by ", "; known: the names that may stand there.
    SettingsUnknownKeyError(size_t count, const std::wstring& keys, const std::wstring& known);
};

// Text that is not one JSON value; what() names the line and the column (both from 1, a column
// counting characters, a line ending at "\n") where the parser stopped, and the parser's reason
// (for a key given twice, "repeated key" and the key).
class SettingsParseError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The text of a settings file, which is UTF-8 (a byte-order mark is allowed). A file in another
// encoding fails with ERROR_NO_UNICODE_TRANSLATION and a reason that says what the file is (UTF-16,
// as Notepad's "Unicode" saves it, is told apart) and how to mend it; a file that cannot be read
// fails as fs::ReadWholeFile does.
ErrInfo ReadSettingsFile(const std::wstring& path, std::wstring& text);

// For a settings file whose content was refused and is about to be written over with the values
// in effect: what the user wrote survives beside it, every refused version in a copy of its own
// ("<path>.<n>.bad"), and the refusal's text says where (or that no copy could be kept).
void KeepRefusedSettingsFile(const std::wstring& path, ErrInfo& refusal);

// The copy that KeepRefusedSettingsFile kept last beside path (the newest "<path>.<n>.bad"), or an
// empty text when there is none.
std::wstring NewestRefusedSettingsCopy(const std::wstring& path);

// For a failure to open a socket on an address and port that the settings give: what to change, by
// the system's reason. A port that another program holds, or that Windows keeps (a reserved range),
// gets portAdvice, an address that is not one of this PC's addressAdvice, appended to the reason with
// what the system said; other failures are left as they are.
void AddBindRemedy(ErrInfo& failure, const std::wstring& portAdvice, const std::wstring& addressAdvice);

// The ports that units of these types take, all their blocks together.
template <class Unit>
uint32_t PortCount(const std::vector<Unit>& units)
{
    uint32_t n = 0;
    for (const Unit& u : units)
        n += PortsByUnitType(u.UnitType);
    return n;
}

// The advice for a held port of units whose blocks begin at BasePort: "give BasePort in <path> a
// value from which <count> ports are free (<whose> units take <base>..<last> now)".
std::wstring BasePortAdvice(const std::wstring& path, uint32_t base, uint32_t count, const wchar_t* whose);

// The JSON value of a settings text into root (Undefined before). Text that cannot be read as one
// meaning is refused as text that is not JSON: a key given twice in one object, anything but blanks
// after the value. Throws SettingsParseError, and std::bad_alloc for an absurd text.
void ParseSettingsText(const std::wstring& text, JSON::Value& root);

// One JSON object of a settings file, named by where it stands ("" for the file's root), of the
// kind that keys names by its object (see SettingsKey). A member whose key is not listed there
// refuses it at once; reading a key that is not listed is a fault of the program (std::logic_error).
class SettingsObject
{
public:
    SettingsObject(const JSON::Value& value, std::wstring where, const SettingsKeys& keys, std::wstring kind = L"");

    const std::wstring& Where() const { return where_; }
    const SettingsKeys& Keys() const { return keys_; }
    // The kind of the elements of its array member key ("units" of the root: "units[]").
    std::wstring ElementKind(const wchar_t* key) const;

    // The name of one of its keys in a reason.
    std::wstring Name(const wchar_t* key) const;

    [[noreturn]] void Refuse(const wchar_t* key, const std::wstring& why) const;

    // The member of the given JSON type, or nullptr when the key is missing.
    const JSON::Value* Member(const wchar_t* key, JSON::ValueType type, const wchar_t* typeName) const;

    // Each reader below leaves out alone when the key is missing and tells whether it read.
    bool Text(const wchar_t* key, std::wstring& out) const;

    template <class T>
    bool Integer(const wchar_t* key, int64_t min, int64_t max, T& out) const
    {
        const JSON::Value* v = Member(key, JSON::ValueType::Integer, L"an integer");
        if (!v)
            return false;
        const int64_t n = v->AsInt64();
        if (n < min || n > max)
            Refuse(key, std::to_wstring(n) + L" is not in " + std::to_wstring(min) + L".." + std::to_wstring(max));
        out = static_cast<T>(n);
        return true;
    }

    // An integer serves as a number too.
    bool Number(const wchar_t* key, double min, double max, double& out) const;

    // A dotted IPv4 address without a port; the empty text too when allowEmpty.
    bool Address(const wchar_t* key, bool allowEmpty, std::wstring& out) const;

    // A dotted IPv4 address with a port 1-65535.
    bool Endpoint(const wchar_t* key, IpAddr& out) const;

    // The array member, or nullptr when the key is missing.
    const JSON::Value* Array(const wchar_t* key) const { return Member(key, JSON::ValueType::Array, L"an array"); }

    // The name of element i of an array member, for the element's own SettingsObject.
    std::wstring ElementName(const wchar_t* key, size_t i) const;

private:
    bool Listed(const std::wstring& key) const;

    const JSON::Value& value_;
    std::wstring where_;
    const SettingsKeys& keys_;
    std::wstring kind_;
};

// The array key of root read into units, each element into a fresh Unit by its Read (a missing
// key gives an empty list).
template <class Unit>
void ReadUnits(const SettingsObject& root, const wchar_t* key, std::vector<Unit>& units)
{
    units.clear();
    const JSON::Value* list = root.Array(key);
    const size_t count = list ? list->Size() : 0;
    for (size_t i = 0; i < count; ++i) {
        Unit unit;
        unit.Read(SettingsObject((*list)[i], root.ElementName(key, i), root.Keys(), root.ElementKind(key)));
        units.push_back(std::move(unit));
    }
}

// Gives each unit, in list order, a block of consecutive ports from base, as many as its type
// takes; a block that would go past 65535 refuses the unit (named as element key[i] of root).
template <class Unit>
void AssignPortBlocks(const SettingsObject& root, const wchar_t* key, int64_t base, std::vector<Unit>& units)
{
    int64_t port = base;
    for (size_t i = 0; i < units.size(); ++i) {
        const int64_t count = PortsByUnitType(units[i].UnitType);
        if (port + count - 1 > kMaxSettingsPort)
            throw SettingsValueError(root.ElementName(key, i), L"its ports " + std::to_wstring(port) + L".." +
                                                                   std::to_wstring(port + count - 1) + L" go past " +
                                                                   std::to_wstring(kMaxSettingsPort));
        units[i].port = static_cast<uint32_t>(port);
        port += count;
    }
}

}  // namespace Network
