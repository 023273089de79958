#include "network/netmanager.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>
#include <vector>

#include "foundation/environment.h"
#include "foundation/handle.h"
#include "foundation/statmutex.h"
#include "foundation/text.h"
#include "foundation/thread.h"
#include "network/sockets.h"

namespace Network {

namespace {

// One Winsock start-up per manager, ended after its sockets are closed.
class WinsockUser
{
public:
    WinsockUser()
    {
        WSADATA data;
        started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~WinsockUser()
    {
        if (started_)
            ::WSACleanup();
    }
    WinsockUser(const WinsockUser&) = delete;
    WinsockUser& operator=(const WinsockUser&) = delete;

private:
    bool started_ = false;
};

void WriteLog(const std::wstring& line)
{
    if (std::shared_ptr<IDebugLog> log = GetProcessLog())
        log->Write(line);
}

// A list of registered sockets of one kind, under its named lock.
template <class Sock>
class SocketList
{
public:
    explicit SocketList(const wchar_t* lockName) : lock_(lockName) { list_.reserve(100); }

    void Add(const std::shared_ptr<Sock>& s)
    {
        os::StatLock l(lock_);
        list_.push_back(s);
    }
    template <class Base>
    void Remove(Base* s)
    {
        os::StatLock l(lock_);
        auto it = std::find_if(list_.begin(), list_.end(), [&](const std::shared_ptr<Sock>& e) {
            return static_cast<Base*>(e.get()) == s;
        });
        if (it != list_.end())
            list_.erase(it);
    }
    // The shared references keep a socket released meanwhile alive until the cycle is done.
    void Snapshot(std::vector<std::shared_ptr<Sock>>& out)
    {
        os::StatLock l(lock_);
        out = list_;
    }
    std::vector<std::shared_ptr<Sock>> TakeAll()
    {
        std::vector<std::shared_ptr<Sock>> all;
        os::StatLock l(lock_);
        all.swap(list_);
        return all;
    }

private:
    os::StatMutex lock_;
    std::vector<std::shared_ptr<Sock>> list_;
};

class NetManager : public INetManager
{
public:
    NetManager();
    ~NetManager() override;

    std::shared_ptr<IUdpSock> CreateUdpSock() override;
    std::shared_ptr<ITcpSock> CreateTcpSock() override;
    std::shared_ptr<ITcpListenSock> CreateTcpListenSock() override;

    bool SelectEvents(SOCKET s, long events) override;
    void Wake() override { ::SetEvent(wakeEvent_.Get()); }
    void AddTcpSock(const std::shared_ptr<TcpSock>& socket) override { tcp_.Add(socket); }
    void RemoveUdpSock(IUdpSock* socket) override { udp_.Remove(socket); }
    void RemoveTcpSock(ITcpSock* socket) override { tcp_.Remove(socket); }
    void RemoveTcpListenSock(ITcpListenSock* socket) override { listen_.Remove(socket); }

private:
    unsigned ThreadProc();
    template <class Sock, class Poll>
    static bool PollAll(std::vector<std::shared_ptr<Sock>>& snapshot, Poll poll);

    WinsockUser winsock_;
    os::Handle wakeEvent_;
    SocketList<UdpSock> udp_{L"NetManager::UdpSocketsMutex"};
    SocketList<TcpSock> tcp_{L"NetManager::TcpSocketsMutex"};
    SocketList<TcpListenSock> listen_{L"NetManager::TcpListenSocketsMutex"};
    std::atomic<bool> stop_{false};
    os::MyThreadCb thread_;
};

NetManager::NetManager()
    : wakeEvent_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)), thread_([this] { return ThreadProc(); })
{
    if (!wakeEvent_.IsValid() || !thread_.Start(0))
        WriteLog(L"NetManager: socket thread not started, error " + std::to_wstring(::GetLastError()));
}

NetManager::~NetManager()
{
    stop_ = true;
    Wake();
    thread_.Wait(1);
    // Close what is still registered while Winsock is still started for it.
    for (auto& s : udp_.TakeAll())
        s->Close();
    for (auto& s : tcp_.TakeAll())
        s->Close();
    for (auto& s : listen_.TakeAll())
        s->Close();
}

std::shared_ptr<IUdpSock> NetManager::CreateUdpSock()
{
    auto s = std::make_shared<UdpSock>(this);
    udp_.Add(s);
    return s;
}

std::shared_ptr<ITcpSock> NetManager::CreateTcpSock()
{
    auto s = std::make_shared<TcpSock>(this);
    tcp_.Add(s);
    return s;
}

std::shared_ptr<ITcpListenSock> NetManager::CreateTcpListenSock()
{
    auto s = std::make_shared<TcpListenSock>(this);
    listen_.Add(s);
    return s;
}

bool NetManager::SelectEvents(SOCKET s, long events)
{
    return ::WSAEventSelect(s, wakeEvent_.Get(), events) == 0;
}

// Polls every socket of a snapshot once. Whatever a poll or a receiver throws costs that one
// event: the thread must go on serving the other sockets.
template <class Sock, class Poll>
bool NetManager::PollAll(std::vector<std::shared_ptr<Sock>>& snapshot, Poll poll)
{
    bool busy = false;
    for (auto& s : snapshot) {
        try {
            busy |= poll(*s);
        } catch (const std::exception& e) {
            WriteLog(L"NetManager: socket poll failed: " + FromUtf8Lenient(e.what(), strlen(e.what())));
        } catch (...) {
            WriteLog(L"NetManager: socket poll failed: unknown exception");
        }
    }
    snapshot.clear();
    return busy;
}

unsigned NetManager::ThreadProc()
{
    // On the thread itself: the thread object's native handle need not be a Win32 handle.
    ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    std::vector<std::shared_ptr<UdpSock>> udp;
    std::vector<std::shared_ptr<TcpSock>> tcp;
    std::vector<std::shared_ptr<TcpListenSock>> listen;
    bool busy = false;
    while (!stop_) {
        // After a busy cycle, straight on: more may be queued on any socket.
        if (!busy)
            ::WaitForSingleObject(wakeEvent_.Get(), 100000);
        if (stop_)
            break;
        busy = false;
        udp_.Snapshot(udp);
        busy |= PollAll(udp, [](UdpSock& s) { return s.TryReceive(); });
        tcp_.Snapshot(tcp);
        busy |= PollAll(tcp, [](TcpSock& s) { return s.TrySendAndReceive(); });
        listen_.Snapshot(listen);
        busy |= PollAll(listen, [](TcpListenSock& s) { return s.TryAccept(); });
    }
    return 0;
}

}  // namespace

INetManager* CreateNetManager() { return new NetManager(); }

}  // namespace Network
