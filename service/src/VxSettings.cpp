#include "VxSettings.h"

#include <cwctype>
#include <exception>
#include <string>

#include "foundation/text.h"
#include "foundation/textfiles.h"
#include "foundation/win.h"
#include "network/jsonmsg.h"

namespace vx418srv {

namespace {

const char* const kSource = "src\\VxSettings";

#define VX_RESULT(method) ErrInfo(method, kSource, __LINE__)

// Runs a reading or writing step whose JSON accessors throw on a wrong type or range: a bad value
// in a file costs that reading, never the service that reads it at start-up.
template <class Step>
ErrInfo Guarded(const char* method, Step&& step)
{
    try {
        return step();
    } catch (const Network::SettingsValueError& e) {
        return VX_RESULT(method).SetErrorUtf8(e.what());
    } catch (const std::exception& e) {
        return VX_RESULT(method).SetErrorUtf8((std::string("Invalid settings value: ") + e.what()).c_str());
    }
}

bool ParseText(const std::wstring& text, JSON::Value& root)
{
    try {
        Network::ParseSettingsText(text, root);
        return true;
    } catch (const std::exception&) {  // syntax errors, and memory for an absurd text
        return false;
    }
}

// The kind of a unit object in the settings file.
const wchar_t* const kUnitObject = L"units[]";

JSON::Value EmptyArray()
{
    JSON::Value array;
    ParseText(L"[]", array);
    return array;
}

// A unit is found by its id and keeps its state in a file named after it: without an id it would
// never be searched, and two units whose ids name one state file would read and write each
// other's. Names differing only in letter case meet on the file system too.
void CheckUnitIds(const Network::SettingsObject& root, const wchar_t* key, const std::vector<UnitSettings>& units)
{
    std::vector<std::wstring> names;
    for (size_t i = 0; i < units.size(); ++i) {
        const std::wstring where = root.ElementName(key, i) + L".UnitId";
        if (units[i].UnitId.empty())
            throw Network::SettingsValueError(where, L"empty (the unit would never be searched)");
        std::wstring name = UnitStateFilePath(L"", units[i].UnitId);
        for (wchar_t& c : name)
            c = static_cast<wchar_t>(std::towupper(c));
        for (size_t j = 0; j < names.size(); ++j) {
            if (names[j] == name)
                throw Network::SettingsValueError(where, L"'" + units[i].UnitId + L"' is the id of " +
                                                             root.ElementName(key, j) +
                                                             L" too (the two would share one state file)");
        }
        names.push_back(std::move(name));
    }
}

bool UnsafeInFileName(wchar_t c)
{
    return c < 0x20 || c == 0x7F || c == L'%' || c == L'\\' || c == L'/' || c == L':' || c == L'*' ||
           c == L'?' || c == L'"' || c == L'<' || c == L'>' || c == L'|';
}

}  // namespace

// ---- tables of keys ----

const Network::SettingsKeys kSettingsFileKeys = {
    {L"", L"BasePort"},
    {L"", L"MaxInputLatencyMs"},
    {L"", L"SampleFreq"},
    {L"", L"ServiceAddr"},
    {L"", L"TestMode"},
    {L"", L"UnitBroadcastAddr"},
    {L"", L"units"},
    {kUnitObject, L"UnitId"},
    {kUnitObject, L"UnitType"},
};

const Network::SettingsKeys kUnitStateFileKeys = {
    {L"", L"UnitId"},
    {L"", L"UnitType"},
    {L"", L"fm_freq"},
};

// ---- VxSettings ----

ErrInfo VxSettings::FromFile(const std::wstring& path)
{
    std::wstring text;
    ErrInfo read = Network::ReadSettingsFile(path, text);
    if (!read.IsOk()) {
        if (read.Code() == ERROR_NO_UNICODE_TRANSLATION)
            Network::KeepRefusedSettingsFile(path, read);
        return read;
    }
    ErrInfo result = FromString(text);
    if (!result.IsOk())
        Network::KeepRefusedSettingsFile(path, result);
    return result;
}

ErrInfo VxSettings::FromString(const std::wstring& text)
{
    const char* const method = "vx418srv::VxSettings::FromString";
    JSON::Value root;
    try {
        Network::ParseSettingsText(text, root);
    } catch (const Network::SettingsParseError& e) {  // names the place and the parser's reason
        return VX_RESULT(method).SetErrorUtf8(e.what());
    } catch (const std::exception& e) {  // memory for an absurd text
        return VX_RESULT(method).SetErrorUtf8((std::string("Parse error: ") + e.what()).c_str());
    }
    return Guarded(method, [&] { return Deserialize(root); });
}

std::wstring VxSettings::ToString()
{
    std::wstring text;
    try {
        JSON::Value root;
        if (Serialize(root).IsOk())
            root.WriteText(text);
    } catch (const std::exception&) {
        text.clear();
    }
    return text;
}

ErrInfo VxSettings::ToFile(const std::wstring& path)
{
    const std::wstring text = ToString();
    if (text.empty())
        return VX_RESULT("vx418srv::VxSettings::ToFile").SetError(L"Can not serialize settings");
    return fs::WriteWholeFile(path.c_str(), text);
}

// ---- UnitSettings ----

ErrInfo UnitSettings::Serialize(JSON::Value& value) const
{
    const char* const method = "vx418srv::UnitSettings::Serialize";
    return Guarded(method, [&] {
        value[L"UnitId"].SetWString(UnitId);
        value[L"UnitType"].SetWString(UnitType);
        return VX_RESULT(method);
    });
}

ErrInfo UnitSettings::Deserialize(const JSON::Value& value)
{
    const char* const method = "vx418srv::UnitSettings::Deserialize";
    return Guarded(method, [&] {
        Read(Network::SettingsObject(value, L"", kSettingsFileKeys, kUnitObject));
        return VX_RESULT(method);
    });
}

void UnitSettings::Read(const Network::SettingsObject& object)
{
    std::wstring id = UnitId;
    std::wstring type = UnitType;
    object.Text(L"UnitId", id);
    object.Text(L"UnitType", type);
    UnitId.swap(id);
    UnitType.swap(type);
}

// ---- BrainSettings ----

BrainSettings::BrainSettings()
{
    UnitBroadcastAddr.FromString(L"127.255.255.255:15001");
}

uint32_t BrainSettings::GetTotalInputs() const
{
    uint32_t total = 0;
    for (const UnitSettings& u : units)
        total += u.GetInputs();
    return total;
}

uint32_t BrainSettings::GetTotalOutputs() const
{
    uint32_t total = 0;
    for (const UnitSettings& u : units)
        total += u.GetOutputs();
    return total;
}

uint32_t BrainSettings::ExtraPlacementBlocks(uint32_t blockSamples) const
{
    if (blockSamples == 0)
        return 0;
    // The card's own 10 blocks (its half, and the base placement of five), and the part of a block
    // where its takes fall between a unit's packets, which the figure counts too: at the most
    // placement the figure stays within it.
    const uint64_t base = 10 * uint64_t(blockSamples) + blockSamples - 1;
    const uint64_t most = uint64_t(MaxInputLatencyMs) * SampleFreq / 1000;
    return most > base ? static_cast<uint32_t>((most - base) / blockSamples) : 0;
}

ErrInfo BrainSettings::Serialize(JSON::Value& value)
{
    const char* const method = "vx418srv::BrainSettings::Serialize";
    return Guarded(method, [&] {
        value[L"UnitBroadcastAddr"].SetWString(UnitBroadcastAddr.ToString());
        value[L"ServiceAddr"].SetWString(ServiceAddr);
        value[L"TestMode"].SetInt(TestMode ? 1 : 0);
        value[L"SampleFreq"].SetUInt(SampleFreq);
        value[L"MaxInputLatencyMs"].SetUInt(MaxInputLatencyMs);
        value[L"BasePort"].SetUInt(BasePort);
        JSON::Value list = EmptyArray();
        for (size_t i = 0; i < units.size(); ++i) {
            ErrInfo unit = units[i].Serialize(list[i]);
            if (!unit.IsOk())
                return unit;
        }
        value[L"units"] = std::move(list);
        return VX_RESULT(method);
    });
}

ErrInfo BrainSettings::Deserialize(const JSON::Value& value)
{
    const char* const method = "vx418srv::BrainSettings::Deserialize";
    return Guarded(method, [&] {
        // Read into a copy: a value refused halfway leaves this record as it was.
        BrainSettings next(*this);
        const Network::SettingsObject root(value, L"", kSettingsFileKeys);
        // Where "dev_find" goes: without an address and a port the units are never searched.
        root.Endpoint(L"UnitBroadcastAddr", next.UnitBroadcastAddr);
        // Every unit socket is opened on it, and the units are told to send their audio there: the
        // sockets would open on 0.0.0.0 (every address), but no unit can send to it.
        Network::IpAddr serviceAddr;
        if (root.Address(L"ServiceAddr", false, next.ServiceAddr) && serviceAddr.FromString(next.ServiceAddr) &&
            serviceAddr.HostAddress() == 0)
            root.Refuse(L"ServiceAddr", L"'" + next.ServiceAddr +
                                            L"' stands for every address of this PC, and the units would be told to "
                                            L"send their audio there: give the PC's address on the units' network");
        int testMode = 0;
        if (root.Integer(L"TestMode", INT32_MIN, INT32_MAX, testMode))
            next.TestMode = testMode != 0;
        root.Integer(L"SampleFreq", Network::kMinSampleFreq, Network::kMaxSampleFreq, next.SampleFreq);
        root.Integer(L"MaxInputLatencyMs", kMinMaxInputLatencyMs, kMaxMaxInputLatencyMs, next.MaxInputLatencyMs);
        root.Integer(L"BasePort", Network::kMinSettingsPort, Network::kMaxSettingsPort, next.BasePort);

        Network::ReadUnits(root, L"units", next.units);
        // Each unit takes a block of consecutive ports after the one before it.
        Network::AssignPortBlocks(root, L"units", next.BasePort, next.units);
        CheckUnitIds(root, L"units", next.units);

        *this = std::move(next);
        return VX_RESULT(method);
    });
}

// ---- UnitState ----

ErrInfo UnitState::Serialize(JSON::Value& value)
{
    const char* const method = "vx418srv::UnitState::Serialize";
    return Guarded(method, [&] {
        value[L"UnitId"].SetWString(unit_.UnitId);
        value[L"UnitType"].SetWString(unit_.UnitType);
        if (unit_.UnitType == Network::kUnitTypeVX512)
            JSON::IntArrayFromVector(value, L"fm_freq", fm_freq);
        return VX_RESULT(method);
    });
}

ErrInfo UnitState::Deserialize(const JSON::Value& value)
{
    const char* const method = "vx418srv::UnitState::Deserialize";
    return Guarded(method, [&] {
        // The service writes this file; a key it does not know came from elsewhere, and would be
        // lost when the file is written back: the file is refused and kept aside like a bad value.
        const Network::SettingsObject object(value, L"", kUnitStateFileKeys);
        std::wstring id = unit_.UnitId;
        std::wstring type = unit_.UnitType;
        object.Text(L"UnitId", id);
        object.Text(L"UnitType", type);
        // The file of another unit (or of another model under this id) is not this unit's state.
        if (id != unit_.UnitId)
            object.Refuse(L"UnitId",
                          L"'" + id + L"' is not this unit's id '" + unit_.UnitId + L"' (the file is another unit's)");
        if (type != unit_.UnitType)
            object.Refuse(L"UnitType", L"'" + type + L"' is not this unit's type '" + unit_.UnitType + L"'");
        if (unit_.UnitType == Network::kUnitTypeVX512) {
            std::vector<int32_t> freq;
            const JSON::Value* list = object.Array(L"fm_freq");
            for (size_t i = 0; list && i < list->Size(); ++i) {
                const JSON::Value& f = (*list)[i];
                const std::wstring name = object.ElementName(L"fm_freq", i);
                if (f.GetType() != JSON::ValueType::Integer)
                    throw Network::SettingsValueError(name, L"not an integer");
                // The unit would be sent a frequency it cannot tune.
                if (!Network::IsFmFreqOrKeep(f.AsInt64()))
                    throw Network::SettingsValueError(name, std::to_wstring(f.AsInt64()) +
                                                                L" is neither 0 (the receiver's own tuning) nor in " +
                                                                std::to_wstring(Network::kMinFmFreq) + L".." +
                                                                std::to_wstring(Network::kMaxFmFreq) + L" (kHz)");
                freq.push_back(static_cast<int32_t>(f.AsInt64()));
            }
            freq.resize(unit_.GetInputs(), Network::kDefaultFmFreq);
            fm_freq.swap(freq);
        }
        return VX_RESULT(method);
    });
}

bool SettingsFileListsNoUnits(const std::wstring& path)
{
    std::wstring text;
    JSON::Value root;
    if (!fs::ReadWholeFile(path.c_str(), text).IsOk() || !ParseText(text, root) ||
        root.GetType() != JSON::ValueType::Object)
        return false;
    const JSON::Value* units = root.Find(L"units");
    return !units || (units->GetType() == JSON::ValueType::Array && units->Size() == 0);
}

// ---- file names ----

std::wstring SettingsFilePath(const std::wstring& exePath)
{
    return exePath + L".json";
}

std::wstring UnitStateFilePath(const std::wstring& exePath, const std::wstring& unitId)
{
    std::wstring name;
    name.reserve(unitId.size());
    for (size_t i = 0; i < unitId.size(); ++i) {
        const wchar_t c = unitId[i];
        const bool high = c >= 0xD800 && c <= 0xDBFF;
        const bool low = c >= 0xDC00 && c <= 0xDFFF;
        if (high && i + 1 < unitId.size() && unitId[i + 1] >= 0xDC00 && unitId[i + 1] <= 0xDFFF) {
            name += c;
            name += unitId[++i];
        } else if (high || low) {
            name += StringFormat(L"%%u%04X", static_cast<unsigned>(c));
        } else if (UnsafeInFileName(c)) {
            name += StringFormat(L"%%%02X", static_cast<unsigned>(c));
        } else {
            name += c;
        }
    }
    return exePath + L"." + name + L".json";
}

}  // namespace vx418srv
