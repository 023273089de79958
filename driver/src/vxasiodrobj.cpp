/*
 * Implements the ZARVEK ASIO driver as a COM object that answers a host's IASIO calls and
 * IControl512 unit queries by forwarding them to a ServiceLink connected to the audio service.
 * Host calls move the link's state from Loaded to Initialized (init), to ReadyToStart
 * (createBuffers), to MediaRunning (start), and back again through stop and disposeBuffers. The
 * host's callbacks, time-info record and their flags are stored by createBuffers and cleared by
 * disposeBuffers and the destructor, inside the link's exclusive sections. HostPeriod uses them to
 * pass each period to the host. Nearly every entry point runs its body through Guarded, so an
 * exception is logged and becomes a fixed return value rather than crossing into the host.
 */
#include "vxasiodrobj.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "driverclass.h"
#include "foundation/clock.h"
#include "foundation/module.h"
#include "foundation/text.h"

namespace vx418com {

namespace {

// Guards g_names: UseObjectNames replaces it and CurrentNames copies it, possibly from different
// threads.
std::mutex g_namesMutex;
ServiceObjectNames* g_names = nullptr;  // null: the service's fixed names

// Returns a copy taken under the lock, so a later UseObjectNames, which deletes the old object,
// cannot free what the caller holds.
ServiceObjectNames CurrentNames()
{
    std::lock_guard<std::mutex> lock(g_namesMutex);
    return g_names ? *g_names : ServiceObjectNames::Defaults();
}

// Copies text with its zero into a host buffer of size bytes, cut before a character that would
// not fit whole.
void PutHostText(char* out, size_t size, const std::string& text)
{
    // size - 1 leaves room for the zero, so size must be at least 1. Example: "aé" (bytes 61 C3
    // A9) into size 3 gives n = 2. text[2] is the continuation byte A9, so n drops to 1 and only
    // "a" is copied.
    size_t n = std::min(text.size(), size - 1);
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    std::memcpy(out, text.data(), n);
    out[n] = 0;
}

// Log prefixes, one per IASIO method, joined with the link's last-error string by Fail.
const wchar_t* kInit = L"IASIO::init: Error: ";
const wchar_t* kStart = L"IASIO::start: Error: ";
const wchar_t* kStop = L"IASIO::stop: Error: ";
const wchar_t* kGetChannels = L"IASIO::getChannels: Error: ";
const wchar_t* kGetLatencies = L"IASIO::getLatencies: Error: ";
const wchar_t* kGetBufferSize = L"IASIO::getBufferSize: Error: ";
const wchar_t* kCanSampleRate = L"IASIO::canSampleRate: Error: ";
const wchar_t* kGetSampleRate = L"IASIO::getSampleRate: Error: ";
const wchar_t* kSetSampleRate = L"IASIO::setSampleRate: Error: ";
const wchar_t* kGetChannelInfo = L"IASIO::getChannelInfo: Error: ";
const wchar_t* kCreateBuffers = L"IASIO::createBuffers: Error: ";

}  // namespace

// Only driver objects constructed after this call use the new names, since the constructor reads
// them once through CurrentNames. The previous copy is deleted under the same lock.
void ZarvekAsioDriver::UseObjectNames(const ServiceObjectNames& names)
{
    std::lock_guard<std::mutex> lock(g_namesMutex);
    delete g_names;
    g_names = new ServiceObjectNames(names);
}

// Any exception from construction, such as a failed allocation or a throwing ServiceLink, becomes
// a null return instead of leaving the COM factory.
CUnknown* ZarvekAsioDriver::CreateInstance(IUnknown* outer, HRESULT* result)
{
    try {
        return new ZarvekAsioDriver(outer, result);
    } catch (...) {
        return nullptr;
    }
}

// The link is built with the names current at this moment. When the high-resolution timer reports
// frequency 0, the object is still created but *result is set to E_FAIL and the link is never
// started, so the caller must check result.
ZarvekAsioDriver::ZarvekAsioDriver(IUnknown* outer, HRESULT* result)
    : CUnknown(L"VXASIODR", outer, result),
      log_(GetProcessLog()),
      link_(new ServiceLink(*this, GetDriverClsid(), CurrentNames()))
{
    Log(std::wstring(L"ZARVEK ASIO driver loaded: ") + GetModuleName(false, true) + L" : ASIO (" +
        DriverConstants::DeviceName() + L")");
    Log(L"!!! Constructing 'ZarvekAsioDriver' object");
    if (link_->Frequency() == 0) {
        if (result)
            *result = E_FAIL;
        Log(L"Error in 'ZarvekAsioDriver' object initialization: high resolution timer does not work");
        return;
    }
    link_->Start();
}

ZarvekAsioDriver::~ZarvekAsioDriver()
{
    Log(L"!!! Application is unloading 'ZarvekAsioDriver' object");
    // The host has let go: its callbacks may be gone with it, so no period or reset request may
    // reach them from now on. The link's threads are ended while link_ is still set, since a
    // period (time info, or a host calling back into the driver) goes through it.
    try {
        // A throw from the exclusive section is swallowed so that the link is still stopped and
        // released below.
        link_->Exclusive([&] { hasCallbacks_ = false; });
    } catch (...) {
    }
    link_->Stop();
    link_.reset();
    Log(L"!!! Object 'ZarvekAsioDriver' has been destroyed");
}

// Deleting directly from one of the link's own threads would run Stop from a thread that Stop
// ends. In that case orphaned_ is set first, which keeps RequestHostReset, HostLatenciesChanged
// and HostPeriod from calling the host again; the link is asked to stop, and deletion is handed to
// a new thread.
void ZarvekAsioDriver::Destroy()
{
    if (!link_ || !link_->IsOwnThread()) {
        delete this;
        return;
    }
    orphaned_ = true;
    link_->RequestStop();
    Log(L"!!! Released on a driver thread: 'ZarvekAsioDriver' object ends after its threads");
    if (!DeleteOnNewThread(this))
        // Kept rather than hang the host: its threads still end, only the object stays.
        Log(L"!!! No thread for the end of 'ZarvekAsioDriver' object: it stays");
}

// A query for the driver's CLSID yields the IASIO interface, as ASIO hosts query with the class
// id. IControl512 is also offered, and everything else goes to CUnknown.
HRESULT STDMETHODCALLTYPE ZarvekAsioDriver::NonDelegatingQueryInterface(REFIID iid, void** out)
{
    if (IsEqualGUID(iid, GetDriverClsid()))
        return GetInterface(static_cast<IASIO*>(this), out);
    if (IsEqualGUID(iid, vx512::IID_IControl512))
        return GetInterface(static_cast<vx512::IControl512*>(this), out);
    return CUnknown::NonDelegatingQueryInterface(iid, out);
}

// Does nothing when the process has no log.
void ZarvekAsioDriver::Log(const std::wstring& line)
{
    if (log_)
        log_->Write(line);
}

// Returns body's result, or onException if body throws. R is deduced from onException, so callers
// cast it (for example ASIOError(ASE_NotPresent)) to match the lambda's return type. Writing to
// the log is itself guarded, so a throwing log cannot escape either.
template <typename R, typename F>
R ZarvekAsioDriver::Guarded(const char* method, R onException, F body)
{
    try {
        return body();
    } catch (const std::exception& e) {
        try {
            if (log_)
                log_->Write(std::string(method) + ": exception: " + e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            if (log_)
                log_->Write(std::string(method) + ": exception");
        } catch (...) {
        }
    }
    return onException;
}

// Stores text as the last error, which getErrorMessage later hands to the host. Logs it after the
// method's prefix and returns the given code unchanged.
ASIOError ZarvekAsioDriver::Fail(const wchar_t* prefix, const wchar_t* text, ASIOError result)
{
    link_->SetLastError(text);
    Log(prefix + link_->LastErrorString());
    return result;
}

// The host's message callback is copied inside the exclusive section but called outside it, so a
// host that calls back into the driver does not run inside the section. Returns true only when a
// callback exists and the host answers the reset request with nonzero.
bool ZarvekAsioDriver::RequestHostReset()
{
    long (*message)(long, long, void*, double*) = nullptr;
    link_->Exclusive([&] {
        if (hasCallbacks_ && !orphaned_)
            message = callbacks_.asioMessage;
    });
    return message && message(kAsioResetRequest, 0, nullptr, nullptr) != 0;
}

// Exception-guarded form of RequestHostReset; a throw counts as no reset.
bool ZarvekAsioDriver::HostReset()
{
    return Guarded("RequestHostReset", false, [&] { return RequestHostReset(); });
}

// Uses the same copy-then-call pattern as RequestHostReset, and first asks the host whether it
// supports the latency notice.
void ZarvekAsioDriver::HostLatenciesChanged()
{
    Guarded("HostLatenciesChanged", 0, [&] {
        long (*message)(long, long, void*, double*) = nullptr;
        link_->Exclusive([&] {
            if (hasCallbacks_ && !orphaned_)
                message = callbacks_.asioMessage;
        });
        // Only a host that says it takes the notice gets it.
        if (message && message(kAsioSelectorSupported, kAsioLatenciesChanged, nullptr, nullptr) != 0)
            message(kAsioLatenciesChanged, 0, nullptr, nullptr);
        return 0;
    });
}

// half is passed to the host as the buffer index, with direct processing set. Returns at once once
// callbacks are cleared or the object is orphaned.
void ZarvekAsioDriver::HostPeriod(unsigned half)
{
    if (!hasCallbacks_ || orphaned_)
        return;
    // Three paths. With time info, the record is refreshed and sent. Otherwise plain bufferSwitch
    // is used. Failing that, bufferSwitchTimeInfo gets the record as it stands, unrefreshed; that
    // happens when the host gave no bufferSwitch and did not claim time-info support.
    // createBuffers ensures at least one of the two callbacks exists.
    if (timeInfoMode_ && callbacks_.bufferSwitchTimeInfo) {
        SamplePosition(&asioTime_.timeInfo.samplePosition, &asioTime_.timeInfo.systemTime);
        if (timeCodeMode_)
            asioTime_.timeCode.timeCodeSamples = asioTime_.timeInfo.samplePosition;
        callbacks_.bufferSwitchTimeInfo(&asioTime_, long(half), ASIOTrue);
        // The rate-changed and clock-changed flags are cleared after the call, so each such change
        // reaches the host in one period only.
        asioTime_.timeInfo.flags &= ~static_cast<unsigned long>(kSampleRateChanged | kClockSourceChanged);
    } else if (callbacks_.bufferSwitch) {
        callbacks_.bufferSwitch(long(half), ASIOTrue);
    } else if (callbacks_.bufferSwitchTimeInfo) {
        callbacks_.bufferSwitchTimeInfo(&asioTime_, long(half), ASIOTrue);
    }
}

// ---- IASIO ----

ASIOBool ZarvekAsioDriver::init(void* sysHandle)
{
    // init may be repeated: both Loaded and Initialized are accepted. A failure returns ASIOFalse
    // with the reason kept as the last error.
    return Guarded("IASIO::init", ASIOBool(ASIOFalse), [&]() -> ASIOBool {
        const uint32_t s = link_->State();
        if (s != Loaded && s != Initialized)
            return Fail(kInit,
                        L"Misplaced call sequence: init() must be called after ASIO object creation; state is not "
                        L"'Loaded'",
                        ASIOFalse);
        if (!IsServiceAccessed())
            return Fail(kInit, L"ASIO Service not available", ASIOFalse);
        sysHandle_ = sysHandle;
        link_->SetStateExclusive(Initialized);
        link_->ClearLastError();
        Log(L"IASIO::init: OK");
        return ASIOTrue;
    });
}

void ZarvekAsioDriver::getDriverName(char* name)
{
    // The host's name field is 32 bytes; the UTF-8 name is cut at a whole character to fit with
    // its zero.
    Guarded("IASIO::getDriverName", 0, [&] {
        if (name)
            PutHostText(name, 32, ToUtf8(DriverConstants::DeviceName()));
        return 0;
    });
}

long ZarvekAsioDriver::getDriverVersion()
{
    // The version is fixed at 1.
    return 1;
}

void ZarvekAsioDriver::getErrorMessage(char* string)
{
    Guarded("IASIO::getErrorMessage", 0, [&] {
        // The host's field (errorMessage of its driver-info record) is 124 bytes; its next field
        // follows right after.
        if (!string)
            return 0;
        // When no error is stored, the host receives an empty string.
        const std::wstring text = link_->HasLastError() ? link_->LastErrorText() : std::wstring();
        PutHostText(string, 124, ToUtf8Lenient(text.data(), text.size()));
        return 0;
    });
}

ASIOError ZarvekAsioDriver::start()
{
    // StartStreaming fails unless the state is ReadyToStart, so start before createBuffers gives
    // ASE_InvalidMode. A missing service gives the NotAccessed error instead.
    return Guarded("IASIO::start", ASIOError(ASE_NotPresent), [&]() -> ASIOError {
        if (!IsServiceAccessed())
            return NotAccessed(kStart);
        if (!link_->StartStreaming())
            return Fail(kStart,
                        L"Misplaced call sequence: start() must be called after createBuffers(); state is not "
                        L"'ReadyToStart'",
                        ASE_InvalidMode);
        // The service holds the latency it tells a streaming host from now on; told here, so that
        // the figure after start is the held one (if the answer is late, the exchange thread tells
        // it with its next turn).
        link_->SendStreamState(true);
        link_->ClearLastError();
        Log(L"IASIO::start: OK  [buffer cycle = " + std::to_wstring(link_->LastSwitchCount()) + L"]");
        return ASE_OK;
    });
}

ASIOError ZarvekAsioDriver::stop()
{
    return Guarded("IASIO::stop", ASIOError(ASE_InvalidMode), [&]() -> ASIOError {
        // Unlike start, stop does not check whether the service is accessed; it fails only when
        // streaming was not running.
        if (!link_->StopStreaming())
            return Fail(kStop,
                        L"Misplaced call sequence: stop() must be called after start(); state is not 'MediaRunning'",
                        ASE_InvalidMode);
        // The count of switches since start. Example: 1500 followed overall and 1000 at media
        // start gives 500 flips. The measured rate is logged truncated to an integer.
        const uint64_t flips = link_->SwitchesFollowed() - link_->MediaStartSwitchCount();
        Log(L"IASIO::stop:  OK  [buffer cycle = " + std::to_wstring(link_->LastSwitchCount()) +
            L", buffer flips = " + std::to_wstring(flips) + L", real SF = " +
            std::to_wstring(static_cast<int64_t>(link_->MeasuredRate())) + L"]");
        link_->ClearLastError();
        return ASE_OK;
    });
}

// Shared by getChannels and getLatencies. The callers compute a and b before the call, but the
// values are written only when the service is accessed. Null pointers are skipped.
ASIOError ZarvekAsioDriver::AnswerPair(const char* method, const wchar_t* prefix, long* first, long* second,
                                       uint32_t a, uint32_t b)
{
    return Guarded(method, ASIOError(ASE_NotPresent), [&]() -> ASIOError {
        if (!IsServiceAccessed())
            return NotAccessed(prefix);
        if (first)
            *first = long(a);
        if (second)
            *second = long(b);
        return ASE_OK;
    });
}

ASIOError ZarvekAsioDriver::getChannels(long* numInputChannels, long* numOutputChannels)
{
    return AnswerPair("IASIO::getChannels", kGetChannels, numInputChannels, numOutputChannels,
                      link_->RecordChannels(), link_->PlaybackChannels());
}

ASIOError ZarvekAsioDriver::getLatencies(long* inputLatency, long* outputLatency)
{
    // What a host sees. Input: the half it gets (its first frame was heard that long before the
    // half's last block was taken), and the half the service keeps a unit's audio at least from
    // its arrival to its take; beyond that the service says, at each switch, how much longer its
    // audio waits (where the takes fall between the units' packets, and the placement a busy
    // machine needs), and the host is told when it changes. Output: the first sample of a period
    // leaves the service a half and a block after it and spends the rest in the unit.
    const uint32_t half = link_->HalfBufferSamples();
    // Example with half = 256: output = 512 + 51 = 563 samples. Input would be 512 plus the record
    // delay. half / 5 truncates.
    const uint32_t output = 2 * half + half / 5;
    return AnswerPair("IASIO::getLatencies", kGetLatencies, inputLatency, outputLatency,
                      2 * half + link_->RecordDelaySamples(), output);
}

ASIOError ZarvekAsioDriver::getBufferSize(long* minSize, long* maxSize, long* preferredSize, long* granularity)
{
    return Guarded("IASIO::getBufferSize", ASIOError(ASE_NotPresent), [&]() -> ASIOError {
        const bool accessed = IsServiceAccessed();
        // min, max and preferred are all the half-buffer size, and granularity is 0, so the host
        // has exactly one size. Without the service all three are 0 and the call fails.
        const long size = accessed ? long(link_->HalfBufferSamples()) : 0;
        for (long* p : {minSize, maxSize, preferredSize})
            if (p)
                *p = size;
        if (granularity)
            *granularity = 0;
        return accessed ? ASIOError(ASE_OK) : NotAccessed(kGetBufferSize);
    });
}

ASIOError ZarvekAsioDriver::CheckRate(const char* method, const wchar_t* prefix, ASIOSampleRate sampleRate)
{
    // The service's rate is the only one; nothing is ever changed.
    return Guarded(method, ASIOError(ASE_NotPresent), [&]() -> ASIOError {
        if (!IsServiceAccessed())
            return NotAccessed(prefix);
        // An exact comparison with the service's integer rate. Example: with 48000, a request for
        // 48000.0 gives ASE_OK and 44100 gives ASE_NoClock.
        return sampleRate == double(link_->SampleRate()) ? ASE_OK : ASE_NoClock;
    });
}

ASIOError ZarvekAsioDriver::canSampleRate(ASIOSampleRate sampleRate)
{
    return CheckRate("IASIO::canSampleRate", kCanSampleRate, sampleRate);
}

ASIOError ZarvekAsioDriver::getSampleRate(ASIOSampleRate* sampleRate)
{
    return Guarded("IASIO::getSampleRate", ASIOError(ASE_NotPresent), [&]() -> ASIOError {
        if (!IsServiceAccessed())
            return NotAccessed(kGetSampleRate);
        if (sampleRate)
            *sampleRate = double(link_->SampleRate());
        return ASE_OK;
    });
}

ASIOError ZarvekAsioDriver::setSampleRate(ASIOSampleRate sampleRate)
{
    return CheckRate("IASIO::setSampleRate", kSetSampleRate, sampleRate);
}

ASIOError ZarvekAsioDriver::getClockSources(ASIOClockSource* clocks, long* numSources)
{
    return Guarded("IASIO::getClockSources", ASIOError(ASE_NotPresent), [&]() -> ASIOError {
        // Exactly one source is described, index 0, tied to no channel or group, whatever size the
        // host's array is.
        if (clocks) {
            *clocks = ASIOClockSource{};
            clocks->index = 0;
            clocks->associatedChannel = -1;
            clocks->associatedGroup = -1;
            clocks->isCurrentSource = ASIOTrue;
            PutHostText(clocks->name, sizeof clocks->name, "built-in");
        }
        if (numSources)
            *numSources = 1;
        return ASE_OK;
    });
}

ASIOError ZarvekAsioDriver::setClockSource(long reference)
{
    // Only the single clock source, index 0, can be selected.
    return reference == 0 ? ASE_OK : ASE_NotPresent;
}

ASIOError ZarvekAsioDriver::SamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp)
{
    int64_t samples = 0, ns = 0;
    // With no sample rate known, both outputs are written as 0 and ASE_NoClock is returned.
    // HostPeriod calls this directly, outside Guarded.
    const bool clock = link_->SampleRate() != 0;
    if (clock)
        link_->SamplePosition(samples, ns);
    if (sPos)
        sPos->Set(samples);
    if (tStamp)
        tStamp->Set(ns);
    return clock ? ASE_OK : ASE_NoClock;
}

ASIOError ZarvekAsioDriver::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp)
{
    return Guarded("IASIO::getSamplePosition", ASIOError(ASE_NoClock),
                   [&]() -> ASIOError { return SamplePosition(sPos, tStamp); });
}

ASIOError ZarvekAsioDriver::getChannelInfo(ASIOChannelInfo* info)
{
    return Guarded("IASIO::getChannelInfo", ASIOError(ASE_NotPresent), [&]() -> ASIOError {
        if (!IsServiceAccessed())
            return NotAccessed(kGetChannelInfo);
        // A negative channel is rejected before the cast to unsigned, and the bound depends on the
        // direction asked for.
        const bool input = info && info->isInput != 0;
        if (!info || info->channel < 0 ||
            uint32_t(info->channel) >= (input ? link_->RecordChannels() : link_->PlaybackChannels()))
            return Fail(kGetChannelInfo, L"Invalid parameter: getChannelInfo() -- channel index out of range",
                        ASE_InvalidParameter);
        const uint32_t channel = uint32_t(info->channel);
        info->type = ASIOSTFloat32LSB;
        info->channelGroup = 0;
        info->isActive = link_->IsChannelActive(input, channel) ? ASIOTrue : ASIOFalse;
        // Example: input channel 3 is named "REC#3" and output channel 0 "PLY#0". Every channel is
        // Float32LSB in group 0.
        const std::string name = (input ? "REC#" : "PLY#") + std::to_string(channel);
        PutHostText(info->name, sizeof info->name, name);
        Log(std::wstring(L"IASIO::getChannelInfo: OK  [") + (input ? L"input  #" : L"output #") +
            std::to_wstring(channel) + L":" + std::to_wstring(info->channelGroup) + L", sample type = " +
            std::to_wstring(info->type) + L", name = " + FromUtf8(name) + L", state = " +
            (info->isActive ? L"(active)" : L"(not active)") + L"]");
        return ASE_OK;
    });
}

ASIOError ZarvekAsioDriver::createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                                          ASIOCallbacks* callbacks)
{
    return Guarded("IASIO::createBuffers", ASIOError(ASE_InvalidParameter), [&]() -> ASIOError {
        std::wstring line = L"IASIO::createBuffers: channels = [";
        // The requested channels are logged before any check, so rejected calls are logged too.
        for (long i = 0; bufferInfos && i < numChannels; ++i)
            line += (i ? L", " : L"") + std::wstring(bufferInfos[i].isInput ? L"in#" : L"out#") +
                    std::to_wstring(bufferInfos[i].channelNum);
        Log(line + L"]");
        if (!IsServiceAccessed())
            return NotAccessed(kCreateBuffers);
        // The checks run in order: service, state, buffer size, channel count, callbacks, then
        // each channel. The buffer size must equal the half-buffer size exactly.
        if (link_->State() != Initialized)
            return Fail(kCreateBuffers,
                        L"Misplaced call sequence: createBuffers() must be called after init(); state is not "
                        L"'Initialized'",
                        ASE_InvalidMode);
        if (bufferSize != long(link_->HalfBufferSamples()))
            return Fail(kCreateBuffers, L"Invalid arguments: createBuffers() -- buffer size is not valid",
                        ASE_InvalidParameter);
        if (numChannels < 1 || !bufferInfos)
            return Fail(kCreateBuffers, L"Invalid arguments: createBuffers() -- number of channels size is not valid",
                        ASE_InvalidParameter);
        if (!callbacks || (!callbacks->bufferSwitch && !callbacks->bufferSwitchTimeInfo))
            return Fail(kCreateBuffers, L"Invalid arguments: createBuffers() -- callbacks are not valid",
                        ASE_InvalidParameter);
        // All requests are validated before anything is created, so one bad entry leaves no
        // channels created and the state unchanged.
        std::vector<ServiceLink::ChannelRequest> requests;
        requests.reserve(size_t(numChannels));
        for (long i = 0; i < numChannels; ++i) {
            const ASIOBufferInfo& b = bufferInfos[i];
            const bool input = b.isInput != 0;
            if (b.channelNum < 0 ||
                uint32_t(b.channelNum) >= (input ? link_->RecordChannels() : link_->PlaybackChannels()))
                return Fail(kCreateBuffers,
                            L"Invalid arguments: createBuffers() -- invalid channel number within channel info array",
                            ASE_InvalidParameter);
            requests.push_back({input, uint32_t(b.channelNum)});
        }
        // Asked before the exclusive section: the host may call back into the driver from here.
        const bool timeInfo = callbacks->asioMessage &&
                              callbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) != 0;
        bool created = false;
        // Buffer pointers, callbacks, the time-info record and the ReadyToStart state are all set
        // inside one exclusive section. Other users of the section therefore see them change
        // together.
        link_->Exclusive([&] {
            std::vector<float*> halves;
            created = link_->CreateChannels(requests, halves);
            if (!created)
                return;
            for (long i = 0; i < numChannels; ++i) {
                // CreateChannels returns two halves per request, in request order. Example:
                // request 1 gets halves[2] and halves[3].
                bufferInfos[i].buffers[0] = halves[2 * size_t(i)];
                bufferInfos[i].buffers[1] = halves[2 * size_t(i) + 1];
            }
            callbacks_ = *callbacks;
            hasCallbacks_ = true;
            // The record is zeroed on each createBuffers. Its speed, rate and valid flags are set
            // only for hosts that support time info.
            asioTime_ = ASIOTime{};
            timeInfoMode_ = timeInfo ? 1 : 0;
            if (timeInfo) {
                asioTime_.timeInfo.speed = 1.0;
                asioTime_.timeInfo.sampleRate = double(link_->SampleRate());
                asioTime_.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
                asioTime_.timeCode.speed = 1.0;
                asioTime_.timeCode.flags = kTcValid | kTcRunning;
            }
            link_->SetAsioState(ReadyToStart);
        });
        if (!created)
            return NotAccessed(kCreateBuffers);
        link_->ClearLastError();
        Log(L"IASIO::createBuffers: OK");
        return ASE_OK;
    });
}

ASIOError ZarvekAsioDriver::disposeBuffers()
{
    // This always returns ASE_OK, even after an exception. A running stream is stopped first.
    return Guarded("IASIO::disposeBuffers", ASIOError(ASE_OK), [&]() -> ASIOError {
        const uint32_t s = link_->State();
        if (s == MediaRunning || s == MediaRunOut)
            stop();
        // A wrong state is logged but not refused: channels are disposed and callbacks cleared
        // anyway. The state returns to Initialized, so createBuffers may follow.
        if (link_->State() != ReadyToStart)
            Log(L"IASIO::disposeBuffers: Error: Wrong call sequence; state is not 'ReadyToStart'");
        link_->Exclusive([&] {
            link_->DisposeChannels();
            callbacks_ = ASIOCallbacks{};
            hasCallbacks_ = false;
            link_->SetAsioState(Initialized);
        });
        link_->ClearLastError();
        return ASE_OK;
    });
}

ASIOError ZarvekAsioDriver::controlPanel()
{
    // The driver has no control panel.
    return ASE_NotPresent;
}

ASIOError ZarvekAsioDriver::future(long selector, void*)
{
    // timeCodeMode_ is read by HostPeriod, which copies the sample position into the time code
    // while it is set.
    switch (selector) {
    case kAsioEnableTimeCodeRead: timeCodeMode_ = 1; return ASE_SUCCESS;
    case kAsioDisableTimeCodeRead: timeCodeMode_ = 0; return ASE_SUCCESS;
    // No input is routed to any output: claiming monitoring would make a host switch its own off.
    case kAsioCanTimeInfo:
    case kAsioCanTimeCode: return ASE_SUCCESS;
    default: return ASE_NotPresent;
    }
}

ASIOError ZarvekAsioDriver::outputReady()
{
    // Tells the host the driver has no output-ready notification.
    return ASE_NotPresent;
}

// ---- IControl ----

void* ZarvekAsioDriver::DeletingDestructorSlot(unsigned int)
{
    // The object ends with its last Release, never through this slot.
    return static_cast<vx512::IControl*>(this);
}

uint32_t ZarvekAsioDriver::GetNumUnits()
{
    return link_->NumUnits();
}

// A unit must be below both counts. Example: NumUnits 4 and UnitCount 2 allow only units 0 and 1.
bool ZarvekAsioDriver::CheckUnit(uint32_t unit) const
{
    return unit < link_->NumUnits() && unit < link_->UnitCount();
}

uint32_t ZarvekAsioDriver::Receivers(const UnitInfo& info)
{
    // One receiver per two record channels, capped. Example: 6 record channels give 3 and 5 give
    // 2.
    return std::min<uint32_t>(info.description.RecordChannels / 2, vx512::MaxReceivers);
}

bool ZarvekAsioDriver::GetUnitDescription(uint32_t unit, vx512::UnitDescription* description)
{
    return Guarded("IControl512::GetUnitDescription", false, [&] {
        if (!description)
            return false;
        // The caller's fields are emptied first, so any failure leaves an empty description.
        description->UnitType[0] = 0;
        description->UnitId[0] = 0;
        description->State = description->RecordChannels = description->PlaybackChannels = 0;
        if (!CheckUnit(unit))
            return false;
        vx418srv::ComSrvProto::UnitDescription d{};
        if (!link_->SendQueryUnitDescription(unit, d))
            return false;
        link_->StoreUnitDescription(unit, d);
        // The service's record is copied byte for byte into the caller's, so the two layouts must
        // match.
        std::memcpy(description, &d, sizeof d);
        return true;
    });
}

bool ZarvekAsioDriver::GetUnitRadioFreqs(uint32_t unit, uint32_t* frequencies)
{
    return Guarded("IControl512::GetUnitRadioFreqs", false, [&] {
        UnitInfo info;
        // The caller's array must hold Receivers(info) entries. They are zeroed first, so a failed
        // query leaves zeros.
        if (!frequencies || !CheckUnit(unit) || !link_->GetUnit(unit, info))
            return false;
        const uint32_t n = Receivers(info);
        std::fill(frequencies, frequencies + n, 0u);
        // The reply may report more values than the unit has receivers: only the caller's entries
        // are filled.
        uint32_t all[vx512::MaxReceivers] = {};
        if (!link_->SendQueryUnitRadioFreqs(unit, all))
            return false;
        std::copy(all, all + n, frequencies);
        return true;
    });
}

bool ZarvekAsioDriver::SetUnitRadioFreqs(uint32_t unit, const uint32_t* frequencies)
{
    return Guarded("IControl512::SetUnitRadioFreqs", false, [&] {
        // The caller's array is passed to the link as given.
        return frequencies && CheckUnit(unit) && link_->SendSetUnitRadioFreqs(unit, frequencies);
    });
}

bool ZarvekAsioDriver::GetUnitRadioQuality(uint32_t unit, vx512::RadioQuality* quality)
{
    return Guarded("IControl512::GetUnitRadioQuality", false, [&] {
        UnitInfo info;
        if (!quality || !CheckUnit(unit) || !link_->GetUnit(unit, info))
            return false;
        const uint32_t n = Receivers(info);
        std::fill(quality, quality + n, vx512::RadioQuality{});
        // Waits up to the configured time for the unit's answer. The unit is then read again,
        // since the earlier copy predates the answer.
        if (link_->AskRadioQuality(unit, DriverConstants::RadioQualityWaitMs()) != ServiceLink::QualityWait::Arrived)
            return false;
        if (!link_->GetUnit(unit, info) || !info.qualityArrived)
            return false;
        std::memcpy(quality, info.quality, n * sizeof(vx512::RadioQuality));
        return true;
    });
}

void ZarvekAsioDriver::EnableOutputMeters(bool on)
{
    Guarded("IControl512::EnableOutputMeters", 0, [&] {
        // false selects output meters; the input forms below pass true.
        link_->EnableMeters(false, on);
        return 0;
    });
}

bool ZarvekAsioDriver::IsOutputMetersEnabled()
{
    return link_->MetersEnabled(false);
}

bool ZarvekAsioDriver::GetOutputLevels(float* levels)
{
    // Fails on a null array or when the link has no levels to give.
    return Guarded("IControl512::GetOutputLevels", false,
                   [&] { return levels && link_->ReadLevels(false, levels); });
}

void ZarvekAsioDriver::EnableInputMeters(bool on)
{
    Guarded("IControl512::EnableInputMeters", 0, [&] {
        link_->EnableMeters(true, on);
        return 0;
    });
}

bool ZarvekAsioDriver::IsInputMetersEnabled()
{
    return link_->MetersEnabled(true);
}

bool ZarvekAsioDriver::GetInputLevels(float* levels)
{
    return Guarded("IControl512::GetInputLevels", false, [&] { return levels && link_->ReadLevels(true, levels); });
}

}  // namespace vx418com

namespace vx418com {

// The factory entry that creates the driver object through CreateInstance.
CUnknown* CreateDriverObject(IUnknown* outer, HRESULT* result)
{
    return ZarvekAsioDriver::CreateInstance(outer, result);
}

}  // namespace vx418com
