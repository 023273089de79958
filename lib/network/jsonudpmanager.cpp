/*
 * Carries JSON messages as single datagrams over one UDP socket taken from the given net manager.
 * Init stores the parameters, Start opens a socket with this object as its receiver, and Stop
 * takes the socket out and releases it. The mutex guards the parameters, the socket reference and
 * the bad-datagram counters. Each socket call and receiver callback works on copies taken under
 * the lock and runs outside it. Datagrams that do not decode are counted and reported at most once
 * per kBadReportMs, and what is left at Stop goes to the debug log.
 */
#include "network/jsonudpmanager.h"

#include <utility>

#include "foundation/clock.h"
#include "foundation/environment.h"
#include "foundation/text.h"

namespace Network {

namespace {

const char kFile[] = "src\\JsonUdpManager";

}  // namespace

IJsonUdpManager* CreateJsonUdpManager(const std::wstring& name, INetManager* netManager)
{
    return new JsonUdpManager(name, netManager);
}

JsonUdpManager::JsonUdpManager(const std::wstring& name, INetManager* netManager)
    : name_(name.empty() ? L"JsonUdpManager" : name), netManager_(netManager), log_(GetProcessLog())
{
}

JsonUdpManager::~JsonUdpManager() { Stop(); }

ErrInfo JsonUdpManager::Init(const JsonUdpManagerParams& params)
{
    // Closes any open socket, so the new parameters only take effect with the next Start.
    Stop();
    std::lock_guard<std::mutex> l(mutex_);
    params_ = params;
    return ErrInfo("Network::JsonUdpManager::Init", kFile, __LINE__);
}

ErrInfo JsonUdpManager::Start()
{
    // A restart always reopens the socket with the parameters as they now stand.
    Stop();
    UdpSockParams sockParams;
    {
        std::lock_guard<std::mutex> l(mutex_);
        sockParams.localAddr = params_.localAddr;
        sockParams.broadcast = params_.broadcast;
        sockParams.shareAddress = params_.shareAddress;
        // The socket's receive buffer is the same size as the send buffer SendDirect builds.
        sockParams.recvSize = params_.maxDatagram;
    }
    sockParams.receiver = this;
    std::shared_ptr<IUdpSock> socket = netManager_->CreateUdpSock();
    ErrInfo err = socket->Open(sockParams);
    if (!err.IsOk()) {
        // The socket is registered with the net manager from its creation, so a failed one must
        // still be released.
        socket->Release();
        return err;
    }
    // Another Start may have put its socket in meanwhile: the one replaced is released, never
    // dropped while still registered and calling this manager.
    {
        std::lock_guard<std::mutex> l(mutex_);
        socket_.swap(socket);
    }
    // After the swap, socket holds whatever this Start displaced, or nothing.
    if (socket)
        socket->Release();
    return err;
}

void JsonUdpManager::Stop()
{
    std::shared_ptr<IUdpSock> socket;
    {
        std::lock_guard<std::mutex> l(mutex_);
        socket.swap(socket_);
    }
    // Outside the lock: Release waits for a receive call in progress, which may be sending.
    if (socket)
        socket->Release();
    // Bad datagrams that came after the last report are not left unsaid; the receiver is not
    // called from here, as it may be on its way out.
    std::wstring report;
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (badUnreported_ != 0)
            report = TakeBadReport(os::QpcNow());
    }
    if (log_ && !report.empty())
        log_->Write(name_ + L": " + report);
}

std::wstring JsonUdpManager::TakeBadReport(uint64_t now)
{
    const uint64_t count = badUnreported_;
    const bool first = badReportedAt_ == 0;
    badUnreported_ = 0;
    // Zero means "never reported", so a counter value of 0 is stored as 1 to keep the reported
    // state.
    badReportedAt_ = now != 0 ? now : 1;
    const std::wstring from = lastBadFrom_.IsValid() ? lastBadFrom_.ToString() : std::wstring(L"an unknown sender");
    // One datagram gives "Bad message received from X"; five after an earlier report give "Bad
    // message received: 5 datagrams since the last report, the last from X".
    if (count == 1)
        return L"Bad message received from " + from;
    return L"Bad message received: " + std::to_wstring(count) + L" datagrams" +
           (first ? L"" : L" since the last report") + L", the last from " + from;
}

bool JsonUdpManager::IsStarted()
{
    std::lock_guard<std::mutex> l(mutex_);
    return socket_ != nullptr;
}

ErrInfo JsonUdpManager::SetDefaultSendAddr(const IpAddr& addr)
{
    std::lock_guard<std::mutex> l(mutex_);
    params_.defaultSendAddr = addr;
    return ErrInfo("Network::JsonUdpManager::SetDefaultSendAddr", kFile, __LINE__);
}

IpAddr JsonUdpManager::GetLocalAddr()
{
    std::shared_ptr<IUdpSock> socket;
    {
        std::lock_guard<std::mutex> l(mutex_);
        socket = socket_;
    }
    return socket ? socket->GetLocalAddr() : IpAddr();
}

ErrInfo JsonUdpManager::SendDirect(std::shared_ptr<JsonMsg> message, const IpAddr& destination)
{
    ErrInfo err("Network::JsonUdpManager::SendDirect", kFile, __LINE__);
    JsonUdpManagerParams params;
    std::shared_ptr<IUdpSock> socket;
    {
        std::lock_guard<std::mutex> l(mutex_);
        params = params_;
        socket = socket_;
    }
    if (!message)
        return err.SetError(L"Bad message");
    // A refused message is neither encoded nor sent, and OnMsgSent is not called.
    if (params.sendFilter && !params.sendFilter->AllowSend(this, message, destination))
        return err;
    // Encoding comes before the socket check, so an encoding error is returned even when stopped.
    Packet packet(params.maxDatagram);
    ErrInfo encoded = message->ToPacket(packet);
    if (!encoded.IsOk())
        return encoded;
    if (!socket)
        return err.SetError(L"Bad socket");
    // An invalid destination falls back to the default address.
    const IpAddr& to = destination.IsValid() ? destination : params.defaultSendAddr;
    if (!to.IsValid())
        return err.SetError(L"Bad send address");
    ErrInfo sent = socket->Send(packet.Data(), static_cast<size_t>(packet.Size()), to);
    if (!sent.IsOk())
        return sent;
    // Called on the sender's thread, only after the socket accepted the datagram.
    if (params.receiver)
        params.receiver->OnMsgSent(this, message);
    Log(L"->", to, *message);
    return err;
}

void JsonUdpManager::OnDatagramReceived(IUdpSock*, std::shared_ptr<Packet> datagram, const IpAddr& sender)
{
    std::shared_ptr<JsonMsg> message;
    try {
        // A null result and an exception both count as one bad datagram.
        message = JsonMsg::Create(*datagram);
    } catch (...) {
        // The decoder's exceptions are its way of saying "not a message", like a null result.
    }
    IJsonUdpReceiver* receiver;
    std::wstring badReport;
    {
        std::lock_guard<std::mutex> l(mutex_);
        receiver = params_.receiver;
        // Counted, and reported with the first one of a period, or with the first datagram of
        // any kind after it.
        if (!message) {
            ++badUnreported_;
            lastBadFrom_ = sender;
        }
        if (badUnreported_ != 0) {
            const uint64_t now = os::QpcNow();
            // The first bad datagram ever is reported at once; later ones within 1000 ms are only
            // counted, and the next datagram of any kind after that reports the total.
            if (badReportedAt_ == 0 || now - badReportedAt_ >= os::QpcTicksFromMs(kBadReportMs))
                badReport = TakeBadReport(now);
        }
    }
    // Called outside the lock, so the receiver may call back into this manager.
    if (!badReport.empty() && receiver) {
        ErrInfo err("Network::JsonUdpManager::OnDatagramReceived", kFile, __LINE__);
        receiver->OnError(this, err.SetError(badReport));
    }
    if (!message)
        return;
    Log(L"<-", sender, *message);
    if (receiver)
        receiver->OnMsgReceived(this, message, sender);
}

void JsonUdpManager::OnError(IUdpSock*, ErrInfo error)
{
    IJsonUdpReceiver* receiver;
    {
        std::lock_guard<std::mutex> l(mutex_);
        // Socket errors reach the receiver unchanged, with this manager as the source.
        receiver = params_.receiver;
    }
    if (receiver)
        receiver->OnError(this, error);
}

void JsonUdpManager::Log(const wchar_t* direction, const IpAddr& peer, const JsonMsg& message)
{
    if (log_)
        log_->Write(StringFormat(L"%s: MSG: %s (%s) %s : %s", name_, std::wstring(direction), peer.ToString(),
                                 message.msg, message.ToLogString()));
}

}  // namespace Network
