#pragma once
// The unit control interface that hosts reach by QueryInterface on the driver object. Same binary
// rules as IASIO: plain virtual methods (thiscall on i686), no method returns a record, records of
// fixed-width fields whose layout is that of the service's reply records, so a description or a
// quality report is copied between the mailbox and the host byte for byte.
#include <cstddef>
#include <cstdint>

#include "exproc/comsrvproto.h"
#include "foundation/win.h"

namespace vx512 {

// {880220D3-1ABE-4519-B993-F7FA9FD6EB2F}
const GUID IID_IControl512 = {0x880220D3, 0x1ABE, 0x4519, {0xB9, 0x93, 0xF7, 0xFA, 0x9F, 0xD6, 0xEB, 0x2F}};

const uint32_t MaxReceivers = 16;
const uint32_t TextBytes = 128;

struct UnitDescription
{
    char UnitType[TextBytes];  // zero-terminated UTF-8
    char UnitId[TextBytes];    // zero-terminated UTF-8
    uint32_t State;            // 1 connected, 0 disconnected
    uint32_t RecordChannels;
    uint32_t PlaybackChannels;
};

// Reception quality of one FM receiver (one stereo input).
struct RadioQuality
{
    uint32_t Rssi;
    uint32_t Snr;
    uint32_t Multipath;
    uint32_t Pilot;
};

// Slots 0-11 in this order. Slot 0 is where a host built with MSVC expects the one slot of a
// virtual destructor; g++ would give a declared virtual destructor two slots and shift every
// method after it, so the slot is declared as the method that such a host calls there (the
// scalar deleting destructor: thiscall, one flags word, returns the object's address). The object
// is reference counted and ends with its last Release, so an implementation must not delete here.
class IControl
{
public:
    virtual void* DeletingDestructorSlot(unsigned int flags) = 0;
    virtual uint32_t GetNumUnits() = 0;
    virtual bool GetUnitDescription(uint32_t unit, UnitDescription* description) = 0;
    virtual bool GetUnitRadioFreqs(uint32_t unit, uint32_t* frequencies) = 0;        // one per receiver
    virtual bool SetUnitRadioFreqs(uint32_t unit, const uint32_t* frequencies) = 0;  // one per receiver
    virtual bool GetUnitRadioQuality(uint32_t unit, RadioQuality* quality) = 0;      // one per receiver
    virtual void EnableOutputMeters(bool on) = 0;
    virtual bool IsOutputMetersEnabled() = 0;
    virtual bool GetOutputLevels(float* levels) = 0;  // dB, one per output channel in creation order
    virtual void EnableInputMeters(bool on) = 0;
    virtual bool IsInputMetersEnabled() = 0;
    virtual bool GetInputLevels(float* levels) = 0;   // dB, one per input channel in creation order

protected:
    ~IControl() = default;
};

// IUnknown's three slots through the first vtable, IControl's twelve through the second base; the
// IUnknown methods forward to the owning object like those of IASIO.
class IControl512 : public IUnknown, public IControl
{
protected:
    ~IControl512() = default;
};

namespace detail {
namespace proto = vx418srv::ComSrvProto;
static_assert(sizeof(UnitDescription) == 268 && sizeof(UnitDescription) == sizeof(proto::UnitDescription),
              "UnitDescription size");
static_assert(offsetof(UnitDescription, UnitId) == offsetof(proto::UnitDescription, UnitId) &&
                  offsetof(UnitDescription, State) == offsetof(proto::UnitDescription, Connected) &&
                  offsetof(UnitDescription, RecordChannels) == offsetof(proto::UnitDescription, RecordChannels) &&
                  offsetof(UnitDescription, PlaybackChannels) == offsetof(proto::UnitDescription, PlaybackChannels),
              "UnitDescription offsets");
static_assert(sizeof(RadioQuality) == 16 && sizeof(RadioQuality) == sizeof(proto::RadioQuality), "RadioQuality size");
static_assert(offsetof(RadioQuality, Snr) == offsetof(proto::RadioQuality, Snr) &&
                  offsetof(RadioQuality, Multipath) == offsetof(proto::RadioQuality, Multipath) &&
                  offsetof(RadioQuality, Pilot) == offsetof(proto::RadioQuality, Pilot),
              "RadioQuality offsets");
static_assert(MaxReceivers == proto::MaxFreqs && TextBytes == proto::TextBytes, "record bounds");
}  // namespace detail

}  // namespace vx512
