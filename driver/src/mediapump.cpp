// The media pumping thread: turns the service's half switches in the shared audio area into the
// host's periods, keeps the host's channels bound to the area, and keeps the level meters.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/clock.h"
#include "servicelink.h"

namespace vx418com {

namespace {

// Holds the area's mutex for a scope; nothing is touched when the wait failed or was given up.
using AreaLock = os::NamedMutexLock;

// The longest the pumping thread waits on the area's mutex before it looks at its stop request and
// at the service's silence again: another host process may keep that mutex for as long as it
// likes (hung in its callback, stopped in a debugger).
const unsigned kAreaSliceMs = 10;

const uint64_t kNsPerMs = 1000000;

}  // namespace

void ServiceLink::ComputeDeadTimeout()
{
    const uint64_t rate = sampleRate_;
    periodTicks_ = rate ? uint64_t(MulDiv64(halfSamples_, int64_t(frequency_), int64_t(rate))) : 0;
    deadTimeout_ = std::max<uint64_t>(os::QpcTicksFromMs(DriverConstants::DeadTimeoutMs()),
                                      DriverConstants::DeadTimeoutHalfBuffers() * periodTicks_);
}

void ServiceLink::StartPumpingThread()
{
    Log(L"Run 'ZarvekAsioDriver' media pumping thread");
    stopPump_ = false;
    restartNotice_ = 0;  // about the area of the session before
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
// ---- channels ----

void ServiceLink::ResetChannelFlags()
{
    std::lock_guard<os::LocalMutex> period(periodMutex_);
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
    std::lock_guard<os::LocalMutex> period(periodMutex_);
    const uint32_t s = state_;
    if (s != ReadyToStart && s != MediaRunOut && s != MediaRunning)
        return;
    // Buffers made for another rate get no periods: a host would take them for its own rate.
    rateChanged_ = sampleRate_ != bufferRate_ ? 1 : 0;
    std::shared_ptr<AsioSharedBuffer> area = rateChanged_ ? nullptr : Area();
    for (AsioChannel& c : inputs_)
        BindChannel(c, true, area.get());
    for (AsioChannel& c : outputs_)
        BindChannel(c, false, area.get());
}

void ServiceLink::ClearChannelPointers()
{
    std::lock_guard<os::LocalMutex> period(periodMutex_);
    for (AsioChannel& c : inputs_)
        BindChannel(c, true, nullptr);
    for (AsioChannel& c : outputs_)
        BindChannel(c, false, nullptr);
}

bool ServiceLink::CreateChannels(const std::vector<ChannelRequest>& requests, std::vector<float*>& hostHalves)
{
    // The area is taken under the period lock, as a re-attach rebinds under it: taken before, a
    // re-attach in between would leave the new channels pointing into the old, unmapped area.
    std::lock_guard<os::LocalMutex> period(periodMutex_);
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
    bufferRate_ = sampleRate_;
    rateChanged_ = 0;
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
    std::lock_guard<os::LocalMutex> period(periodMutex_);
    inputMeters_ = 0;
    outputMeters_ = 0;
    inputs_.clear();
    outputs_.clear();
    inputActive_.assign(recordChannels_, 0);
    outputActive_.assign(playbackChannels_, 0);
    std::vector<float>().swap(hostInputs_);
    std::vector<float>().swap(hostOutputs_);
    rateChanged_ = 0;
    ++buffersGeneration_;
}

bool ServiceLink::IsChannelActive(bool input, uint32_t channel) const
{
    std::lock_guard<os::LocalMutex> period(periodMutex_);
    const std::vector<uint8_t>& active = input ? inputActive_ : outputActive_;
    return channel < active.size() && active[channel] != 0;
}

bool ServiceLink::StartStreaming()
{
    std::lock_guard<os::LocalMutex> period(periodMutex_);
    if (state_ != ReadyToStart)
        return false;
    startSwitch_ = switchesFollowed_.load();
    SetAsioState(MediaRunOut);
    streamWanted_ = 1;
    return true;
}

bool ServiceLink::StopStreaming()
{
    std::lock_guard<os::LocalMutex> period(periodMutex_);
    if (state_ != MediaRunOut && state_ != MediaRunning)
        return false;
    SetAsioState(ReadyToStart);
    streamWanted_ = 0;
    return true;
}

void ServiceLink::SamplePosition(int64_t& samples, int64_t& nanoseconds) const
{
    uint64_t switches = 0, time = 0;
    for (;;) {
        const uint32_t seq = positionSeq_.load(std::memory_order_acquire);
        switches = switchesFollowed_.load(std::memory_order_acquire);
        time = switchTimeNs_.load(std::memory_order_acquire);
        if ((seq & 1) == 0 && positionSeq_.load(std::memory_order_acquire) == seq)
            break;
        ::Sleep(0);
    }
    samples = int64_t(switches - mediaStartSwitch_) * int64_t(halfSamples_);
    nanoseconds = int64_t(time);
}

double ServiceLink::MeasuredRate() const
{
    const uint64_t ticks = lastSwitchStamp_ - mediaStartStamp_;
    if (ticks == 0)
        return 0;
    return double(frequency_) * double(switchesFollowed_ - mediaStartSwitch_) * double(halfSamples_) /
           double(ticks);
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
    std::lock_guard<os::LocalMutex> period(periodMutex_);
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
    std::lock_guard<os::LocalMutex> period(periodMutex_);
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
        // Inputs measure the record half as copied for the host (nothing when unbound); outputs
        // what the host produced this period.
        const float* samples = &channels == &inputs_ && !c.shared[half] ? nullptr : c.host[half];
        c.currentPeak = samples ? PeakLevel(samples, bufferHalf_) : 0.0f;
        c.heldPeak = std::max(c.heldPeak, c.currentPeak);
    }
}

// ---- media pumping ----

std::wstring ServiceLink::PumpCounters() const
{
    const uint64_t ticks = deadTimeout_;
    return L"[buffer cycle = " + std::to_wstring(lastSwitch_) + L" / half = " + std::to_wstring(driverHalf_) + L"]" + L"; ASIO state = " +
           AsioStateName(state_) + L"; dead timeout = " + std::to_wstring(ticks) + L" (" + std::to_wstring(os::QpcTicksToMs(ticks)) +
           L" milliseconds)";
}

unsigned ServiceLink::PumpingThreadProc()
{
    Log(L"!!! 'ZarvekAsioDriver' media pumping thread started");
    std::shared_ptr<AsioSharedBuffer> area = Area();
    if (!area)
        return 0;
    lastSwitchStamp_ = os::QpcNow();
    creditStamp_ = lastSwitchStamp_;
    switchCredit_ = int64_t(periodTicks_);
    silenceTicks_ = 0;
    stalled_ = false;
    restarted_ = false;
    for (bool counted = false; !counted && !stopPump_;) {
        AreaLock lock(area->Lock(), kAreaSliceMs);
        counted = lock.Held();
        if (counted) {
            lastSwitch_ = area->GetSwitchCount();
            driverHalf_ = area->GetOwnHalf();
            lastSwitchStamp_ = os::QpcNow();
            // The first attach: until the first start, positions count the area's switches.
            if (switchTimeNs_ == 0)
                PublishPosition(lastSwitch_, SystemTimeNs(lastSwitchStamp_));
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
    bool held = false, quiet = false, revived = false, started = false, deliver = false, latencies = false;
    uint64_t count = 0;
    unsigned half = 0;
    {
        // The period lock first, as everywhere: a host thread that changes channels waits for the
        // copy, never the other way round. Both are held for the header and the copy only.
        std::lock_guard<os::LocalMutex> period(periodMutex_);
        AreaLock lock(area.Lock(), kAreaSliceMs);
        held = lock.Held();
        if (held) {
            count = area.GetSwitchCount();
            half = area.GetOwnHalf();
            const uint64_t now = os::QpcNow();
            if (count < lastSwitch_ && !restarted_) {
                // Only a service that made the area anew counts back: its switches may come at
                // another rate than the host's buffers were made for.
                restarted_ = true;
                restartNotice_ = 1;
            }
            quiet = count == lastSwitch_;
            // (Too soon after the last one: looked at again at the next pass.)
            if (!quiet && TakeSwitchCredit(now)) {
                revived = FollowSwitch(count, half, now);
                const uint32_t delay = area.GetRecordDelay();
                latencies = delay != recordDelay_.exchange(delay) || latenciesChanged_.exchange(0) != 0;
                // The first period after a start is a half that the service began after it:
                // nothing the card heard before the start reaches the host.
                if (state_ == MediaRunOut && half == 0 && switchesFollowed_ >= startSwitch_ + 2) {
                    SetAsioState(MediaRunning);
                    mediaStartSwitch_ = switchesFollowed_.load();
                    mediaStartStamp_ = now;
                    started = true;
                }
                if (state_ == MediaRunning && !rateChanged_ && !restarted_) {
                    // This period's inputs, copied while the service cannot switch.
                    CopyInputs(half);
                    deliver = true;
                }
                // Published last: whoever sees the count sees the state that the switch brought.
                lastSwitch_ = count;
            }
        }
    }
    if (!held || quiet) {
        // No switch (none can be seen while another process keeps the area): the time counts as
        // the service's silence.
        NoteSilence(os::QpcNow());
        if (!held) {
            ::Sleep(1);
            return;
        }
    }
    if (revived)
        Log(L"ASIO service has come to ALIVE");
    if (started)
        Log(L"streaming started: [buffer cycle = " + std::to_wstring(lastSwitch_) + L"]");
    if (latencies) {
        Log(L"Record delay of the service now " + std::to_wstring(recordDelay_.load()) + L" samples");
        host_.HostLatenciesChanged();
    }
    if (deliver)
        RunPeriod(area, half, count);
    if (waited != os::NamedEvent::TimedOut)
        ::Sleep(1);
}

bool ServiceLink::TakeSwitchCredit(uint64_t now)
{
    // A budget of one switch per half-buffer period, refilled with the time that passes (a little
    // faster, for a unit whose clock runs ahead of the PC's) and capped at two periods:
    // a header that another process writes over cannot make periods come faster than the service
    // makes them, while a switch seen a little early is only put off until its time.
    const int64_t period = int64_t(periodTicks_);
    if (period <= 0)
        return true;
    const int64_t elapsed = int64_t(now - creditStamp_);
    creditStamp_ = now;
    switchCredit_ = std::min(switchCredit_ + elapsed + elapsed / 64, 2 * period);
    if (switchCredit_ < period - period / 8)
        return false;
    switchCredit_ -= period;
    return true;
}

namespace {

// The halves a held-up service switches back to back at most as it catches up (its clock catches
// up twenty blocks of 192, four halves, and passes over what is more).
constexpr uint64_t kCatchUpHalves = 4;

}  // namespace

bool ServiceLink::FollowSwitch(uint64_t count, unsigned half, uint64_t now)
{
    // Switches the service made while this thread did not look count, as far as the time allows,
    // and the halves a held-up service makes back to back as it catches up: passed over, they must
    // count, or the host's position would lose a half and place all that follows a half early. A
    // count that went back (a service started anew: followed, not delivered) or leapt further (a
    // header written over) counts as one.
    const uint64_t last = lastSwitch_;
    const uint64_t period = periodTicks_;
    const uint64_t elapsed = now - lastSwitchStamp_;
    uint64_t passed = 1;
    if (period != 0) {
        const uint64_t own = elapsed / period + 1;  // the switches of the time since the last one
        const uint64_t possible = own + kCatchUpHalves + silenceTicks_ / period;
        passed = count > last && count - last <= possible ? count - last : 1;
        // What a silence of more than two halves did not count is kept for the halves it stands
        // for (as much as the service could be silent and still come back); switches counted
        // beyond their own time use it up.
        const uint64_t counted = passed * period;
        if (counted < elapsed && elapsed > 2 * period)
            silenceTicks_ = std::min<uint64_t>(silenceTicks_ + elapsed - counted, deadTimeout_);
        else if (counted > elapsed)
            silenceTicks_ -= std::min(silenceTicks_, counted - elapsed);
    }
    PublishPosition(switchesFollowed_.load(std::memory_order_relaxed) + passed, SystemTimeNs(now));
    lastSwitchStamp_ = now;
    driverHalf_ = half;
    stalled_ = false;
    // True when the service had been given up as dead: said once the locks are free.
    return serviceDead_.exchange(0) == 1;
}

void ServiceLink::PublishPosition(uint64_t switches, uint64_t timeNs)
{
    positionSeq_.fetch_add(1, std::memory_order_acq_rel);
    switchesFollowed_.store(switches, std::memory_order_release);
    switchTimeNs_.store(timeNs, std::memory_order_release);
    positionSeq_.fetch_add(1, std::memory_order_acq_rel);
}

uint64_t ServiceLink::SystemTimeNs(uint64_t now)
{
    // The multimedia timer counts milliseconds (and wraps after 49.7 days); between its ticks the
    // counter places the moment. The estimate is anchored anew whenever it leaves the timer's
    // millisecond, so it follows the timer however the two clocks drift, and it never goes back.
    const uint32_t timer = ::timeGetTime();
    if (timer < timerLast_)
        timerHigh_ += uint64_t(1) << 32;
    timerLast_ = timer;
    const uint64_t floor = (timerHigh_ + timer) * kNsPerMs;
    uint64_t time = timeAnchorTicks_ ? timeAnchorNs_ + uint64_t(MulDiv64(int64_t(now - timeAnchorTicks_), 1000000000,
                                                                         int64_t(frequency_)))
                                     : 0;
    if (timeAnchorTicks_ == 0 || time < floor || time >= floor + kNsPerMs) {
        time = time < floor || timeAnchorTicks_ == 0 ? floor : floor + kNsPerMs - 1;
        timeAnchorNs_ = time;
        timeAnchorTicks_ = now;
    }
    time = std::max(time, lastTimeNs_);
    lastTimeNs_ = time;
    return time;
}

void ServiceLink::NoteSilence(uint64_t now)
{
    const uint64_t silent = now > lastSwitchStamp_ ? now - lastSwitchStamp_ : 0;
    if (!stalled_ && silent > DriverConstants::StallHalfBuffers() * periodTicks_) {
        // A reason to ask the service, not yet to give up on it.
        stalled_ = true;
        stallNotice_ = 1;
    }
    if (serviceDead_ == 0 && silent > deadTimeout_) {
        serviceDead_ = 1;
        Log(L"ASIO service has gone to DEAD state");
    }
}

void ServiceLink::RunPeriod(AsioSharedBuffer& area, unsigned half, uint64_t count)
{
    // The host runs with no lock of the area held: a slow or hung host costs its own periods only.
    std::lock_guard<os::LocalMutex> period(periodMutex_);
    if (state_ != MediaRunning)
        return;  // stopped between the copy and now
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
    // The outputs go in only while the half is still the drivers': once the service has switched
    // again it sends that half, and a late addition would reach the units in pieces.
    AreaLock lock(area.Lock(), kAreaSliceMs);
    if (lock.Held() && area.GetSwitchCount() == count) {
        MixOutputs(half);
        ++completedPeriods_;
    } else {
        ++latePeriods_;
    }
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
        else
            std::fill(c.host[half], c.host[half] + bufferHalf_, 0.0f);
    }
}

}  // namespace vx418com
