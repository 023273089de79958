#pragma once
// The driver's side of the audio card service: attaching to the service's shared audio area and
// mailbox, the requests a driver sends, keep-alive and re-attach (exchange thread, servicelink.cpp),
// and turning the service's half switches into host periods with level meters (media pumping
// thread, mediapump.cpp).
//
// The COM object owns one link and supplies the host end through ILinkHost; everything here is
// free of COM and of the host interface's records, so the attachment runs in tests on its own.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exproc/asiosharedbuffer.h"
#include "exproc/comsrvproto.h"
#include "foundation/environment.h"
#include "foundation/errinfo.h"
#include "foundation/localmutex.h"
#include "foundation/thread.h"
#include "foundation/uuid.h"

namespace vx418com {

struct DriverConstants
{
    static const wchar_t* DeviceName() { return L"Zarvek ASIO Sound Card"; }
    // The constructor's wait while no service exists. Once the service's objects are found, its
    // answers are waited for up to the dead time-out: a service that is busy for a moment (a
    // loaded machine, a paused process) is not a missing one.
    static uint32_t ConstructorWaitMs() { return 300; }
    // The longest the constructor waits for an attach that keeps progressing (each description the
    // service answers renews its wait): a card of many units is described one request at a time.
    static uint32_t ConstructorWaitCapMs() { return 5000; }
    static uint32_t KeepAlivePeriodMs() { return 100; }
    // The pause before a keep-alive is asked again after one that got no answer in time: the
    // mailbox's one slot serves every host and the service, and a busy service needs the time.
    static uint32_t KeepAliveRetryMs() { return 50; }
    static uint32_t RequestTimeoutMs() { return 30; }
    // How often the attach asks a request whose answer did not come in time (a busy machine, the
    // slot taken by other hosts' traffic) before it gives the attach up.
    static uint32_t AttachRequestAttempts() { return 4; }
    static uint32_t RadioQualityWaitMs() { return vx418srv::ComSrvProto::Constants::RadioQualityWaitMs(); }
    // A service counts as gone only after this long without a switch, or without an answer to a
    // keep-alive (or at least this many half-buffer periods, for a slow one); the service keeps a
    // silent session longer than that.
    static uint32_t DeadTimeoutMs() { return vx418srv::ComSrvProto::Constants::DeadTimeoutMs(); }
    static uint32_t DeadTimeoutHalfBuffers() { return vx418srv::ComSrvProto::Constants::DeadTimeoutHalfBuffers(); }
    // The sample rates the driver takes from the service: those its settings allow. Any other
    // value comes from a broken service and would make a stream of absurd periods.
    static uint32_t MinSampleRate() { return 8000; }
    static uint32_t MaxSampleRate() { return 192000; }
    // No switch for this many half-buffer periods makes the exchange thread ask the service at once
    // whether it is still there, instead of waiting for the next keep-alive.
    static uint32_t StallHalfBuffers() { return 5; }
    // More units than any card has: the count comes from the other process and sizes a table
    // and one request per unit, so a broken service must not make it huge.
    static uint32_t MaxUnits() { return 1024; }
};

enum AsioState : uint32_t
{
    Loaded = 1,
    Initialized = 2,
    ReadyToStart = 3,
    MediaRunOut = 4,
    MediaRunning = 5,
};
const wchar_t* AsioStateName(uint32_t state);

// Base names of the shared objects. The defaults are the service's fixed names; tests use names
// of their own so that parallel runs never meet.
struct ServiceObjectNames
{
    std::wstring area;     // session-local; the global one is "Global\" + this
    std::wstring mailbox;
    static ServiceObjectNames Defaults();
};

// One channel the host asked for. Shared halves point into the area (null while detached or when
// the service's geometry no longer fits the channel); host halves into the driver's storage.
struct AsioChannel
{
    uint32_t channel = 0;
    float* shared[2] = {nullptr, nullptr};
    float* host[2] = {nullptr, nullptr};
    float heldPeak = 0;
    float currentPeak = 0;
};

#pragma pack(push, 1)
struct UnitInfo
{
    vx418srv::ComSrvProto::UnitDescription description;
    vx418srv::ComSrvProto::RadioQuality quality[vx418srv::ComSrvProto::MaxFreqs];
    uint8_t qualityArrived;
};
#pragma pack(pop)
static_assert(sizeof(UnitInfo) == 268 + 256 + 1, "UnitInfo");

// What the link needs from the host end. Called on the pumping thread (HostPeriod) and on the
// exchange thread (HostReset); neither is called after the link's destructor has begun.
class ILinkHost
{
public:
    // The host's buffer-switch callback for the driver's half; may throw.
    virtual void HostPeriod(unsigned half) = 0;
    // Asks the host to reset the driver; true when it agreed.
    virtual bool HostReset() = 0;
    // Tells the host that the latencies changed (the service's record delay).
    virtual void HostLatenciesChanged() = 0;

protected:
    ~ILinkHost() = default;
};

class ServiceLink
{
public:
    ServiceLink(ILinkHost& host, const GUID& classId, ServiceObjectNames names);
    // Stops the exchange thread, then the pumping thread, and detaches.
    ~ServiceLink();
    ServiceLink(const ServiceLink&) = delete;
    ServiceLink& operator=(const ServiceLink&) = delete;

    uint64_t Frequency() const { return frequency_; }
    // Starts the exchange thread and waits, within one time budget, for it to run and for the
    // service to be accessed; every unit description the service answers, and the attach's end,
    // renew the budget, up to the cap. False when the counter does not work (nothing started).
    bool Start();
    // Ends the exchange and the pumping thread (idempotent): afterwards the host end is never
    // called again. The owner calls it while the link is still reachable from the host end.
    void Stop();
    // Asks both threads to end without waiting for them (for a caller on one of them).
    void RequestStop();
    // True on the exchange or the pumping thread.
    bool IsOwnThread() const;
    bool IsServiceAccessed() const;
    bool IsAttached() const { return attached_ != 0; }
    bool IsServiceDead() const { return serviceDead_ != 0; }

    // Driver state.
    uint32_t State() const { return state_; }
    // False when the state is already new.
    bool SetAsioState(uint32_t newState);

    // Last error.
    void SetLastError(const std::wstring& text);
    void ClearLastError();
    std::wstring LastErrorText() const;
    std::wstring LastErrorString() const;
    bool HasLastError() const;

    // Service geometry from QueryAudio.
    uint32_t SampleRate() const { return sampleRate_; }
    uint32_t HalfBufferSamples() const { return halfSamples_; }
    // Samples that recorded audio waits in the service beyond its half, as the last switch said.
    uint32_t RecordDelaySamples() const { return recordDelay_; }
    uint32_t RecordChannels() const { return recordChannels_; }
    uint32_t PlaybackChannels() const { return playbackChannels_; }
    uint32_t NumUnits() const { return numUnits_; }
    uint32_t Session() const { return session_; }
    Random::UUID ServiceId() const;

    // Switch following. The area's count as last seen, and the driver's own count of switches
    // followed (never back, also across a re-attach to a service that started counting anew).
    uint64_t LastSwitchCount() const { return lastSwitch_; }
    uint64_t SwitchesFollowed() const { return switchesFollowed_; }
    uint64_t MediaStartSwitchCount() const { return mediaStartSwitch_; }
    // Samples since media start, and the system time (nanoseconds on the multimedia timer's base)
    // at which the latest switch was seen: the moment that position was valid.
    void SamplePosition(int64_t& samples, int64_t& nanoseconds) const;
    // Periods whose outputs reached the area, and periods whose outputs came too late (the service
    // had switched again, or the area stayed locked) and were dropped.
    uint64_t CompletedPeriods() const { return completedPeriods_; }
    uint64_t LatePeriods() const { return latePeriods_; }
    // The service came back at another sample rate than the host's buffers were made for: no
    // period is delivered until the host makes its buffers again.
    bool RateChanged() const { return rateChanged_ != 0; }
    // True (once) when the pumping thread saw no switch for a while: the service is to be asked.
    bool TakeStallNotice() { return stallNotice_.exchange(0) != 0; }
    // True (once) when the area's switch count went back: another service has written the header
    // anew (its rate unknown), so the session is attached anew before any period is delivered.
    bool TakeRestartNotice() { return restartNotice_.exchange(0) != 0; }
    // Sample rate measured over the switches since media start (0 without a tick).
    double MeasuredRate() const;

    // Requests to the service; false for a unit at or above the number of units, a refusal or no
    // answer within the request time-out. result, when given, receives the mailbox's result
    // (Rejected: the service refused, for a keep-alive: it closed the session; TimedOut: no
    // answer in time).
    bool SendConnect(ExProc::MessageResult* result = nullptr);
    // sayFailure: a failure writes its line (the exchange thread says only the first of a run).
    bool SendKeepAlive(ExProc::MessageResult* result = nullptr, bool sayFailure = true);
    bool SendQueryAudio(ExProc::MessageResult* result = nullptr);
    bool SendQueryUnitDescription(uint32_t unit, vx418srv::ComSrvProto::UnitDescription& out,
                                  ExProc::MessageResult* result = nullptr);
    bool SendQueryUnitRadioFreqs(uint32_t unit, uint32_t* frequencies);
    bool SendRelease();
    bool SendSetUnitRadioFreqs(uint32_t unit, const uint32_t* frequencies);
    // True only when the service took the request to the unit.
    bool SendQueryUnitRadioQuality(uint32_t unit, ExProc::MessageResult* result = nullptr);
    // Asks the unit's radio quality and waits up to waitMs for the service's report. The calling
    // thread takes the service's notes meanwhile too: on a busy machine the exchange thread may be
    // held up past a note's stay in the slot. A request whose answer did not come in time is asked
    // again within the wait (the service may not have had it; if it had, one report answers both).
    // Refused: the service refused the request, or none got through; Missed: no report in time.
    enum class QualityWait { Arrived, Refused, Missed };
    QualityWait AskRadioQuality(uint32_t unit, uint32_t waitMs);
    // Tells the service whether the host streams; the answer's record delay is the one the
    // stream keeps, taken when the service knows the request.
    bool SendStreamState(bool streaming, ExProc::MessageResult* result = nullptr);

    // Units. Copies so that host threads never hold an entry the exchange thread replaces.
    size_t UnitCount() const;
    bool GetUnit(uint32_t unit, UnitInfo& out) const;
    // Stores a fresh description into the unit's entry (when the entry still exists).
    void StoreUnitDescription(uint32_t unit, const vx418srv::ComSrvProto::UnitDescription& d);
    void ClearQualityArrived(uint32_t unit);

    // Radio-quality notes the service has handed to this driver.
    uint64_t NotesTaken() const { return notesTaken_; }

    // The mailbox's handler of service commands.
    ExProc::MessageResult OnServiceCommand(const Random::UUID& sender, const vx418srv::ComSrvProto::Srv2ComCmd& cmd,
                                           vx418srv::ComSrvProto::Com2SrvRsp& rsp);

    // Channels. The host buffers of each created channel in request order: inputs and outputs
    // as asked, two halves each. Refuses (false) when the area is gone.
    struct ChannelRequest
    {
        bool input;
        uint32_t channel;
    };
    bool CreateChannels(const std::vector<ChannelRequest>& requests, std::vector<float*>& hostHalves);
    void DisposeChannels();
    bool IsChannelActive(bool input, uint32_t channel) const;
    // Stops streaming (state ReadyToStart) with no period in progress; false when not streaming.
    bool StopStreaming();
    // Starts streaming; false when not ReadyToStart.
    bool StartStreaming();
    // Any state change that must not overlap a period.
    bool SetStateExclusive(uint32_t newState);
    // Runs f with no period in progress (and none beginning).
    template <typename F>
    void Exclusive(F f)
    {
        std::lock_guard<os::LocalMutex> period(periodMutex_);
        f();
    }

    // Meters.
    void EnableMeters(bool input, bool on);
    bool MetersEnabled(bool input) const { return input ? inputMeters_ != 0 : outputMeters_ != 0; }
    // False with the meters off (levels untouched); else one dB value per channel in creation order.
    bool ReadLevels(bool input, float* levels);
    static float PeakLevel(const float* samples, size_t count);

private:
    unsigned ExchangeThreadProc();
    unsigned PumpingThreadProc();
    bool AttachService(std::wstring& failure);
    void DetachService();
    bool ReadUnitDescriptions();
    // Sends a request of the attach, and asks it again while its answer does not come in time.
    template <typename F>
    bool AskInAttach(F send);
    void StartPumpingThread();
    void StopPumpingThread();
    void RebindChannelPointers();
    void ClearChannelPointers();
    void ResetChannelFlags();
    void ComputeDeadTimeout();
    void PumpPass(AsioSharedBuffer& area);
    // Marks the service dead when no switch has come for the dead time-out (once per outage).
    void NoteSilence(uint64_t now);
    // False for a switch that comes sooner after the ones before than the service can switch.
    bool TakeSwitchCredit(uint64_t now);
    // Counts a switch in, with the system time at which it was seen.
    // True when the switch brings back a service given up as dead.
    bool FollowSwitch(uint64_t count, unsigned half, uint64_t now);
    // Publishes the position and its stamp as one (readers retry while the sequence is odd).
    void PublishPosition(uint64_t switches, uint64_t timeNs);
    // The multimedia timer's time in nanoseconds, refined between its ticks by the counter.
    uint64_t SystemTimeNs(uint64_t now);
    void RunPeriod(AsioSharedBuffer& area, unsigned half, uint64_t count);
    void MixOutputs(unsigned half);
    void CopyInputs(unsigned half);
    void UpdateMeters(std::vector<AsioChannel>& channels, unsigned half);
    void BindChannel(AsioChannel& c, bool input, AsioSharedBuffer* area);
    void Log(const std::wstring& line);
    void LogNarrow(const char* line);
    std::wstring PumpCounters() const;

    ExProc::MessageResult Request(uint32_t code, const void* data, uint32_t length, void* reply,
                                  uint32_t replyLength, bool toNullTarget = false);
    std::shared_ptr<vx418com::AsioCom2SrvXchange> Mailbox() const;
    std::shared_ptr<AsioSharedBuffer> Area() const;

    ILinkHost& host_;
    const GUID classId_;
    const ServiceObjectNames names_;
    const uint64_t frequency_;
    std::atomic<uint32_t> state_{Loaded};

    mutable os::LocalMutex errorMutex_;
    ErrInfo lastError_;

    EnvironmentRef environment_;
    std::shared_ptr<IDebugLog> log_;

    std::atomic<bool> stopExchange_{false}, stopPump_{false};
    os::MyThreadCb pumpThread_, exchangeThread_;

    // Switch following.
    std::atomic<uint64_t> lastSwitch_{0}, mediaStartSwitch_{0}, deadTimeout_{0}, lastSwitchStamp_{0},
        mediaStartStamp_{0}, startSwitch_{0}, periodTicks_{0};
    std::atomic<uint32_t> driverHalf_{0};
    std::atomic<uint8_t> attached_{0}, serviceDead_{1}, logHostException_{1}, stallNotice_{0}, restartNotice_{0};
    // The service's objects were found by an attach: the constructor waits for its answers.
    std::atomic<uint8_t> serviceFound_{0};
    // Position and its time stamp, written together by the pumping thread: an odd sequence number
    // means a write is in progress.
    std::atomic<uint32_t> positionSeq_{0};
    std::atomic<uint64_t> switchesFollowed_{0}, switchTimeNs_{0};
    std::atomic<uint64_t> completedPeriods_{0}, latePeriods_{0};
    // Pumping thread only (one at a time): the switch budget and the system time's anchor, kept
    // across re-attaches so that stamps never go back.
    int64_t switchCredit_ = 0;
    uint64_t creditStamp_ = 0;
    // The time of the service's silences that no switch has counted yet (pumping thread): a held-up
    // service's halves passed over may come in steps, or after a first late switch, and count
    // against the hold-up they stand for.
    uint64_t silenceTicks_ = 0;
    bool stalled_ = false;  // the silence has made its keep-alive notice
    bool restarted_ = false;  // the switch count went back: no period until attached anew
    uint64_t timeAnchorNs_ = 0, timeAnchorTicks_ = 0, lastTimeNs_ = 0, timerHigh_ = 0;
    uint32_t timerLast_ = 0;
    // Steps of the attach that the service answered (each unit description, the attach done),
    // for the constructor's wait.
    std::atomic<uint32_t> attachProgress_{0};

    // Attachment: replaced by the exchange thread; host threads use a copy of the pointers.
    mutable os::LocalMutex linkMutex_;
    std::shared_ptr<AsioSharedBuffer> area_;
    std::shared_ptr<vx418com::AsioCom2SrvXchange> mailbox_;
    Random::UUID serviceId_;
    std::atomic<uint32_t> session_{0xFFFFFFFF};
    std::atomic<uint32_t> sampleRate_{0}, halfSamples_{0}, recordChannels_{0}, playbackChannels_{0}, numUnits_{0};
    std::atomic<uint32_t> refusedRate_{0};  // the last rate refused, said once
    std::atomic<uint32_t> recordDelay_{0};
    std::atomic<uint8_t> attachedOnce_{0};
    std::atomic<uint8_t> latenciesChanged_{0};  // found at an attach, for the pumping thread to tell
    // Whether the host streams, and what the service was last told of it: the service holds the
    // latency a streaming host was told.
    std::atomic<uint8_t> streamWanted_{0};
    std::atomic<uint8_t> streamTold_{0};

    std::atomic<uint64_t> notesTaken_{0};

    // Units: resized by the exchange thread on attach, read and written by host threads.
    mutable os::LocalMutex unitsMutex_;
    std::vector<UnitInfo> units_;

    // Channels, host storage and peaks; a period holds periodMutex_ throughout, and so does every
    // change of them, so a period never sees storage that is being replaced. Recursive: a host
    // may stop from inside its own callback.
    mutable os::LocalMutex periodMutex_;
    std::vector<uint8_t> inputActive_, outputActive_;
    std::vector<AsioChannel> inputs_, outputs_;
    std::vector<float> hostInputs_, hostOutputs_;
    uint32_t bufferHalf_ = 0;       // half-buffer samples of the host storage
    uint32_t bufferRate_ = 0;       // the sample rate the host storage was made for
    std::atomic<uint8_t> rateChanged_{0};
    uint64_t buffersGeneration_ = 0;
    std::atomic<uint8_t> inputMeters_{0}, outputMeters_{0};
};

}  // namespace vx418com
