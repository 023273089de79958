#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/concurrent_queue.h"
#include "foundation/debuglog.h"
#include "foundation/errinfo.h"
#include "foundation/statmutex.h"
#include "foundation/win.h"
#include "network/ipaddr.h"
#include "network/netmanager.h"

// Non-blocking IPv4 sockets, each made by a socket manager and polled by its thread, which calls
// the socket's receiver. A receiver is called after the socket's own lock is released, so it may
// send on the socket, close it or release it.
//
// Close and Release wait until a receiver call on that socket in progress has returned (unless
// they are made from inside that call), and no call starts afterwards: the owner of a receiver may
// destroy it as soon as the socket is closed. So never close a socket while holding a lock that
// its receiver takes.
namespace Network {

// The one owner of a Winsock socket handle.
class SocketHandle
{
public:
    SocketHandle() = default;
    explicit SocketHandle(SOCKET s) : s_(s) {}
    ~SocketHandle() { Close(); }
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;
    SocketHandle(SocketHandle&& o) noexcept : s_(o.s_) { o.s_ = INVALID_SOCKET; }
    SocketHandle& operator=(SocketHandle&& o) noexcept;

    SOCKET Get() const { return s_; }
    bool IsOpen() const { return s_ != INVALID_SOCKET; }
    void Reset(SOCKET s = INVALID_SOCKET);
    void Close() { Reset(); }

private:
    SOCKET s_ = INVALID_SOCKET;
};

namespace detail {

// What the three socket kinds share: the lock over handle and parameters, the manager, and the
// gate that keeps receiver calls and closing apart.
class SockCore
{
public:
    SockCore(INetManager* manager, const wchar_t* lockName) : manager(manager), lock(lockName) {}

    // Closes the handle and detaches the receiver, then waits for a receiver call in progress,
    // unless the caller is that call itself.
    void CloseAndDetach();
    // Reopening attaches the receiver again.
    void Attach() { detached = false; }

    // Runs call under the gate unless the socket was closed by its owner meanwhile.
    template <class Call>
    void Deliver(Call call)
    {
        std::lock_guard<std::mutex> gate(gateMutex);
        if (detached)
            return;
        Delivering mark(delivering);
        call();
    }

    INetManager* const manager;
    os::StatRecursiveMutex lock;
    SocketHandle handle;

private:
    // The thread inside Deliver, for the time of the call: only it may close without waiting.
    class Delivering
    {
    public:
        explicit Delivering(std::atomic<unsigned>& id);
        ~Delivering() { id_ = 0; }
        Delivering(const Delivering&) = delete;
        Delivering& operator=(const Delivering&) = delete;

    private:
        std::atomic<unsigned>& id_;
    };

    std::mutex gateMutex;
    std::atomic<bool> detached{false};
    std::atomic<unsigned> delivering{0};
};

}  // namespace detail

// ---- UDP -----------------------------------------------------------------------------------

class IUdpSock;

class IUdpReceiver
{
public:
    virtual void OnDatagramReceived(IUdpSock* socket, std::shared_ptr<Packet> datagram, const IpAddr& sender) = 0;
    virtual void OnError(IUdpSock* socket, ErrInfo error) = 0;

protected:
    ~IUdpReceiver() = default;
};

struct UdpSockParams
{
    IpAddr localAddr;            // bound when valid; an unbound socket sends and is never read
    IpAddr sendAddr;             // destination when Send gets none
    uint8_t broadcast = 0;       // non-zero: SO_BROADCAST
    uint8_t shareAddress = 0;    // non-zero: SO_REUSEADDR, so that listeners of several programs
                                 // on one PC each get the broadcasts to a port
    uint32_t recvSize = 1432;    // the largest datagram taken whole (0: the default)
    uint32_t recvBufBytes = 0;   // SO_RCVBUF: what may wait to be read (0: the platform's default)
    IUdpReceiver* receiver = nullptr;
};

class IUdpSock
{
public:
    virtual ~IUdpSock() = default;
    virtual ErrInfo Open(const UdpSockParams& params) = 0;
    virtual void Close() = 0;
    // Close, and leave the manager's list: the owner is done with the socket.
    virtual void Release() = 0;
    virtual ErrInfo SetSendAddr(const IpAddr& addr) = 0;
    // To destination if valid, else to the send address; "Send address undefined" without either.
    virtual ErrInfo Send(const void* data, size_t length, const IpAddr& destination) = 0;
    // The bound address and port (the port the system chose for port 0); invalid before the
    // socket has an address.
    virtual IpAddr GetLocalAddr() = 0;
    // Datagrams that failed on their own way in (larger than the receive size, or a remote end's
    // refusal reported on a later read) since the socket was made. Each costs only itself: the
    // receiver is not called for it, the socket goes on reading, and the log hears of them at
    // most once a second, with their count.
    virtual uint64_t GetDroppedDatagrams() = 0;
};

class UdpSock : public IUdpSock
{
public:
    explicit UdpSock(INetManager* manager);
    ~UdpSock() override;

    ErrInfo Open(const UdpSockParams& params) override;
    void Close() override;
    void Release() override;
    ErrInfo SetSendAddr(const IpAddr& addr) override;
    ErrInfo Send(const void* data, size_t length, const IpAddr& destination) override;
    IpAddr GetLocalAddr() override;
    uint64_t GetDroppedDatagrams() override { return dropped_.load(); }

    // The log hears of dropped datagrams at most this often (milliseconds).
    static constexpr uint64_t kDropReportMs = 1000;

    // One sendto to address, on the caller's thread.
    ErrInfo SendDirect(const void* data, size_t length, const IpAddr& address);
    // The manager thread's poll: at most one datagram; true when it did something. `more` tells
    // whether another datagram waits behind the one read.
    bool TryReceive(bool& more);
    // The handle to ask whether a datagram waits; INVALID_SOCKET for a socket that is never
    // read (closed, or opened without a local address). The value may be stale by the time it
    // is used: it is only asked, never read from.
    SOCKET ReadHandle();

private:
    detail::SockCore core_;
    UdpSockParams params_;
    // The manager thread's, under the socket's lock: whether the last ask found a backlog, and
    // the reads since the last ask.
    static constexpr uint32_t kReadsBetweenAsks = 8;
    bool draining_ = false;
    uint32_t readsUnasked_ = 0;

    // A datagram that failed on its own way in, counted; true when the log is to hear of the
    // drops now (the first one, then at most once per report period). Under the socket's lock.
    bool CountDrop(int code, const IpAddr& from, uint64_t now);
    // The drops not yet reported, as a log line, and none left unreported. Under the socket's lock.
    std::wstring TakeDropReport(uint64_t now);
    void WriteLog(const std::wstring& line);
    // Drops since the last report, when that was (performance counter; 0: never), and the last
    // drop's Winsock code and sender (invalid when the platform did not say).
    uint64_t unreportedDrops_ = 0;
    uint64_t dropsReportedAt_ = 0;
    int lastDropCode_ = 0;
    IpAddr lastDropFrom_;
    std::atomic<uint64_t> dropped_{0};
    std::shared_ptr<IDebugLog> log_;
};

// ---- TCP -----------------------------------------------------------------------------------

class TcpSock;

class ITcpReceiver
{
public:
    virtual void OnConnect(TcpSock* socket) = 0;
    // True: the receiver keeps the packet and the socket reads into a new one next time.
    virtual bool OnReceive(TcpSock* socket, std::shared_ptr<Packet>& data) = 0;
    virtual void OnError(TcpSock* socket, ErrInfo error) = 0;

protected:
    ~ITcpReceiver() = default;
};

struct TcpSockParams
{
    IpAddr localAddr;             // bound before connecting when valid
    IpAddr remoteAddr;            // the peer to connect to
    uint32_t sendBufSize = 8192;  // the largest packet that Send of raw bytes makes (0: the default)
    uint32_t recvBufSize = 8192;  // the receive buffer's capacity (0: the default)
    ITcpReceiver* receiver = nullptr;
};

class ITcpSock
{
public:
    virtual ~ITcpSock() = default;
    virtual ErrInfo Open(const TcpSockParams& params) = 0;
    virtual void Close() = 0;
    virtual void Release() = 0;
    // Queued; the manager's thread sends, in order.
    virtual ErrInfo Send(std::shared_ptr<Packet> packet) = 0;
    virtual ErrInfo Send(const void* data, size_t length) = 0;
};

class TcpSock : public ITcpSock
{
public:
    explicit TcpSock(INetManager* manager);
    // A connection accepted by a listener.
    TcpSock(INetManager* manager, SocketHandle accepted, const TcpSockParams& params);
    ~TcpSock() override;

    ErrInfo Open(const TcpSockParams& params) override;
    void Close() override;
    void Release() override;
    ErrInfo Send(std::shared_ptr<Packet> packet) override;
    ErrInfo Send(const void* data, size_t length) override;

    // Sets the receiver of an accepted connection before it is registered.
    void SetReceiver(ITcpReceiver* receiver);
    // The manager thread's poll: one packet sent and one read at most; true when busy.
    bool TrySendAndReceive();

private:
    bool SendOne(ErrInfo& err);
    bool ReceiveOne(ErrInfo& err, bool& received);

    detail::SockCore core_;
    TcpSockParams params_;
    ConcurrentQueue<std::shared_ptr<Packet>> sendQueue_;
    bool mayWrite_ = true;
    bool mayRead_ = true;
    // The peer closed: what it sent before is still read, then the close is reported.
    bool closing_ = false;
    std::shared_ptr<Packet> recvBuffer_;
};

class ITcpListenSock;

class ITcpListenReceiver
{
public:
    // The receiver for the new connection, or null to refuse it.
    virtual ITcpReceiver* OnAccept(ITcpListenSock* listener, std::shared_ptr<TcpSock>& connection) = 0;
    virtual void OnError(ITcpListenSock* listener, ErrInfo error) = 0;

protected:
    ~ITcpListenReceiver() = default;
};

struct TcpListenSockParams
{
    TcpSockParams sockParams;  // localAddr is the listening address; every connection gets a copy
    ITcpListenReceiver* acceptor = nullptr;
};

class ITcpListenSock
{
public:
    virtual ~ITcpListenSock() = default;
    virtual ErrInfo Open(const TcpListenSockParams& params) = 0;
    virtual void Close() = 0;
    virtual void Release() = 0;
    // The listening address and port; invalid when not listening.
    virtual IpAddr GetLocalAddr() = 0;
};

class TcpListenSock : public ITcpListenSock
{
public:
    explicit TcpListenSock(INetManager* manager);
    ~TcpListenSock() override;

    ErrInfo Open(const TcpListenSockParams& params) override;
    void Close() override;
    void Release() override;
    IpAddr GetLocalAddr() override;

    // The manager thread's poll: one connection at most; true when busy.
    bool TryAccept();

private:
    detail::SockCore core_;
    TcpListenSockParams params_;
};

}  // namespace Network
