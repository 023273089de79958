#include "network/rtpmanager.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <utility>

#include "foundation/clock.h"
#include "foundation/environment.h"
#include "foundation/text.h"

namespace Network {

namespace {

const char kFile[] = "src\\RtpManager";
const char kIRtpFile[] = "src\\IRtp";

// A play position is where it was placed when, after each take, one packet fewer than the delay
// lies ahead of it (the delay when one came early). It is looked at over spans of this many takes
// (at least one more than the most the placement is raised to, so that a sender held up for less
// than its placement has sent its backlog within a span): found later than placed by more than a
// block (a consumer held up for longer than it catches up leaves it so), or earlier (a sender that
// skipped blocks, or one whose clock is slower), it is moved to its placement.
constexpr int64_t kPositionSpanTakes = 25;
constexpr int64_t kPositionSlackBlocks = 1;
// Spans in a row that must find a position late, or early, before it is moved.
constexpr int64_t kLateSpans = 2;
constexpr int64_t kEarlySpans = 10;
// Packets in a row that a new sequence line, or a new port of the unit, takes before the stream
// follows it.
constexpr int kNewLinePackets = 3;
constexpr int kNewSenderPackets = kNewLinePackets;
// And how long the stream's own port must have been silent before another one takes over.
constexpr uint64_t kSenderSilenceMs = 50;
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
    candidatePackets_ = 0;
    strangerLogged_ = false;
}

void RtpRecvChan::SetClock(std::function<uint64_t()> clock)
{
    std::lock_guard<std::mutex> l(sourceMutex_);
    clock_ = std::move(clock);
}

bool RtpRecvChan::FromSource(const IpAddr& sender)
{
    std::lock_guard<std::mutex> l(sourceMutex_);
    if (source_.kind == RtpSource::Anyone)
        return true;
    const uint16_t port = sender.HostPort();
    if (source_.kind == RtpSource::Host && sender.HostAddress() == source_.hostAddress) {
        const uint64_t now = clock_ ? clock_() : os::QpcNow();
        if (sourcePort_ == 0 || port == sourcePort_) {
            sourcePort_ = port;
            candidatePackets_ = 0;
            lastFromSource_ = now;
            return true;
        }
        candidatePackets_ = port == candidatePort_ ? candidatePackets_ + 1 : 1;
        candidatePort_ = port;
        const uint64_t silence = static_cast<uint64_t>(os::QpcFreq()) * kSenderSilenceMs / 1000;
        if (candidatePackets_ >= kNewSenderPackets && now - lastFromSource_ >= silence) {
            WriteLog(log_, StringFormat(L"%s: RTP now from port %u of the unit", name_, static_cast<unsigned>(port)));
            sourcePort_ = port;
            candidatePackets_ = 0;
            lastFromSource_ = now;
            return true;
        }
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
    if (info.MaxResyncDelay != 0 && (info.MaxResyncDelay < info.ResyncDelay || info.MaxResyncDelay >= info.JitterBufSize)) {
        ErrInfo bad("Network::RtpManager::Init", kFile, __LINE__);
        return bad.SetError(L"MaxResyncDelay must lie from ResyncDelay to below JitterBufSize");
    }

    std::vector<std::shared_ptr<RtpRecvChan>> recv;
    std::vector<std::shared_ptr<RtpSendChan>> send;
    {
        // The receive path reads the settings and the lists: it sees whole old ones, none, or
        // whole new ones.
        os::StatLock l(recvChansLock_);
        info_ = info;
        PlacementTuner::Limits limits;
        limits.base = info.ResyncDelay;
        limits.ceiling = info.MaxResyncDelay != 0 ? info.MaxResyncDelay : info.ResyncDelay;
        limits.quietTakes = static_cast<int64_t>(info.PlacementQuietSeconds) * info.SampleFreq / kRtpFramesPerPacket;
        tuner_.Reset(limits);
        target_ = static_cast<uint32_t>(tuner_.Target());
        recvDelay_ = std::max(target_.load(), std::min<uint32_t>(floor_, static_cast<uint32_t>(limits.ceiling)));
        positionSpan_ = std::max<int64_t>(kPositionSpanTakes, limits.ceiling + 1);
        ResetPositionSpans();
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
        for (const auto& c : recvChans_) {
            c->SetSource(recvSource_);
            c->SetClock(clock_);
        }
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

void RtpManager::OnRtpPacket(RtpRecvChan* channel, const RtpPacket& packet)
{
    const RtpHeader header = packet.GetHeader();
    const uint16_t seq = header.GetSeqNum();
    const uint32_t ts = header.GetTimestamp();
    bool notify = true;
    int64_t noticeTs = 0;
    uint32_t rate = 0;
    {
        os::StatLock l(recvChansLock_);
        ++packets_;
        rate = info_.SampleFreq;
        const int64_t window = info_.JitterBufSize;
        int64_t newSeq = 0;
        bool fellOut = false;
        if (synced_) {
            const int64_t oldSeqNum = seqNum_;
            const int64_t oldTimestamp = recvTimestamp_;
            newSeq = seqNum_ + static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(seqNum_)));
            const int64_t newTs = recvTimestamp_ +
                                  static_cast<int32_t>(static_cast<uint32_t>(ts - static_cast<uint32_t>(recvTimestamp_)));
            // A packet far off the stream's line is a sender that started over, or one that does
            // not belong to the stream at all: it moves the stream only once a few packets in a
            // row agree on the new line, and until then the stream plays on without it.
            const bool offLine = newSeq - oldSeqNum > window || oldSeqNum - newSeq > window;
            if (!offLine)
                newLinePackets_ = 0;
            else if (!AgreesOnNewLine(seq))
                return;
            const int64_t now = clock_ ? clock_() : os::QpcNow();
            // Packets that come much sooner than a block after the one before are a backlog
            // draining, whatever the consumer did meanwhile.
            const int64_t sincePrevious = now - lastArrival_;
            lastArrival_ = now;
            if (catchUp_ && catchUpBlocks_ == 0 && sincePrevious >= os::QpcFreq() * kRtpFramesPerPacket / 2 / rate)
                catchUp_ = false;
            if (newSeq > seqNum_) {
                seqNum_ = newSeq;
                recvStats_.Start(now);
                if (positionPeriod_.IsDue())
                    WriteLog(log_, StringFormat(L"STATISTICS: %s: SeqNumPos=%I64d, SeqNum=%I64d, PosInBuf=%I64d",
                                                name_, seqNumPos_, seqNum_, newSeq - seqNumPos_));
            }
            if (newTs > recvTimestamp_)
                recvTimestamp_ = newTs;
            if (recvTimestamp_ == oldTimestamp)
                notify = false;
            const bool inStep = seqNum_ >= seqNumPos_ && newSeq < seqNumPos_ + window;
            // The rest of a backlog that piled up while this side was held up: it arrives faster
            // than it plays and runs past the window, packet after packet. Falling out of step
            // for each would move the play position again and again, each time a gap; instead,
            // after the fall out of step that the backlog's first packets caused, the window
            // follows the newest packet at the delay of a resync, and the older ones are dropped.
            // Only the next packet in sequence continues a backlog: after a gap, a jump or a late
            // one, the stream falls out of step as ever. A backlog's packets arrive together,
            // long after they were sent: their arrival says nothing of the sender's clock, so
            // the clock's targets start over with each one, and what they learn begins with the
            // newest.
            const int64_t delay = Delay();
            if (catchUp_ && seqNum_ >= seqNumPos_ && newSeq == oldSeqNum + 1 &&
                newSeq - seqNumPos_ > delay) {
                targets_.Notify(this, -1, rate);
                MoveWindow(newSeq - delay);
                StartCatchUp();
            } else if (offLine || !inStep) {
                synced_ = false;
                fellOut = true;
                ++fallOuts_;
                if (offLine) {
                    // A new stream: placed at the base.
                    tuner_.Restart();
                    UpdatePlacement(false);
                } else if (seqNum_ < seqNumPos_ &&
                           tuner_.OnOvertake(seqNumPos_ - newSeq,
                                             sincePrevious * rate / os::QpcFreq() / kRtpFramesPerPacket)) {
                    UpdatePlacement(false);
                }
                WriteLog(log_, StringFormat(L"%s: Stream ERROR. SeqNumPos=%I64d, SeqNum=%I64d, seq_num=%I64d, "
                                            L"old_seq_num=%I64d, PosInBuf=%I64d",
                                            name_, seqNumPos_, seqNum_, newSeq, oldSeqNum, newSeq - seqNumPos_));
            }
        }
        if (!synced_) {
            targets_.Notify(this, -1, rate);
            const int64_t movedPos = newSeq - Delay();
            // The slots are positions on the sequence line: packets already buffered would
            // otherwise keep their slots and play at positions they do not belong to, in the
            // wrong order and in place of the right ones.
            if (fellOut) {
                MoveWindow(movedPos);
                StartCatchUp();
            }
            newSeq = seq;
            seqNum_ = seq;
            seqNumPos_ = seqNum_ - Delay();
            ResetPositionSpans();
            recvTimestamp_ = ts;
            synced_ = true;
            WriteLog(log_, StringFormat(L"%s: Stream OK. SeqNumPos=%I64d, SeqNum=%I64d, PosInBuf=%I64d", name_,
                                        seqNumPos_, seqNum_, seqNum_ - seqNumPos_));
        }
        if (newSeq >= seqNumPos_ && newSeq < seqNumPos_ + window)
            channel->Store(static_cast<unsigned>(newSeq - seqNumPos_), packet);
        noticeTs = recvTimestamp_;
    }
    if (notify)
        targets_.Notify(this, noticeTs, rate);
}

ErrInfo RtpManager::RecvPackets(std::vector<RtpPacket>& out)
{
    os::StatLock l(recvChansLock_);
    out.resize(recvChans_.size());
    if (catchUpBlocks_ > 0)
        --catchUpBlocks_;
    const int64_t now = clock_ ? clock_() : os::QpcNow();
    const int64_t blockTicks = info_.SampleFreq != 0 ? os::QpcFreq() * kRtpFramesPerPacket / info_.SampleFreq : 0;
    const bool backToBack = now - lastTake_ < blockTicks / 2;
    // A take a block after the one before; after a held-up consumer, neither its late first take
    // nor the catch-up's back-to-back ones.
    const bool onTime = !backToBack && now - lastTake_ <= blockTicks * 3 / 2;
    lastTake_ = now;
    // A consumer that was held up takes the blocks it owes back to back. After the fall out of
    // step that its stall caused, the window already sits the resync delay behind the newest
    // packet: taken as usual, those blocks would run past the newest packet into ones not yet
    // delivered, and the stream would fall out of step again (and again, with each stall). So
    // while the window follows a backlog, a take back to back with the one before that would come
    // nearer the newest packet than the resync delay is held: silence, and the play position
    // stays where it is.
    if (catchUp_ && backToBack && synced_ && seqNum_ - seqNumPos_ < Delay()) {
        for (RtpPacket& p : out)
            p = RtpPacket();
        return ErrInfo("Network::RtpManager::RecvPackets", kFile, __LINE__);
    }
    // A floor the owner set since the last take.
    UpdatePlacement(true);
    for (size_t k = 0; k < recvChans_.size(); ++k)
        out[k] = recvChans_[k]->Pop();
    ++seqNumPos_;
    if (synced_ && !catchUp_) {
        const int64_t ahead = seqNum_ - seqNumPos_;
        if (tuner_.OnTake(ahead))
            UpdatePlacement(true);  // brought down after a quiet span
        else
            CheckPosition(onTime, ahead);
    }
    return ErrInfo("Network::RtpManager::RecvPackets", kFile, __LINE__);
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
    for (const auto& c : recvChans_)
        c->SetClock(clock_);
}

RtpManager::RecvState RtpManager::GetRecvState()
{
    os::StatLock l(recvChansLock_);
    return RecvState{synced_, seqNumPos_, seqNum_, recvTimestamp_, dropped_, fallOuts_, lateMoves_, packets_};
}

bool RtpManager::AgreesOnNewLine(uint16_t seq)
{
    // The channels share one line: the same packet on another channel neither adds nor breaks.
    if (newLinePackets_ > 0 && seq == static_cast<uint16_t>(newLineNext_ - 1))
        return false;
    if (newLinePackets_ > 0 && seq == newLineNext_)
        ++newLinePackets_;
    else
        newLinePackets_ = 1;
    newLineNext_ = static_cast<uint16_t>(seq + 1);
    if (newLinePackets_ < kNewLinePackets)
        return false;
    newLinePackets_ = 0;
    return true;
}

void RtpManager::MoveWindow(int64_t newPos)
{
    for (const auto& c : recvChans_)
        dropped_ += c->Shift(newPos - seqNumPos_);
    seqNumPos_ = newPos;
}

void RtpManager::StartCatchUp()
{
    // The backlog is through once the consumer has taken this many blocks since the window
    // last moved and the packets come a block apart again.
    catchUp_ = true;
    catchUpBlocks_ = std::max<int64_t>(Delay(), 1);
    ResetPositionSpans();
}

void RtpManager::ResetPositionSpans()
{
    StartPositionSpan();
    lateStreak_ = earlyStreak_ = Streak();
}

void RtpManager::StartPositionSpan()
{
    spanTakes_ = 0;
    spanMost_ = spanMostOnTime_ = spanMostLate_ = INT64_MIN;
}

void RtpManager::Streak::Add(int64_t blocks, int64_t spread)
{
    least = count ? std::min(least, blocks) : blocks;
    most = count ? std::max(most, blocks) : blocks;
    ++count;
    if (most - least > spread)
        *this = Streak{1, blocks, blocks};
}

void RtpManager::CheckPosition(bool onTime, int64_t ahead)
{
    // A held-up consumer's late take and its catch-up find more ahead than usual until they are
    // through: only takes on time say whether the position is late.
    if (onTime)
        spanMostOnTime_ = std::max(spanMostOnTime_, ahead);
    spanMost_ = std::max(spanMost_, ahead);
    if (2 * spanTakes_ >= positionSpan_)
        spanMostLate_ = std::max(spanMostLate_, ahead);
    if (spanTakes_++ == 0)
        spanFirstSeq_ = seqNum_;
    if (spanTakes_ < positionSpan_)
        return;
    // Placed at the delay, a take that finds the next packet in time leaves one fewer ahead.
    const int64_t placed = Delay() - 1;
    const int64_t late = spanMostOnTime_ == INT64_MIN ? 0 : spanMostOnTime_ - placed;
    // Earlier than placed only where the span's second half says so too (a position that became
    // early within the span is moved once the next span has seen where it settled). A sender that
    // went silent is overtaken, not early: the packets that come after its silence say which.
    const int64_t early = placed - spanMost_;
    const bool settled = spanMost_ - spanMostLate_ <= kPositionSlackBlocks;
    const bool arriving = 4 * (seqNum_ - spanFirstSeq_) >= 3 * spanTakes_;
    StartPositionSpan();
    // A position is moved only once spans in a row agree where it sits: a sender or a receive path
    // that runs behind for a while and then catches up leaves it where it was. It moves by the
    // least those spans found. One found early, which costs the hosts no audio, waits longer for
    // its proof, and its spans must agree within a block.
    if (late > kPositionSlackBlocks) {
        earlyStreak_ = Streak();
        lateStreak_.Add(late, INT64_MAX);
        if (lateStreak_.count >= kLateSpans)
            MovePosition(lateStreak_.least);
    } else if (arriving && settled && early > kPositionSlackBlocks) {
        lateStreak_ = Streak();
        earlyStreak_.Add(early, kPositionSlackBlocks);
        if (earlyStreak_.count >= kEarlySpans)
            MovePosition(-earlyStreak_.least);
    } else {
        lateStreak_ = earlyStreak_ = Streak();
    }
}

void RtpManager::MovePosition(int64_t by)
{
    ++fallOuts_;
    ++lateMoves_;
    const wchar_t* const where = by > 0 ? L"blocks later than placed, moved up" : L"blocks earlier than placed, moved back";
    WriteLog(log_, StringFormat(L"%s: Stream ERROR. SeqNumPos=%I64d, SeqNum=%I64d: %I64d %s", name_, seqNumPos_, seqNum_,
                                by > 0 ? by : -by, where));
    MoveWindow(seqNumPos_ + by);
    ResetPositionSpans();
}

void RtpManager::UpdatePlacement(bool move)
{
    target_ = static_cast<uint32_t>(tuner_.Target());
    const int64_t placed = std::max(tuner_.Target(), std::min<int64_t>(floor_, tuner_.GetLimits().ceiling));
    const int64_t by = placed - Delay();
    if (by == 0)
        return;
    recvDelay_ = static_cast<uint32_t>(placed);
    WriteLog(log_, StringFormat(L"%s: Play position now %I64d blocks behind the newest packet", name_, placed));
    if (move && synced_) {
        MoveWindow(seqNumPos_ - by);
        ResetPositionSpans();
    }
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
