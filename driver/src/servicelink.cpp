#include "servicelink.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include "foundation/clock.h"
#include "foundation/text.h"

using namespace vx418srv::ComSrvProto;
using ExProc::MessageResult;

namespace vx418com {

namespace {

// Holds the area's mutex for a scope; nothing is touched when the wait failed or was given up.
using AreaLock = os::NamedMutexLock;

// The longest the pumping thread waits on the area's mutex before it looks at its stop request and
// at the service's silence again: another host process may keep that mutex for as long as it
// likes (hung in its callback, stopped in a debugger).
const unsigned kAreaSliceMs = 10;

std::wstring UuidText(const Random::UUID& id)
{
    wchar_t text[36];
    id.ToString(text);
    return text;
}

std::wstring Dec(uint64_t v)
{
    return std::to_wstring(v);
}

const uint32_t kNoSession = 0xFFFFFFFF;

}  // namespace

const wchar_t* AsioStateName(uint32_t state)
{
    switch (state) {
    case Loaded: return L"Loaded";
    case Initialized: return L"Initialized";
    case ReadyToStart: return L"ReadyToStart";
    case MediaRunOut: return L"MediaRunOut";
    case MediaRunning: return L"MediaRunning";
    default: return L"***StateUnknown***";
    }
}

ServiceObjectNames ServiceObjectNames::Defaults()
{
    return ServiceObjectNames{Constants::AsioBufferName(false), Constants::XchgBufferName(false)};
}

ServiceLink::ServiceLink(ILinkHost& host, const GUID& classId, ServiceObjectNames names)
    : host_(host),
      classId_(classId),
      names_(std::move(names)),
      frequency_(static_cast<uint64_t>(std::max<int64_t>(0, os::QpcFrequency()))),
      lastError_("vx418com::ZarvekAsioDriver::ZarvekAsioDriver", "src\\vxasiodrobj", 69),
      log_(environment_.Get()->GetLog()),
      pumpThread_([this] { return PumpingThreadProc(); }),
      exchangeThread_([this] { return ExchangeThreadProc(); })
{
}

ServiceLink::~ServiceLink()
{
    Stop();
    DetachService();
}

void ServiceLink::Stop()
{
    if (exchangeThread_.IsRunning()) {
        Log(L"Stop request for service message exchange thread");
        stopExchange_ = true;
        exchangeThread_.Wait(1);
    }
    StopPumpingThread();
}

void ServiceLink::RequestStop()
{
    stopExchange_ = true;
    stopPump_ = true;
}

bool ServiceLink::IsOwnThread() const
{
    return exchangeThread_.IsCurrentThread() || pumpThread_.IsCurrentThread();
}

void ServiceLink::Log(const std::wstring& line)
{
    if (log_)
        log_->Write(line);
}

void ServiceLink::LogNarrow(const char* line)
{
    if (log_)
        log_->Write(line);
}

bool ServiceLink::Start()
{
    if (frequency_ == 0)
        return false;
    Log(L"Run service message exchange thread");
    exchangeThread_.SetPriority(4);
    exchangeThread_.Start(0);
    // A time budget, not a count of sleeps: a sleep of 1 ms lasts up to a whole timer period
    // (15.6 ms unless the process raised the resolution), longer still on a loaded machine.
    const uint64_t budget = os::QpcTicksFromMs(DriverConstants::ConstructorWaitMs());
    uint64_t deadline = os::QpcNow() + budget;
    while (os::QpcNow() < deadline && !exchangeThread_.IsRunning())
        ::Sleep(1);
    Log(os::QpcNow() < deadline ? L"!!! Wait for service access" : L"!!! Message exchange thread still not running");
    // The attach asks one description per unit, so its length grows with the card: while the
    // service keeps describing units, the wait is renewed, and once more when the attach is done.
    // Without a service, or with one that refuses before the descriptions, it stays the one
    // short budget; the cap bounds it in any case.
    const uint64_t cap = os::QpcDeadlineMs(DriverConstants::ConstructorWaitCapMs());
    uint32_t progressSeen = attachProgress_;
    bool accessed = IsServiceAccessed();
    while (!accessed && os::QpcNow() < deadline) {
        ::Sleep(1);
        const uint32_t progress = attachProgress_;
        const uint64_t now = os::QpcNow();
        if (progress != progressSeen && now < cap)
            deadline = std::min(now + budget, cap);
        progressSeen = progress;
        accessed = IsServiceAccessed();
    }
    Log(accessed ? L"!!! Driver is running; service has been accessed (constructor ended)"
                 : L"!!! Service not available (constructor ended)");
    return true;
}

bool ServiceLink::IsServiceAccessed() const
{
    return pumpThread_.IsRunning() && serviceDead_ == 0 && attached_ == 1;
}

bool ServiceLink::SetAsioState(uint32_t newState)
{
    const uint32_t old = state_.exchange(newState);
    if (old == newState)
        return false;
    Log(std::wstring(L"Set ASIO state: ") + AsioStateName(old) + L" ---> " + AsioStateName(newState));
    return true;
}

bool ServiceLink::SetStateExclusive(uint32_t newState)
{
    std::lock_guard<std::recursive_mutex> period(periodMutex_);
    return SetAsioState(newState);
}

// ---- last error ----

void ServiceLink::SetLastError(const std::wstring& text)
{
    std::lock_guard<std::mutex> lock(errorMutex_);
    lastError_.SetError(text);
}

void ServiceLink::ClearLastError()
{
    std::lock_guard<std::mutex> lock(errorMutex_);
    // Replacing the payload drops the old failure without logging it again.
    lastError_ = ErrInfo("vx418com::ZarvekAsioDriver::ZarvekAsioDriver", "src\\vxasiodrobj", 69);
}

std::wstring ServiceLink::LastErrorText() const
{
    std::lock_guard<std::mutex> lock(errorMutex_);
    return lastError_.Text();
}

std::wstring ServiceLink::LastErrorString() const
{
    std::lock_guard<std::mutex> lock(errorMutex_);
    return lastError_.ToString();
}

bool ServiceLink::HasLastError() const
{
    std::lock_guard<std::mutex> lock(errorMutex_);
    return !lastError_.IsOk();
}

Random::UUID ServiceLink::ServiceId() const
{
    std::lock_guard<std::mutex> lock(linkMutex_);
    return serviceId_;
}

std::shared_ptr<vx418com::AsioCom2SrvXchange> ServiceLink::Mailbox() const
{
    std::lock_guard<std::mutex> lock(linkMutex_);
    return mailbox_;
}

std::shared_ptr<AsioSharedBuffer> ServiceLink::Area() const
{
    std::lock_guard<std::mutex> lock(linkMutex_);
    return area_;
}

// ---- exchange thread ----

unsigned ServiceLink::ExchangeThreadProc()
{
    Log(L"!!! 'ZarvekAsioDriver' service message exchange thread started");
    attached_ = 1;
    while (!stopExchange_) {
        try {
            if (!AttachService()) {
                if (attached_ == 1) {
                    Log(L"Error accessing ASIO service from driver: " + LastErrorText());
                    attached_ = 0;
                }
                // The pause is cut short by a stop request, so the destructor never waits it out.
                for (uint32_t i = 0; i < DriverConstants::KeepAlivePeriodMs() / 10 && !stopExchange_; ++i)
                    ::Sleep(10);
                continue;
            }
            Log(L"-->>-->>-->>-- ASIO service access acquired by driver -->>-->>-->>--");
            attached_ = 1;
            RebindChannelPointers();
            serviceDead_ = 0;
            StartPumpingThread();
            uint64_t keepAliveDue = os::QpcDeadlineMs(DriverConstants::KeepAlivePeriodMs());
            uint64_t lastAnswer = os::QpcNow();
            const uint64_t sessionTicks = os::QpcTicksFromMs(Constants::SessionTimeoutMs());
            std::shared_ptr<vx418com::AsioCom2SrvXchange> mailbox = Mailbox();
            for (;;) {
                if (mailbox->GetRequestEvent().Wait(10) == os::NamedEvent::Signalled)
                    mailbox->ProcessMessage();
                const uint64_t now = os::QpcNow();
                if (keepAliveDue < now) {
                    MessageResult result = MessageResult::Ok;
                    if (SendKeepAlive(&result)) {
                        lastAnswer = now;
                        keepAliveDue = now + os::QpcTicksFromMs(DriverConstants::KeepAlivePeriodMs());
                    } else if (result != MessageResult::Rejected && now - lastAnswer <= sessionTicks) {
                        // An answer that came too late (a busy machine, the slot taken by another
                        // host's traffic) is asked again after a pause, not paid for with the
                        // host's audio; back to back, the keep-alives would keep the one slot of
                        // every host and the service.
                        keepAliveDue = os::QpcDeadlineMs(DriverConstants::KeepAliveRetryMs());
                    } else {
                        // Only the service ends a session: it refused, or it has not answered for
                        // as long as it keeps a silent session.
                        Log(L"Keep-alive rejected (perhaps service exited or session closed on service side); "
                            L"attempt to re-init exchange");
                        host_.HostReset();
                        break;
                    }
                }
                if (stopExchange_) {
                    Log(L"Service exchange thread is about to exit");
                    break;
                }
                if (serviceDead_ == 1) {
                    Log(L"Service is not active; attempt to re-init exchange");
                    host_.HostReset();
                    break;
                }
            }
            StopPumpingThread();
            ClearChannelPointers();
            if (serviceDead_ == 0)
                SendRelease();
            DetachService();
            attached_ = 0;
            Log(L"--<<--<<--<<-- ASIO service access terminated by driver --<<--<<--<<--");
        } catch (const std::exception& e) {
            // The thread must outlive any failure: drop the session and attach anew.
            LogNarrow(e.what());
            StopPumpingThread();
            ClearChannelPointers();
            DetachService();
            attached_ = 0;
            ::Sleep(DriverConstants::KeepAlivePeriodMs());
        }
    }
    Log(L"!!! 'ZarvekAsioDriver' service message exchange thread ended");
    StopPumpingThread();
    return 0;
}

bool ServiceLink::AttachService()
{
    const char* failure = nullptr;
    try {
        bool global = false;
        auto area = std::make_shared<AsioSharedBuffer>(names_.area.c_str(), nullptr);
        if (!area->Open()) {
            global = true;
            area = std::make_shared<AsioSharedBuffer>((L"Global\\" + names_.area).c_str(), nullptr);
            area->Open();
        }
        const std::wstring mailboxName = global ? L"Global\\" + names_.mailbox : names_.mailbox;
        auto mailbox = std::make_shared<vx418com::AsioCom2SrvXchange>(
            mailboxName.c_str(),
            [this](const Random::UUID& s, const Srv2ComCmd& c, Com2SrvRsp& r) { return OnServiceCommand(s, c, r); },
            nullptr);
        mailbox->Open();
        {
            std::lock_guard<std::mutex> lock(linkMutex_);
            area_ = area;
            mailbox_ = mailbox;
        }
        if (!area->IsOpen()) {
            failure = "Mapped memory problem: Cannot create and/or setup ASIO buffer";
        } else {
            Log(L"Mapped interprocess ASIO buffer has been accessed OK");
            if (!mailbox->IsOpen()) {
                failure = "Mapped memory problem: Cannot create and/or setup message exchange mailbox";
            } else {
                Log(L"Mapped interprocess message exchange buffer has been accessed OK");
                Log(L"Driver addressing info: Address = " + UuidText(mailbox->Id()));
                if (!AskInAttach([this](MessageResult* r) { return SendConnect(r); }) ||
                    !AskInAttach([this](MessageResult* r) { return SendQueryAudio(r); })) {
                    failure = "Service communication problem";
                } else {
                    Log(L"Service has responded with ASIO buffer metrics");
                    Log(L"Service audio buffer: SF = " + Dec(sampleRate_) + L" Hz, HalfBuffer = " +
                        Dec(halfSamples_) + L" samples, Channels = " + Dec(recordChannels_) + L" / " +
                        Dec(playbackChannels_) + L" record/playback" + L", NumUnits = " + Dec(numUnits_));
                    Log(L"Service addressing info: Session ID = " + Dec(session_) + L", Address = " +
                        UuidText(ServiceId()));
                    const bool valid = sampleRate_ != 0 && halfSamples_ != 0 &&
                                       uint64_t(recordChannels_) + playbackChannels_ != 0 && numUnits_ != 0 &&
                                       numUnits_ <= DriverConstants::MaxUnits() &&
                                       halfSamples_ == area->GetHalfBufferSamples() &&
                                       recordChannels_ == area->GetRecordChannels() &&
                                       playbackChannels_ == area->GetPlaybackChannels();
                    if (!valid)
                        failure = "Zero or invalid ASIO buffer geometry values";
                    else if (!ReadUnitDescriptions())
                        failure = "Error accessing device info";
                }
            }
        }
        if (!failure) {
            ResetChannelFlags();
            ComputeDeadTimeout();
            ++attachProgress_;  // the pumping thread is still to start: on a loaded machine that takes a while
            return true;
        }
        SetLastError(FromUtf8(failure));
    } catch (const std::exception& e) {
        SetLastError(L"Exception during setup: " + FromUtf8Lenient(e.what(), std::strlen(e.what())));
    }
    DetachService();
    return false;
}

void ServiceLink::DetachService()
{
    std::shared_ptr<AsioSharedBuffer> area;
    std::shared_ptr<vx418com::AsioCom2SrvXchange> mailbox;
    {
        std::lock_guard<std::mutex> lock(linkMutex_);
        area.swap(area_);
        mailbox.swap(mailbox_);
    }
    // Closed here, or by the last host thread still sending through them.
}

bool ServiceLink::ReadUnitDescriptions()
{
    {
        std::lock_guard<std::mutex> lock(unitsMutex_);
        units_.assign(numUnits_, UnitInfo{});
    }
    for (uint32_t i = 0; i < numUnits_; ++i) {
        UnitDescription d{};
        if (stopExchange_ || !AskInAttach([&](MessageResult* r) { return SendQueryUnitDescription(i, d, r); }))
            return false;
        ++attachProgress_;
        StoreUnitDescription(i, d);
    }
    return true;
}

template <typename F>
bool ServiceLink::AskInAttach(F send)
{
    // An answer that did not come in time costs that request again, not Connect, QueryAudio and
    // every description once more (a card of many units on a busy machine would seldom attach).
    for (uint32_t attempt = 1;; ++attempt) {
        MessageResult result = MessageResult::Ok;
        if (send(&result))
            return true;
        const bool late = result == MessageResult::TimedOut || result == MessageResult::Lost;
        if (!late || attempt >= DriverConstants::AttachRequestAttempts() || stopExchange_)
            return false;
    }
}

void ServiceLink::ComputeDeadTimeout()
{
    const uint64_t rate = sampleRate_;
    deadTimeout_ = rate ? uint64_t(MulDiv64(int64_t(DriverConstants::DeadTimeoutHalfBuffers()) * halfSamples_,
                                            int64_t(frequency_), int64_t(rate)))
                        : 0;
}

void ServiceLink::StartPumpingThread()
{
    Log(L"Run 'ZarvekAsioDriver' media pumping thread");
    stopPump_ = false;
    pumpThread_.SetPriority(6);
    pumpThread_.Start(1);
}

void ServiceLink::StopPumpingThread()
{
    if (!pumpThread_.IsRunning())
        return;
    Log(L"Stop request for 'ZarvekAsioDriver' media pumping thread");
    stopPump_ = true;
    pumpThread_.Wait(1);
    Log(L"Must be stopped: 'ZarvekAsioDriver' media pumping thread");
}

// ---- requests ----

MessageResult ServiceLink::Request(uint32_t code, const void* data, uint32_t length, void* reply,
                                   uint32_t replyLength, bool toNullTarget)
{
    std::shared_ptr<vx418com::AsioCom2SrvXchange> mailbox = Mailbox();
    if (!mailbox || !mailbox->IsOpen())
        return MessageResult::WaitFailed;
    const Random::UUID target = toNullTarget ? Random::UUID() : ServiceId();
    return mailbox->Send(target, code, data, length, reply, replyLength,
                         int32_t(DriverConstants::RequestTimeoutMs()), true);
}

bool ServiceLink::SendConnect(MessageResult* result)
{
    Log(L"Send 'Connect' message to ASIO service");
    {
        std::lock_guard<std::mutex> lock(linkMutex_);
        serviceId_.Clear();
    }
    uint8_t data[32] = {};
    std::memcpy(data, &classId_, 16);
    uint8_t reply[20] = {};
    const MessageResult r = Request(Connect, data, sizeof data, reply, sizeof reply, true);
    if (result)
        *result = r;
    if (r != MessageResult::Ok)
        return false;
    uint32_t session;
    std::memcpy(&session, reply, 4);
    {
        std::lock_guard<std::mutex> lock(linkMutex_);
        std::memcpy(serviceId_.bytes, reply + 4, 16);
    }
    session_ = session;
    return true;
}

bool ServiceLink::SendKeepAlive(MessageResult* result)
{
    const uint32_t session = session_;
    uint32_t reply = 0;
    const uint64_t begin = os::QpcNow();
    const MessageResult r = Request(KeepAlive, &session, 4, &reply, 4);
    if (result)
        *result = r;
    if (r == MessageResult::Ok)
        return true;
    Log(L"Keep-alive transmit: session = " + Dec(session) + L", duration = " +
        Dec(os::QpcTicksToMs(os::QpcNow() - begin)) + L", result = " + Dec(uint32_t(r)) + L" (" + L"Failure" + L")");
    return false;
}

bool ServiceLink::SendQueryAudio(MessageResult* result)
{
    Log(L"Send 'QueryAudio' message to ASIO service");
    const uint32_t session = session_;
    uint32_t reply[6] = {};
    const MessageResult r = Request(QueryAudio, &session, 4, reply, sizeof reply);
    if (result)
        *result = r;
    if (r != MessageResult::Ok)
        return false;
    sampleRate_ = reply[1];
    halfSamples_ = reply[2];
    playbackChannels_ = reply[3];
    recordChannels_ = reply[4];
    numUnits_ = reply[5];
    return true;
}

bool ServiceLink::SendQueryUnitDescription(uint32_t unit, UnitDescription& out, MessageResult* result)
{
    if (unit >= numUnits_)
        return false;
    Log(L"Send 'QueryUnitDescription' message to ASIO service");
    const uint32_t data[2] = {session_, unit};
    uint8_t reply[4 + sizeof(UnitDescription)] = {};
    const MessageResult r = Request(QueryUnitDescription, data, sizeof data, reply, sizeof reply);
    if (result)
        *result = r;
    if (r != MessageResult::Ok)
        return false;
    std::memcpy(&out, reply + 4, sizeof out);
    const wchar_t* stateWord =
        out.Connected == 0 ? L"Disconctd" : (out.Connected == 1 ? L"Connected" : L"Undefined");
    Log(L"Response on 'QueryUnitDescription' : " + GetWideText(out.UnitType) + L" : " + GetWideText(out.UnitId) +
        L" : " + stateWord + L" : Chans(r/p) = " + Dec(out.RecordChannels) + L"/" + Dec(out.PlaybackChannels));
    return true;
}

bool ServiceLink::SendQueryUnitRadioFreqs(uint32_t unit, uint32_t* frequencies)
{
    if (unit >= numUnits_)
        return false;
    Log(L"Send 'QueryUnitRadioFreqs' message to ASIO service");
    const uint32_t data[2] = {session_, unit};
    uint32_t reply[2 + MaxFreqs] = {};
    if (Request(QueryUnitRadioFreqs, data, sizeof data, reply, sizeof reply) != MessageResult::Ok)
        return false;
    const uint32_t count = std::min<uint32_t>(reply[1], MaxFreqs);
    std::wstring line = L"Response on 'QueryUnitRadioFreqs' :";
    for (uint32_t i = 0; i < count; ++i) {
        frequencies[i] = reply[2 + i];
        line += L" [" + Dec(i) + L"]=" + Dec(frequencies[i]);
    }
    Log(line);
    return true;
}

bool ServiceLink::SendRelease()
{
    Log(L"Send 'Release' message to service");
    const uint32_t session = session_;
    uint32_t reply = 0;
    const bool ok = Request(Release, &session, 4, &reply, 4) == MessageResult::Ok;
    {
        std::lock_guard<std::mutex> lock(linkMutex_);
        serviceId_.Clear();
    }
    session_ = kNoSession;
    return ok;
}

bool ServiceLink::SendSetUnitRadioFreqs(uint32_t unit, const uint32_t* frequencies)
{
    UnitInfo info;
    if (unit >= numUnits_ || !GetUnit(unit, info))
        return false;
    const uint32_t count = std::min<uint32_t>(info.description.RecordChannels / 2, MaxFreqs);
    uint32_t data[3 + MaxFreqs] = {session_, unit, count};
    std::wstring line = L"Send 'SetUnitRadioFreqs' message to ASIO service : unit = " + Dec(unit) + L" :";
    for (uint32_t i = 0; i < MaxFreqs; ++i) {
        data[3 + i] = i < count ? frequencies[i] : 0;
        line += L" [" + Dec(i) + L"]=" + Dec(data[3 + i]);
    }
    Log(line);
    uint32_t reply = 0;
    return Request(SetUnitRadioFreqs, data, sizeof data, &reply, 4) == MessageResult::Ok;
}

bool ServiceLink::SendQueryUnitRadioQuality(uint32_t unit)
{
    if (unit >= numUnits_)
        return false;
    Log(L"Send 'QueryUnitRadioQuality' message to ASIO service");
    const uint32_t data[2] = {session_, unit};
    uint32_t reply[2] = {};
    if (Request(QueryUnitRadioQuality, data, sizeof data, reply, sizeof reply) != MessageResult::Ok)
        return false;
    return reply[1] != 0;
}

// ---- units ----

size_t ServiceLink::UnitCount() const
{
    std::lock_guard<std::mutex> lock(unitsMutex_);
    return units_.size();
}

bool ServiceLink::GetUnit(uint32_t unit, UnitInfo& out) const
{
    std::lock_guard<std::mutex> lock(unitsMutex_);
    if (unit >= units_.size())
        return false;
    out = units_[unit];
    return true;
}

void ServiceLink::StoreUnitDescription(uint32_t unit, const UnitDescription& d)
{
    std::lock_guard<std::mutex> lock(unitsMutex_);
    if (unit < units_.size())
        units_[unit].description = d;
}

void ServiceLink::ClearQualityArrived(uint32_t unit)
{
    std::lock_guard<std::mutex> lock(unitsMutex_);
    if (unit < units_.size())
        units_[unit].qualityArrived = 0;
}

MessageResult ServiceLink::OnServiceCommand(const Random::UUID&, const Srv2ComCmd& cmd, Com2SrvRsp& rsp)
{
    if (cmd.Code != NotifyUnitRadioQuality)
        return MessageResult::Ok;
    // The response lies over the command: read everything first.
    const uint32_t session = cmd.Session, unit = cmd.Unit, count = std::min<uint32_t>(cmd.Count, MaxFreqs);
    RadioQuality quality[MaxFreqs];
    std::memcpy(quality, cmd.Quality, count * sizeof(RadioQuality));
    {
        std::lock_guard<std::mutex> lock(unitsMutex_);
        if (unit < units_.size()) {
            std::memcpy(units_[unit].quality, quality, count * sizeof(RadioQuality));
            units_[unit].qualityArrived = 1;
        }
    }
    rsp.Status = StatusDone;
    rsp.Session = session;
    return MessageResult::Ok;
}

// ---- channels ----

void ServiceLink::ResetChannelFlags()
{
    std::lock_guard<std::recursive_mutex> period(periodMutex_);
    inputActive_.assign(recordChannels_, 0);
    outputActive_.assign(playbackChannels_, 0);
}

void ServiceLink::BindChannel(AsioChannel& c, bool input, AsioSharedBuffer* area)
{
    // A channel binds only to an area whose geometry still fits the host storage it was made for.
    const bool fits = area && area->IsOpen() && area->GetHalfBufferSamples() == bufferHalf_ &&
                      c.channel < (input ? area->GetRecordChannels() : area->GetPlaybackChannels());
    for (unsigned h = 0; h < 2; ++h) {
        float* base = fits ? (input ? area->GetRecordHalf(h) : area->GetPlaybackHalf(h)) : nullptr;
        c.shared[h] = base ? base + size_t(c.channel) * bufferHalf_ : nullptr;
    }
}

void ServiceLink::RebindChannelPointers()
{
    std::lock_guard<std::recursive_mutex> period(periodMutex_);
    const uint32_t s = state_;
    if (s != ReadyToStart && s != MediaRunOut && s != MediaRunning)
        return;
    std::shared_ptr<AsioSharedBuffer> area = Area();
    for (AsioChannel& c : inputs_)
        BindChannel(c, true, area.get());
    for (AsioChannel& c : outputs_)
        BindChannel(c, false, area.get());
}

void ServiceLink::ClearChannelPointers()
{
    std::lock_guard<std::recursive_mutex> period(periodMutex_);
    for (AsioChannel& c : inputs_)
        BindChannel(c, true, nullptr);
    for (AsioChannel& c : outputs_)
        BindChannel(c, false, nullptr);
}

bool ServiceLink::CreateChannels(const std::vector<ChannelRequest>& requests, std::vector<float*>& hostHalves)
{
    // The area is taken under the period lock, as a re-attach rebinds under it: taken before, a
    // re-attach in between would leave the new channels pointing into the old, unmapped area.
    std::lock_guard<std::recursive_mutex> period(periodMutex_);
    std::shared_ptr<AsioSharedBuffer> area = Area();
    if (!area)
        return false;
    inputActive_.assign(recordChannels_, 0);
    outputActive_.assign(playbackChannels_, 0);
    inputs_.clear();
    outputs_.clear();
    size_t nIn = 0, nOut = 0;
    for (const ChannelRequest& r : requests)
        (r.input ? nIn : nOut) += 1;
    bufferHalf_ = halfSamples_;
    ++buffersGeneration_;
    hostInputs_.assign(2 * size_t(bufferHalf_) * nIn, 0.0f);
    hostOutputs_.assign(2 * size_t(bufferHalf_) * nOut, 0.0f);
    inputs_.reserve(nIn);
    outputs_.reserve(nOut);
    hostHalves.clear();
    for (const ChannelRequest& r : requests) {
        std::vector<AsioChannel>& list = r.input ? inputs_ : outputs_;
        std::vector<float>& storage = r.input ? hostInputs_ : hostOutputs_;
        const size_t k = list.size();
        AsioChannel c;
        c.channel = r.channel;
        c.host[0] = storage.data() + 2 * k * bufferHalf_;
        c.host[1] = storage.data() + (2 * k + 1) * bufferHalf_;
        BindChannel(c, r.input, area.get());
        list.push_back(c);
        std::vector<uint8_t>& active = r.input ? inputActive_ : outputActive_;
        if (r.channel < active.size())
            active[r.channel] = 1;
        hostHalves.push_back(c.host[0]);
        hostHalves.push_back(c.host[1]);
    }
    inputMeters_ = 0;
    outputMeters_ = 0;
    return true;
}

void ServiceLink::DisposeChannels()
{
    std::lock_guard<std::recursive_mutex> period(periodMutex_);
    inputMeters_ = 0;
    outputMeters_ = 0;
    inputs_.clear();
    outputs_.clear();
    inputActive_.assign(recordChannels_, 0);
    outputActive_.assign(playbackChannels_, 0);
    std::vector<float>().swap(hostInputs_);
    std::vector<float>().swap(hostOutputs_);
    ++buffersGeneration_;
}

bool ServiceLink::IsChannelActive(bool input, uint32_t channel) const
{
    std::lock_guard<std::recursive_mutex> period(periodMutex_);
    const std::vector<uint8_t>& active = input ? inputActive_ : outputActive_;
    return channel < active.size() && active[channel] != 0;
}

bool ServiceLink::StartStreaming()
{
    std::lock_guard<std::recursive_mutex> period(periodMutex_);
    if (state_ != ReadyToStart)
        return false;
    SetAsioState(MediaRunOut);
    return true;
}

bool ServiceLink::StopStreaming()
{
    std::lock_guard<std::recursive_mutex> period(periodMutex_);
    if (state_ != MediaRunOut && state_ != MediaRunning)
        return false;
    SetAsioState(ReadyToStart);
    return true;
}

void ServiceLink::SamplePosition(int64_t& samples, int64_t& nanoseconds) const
{
    samples = int64_t(lastSwitch_ - mediaStartSwitch_) * int64_t(halfSamples_);
    nanoseconds = MulDiv64(samples, 1000000000, int64_t(sampleRate_)) + int64_t(mediaStartTime_);
}

double ServiceLink::MeasuredRate() const
{
    const uint64_t ticks = lastSwitchStamp_ - mediaStartStamp_;
    if (ticks == 0)
        return 0;
    return double(frequency_) * double(lastSwitch_ - mediaStartSwitch_) * double(halfSamples_) / double(ticks);
}

// ---- meters ----

float ServiceLink::PeakLevel(const float* samples, size_t count)
{
    float peak = 0;
    for (size_t i = 0; i < count; ++i)
        peak = std::max(peak, std::fabs(samples[i]));
    return peak;
}

void ServiceLink::EnableMeters(bool input, bool on)
{
    std::atomic<uint8_t>& flag = input ? inputMeters_ : outputMeters_;
    if ((flag != 0) == on)
        return;
    std::lock_guard<std::recursive_mutex> period(periodMutex_);
    if (!on)
        flag = 0;
    for (AsioChannel& c : input ? inputs_ : outputs_)
        c.heldPeak = c.currentPeak = 0;
    if (on)
        flag = 1;
}

bool ServiceLink::ReadLevels(bool input, float* levels)
{
    if (!MetersEnabled(input))
        return false;
    std::lock_guard<std::recursive_mutex> period(periodMutex_);
    size_t k = 0;
    for (AsioChannel& c : input ? inputs_ : outputs_) {
        const float peak = c.heldPeak;
        c.heldPeak = c.currentPeak;
        levels[k++] = peak >= 0.00001f ? float(20.0 * double(std::log10(peak))) : -100.0f;
    }
    return true;
}

void ServiceLink::UpdateMeters(std::vector<AsioChannel>& channels, unsigned half)
{
    for (AsioChannel& c : channels) {
        // Inputs measure the service's record half; outputs what the host produced this period.
        const float* samples = &channels == &inputs_ ? c.shared[half] : c.host[half];
        c.currentPeak = samples ? PeakLevel(samples, bufferHalf_) : 0.0f;
        c.heldPeak = std::max(c.heldPeak, c.currentPeak);
    }
}

// ---- media pumping ----

std::wstring ServiceLink::PumpCounters() const
{
    const uint64_t ticks = deadTimeout_;
    return L"[buffer cycle = " + Dec(lastSwitch_) + L" / half = " + Dec(driverHalf_) + L"]" + L"; ASIO state = " +
           AsioStateName(state_) + L"; dead timeout = " + Dec(ticks) + L" (" + Dec(os::QpcTicksToMs(ticks)) +
           L" milliseconds)";
}

unsigned ServiceLink::PumpingThreadProc()
{
    Log(L"!!! 'ZarvekAsioDriver' media pumping thread started");
    std::shared_ptr<AsioSharedBuffer> area = Area();
    if (!area)
        return 0;
    lastSwitchStamp_ = os::QpcNow();
    for (bool counted = false; !counted && !stopPump_;) {
        AreaLock lock(area->Lock(), kAreaSliceMs);
        counted = lock.Held();
        if (counted) {
            lastSwitch_ = area->GetSwitchCount();
            driverHalf_ = area->GetOwnHalf();
            lastSwitchStamp_ = os::QpcNow();
        } else {
            NoteSilence(os::QpcNow());
            ::Sleep(1);
        }
    }
    Log(L"Service counters at pumping START: " + PumpCounters() + L"; Service DEAD = " +
        (serviceDead_ ? L"true" : L"false"));
    while (!stopPump_) {
        try {
            PumpPass(*area);
        } catch (...) {
            LogNarrow("~~~ Exception within realtime media streaming thread ~~~");
        }
    }
    Log(L"Service counters at pumping END: " + PumpCounters());
    Log(L"!!! 'ZarvekAsioDriver' media pumping thread ended");
    return 0;
}

void ServiceLink::PumpPass(AsioSharedBuffer& area)
{
    const unsigned waited = area.SwitchEvent().Wait(1);
    uint64_t count = 0;
    unsigned half = 0;
    {
        AreaLock lock(area.Lock(), kAreaSliceMs);
        if (!lock.Held()) {
            // No switch can be seen meanwhile: the time counts as the service's silence.
            NoteSilence(os::QpcNow());
            ::Sleep(1);
            return;
        }
        count = area.GetSwitchCount();
        half = area.GetOwnHalf();
    }
    const uint64_t now = os::QpcNow();
    if (count != lastSwitch_) {
        lastSwitch_ = count;
        lastSwitchStamp_ = now;
        driverHalf_ = half;
        if (serviceDead_ == 1) {
            serviceDead_ = 0;
            Log(L"ASIO service has come to ALIVE");
        }
        bool started = false;
        {
            AreaLock lock(area.Lock(), kAreaSliceMs, stopPump_);
            std::lock_guard<std::recursive_mutex> period(periodMutex_);
            if (state_ == MediaRunOut && half == 0) {
                SetAsioState(MediaRunning);
                mediaStartSwitch_ = count;
                mediaStartStamp_ = now;
                // The multimedia timer in milliseconds, the clock hosts stamp their own events with.
                mediaStartTime_ = uint64_t(::timeGetTime()) * 1000000u;
                started = true;
            }
            if (state_ == MediaRunning && lock.Held())
                RunPeriod(half);
        }
        if (started)
            Log(L"streaming started: [buffer cycle = " + Dec(mediaStartSwitch_) + L"]");
    } else {
        NoteSilence(now);
    }
    if (waited != os::NamedEvent::TimedOut)
        ::Sleep(1);
}

void ServiceLink::NoteSilence(uint64_t now)
{
    if (serviceDead_ == 0 && now > lastSwitchStamp_ + deadTimeout_) {
        serviceDead_ = 1;
        Log(L"ASIO service has gone to DEAD state");
    }
}

void ServiceLink::RunPeriod(unsigned half)
{
    std::fill(hostOutputs_.begin(), hostOutputs_.end(), 0.0f);
    if (inputMeters_)
        UpdateMeters(inputs_, half);
    const uint64_t generation = buffersGeneration_;
    try {
        host_.HostPeriod(half);
        logHostException_ = 1;
    } catch (...) {
        if (logHostException_)
            LogNarrow("~~~ Exception within application bufferswitch callback ~~~");
        logHostException_ = 0;
    }
    // A host that disposed or replaced its buffers from inside the callback has no period left.
    if (generation != buffersGeneration_)
        return;
    if (outputMeters_)
        UpdateMeters(outputs_, half);
    MixOutputs(half);
    CopyInputs(half);
}

void ServiceLink::MixOutputs(unsigned half)
{
    for (AsioChannel& c : outputs_) {
        float* shared = c.shared[half];
        const float* host = c.host[half];
        if (!shared)
            continue;
        for (uint32_t i = 0; i < bufferHalf_; ++i)
            shared[i] += host[i];
    }
}

void ServiceLink::CopyInputs(unsigned half)
{
    for (AsioChannel& c : inputs_) {
        if (c.shared[half])
            std::memcpy(c.host[half], c.shared[half], size_t(bufferHalf_) * sizeof(float));
    }
}

}  // namespace vx418com
