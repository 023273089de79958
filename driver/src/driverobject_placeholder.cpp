// PLACEHOLDER until the driver object lands: a do-nothing object with the driver's interfaces, so
// that the library builds and its COM frame can be exercised. The commit that adds
// vx418com::ZarvekAsioDriver deletes this file and defines CreateDriverObject (driverclass.h) as
//     return ZarvekAsioDriver::CreateInstance(outer, result);
#include <new>

#include "driverclass.h"
#include "iasio.h"
#include "icontrol512.h"

namespace vx418com {
namespace {

// Answers every driver call with a failure or an empty value, so a host sees an absent device. Its
// IUnknown slots forward to GetOwner, so an aggregating outer object keeps the reference count.
class PlaceholderDriver : public IASIO, public vx512::IControl512, public CUnknown
{
public:
    // result is passed through untouched and keeps the S_OK the factory preset, so making this
    // object cannot fail.
    PlaceholderDriver(IUnknown* outer, HRESULT* result) : CUnknown(L"VXASIODR", outer, result) {}

    VX_DECLARE_IUNKNOWN

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override
    {
        // IASIO is asked for by the driver's class id. Each match returns through GetInterface,
        // whose AddRef goes through the part and on to the owner.
        if (IsEqualIID(iid, GetDriverClsid()))
            return GetInterface(static_cast<IASIO*>(this), out);
        if (IsEqualIID(iid, vx512::IID_IControl512))
            return GetInterface(static_cast<vx512::IControl512*>(this), out);
        // Any other id, IUnknown included, goes to the base, which returns the inner IUnknown or
        // nulls *out and returns E_NOINTERFACE.
        return CUnknown::NonDelegatingQueryInterface(iid, out);
    }

    // ASIOFalse from init reports a failed start, and each later ASIO call answers ASE_NotPresent.
    ASIOBool init(void*) override { return ASIOFalse; }
    // Writes only the terminating zero: an empty name, well inside the 32-byte limit.
    void getDriverName(char* name) override { name[0] = 0; }
    long getDriverVersion() override { return 1; }
    void getErrorMessage(char* text) override { text[0] = 0; }
    ASIOError start() override { return ASE_NotPresent; }
    ASIOError stop() override { return ASE_NotPresent; }
    ASIOError getChannels(long*, long*) override { return ASE_NotPresent; }
    ASIOError getLatencies(long*, long*) override { return ASE_NotPresent; }
    ASIOError getBufferSize(long*, long*, long*, long*) override { return ASE_NotPresent; }
    ASIOError canSampleRate(ASIOSampleRate) override { return ASE_NotPresent; }
    ASIOError getSampleRate(ASIOSampleRate*) override { return ASE_NotPresent; }
    ASIOError setSampleRate(ASIOSampleRate) override { return ASE_NotPresent; }
    ASIOError getClockSources(ASIOClockSource*, long*) override { return ASE_NotPresent; }
    ASIOError setClockSource(long) override { return ASE_NotPresent; }
    ASIOError getSamplePosition(ASIOSamples*, ASIOTimeStamp*) override { return ASE_NotPresent; }
    ASIOError getChannelInfo(ASIOChannelInfo*) override { return ASE_NotPresent; }
    ASIOError createBuffers(ASIOBufferInfo*, long, long, ASIOCallbacks*) override { return ASE_NotPresent; }
    ASIOError disposeBuffers() override { return ASE_NotPresent; }
    ASIOError controlPanel() override { return ASE_NotPresent; }
    ASIOError future(long, void*) override { return ASE_NotPresent; }
    ASIOError outputReady() override { return ASE_NotPresent; }

    // Returns the object's address, as a host built with MSVC expects from this slot, and deletes
    // nothing; the object ends only with its last Release.
    void* DeletingDestructorSlot(unsigned int) override { return this; }
    // With zero units, each per-unit query below reports false.
    uint32_t GetNumUnits() override { return 0; }
    bool GetUnitDescription(uint32_t, vx512::UnitDescription*) override { return false; }
    bool GetUnitRadioFreqs(uint32_t, uint32_t*) override { return false; }
    bool SetUnitRadioFreqs(uint32_t, const uint32_t*) override { return false; }
    bool GetUnitRadioQuality(uint32_t, vx512::RadioQuality*) override { return false; }
    void EnableOutputMeters(bool) override {}
    bool IsOutputMetersEnabled() override { return false; }
    bool GetOutputLevels(float*) override { return false; }
    void EnableInputMeters(bool) override {}
    bool IsInputMetersEnabled() override { return false; }
    bool GetInputLevels(float*) override { return false; }
};

}  // namespace

// The nothrow new yields null when memory runs out, and CClassFactory::CreateInstance turns that
// null into E_OUTOFMEMORY.
CUnknown* CreateDriverObject(IUnknown* outer, HRESULT* result)
{
    return new (std::nothrow) PlaceholderDriver(outer, result);
}

}  // namespace vx418com
