#pragma once
// The service's side of one configured unit on the network: finds it, sets it up, watches its
// audio stream and exchanges one block of audio with it per clock tick.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "VxSettings.h"
#include "foundation/concurrent_queue.h"
#include "foundation/debuglog.h"
#include "foundation/errinfo.h"
#include "network/ipaddr.h"
#include "network/jsonmessages.h"
#include "network/jsonudpconnect.h"
#include "network/jsonudpmanager.h"
#include "network/netmanager.h"
#include "network/rtpaudiomanager.h"
#include "network/rtpmanager.h"
#include "network/sync.h"

namespace vx418srv {

// What a unit reports back to the service core besides its clock notices (which go to the core
// as an ISyncTarget): the core, or whatever holds the unit for it, passes the reports on to the
// driver that asked. Tests put a recorder in its place.
class IUnitBrain
{
public:
    // On the main loop thread, from the unit's quantum.
    virtual void OnUnitRadioQuality(uint64_t unitIndex, const Network::JsonMsgFmQuality& report) = 0;

protected:
    ~IUnitBrain() = default;
};

enum BodyState : uint32_t
{
    BodyStateDisconnected = 0,
    BodyStateWaitingDevInfo = 1,
    BodyStateConnected = 2,
};

const wchar_t* BodyStateName(uint32_t state);

class VxUnit;

// What the units of one service core share for finding their units on the network: whose turn it
// is to search, and which of them waits for which unit id. Every unit on the network answers every
// search, to the socket that searched: an answer that reaches one unit's socket on behalf of
// another unit of the same core is handed to that one, so that one search can find every unit and
// the others need not search too. The core owns it, and it ends with the core.
class UnitDiscovery
{
public:
    // True when a unit may search now; the next search then waits its spacing.
    bool TakeSearchTurn(int64_t now);
    void Add(const std::wstring& id, VxUnit* unit);
    void Remove(VxUnit* unit);
    // Queued with the unit of that id, as if its own socket had received it. Under the lock, so a
    // unit on its way out is either still there or no longer found.
    void Forward(const std::wstring& id, const std::shared_ptr<Network::JsonMsg>& message, const Network::IpAddr& from);

private:
    std::mutex mutex_;
    bool searched_ = false;
    int64_t nextSearchTime_ = 0;  // 100-ns units, valid once searched_
    std::multimap<std::wstring, VxUnit*> units_;
};

struct BrainEvent
{
    virtual ~BrainEvent() = default;
};

struct BrainEventMsgReceived : BrainEvent
{
    Network::IJsonUdpManager* manager = nullptr;
    std::shared_ptr<Network::JsonMsg> message;
    Network::IpAddr from;
};

// The unit acknowledged a message that the control connection delivered.
struct BrainEventMsgSent : BrainEvent
{
    std::shared_ptr<Network::JsonMsg> message;
};

// The control connection gave a message to the unit up: no acknowledgement came after its repeats.
// Everything queued for the unit behind it went with it.
struct BrainEventGivenUp : BrainEvent
{
};

class VxUnit : public Network::ISyncTarget, public Network::ISyncSource, public Network::IJsonUdpReceiver
{
public:
    // Samples per channel moved by one ExchangeBlock.
    static constexpr unsigned kBlockSamples = 192;
    // A state waits this long (100-ns units) for "dev_info" or for audio.
    static constexpr int64_t kTimeout100ns = 50000000;
    // The searches of the units of one core go out at least this far apart. Every unit on the
    // network answers every search, so the units of a large card searching all at once would
    // bring units x units answers in one burst: more than the units and the service take in
    // before the searches time out, and the searches that follow bring the same burst again.
    static constexpr int64_t kSearchSpacing100ns = 5000000;
    // Received messages waiting for the main loop beyond this many are dropped: a flood from the
    // network must not grow memory while the main loop is held up.
    static constexpr size_t kMaxQueuedEvents = 1024;
    // Messages dropped so are counted, and the count said at most this often (100-ns units): a
    // flood must neither pass unseen nor flood the log.
    static constexpr int64_t kDropReportSpacing100ns = 10000000;
    // A set-up message that the connection gave up goes out again after this pause (100-ns
    // units), doubled at each give-up up to the longest: a unit whose answers come late is busy,
    // and every unit of a large card repeating its set-up at full pace would keep it so.
    static constexpr int64_t kFirstSetUpPause100ns = 2500000;
    static constexpr int64_t kLongestSetUpPause100ns = 20000000;

    VxUnit(IUnitBrain* brain, uint64_t index);
    // Network::ISyncTarget slot 1.
    virtual ~VxUnit();
    VxUnit(const VxUnit&) = delete;
    VxUnit& operator=(const VxUnit&) = delete;

    // Network::ISyncTarget
    void OnSync(Network::ISyncSource* source, int64_t timestamp, uint32_t rate) override;
    // Network::ISyncSource
    void AddTarget(Network::ISyncTarget* target) override;
    ErrInfo DelTarget(Network::ISyncTarget* target) override;
    // Network::IJsonUdpReceiver
    void OnMsgSent(Network::IJsonUdpManager* manager, std::shared_ptr<Network::JsonMsg> message) override;
    void OnMsgReceived(Network::IJsonUdpManager* manager, std::shared_ptr<Network::JsonMsg> message,
                       const Network::IpAddr& sender) override;
    void OnError(Network::IJsonUdpManager* manager, ErrInfo error) override;

    // brain receives the unit's clock notices (the service core); the units that share a discovery
    // take turns to search and find each other's answers. Without one the unit searches alone.
    ErrInfo Init(const BrainSettings& brainSettings, const UnitSettings& unitSettings, Network::ISyncTarget* brain,
                 UnitDiscovery* discovery = nullptr);
    ErrInfo Start();
    // The main loop's turn: queued events, then the timers. Always a success.
    ErrInfo RunQuant();
    // The block at `at` of the card's clock. record: 2 x inputs pointers, playback: 2 x outputs
    // pointers, each to kBlockSamples floats.
    void ExchangeBlock(const std::vector<float*>& record, const std::vector<float*>& playback,
                       const Network::TakeTime& at);
    // Blocks of the card's clock passed over (a held-up service): its playback stream moves on
    // by as much, so that what follows plays in its place.
    void SkipBlocks(uint64_t blocks);
    // How much placement its audio showed it needed since the last call.
    Network::StreamNeed TakeNeed();
    // Blocks from its packets' arrival on time to their take, from the next block on: the card
    // places every unit alike, so that all its inputs are told one latency and stay in time.
    void SetPlacement(uint32_t blocks);
    // Where its takes fall between its packets beyond the placement, in samples; -1 while it
    // has no stream.
    int32_t GetPhase() const;
    // The placement of audio that arrives in time: blocks at least from its arrival to its take.
    static constexpr uint32_t kBasePlacement = 5;

    uint32_t GetInputs() const { return unitSettings.GetInputs(); }
    uint32_t GetOutputs() const { return unitSettings.GetOutputs(); }
    uint32_t GetBodyState() const { return bodyState.load(); }
    uint64_t GetIndex() const { return index; }
    const UnitSettings& GetUnitSettings() const { return unitSettings; }
    const std::wstring& GetStateFilePath() const { return stateFilePath; }

    ErrInfo GetFmFreq(std::vector<int32_t>& freq);
    ErrInfo SetFmFreq(const std::vector<int32_t>& freq);
    ErrInfo RequestFmQuality();

    ErrInfo ConnectUnit(const Network::JsonMsgDevInfo& devInfo, const Network::IpAddr& from);
    ErrInfo DisconnectUnit();

    // Stops the audio and releases the network objects; safe to call more than once.
    void DestroyObjects();

    // The time source of the timers and of the RTP watch (100-ns units), for tests that must not
    // wait out the time-outs; called on the main loop and the RTP threads.
    using Clock = int64_t (*)();
    void SetClock(Clock now) { clock = now; }
    // The counter (os::QpcCounter's) on which its audio's arrivals are placed, for tests that play
    // a stream in made-up time; after Init.
    void SetAudioClock(std::function<uint64_t()> now);
    // How Init makes the control connection (the caller owns the result); tests put a stand-in
    // around the real one. None: the network library's.
    using ConnectionMaker = std::function<Network::IJsonUdpConnect*(const std::wstring& name, Network::INetManager* net)>;
    void SetConnectionMaker(ConnectionMaker make) { makeConnection = std::move(make); }

private:
    // The receive window, from the most input latency the settings let its audio reach.
    void SetPlacementLimits(const BrainSettings& settings);
    void HandleEvent(const std::shared_ptr<BrainEvent>& event);
    void OnDevInfo(const Network::JsonMsgDevInfo& devInfo, const Network::IpAddr& from);
    void RunTimers();
    void SetBodyState(uint32_t state);
    bool IsFmUnit() const;
    void Log(const std::wstring& line);
    // The connection's answer: a message it refuses (too many waiting) fails here.
    ErrInfo SendToUnit(std::shared_ptr<Network::JsonMsg> message);
    ErrInfo SendFmFreq();
    // A set-up message sent: the unit is connected only once it is acknowledged; given up by the
    // connection, it is sent again until it is, while the unit shows signs of life.
    ErrInfo SendSetUp(std::shared_ptr<Network::JsonMsg> message);
    void OnMsgAcknowledged(const std::shared_ptr<Network::JsonMsg>& message);
    void OnMsgGivenUp();
    // The main loop's turn for the set-up messages waiting: sends again what was given up, and lets
    // the unit go when its set-up has waited too long. False when the unit was let go.
    bool RunSetUp(int64_t now);
    // "set_fm_freq" with the stored list; null when there is nothing to tune.
    std::shared_ptr<Network::JsonMsg> FmFreqMessage() const;

    IUnitBrain* const brain;
    const uint64_t index;
    Network::JsonUdpManagerParams connParams;
    std::unique_ptr<Network::RtpManagerInfo> rtpParams;
    // Null until Init and after DestroyObjects, which releases them in a fixed order.
    std::unique_ptr<Network::INetManager> controlNet;
    std::unique_ptr<Network::IJsonUdpConnect> connection;
    std::unique_ptr<Network::INetManager> rtpNet;
    std::unique_ptr<Network::IRtpAudioManager> rtpAudio;
    BrainSettings brainSettings;
    UnitSettings unitSettings;
    std::wstring stateFilePath;
    UnitState unitState{unitSettings};
    std::atomic<uint32_t> bodyState{BodyStateDisconnected};
    int64_t stateEntryTime = 0;
    // Set-up messages sent and not acknowledged yet, oldest first (the connection sends them in
    // that order); the unit's last sign of life while they wait (its answer, an acknowledgement);
    // whether the unit, found, waits for its set-up to be acknowledged before it counts as
    // connected; whether the connection gave them up since they were last sent, and when they go
    // out again, after a pause that doubles each time; whether that was said. The main loop
    // thread's alone.
    std::deque<std::shared_ptr<Network::JsonMsg>> unacknowledged;
    int64_t setUpAlive = 0;
    bool settingUp = false;
    bool setUpGivenUp = false;
    int64_t setUpResendAt = 0;
    int64_t setUpPause = 0;
    bool setUpRepeatSaid = false;
    // Shared with the other units of the core; none: no turns.
    UnitDiscovery* discovery = nullptr;
    std::atomic<int64_t> lastRtpTime{0};
    // The audio manager as the source of its clock notices, read on the RTP thread.
    std::atomic<Network::ISyncSource*> ownSource{nullptr};
    // Says the received messages dropped since the last time it said so: when there are any and
    // the spacing has passed since then, or always (the unit goes). On the main loop thread.
    void SayDroppedMessages(bool always);

    ConcurrentQueue<std::shared_ptr<BrainEvent>> events;
    std::atomic<size_t> queuedEvents{0};
    // Received messages dropped and not said yet (counted on the connection's thread); when the
    // count may be said next.
    std::atomic<uint64_t> droppedUnsaid{0};
    int64_t nextDropReport = 0;
    Network::SyncTargetSet targets;
    std::shared_ptr<IDebugLog> log;
    std::atomic<Clock> clock;
    ConnectionMaker makeConnection;
};

}  // namespace vx418srv
