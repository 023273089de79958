#include "network/sockets.h"

#include <algorithm>
#include <climits>
#include <string>

#include "foundation/clock.h"
#include "foundation/environment.h"
#include "foundation/thread.h"

namespace Network {

namespace {

const char kUdpFile[] = "src\\UdpSock";
const char kTcpFile[] = "src\\TcpSock";
const char kListenFile[] = "src\\TcpListenSock";

// Failures of the socket calls carry the Winsock code of the moment.
ErrInfo& SetWsaError(ErrInfo& err, const wchar_t* text) { return err.SetError(::WSAGetLastError(), text); }

uint32_t OrDefault(uint32_t size, uint32_t def) { return size ? size : def; }

// The network events recorded for s since the last call. The shared event is not passed: it
// belongs to all sockets of the manager and must not be reset on behalf of one.
bool EnumEvents(SOCKET s, WSANETWORKEVENTS& events, ErrInfo& err)
{
    if (::WSAEnumNetworkEvents(s, nullptr, &events) == 0)
        return true;
    SetWsaError(err, L"WSAEnumNetworkEvents failed");
    return false;
}

IpAddr BoundAddr(const SocketHandle& h)
{
    IpAddr ip;
    int size = IpAddr::SockAddrSize();
    if (!h.IsOpen() || ::getsockname(h.Get(), ip.SockAddr(), &size) != 0)
        ip.Clear();
    return ip;
}

// A taken port is the usual cause: the text names the address and port asked for.
std::wstring BindFailedText(const IpAddr& local)
{
    return L"bind socket failed: " + local.ToString();
}

// The steps of opening that may fail: each closes the socket and names itself.
bool Step(bool ok, SocketHandle& h, ErrInfo& err, const wchar_t* text)
{
    if (ok)
        return true;
    SetWsaError(err, text);  // the code first: closing may change it
    h.Close();
    return false;
}

const long kTcpEvents = FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE;

// Read failures that belong to one datagram, or to a remote end's answer to an earlier send, not
// to the socket: anybody on the network can cause them at any rate, and the socket reads on.
bool IsDatagramFailure(int code)
{
    switch (code) {
    case WSAEMSGSIZE:    // larger than the receive size: the rest of it is cut off
    case WSAECONNRESET:  // a port unreachable came back for an earlier send
    case WSAENETRESET:   // a time exceeded came back for an earlier send
        return true;
    default:
        return false;
    }
}

}  // namespace

SocketHandle& SocketHandle::operator=(SocketHandle&& o) noexcept
{
    if (this != &o) {
        Reset(o.s_);
        o.s_ = INVALID_SOCKET;
    }
    return *this;
}

void SocketHandle::Reset(SOCKET s)
{
    if (s_ != INVALID_SOCKET)
        ::closesocket(s_);
    s_ = s;
}

detail::SockCore::Delivering::Delivering(std::atomic<unsigned>& id) : id_(id) { id_ = os::CurrentThreadId(); }

void detail::SockCore::CloseAndDetach()
{
    {
        os::StatLock l(lock);
        handle.Close();
        detached = true;
    }
    // A receiver call may be under way; the caller may destroy the receiver as soon as this
    // returns. That holds even when the socket was closed before (by its receiver, or by another
    // thread still waiting here). Only the call itself must not wait for its own end.
    if (delivering != os::CurrentThreadId()) {
        std::lock_guard<std::mutex> gate(gateMutex);
    }
}

// ---- UDP -----------------------------------------------------------------------------------

UdpSock::UdpSock(INetManager* manager) : core_(manager, L"UdpSock::_SockMutex"), log_(GetProcessLog()) {}

UdpSock::~UdpSock() { Close(); }

ErrInfo UdpSock::Open(const UdpSockParams& params)
{
    ErrInfo err("Network::UdpSock::Open", kUdpFile, __LINE__);
    os::StatLock l(core_.lock);
    params_ = params;
    core_.handle.Reset(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (!core_.handle.IsOpen())
        return SetWsaError(err, L"Create socket failed");
    const SOCKET s = core_.handle.Get();
    if (params_.broadcast) {
        const BOOL on = TRUE;
        if (!Step(::setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on) == 0,
                  core_.handle, err, L"setsockopt SO_BROADCAST failed"))
            return err;
    }
    if (params_.shareAddress) {
        const BOOL on = TRUE;
        if (!Step(::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on) == 0,
                  core_.handle, err, L"setsockopt SO_REUSEADDR failed"))
            return err;
    }
    if (params_.recvBufBytes != 0) {
        const int bytes = static_cast<int>(std::min<uint32_t>(params_.recvBufBytes, INT_MAX));
        if (!Step(::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0,
                  core_.handle, err, L"setsockopt SO_RCVBUF failed"))
            return err;
    }
    if (params_.localAddr.IsValid()) {
        if (!Step(::bind(s, params_.localAddr.SockAddr(), IpAddr::SockAddrSize()) == 0, core_.handle, err,
                  BindFailedText(params_.localAddr).c_str()) ||
            !Step(core_.manager->SelectEvents(s, FD_READ), core_.handle, err, L"WSAEventSelect socket failed"))
            return err;
    }
    core_.Attach();
    return err;
}

void UdpSock::Close()
{
    // Drops that came after the last report are not left unsaid.
    std::wstring report;
    {
        os::StatLock l(core_.lock);
        if (unreportedDrops_ != 0)
            report = TakeDropReport(os::QpcNow());
    }
    WriteLog(report);
    core_.CloseAndDetach();
}

void UdpSock::Release()
{
    Close();
    core_.manager->RemoveUdpSock(this);
}

bool UdpSock::CountDrop(int code, const IpAddr& from, uint64_t now)
{
    ++dropped_;
    ++unreportedDrops_;
    lastDropCode_ = code;
    lastDropFrom_ = from;
    return dropsReportedAt_ == 0 || now - dropsReportedAt_ >= os::QpcTicksFromMs(kDropReportMs);
}

std::wstring UdpSock::TakeDropReport(uint64_t now)
{
    const bool first = dropsReportedAt_ == 0;
    const uint64_t count = unreportedDrops_;
    unreportedDrops_ = 0;
    dropsReportedAt_ = now != 0 ? now : 1;
    std::wstring why = L"recv failed, Winsock error " + std::to_wstring(lastDropCode_);
    if (lastDropCode_ == WSAEMSGSIZE)
        why += L": more than " + std::to_wstring(OrDefault(params_.recvSize, 1432)) + L" bytes";
    else if (lastDropCode_ == WSAECONNRESET || lastDropCode_ == WSAENETRESET)
        why += L": an earlier datagram sent was refused on its way";
    return L"UDP " + BoundAddr(core_.handle).ToString() + L": " + std::to_wstring(count) +
           (count == 1 ? L" datagram" : L" datagrams") + L" dropped" +
           (first ? L"" : L" since the last report") + (count == 1 ? L" (from " : L" (the last from ") +
           (lastDropFrom_.IsValid() ? lastDropFrom_.ToString() : std::wstring(L"an unknown sender")) + L": " + why +
           L")" + (first ? L"; more are counted and reported at most once a second" : L"");
}

void UdpSock::WriteLog(const std::wstring& line)
{
    if (log_ && !line.empty())
        log_->Write(line);
}

ErrInfo UdpSock::SetSendAddr(const IpAddr& addr)
{
    ErrInfo err("Network::UdpSock::SetSendAddr", kUdpFile, __LINE__);
    os::StatLock l(core_.lock);
    params_.sendAddr = addr;
    return err;
}

ErrInfo UdpSock::Send(const void* data, size_t length, const IpAddr& destination)
{
    IpAddr to = destination;
    if (!to.IsValid()) {
        os::StatLock l(core_.lock);
        to = params_.sendAddr;
    }
    if (!to.IsValid()) {
        ErrInfo err("Network::UdpSock::Send", kUdpFile, __LINE__);
        return err.SetError(L"Send address undefined");
    }
    return SendDirect(data, length, to);
}

ErrInfo UdpSock::SendDirect(const void* data, size_t length, const IpAddr& address)
{
    ErrInfo err("Network::UdpSock::SendDirect", kUdpFile, __LINE__);
    os::StatLock l(core_.lock);
    // A closed socket's handle value may already belong to another socket: never use it.
    if (!core_.handle.IsOpen())
        return err.SetError(WSAENOTSOCK, L"Can not send UDP datagram");
    if (length > static_cast<size_t>(INT32_MAX) ||
        ::sendto(core_.handle.Get(), static_cast<const char*>(data), static_cast<int>(length), 0, address.SockAddr(),
                 IpAddr::SockAddrSize()) == SOCKET_ERROR)
        return SetWsaError(err, L"Can not send UDP datagram");
    return err;
}

IpAddr UdpSock::GetLocalAddr()
{
    os::StatLock l(core_.lock);
    return BoundAddr(core_.handle);
}

SOCKET UdpSock::ReadHandle()
{
    // Asked of every socket at every wake of the receive thread: a plain hold, no lock statistics.
    std::lock_guard<os::StatMutexBase> l(core_.lock);
    return core_.handle.IsOpen() && params_.localAddr.IsValid() ? core_.handle.Get() : INVALID_SOCKET;
}

bool UdpSock::TryReceive(bool& more)
{
    more = false;
    ErrInfo err("Network::UdpSock::TryReceive", kUdpFile, __LINE__);
    std::shared_ptr<Packet> datagram;
    IpAddr sender;
    IUdpReceiver* receiver;
    std::wstring dropReport;
    bool dropped = false;
    {
        os::StatLock l(core_.lock);
        if (!core_.handle.IsOpen() || !params_.localAddr.IsValid())
            return false;
        receiver = params_.receiver;
        // The socket is non-blocking, so the read itself tells whether a datagram is waiting.
        // Asking the recorded network events first would double the cost of every poll (under
        // Wine, WSAEnumNetworkEvents is the dearest call of all); like it, the read leaves the
        // shared event alone, and it re-enables FD_READ, which sets the event again while
        // datagrams remain.
        datagram = std::make_shared<Packet>(OrDefault(params_.recvSize, 1432));
        datagram->Resize(datagram->Capacity());
        int senderSize = IpAddr::SockAddrSize();
        const int n = ::recvfrom(core_.handle.Get(), reinterpret_cast<char*>(datagram->Data()),
                                 static_cast<int>(datagram->Size()), 0, sender.SockAddr(), &senderSize);
        const int code = n == SOCKET_ERROR ? ::WSAGetLastError() : 0;
        if (code == WSAEWOULDBLOCK)
            return false;
        if (n == 0)
            return false;
        if (code != 0 && !IsDatagramFailure(code)) {
            err.SetError(static_cast<uint32_t>(code), L"recv failed");
        } else {
            if (code != 0) {
                // The datagram is lost, and only it: a line per datagram would let whoever sends
                // them fill the log, and push out its history within minutes.
                dropped = true;
                const uint64_t now = os::QpcNow();
                if (CountDrop(code, sender, now))
                    dropReport = TakeDropReport(now);
            } else {
                datagram->Resize(static_cast<uint64_t>(n));
                // Drops after the last report are said with the next datagram once the period is
                // over, whatever it brings.
                if (unreportedDrops_ != 0) {
                    const uint64_t now = os::QpcNow();
                    if (now - dropsReportedAt_ >= os::QpcTicksFromMs(kDropReportMs))
                        dropReport = TakeDropReport(now);
                }
            }
            // Whether another datagram waits: a reader that fell behind then drains its backlog
            // in one wake instead of a wake and a read per datagram. The question costs a round
            // trip to the platform's socket server as well (under Wine), so a socket that is kept
            // up with is asked only every few datagrams, and one found behind after each read
            // until it has caught up.
            if (draining_ || ++readsUnasked_ >= kReadsBetweenAsks) {
                readsUnasked_ = 0;
                u_long waiting = 0;
                more = ::ioctlsocket(core_.handle.Get(), FIONREAD, &waiting) == 0 && waiting > 0;
                draining_ = more;
            }
        }
    }
    WriteLog(dropReport);
    if (dropped)
        return true;
    const bool ok = err.IsOk();
    if (receiver) {
        core_.Deliver([&] {
            if (ok)
                receiver->OnDatagramReceived(this, datagram, sender);
            else
                receiver->OnError(this, err);
        });
    }
    return ok;
}

// ---- TCP connection ------------------------------------------------------------------------

TcpSock::TcpSock(INetManager* manager) : core_(manager, L"TcpSock::_SockMutex") {}

TcpSock::TcpSock(INetManager* manager, SocketHandle accepted, const TcpSockParams& params)
    : core_(manager, L"TcpSock::_SockMutex"), params_(params)
{
    core_.handle = std::move(accepted);
    if (core_.handle.IsOpen() && !core_.manager->SelectEvents(core_.handle.Get(), kTcpEvents))
        core_.handle.Close();
}

TcpSock::~TcpSock() { Close(); }

ErrInfo TcpSock::Open(const TcpSockParams& params)
{
    ErrInfo err("Network::TcpSock::Open", kTcpFile, __LINE__);
    {
        os::StatLock l(core_.lock);
        if (core_.handle.IsOpen())
            return err.SetError(L"Can not reopen socket");
    }
    // Connecting blocks; it is done outside the lock, which the manager's thread takes to poll.
    SocketHandle h(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!h.IsOpen())
        return SetWsaError(err, L"Create socket failed");
    // A socket that cannot connect anywhere is of no use open.
    if (!Step(params.remoteAddr.IsValid(), h, err, L"Undefined address"))
        return err;
    if (params.localAddr.IsValid() &&
        !Step(::bind(h.Get(), params.localAddr.SockAddr(), IpAddr::SockAddrSize()) == 0, h, err,
              BindFailedText(params.localAddr).c_str()))
        return err;
    if (!Step(::connect(h.Get(), params.remoteAddr.SockAddr(), IpAddr::SockAddrSize()) == 0, h, err,
              L"connect socket failed"))
        return err;
    {
        os::StatLock l(core_.lock);
        if (core_.handle.IsOpen())
            return err.SetError(L"Can not reopen socket");
        params_ = params;
        sendQueue_.Clear();
        mayWrite_ = mayRead_ = true;
        closing_ = false;
        recvBuffer_.reset();
        if (!Step(core_.manager->SelectEvents(h.Get(), kTcpEvents), h, err, L"WSAEventSelect socket failed"))
            return err;
        core_.handle = std::move(h);
        core_.Attach();
    }
    // Events posted before the handle was in place are found by the next cycle.
    core_.manager->Wake();
    return err;
}

void TcpSock::Close()
{
    sendQueue_.Clear();
    core_.CloseAndDetach();
}

void TcpSock::Release()
{
    Close();
    core_.manager->RemoveTcpSock(this);
}

void TcpSock::SetReceiver(ITcpReceiver* receiver)
{
    os::StatLock l(core_.lock);
    params_.receiver = receiver;
}

ErrInfo TcpSock::Send(std::shared_ptr<Packet> packet)
{
    ErrInfo err("Network::TcpSock::Send", kTcpFile, __LINE__);
    // Queued, a null packet would read as an empty queue and hold back the packets behind it.
    if (!packet)
        return err.SetError(L"Bad packet");
    {
        // Under the lock, so that no packet slips in behind a Close that emptied the queue.
        os::StatLock l(core_.lock);
        if (!core_.handle.IsOpen())
            return err.SetError(L"Socket is closed");
        sendQueue_.Push(std::move(packet));
    }
    core_.manager->Wake();
    return err;
}

ErrInfo TcpSock::Send(const void* data, size_t length)
{
    size_t chunk;
    {
        os::StatLock l(core_.lock);
        chunk = OrDefault(params_.sendBufSize, 8192);
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t done = 0; done < length; done += chunk) {
        const size_t n = std::min(chunk, length - done);
        auto packet = std::make_shared<Packet>(n);
        packet->Resize(n);
        std::copy(p + done, p + done + n, packet->Data());
        ErrInfo err = Send(packet);
        if (!err.IsOk())
            return err;
    }
    return ErrInfo("Network::TcpSock::Send", kTcpFile, __LINE__);
}

// One queued packet, whole or (when send takes only part) its first bytes; the rest goes first
// next time, so the stream keeps its order.
bool TcpSock::SendOne(ErrInfo& err)
{
    std::shared_ptr<Packet> packet = sendQueue_.TryPop();
    if (!packet)
        return false;
    const size_t size = static_cast<size_t>(std::min<uint64_t>(packet->Size(), INT32_MAX));
    const int n = ::send(core_.handle.Get(), reinterpret_cast<const char*>(packet->Data()), static_cast<int>(size), 0);
    if (n == SOCKET_ERROR) {
        if (::WSAGetLastError() == WSAEWOULDBLOCK) {
            sendQueue_.PushFront(packet);
            mayWrite_ = false;
            return false;
        }
        SetWsaError(err, L"Can not send TCP packet");
        return false;
    }
    if (static_cast<uint64_t>(n) < packet->Size()) {
        auto rest = std::make_shared<Packet>(packet->Size() - n);
        rest->Resize(packet->Size() - n);
        std::copy(packet->Data() + n, packet->Data() + packet->Size(), rest->Data());
        sendQueue_.PushFront(rest);
    }
    return true;
}

bool TcpSock::ReceiveOne(ErrInfo& err, bool& received)
{
    if (!recvBuffer_)
        recvBuffer_ = std::make_shared<Packet>(OrDefault(params_.recvBufSize, 8192));
    recvBuffer_->Resize(recvBuffer_->Capacity());
    const int n = ::recv(core_.handle.Get(), reinterpret_cast<char*>(recvBuffer_->Data()),
                         static_cast<int>(recvBuffer_->Size()), 0);
    if (n == SOCKET_ERROR) {
        recvBuffer_->Resize(0);
        if (::WSAGetLastError() != WSAEWOULDBLOCK) {
            SetWsaError(err, L"Can not receive TCP packet");
        } else {
            mayRead_ = false;
        }
        return false;
    }
    recvBuffer_->Resize(static_cast<uint64_t>(n));
    // The end of the stream: the peer closed, and everything it sent has been read.
    if (n == 0)
        closing_ = true;
    received = n > 0;
    return received;
}

bool TcpSock::TrySendAndReceive()
{
    ErrInfo err("Network::TcpSock::TrySendAndReceive", kTcpFile, __LINE__);
    bool busy = false, connected = false, received = false;
    std::shared_ptr<Packet> data;
    ITcpReceiver* receiver;
    {
        os::StatLock l(core_.lock);
        if (!core_.handle.IsOpen())
            return false;
        WSANETWORKEVENTS events;
        if (EnumEvents(core_.handle.Get(), events, err)) {
            const long e = events.lNetworkEvents;
            connected = (e & FD_CONNECT) != 0;
            if (e & FD_CLOSE)
                closing_ = true;
            if (e & FD_WRITE)
                mayWrite_ = true;
            if (e & FD_READ)
                mayRead_ = true;
            if (mayWrite_ && !closing_)
                busy |= SendOne(err);
            if (err.IsOk() && (mayRead_ || closing_))
                busy |= ReceiveOne(err, received);
            // The close is reported once everything sent before it has been read.
            if (err.IsOk() && closing_ && !received)
                err.SetError(L"Disconnected(FD_CLOSE)");
        }
        if (!err.IsOk())
            core_.handle.Close();
        receiver = params_.receiver;
        data = recvBuffer_;
    }
    // Without a receiver, a packet sent still makes the cycle busy: nothing else wakes the thread
    // for the packets queued behind it.
    if (!receiver)
        return busy && err.IsOk();
    core_.Deliver([&] {
        if (!err.IsOk()) {
            receiver->OnError(this, err);
            busy = false;
            return;
        }
        if (connected) {
            receiver->OnConnect(this);
            busy = true;
        }
        if (received && receiver->OnReceive(this, data)) {
            os::StatLock l(core_.lock);
            if (recvBuffer_ == data)
                recvBuffer_.reset();
        }
    });
    return busy;
}

// ---- TCP listener --------------------------------------------------------------------------

TcpListenSock::TcpListenSock(INetManager* manager) : core_(manager, L"TcpListenSock::_SockMutex") {}

TcpListenSock::~TcpListenSock() { Close(); }

ErrInfo TcpListenSock::Open(const TcpListenSockParams& params)
{
    ErrInfo err("Network::TcpListenSock::Open", kListenFile, __LINE__);
    os::StatLock l(core_.lock);
    params_ = params;
    core_.handle.Reset(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!core_.handle.IsOpen())
        return SetWsaError(err, L"Create listen socket failed");
    const SOCKET s = core_.handle.Get();
    const IpAddr& local = params_.sockParams.localAddr;
    if (!Step(local.IsValid(), core_.handle, err, L"Undefined address") ||
        !Step(::bind(s, local.SockAddr(), IpAddr::SockAddrSize()) == 0, core_.handle, err, BindFailedText(local).c_str()) ||
        !Step(core_.manager->SelectEvents(s, FD_ACCEPT), core_.handle, err, L"WSAEventSelect socket failed") ||
        !Step(::listen(s, SOMAXCONN) == 0, core_.handle, err, L"listen socket failed"))
        return err;
    core_.Attach();
    return err;
}

void TcpListenSock::Close() { core_.CloseAndDetach(); }

void TcpListenSock::Release()
{
    Close();
    core_.manager->RemoveTcpListenSock(this);
}

IpAddr TcpListenSock::GetLocalAddr()
{
    os::StatLock l(core_.lock);
    return BoundAddr(core_.handle);
}

bool TcpListenSock::TryAccept()
{
    ErrInfo err("Network::TcpListenSock::TryAccept", kListenFile, __LINE__);
    SocketHandle accepted;
    TcpListenSockParams params;
    {
        os::StatLock l(core_.lock);
        if (!core_.handle.IsOpen() || !params_.sockParams.localAddr.IsValid())
            return false;
        WSANETWORKEVENTS events;
        if (EnumEvents(core_.handle.Get(), events, err)) {
            if (!(events.lNetworkEvents & FD_ACCEPT))
                return false;
            accepted.Reset(::accept(core_.handle.Get(), nullptr, nullptr));
        }
        params = params_;
    }
    if (!params.acceptor)
        return false;
    if (!err.IsOk()) {
        core_.Deliver([&] { params.acceptor->OnError(this, err); });
        return false;
    }
    if (!accepted.IsOpen())
        return false;
    auto connection = std::make_shared<TcpSock>(core_.manager, std::move(accepted), params.sockParams);
    ITcpReceiver* receiver = nullptr;
    core_.Deliver([&] { receiver = params.acceptor->OnAccept(this, connection); });
    if (receiver) {
        connection->SetReceiver(receiver);
        core_.manager->AddTcpSock(connection);
    } else {
        connection->Close();
    }
    return true;
}

}  // namespace Network
