#include "network/jsonudpconnect.h"

#include <algorithm>
#include <iterator>
#include <cstring>
#include <limits>
#include <exception>
#include <utility>
#include <vector>

#include "foundation/clock.h"
#include "foundation/debuglog.h"
#include "foundation/environment.h"
#include "foundation/text.h"
#include "foundation/win.h"
#include "network/jsonmessages.h"

namespace Network {

namespace {

const char kFile[] = "src\\JsonUdpConnect";

const JsonMsgAtt* AsSegment(const std::shared_ptr<JsonMsg>& m) { return dynamic_cast<const JsonMsgAtt*>(m.get()); }

// Last resort for a receiver call on the socket thread that throws: the socket manager would log
// it too, but only after skipping the rest of the receive path.
void LogEscaped(const wchar_t* where, const std::wstring& what)
{
    if (auto log = GetProcessLog())
        log->Write(StringFormat(L"JsonUdpConnect: %s threw: %s", std::wstring(where), what));
}

std::wstring ExceptionText(const std::exception& e) { return FromUtf8Lenient(e.what(), std::strlen(e.what())); }

// The message a worker is handing to its user, whose answer has room kept for it: set on the
// worker's own thread, so Send knows an answer by the thread it is called on.
struct Answering
{
    const void* connection = nullptr;
    std::pair<uint32_t, uint16_t> peer;
};
thread_local Answering answering;

// Room for one more record per sender: records whose time lies further back than window go,
// and at the limit so does the oldest.
template <class Records>
void MakeRoom(Records& records, size_t limit, int64_t now, int64_t window)
{
    auto oldest = records.end();
    for (auto r = records.begin(); r != records.end();) {
        if (now - r->second.time > window) {
            r = records.erase(r);
            continue;
        }
        if (oldest == records.end() || r->second.time < oldest->second.time)
            oldest = r;
        ++r;
    }
    if (records.size() >= limit && oldest != records.end())
        records.erase(oldest);
}

}  // namespace

bool OutgoingMsg::IsSegment() const { return toSend && toSend != userMsg && AsSegment(toSend); }

bool OutgoingMsg::IsLastPiece() const
{
    if (IsSegment()) {
        const JsonMsgAtt* s = AsSegment(toSend);
        return s->seg_count != 0 && s->seg_number == s->seg_count - 1;
    }
    return toSend->att == 0 || !toSend->attachment.empty();
}

IJsonUdpConnect* CreateJsonUdpConnect(const std::wstring& name, INetManager* netManager)
{
    return new JsonUdpConnect(name, netManager);
}

JsonUdpConnect::JsonUdpConnect(const std::wstring& name, INetManager* netManager)
    : inner(CreateJsonUdpManager(name, netManager)), wakeEvent(::CreateEventW(nullptr, FALSE, FALSE, nullptr))
{
}

JsonUdpConnect::~JsonUdpConnect()
{
    Stop();
    wakeEvent.Close();
}

ErrInfo JsonUdpConnect::Init(const JsonUdpManagerParams& userParams)
{
    std::lock_guard<std::mutex> l(lifecycleMutex);
    if (started)
        StopLocked();
    JsonUdpManagerParams innerParams = userParams;
    innerParams.receiver = this;
    {
        std::lock_guard<std::mutex> p(paramsMutex);
        params = userParams;
    }
    return inner->Init(innerParams);
}

ErrInfo JsonUdpConnect::Start()
{
    std::lock_guard<std::mutex> l(lifecycleMutex);
    if (started)
        StopLocked();
    ErrInfo err("Network::JsonUdpConnect::Start", kFile, __LINE__);
    if (!wakeEvent.IsValid())
        return err.SetError(L"Bad event");
    ErrInfo innerErr = inner->Start();
    if (!innerErr.IsOk()) {
        StopLocked();
        return innerErr;
    }
    stopFlag = false;
    try {
        worker = std::thread([this] { ThreadProc(); });
    } catch (const std::exception& e) {
        inner->Stop();
        return err.SetError(ExceptionText(e));
    }
    started = true;
    return err;
}

void JsonUdpConnect::Stop()
{
    std::lock_guard<std::mutex> l(lifecycleMutex);
    StopLocked();
}

void JsonUdpConnect::StopLocked()
{
    // The worker ends before the socket closes: a repeat it sends meanwhile must leave, not fail
    // as a send on a closed socket and be reported as an error of the stop.
    if (started) {
        stopFlag = true;
        ::SetEvent(wakeEvent.Get());
        if (worker.joinable())
            worker.join();
        started = false;
    }
    inner->Stop();
}

bool JsonUdpConnect::IsStarted() { return started; }

ErrInfo JsonUdpConnect::SetDefaultSendAddr(const IpAddr& addr)
{
    {
        std::lock_guard<std::mutex> p(paramsMutex);
        params.defaultSendAddr = addr;
    }
    return inner->SetDefaultSendAddr(addr);
}

ErrInfo JsonUdpConnect::SendDirect(std::shared_ptr<JsonMsg> message, const IpAddr& destination)
{
    return inner->SendDirect(std::move(message), destination);
}

IpAddr JsonUdpConnect::GetLocalAddr() { return inner->GetLocalAddr(); }

ErrInfo JsonUdpConnect::Send(std::shared_ptr<JsonMsg> message, const IpAddr& destination)
{
    ErrInfo err("Network::JsonUdpConnect::Send", kFile, __LINE__);
    if (!message)
        return err.SetError(L"Bad message");
    const PeerKey key = PeerKey(destination.address, destination.port);
    // The pieces are cut before the lock, which the socket thread's acks share.
    const size_t length = message->attachment.size();
    std::vector<OutgoingMsg> pieces{{message, message, destination}};
    if (length > segmentSize) {
        const size_t count = (length + segmentSize - 1) / segmentSize;
        pieces.reserve(count + 1);
        for (size_t i = 0; i < count; ++i) {
            auto segment = std::make_shared<JsonMsgAtt>();
            segment->leader_id = message->msg_id;
            segment->seg_number = static_cast<uint32_t>(i);
            segment->seg_count = static_cast<uint32_t>(count);
            const size_t from = i * segmentSize;
            const size_t to = std::min(length, from + segmentSize);
            segment->attachment.assign(message->attachment.begin() + static_cast<std::ptrdiff_t>(from),
                                       message->attachment.begin() + static_cast<std::ptrdiff_t>(to));
            segment->att = to - from;
            pieces.push_back({message, segment, destination});
        }
    }
    // The first message to the sender of the one the user is handling is its answer.
    const bool answer = answering.connection == this && answering.peer == key;
    const size_t cap = answer ? kMaxPeerAnswerBacklog : kMaxPeerBacklog;
    bool evicted = false;
    {
        std::lock_guard<std::mutex> l(outMutex);
        auto found = peers.find(key);
        const size_t queued = found == peers.end() ? 0 : found->second.messages;
        if (queued >= cap || (queuedMessages >= kMaxTotalBacklog && !(evicted = EvictLargest(key))))
            return err.SetError(L"Too many messages queued for " + destination.ToString());
        if (answer)
            answering.connection = nullptr;
        message->att = length;
        PeerQueue& peer = peers[key];
        peer.pieces.insert(peer.pieces.end(), pieces.begin(), pieces.end());
        ++peer.messages;
        ++queuedMessages;
        // The leader announces the total and carries no bytes. The worker cannot be sending it
        // yet: it takes pieces under the same lock.
        if (length > segmentSize)
            std::vector<uint8_t>().swap(message->attachment);
    }
    Wake();
    if (evicted) {
        ErrInfo lost("Network::JsonUdpConnect::Send", kFile, __LINE__);
        UserError(lost.SetError(L"Too many messages queued: a message to the busiest destination dropped"));
    }
    return err;
}

bool JsonUdpConnect::EvictLargest(const PeerKey& except)
{
    auto largest = peers.end();
    for (auto it = peers.begin(); it != peers.end(); ++it)
        if (largest == peers.end() || it->second.messages > largest->second.messages)
            largest = it;
    if (largest == peers.end() || largest->first == except || largest->second.messages == 0)
        return false;
    // The newest message: its pieces from the back down to its own first piece.
    std::deque<OutgoingMsg>& pieces = largest->second.pieces;
    while (!pieces.empty()) {
        const bool first = pieces.back().toSend == pieces.back().userMsg;
        pieces.pop_back();
        if (first)
            break;
    }
    --largest->second.messages;
    --queuedMessages;
    return true;
}

void JsonUdpConnect::ForgetReceived() { forgetReceived = true; }

void JsonUdpConnect::OnMsgSent(IJsonUdpManager*, std::shared_ptr<JsonMsg>)
{
    // Delivery is reported by the worker once the "ack" arrives.
}

void JsonUdpConnect::OnMsgReceived(IJsonUdpManager*, std::shared_ptr<JsonMsg> message, const IpAddr& sender)
{
    if (!message)
        return;
    if (auto ack = dynamic_cast<const JsonMsgAck*>(message.get())) {
        IpAddr ownPeer;
        {
            std::lock_guard<std::mutex> p(paramsMutex);
            ownPeer = params.defaultSendAddr;
        }
        const int64_t now = os::Now100ns();
        std::lock_guard<std::mutex> l(outMutex);
        // Most likely the sender's own piece; the destination may also have been the default
        // address, which is not where the "ack" comes from.
        auto matches = [&](PeerQueue& peer) {
            return peer.inFlight.IsValid() && peer.inFlight.toSend->msg_id == ack->ack_msg_id;
        };
        auto it = peers.find(PeerKey(sender.address, sender.port));
        if (it == peers.end() || !matches(it->second))
            it = std::find_if(peers.begin(), peers.end(), [&](auto& p) { return matches(p.second); });
        if (it != peers.end()) {
            PeerQueue& peer = it->second;
            if (peer.inFlight.IsLastPiece())
                sentQueue.Push(peer.inFlight.userMsg);
            peer.inFlight.Clear();
            if (peer.pieces.empty())
                peers.erase(it);
        } else if (std::shared_ptr<JsonMsg> late = TakeGivenUp(ack->ack_msg_id, sender, ownPeer, now)) {
            // Its acknowledgements came after the repeats were over: it arrived all the same.
            sentQueue.Push(std::move(late));
        }
        Wake();
        return;
    }
    const int64_t now = os::Now100ns();
    if (forgetReceived.exchange(false))
        received.clear();
    // One message per sender is remembered, and not for long: after a silence longer than a
    // sender's repeats last, or once the user has seen its peer go, an equal id is a new message
    // (a restarted peer counts from the same start again). Each sender counts its ids on its own,
    // so another sender's message with the same id is new too.
    const PeerKey key(sender.address, sender.port);
    Received& last = Remembered(key, now);
    const uint32_t id = message->msg_id;
    const bool repeated = last.time != 0 && now - last.time <= RepeatWindow() && last.msgId == id;
    // What is not taken is not acknowledged, so its sender repeats it later or, in the end, is
    // told it was not delivered. What is acknowledged has been taken.
    if (!repeated && !Take(std::move(message), sender, now)) {
        if (last.time == 0)
            received.erase(key);
        Wake();
        return;
    }
    last.msgId = id;
    last.time = now;
    ErrInfo acked = SendDirect(std::make_shared<JsonMsgAck>(id), sender);
    if (!acked.IsOk())
        UserError(acked);
    Wake();
}

std::shared_ptr<JsonMsg> JsonUdpConnect::TakeGivenUp(uint32_t ackedId, const IpAddr& sender, const IpAddr& ownPeer,
                                                     int64_t now)
{
    while (!givenUp.empty() && now - givenUp.front().time > kLateAckWindow100ns)
        givenUp.pop_front();
    auto it = std::find_if(givenUp.begin(), givenUp.end(), [&](const GivenUp& g) { return g.msgId == ackedId; });
    if (it == givenUp.end())
        return nullptr;
    // Only where it went can it have been received: an "ack" from anywhere else is nobody's word
    // for it.
    const IpAddr& to = it->addr.IsValid() ? it->addr : ownPeer;
    if (!to.IsValid() || !(to == sender))
        return nullptr;
    std::shared_ptr<JsonMsg> message = std::move(it->userMsg);
    givenUp.erase(it);
    return message;
}

JsonUdpConnect::Received& JsonUdpConnect::Remembered(const PeerKey& key, int64_t now)
{
    auto it = received.find(key);
    if (it != received.end())
        return it->second;
    MakeRoom(received, kMaxRemembered, now, RepeatWindow());
    return received[key];
}

void JsonUdpConnect::OnError(IJsonUdpManager*, ErrInfo error) { UserError(error); }

bool JsonUdpConnect::Take(std::shared_ptr<JsonMsg> message, const IpAddr& sender, int64_t now)
{
    const PeerKey key(sender.address, sender.port);
    if (const JsonMsgAtt* segment = AsSegment(message))
        return TakeSegment(*segment, key, now);
    const bool leader = !message->attachment.empty() && message->att < message->attachment.size();
    if (!leader && !InboundRoom(key))
        return false;
    // A sender sends its next message only once its last piece is acknowledged or given up: a
    // message of its own left unfinished has been given up, and the sender told so.
    reassemblies.erase(key);
    if (leader)
        OpenReassembly({std::move(message), sender}, key, now);
    else
        Deliver({std::move(message), sender});
    return true;
}

bool JsonUdpConnect::TakeSegment(const JsonMsgAtt& segment, const PeerKey& key, int64_t now)
{
    auto it = reassemblies.find(key);
    if (it == reassemblies.end())
        return false;
    Reassembly& r = it->second;
    JsonMsg& leader = *r.leader.msg;
    const uint32_t count = r.nextSegment == 0 ? segment.seg_count : r.segCount;
    const size_t room = leader.attachment.size() - static_cast<size_t>(leader.att);
    const size_t length = segment.attachment.size();
    // Its own message's next segment, come whole and within the announced length.
    if (segment.leader_id != leader.msg_id || segment.seg_number != r.nextSegment || segment.seg_count != count ||
        segment.seg_number >= count || segment.att != length || length > room)
        return false;
    const bool last = segment.seg_number + 1 == count;
    // The last segment completes the message exactly, and the message has room to be delivered.
    if (last && (length != room || !InboundRoom(key)))
        return false;
    if (length)
        std::memcpy(leader.attachment.data() + leader.att, segment.attachment.data(), length);
    leader.att += length;
    r.nextSegment = segment.seg_number + 1;
    r.segCount = count;
    r.time = now;
    if (last) {
        InternalMsg done = std::move(r.leader);
        reassemblies.erase(it);
        Deliver(std::move(done));
    }
    return true;
}

bool JsonUdpConnect::OwnPeer(PeerKey& key)
{
    std::lock_guard<std::mutex> p(paramsMutex);
    if (!params.defaultSendAddr.IsValid())
        return false;
    key = PeerKey(params.defaultSendAddr.address, params.defaultSendAddr.port);
    return true;
}

void JsonUdpConnect::OpenReassembly(InternalMsg leader, const PeerKey& key, int64_t now)
{
    // The sender whose message gives way learns it when its next segment goes unacknowledged.
    // Strangers opening messages from any number of ports share their room among themselves: the
    // own peer's reassembly is kept out of their reckoning, and its own opening takes no room of
    // theirs.
    PeerKey own;
    const bool hasOwn = OwnPeer(own);
    if (hasOwn && own == key) {
        MakeRoom(reassemblies, std::numeric_limits<size_t>::max(), now, ReassemblyWindow());
    } else {
        decltype(reassemblies)::node_type kept;
        if (hasOwn)
            kept = reassemblies.extract(own);
        MakeRoom(reassemblies, kMaxReassemblies, now, ReassemblyWindow());
        if (kept)
            reassemblies.insert(std::move(kept));
    }
    Reassembly& r = reassemblies[key];
    r.leader = std::move(leader);
    r.time = now;
}

void JsonUdpConnect::Deliver(InternalMsg message)
{
    const PeerKey key(message.addr.address, message.addr.port);
    std::lock_guard<std::mutex> l(inMutex);
    std::deque<InternalMsg>& waiting = inPeers[key];
    if (waiting.empty())
        inTurns.push_back(key);
    waiting.push_back(std::move(message));
    ++inBacklog;
}

bool JsonUdpConnect::InboundRoom(const PeerKey& sender)
{
    size_t pending = 0;
    {
        std::lock_guard<std::mutex> l(inMutex);
        auto it = inPeers.find(sender);
        const size_t waiting = it == inPeers.end() ? 0 : it->second.size();
        if (waiting >= kMaxPeerInbound)
            return false;
        if (inBacklog >= kMaxBacklog && (waiting != 0 || inBacklog >= 2 * kMaxBacklog))
            return false;
        pending = waiting + (isHandling && handling == sender ? 1 : 0);
    }
    // Read after the messages pending: an answer queued meanwhile is then counted twice, never
    // missed.
    std::lock_guard<std::mutex> l(outMutex);
    auto out = peers.find(sender);
    const size_t queued = out == peers.end() ? 0 : out->second.messages;
    return queued + pending < kMaxPeerAnswerBacklog;
}

InternalMsg JsonUdpConnect::NextReceived()
{
    std::lock_guard<std::mutex> l(inMutex);
    if (inTurns.empty())
        return InternalMsg();
    const PeerKey key = inTurns.front();
    inTurns.pop_front();
    auto it = inPeers.find(key);
    if (it == inPeers.end() || it->second.empty())
        return InternalMsg();
    InternalMsg next = std::move(it->second.front());
    it->second.pop_front();
    --inBacklog;
    if (it->second.empty())
        inPeers.erase(it);
    else
        inTurns.push_back(key);
    handling = key;
    isHandling = true;
    return next;
}

void JsonUdpConnect::Handled()
{
    std::lock_guard<std::mutex> l(inMutex);
    isHandling = false;
}

void JsonUdpConnect::ThreadProc()
{
    {
        // A restart gives each piece left in flight its full number of sends again.
        std::lock_guard<std::mutex> l(outMutex);
        for (auto& peer : peers)
            peer.second.sendCount = 0;
    }
    // A piece in flight is looked at again each millisecond for its repeat; sends and acks wake
    // the thread at once anyway.
    bool busy = true;
    for (;;) {
        if (stopFlag)
            return;
        try {
            ::WaitForSingleObject(wakeEvent.Get(), busy ? 1 : 100);
            if (stopFlag)
                return;
            busy = Cycle();
        } catch (const std::exception& e) {
            SetError(ExceptionText(e));
        } catch (...) {
            SetError(L"Unknown exception");
        }
    }
}

bool JsonUdpConnect::Cycle()
{
    // Every destination's piece in flight is repeated or given up when due, and every destination
    // without one takes its next: one peer's silence costs only its own messages.
    std::vector<OutgoingMsg> due;
    size_t lost = 0;
    bool inFlight = false;
    {
        std::lock_guard<std::mutex> l(outMutex);
        const int64_t now = os::Now100ns();
        for (auto it = peers.begin(); it != peers.end();) {
            PeerQueue& peer = it->second;
            if (peer.inFlight.IsValid() && now - peer.lastSendTime > repeatPeriod) {
                if (peer.sendCount < maxSends) {
                    ++peer.sendCount;
                    peer.lastSendTime = now;
                    due.push_back(peer.inFlight);
                } else {
                    // What did not acknowledge for five repeat periods will not acknowledge the
                    // next message either: the rest of its message goes, and so does everything
                    // else waiting for the same destination. Its acknowledgement may yet come (a
                    // busy peer), and would tell that the message arrived: the last piece of a
                    // message is remembered for a while. The rest never went out.
                    if (peer.inFlight.IsLastPiece()) {
                        if (givenUp.size() >= kMaxGivenUpRemembered)
                            givenUp.pop_front();
                        givenUp.push_back({peer.inFlight.toSend->msg_id, peer.inFlight.userMsg, peer.inFlight.addr, now});
                    }
                    lost += 1 + peer.messages;
                    queuedMessages -= peer.messages;
                    it = peers.erase(it);
                    continue;
                }
            }
            if (!peer.inFlight.IsValid() && !peer.pieces.empty()) {
                peer.inFlight = std::move(peer.pieces.front());
                peer.pieces.pop_front();
                if (peer.inFlight.toSend == peer.inFlight.userMsg) {
                    --peer.messages;
                    --queuedMessages;
                }
                peer.lastSendTime = now;
                peer.sendCount = 1;
                due.push_back(peer.inFlight);
                // A message given up and sent again: an acknowledgement of it now counts for this send.
                if (!givenUp.empty()) {
                    const uint32_t id = peer.inFlight.toSend->msg_id;
                    givenUp.erase(std::remove_if(givenUp.begin(), givenUp.end(),
                                                 [id](const GivenUp& g) { return g.msgId == id; }),
                                  givenUp.end());
                }
            }
            if (!peer.inFlight.IsValid() && peer.pieces.empty()) {
                it = peers.erase(it);
            } else {
                inFlight = inFlight || peer.inFlight.IsValid();
                ++it;
            }
        }
    }
    for (const OutgoingMsg& piece : due) {
        ErrInfo sent = SendDirect(piece.toSend, piece.addr);
        if (!sent.IsOk())
            UserError(sent);
    }
    for (size_t i = 0; i < lost; ++i)
        SetError(L"Protocol error. No ack received");
    IJsonUdpReceiver* receiver = Receiver();
    std::shared_ptr<JsonMsg> sentMsg = sentQueue.TryPop();
    if (sentMsg) {
        Wake();
        if (receiver)
            receiver->OnMsgSent(this, sentMsg);
    }
    InternalMsg in = NextReceived();
    if (in.IsValid()) {
        Wake();
        // Until the user is done, the message counts against its sender's room for answers,
        // and the user's first message back to the sender is its answer.
        struct Handling
        {
            JsonUdpConnect* self;
            ~Handling()
            {
                answering = Answering();
                self->Handled();
            }
        } handled{this};
        answering.connection = this;
        answering.peer = PeerKey(in.addr.address, in.addr.port);
        if (receiver)
            receiver->OnMsgReceived(this, in.msg, in.addr);
    }
    return inFlight;
}

void JsonUdpConnect::SetError(const std::wstring& text)
{
    ErrInfo err("Network::JsonUdpConnect::SetError", kFile, __LINE__);
    err.SetError(text);
    UserError(err);
}

void JsonUdpConnect::UserError(ErrInfo error)
{
    IJsonUdpReceiver* receiver = Receiver();
    if (!receiver)
        return;  // the unpassed failure logs itself
    try {
        receiver->OnError(this, error);
    } catch (const std::exception& e) {
        LogEscaped(L"OnError", ExceptionText(e));
    } catch (...) {
        LogEscaped(L"OnError", L"unknown exception");
    }
}

IJsonUdpReceiver* JsonUdpConnect::Receiver()
{
    std::lock_guard<std::mutex> p(paramsMutex);
    return params.receiver;
}

void JsonUdpConnect::Wake() { ::SetEvent(wakeEvent.Get()); }

}  // namespace Network
