#pragma once
// The service's settings file and the per-unit state files.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/errinfo.h"
#include "json/value.h"
#include "network/ipaddr.h"
#include "settings/settingsreader.h"
#include "settings/unitmodels.h"

namespace vx418srv {

// Every key of the settings file ("" the root, "units[]" a unit object) and of a unit state file;
// any other key refuses the file.
extern const Network::SettingsKeys kSettingsFileKeys;
extern const Network::SettingsKeys kUnitStateFileKeys;

// A record kept in a JSON file. Reading is all or nothing: content that cannot be used (not JSON,
// not UTF-8, a key given twice or text after the object, a key of the wrong type, out of range or
// not an address, a key not in the file's table, a unit without an id or with another unit's id)
// fails and leaves the record as it was, and FromFile keeps a copy of such a file
// as "<path>.<n>.bad" first (named in the failure), since the caller writes the values in effect
// back over it.
class VxSettings
{
public:
    virtual ~VxSettings() = default;
    virtual ErrInfo Serialize(JSON::Value& value) = 0;
    virtual ErrInfo Deserialize(const JSON::Value& value) = 0;

    ErrInfo FromFile(const std::wstring& path);
    ErrInfo FromString(const std::wstring& text);
    ErrInfo ToFile(const std::wstring& path);
    // Compact JSON; empty when the record cannot be written.
    std::wstring ToString();
};

struct UnitSettings
{
    std::wstring UnitId;
    std::wstring UnitType = Network::kDefaultUnitType;
    uint32_t port = 0;  // assigned from the base port after reading, never stored

    // Writes "UnitId" and "UnitType" into value (made an object).
    ErrInfo Serialize(JSON::Value& value) const;
    // Both keys optional; a failure (value not an object, a key not a string, another key) changes
    // nothing.
    ErrInfo Deserialize(const JSON::Value& value);
    // The same as part of a larger file: throws Network::SettingsValueError, naming the key by the
    // object's place in the file.
    void Read(const Network::SettingsObject& object);

    uint32_t GetInputs() const { return Network::InputsByUnitType(UnitType); }
    uint32_t GetOutputs() const { return Network::OutputsByUnitType(UnitType); }
};

class BrainSettings : public VxSettings
{
public:
    BrainSettings();

    ErrInfo Serialize(JSON::Value& value) override;
    ErrInfo Deserialize(const JSON::Value& value) override;

    // Stereo pairs of all units.
    uint32_t GetTotalInputs() const;
    uint32_t GetTotalOutputs() const;

    Network::IpAddr UnitBroadcastAddr;
    std::wstring ServiceAddr = L"127.0.0.1";
    uint32_t BasePort = 10000;
    bool TestMode = false;
    uint32_t SampleFreq = 48000;
    // The most input latency, in ms, that the card lets a unit's audio reach after its sender was
    // held up (a busy PC): above the card's own two halves and a block (44 ms at 48 kHz), the
    // audio is placed later a block at a time up to it. More costs latency and spares dropouts.
    uint32_t MaxInputLatencyMs = 88;
    static constexpr uint32_t kMinMaxInputLatencyMs = 44;
    static constexpr uint32_t kMaxMaxInputLatencyMs = 250;
    // How many blocks of blockSamples a unit's audio may be placed later than usual, within
    // MaxInputLatencyMs at SampleFreq: the card's own input latency (two halves of five blocks and
    // the block exchanged at each tick) and that many blocks more.
    uint32_t ExtraPlacementBlocks(uint32_t blockSamples) const;
    std::vector<UnitSettings> units;
};

// The stored state of one unit: the radio frequencies of an FM unit. Bound to the unit's settings,
// whose identity it checks on reading and writes on writing; the settings must outlive it.
class UnitState : public VxSettings
{
public:
    explicit UnitState(const UnitSettings& unit) : unit_(unit) {}

    ErrInfo Serialize(JSON::Value& value) override;
    ErrInfo Deserialize(const JSON::Value& value) override;

    const UnitSettings& Unit() const { return unit_; }

    std::vector<int32_t> fm_freq;

private:
    const UnitSettings& unit_;
};

// Whether the file is a JSON object without units ("units" missing or an empty array); false for a
// missing file, text that is not a JSON object, and units written wrongly.
bool SettingsFileListsNoUnits(const std::wstring& path);

// The settings file of the program at exePath (full path, extension included).
std::wstring SettingsFilePath(const std::wstring& exePath);

// The state file of a unit: "<exePath>.<UnitId>.json". Characters of the identifier that cannot
// stand in a file name (separators, ':', wildcards, control characters, unpaired surrogates) and
// '%' itself are written as "%XX" (or "%uXXXX" above 0xFF), so an identifier never reaches another
// folder and two identifiers never map to one name (though names that differ only in letter case
// still meet on a case-blind file system).
std::wstring UnitStateFilePath(const std::wstring& exePath, const std::wstring& unitId);

}  // namespace vx418srv
