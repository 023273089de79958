#pragma once
// Helpers of the socket tests: loopback endpoints, bounded waits, a receiver that records.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/debuglog.h"
#include "foundation/environment.h"
#include "foundation/tests/log_lines.h"
#include "foundation/win.h"
#include "network/ipaddr.h"
#include "network/jsonudpmanager.h"
#include "network/netmanager.h"
#include "network/sockets.h"

namespace looptest {

// Hang guard only: every wait ends as soon as its condition holds.
constexpr int kPatienceMs = 10000;

inline bool WaitFor(const std::function<bool()>& done, int ms = kPatienceMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// 127.0.0.1 with the given port; port 0 lets the system choose.
inline Network::IpAddr Loopback(uint16_t port = 0)
{
    Network::IpAddr ip;
    ip.Set(L"127.0.0.1", port);
    return ip;
}

inline std::string Text(const Network::Packet& p)
{
    return std::string(reinterpret_cast<const char*>(p.Data()), static_cast<size_t>(p.Size()));
}

// Winsock for the plain sockets a test uses as the far end.
struct WinsockForTest
{
    WinsockForTest()
    {
        WSADATA d;
        ::WSAStartup(MAKEWORD(2, 2), &d);
    }
    ~WinsockForTest() { ::WSACleanup(); }
};

// The first of count consecutive UDP ports that nobody holds right now, for a program that takes a
// whole block of ports from one setting. The blocks lie below the range from which the system
// picks the ports of sockets bound to port 0. Where the search starts depends on the process id
// and the time: process ids repeat across Wine prefixes, and so would every block derived from
// them alone. Each port is tried on the wildcard address, which conflicts with holders on any.
inline uint16_t FreePortBlock(uint16_t count)
{
    constexpr unsigned kFirst = 20000, kEnd = 32768;
    WinsockForTest winsock;
    const unsigned blocks = (kEnd - kFirst) / count;
    LARGE_INTEGER now = {};
    ::QueryPerformanceCounter(&now);
    const unsigned start = (static_cast<unsigned>(::GetCurrentProcessId()) * 2654435761u ^
                            static_cast<unsigned>(now.QuadPart)) % blocks;
    for (unsigned n = 0; n < blocks; ++n) {
        const uint16_t first = static_cast<uint16_t>(kFirst + (start + n) % blocks * count);
        std::vector<SOCKET> held;
        bool free = true;
        for (uint16_t k = 0; k < count && free; ++k) {
            const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = ::htons(static_cast<u_short>(first + k));
            free = s != INVALID_SOCKET && ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
            if (s != INVALID_SOCKET)
                held.push_back(s);
        }
        for (SOCKET s : held)
            ::closesocket(s);
        if (free)
            return first;
    }
    return static_cast<uint16_t>(kFirst + start * count);
}

// Records what a UDP socket delivers, in order, with a tag per socket.
class Recorder : public Network::IUdpReceiver
{
public:
    struct Error
    {
        uint32_t code, type;
        std::wstring text;
    };

    explicit Recorder(char tag = '?', std::vector<char>* order = nullptr, std::mutex* orderMutex = nullptr)
        : tag_(tag), order_(order), orderMutex_(orderMutex)
    {
    }

    void OnDatagramReceived(Network::IUdpSock*, std::shared_ptr<Network::Packet> d, const Network::IpAddr& from) override
    {
        if (order_) {
            std::lock_guard<std::mutex> l(*orderMutex_);
            order_->push_back(tag_);
        }
        std::lock_guard<std::mutex> l(mutex_);
        texts_.push_back(Text(*d));
        senders_.push_back(from);
    }
    void OnError(Network::IUdpSock*, ErrInfo error) override
    {
        std::lock_guard<std::mutex> l(mutex_);
        errors_.push_back({error.Code(), error.Type(), error.Text()});
    }

    std::vector<std::string> Texts()
    {
        std::lock_guard<std::mutex> l(mutex_);
        return texts_;
    }
    std::vector<Network::IpAddr> Senders()
    {
        std::lock_guard<std::mutex> l(mutex_);
        return senders_;
    }
    std::vector<Error> Errors()
    {
        std::lock_guard<std::mutex> l(mutex_);
        return errors_;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> l(mutex_);
        return texts_.size();
    }
    bool Has(const std::string& text)
    {
        std::lock_guard<std::mutex> l(mutex_);
        for (const auto& t : texts_)
            if (t == text)
                return true;
        return false;
    }

private:
    const char tag_;
    std::vector<char>* order_;
    std::mutex* orderMutex_;
    std::mutex mutex_;
    std::vector<std::string> texts_;
    std::vector<Network::IpAddr> senders_;
    std::vector<Error> errors_;
};

// A UDP socket of the manager bound to a loopback port of the system's choice.
inline std::shared_ptr<Network::IUdpSock> BoundUdp(Network::INetManager& manager, Network::IUdpReceiver* receiver,
                                                   uint32_t recvSize = 1432)
{
    auto s = manager.CreateUdpSock();
    Network::UdpSockParams p;
    p.localAddr = Loopback();
    p.receiver = receiver;
    p.recvSize = recvSize;
    ErrInfo err = s->Open(p);
    if (!err.IsOk())
        return nullptr;
    return s;
}

inline void SendText(Network::IUdpSock& from, const std::string& text, const Network::IpAddr& to)
{
    ErrInfo err = from.Send(text.data(), text.size(), to);
    (void)err;
}

// A datagram manager started on a loopback port of the system's choice.
inline bool StartOnLoopback(Network::IJsonUdpManager& manager, Network::IJsonUdpReceiver* receiver)
{
    Network::JsonUdpManagerParams p;
    p.receiver = receiver;
    p.localAddr = Loopback();
    ErrInfo init = manager.Init(p);
    ErrInfo start = manager.Start();
    return init.IsOk() && start.IsOk() && manager.IsStarted();
}

using LineCatcher = testing_support::LogLines;

// Everything a control-message user is told (sent, received, errors), in order.
class MsgRecorder : public Network::IJsonUdpReceiver
{
public:
    struct Event
    {
        char kind;  // 's' sent, 'r' received, 'e' error
        std::shared_ptr<Network::JsonMsg> msg;
        Network::IpAddr from;
        std::wstring error;
        uint32_t type;
        std::string method;
    };

    // Runs inside OnMsgReceived on the worker (to block it or to throw).
    std::function<void(const Network::JsonMsg&)> onReceived;
    std::function<void()> onError;

    void OnMsgSent(Network::IJsonUdpManager*, std::shared_ptr<Network::JsonMsg> m) override { Add({'s', m, Network::IpAddr(), L"", 0, ""}); }
    void OnMsgReceived(Network::IJsonUdpManager*, std::shared_ptr<Network::JsonMsg> m, const Network::IpAddr& from) override
    {
        Add({'r', m, from, L"", 0, ""});
        if (onReceived)
            onReceived(*m);
    }
    void OnError(Network::IJsonUdpManager*, ErrInfo e) override
    {
        Add({'e', nullptr, Network::IpAddr(), e.Text(), e.Type(), e.Method()});
        if (onError)
            onError();
    }

    std::vector<Event> All()
    {
        std::lock_guard<std::mutex> l(mutex_);
        return events_;
    }
    std::vector<Event> Of(char kind)
    {
        std::vector<Event> out;
        for (auto& e : All())
            if (e.kind == kind)
                out.push_back(e);
        return out;
    }
    size_t Count(char kind) { return Of(kind).size(); }
    bool WaitCount(char kind, size_t n) { return WaitFor([&] { return Count(kind) >= n; }); }
    size_t ErrorsWith(const std::wstring& text)
    {
        size_t n = 0;
        for (auto& e : Of('e'))
            n += e.error == text;
        return n;
    }

private:
    void Add(Event e)
    {
        std::lock_guard<std::mutex> l(mutex_);
        events_.push_back(std::move(e));
    }
    std::mutex mutex_;
    std::vector<Event> events_;
};

// A UDP port on 127.0.0.1 held by this process, as another program would hold it, until the end of
// the scope.
class HeldPort
{
public:
    explicit HeldPort(uint16_t port) : socket_(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP))
    {
        const Network::IpAddr addr = Loopback(port);
        held_ = socket_ != INVALID_SOCKET && ::bind(socket_, addr.SockAddr(), Network::IpAddr::SockAddrSize()) == 0;
    }
    ~HeldPort()
    {
        if (socket_ != INVALID_SOCKET)
            ::closesocket(socket_);
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    bool Held() const { return held_; }

private:
    WinsockForTest winsock_;
    SOCKET socket_;
    bool held_ = false;
};

}  // namespace looptest
