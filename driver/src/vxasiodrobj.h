#pragma once
// The driver object: IASIO and the unit control interface on top of the service link. Every
// method that a host calls turns an escaping exception into the method's own error result: an
// exception must never cross into the host (on i686 it could not even be caught there).
#include <memory>
#include <mutex>
#include <string>

#include "comframe.h"
#include "iasio.h"
#include "icontrol512.h"
#include "servicelink.h"

namespace vx418com {

class ZarvekAsioDriver : public IASIO, public vx512::IControl512, public CUnknown, private ILinkHost
{
public:
    ZarvekAsioDriver(IUnknown* outer, HRESULT* result);
    ~ZarvekAsioDriver() override;

    static CUnknown* CreateInstance(IUnknown* outer, HRESULT* result);
    // Base names of the shared objects for driver objects made from now on (tests); the
    // service's fixed names otherwise.
    static void UseObjectNames(const ServiceObjectNames& names);

    VX_DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;

    bool IsServiceAccessed() const { return link_->IsServiceAccessed(); }
    bool RequestHostReset();
    ServiceLink& Link() { return *link_; }

    // IASIO
    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    long getDriverVersion() override;
    void getErrorMessage(char* string) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(long* numInputChannels, long* numOutputChannels) override;
    ASIOError getLatencies(long* inputLatency, long* outputLatency) override;
    ASIOError getBufferSize(long* minSize, long* maxSize, long* preferredSize, long* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, long* numSources) override;
    ASIOError setClockSource(long reference) override;
    ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(long selector, void* opt) override;
    ASIOError outputReady() override;

    // IControl
    void* DeletingDestructorSlot(unsigned int flags) override;
    uint32_t GetNumUnits() override;
    bool GetUnitDescription(uint32_t unit, vx512::UnitDescription* description) override;
    bool GetUnitRadioFreqs(uint32_t unit, uint32_t* frequencies) override;
    bool SetUnitRadioFreqs(uint32_t unit, const uint32_t* frequencies) override;
    bool GetUnitRadioQuality(uint32_t unit, vx512::RadioQuality* quality) override;
    void EnableOutputMeters(bool on) override;
    bool IsOutputMetersEnabled() override;
    bool GetOutputLevels(float* levels) override;
    void EnableInputMeters(bool on) override;
    bool IsInputMetersEnabled() override;
    bool GetInputLevels(float* levels) override;

protected:
    // A last release made on one of the link's own threads (from inside the host's buffer switch
    // or its answer to a reset request) cannot wait for that thread: the host gets control back
    // at once and the object is deleted on a thread of its own once its threads have ended.
    void Destroy() override;

private:
    // ILinkHost, on the pumping and the exchange thread.
    void HostPeriod(unsigned half) override;
    bool HostReset() override;
    void HostLatenciesChanged() override;

    template <typename R, typename F>
    R Guarded(const char* method, R onException, F body);
    ASIOError Fail(const wchar_t* prefix, const wchar_t* text, ASIOError result);
    ASIOError NotAccessed(const wchar_t* prefix) { return Fail(prefix, L"ASIO Service not available", ASE_NotPresent); }
    ASIOError AnswerPair(const char* method, const wchar_t* prefix, long* first, long* second, uint32_t a, uint32_t b);
    ASIOError CheckRate(const char* method, const wchar_t* prefix, ASIOSampleRate sampleRate);
    ASIOError SamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp);
    bool CheckUnit(uint32_t unit) const;
    static uint32_t Receivers(const UnitInfo& info);
    void Log(const std::wstring& line);

    std::shared_ptr<IDebugLog> log_;
    std::unique_ptr<ServiceLink> link_;
    void* sysHandle_ = nullptr;

    // Changed only with no period in progress (inside the link's exclusive section).
    ASIOCallbacks callbacks_{};
    bool hasCallbacks_ = false;
    uint8_t timeInfoMode_ = 0;
    std::atomic<uint8_t> timeCodeMode_{0};
    ASIOTime asioTime_{};
    // Set by a release on one of the link's threads: the host has let go, nothing reaches it.
    std::atomic<bool> orphaned_{false};
};

}  // namespace vx418com
