#pragma once
#include <memory>

#include "foundation/win.h"

namespace Network {

class IUdpSock;
class ITcpSock;
class ITcpListenSock;
class TcpSock;

// Owns a set of sockets, served by one thread (its own, or one shared with other managers): every
// socket signals one shared event, so one wait covers any number of sockets, and each cycle takes
// at most one event from every socket in turn, so a busy socket cannot starve the others. The
// manager must outlive every component that uses it.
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

// Threads that serve the sockets of several managers: each thread waits on the events of up to
// a handful of managers with one wait, and serves whichever has something. Managers that share
// them need fewer threads, and each of their datagrams costs no more platform calls than with a
// thread of its own. Receivers of managers that share a thread are called one after another, so
// they must not block.
class NetThreads;
// The threads shared by every manager made with them; they end with the last such manager.
std::shared_ptr<NetThreads> SharedNetThreads();

// A manager with a socket thread of its own; the caller owns the result.
INetManager* CreateNetManager();
// A manager served by one of the given threads; the caller owns the result.
INetManager* CreateNetManager(std::shared_ptr<NetThreads> threads);

}  // namespace Network
