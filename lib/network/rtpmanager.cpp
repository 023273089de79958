#include "network/rtpmanager.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <exception>
#include <utility>

#include "foundation/clock.h"
#include "foundation/environment.h"
#include "foundation/text.h"

namespace Network {

namespace {

const char kFile[] = "src\\RtpManager";
const char kIRtpFile[] = "src\\IRtp";

// A position found further than this outside its placement on the line (a sender whose clock
// runs apart from the consumer's, or a line seen better) is placed anew; within it, only the
// phase moves. A quarter of a block: the arrivals' own jitter on a busy machine is about that.
constexpr double kPlacementSlackBlocks = 0.25;
// A packet that arrives earlier than the line by more than this is no earlier arrival of the same
// stream (that moves the line by less) but a sender on a new line.
constexpr double kEarlyLimitBlocks = 1.5;
// Packets in a row that a new line takes before the stream follows it, and how closely their
// arrivals must agree on it: a backlog that drains arrives faster than its packets' pace and
// never agrees.
constexpr int kNewLinePackets = 3;
constexpr double kNewLineAgreementBlocks = 0.5;
// A receive socket's buffer: about 450 packets of 192 stereo samples, two seconds.
constexpr uint32_t kRecvBufBytes = 512 * 1024;

void WriteLog(const std::shared_ptr<IDebugLog>& log, const std::wstring& line)
{
    if (log)
        log->Write(line);
}

void InitStatistics(Statistics& stats, const std::wstring& name)
{
    stats.SetName(name);
    // A missing counter must not make construction throw; the record then measures nothing useful.
    const int64_t freq = std::max<int64_t>(os::QpcFreq(), 1);
    stats.Init(0, 1, freq, 1000, 0, 50);
}

// A channel exists whether or not its socket opens (it then neither sends nor receives); the
// result goes to opened, for the manager's Init to pass on.
std::shared_ptr<IUdpSock> OpenChannelSocket(INetManager* netManager, const UdpSockParams& params, ErrInfo& opened)
{
    std::shared_ptr<IUdpSock> socket = netManager ? netManager->CreateUdpSock() : nullptr;
    if (socket)
        opened = socket->Open(params);
    else
        opened.SetError(L"Can not create objects");
    return socket;
}

}  // namespace

ErrInfo RtpManagerInfo::IsValid() const
{
    ErrInfo err("Network::RtpManagerInfo::IsValid", kIRtpFile, __LINE__);
    if (SampleFreq == 0)
        return err.SetError(L"SampleFreq con not be 0");
    if (PacketSmplSize == 0)
        return err.SetError(L"PacketSmplSize rate con not be 0");
    return err;
}

// ---- targets ---------------------------------------------------------------------------------

void SyncTargetSet::Add(ISyncTarget* target)
{
    std::lock_guard<std::mutex> l(mutex_);
    targets_.insert(target);
}

ErrInfo SyncTargetSet::Del(ISyncTarget* target, const char* method)
{
    ErrInfo err(method, kFile, __LINE__);
    std::lock_guard<std::mutex> l(mutex_);
    if (targets_.erase(target) == 0)
        return err.SetError(L"Sync target not found");
    return err;
}

void SyncTargetSet::Notify(ISyncSource* source, int64_t timestamp, uint32_t rate)
{
    std::lock_guard<std::mutex> l(mutex_);
    for (ISyncTarget* t : targets_)
        t->OnSync(source, timestamp, rate);
}

size_t SyncTargetSet::Size()
{
    std::lock_guard<std::mutex> l(mutex_);
    return targets_.size();
}

// ---- send channel ----------------------------------------------------------------------------

RtpSendChan::RtpSendChan(const std::wstring& name, INetManager* netManager, const RtpSendChanInfo& info)
    : name_(name.empty() ? L"RtpSendChan" : name),
      opened_("Network::RtpSendChan::RtpSendChan", kFile, __LINE__),
      netManager_(netManager),
      info_(info)
{
    UdpSockParams params;
    params.sendAddr = info_.addr;
    socket_ = OpenChannelSocket(netManager_, params, opened_);
}

RtpSendChan::~RtpSendChan()
{
    if (socket_)
        socket_->Release();
}

RtpSendChanInfo RtpSendChan::GetAddr() const
{
    std::lock_guard<std::mutex> l(infoMutex_);
    return info_;
}

ErrInfo RtpSendChan::SetAddr(const IpAddr& addr)
{
    {
        std::lock_guard<std::mutex> l(infoMutex_);
        info_.addr = addr;
    }
    if (!socket_) {
        ErrInfo err("Network::RtpSendChan::SetAddr", kFile, __LINE__);
        return err.SetError(L"No socket");
    }
    return socket_->SetSendAddr(addr);
}

ErrInfo RtpSendChan::Send(RtpPacket packet)
{
    ErrInfo err("Network::RtpSendChan::Send", kFile, __LINE__);
    if (packet.IsEmpty())
        return err.SetError(L"Can not send empty packet");
    if (!socket_)
        return err.SetError(L"No socket");
    const auto& datagram = packet.GetPacket();
    return socket_->Send(datagram->Data(), static_cast<size_t>(datagram->Size()), IpAddr());
}

// ---- receive channel -------------------------------------------------------------------------

RtpRecvChan::RtpRecvChan(const std::wstring& name, INetManager* netManager, const RtpRecvChanInfo& info)
    : name_(name),
      opened_("Network::RtpRecvChan::RtpRecvChan", kFile, __LINE__),
      info_(info),
      netManager_(netManager),
      jitter_(info.bufLen),
      log_(GetProcessLog()),
      source_(info.source)
{
    UdpSockParams params;
    params.localAddr = info_.localAddr;
    params.receiver = this;
    // Room for a couple of seconds of packets: a receive thread held up that long finds them all
    // when it runs again, and the window follows them to the newest, instead of the platform's
    // default (a few hundred milliseconds on some) dropping the newest ones and costing the stream
    // a second fall-out after the gap.
    params.recvBufBytes = kRecvBufBytes;
    socket_ = OpenChannelSocket(netManager_, params, opened_);
}

RtpRecvChan::~RtpRecvChan()
{
    if (socket_)
        socket_->Release();
}

void RtpRecvChan::OnDatagramReceived(IUdpSock*, std::shared_ptr<Packet> datagram, const IpAddr& sender)
{
    // The socket thread's entry: whatever goes wrong costs this datagram only.
    try {
        if (!FromSource(sender))
            return;
        RtpPacket packet(std::move(datagram));
        // A runt has no sequence number or timestamp; taken as zeros it would resynchronise the
        // stream onto a position that no sender ever had.
        if (!packet.HasHeader() || !info_.receiver)
            return;
        info_.receiver->OnRtpPacket(this, packet);
    } catch (const std::exception& e) {
        WriteLog(log_, StringFormat(L"%s: RTP packet dropped: %hs", name_, e.what()));
    } catch (...) {
        WriteLog(log_, StringFormat(L"%s: RTP packet dropped", name_));
    }
}

void RtpRecvChan::SetSource(const RtpSource& source)
{
    std::lock_guard<std::mutex> l(sourceMutex_);
    source_ = source;
    sourcePort_ = 0;
    strangerLogged_ = false;
}

bool RtpRecvChan::FromSource(const IpAddr& sender)
{
    std::lock_guard<std::mutex> l(sourceMutex_);
    if (source_.kind == RtpSource::Anyone)
        return true;
    // The stream's port is the first one the unit's address sends from after the source was set
    // (a unit attached anew, on its own control road): audio alone never moves it, so another
    // sender on the unit's host cannot take the stream over, however long the unit is silent.
    const uint16_t port = sender.HostPort();
    if (source_.kind == RtpSource::Host && sender.HostAddress() == source_.hostAddress &&
        (sourcePort_ == 0 || port == sourcePort_)) {
        sourcePort_ = port;
        return true;
    }
    ++strangers_;
    if (!strangerLogged_) {
        strangerLogged_ = true;
        WriteLog(log_, StringFormat(L"%s: RTP from %s dropped: not the unit's stream", name_, sender.ToString()));
    }
    return false;
}

void RtpRecvChan::OnError(IUdpSock*, ErrInfo)
{
    // Nothing to do: a dropped failure writes itself to the log.
}

void RtpRecvChan::Store(unsigned index, RtpPacket packet)
{
    if (index < jitter_.size())
        jitter_[index] = std::move(packet);
}

RtpPacket RtpRecvChan::Pop()
{
    if (jitter_.empty())
        return RtpPacket();
    RtpPacket taken = std::move(jitter_.front());
    std::rotate(jitter_.begin(), jitter_.begin() + 1, jitter_.end());
    jitter_.back() = RtpPacket();
    const bool present = !taken.IsEmpty();
    if (present != streamOk_) {
        WriteLog(log_, StringFormat(present ? L"%s: Stream OK" : L"%s: Stream ERROR", name_));
        streamOk_ = present;
    }
    return taken;
}

size_t RtpRecvChan::Shift(int64_t by)
{
    const int64_t n = static_cast<int64_t>(jitter_.size());
    const int64_t lost = std::min(by < 0 ? -by : by, n);
    // The packets that fall out: the lowest slots for a forward move, the highest for a backward one.
    const auto first = by > 0 ? jitter_.begin() : jitter_.end() - lost;
    const size_t dropped = static_cast<size_t>(
        std::count_if(first, first + lost, [](const RtpPacket& p) { return !p.IsEmpty(); }));
    if (lost == n) {
        std::fill(jitter_.begin(), jitter_.end(), RtpPacket());
    } else if (by > 0) {
        std::move(jitter_.begin() + by, jitter_.end(), jitter_.begin());
        std::fill(jitter_.end() - by, jitter_.end(), RtpPacket());
    } else if (by < 0) {
        std::move_backward(jitter_.begin(), jitter_.end() + by, jitter_.end());
        std::fill(jitter_.begin(), jitter_.begin() - by, RtpPacket());
    }
    return dropped;
}

IpAddr RtpRecvChan::GetLocalAddr()
{
    return socket_ ? socket_->GetLocalAddr() : IpAddr();
}

// ---- manager ---------------------------------------------------------------------------------

RtpManager::RtpManager(const std::wstring& name, INetManager* netManager)
    : name_(name), netManager_(netManager), log_(GetProcessLog())
{
    InitStatistics(sendStats_, StringFormat(L"%s.Send", name_));
    InitStatistics(recvStats_, StringFormat(L"%s.Recv", name_));
}

RtpManager::~RtpManager()
{
    // Nothing of this manager goes out once it is gone.
    if (sendQueue_)
        sendQueue_->Close();
    std::vector<std::shared_ptr<RtpRecvChan>> recv;
    std::vector<std::shared_ptr<RtpSendChan>> send;
    {
        os::StatLock l(recvChansLock_);
        recv.swap(recvChans_);
        send.swap(sendChans_);
    }
    // Released outside the lock: a receive call in progress takes it before it can return.
    recv.clear();
    send.clear();
}

void RtpManager::AddTarget(ISyncTarget* target)
{
    targets_.Add(target);
}

ErrInfo RtpManager::DelTarget(ISyncTarget* target)
{
    return targets_.Del(target, "Network::RtpManager::DelTarget");
}

ErrInfo RtpManager::Init(const RtpManagerInfo& info)
{
    ErrInfo err = info.IsValid();
    if (!err.IsOk())
        return err;
    // No slot to take with an empty buffer, and the buffers are allocated from this value.
    if (info.JitterBufSize == 0 || info.JitterBufSize > kMaxJitterBufSize) {
        ErrInfo bad("Network::RtpManager::Init", kFile, __LINE__);
        return bad.SetError(StringFormat(L"JitterBufSize must be 1 to %u", kMaxJitterBufSize));
    }
    // The window must hold a packet from its on-time arrival until its take.
    if (info.ResyncDelay + 2 > info.JitterBufSize) {
        ErrInfo bad("Network::RtpManager::Init", kFile, __LINE__);
        return bad.SetError(L"ResyncDelay must lie below JitterBufSize - 1");
    }

    std::vector<std::shared_ptr<RtpRecvChan>> recv;
    std::vector<std::shared_ptr<RtpSendChan>> send;
    {
        // The receive path reads the settings and the lists: it sees whole old ones, none, or
        // whole new ones.
        os::StatLock l(recvChansLock_);
        info_ = info;
        blockCounts_ = static_cast<double>(os::QpcFreq()) * kRtpFramesPerPacket / info.SampleFreq;
        recv.swap(recvChans_);
        send.swap(sendChans_);
        recvChanCount_ = 0;
    }
    // The old channels go first, outside the lock (see the destructor), so that the new ones can
    // bind the same local addresses.
    recv.clear();
    send.clear();

    for (size_t k = 0; k < info.RecvAddrs.size(); ++k) {
        RtpRecvChanInfo ci;
        ci.localAddr = info.RecvAddrs[k];
        ci.receiver = this;
        ci.bufLen = info.JitterBufSize;
        {
            os::StatLock l(recvChansLock_);
            ci.source = recvSource_;
        }
        recv.push_back(std::make_shared<RtpRecvChan>(StringFormat(L"%s.Recv.%d", name_, static_cast<int>(k)),
                                                     netManager_, ci));
    }
    for (size_t k = 0; k < info.SendChans.size(); ++k)
        send.push_back(std::make_shared<RtpSendChan>(StringFormat(L"%s.Send.%d", name_, static_cast<int>(k)),
                                                     netManager_, info.SendChans[k]));
    // A channel whose socket did not open (a receive port another program holds) would be deaf
    // or mute while its owner runs on: the Init fails with the opening's own failure, which names
    // the address, and the manager keeps no channel.
    for (const auto& chan : recv) {
        ErrInfo opened = chan->TakeOpenResult();
        if (!opened.IsOk())
            return opened;
    }
    for (const auto& chan : send) {
        ErrInfo opened = chan->TakeOpenResult();
        if (!opened.IsOk())
            return opened;
    }
    {
        os::StatLock l(recvChansLock_);
        recv.swap(recvChans_);
        send.swap(sendChans_);
        recvChanCount_ = recvChans_.size();
        for (const auto& c : recvChans_)
            c->SetSource(recvSource_);
    }
    return err;
}

ErrInfo RtpManager::Start()
{
    started_ = true;
    return ErrInfo("Network::RtpManager::Start", kFile, __LINE__);
}

void RtpManager::Stop()
{
    started_ = false;
    {
        std::lock_guard<std::mutex> l(sendStatsLock_);
        sendStats_.Report();
    }
    os::StatLock l(recvChansLock_);
    recvStats_.Report();
}

bool RtpManager::IsStarted()
{
    return started_;
}

size_t RtpManager::GetRecvChanCount()
{
    return recvChanCount_;
}

size_t RtpManager::GetSendChanCount()
{
    return sendChans_.size();
}

ErrInfo RtpManager::SetSendChanAddr(size_t index, const IpAddr& addr)
{
    if (index < sendChans_.size())
        return sendChans_[index]->SetAddr(addr);
    ErrInfo err("Network::RtpManager::SetSendChanAddr", kFile, __LINE__);
    return err.SetError(L"Incorrect channel index");
}

int64_t RtpManager::Now() const
{
    return clock_ ? static_cast<int64_t>(clock_()) : os::QpcCounter();
}

double RtpManager::ClockBlocksAt(int64_t counter) const
{
    return static_cast<double>(takeBlock_) + static_cast<double>(counter - takeDue_) / blockCounts_;
}

void RtpManager::OnRtpPacket(RtpRecvChan* channel, const RtpPacket& packet)
{
    const RtpHeader header = packet.GetHeader();
    const uint16_t seq = header.GetSeqNum();
    const uint32_t ts = header.GetTimestamp();
    bool notify = false, newLine = false;
    int64_t noticeTs = 0;
    uint32_t rate = 0;
    {
        os::StatLock l(recvChansLock_);
        ++packets_;
        rate = info_.SampleFreq;
        // A packet's place is its arrival on the consumer's clock: there is none before its first take.
        if (!haveTake_ || !(blockCounts_ > 0))
            return;
        const double clockNow = ClockBlocksAt(Now());
        const int64_t window = info_.JitterBufSize;
        int64_t newSeq = seq;
        if (!synced_) {
            seqNum_ = seq;
            recvTimestamp_ = ts;
            StartLine(static_cast<double>(seq) - clockNow, clockNow);
            synced_ = true;
            newLine = true;
            Place();
            MoveWindow(takeBlock_ + 1 + offset_);
            WriteLog(log_, StringFormat(L"%s: Stream OK. SeqNumPos=%I64d, SeqNum=%I64d, PosInBuf=%I64d", name_,
                                        seqNumPos_, seqNum_, seqNum_ - seqNumPos_));
        } else {
            const int64_t oldSeqNum = seqNum_;
            const int64_t oldTimestamp = recvTimestamp_;
            newSeq = seqNum_ + static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(seqNum_)));
            const int64_t newTs = recvTimestamp_ +
                                  static_cast<int32_t>(static_cast<uint32_t>(ts - static_cast<uint32_t>(recvTimestamp_)));
            const double arrival = static_cast<double>(newSeq) - clockNow;
            // Far earlier than the line, or later than a backlog in the socket can be: a sender
            // that started over, or one that does not belong to the stream at all. It moves the
            // stream only once a few packets in a row, at the stream's own pace, agree on the new
            // line; until then the stream plays on without them.
            const bool farLate = arrival < line_ - kLateHorizonBlocks;
            bool backlog = false;
            if (!farLate) {
                backlogSince_ = -1;
            } else if (IsBacklog(newSeq, clockNow)) {
                // Later than the horizon, yet the packets that follow the newest one taken in: a
                // receive side held up for longer still, reading its backlog a little faster than
                // it is sent. Late packets like any others, unless they keep coming this late for
                // as long as the horizon again.
                if (backlogSince_ < 0)
                    backlogSince_ = clockNow;
                backlog = clockNow - backlogSince_ < kLateHorizonBlocks;
            }
            if (arrival > line_ + kEarlyLimitBlocks || (farLate && !backlog)) {
                if (!AgreesOnNewLine(seq, arrival))
                    return;
                ++fallOuts_;
                WriteLog(log_, StringFormat(L"%s: Stream ERROR. SeqNumPos=%I64d, SeqNum=%I64d, seq_num=%I64d, "
                                            L"old_seq_num=%I64d: a new line, %+.1f blocks from the old one",
                                            name_, seqNumPos_, seqNum_, newSeq, oldSeqNum, arrival - line_));
                seqNum_ = newSeq;
                recvTimestamp_ = newTs;
                StartLine(arrival, clockNow);
                newLine = true;
                Place();
                MoveWindow(takeBlock_ + 1 + offset_);
            } else {
                newLinePackets_ = 0;
                if (newSeq > seqNum_) {
                    seqNum_ = newSeq;
                    seqNumAt_ = clockNow;
                    recvStats_.Start(static_cast<uint64_t>(Now()));
                    if (positionPeriod_.IsDue())
                        WriteLog(log_, StringFormat(L"STATISTICS: %s: SeqNumPos=%I64d, SeqNum=%I64d, PosInBuf=%I64d",
                                                    name_, seqNumPos_, seqNum_, newSeq - seqNumPos_));
                }
                if (newTs > recvTimestamp_)
                    recvTimestamp_ = newTs;
                notify = recvTimestamp_ != oldTimestamp;
                AddToLine(arrival, clockNow);
            }
        }
        // Later than on time by this much; its take is the block newSeq - offset_ of the clock.
        const double behind = line_ - (static_cast<double>(newSeq) - clockNow);
        if (newSeq >= seqNumPos_ && newSeq < seqNumPos_ + window) {
            channel->Store(static_cast<unsigned>(newSeq - seqNumPos_), packet);
            float& kept = behind_[PositionSlot(newSeq)];
            kept = std::max(kept, static_cast<float>(behind));
        } else if (newSeq < seqNumPos_ && IsMissing(newSeq)) {
            // After the take that found it missing: how much later it came is what the stream
            // would have needed. (One whose block was passed over, or that was taken, says nothing.)
            MarkMissing(newSeq, false);
            ++late_;
            const double afterTake = clockNow - static_cast<double>(newSeq - offset_);
            need_.lateBlocks = std::max(need_.lateBlocks, static_cast<int64_t>(std::ceil(afterTake)));
            need_.mostBehindBlocks = std::max(need_.mostBehindBlocks, behind);
        }
        if (newLine) {
            // The clock's targets start over: what they learnt of the old line no longer holds.
            targets_.Notify(this, -1, rate);
            notify = true;
        }
        noticeTs = recvTimestamp_;
    }
    if (notify)
        targets_.Notify(this, noticeTs, rate);
}

ErrInfo RtpManager::RecvPackets(std::vector<RtpPacket>& out)
{
    TakeTime next;
    {
        os::StatLock l(recvChansLock_);
        next.block = haveTake_ ? takeBlock_ + 1 : 0;
    }
    return RecvPacketsAt(out, next);
}

ErrInfo RtpManager::RecvPacketsAt(std::vector<RtpPacket>& out, const TakeTime& at)
{
    os::StatLock l(recvChansLock_);
    out.resize(recvChans_.size());
    // The clock never goes back: a take for a block already taken takes the next one.
    takeBlock_ = haveTake_ ? std::max(at.block, takeBlock_ + 1) : at.block;
    takeDue_ = at.dueCounter != 0 ? at.dueCounter : Now();
    haveTake_ = true;
    if (synced_) {
        const uint32_t placement = CurrentPlacement();
        const double ahead = line_ - static_cast<double>(offset_);
        if (placement != placed_) {
            Place();
            // A gap in this stream either way: blocks taken again (silence) or passed over.
            WriteLog(log_, StringFormat(L"%s: Stream ERROR. Play position now %u blocks after the packets' arrival",
                                        name_, placement));
        } else if (ahead < placement - kPlacementSlackBlocks || ahead > placement + 1 + kPlacementSlackBlocks) {
            // The line moved away from the position: placed on it anew. This stream's own gap (or
            // blocks skipped); the others' positions are theirs.
            const int64_t before = offset_;
            Place();
            ++fallOuts_;
            ++lateMoves_;
            const int64_t by = offset_ - before;
            WriteLog(log_, StringFormat(L"%s: Stream ERROR. SeqNumPos=%I64d, SeqNum=%I64d: %I64d %s", name_,
                                        seqNumPos_, seqNum_, by > 0 ? by : -by,
                                        by > 0 ? L"blocks later than placed, moved up"
                                               : L"blocks earlier than placed, moved back"));
        }
        MoveWindow(takeBlock_ + offset_);
    }
    bool missing = false;
    for (size_t k = 0; k < recvChans_.size(); ++k) {
        out[k] = recvChans_[k]->Pop();
        missing = missing || out[k].IsEmpty();
    }
    if (synced_) {
        MarkMissing(seqNumPos_, missing);
        gaps_ += missing;
        float& kept = behind_[PositionSlot(seqNumPos_)];
        if (!missing)
            need_.mostBehindBlocks = std::max(need_.mostBehindBlocks, static_cast<double>(kept));
        kept = 0;
        phase_ = static_cast<int32_t>(
            std::lround((line_ - static_cast<double>(offset_) - placed_) * kRtpFramesPerPacket));
    }
    ++seqNumPos_;
    return ErrInfo("Network::RtpManager::RecvPacketsAt", kFile, __LINE__);
}

StreamNeed RtpManager::TakeNeed()
{
    os::StatLock l(recvChansLock_);
    const StreamNeed need = need_;
    need_ = StreamNeed();
    return need;
}

void RtpManager::SetPlacement(uint32_t blocks)
{
    placement_ = blocks;
}

uint32_t RtpManager::CurrentPlacement() const
{
    const uint32_t set = placement_;
    const uint32_t most = info_.JitterBufSize >= 2 ? info_.JitterBufSize - 2 : 0;
    return std::min(set != 0 ? set : info_.ResyncDelay, most);
}

void RtpManager::RestartStream()
{
    os::StatLock l(recvChansLock_);
    synced_ = false;
    newLinePackets_ = 0;
    phase_ = -1;
    for (const auto& c : recvChans_)
        dropped_ += c->Shift(static_cast<int64_t>(info_.JitterBufSize));
}

void RtpManager::StartLine(double arrival, double clockNow)
{
    line_ = arrival;
    lineAt_ = clockNow;
    newLinePackets_ = 0;
    seqNumAt_ = clockNow;
    backlogSince_ = -1;
}

void RtpManager::AddToLine(double arrival, double clockNow)
{
    // A sender slower than the consumer arrives a little later each block: the line drifts that
    // way as far as a real clock can, and no further.
    if (clockNow > lineAt_) {
        line_ -= kLineDriftPerBlock * (clockNow - lineAt_);
        lineAt_ = clockNow;
    }
    line_ = std::max(line_, arrival);
}

bool RtpManager::Place()
{
    const uint32_t placement = CurrentPlacement();
    // A take of block b takes position b + offset: the packet that arrived on time at b + offset -
    // line, from placement up to a block less than placement + 1 blocks before.
    const int64_t offset = static_cast<int64_t>(std::floor(line_ - placement));
    const bool moved = offset != offset_;
    offset_ = offset;
    placed_ = placement;
    phase_ = static_cast<int32_t>(std::lround((line_ - static_cast<double>(offset_) - placement) * kRtpFramesPerPacket));
    return moved;
}

ErrInfo RtpManager::SendPackets(const std::vector<RtpPacket>& packets)
{
    ErrInfo err("Network::RtpManager::SendPackets", kFile, __LINE__);
    {
        std::lock_guard<std::mutex> l(sendStatsLock_);
        sendStats_.Start(os::QpcNow());
    }
    outgoing_.clear();
    // On the pool's road the packet is copied: the caller may fill and stamp its buffer again
    // before a worker has sent it.
    auto send = [this](size_t k, const RtpPacket& packet) {
        if (!sendQueue_)
            ErrInfo sent = sendChans_[k]->Send(packet);
        else if (!packet.IsEmpty())
            outgoing_.push_back({sendChans_[k], CopyForPool(*packet.GetPacket())});
    };
    for (size_t k = 0; k < sendChans_.size() && k < packets.size(); ++k) {
        RtpPacket packet = packets[k];  // shares the caller's buffer: the stamp lands there too
        RtpHeader header = packet.GetHeader();
        header.SetSeqNum(static_cast<uint16_t>(sendSeqNum_));
        header.SetTimestamp(static_cast<uint32_t>(sendTimestamp_));
        ErrInfo stamped = packet.SetHeader(header);
        if (IRtpSendHook* hook = sendHook_) {
            std::vector<RtpPacket> replacement;
            if (!hook->OnSendPacket(packet, replacement)) {
                for (const RtpPacket& r : replacement)
                    send(k, r);
                continue;
            }
        }
        if (sendChans_[k]->GetAddr().addr.IsValid())
            send(k, packet);
    }
    if (sendQueue_) {
        // Blocks that a stalled pool had not sent a few ticks later are dropped, not sent late.
        if (const size_t dropped = sendQueue_->Post(outgoing_)) {
            std::lock_guard<std::mutex> l(sendStatsLock_);
            sendStats_.AddDropped(dropped);
        }
    }
    ++sendSeqNum_;
    sendTimestamp_ += kRtpFramesPerPacket;
    // Reading past the list would send whatever memory follows it.
    if (packets.size() < sendChans_.size())
        err.SetError(L"Fewer packets than send channels");
    return err;
}

std::shared_ptr<Packet> RtpManager::CopyForPool(const Packet& datagram)
{
    // Enough for every channel's packets of many ticks in the air (the pool's workers may fall
    // behind for a while on a loaded machine), and for a hook's extra ones.
    const size_t keep = 32 * sendChans_.size() + 4;
    std::shared_ptr<Packet> copy;
    for (const auto& spare : spareCopies_) {
        // Only this list holds it: the worker that sent it has let go, and nobody can take it up
        // again but this thread.
        if (spare.use_count() == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);
            copy = spare;
            break;
        }
    }
    if (!copy) {
        copy = std::make_shared<Packet>(datagram.Size());
        if (spareCopies_.size() < keep)
            spareCopies_.push_back(copy);
    }
    copy->Resize(datagram.Size());
    std::memcpy(copy->Data(), datagram.Data(), static_cast<size_t>(datagram.Size()));
    return copy;
}

void RtpManager::SetSendHook(IRtpSendHook* hook)
{
    sendHook_ = hook;
}

void RtpManager::SetSendPool(std::shared_ptr<RtpSendPool> pool)
{
    if (sendQueue_)
        sendQueue_->Close();
    sendQueue_ = pool ? pool->CreateQueue() : nullptr;
    sendPool_ = std::move(pool);
}

void RtpManager::SetRecvSource(const RtpSource& source)
{
    os::StatLock l(recvChansLock_);
    recvSource_ = source;
    for (const auto& c : recvChans_)
        c->SetSource(source);
}

void RtpManager::SetClock(std::function<uint64_t()> clock)
{
    os::StatLock l(recvChansLock_);
    clock_ = std::move(clock);
}

RtpManager::RecvState RtpManager::GetRecvState()
{
    os::StatLock l(recvChansLock_);
    return RecvState{synced_, seqNumPos_, seqNum_, recvTimestamp_, offset_, line_, dropped_, fallOuts_, lateMoves_,
                     packets_, late_, gaps_};
}

void RtpManager::SkipSend(uint64_t blocks)
{
    sendSeqNum_ += blocks;
    sendTimestamp_ += blocks * kRtpFramesPerPacket;
}

bool RtpManager::IsBacklog(int64_t newSeq, double clockNow) const
{
    // After the newest packet, by no more than its sender can have sent since that one came.
    return newSeq > seqNum_ &&
           static_cast<double>(newSeq - seqNum_) <= clockNow - seqNumAt_ + kEarlyLimitBlocks + 1;
}

bool RtpManager::AgreesOnNewLine(uint16_t seq, double arrival)
{
    // The channels share one line: the same packet on another channel neither adds nor breaks.
    if (newLinePackets_ > 0 && seq == static_cast<uint16_t>(newLineNext_ - 1))
        return false;
    if (newLinePackets_ > 0 && seq == newLineNext_ && std::fabs(arrival - newLineArrival_) <= kNewLineAgreementBlocks) {
        ++newLinePackets_;
        newLineArrival_ = std::max(newLineArrival_, arrival);
    } else {
        newLinePackets_ = 1;
        newLineArrival_ = arrival;
    }
    newLineNext_ = static_cast<uint16_t>(seq + 1);
    if (newLinePackets_ < kNewLinePackets)
        return false;
    newLinePackets_ = 0;
    return true;
}

void RtpManager::MoveWindow(int64_t newPos)
{
    const int64_t by = newPos - seqNumPos_;
    if (by == 0)
        return;
    for (const auto& c : recvChans_)
        dropped_ += c->Shift(by);
    // Positions passed over were never taken: a packet that comes for one later is not late, and
    // what those that came needed was not needed.
    if (by > 0) {
        for (int64_t p = seqNumPos_; p < newPos && p < seqNumPos_ + kMissingBits; ++p) {
            MarkMissing(p, false);
            behind_[PositionSlot(p)] = 0;
        }
    }
    seqNumPos_ = newPos;
}

void RtpManager::MarkMissing(int64_t pos, bool missing)
{
    const uint64_t bit = PositionSlot(pos);
    uint64_t& word = missing_[bit / 64];
    const uint64_t mask = uint64_t(1) << (bit % 64);
    word = missing ? (word | mask) : (word & ~mask);
}

bool RtpManager::IsMissing(int64_t pos) const
{
    const uint64_t bit = PositionSlot(pos);
    return (missing_[bit / 64] >> (bit % 64)) & 1;
}

std::shared_ptr<RtpRecvChan> RtpManager::GetRecvChan(size_t index)
{
    os::StatLock l(recvChansLock_);
    return index < recvChans_.size() ? recvChans_[index] : nullptr;
}

std::shared_ptr<RtpSendChan> RtpManager::GetSendChan(size_t index)
{
    return index < sendChans_.size() ? sendChans_[index] : nullptr;
}

}  // namespace Network
