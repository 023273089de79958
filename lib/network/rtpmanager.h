#pragma once
#include <array>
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
    // Slots of each receive channel's window, and so how far ahead of the play position a packet
    // may arrive and still be kept: at least the placement, the block being taken and what a
    // consumer held up for a while owes.
    uint32_t JitterBufSize = 9;
    // The placement until the owner sets one: blocks at least from a packet's arrival on time to
    // its take. Below JitterBufSize.
    uint32_t ResyncDelay = 5;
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

// Where a take falls on the consumer's clock: the block of that clock's time it fills, and the
// counter value (os::QpcCounter's) at which that block was due. Blocks of the clock's time that
// pass without a take (a consumer that was held up and passed over them) are simply not taken.
struct TakeTime
{
    int64_t block = 0;
    int64_t dueCounter = 0;  // 0: now
};

// What a received stream showed since it was last asked: the most blocks a packet came after the
// take that found it missing (0: none), and the most blocks any packet it kept came after its
// arrival on time (0: none later): how much placement the stream needed.
struct StreamNeed
{
    int64_t lateBlocks = 0;
    double mostBehindBlocks = 0;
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
    // Whose packets it takes from now on. From one host, the port of the first packet after this
    // call is the stream's, until the next call (the unit attached anew): packets from any other
    // port or address are dropped, and counted.
    void SetSource(const RtpSource& source);
    uint64_t GetStrangerPackets() const { return strangers_; }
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

    // The take of the block at `at` on the consumer's clock. A packet's place in time is its
    // arrival on that clock: a stream's line is where its packets arrive when they are on time
    // (the earliest arrivals of the last few seconds), and each take takes the packet that arrived
    // on time the placement's blocks (and the part of a block where the take falls between two
    // packets) before it. A packet that comes later than its take is a gap in its place; blocks
    // of the clock that pass without a take are passed over, their packets with them. RecvPackets
    // takes the block after the last one, due now.
    virtual ErrInfo RecvPacketsAt(std::vector<RtpPacket>& out, const TakeTime& at) = 0;
    // Blocks of the consumer's clock that passed without a send: the send stream's sequence number
    // and timestamp move on by as much, so that what follows is in its place at the receiver.
    virtual void SkipSend(uint64_t blocks) = 0;
    // The placement, from the next take on: blocks at least from a packet's arrival on time to its
    // take (ResyncDelay until set; at most JitterBufSize - 2).
    virtual void SetPlacement(uint32_t blocks) = 0;
    virtual uint32_t GetPlacement() const = 0;
    // What the stream showed since the last call (see StreamNeed).
    virtual StreamNeed TakeNeed() = 0;
    // Where the takes fall beyond the placement after the on-time arrival of their packets, in
    // samples, 0 up to a block: the part of the stream's latency that its placement does not say.
    // -1 while the stream has no line.
    virtual int32_t GetPhase() const = 0;
    // Forgets the stream's line: its next packet begins a new one (a sender attached anew).
    virtual void RestartStream() = 0;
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
    ErrInfo RecvPacketsAt(std::vector<RtpPacket>& out, const TakeTime& at) override;
    void SkipSend(uint64_t blocks) override;
    void SetPlacement(uint32_t blocks) override;
    uint32_t GetPlacement() const override { return placement_; }
    StreamNeed TakeNeed() override;
    int32_t GetPhase() const override { return phase_; }
    void RestartStream() override;

    void OnRtpPacket(RtpRecvChan* channel, const RtpPacket& packet) override;

    // Views for the owner and the tests.
    struct RecvState
    {
        bool synced;          // the stream has a line
        int64_t seqNumPos, seqNum, recvTimestamp;
        int64_t offset;       // the position a take of block b takes: b + offset
        double line;          // where packets arrive on time: sequence number less the clock's block
        uint64_t dropped;     // packets that fell out of the window when it was moved
        uint64_t fallOuts;    // new lines, and positions moved to the line (corrections)
        uint64_t lateMoves;   // of those, the corrections
        uint64_t packets;     // packets that reached the stream, whether it took them or not
        uint64_t late;        // packets that came after the take that found them missing
        uint64_t gaps;        // takes that found the stream's packet missing
    };
    RecvState GetRecvState();
    uint64_t GetSendSeqNum() const { return sendSeqNum_; }
    uint64_t GetSendTimestamp() const { return sendTimestamp_; }
    std::shared_ptr<RtpRecvChan> GetRecvChan(size_t index);
    std::shared_ptr<RtpSendChan> GetSendChan(size_t index);
    const std::wstring& GetName() const { return name_; }
    // The counter (os::QpcCounter's) that times arrivals and takes; a test gives one of its own to
    // play a stream in made-up time.
    void SetClock(std::function<uint64_t()> clock);

    // The line is the earliest arrival, drifting later by this many blocks per block of the clock
    // while no arrival is earlier: a sender whose clock runs up to 300 ppm slower than the
    // consumer's is followed (a real unit's runs within a tenth of that), while a sender or a
    // receive path that runs late for seconds stays late (its packets gaps, or placement used), and
    // never moves the stream.
    static constexpr double kLineDriftPerBlock = 0.0003;
    // Packets more than this many blocks later than the line are not late ones (the socket holds
    // about two seconds) but a sender on another line; except the packets that follow the newest
    // one, which a receive side held up for longer reads as its backlog, for as long again.
    static constexpr int64_t kLateHorizonBlocks = 625;

private:
    std::wstring name_;
    INetManager* netManager_;
    RtpManagerInfo info_;
    std::function<uint64_t()> clock_;  // under recvChansLock_; empty: os::QpcCounter
    int64_t Now() const;
    os::StatMutex recvChansLock_{L"RtpManager::RecvChansLock"};
    std::vector<std::shared_ptr<RtpRecvChan>> recvChans_;
    std::vector<std::shared_ptr<RtpSendChan>> sendChans_;
    // Read without RecvChansLock, so that a clock notice made under that lock may ask for it.
    std::atomic<size_t> recvChanCount_{0};
    std::atomic<IRtpSendHook*> sendHook_{nullptr};
    SyncTargetSet targets_;
    RtpSource recvSource_;  // under recvChansLock_; new channels start with it

    // Receive state, under recvChansLock_.
    // The consumer's clock, from its last take: the block taken and when it was due.
    bool haveTake_ = false;
    int64_t takeBlock_ = -1;
    int64_t takeDue_ = 0;
    double blockCounts_ = 0;  // counter ticks per block
    double ClockBlocksAt(int64_t counter) const;
    // The stream's line: a take of block b takes position b + offset_; seqNumPos_ is the position
    // of the window's first slot (the next take's).
    bool synced_ = false;
    int64_t offset_ = 0;
    int64_t seqNumPos_ = 0;
    int64_t seqNum_ = 0;
    int64_t recvTimestamp_ = 0;
    // The line: the earliest arrival (the largest sequence number less the clock's block at its
    // arrival), drifting as kLineDriftPerBlock allows from the clock's block lineAt_ on.
    double line_ = 0;
    double lineAt_ = 0;
    void StartLine(double arrival, double clockNow);
    void AddToLine(double arrival, double clockNow);
    // Places the stream on its line at the placement (the caller moves the window); true when the
    // position moved.
    bool Place();
    std::atomic<uint32_t> placement_{0};  // the owner's; 0: the settings'
    uint32_t CurrentPlacement() const;
    uint32_t placed_ = 0;  // the placement the position was last placed at
    std::atomic<int32_t> phase_{-1};
    // What the stream showed since TakeNeed was last called.
    StreamNeed need_;
    // Positions whose take found the packet missing: a packet that comes for one later says how
    // late it was; one whose block was passed over, or that was taken, says nothing.
    static constexpr int64_t kMissingBits = 4096;
    std::array<uint64_t, kMissingBits / 64> missing_{};
    void MarkMissing(int64_t pos, bool missing);
    bool IsMissing(int64_t pos) const;
    // Per position kept in the window, how many blocks after its arrival on time its packet came:
    // what the stream needed, counted when the packet is taken (a held-up consumer that passes a
    // backlog over did not need it).
    std::array<float, kMissingBits> behind_{};
    static size_t PositionSlot(int64_t pos) { return static_cast<size_t>(((pos % kMissingBits) + kMissingBits) % kMissingBits); }
    // Packets off the stream's line (a sender that started over): how many in a row agreed on a
    // new one, the number that continues it, and where its first one arrived.
    int newLinePackets_ = 0;
    uint16_t newLineNext_ = 0;
    double newLineArrival_ = 0;
    bool AgreesOnNewLine(uint16_t seq, double arrival);
    // The clock's block when the newest packet (seqNum_) came, and since when packets beyond the
    // late horizon have come as a backlog (-1: none now).
    double seqNumAt_ = 0;
    double backlogSince_ = -1;
    bool IsBacklog(int64_t newSeq, double clockNow) const;
    // Moves the window start to newPos on the sequence line, keeping buffered packets at their
    // positions.
    void MoveWindow(int64_t newPos);
    uint64_t dropped_ = 0;
    uint64_t fallOuts_ = 0;
    uint64_t lateMoves_ = 0;
    uint64_t packets_ = 0;
    uint64_t late_ = 0;
    uint64_t gaps_ = 0;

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
