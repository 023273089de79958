#include "network/jsonudpconnect.h"

#include <algorithm>
#include <cstring>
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

std::pair<uint32_t, uint16_t> PeerKey(const IpAddr& addr) { return {addr.address, addr.port}; }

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
    inner->Stop();
    if (started) {
        stopFlag = true;
        ::SetEvent(wakeEvent.Get());
        if (worker.joinable())
            worker.join();
        started = false;
    }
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
    {
        std::lock_guard<std::mutex> l(outMutex);
        size_t& queued = queuedPerPeer[PeerKey(destination)];
        if (queued >= kMaxPeerBacklog)
            return err.SetError(L"Too many messages queued for " + destination.ToString());
        const size_t length = message->attachment.size();
        message->att = length;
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
        outQueue.insert(outQueue.end(), pieces.begin(), pieces.end());
        ++queued;
        // The leader announces the total and carries no bytes. The worker cannot be sending it
        // yet: it takes pieces under the same lock.
        if (length > segmentSize)
            std::vector<uint8_t>().swap(message->attachment);
    }
    Wake();
    return err;
}

void JsonUdpConnect::ForgetReceived() { forgetReceived = true; }

OutgoingMsg JsonUdpConnect::PopPiece()
{
    std::lock_guard<std::mutex> l(outMutex);
    if (outQueue.empty())
        return OutgoingMsg();
    OutgoingMsg next = std::move(outQueue.front());
    outQueue.pop_front();
    if (next.toSend == next.userMsg) {
        auto peer = queuedPerPeer.find(PeerKey(next.addr));
        if (peer != queuedPerPeer.end() && --peer->second == 0)
            queuedPerPeer.erase(peer);
    }
    return next;
}

void JsonUdpConnect::OnMsgSent(IJsonUdpManager*, std::shared_ptr<JsonMsg>)
{
    // Delivery is reported by the worker once the "ack" arrives.
}

void JsonUdpConnect::OnMsgReceived(IJsonUdpManager*, std::shared_ptr<JsonMsg> message, const IpAddr& sender)
{
    if (!message)
        return;
    if (auto ack = dynamic_cast<const JsonMsgAck*>(message.get())) {
        std::lock_guard<std::mutex> l(flightMutex);
        if (inFlight.IsValid() && inFlight.toSend->msg_id == ack->ack_msg_id) {
            if (inFlight.IsLastPiece())
                sentQueue.Push(inFlight.userMsg);
            inFlight.Clear();
        }
        Wake();
        return;
    }
    // Only the last message is remembered, and not for long: after a silence longer than a
    // sender's repeats last, or once the user has seen its peer go, an equal id is a new message
    // (a restarted peer counts from the same start again).
    const int64_t now = os::Now100ns();
    if (forgetReceived.exchange(false) || (lastReceived && now - lastReceivedTime > RepeatWindow()))
        lastReceived.reset();
    const bool repeated = lastReceived && lastReceived->msg_id == message->msg_id;
    // A full backlog leaves a new message unacknowledged, so its sender repeats it later.
    if (!repeated && inBacklog >= kMaxBacklog) {
        Wake();
        return;
    }
    lastReceivedTime = now;
    ErrInfo acked = SendDirect(std::make_shared<JsonMsgAck>(message->msg_id), sender);
    if (!acked.IsOk())
        UserError(acked);
    if (!repeated) {
        lastReceived = message;
        Reassemble(std::move(message), sender);
    }
    Wake();
}

void JsonUdpConnect::OnError(IJsonUdpManager*, ErrInfo error) { UserError(error); }

void JsonUdpConnect::Reassemble(std::shared_ptr<JsonMsg> message, const IpAddr& sender)
{
    const JsonMsgAtt* segment = AsSegment(message);
    if (reassembly.IsValid()) {
        JsonMsg& leader = *reassembly.msg;
        if (segment) {
            const size_t room = leader.attachment.size() - static_cast<size_t>(leader.att);
            const size_t length = segment->attachment.size();
            if (segment->seg_number == nextSegment && segment->att == length && length <= room) {
                if (length)
                    std::memcpy(leader.attachment.data() + leader.att, segment->attachment.data(), length);
                leader.att += length;
                ++nextSegment;
                if (nextSegment < segment->seg_count)
                    return;
                InternalMsg done = std::move(reassembly);
                reassembly = InternalMsg();
                if (done.msg->att == done.msg->attachment.size())
                    Deliver(std::move(done));
                return;
            }
            reassembly = InternalMsg();
            return;
        }
        // Another message ends the reassembly: the sender has given that message up. The new
        // message was acknowledged, so it is handled as such rather than lost with the old one.
        reassembly = InternalMsg();
    }
    if (segment)
        return;
    if (!message->attachment.empty() && message->att < message->attachment.size()) {
        reassembly = {std::move(message), sender};
        nextSegment = 0;
        return;
    }
    Deliver({std::move(message), sender});
}

void JsonUdpConnect::Deliver(InternalMsg message)
{
    ++inBacklog;
    inQueue.Push(std::move(message));
}

void JsonUdpConnect::ThreadProc()
{
    uint32_t sendCount = 0;
    for (;;) {
        if (stopFlag)
            return;
        try {
            bool busy;
            {
                std::lock_guard<std::mutex> l(flightMutex);
                busy = inFlight.IsValid();
            }
            ::WaitForSingleObject(wakeEvent.Get(), busy ? 1 : 100);
            if (stopFlag)
                return;
            Cycle(sendCount);
        } catch (const std::exception& e) {
            SetError(ExceptionText(e));
        } catch (...) {
            SetError(L"Unknown exception");
        }
    }
}

void JsonUdpConnect::Cycle(uint32_t& sendCount)
{
    OutgoingMsg due;
    OutgoingMsg abandoned;
    {
        std::lock_guard<std::mutex> l(flightMutex);
        const int64_t now = os::Now100ns();
        if (inFlight.IsValid()) {
            if (now - lastSendTime > repeatPeriod) {
                if (sendCount != maxSends) {
                    ++sendCount;
                    lastSendTime = now;
                    due = inFlight;
                } else {
                    abandoned = inFlight;
                    inFlight.Clear();
                }
            }
        } else {
            OutgoingMsg next = PopPiece();
            if (next.IsValid()) {
                inFlight = next;
                lastSendTime = now;
                sendCount = 1;
                due = std::move(next);
            }
        }
    }
    if (abandoned.IsValid()) {
        GiveUp(abandoned);
        return;
    }
    if (due.IsValid()) {
        ErrInfo sent = SendDirect(due.toSend, due.addr);
        if (!sent.IsOk())
            UserError(sent);
    }
    IJsonUdpReceiver* receiver = Receiver();
    std::shared_ptr<JsonMsg> sentMsg = sentQueue.TryPop();
    if (sentMsg) {
        Wake();
        if (receiver)
            receiver->OnMsgSent(this, sentMsg);
    }
    InternalMsg in = inQueue.TryPop();
    if (in.IsValid()) {
        --inBacklog;
        Wake();
        if (receiver)
            receiver->OnMsgReceived(this, in.msg, in.addr);
    }
}

void JsonUdpConnect::GiveUp(const OutgoingMsg& abandoned)
{
    // The rest of the abandoned message goes, and so does everything else waiting for the same
    // destination: what did not acknowledge for five repeat periods will not acknowledge the next
    // message either, and each one would hold every other peer's messages for as long.
    size_t messages = 1;
    {
        std::lock_guard<std::mutex> l(outMutex);
        for (auto it = outQueue.begin(); it != outQueue.end();) {
            if (it->addr != abandoned.addr) {
                ++it;
                continue;
            }
            messages += it->toSend == it->userMsg;
            it = outQueue.erase(it);
        }
        queuedPerPeer.erase(PeerKey(abandoned.addr));
    }
    for (size_t i = 0; i < messages; ++i)
        SetError(L"Protocol error. No ack received");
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
