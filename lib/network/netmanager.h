#pragma once
#include <memory>

#include "foundation/win.h"

namespace Network {

class IUdpSock;
class ITcpSock;
class ITcpListenSock;
class TcpSock;

// Owns a set of sockets and the one thread that serves them all: every socket signals one shared
// event, so one wait covers any number of sockets, and each cycle takes at most one event from
// every socket in turn, so a busy socket cannot starve the others. The manager must outlive every
// component that uses it.
class INetManager
{
public:
    virtual ~INetManager() = default;

    // New, unopened sockets, registered with this manager (and polled) until released.
    virtual std::shared_ptr<IUdpSock> CreateUdpSock() = 0;
    virtual std::shared_ptr<ITcpSock> CreateTcpSock() = 0;
    virtual std::shared_ptr<ITcpListenSock> CreateTcpListenSock() = 0;

    // For the sockets: selects network events of s onto the shared event (WSAEventSelect; on
    // false the Winsock error is in WSAGetLastError), wakes the thread, and keeps the lists.
    virtual bool SelectEvents(SOCKET s, long events) = 0;
    virtual void Wake() = 0;
    virtual void AddTcpSock(const std::shared_ptr<TcpSock>& socket) = 0;
    virtual void RemoveUdpSock(IUdpSock* socket) = 0;
    virtual void RemoveTcpSock(ITcpSock* socket) = 0;
    virtual void RemoveTcpListenSock(ITcpListenSock* socket) = 0;
};

// Starts the socket thread; the caller owns the result.
INetManager* CreateNetManager();

}  // namespace Network
