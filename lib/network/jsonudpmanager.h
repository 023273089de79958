#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/debuglog.h"
#include "foundation/errinfo.h"
#include "network/ipaddr.h"
#include "network/jsonmsg.h"
#include "network/netmanager.h"
#include "network/sockets.h"

namespace Network {

class IJsonUdpManager;

// Called from the sender's thread (OnMsgSent) and from the socket manager's thread
// (OnMsgReceived, receive errors): a receiver must accept both.
class IJsonUdpReceiver
{
public:
    virtual void OnMsgSent(IJsonUdpManager* manager, std::shared_ptr<JsonMsg> message) = 0;
    virtual void OnMsgReceived(IJsonUdpManager* manager, std::shared_ptr<JsonMsg> message, const IpAddr& sender) = 0;
    virtual void OnError(IJsonUdpManager* manager, ErrInfo error) = 0;

protected:
    ~IJsonUdpReceiver() = default;
};

// Lets a test drop datagrams on their way out; false suppresses one.
class IJsonUdpSendFilter
{
public:
    virtual bool AllowSend(IJsonUdpManager* manager, std::shared_ptr<JsonMsg> message, const IpAddr& destination) = 0;

protected:
    ~IJsonUdpSendFilter() = default;
};

struct JsonUdpManagerParams
{
    IJsonUdpReceiver* receiver = nullptr;
    IJsonUdpSendFilter* sendFilter = nullptr;
    IpAddr defaultSendAddr;       // destination when SendDirect gets none
    IpAddr localAddr;             // bound when valid; unbound, the manager sends and never receives
    uint8_t broadcast = 0;
    uint8_t shareAddress = 0;     // see UdpSockParams
    uint32_t maxDatagram = 1432;  // every outgoing and receive buffer; a datagram is at most one byte less
};

// Unit control messages as single datagrams over one UDP socket, without acknowledgement. Every
// datagram sent and every message received is written to the debug log. A datagram that is not a
// message is reported to the receiver ("Bad message received", with its sender) at most once a
// second: anybody on the network may send them at any rate. The next report gives their count
// since the one before; what is left unreported at Stop goes to the debug log.
class IJsonUdpManager
{
public:
    virtual ~IJsonUdpManager() = default;
    // Stops, then keeps the parameters for the next Start.
    virtual ErrInfo Init(const JsonUdpManagerParams& params) = 0;
    virtual ErrInfo Start() = 0;
    // Closes the socket; once it returns, the receiver is not called from the socket thread again.
    virtual void Stop() = 0;
    virtual bool IsStarted() = 0;
    virtual ErrInfo SetDefaultSendAddr(const IpAddr& addr) = 0;
    virtual ErrInfo SendDirect(std::shared_ptr<JsonMsg> message, const IpAddr& destination) = 0;
    // The address the socket is bound to (the port the system chose for port 0); invalid when
    // stopped or unbound.
    virtual IpAddr GetLocalAddr() = 0;
};

// The caller owns the result; the socket manager must outlive it.
IJsonUdpManager* CreateJsonUdpManager(const std::wstring& name, INetManager* netManager);

class JsonUdpManager : public IJsonUdpManager, public IUdpReceiver
{
public:
    JsonUdpManager(const std::wstring& name, INetManager* netManager);
    ~JsonUdpManager() override;

    ErrInfo Init(const JsonUdpManagerParams& params) override;
    ErrInfo Start() override;
    void Stop() override;
    bool IsStarted() override;
    ErrInfo SetDefaultSendAddr(const IpAddr& addr) override;
    ErrInfo SendDirect(std::shared_ptr<JsonMsg> message, const IpAddr& destination) override;
    IpAddr GetLocalAddr() override;

    void OnDatagramReceived(IUdpSock* socket, std::shared_ptr<Packet> datagram, const IpAddr& sender) override;
    void OnError(IUdpSock* socket, ErrInfo error) override;

    // Reports of datagrams that are not messages come at most this often (milliseconds).
    static constexpr uint64_t kBadReportMs = 1000;

private:
    void Log(const wchar_t* direction, const IpAddr& peer, const JsonMsg& message);
    // The text that reports the datagrams not yet reported, none left unreported. Under mutex_.
    std::wstring TakeBadReport(uint64_t now);

    const std::wstring name_;
    INetManager* const netManager_;
    // Guards the parameters and the socket reference, never a socket call: a receiver on the
    // socket thread sends while another thread may be stopping.
    std::mutex mutex_;
    JsonUdpManagerParams params_;
    std::shared_ptr<IUdpSock> socket_;
    // Datagrams that were not messages and are not reported yet, when the last report was made
    // (performance counter; 0: never), and the last one's sender.
    uint64_t badUnreported_ = 0;
    uint64_t badReportedAt_ = 0;
    IpAddr lastBadFrom_;
    std::shared_ptr<IDebugLog> log_;
};

}  // namespace Network
