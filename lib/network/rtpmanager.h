#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <climits>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/debuglog.h"
#include "foundation/errinfo.h"
#include "foundation/statmutex.h"
#include "network/ipaddr.h"
#include "network/netmanager.h"
#include "network/placement.h"
#include "network/rtppacket.h"
#include "network/rtpsendpool.h"
#include "network/rtpstats.h"
#include "network/sockets.h"
#include "network/sync.h"

// The audio streams of one unit: receive channels feeding jitter buffers on one common
// sequence-number line, and send channels stamped with one common sequence number and timestamp.
namespace Network {

class RtpRecvChan;

struct RtpSendChanInfo
{
    IpAddr addr;               // unset: the channel does not send yet
    uint32_t payloadType = 100;
};

struct RtpManagerInfo
{
    uint32_t SampleFreq = 0;
    uint32_t PacketSmplSize = 0;
    uint32_t JitterBufSize = 9;
    uint32_t ResyncDelay = 5;
    // How far behind the newest packet the play position may be placed at most, after senders
    // held up longer than ResyncDelay blocks; 0 keeps it at ResyncDelay. At least ResyncDelay and
    // below JitterBufSize. A raised placement comes back down after PlacementQuietSeconds in which
    // the stream did not need it.
    uint32_t MaxResyncDelay = 0;
    uint32_t PlacementQuietSeconds = 30;
    std::vector<IpAddr> RecvAddrs;
    std::vector<RtpSendChanInfo> SendChans;

    ErrInfo IsValid() const;
};

// Jitter buffers are allocated from this setting, which comes from a settings file: a window far
// beyond any real network's jitter is refused rather than allocated.
constexpr uint32_t kMaxJitterBufSize = 1024;

// Whose packets a receive channel takes: anyone's (the default), only those of one sender's
// address, or none.
struct RtpSource
{
    enum Kind
    {
        Anyone,
        Host,
        Nobody
    } kind = Anyone;
    uint32_t hostAddress = 0;  // Host: the sender's IPv4 address, host order

    static RtpSource From(const IpAddr& sender) { return RtpSource{Host, sender.HostAddress()}; }
    static RtpSource None() { return RtpSource{Nobody, 0}; }
};

class IRtpReceiver
{
public:
    virtual void OnRtpPacket(RtpRecvChan* channel, const RtpPacket& packet) = 0;

protected:
    ~IRtpReceiver() = default;
};

struct RtpRecvChanInfo
{
    IpAddr localAddr;
    IRtpReceiver* receiver = nullptr;
    uint32_t bufLen = 9;
    RtpSource source;  // whose packets it takes from its start
};

class IRtpSendHook
{
public:
    // True sends the packet as usual; false sends what was put into replacement instead.
    virtual bool OnSendPacket(RtpPacket packet, std::vector<RtpPacket>& replacement) = 0;

protected:
    ~IRtpSendHook() = default;
};

// The target set of a sync source. Its lock is held while a notice is delivered, so a target
// that DelTarget has removed gets no notice afterwards; a target must therefore not add or
// remove targets of the same source from inside OnSync.
class SyncTargetSet
{
public:
    void Add(ISyncTarget* target);
    ErrInfo Del(ISyncTarget* target, const char* method);
    void Notify(ISyncSource* source, int64_t timestamp, uint32_t rate);
    size_t Size();

private:
    std::mutex mutex_;
    std::set<ISyncTarget*> targets_;
};

class RtpSendChan
{
public:
    RtpSendChan(const std::wstring& name, INetManager* netManager, const RtpSendChanInfo& info);
    virtual ~RtpSendChan();
    RtpSendChan(const RtpSendChan&) = delete;
    RtpSendChan& operator=(const RtpSendChan&) = delete;

    RtpSendChanInfo GetAddr() const;
    ErrInfo SetAddr(const IpAddr& addr);
    ErrInfo Send(RtpPacket packet);
    const std::wstring& GetName() const { return name_; }
    // How the opening of its socket went; once (a result not taken logs itself).
    ErrInfo TakeOpenResult() { return std::move(opened_); }

private:
    std::wstring name_;
    ErrInfo opened_;
    std::shared_ptr<IUdpSock> socket_;
    INetManager* netManager_;
    // The address changes on the unit's thread while the pacing thread sends.
    mutable std::mutex infoMutex_;
    RtpSendChanInfo info_;
};

class RtpRecvChan : public IUdpReceiver
{
public:
    RtpRecvChan(const std::wstring& name, INetManager* netManager, const RtpRecvChanInfo& info);
    virtual ~RtpRecvChan();
    RtpRecvChan(const RtpRecvChan&) = delete;
    RtpRecvChan& operator=(const RtpRecvChan&) = delete;

    void OnDatagramReceived(IUdpSock* socket, std::shared_ptr<Packet> datagram, const IpAddr& sender) override;
    void OnError(IUdpSock* socket, ErrInfo error) override;

    // Slot index := packet; an index outside the buffer stores nothing.
    void Store(unsigned index, RtpPacket packet);
    // Slot 0, the others shifted down by one; an empty packet for a lost one.
    RtpPacket Pop();
    // The window start moved by this many positions: each packet keeps its sequence number, so
    // it lands by slots lower (higher for a negative move); what falls outside is dropped, and
    // the count of packets dropped so is returned.
    size_t Shift(int64_t by);

    const std::wstring& GetName() const { return name_; }
    // Where the channel listens (the port the system chose for port 0); invalid without a socket.
    IpAddr GetLocalAddr();
    // Whose packets it takes from now on. From one host, the port of the first packet is the
    // stream's; another port of that host takes over only once the stream's port has gone silent
    // and the new one has sent a few packets in a row (a sender that started over on a new
    // socket), so that packets from elsewhere on the host cost nothing while the stream flows.
    // Packets from anyone else are dropped, and counted.
    void SetSource(const RtpSource& source);
    uint64_t GetStrangerPackets() const { return strangers_; }
    // The counter that times the stream's silences (os::QpcNow's unless set).
    void SetClock(std::function<uint64_t()> clock);
    bool IsStreamOk() const { return streamOk_; }
    // How the opening of its socket went ("bind socket failed: <address:port>" for a port that
    // another socket holds); once (a result not taken logs itself).
    ErrInfo TakeOpenResult() { return std::move(opened_); }

private:
    std::wstring name_;
    ErrInfo opened_;
    RtpRecvChanInfo info_;
    std::shared_ptr<IUdpSock> socket_;
    INetManager* netManager_;
    std::vector<RtpPacket> jitter_;
    std::shared_ptr<IDebugLog> log_;
    bool streamOk_ = false;

    // The sender filter: set on the owner's thread, applied on the socket thread.
    bool FromSource(const IpAddr& sender);
    std::mutex sourceMutex_;
    RtpSource source_;
    uint16_t sourcePort_ = 0;      // the stream's port, once its first packet came (0: none yet)
    uint16_t candidatePort_ = 0;   // another port of the host, and its packets in a row
    int candidatePackets_ = 0;
    std::function<uint64_t()> clock_;
    uint64_t lastFromSource_ = 0;  // when the stream's port last sent
    bool strangerLogged_ = false;  // the first stranger's packet since the last SetSource is logged
    std::atomic<uint64_t> strangers_{0};
};

class IRtpManager : public ISyncSource
{
public:
    virtual ~IRtpManager() = default;
    virtual ErrInfo Init(const RtpManagerInfo& info) = 0;
    virtual ErrInfo Start() = 0;
    virtual void Stop() = 0;
    virtual bool IsStarted() = 0;
    virtual size_t GetRecvChanCount() = 0;
    virtual size_t GetSendChanCount() = 0;
    virtual ErrInfo SetSendChanAddr(size_t index, const IpAddr& addr) = 0;
    virtual ErrInfo RecvPackets(std::vector<RtpPacket>& out) = 0;
    virtual ErrInfo SendPackets(const std::vector<RtpPacket>& packets) = 0;
    virtual void SetSendHook(IRtpSendHook* hook) = 0;
    // With a pool, SendPackets stamps and copies the packets and the pool's workers send them, in
    // order; without one (the default) they go out on the caller's thread. Set before sending.
    virtual void SetSendPool(std::shared_ptr<RtpSendPool> pool) = 0;
    // Whose packets every receive channel takes (anyone's until set).
    virtual void SetRecvSource(const RtpSource& source) = 0;
    // Blocks behind the newest packet at which the play position is placed: ResyncDelay for a
    // stream that arrives in time, more for a while after a sender held up for longer, and never
    // less than the floor. A position found more than a block away from it is moved to it.
    virtual uint32_t GetRecvDelay() const = 0;
    // What this stream itself needs of that, the floor aside.
    virtual uint32_t GetPlacementTarget() const = 0;
    // The placement is at least this many blocks (up to the most it may be), from the next take
    // on: the streams of one card are placed alike, so that all its inputs are told one latency
    // and stay in time with each other.
    virtual void SetPlacementFloor(uint32_t blocks) = 0;
};

class RtpManager : public IRtpManager, public IRtpReceiver
{
public:
    RtpManager(const std::wstring& name, INetManager* netManager);
    // Releases the channels first: a receive call in progress finishes and none starts after.
    ~RtpManager() override;
    RtpManager(const RtpManager&) = delete;
    RtpManager& operator=(const RtpManager&) = delete;

    void AddTarget(ISyncTarget* target) override;
    ErrInfo DelTarget(ISyncTarget* target) override;

    ErrInfo Init(const RtpManagerInfo& info) override;
    ErrInfo Start() override;
    void Stop() override;
    bool IsStarted() override;
    size_t GetRecvChanCount() override;
    size_t GetSendChanCount() override;
    ErrInfo SetSendChanAddr(size_t index, const IpAddr& addr) override;
    ErrInfo RecvPackets(std::vector<RtpPacket>& out) override;
    ErrInfo SendPackets(const std::vector<RtpPacket>& packets) override;
    void SetSendHook(IRtpSendHook* hook) override;
    void SetSendPool(std::shared_ptr<RtpSendPool> pool) override;
    void SetRecvSource(const RtpSource& source) override;

    void OnRtpPacket(RtpRecvChan* channel, const RtpPacket& packet) override;

    // Views for the owner and the tests.
    struct RecvState
    {
        bool synced;
        int64_t seqNumPos, seqNum, recvTimestamp;
        uint64_t dropped;   // packets that fell out of the window when it was moved
        uint64_t fallOuts;   // times the stream fell out of step
        uint64_t lateMoves;  // of those, a position found away from its placement moved to it
        uint64_t packets;    // packets that reached the stream, whether it took them or not
    };
    RecvState GetRecvState();
    uint32_t GetRecvDelay() const override { return recvDelay_; }
    uint32_t GetPlacementTarget() const override { return target_; }
    void SetPlacementFloor(uint32_t blocks) override { floor_ = blocks; }
    uint64_t GetSendSeqNum() const { return sendSeqNum_; }
    uint64_t GetSendTimestamp() const { return sendTimestamp_; }
    std::shared_ptr<RtpRecvChan> GetRecvChan(size_t index);
    std::shared_ptr<RtpSendChan> GetSendChan(size_t index);
    const std::wstring& GetName() const { return name_; }
    // The counter (os::QpcNow's) that times arrivals and takes; a test gives one of its own to
    // play a stream in made-up time.
    void SetClock(std::function<uint64_t()> clock);

private:
    std::wstring name_;
    INetManager* netManager_;
    RtpManagerInfo info_;
    std::function<uint64_t()> clock_;  // under recvChansLock_; empty: os::QpcNow
    os::StatMutex recvChansLock_{L"RtpManager::RecvChansLock"};
    std::vector<std::shared_ptr<RtpRecvChan>> recvChans_;
    std::vector<std::shared_ptr<RtpSendChan>> sendChans_;
    // Read without RecvChansLock, so that a clock notice made under that lock may ask for it.
    std::atomic<size_t> recvChanCount_{0};
    std::atomic<IRtpSendHook*> sendHook_{nullptr};
    SyncTargetSet targets_;
    RtpSource recvSource_;  // under recvChansLock_; new channels start with it

    // Receive state, under recvChansLock_.
    bool synced_ = false;
    int64_t seqNumPos_ = 0;
    int64_t seqNum_ = 0;
    int64_t recvTimestamp_ = 0;
    // After a fall out of step, while a backlog drains, the window follows the newest packet
    // instead of falling out again (see OnRtpPacket): catchUp_ is set, and ends once the consumer
    // has taken catchUpBlocks_ more blocks and a packet comes a normal time after the one before.
    bool catchUp_ = false;
    int64_t catchUpBlocks_ = 0;
    int64_t lastArrival_ = 0;  // counter value at the last packet's arrival
    int64_t lastTake_ = 0;     // and at the last RecvPackets
    uint64_t dropped_ = 0;
    uint64_t fallOuts_ = 0;
    uint64_t lateMoves_ = 0;
    uint64_t packets_ = 0;
    // The placement in force: the tuner's or the floor, whichever is more (read by the owner's
    // thread without the lock).
    PlacementTuner tuner_;
    std::atomic<uint32_t> recvDelay_{0};
    std::atomic<uint32_t> target_{0};  // the tuner's
    std::atomic<uint32_t> floor_{0};
    int64_t Delay() const { return static_cast<int64_t>(recvDelay_.load(std::memory_order_relaxed)); }
    // Where the play position really is: the most packets found ahead of it after the takes of a
    // span, after those on time (not a held-up consumer's catch-up), and after those of its
    // second half. A position found away from its placement is moved to it at the span's end, so
    // that it never sits away from what the hosts are told for longer than a span or two.
    int64_t positionSpan_ = 0, spanTakes_ = 0, spanMost_ = INT64_MIN, spanMostOnTime_ = INT64_MIN,
            spanMostLate_ = INT64_MIN, spanFirstSeq_ = 0;
    // Spans in a row that found the position late (or early), and by how much at least and most.
    struct Streak
    {
        int64_t count = 0, least = 0, most = 0;
        // One more span; a streak whose spans disagree by more than spread starts over with it.
        void Add(int64_t blocks, int64_t spread);
    };
    Streak lateStreak_, earlyStreak_;
    // Forgets where the position was found (it was just placed or moved).
    void ResetPositionSpans();
    void StartPositionSpan();
    void CheckPosition(bool onTime, int64_t ahead);
    // Moves a position found `by` blocks away from its placement (later: positive) to it.
    void MovePosition(int64_t by);
    // Puts the tuner's placement, or the floor, in force when it changed: logged, and the hosts
    // learn it with the next switch. With `move`, the play position moves by as much at once
    // (later: silence; earlier: the blocks no longer needed are skipped); else the caller places it.
    void UpdatePlacement(bool move);
    // Packets far off the stream's line: how many in a row agreed on a new one, and the number
    // that continues it. True (and forgotten) once enough did.
    int newLinePackets_ = 0;
    uint16_t newLineNext_ = 0;
    bool AgreesOnNewLine(uint16_t seq);
    // Moves the window start to newPos on the sequence line, keeping buffered packets at their
    // positions.
    void MoveWindow(int64_t newPos);
    // After a fall out of step or while a backlog drains: the window follows the newest packet
    // until the consumer has taken a placement's worth of blocks and packets come a block apart.
    void StartCatchUp();

    // Send state: one sending thread.
    uint64_t sendSeqNum_ = 0;
    uint64_t sendTimestamp_ = 0;
    // The pool before its queue: the queue is closed and released first.
    std::shared_ptr<RtpSendPool> sendPool_;
    std::shared_ptr<RtpSendQueue> sendQueue_;
    std::vector<RtpSendQueue::Item> outgoing_;  // one call's packets for the pool, reused
    // Copies for the pool, used again once the pool has let go of them: the clock's thread
    // neither allocates nor frees while blocks flow.
    std::vector<std::shared_ptr<Packet>> spareCopies_;
    std::shared_ptr<Packet> CopyForPool(const Packet& datagram);

    std::atomic<bool> started_{false};
    std::shared_ptr<IDebugLog> log_;
    // The receive record is kept under recvChansLock_, the send record under sendStatsLock_, so
    // that Stop may report them from another thread than the ones that record.
    std::mutex sendStatsLock_;
    Statistics sendStats_;
    Statistics recvStats_;
    ReportPeriod positionPeriod_{1};
};

}  // namespace Network
