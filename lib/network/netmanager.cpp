#include "network/netmanager.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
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

class NetManager;

}  // namespace

// The socket threads. Each worker waits with one call on its own control event and on the wake
// events of its managers, and runs one cycle of the manager whose event was set. The order of the
// events in the wait turns after each cycle, so a manager that is always busy cannot hold back
// the ones behind it.
class NetThreads
{
public:
    explicit NetThreads(size_t managersPerThread) : perThread_(std::max<size_t>(1, std::min(managersPerThread, kMaxPerThread))) {}
    ~NetThreads();
    NetThreads(const NetThreads&) = delete;
    NetThreads& operator=(const NetThreads&) = delete;

    bool Attach(NetManager* manager);
    // On return no cycle of the manager runs, and none starts, unless the caller is that cycle.
    void Detach(NetManager* manager);

private:
    // One wait covers the control event and at most this many managers' events.
    static constexpr size_t kMaxPerThread = MAXIMUM_WAIT_OBJECTS - 1;
    struct Worker
    {
        Worker() : control(::CreateEventW(nullptr, FALSE, FALSE, nullptr)), thread([this] { return Run(); }) {}
        unsigned Run();

        os::Handle control;
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<NetManager*> managers;
        uint64_t rounds = 0;            // waits begun, each with the list as it then stood
        bool stop = false;
        std::atomic<unsigned> threadId{0};
        os::MyThreadCb thread;
    };

    const size_t perThread_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Worker>> workers_;
};

namespace {

class NetManager : public INetManager
{
public:
    explicit NetManager(std::shared_ptr<NetThreads> threads);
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

    HANDLE Event() const { return wakeEvent_.Get(); }
    // One cycle over all sockets, on a socket thread after the wake event was set: each socket
    // with something waiting gets one event handled. True when a TCP socket may have more to do
    // at once.
    bool Cycle();

private:
    void ReceiveUdp();
    template <class Sock, class Poll>
    static bool PollAll(std::vector<std::shared_ptr<Sock>>& snapshot, Poll poll);

    WinsockUser winsock_;
    os::Handle wakeEvent_;
    SocketList<UdpSock> udp_{L"NetManager::UdpSocketsMutex"};
    SocketList<TcpSock> tcp_{L"NetManager::TcpSocketsMutex"};
    SocketList<TcpListenSock> listen_{L"NetManager::TcpListenSocketsMutex"};
    // The cycle's own snapshots and poll list, kept to reuse their memory.
    std::vector<std::shared_ptr<UdpSock>> udpSnapshot_;
    std::vector<std::shared_ptr<TcpSock>> tcpSnapshot_;
    std::vector<std::shared_ptr<TcpListenSock>> listenSnapshot_;
    std::vector<WSAPOLLFD> pollFds_;
    std::vector<UdpSock*> polled_;
    std::shared_ptr<NetThreads> threads_;
};

NetManager::NetManager(std::shared_ptr<NetThreads> threads)
    : wakeEvent_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)), threads_(std::move(threads))
{
    if (!wakeEvent_.IsValid() || !threads_ || !threads_->Attach(this))
        WriteLog(L"NetManager: socket thread not started, error " + std::to_wstring(::GetLastError()));
}

NetManager::~NetManager()
{
    if (threads_)
        threads_->Detach(this);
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

// Every socket call costs a round trip to the platform (under Wine two requests to its server),
// and a read that finds nothing costs as much as one that finds a datagram. So a read is made only
// where a datagram waits: one poll tells which of several sockets have one, and with a single
// socket the wake itself says so. No read is made to find out that nothing is left: a read
// re-arms the socket's FD_READ, which sets the wake event again while datagrams remain, so the
// next wait returns at once for them.
void NetManager::ReceiveUdp()
{
    constexpr int kReadsPerWake = 8;
    udp_.Snapshot(udpSnapshot_);
    pollFds_.clear();
    polled_.clear();
    for (auto& s : udpSnapshot_) {
        const SOCKET h = s->ReadHandle();
        if (h == INVALID_SOCKET)
            continue;
        pollFds_.push_back(WSAPOLLFD{h, POLLRDNORM, 0});
        polled_.push_back(s.get());
    }
    bool all = pollFds_.size() == 1;
    if (pollFds_.size() > 1) {
        const int ready = ::WSAPoll(pollFds_.data(), static_cast<ULONG>(pollFds_.size()), 0);
        if (ready == 0) {
            polled_.clear();
        } else if (ready == SOCKET_ERROR) {
            // A socket closed meanwhile may make the whole poll fail: then each one reads.
            all = true;
        }
    }
    for (size_t i = 0; i < polled_.size(); ++i) {
        if (!all && pollFds_[i].revents == 0)
            continue;
        try {
            // A backlog is drained in turns of a few datagrams, so that one socket's cannot hold
            // up the others'.
            bool more = true;
            for (int k = 0; k < kReadsPerWake && more; ++k) {
                if (!polled_[i]->TryReceive(more))
                    break;
            }
        } catch (const std::exception& e) {
            WriteLog(L"NetManager: socket poll failed: " + FromUtf8Lenient(e.what(), strlen(e.what())));
        } catch (...) {
            WriteLog(L"NetManager: socket poll failed: unknown exception");
        }
    }
    polled_.clear();
    udpSnapshot_.clear();
}

bool NetManager::Cycle()
{
    ReceiveUdp();
    bool busy = false;
    tcp_.Snapshot(tcpSnapshot_);
    busy |= PollAll(tcpSnapshot_, [](TcpSock& s) { return s.TrySendAndReceive(); });
    listen_.Snapshot(listenSnapshot_);
    busy |= PollAll(listenSnapshot_, [](TcpListenSock& s) { return s.TryAccept(); });
    return busy;
}

}  // namespace

NetThreads::~NetThreads()
{
    for (auto& w : workers_) {
        {
            std::lock_guard<std::mutex> l(w->mutex);
            w->stop = true;
        }
        ::SetEvent(w->control.Get());
        w->thread.Wait(1);
    }
}

bool NetThreads::Attach(NetManager* manager)
{
    std::lock_guard<std::mutex> l(mutex_);
    Worker* chosen = nullptr;
    size_t fewest = perThread_;
    for (auto& w : workers_) {
        std::lock_guard<std::mutex> wl(w->mutex);
        if (w->managers.size() < fewest) {
            fewest = w->managers.size();
            chosen = w.get();
        }
    }
    if (!chosen) {
        auto w = std::make_unique<Worker>();
        if (!w->control.IsValid() || !w->thread.Start(0))
            return false;
        chosen = w.get();
        workers_.push_back(std::move(w));
    }
    {
        std::lock_guard<std::mutex> wl(chosen->mutex);
        chosen->managers.push_back(manager);
    }
    ::SetEvent(chosen->control.Get());
    return true;
}

void NetThreads::Detach(NetManager* manager)
{
    Worker* worker = nullptr;
    uint64_t seen = 0;  // the worker's rounds when the manager left its list
    {
        std::lock_guard<std::mutex> l(mutex_);
        for (auto& w : workers_) {
            std::lock_guard<std::mutex> wl(w->mutex);
            auto it = std::find(w->managers.begin(), w->managers.end(), manager);
            if (it != w->managers.end()) {
                w->managers.erase(it);
                worker = w.get();
                seen = w->rounds;
                break;
            }
        }
    }
    // Workers live as long as this object, so the wait needs no lock of the whole set: a cycle
    // on that worker may attach or detach other managers meanwhile.
    if (!worker)
        return;
    ::SetEvent(worker->control.Get());
    // From inside a cycle of this worker the list is read again before the next wait.
    if (worker->threadId == os::CurrentThreadId())
        return;
    // Waits until the worker has begun a wait without this manager: by then no cycle of it runs
    // and its event is in no wait.
    std::unique_lock<std::mutex> wl(worker->mutex);
    worker->changed.wait(wl, [&] { return worker->stop || worker->threadId == 0 || worker->rounds > seen; });
}

unsigned NetThreads::Worker::Run()
{
    // On the thread itself: the thread object's native handle need not be a Win32 handle.
    ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    threadId = os::CurrentThreadId();
    std::vector<NetManager*> order;
    std::vector<HANDLE> handles;
    size_t turn = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> l(mutex);
            if (stop)
                break;
            ++rounds;
            changed.notify_all();
            order.clear();
            const size_t n = managers.size();
            for (size_t i = 0; i < n; ++i)
                order.push_back(managers[(turn + i) % n]);
        }
        handles.assign(1, control.Get());
        for (NetManager* m : order)
            handles.push_back(m->Event());
        // The 100 s is only a backstop: sockets, senders and the list's changes all set events.
        const DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, 100000);
        if (r > WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + handles.size()) {
            NetManager* manager = order[r - WAIT_OBJECT_0 - 1];
            {
                // A manager detached meanwhile may be gone. The next wait starts behind this one.
                std::lock_guard<std::mutex> l(mutex);
                const auto it = std::find(managers.begin(), managers.end(), manager);
                if (it == managers.end())
                    continue;
                turn = static_cast<size_t>(it - managers.begin()) + 1;
            }
            // A TCP socket with more to send comes back after the others had their turn.
            if (manager->Cycle())
                manager->Wake();
        }
    }
    std::lock_guard<std::mutex> l(mutex);
    threadId = 0;
    changed.notify_all();
    return 0;
}

std::shared_ptr<NetThreads> SharedNetThreads()
{
    // Eight units' receive sockets per thread: each thread then waits for a few of them at once,
    // and a unit's datagrams never wait long behind the others'.
    static std::mutex mutex;
    static std::weak_ptr<NetThreads> shared;
    std::lock_guard<std::mutex> l(mutex);
    std::shared_ptr<NetThreads> threads = shared.lock();
    if (!threads) {
        threads = std::make_shared<NetThreads>(8);
        shared = threads;
    }
    return threads;
}

INetManager* CreateNetManager() { return new NetManager(std::make_shared<NetThreads>(1)); }

INetManager* CreateNetManager(std::shared_ptr<NetThreads> threads) { return new NetManager(std::move(threads)); }

}  // namespace Network
