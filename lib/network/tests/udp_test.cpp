#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <future>
#include <stdexcept>

#include "loopback.h"
#include "network/netmanager.h"
#include "network/sockets.h"

using namespace Network;
using namespace looptest;

namespace {

struct Manager : testing::Test
{
    std::unique_ptr<INetManager> manager{CreateNetManager()};
    // Unbound: it sends and is never polled for input.
    std::shared_ptr<IUdpSock> sender = [this] {
        auto s = manager->CreateUdpSock();
        EXPECT_TRUE(s->Open(UdpSockParams()).IsOk());
        return s;
    }();
};

// Holds the socket thread inside a receiver call until released.
class Blocker : public IUdpReceiver
{
public:
    void OnDatagramReceived(IUdpSock* s, std::shared_ptr<Packet>, const IpAddr&) override
    {
        if (closeOwnSocket)
            s->Close();
        entered = true;
        WaitFor([this] { return release.load(); });
        returned = true;
    }
    void OnError(IUdpSock*, ErrInfo) override {}

    bool closeOwnSocket = false;  // closes its socket first, from inside the call
    std::atomic<bool> entered{false}, release{false}, returned{false};
};

}  // namespace

// A socket with a backlog gives up the thread after a few datagrams (8), so that another's wait no
// longer than that; each socket's datagrams come complete and in order.
TEST_F(Manager, TwoBusySocketsAreServedInTurn)
{
    const int kTurn = 8;
    std::vector<char> order;
    std::mutex orderMutex;
    Recorder a('a', &order, &orderMutex), b('b', &order, &orderMutex);
    Blocker blocker;
    auto sa = BoundUdp(*manager, &a);
    auto sb = BoundUdp(*manager, &b);
    auto sc = BoundUdp(*manager, &blocker);
    ASSERT_TRUE(sa && sb && sc);

    // Queue datagrams on both while the thread is held, so that both are busy at once.
    SendText(*sender, "hold", sc->GetLocalAddr());
    ASSERT_TRUE(WaitFor([&] { return blocker.entered.load(); }));
    const int kEach = 40;
    for (int i = 0; i < kEach; ++i) {
        SendText(*sender, "a" + std::to_string(i), sa->GetLocalAddr());
        SendText(*sender, "b" + std::to_string(i), sb->GetLocalAddr());
    }
    blocker.release = true;
    ASSERT_TRUE(WaitFor([&] { return a.Count() == kEach && b.Count() == kEach; }));

    std::lock_guard<std::mutex> l(orderMutex);
    int lead = 0;
    for (char c : order) {
        lead += c == 'a' ? 1 : -1;
        EXPECT_LE(std::abs(lead), kTurn) << "one socket held the thread too long: " << std::string(order.begin(), order.end());
    }
    for (int i = 0; i < kEach; ++i) {  // and in order
        EXPECT_EQ(a.Texts()[i], "a" + std::to_string(i));
        EXPECT_EQ(b.Texts()[i], "b" + std::to_string(i));
    }
}

namespace {

// The drops a socket reported in the log: its lines, and the datagrams they count.
struct DropReports
{
    std::vector<std::wstring> lines;
    uint64_t counted = 0;
};

DropReports DropsSaid(LineCatcher& log, const IpAddr& socket)
{
    DropReports r;
    const std::wstring head = L"UDP " + socket.ToString() + L": ";
    for (const std::wstring& line : log.All(head)) {
        const size_t at = line.find(head) + head.size();
        const size_t end = line.find_last_not_of(L"\r\n");
        r.lines.push_back(line.substr(at, end == std::wstring::npos || end < at ? 0 : end + 1 - at));
        r.counted += std::wcstoull(line.c_str() + at, nullptr, 10);
    }
    return r;
}

}  // namespace

// A datagram larger than the receive size (or refused on its way) is lost, and only it: the
// receiver is not called for it, the datagrams around it arrive in order, and the log hears of the
// first drop at once, with its sender and reason, and of later ones with their count; what came
// after the last report is said when the socket closes.
TEST_F(Manager, ADatagramTooLargeCostsOnlyItselfAndIsCounted)
{
    LineCatcher log;
    ASSERT_TRUE(log.Attached());
    Recorder r;
    auto s = BoundUdp(*manager, &r, 100);
    ASSERT_TRUE(s);
    const IpAddr at = s->GetLocalAddr();
    SendText(*sender, std::string(101, 'x'), at);
    SendText(*sender, std::string(100, 'y'), at);
    SendText(*sender, std::string(1500, 'z'), at);
    SendText(*sender, "after", at);
    ASSERT_TRUE(WaitFor([&] { return r.Count() == 2; }));
    EXPECT_EQ(r.Texts()[0], std::string(100, 'y'));
    EXPECT_EQ(r.Texts()[1], "after");
    EXPECT_TRUE(r.Errors().empty());
    EXPECT_EQ(s->GetDroppedDatagrams(), 2u);

    const std::wstring from = r.Senders()[0].ToString();
    ASSERT_TRUE(log.WaitFor(L"UDP " + at.ToString() + L": "));
    s->Close();
    ASSERT_TRUE(log.WaitFor(L"UDP " + at.ToString() + L": ", 2));
    const DropReports said = DropsSaid(log, at);
    ASSERT_EQ(said.lines.size(), 2u);
    EXPECT_EQ(said.lines[0], L"1 datagram dropped (from " + from +
                                 L": recv failed, Winsock error 10040: more than 100 bytes); more are counted and "
                                 L"reported at most once a second");
    EXPECT_EQ(said.lines[1], L"1 datagram dropped since the last report (from " + from +
                                 L": recv failed, Winsock error 10040: more than 100 bytes)");
    EXPECT_EQ(said.counted, 2u);
}

// Anybody may send datagrams too large at any rate: the log hears of them about once a second,
// with their count, however many come, and the socket reads on. A flood at about 1000 a second,
// bounded in count and time.
TEST_F(Manager, AFloodOfDatagramsTooLargeIsReportedAboutOnceASecond)
{
    LineCatcher log;
    ASSERT_TRUE(log.Attached());
    Recorder r;
    auto s = BoundUdp(*manager, &r);
    ASSERT_TRUE(s);
    const IpAddr at = s->GetLocalAddr();
    const std::string big(1512, 'x');
    const auto t0 = std::chrono::steady_clock::now();
    const auto end = t0 + std::chrono::milliseconds(2500);
    size_t sent = 0;
    while (sent < 2500 && std::chrono::steady_clock::now() < end) {
        for (int k = 0; k < 10; ++k, ++sent)
            SendText(*sender, big, at);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    SendText(*sender, "after", at);
    ASSERT_TRUE(WaitFor([&] { return r.Has("after"); }));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const uint64_t dropped = s->GetDroppedDatagrams();
    s->Close();
    ASSERT_TRUE(WaitFor([&] { return DropsSaid(log, at).counted == dropped; }));
    const DropReports said = DropsSaid(log, at);
    std::printf("[ figures  ] %zu datagrams of 1512 bytes in %.1f s: %llu dropped, %zu log lines\n", sent, seconds,
                static_cast<unsigned long long>(dropped), said.lines.size());
    // The platform may lose some of the flood before it is read; what it hands over is counted.
    EXPECT_GT(dropped, 0u);
    EXPECT_LE(dropped, sent);
    EXPECT_EQ(r.Count(), 1u);
    EXPECT_TRUE(r.Errors().empty());
    // The first at once, one a second at most after it, and the rest at the close.
    EXPECT_LE(said.lines.size(), static_cast<size_t>(seconds) + 2) << "for " << dropped << " drops";
}

TEST_F(Manager, SendFallsBackToTheSendAddress)
{
    Recorder a, b, unbound;
    auto sa = BoundUdp(*manager, &a);
    auto sb = BoundUdp(*manager, &b);
    ASSERT_TRUE(sa && sb);
    const IpAddr A = sa->GetLocalAddr(), B = sb->GetLocalAddr();
    // What an endpoint that is not set holds: the all-ones address without a port.
    IpAddr notSet;
    notSet.Set(L"255.255.255.255", 0);

    auto s = manager->CreateUdpSock();
    UdpSockParams p;
    p.receiver = &unbound;  // never called: an unbound socket is not read
    ASSERT_TRUE(s->Open(p).IsOk());

    const struct
    {
        const char* payload;
        IpAddr destination, sendAddr;
        char arrivesAt;  // 'a', 'b' or 0: "Send address undefined"
    } cases[] = {
        {"given", A, B, 'a'},
        {"fallback", IpAddr(), B, 'b'},
        {"not set is no destination", notSet, B, 'b'},
        {"neither", IpAddr(), IpAddr(), 0},
        {"neither, not set", notSet, notSet, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        ASSERT_TRUE(s->SetSendAddr(c.sendAddr).IsOk());
        ErrInfo err = s->Send(c.payload, strlen(c.payload), c.destination);
        EXPECT_EQ(err.IsOk(), c.arrivesAt != 0);
        if (!c.arrivesAt) {
            EXPECT_EQ(err.Text(), L"Send address undefined");
            EXPECT_EQ(err.Type(), 3u);
        }
    }
    // Datagrams between one pair of loopback sockets keep their order: the marker comes last.
    SendText(*s, "end", A);
    SendText(*s, "end", B);
    ASSERT_TRUE(WaitFor([&] { return a.Has("end") && b.Has("end"); }));
    EXPECT_EQ(a.Texts(), (std::vector<std::string>{"given", "end"}));
    EXPECT_EQ(b.Texts(), (std::vector<std::string>{"fallback", "not set is no destination", "end"}));
    EXPECT_EQ(a.Senders()[0].HostPort(), s->GetLocalAddr().HostPort());
    EXPECT_EQ(unbound.Count() + unbound.Errors().size(), 0u);
}

namespace {

// Releases its own socket from inside its first call.
class SelfReleaser : public IUdpReceiver
{
public:
    std::shared_ptr<IUdpSock> socket;
    std::atomic<int> calls{0};
    void OnDatagramReceived(IUdpSock* s, std::shared_ptr<Packet>, const IpAddr&) override
    {
        ++calls;
        EXPECT_EQ(s, socket.get());
        socket->Release();
    }
    void OnError(IUdpSock*, ErrInfo) override {}
};

class Thrower : public IUdpReceiver
{
public:
    std::atomic<int> calls{0};
    void OnDatagramReceived(IUdpSock*, std::shared_ptr<Packet>, const IpAddr&) override
    {
        ++calls;
        throw std::runtime_error("receiver failed");
    }
    void OnError(IUdpSock*, ErrInfo) override { throw 5; }
};

}  // namespace

TEST_F(Manager, ReceiverMayReleaseItsSocketAndMayThrow)
{
    LineCatcher lines;
    SelfReleaser releaser;
    Thrower thrower;
    Recorder other;
    releaser.socket = BoundUdp(*manager, &releaser);
    auto st = BoundUdp(*manager, &thrower);
    auto so = BoundUdp(*manager, &other);
    ASSERT_TRUE(releaser.socket && st && so);
    const IpAddr R = releaser.socket->GetLocalAddr();
    for (int i = 0; i < 5; ++i) {
        SendText(*sender, "x", R);
        SendText(*sender, "boom", st->GetLocalAddr());
    }
    SendText(*sender, "served", so->GetLocalAddr());
    ASSERT_TRUE(WaitFor([&] { return other.Has("served") && thrower.calls == 5; }));
    EXPECT_EQ(releaser.calls, 1);
    EXPECT_TRUE(WaitFor([&] { return lines.Has(L"NetManager: socket poll failed: receiver failed"); }));

    // Removing what is not registered (any more) changes nothing.
    manager->RemoveUdpSock(releaser.socket.get());
    UdpSock stranger(manager.get());
    manager->RemoveUdpSock(&stranger);
    SendText(*sender, "still served", so->GetLocalAddr());
    EXPECT_TRUE(WaitFor([&] { return other.Has("still served"); }));
}

TEST(NetManager, CloseFromAnotherThreadWaitsForTheCallInProgress)
{
    // However the socket was closed before, a closer on another thread may free the receiver as
    // soon as its call returns.
    enum class Before { Nothing, ReceiverClosedIt, OtherThreadClosingIt };
    const struct
    {
        const char* what;
        Before before;
    } cases[] = {
        {"open socket", Before::Nothing},
        {"closed by its receiver from inside the call", Before::ReceiverClosedIt},
        {"closed by another thread still waiting", Before::OtherThreadClosingIt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<INetManager> manager(CreateNetManager());
        auto sender = manager->CreateUdpSock();
        ASSERT_TRUE(sender->Open(UdpSockParams()).IsOk());
        Blocker blocker;
        blocker.closeOwnSocket = c.before == Before::ReceiverClosedIt;
        auto s = BoundUdp(*manager, &blocker);
        ASSERT_TRUE(s);
        SendText(*sender, "x", s->GetLocalAddr());
        ASSERT_TRUE(WaitFor([&] { return blocker.entered.load(); }));

        std::thread first;
        if (c.before == Before::OtherThreadClosingIt) {
            first = std::thread([&] { s->Close(); });
            ASSERT_TRUE(WaitFor([&] { return !s->GetLocalAddr().IsValid(); }));
        }
        std::atomic<bool> closed{false};
        bool returnedBeforeClose = false;
        std::thread closer([&] {
            s->Release();
            returnedBeforeClose = blocker.returned;
            closed = true;
        });
        // Closing must not finish while the call runs (a hang guard, not a timing assertion).
        EXPECT_FALSE(WaitFor([&] { return closed.load(); }, 100));
        blocker.release = true;
        closer.join();
        if (first.joinable())
            first.join();
        EXPECT_TRUE(returnedBeforeClose);
    }
}

TEST_F(Manager, ReceiversRunOnATimeCriticalThread)
{
    struct PriorityProbe : IUdpReceiver
    {
        std::atomic<int> priority{THREAD_PRIORITY_ERROR_RETURN};
        void OnDatagramReceived(IUdpSock*, std::shared_ptr<Packet>, const IpAddr&) override
        {
            priority = ::GetThreadPriority(::GetCurrentThread());
        }
        void OnError(IUdpSock*, ErrInfo) override {}
    } probe;
    auto s = BoundUdp(*manager, &probe);
    ASSERT_TRUE(s);
    SendText(*sender, "x", s->GetLocalAddr());
    ASSERT_TRUE(WaitFor([&] { return probe.priority != static_cast<int>(THREAD_PRIORITY_ERROR_RETURN); }));
    EXPECT_EQ(probe.priority, THREAD_PRIORITY_TIME_CRITICAL);
}

TEST(NetManager, DestroyingAnIdleManagerIsPrompt)
{
    // The thread waits for up to 100 s on its event; destruction must wake it.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        Recorder r;
        std::unique_ptr<INetManager> m(CreateNetManager());
        auto s = BoundUdp(*m, &r);  // a registered, open socket is closed with the manager
        ASSERT_TRUE(s);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// Managers on shared socket threads: more managers than one thread takes, each socket gets all
// its datagrams in order, a manager that never stops receiving does not hold back the others on
// its thread, and managers leave (one of them from inside a receiver call of another) while the
// rest go on.
TEST(SharedThreads, ManagersShareThreadsWithoutMixingOrStarving)
{
    const int kManagers = 20, kEach = 30;
    std::shared_ptr<NetThreads> threads = SharedNetThreads();
    ASSERT_EQ(SharedNetThreads(), threads);
    std::unique_ptr<INetManager> sending(CreateNetManager());
    auto sender = sending->CreateUdpSock();
    ASSERT_TRUE(sender->Open(UdpSockParams()).IsOk());

    std::vector<std::unique_ptr<INetManager>> managers;
    std::vector<std::unique_ptr<Recorder>> recorders;
    std::vector<std::shared_ptr<IUdpSock>> sockets;
    for (int i = 0; i < kManagers; ++i) {
        managers.emplace_back(CreateNetManager(threads));
        // Two sockets on every other manager: its cycle asks which of them has a datagram.
        for (int k = 0; k < 1 + i % 2; ++k) {
            recorders.push_back(std::make_unique<Recorder>());
            sockets.push_back(BoundUdp(*managers.back(), recorders.back().get()));
            ASSERT_TRUE(sockets.back());
        }
    }
    for (int n = 0; n < kEach; ++n) {
        for (auto& s : sockets)
            SendText(*sender, std::to_string(n), s->GetLocalAddr());
    }
    ASSERT_TRUE(WaitFor([&] {
        for (auto& r : recorders)
            if (r->Count() != static_cast<size_t>(kEach))
                return false;
        return true;
    }));
    for (auto& r : recorders) {
        const auto texts = r->Texts();
        for (int n = 0; n < kEach; ++n)
            EXPECT_EQ(texts[n], std::to_string(n));
    }

    // Manager 0 is flooded from a thread of its own; its neighbours on the shared threads are
    // still served.
    std::atomic<bool> stop{false};
    std::thread flooder([&] {
        std::unique_ptr<INetManager> net(CreateNetManager());
        auto s = net->CreateUdpSock();
        ASSERT_TRUE(s->Open(UdpSockParams()).IsOk());
        const IpAddr to = sockets[0]->GetLocalAddr();
        for (long i = 0; !stop && i < 10000000; ++i)
            SendText(*s, "flood", to);
    });
    for (size_t k = 1; k < sockets.size(); ++k)
        SendText(*sender, "late", sockets[k]->GetLocalAddr());
    EXPECT_TRUE(WaitFor([&] {
        for (size_t k = 1; k < recorders.size(); ++k)
            if (!recorders[k]->Has("late"))
                return false;
        return true;
    }));

    // Receivers destroy other managers: one on the same thread (managers 0 to 7 share the first),
    // one on another.
    struct Destroyer : IUdpReceiver
    {
        std::unique_ptr<INetManager>* victim = nullptr;
        std::atomic<bool> done{false};
        void OnDatagramReceived(IUdpSock*, std::shared_ptr<Packet>, const IpAddr&) override
        {
            victim->reset();
            done = true;
        }
        void OnError(IUdpSock*, ErrInfo) override {}
    } sameThread, otherThread;
    sameThread.victim = &managers[1];
    otherThread.victim = &managers[3];
    auto trigger1 = BoundUdp(*managers[7], &sameThread);
    auto trigger2 = BoundUdp(*managers[19], &otherThread);
    ASSERT_TRUE(trigger1 && trigger2);
    SendText(*sender, "go", trigger1->GetLocalAddr());
    SendText(*sender, "go", trigger2->GetLocalAddr());
    EXPECT_TRUE(WaitFor([&] { return sameThread.done && otherThread.done; }));
    // Half of the others leave from this thread while the flood goes on.
    for (int i = 4; i < kManagers - 1; i += 2)
        managers[i].reset();
    stop = true;
    flooder.join();
    // The ones left still receive.
    size_t k = 0;
    for (int i = 0; i < kManagers; ++i) {
        for (int j = 0; j < 1 + i % 2; ++j, ++k) {
            if (managers[i] && i > 0)
                SendText(*sender, "end", sockets[k]->GetLocalAddr());
        }
    }
    k = 0;
    for (int i = 0; i < kManagers; ++i) {
        for (int j = 0; j < 1 + i % 2; ++j, ++k) {
            if (managers[i] && i > 0) {
                Recorder& r = *recorders[k];
                EXPECT_TRUE(WaitFor([&] { return r.Has("end"); })) << "manager " << i;
            }
        }
    }
    managers.clear();
}
