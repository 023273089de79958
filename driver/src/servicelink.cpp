#include "servicelink.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "foundation/clock.h"
#include "foundation/text.h"

using namespace vx418srv::ComSrvProto;
using ExProc::MessageResult;

namespace vx418com {

namespace {

// Hands the request's result to a caller that asked for it; true when the service answered.
bool Answered(MessageResult r, MessageResult* result)
{
    if (result)
        *result = r;
    return r == MessageResult::Ok;
}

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
    // A service whose objects exist but that has not answered yet (busy for a moment) is waited
    // for as long as a running session would wait for it. Without a service it stays the one
    // short budget; the cap bounds it in any case.
    const uint64_t cap = os::QpcDeadlineMs(DriverConstants::ConstructorWaitCapMs());
    const uint64_t silenceEnd = os::QpcDeadlineMs(DriverConstants::DeadTimeoutMs());
    uint32_t progressSeen = attachProgress_;
    bool accessed = IsServiceAccessed();
    while (!accessed && os::QpcNow() < deadline) {
        ::Sleep(1);
        const uint32_t progress = attachProgress_;
        const uint64_t now = os::QpcNow();
        if (progress != progressSeen && now < cap)
            deadline = std::min(now + budget, cap);
        if (serviceFound_)
            deadline = std::max(deadline, silenceEnd);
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
    std::lock_guard<os::LocalMutex> period(periodMutex_);
    return SetAsioState(newState);
}

// ---- last error ----

void ServiceLink::SetLastError(const std::wstring& text)
{
    std::lock_guard<os::LocalMutex> lock(errorMutex_);
    lastError_.SetError(text);
}

void ServiceLink::ClearLastError()
{
    std::lock_guard<os::LocalMutex> lock(errorMutex_);
    // Replacing the payload drops the old failure without logging it again.
    lastError_ = ErrInfo("vx418com::ZarvekAsioDriver::ZarvekAsioDriver", "src\\vxasiodrobj", 69);
}

std::wstring ServiceLink::LastErrorText() const
{
    std::lock_guard<os::LocalMutex> lock(errorMutex_);
    return lastError_.Text();
}

std::wstring ServiceLink::LastErrorString() const
{
    std::lock_guard<os::LocalMutex> lock(errorMutex_);
    return lastError_.ToString();
}

bool ServiceLink::HasLastError() const
{
    std::lock_guard<os::LocalMutex> lock(errorMutex_);
    return !lastError_.IsOk();
}

Random::UUID ServiceLink::ServiceId() const
{
    std::lock_guard<os::LocalMutex> lock(linkMutex_);
    return serviceId_;
}

std::shared_ptr<vx418com::AsioCom2SrvXchange> ServiceLink::Mailbox() const
{
    std::lock_guard<os::LocalMutex> lock(linkMutex_);
    return mailbox_;
}

std::shared_ptr<AsioSharedBuffer> ServiceLink::Area() const
{
    std::lock_guard<os::LocalMutex> lock(linkMutex_);
    return area_;
}

// ---- exchange thread ----

unsigned ServiceLink::ExchangeThreadProc()
{
    Log(L"!!! 'ZarvekAsioDriver' service message exchange thread started");
    attached_ = 1;
    std::wstring reported;  // the reason of this outage, once said
    while (!stopExchange_) {
        try {
            std::wstring failure;
            if (!AttachService(failure)) {
                // Said once per outage and reason: a retry that fails the same way every 100 ms
                // leaves the host's last error alone (after a failed init, the reason init gave).
                if (attached_ == 1 || failure != reported) {
                    SetLastError(failure);
                    Log(L"Error accessing ASIO service from driver: " + failure);
                    reported = failure;
                    attached_ = 0;
                }
                // The pause is cut short by a stop request, so the destructor never waits it out.
                for (uint32_t i = 0; i < DriverConstants::KeepAlivePeriodMs() / 10 && !stopExchange_; ++i)
                    ::Sleep(10);
                continue;
            }
            Log(L"-->>-->>-->>-- ASIO service access acquired by driver -->>-->>-->>--");
            attached_ = 1;
            // A new session: the service takes it for one whose host does not stream.
            streamTold_ = 0;
            RebindChannelPointers();
            serviceDead_ = 0;
            StartPumpingThread();
            if (RateChanged()) {
                Log(L"Service sample rate is now " + Dec(sampleRate_) + L" Hz; host buffers were made for another; "
                    L"host is asked to reset");
                host_.HostReset();
            }
            uint64_t keepAliveDue = os::QpcDeadlineMs(DriverConstants::KeepAlivePeriodMs());
            uint64_t lastAnswer = os::QpcNow();
            // Keep-alives unanswered since the last answer: the first is said, the rest are
            // counted, and the answer that ends them or the give-up says how it ended.
            uint32_t failures = 0;
            // The streaming state the loop last hurried a telling for.
            uint8_t hurried = 0;
            const uint64_t silenceTicks = deadTimeout_;
            std::shared_ptr<vx418com::AsioCom2SrvXchange> mailbox = Mailbox();
            for (;;) {
                if (mailbox->GetRequestEvent().Wait(10) == os::NamedEvent::Signalled)
                    mailbox->ProcessMessage();
                const uint64_t now = os::QpcNow();
                // Switches that stopped coming are a reason to ask the service now; only its
                // refusal, its silence or a long outage of switches ends the session.
                if (TakeStallNotice())
                    keepAliveDue = std::min(keepAliveDue, now - 1);
                if (TakeRestartNotice()) {
                    // Another service wrote the area anew: this session is not its, and its rate
                    // is known only once it has been asked.
                    Log(L"ASIO service has started anew; attempt to re-init exchange");
                    host_.HostReset();
                    break;
                }
                // A host that started or stopped streaming: the service is told at once (once; a
                // telling that got no answer is asked again like a keep-alive), and the telling
                // stands for a keep-alive.
                const uint8_t wanted = streamWanted_;
                if (wanted != hurried) {
                    hurried = wanted;
                    if (wanted != streamTold_)
                        keepAliveDue = std::min(keepAliveDue, now - 1);
                }
                if (keepAliveDue < now) {
                    MessageResult result = MessageResult::Ok;
                    const bool answered = wanted != streamTold_ ? SendStreamState(wanted != 0, &result)
                                                                : SendKeepAlive(&result, failures == 0);
                    if (!answered)
                        ++failures;
                    if (answered) {
                        if (failures != 0)
                            Log(L"Keep-alive answered again after " + Dec(failures) + L" failures in " +
                                Dec(os::QpcTicksToMs(os::QpcNow() - lastAnswer)) + L" ms");
                        failures = 0;
                        lastAnswer = os::QpcNow();
                        keepAliveDue = now + os::QpcTicksFromMs(DriverConstants::KeepAlivePeriodMs());
                    } else if (result != MessageResult::Rejected && now - lastAnswer <= silenceTicks) {
                        // An answer that did not come in time (a busy machine, a paused service,
                        // the slot taken by another host's traffic) is asked again after a pause,
                        // not paid for with the host's audio; back to back, the keep-alives would
                        // keep the one slot of every host and the service.
                        keepAliveDue = os::QpcDeadlineMs(DriverConstants::KeepAliveRetryMs());
                    } else {
                        // Only the service ends a session: it refused, or it has not answered for
                        // the dead time-out (it keeps a silent session longer than that).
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

bool ServiceLink::AttachService(std::wstring& failureText)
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
            std::lock_guard<os::LocalMutex> lock(linkMutex_);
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
                serviceFound_ = 1;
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
                    const bool offered = sampleRate_ >= DriverConstants::MinSampleRate() &&
                                         sampleRate_ <= DriverConstants::MaxSampleRate();
                    // Said once per refused rate, not at every attach that finds it again.
                    if (!offered && refusedRate_.exchange(sampleRate_) != sampleRate_)
                        Log(L"Service sample rate " + Dec(sampleRate_) + L" Hz is none the driver offers");
                    const bool valid = offered && halfSamples_ != 0 &&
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
            // What the service adds to the input latency now, for a host that asks right after its
            // init, before any switch was followed. A host that read another figure before an
            // outage is told that it changed.
            const uint32_t delay = area->GetRecordDelay();
            if (recordDelay_.exchange(delay) != delay && attachedOnce_.exchange(1) != 0)
                latenciesChanged_ = 1;
            attachedOnce_ = 1;
            ResetChannelFlags();
            ComputeDeadTimeout();
            ++attachProgress_;  // the pumping thread is still to start: on a loaded machine that takes a while
            return true;
        }
        failureText = FromUtf8(failure);
    } catch (const std::exception& e) {
        failureText = L"Exception during setup: " + FromUtf8Lenient(e.what(), std::strlen(e.what()));
    }
    DetachService();
    return false;
}

void ServiceLink::DetachService()
{
    std::shared_ptr<AsioSharedBuffer> area;
    std::shared_ptr<vx418com::AsioCom2SrvXchange> mailbox;
    {
        std::lock_guard<os::LocalMutex> lock(linkMutex_);
        area.swap(area_);
        mailbox.swap(mailbox_);
    }
    // Closed here, or by the last host thread still sending through them.
}

bool ServiceLink::ReadUnitDescriptions()
{
    {
        std::lock_guard<os::LocalMutex> lock(unitsMutex_);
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
        std::lock_guard<os::LocalMutex> lock(linkMutex_);
        serviceId_.Clear();
    }
    uint8_t data[32] = {};
    std::memcpy(data, &classId_, 16);
    uint8_t reply[20] = {};
    if (!Answered(Request(Connect, data, sizeof data, reply, sizeof reply, true), result))
        return false;
    uint32_t session;
    std::memcpy(&session, reply, 4);
    {
        std::lock_guard<os::LocalMutex> lock(linkMutex_);
        std::memcpy(serviceId_.bytes, reply + 4, 16);
    }
    session_ = session;
    return true;
}

bool ServiceLink::SendKeepAlive(MessageResult* result, bool sayFailure)
{
    const uint32_t session = session_;
    uint32_t reply = 0;
    const uint64_t begin = os::QpcNow();
    const MessageResult r = Request(KeepAlive, &session, 4, &reply, 4);
    if (Answered(r, result))
        return true;
    if (sayFailure)
        Log(L"Keep-alive transmit: session = " + Dec(session) + L", duration = " +
            Dec(os::QpcTicksToMs(os::QpcNow() - begin)) + L", result = " + Dec(uint32_t(r)) + L" (" + L"Failure" + L")");
    return false;
}

bool ServiceLink::SendQueryAudio(MessageResult* result)
{
    Log(L"Send 'QueryAudio' message to ASIO service");
    const uint32_t session = session_;
    uint32_t reply[6] = {};
    if (!Answered(Request(QueryAudio, &session, 4, reply, sizeof reply), result))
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
    if (!Answered(Request(QueryUnitDescription, data, sizeof data, reply, sizeof reply), result))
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
        std::lock_guard<os::LocalMutex> lock(linkMutex_);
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

bool ServiceLink::SendStreamState(bool streaming, MessageResult* result)
{
    const uint32_t data[2] = {session_, streaming ? 1u : 0u};
    uint32_t reply[3] = {};
    if (!Answered(Request(StreamState, data, sizeof data, reply, sizeof reply), result))
        return false;
    streamTold_ = streaming ? 1 : 0;
    if (reply[1] == kStreamStateKnown && uint64_t(reply[2]) <= uint64_t(AsioSharedBuffer::kMaxRecordDelayHalves) * halfSamples_) {
        // The figure the stream keeps: the one a host reads after its start.
        if (recordDelay_.exchange(reply[2]) != reply[2])
            latenciesChanged_ = 1;
    }
    return true;
}

bool ServiceLink::SendQueryUnitRadioQuality(uint32_t unit, MessageResult* result)
{
    if (unit >= numUnits_)
        return false;
    Log(L"Send 'QueryUnitRadioQuality' message to ASIO service");
    const uint32_t data[2] = {session_, unit};
    uint32_t reply[2] = {};
    if (!Answered(Request(QueryUnitRadioQuality, data, sizeof data, reply, sizeof reply), result))
        return false;
    return reply[1] != 0;
}

ServiceLink::QualityWait ServiceLink::AskRadioQuality(uint32_t unit, uint32_t waitMs)
{
    const uint64_t deadline = os::QpcDeadlineMs(waitMs);
    auto arrived = [&] {
        std::lock_guard<os::LocalMutex> lock(unitsMutex_);
        return unit < units_.size() && units_[unit].qualityArrived != 0;
    };
    ClearQualityArrived(unit);
    for (;;) {
        MessageResult result = MessageResult::Ok;
        if (SendQueryUnitRadioQuality(unit, &result))
            break;
        const bool late = result == MessageResult::TimedOut || result == MessageResult::Lost;
        if (late && arrived())
            return QualityWait::Arrived;  // an earlier one of these requests did reach the service
        if (!late || os::QpcNow() >= deadline || stopExchange_)
            return QualityWait::Refused;
    }
    while (!arrived()) {
        if (os::QpcNow() >= deadline)
            return QualityWait::Missed;
        std::shared_ptr<vx418com::AsioCom2SrvXchange> mailbox = Mailbox();
        if (!mailbox || !mailbox->IsOpen())
            ::Sleep(1);
        else if (mailbox->GetRequestEvent().Wait(1) == os::NamedEvent::Signalled)
            mailbox->ProcessMessage();
    }
    return QualityWait::Arrived;
}

// ---- units ----

size_t ServiceLink::UnitCount() const
{
    std::lock_guard<os::LocalMutex> lock(unitsMutex_);
    return units_.size();
}

bool ServiceLink::GetUnit(uint32_t unit, UnitInfo& out) const
{
    std::lock_guard<os::LocalMutex> lock(unitsMutex_);
    if (unit >= units_.size())
        return false;
    out = units_[unit];
    return true;
}

void ServiceLink::StoreUnitDescription(uint32_t unit, const UnitDescription& d)
{
    std::lock_guard<os::LocalMutex> lock(unitsMutex_);
    if (unit < units_.size())
        units_[unit].description = d;
}

void ServiceLink::ClearQualityArrived(uint32_t unit)
{
    std::lock_guard<os::LocalMutex> lock(unitsMutex_);
    if (unit < units_.size())
        units_[unit].qualityArrived = 0;
}

MessageResult ServiceLink::OnServiceCommand(const Random::UUID&, const Srv2ComCmd& cmd, Com2SrvRsp& rsp)
{
    if (cmd.Code != NotifyUnitRadioQuality)
        return MessageResult::Ok;
    ++notesTaken_;
    // The response lies over the command: read everything first.
    const uint32_t session = cmd.Session, unit = cmd.Unit, count = std::min<uint32_t>(cmd.Count, MaxFreqs);
    RadioQuality quality[MaxFreqs];
    std::memcpy(quality, cmd.Quality, count * sizeof(RadioQuality));
    {
        std::lock_guard<os::LocalMutex> lock(unitsMutex_);
        if (unit < units_.size()) {
            std::memcpy(units_[unit].quality, quality, count * sizeof(RadioQuality));
            units_[unit].qualityArrived = 1;
        }
    }
    rsp.Status = StatusDone;
    rsp.Session = session;
    return MessageResult::Ok;
}

}  // namespace vx418com
