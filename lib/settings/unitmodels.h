#pragma once
// The unit models: their type names and channel counts (in stereo pairs), and the UDP ports each
// takes. Header-only: the service and the emulator read the same table.
#include <cstdint>
#include <string>

namespace Network {

constexpr const wchar_t* kUnitTypeVX207 = L"VX207";  // one stereo input, one stereo output
constexpr const wchar_t* kUnitTypeVX512 = L"VX512";  // four FM receivers as stereo inputs
constexpr const wchar_t* kDefaultUnitType = kUnitTypeVX207;

// Frequency given to an FM receiver that has no stored frequency yet.
constexpr int32_t kDefaultFmFreq = 100500;

// What an FM receiver tunes, in kHz: the FM broadcast bands of every region (65.8-74 MHz,
// 76-95 MHz, 87.5-108 MHz) lie within it. A frequency of 0 asks for none: the receiver keeps its own.
constexpr int32_t kMinFmFreq = 64000;
constexpr int32_t kMaxFmFreq = 108000;

inline bool IsFmFreqOrKeep(int64_t freq)
{
    return freq == 0 || (freq >= kMinFmFreq && freq <= kMaxFmFreq);
}

// The sample rates the units run at, both models alike: those their RTP payload types name.
constexpr uint32_t kUnitSampleRates[] = {44100, 48000};

inline bool IsUnitSampleRate(uint64_t rate)
{
    for (uint32_t r : kUnitSampleRates) {
        if (r == rate)
            return true;
    }
    return false;
}

// "44100 and 48000".
inline std::wstring UnitSampleRatesText()
{
    std::wstring text;
    const size_t n = sizeof kUnitSampleRates / sizeof kUnitSampleRates[0];
    for (size_t i = 0; i < n; ++i)
        text += (i == 0 ? L"" : i + 1 == n ? L" and " : L", ") + std::to_wstring(kUnitSampleRates[i]);
    return text;
}

// Unit types compare exactly, letter case included: "vx207" is an unknown model with no channels.
inline uint32_t InputsByUnitType(const std::wstring& unitType)
{
    if (unitType == kUnitTypeVX207)
        return 1;
    if (unitType == kUnitTypeVX512)
        return 4;
    return 0;
}

inline uint32_t OutputsByUnitType(const std::wstring& unitType)
{
    return unitType == kUnitTypeVX207 ? 1 : 0;
}

// UDP ports a unit of this type takes from the port block: its control port and one more, then a
// pair per stereo input and output. Units of any model take consecutive blocks of this size.
inline uint32_t PortsByUnitType(const std::wstring& unitType)
{
    return 2 * (InputsByUnitType(unitType) + OutputsByUnitType(unitType)) + 2;
}

}  // namespace Network
