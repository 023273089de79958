#pragma once
// The core of the audio card service: the shared audio area, the service end of the command
// mailbox, the attached units, the clock that paces all audio, and the driver sessions.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VxSettings.h"
#include "exproc/asiosharedbuffer.h"
#include "exproc/comsrvproto.h"
#include "foundation/debuglog.h"
#include "foundation/errinfo.h"
#include "foundation/uuid.h"
#include "network/jsonmessages.h"
#include "network/placement.h"
#include "network/rtpmanager.h"
#include "network/sync.h"
#include "network/syncmanager.h"
#include "VxUnit.h"
#include "vx418sessions.h"

namespace vx418srv {

class ServiceBodyAndBrain;

// What the core asks of one attached unit. The service's units are VxUnit objects behind this
// face; keeping the core to it lets the buffer switch and the commands run without a network.
class IBrainUnit
{
public:
    virtual ~IBrainUnit() = default;
    virtual ErrInfo Init(const BrainSettings& settings, const UnitSettings& unit) = 0;
    virtual ErrInfo Start() = 0;
    virtual void RunQuant() = 0;
    virtual void DestroyObjects() = 0;
    // Stereo pairs.
    virtual uint32_t GetInputs() = 0;
    virtual uint32_t GetOutputs() = 0;
    virtual uint32_t GetBodyState() = 0;
    // One block of 192 samples per channel, the block at `at` of the card's clock: 2 x inputs
    // record pointers, 2 x outputs playback ones.
    virtual void ExchangeBlock(const std::vector<float*>& record, const std::vector<float*>& playback,
                               const Network::TakeTime& at) = 0;
    // Blocks of the card's clock passed over without an exchange (a held-up service).
    virtual void SkipBlocks(uint64_t blocks) = 0;
    virtual ErrInfo GetFmFreq(std::vector<int32_t>& freqs) = 0;
    virtual ErrInfo SetFmFreq(const std::vector<int32_t>& freqs) = 0;
    virtual ErrInfo RequestFmQuality() = 0;
    // How much placement its recorded audio showed it needed since the last call.
    virtual Network::StreamNeed TakeNeed() = 0;
    // Blocks from its packets' arrival on time to their take, from the next block on: the card
    // places all its units alike.
    virtual void SetPlacement(uint32_t blocks) = 0;
    // Where its takes fall between its packets beyond the placement, in samples (-1: no stream).
    virtual int32_t GetPhase() = 0;
    // The source of this unit's clock notices to the core.
    virtual const Network::ISyncSource* ClockSource() = 0;
};

// Where the core's objects live; empty texts take the fixed places.
struct ServiceOptions
{
    std::wstring settingsPath;  // default: the executable's full path with ".json" appended
    std::wstring xchgName;      // default: ComSrvProto::Constants::XchgBufferName(globalNames)
    std::wstring asioName;      // default: ComSrvProto::Constants::AsioBufferName(globalNames)
    // Makes unit i; default: a VxUnit of this core.
    std::function<std::shared_ptr<IBrainUnit>(ServiceBodyAndBrain& brain, uint64_t index)> makeUnit;
    // False: the clock is set up and this core registered with it, but it does not tick, so that
    // a caller can drive OnSync itself.
    bool startClock = true;
};

class ServiceBodyAndBrain : public Network::ISyncTarget
{
public:
    ServiceBodyAndBrain(std::shared_ptr<IDebugLog> log, bool globalNames, ServiceOptions options = ServiceOptions());
    virtual ~ServiceBodyAndBrain();
    ServiceBodyAndBrain(const ServiceBodyAndBrain&) = delete;
    ServiceBodyAndBrain& operator=(const ServiceBodyAndBrain&) = delete;

    // The buffer switch (a tick of the clock) or a unit's clock notice.
    void OnSync(Network::ISyncSource* source, int64_t timestamp, uint32_t rate) override;

    ErrInfo SetupStart();
    ErrInfo RunJobQuant();
    ErrInfo StopCleanup();
    void Teardown();

    // Driver commands and the radio-quality road.
    ExProc::MessageResult HandleCommand(const Random::UUID& sender, const ComSrvProto::Com2SrvCmd& request,
                                        ComSrvProto::Srv2ComRsp& response);
    static bool IsKnownClsid(const uint8_t (&clsid)[16]);
    void TracePeer(const Random::UUID& peer, uint64_t session, const std::wstring& text, const uint8_t* clsid);
    void OnUnitRadioQuality(uint64_t unit, const Network::JsonMsgFmQuality& report);
    // Hands the report to the session's driver: true when it is on its way (its driver takes it,
    // or its loss is said in the log). askedAt: counter ticks of the request it answers (0: now);
    // the host waits for it from then on.
    bool NotifyUnitRadioQuality(uint64_t session, uint64_t unit, const Network::JsonMsgFmQuality& report,
                                uint64_t askedAt = 0);

    const BrainSettings& Settings() const { return settings_; }
    uint32_t RecordChannels() const { return recordChannels_; }
    uint32_t PlaybackChannels() const { return playbackChannels_; }
    // The clock, null when not set up: ticks are the calls of OnSync with it as the source.
    Network::ISyncManager* Clock() const { return syncManager_.get(); }
    const SessionTable& Sessions() const { return sessions_; }
    // The placement of the units' audio in force (blocks from arrival on time to take), and
    // whether a host streams: the tick's own, read for the tests.
    int64_t Placement() const { return placementTarget_; }
    bool Holding() const { return holding_; }
    // Shared by this core's units for their search; it lives as long as the core.
    UnitDiscovery& Discovery() { return discovery_; }

private:
    void BuildChannelPointers();
    ErrInfo SetupSteps();
    ExProc::MessageResult Command(const Random::UUID& sender, const ComSrvProto::Com2SrvCmd& request,
                                  ComSrvProto::Srv2ComRsp& response);
    void Write(const std::wstring& line);
    void DeliverNotifications();
    void RepairSharedMemory();
    // Blocks of the clock that passed without a tick: silence in their place, and whole halves
    // switched over, so that the drivers count them.
    void PassOver(uint64_t blocks);
    // The placement's and the units' phase's share of the input latency, as published.
    uint32_t RecordDelay() const;
    // Whether any session's host streams: the placement holds its figure meanwhile.
    void UpdateHolding();

    using BlockTable = std::vector<std::vector<float*>>;  // [block][channel]

    std::shared_ptr<IDebugLog> log_;
    bool globalNames_;
    uint64_t counterFreq_;
    BrainSettings settings_;
    // The settings file was there but refused (its copy and the reason are in the log), and
    // whether it was a list without units: otherwise "no units" would send the user the wrong way.
    bool settingsRefused_ = false;
    bool fileListedNoUnits_ = false;
    uint32_t blockSamples_ = 192;
    uint32_t blocksPerHalf_ = 5;
    uint32_t recordChannels_ = 2;
    uint32_t playbackChannels_ = 2;
    std::unique_ptr<Network::ISyncManager> syncManager_;
    // Before the units: they leave it when they go.
    UnitDiscovery discovery_;
    std::vector<std::shared_ptr<IBrainUnit>> units_;
    std::unique_ptr<AsioSharedBuffer> area_;
    std::atomic<bool> stopping_{false};
    std::unique_ptr<AsioSrv2ComXchange> mailbox_;
    SessionTable sessions_;
    uint64_t startTime_ = 0;
    uint32_t blockIndex_ = 0;
    uint32_t halfSamples_ = 960;
    uint32_t blockBytes_ = 768;
    uint32_t halfBytesPerChannel_ = 3840;
    // Counter ticks at which the silent sessions are looked at next.
    uint64_t nextDeadCheck_ = 0;
    uint64_t lastPassStart_ = 0;
    std::mutex pendingMutex_;
    // Unit index -> the sessions that asked, each with its driver's id: every asker gets the next
    // report, and a slot freed and taken by another driver meanwhile gets nothing. One entry per
    // session at most, so a unit's list never outgrows the session table.
    struct PendingQuality
    {
        uint64_t session;
        Random::UUID asker;
        uint64_t askedAt;  // counter ticks
    };
    bool StillAsking(uint64_t session, const Random::UUID& asker) const;
    std::map<uint64_t, std::vector<PendingQuality>> pending_;
    // Reports on their way to the drivers that asked, one per session and unit, oldest first. The
    // main loop is the only server of the drivers' requests: waiting for the slot, or for a
    // driver's answer, while it holds one of them would be waiting for itself. So a note is posted
    // only when the slot is free, between the loop's passes, and posted for an answer that a later
    // pass collects: a note that its driver did not take in one request time-out is withdrawn (the
    // slot serves the other drivers meanwhile) and posted again, until the host's wait for it is
    // over; then it is given up, and the log says so.
    struct Note
    {
        uint64_t session, unit;
        Random::UUID target;
        uint64_t queuedAt, giveUpAt;  // counter ticks
        uint64_t nextPostAt;          // not before: the other drivers' turn after a post not taken
        uint64_t postedAt;            // of the post in the slot
        uint64_t messageId;           // of the post in the slot; 0: none there
        uint32_t posts;
        bool newer;                   // a newer report came while the post in the slot holds an older one
        ComSrvProto::Srv2ComCmd cmd;
    };
    std::deque<Note> outbox_;
    void SayReplaced(const Note& note);
    uint64_t nextRepairCheck_ = 0;
    // The tick's own: where the clock was, and the placement of the units' audio.
    int64_t lastBlock_ = -1;
    Network::PlacementTuner placement_;
    std::atomic<int64_t> placementTarget_{0};
    std::atomic<bool> holding_{false};
    // The phase part of the figure (samples): the oldest unit's, held with the placement while a
    // host streams.
    uint32_t figurePhase_ = 0;
    // The record delay of the half being filled, as it stood at its first block: the figure of
    // the audio that half begins with.
    uint32_t halfRecordDelay_ = 0;
    std::vector<float*> recordScratch_, playbackScratch_;
    BlockTable recordTable_[2], playbackTable_[2];
    // Stand-ins for channels that a unit claims beyond the area's count: the tick never hands a
    // unit a pointer outside the area.
    std::vector<float> spareRecord_, sparePlayback_;

    ServiceOptions options_;
};

}  // namespace vx418srv
