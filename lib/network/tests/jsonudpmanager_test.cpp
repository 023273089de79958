#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <thread>

#include "loopback.h"
#include "network/jsonmessages.h"
#include "network/jsonudpmanager.h"

using namespace Network;
using namespace looptest;

namespace {

struct JsonManagers : testing::Test
{
    std::unique_ptr<INetManager> net{CreateNetManager()};
    MsgRecorder recA, recB;
    std::unique_ptr<IJsonUdpManager> a{CreateJsonUdpManager(L"unitA", net.get())};
    std::unique_ptr<IJsonUdpManager> b{CreateJsonUdpManager(L"", net.get())};

    void StartBoth()
    {
        ASSERT_TRUE(StartOnLoopback(*a, &recA));
        ASSERT_TRUE(StartOnLoopback(*b, &recB));
    }
};

std::shared_ptr<JsonMsg> SetState(uint32_t freq)
{
    auto m = std::make_shared<JsonMsgSetState>();
    m->device_freq = freq;
    return m;
}

}  // namespace

TEST_F(JsonManagers, MessageGoesOutAndComesInWithItsLogLines)
{
    LineCatcher lines;
    ASSERT_TRUE(lines.Attached());
    StartBoth();
    auto sent = SetState(48000);
    ASSERT_TRUE(a->SendDirect(sent, b->GetLocalAddr()).IsOk());
    ASSERT_TRUE(WaitFor([&] { return recB.Count('r') == 1; }));

    ASSERT_EQ(recA.All().size(), 1u);
    EXPECT_EQ(recA.All()[0].kind, 's');
    EXPECT_EQ(recA.All()[0].msg, sent);
    const auto in = recB.All()[0];
    ASSERT_EQ(typeid(*in.msg), typeid(JsonMsgSetState));
    EXPECT_EQ(static_cast<JsonMsgSetState&>(*in.msg).device_freq, 48000u);
    EXPECT_EQ(in.msg->msg_id, sent->msg_id);
    EXPECT_EQ(in.from, a->GetLocalAddr());

    const std::wstring text = L"{\"device_freq\":48000,\"msg\":\"set_state\",\"msg_id\":" +
                              std::to_wstring(sent->msg_id) + L"}";
    EXPECT_TRUE(WaitFor([&] {
        return lines.Has(L"unitA: MSG: -> (" + b->GetLocalAddr().ToString() + L") set_state : " + text) &&
               lines.Has(L"JsonUdpManager: MSG: <- (" + a->GetLocalAddr().ToString() + L") set_state : " + text);
    }));
}

namespace {

// Waits until the log has handed over every line written before: the lines come in order.
void LogFence(LineCatcher& lines)
{
    static std::atomic<unsigned> serial{0};
    const std::wstring fence = L"log fence " + std::to_wstring(::GetCurrentProcessId()) + L"." + std::to_wstring(++serial);
    GetProcessLog()->Write(fence);
    ASSERT_TRUE(lines.WaitFor(fence));
}

// The datagrams that the reports of bad ones count: "from" one, or ": N datagrams".
uint64_t Counted(const std::wstring& report)
{
    const std::wstring many = L"Bad message received: ";
    if (report.find(L"Bad message received from ") != std::wstring::npos)
        return 1;
    const size_t at = report.find(many);
    return at == std::wstring::npos ? 0 : std::wcstoull(report.c_str() + at + many.size(), nullptr, 10);
}

}  // namespace

// Datagrams that are not messages cost only themselves: the next message arrives. The receiver
// hears of the first at once, with its sender, and of the next ones with their count, at most once
// a second; what is left at the stop goes to the log.
TEST_F(JsonManagers, MalformedDatagramsAreReportedWithTheirCountAndTheNextMessageArrives)
{
    LineCatcher lines;
    ASSERT_TRUE(lines.Attached());
    StartBoth();
    auto raw = net->CreateUdpSock();
    ASSERT_TRUE(raw->Open(UdpSockParams()).IsOk());
    const std::string bad[] = {std::string("{\"msg\":\"ack\"}\0", 14), "no zero byte", std::string("\xff\0", 2)};
    for (const auto& d : bad)
        SendText(*raw, d, b->GetLocalAddr());
    ASSERT_TRUE(a->SendDirect(SetState(1), b->GetLocalAddr()).IsOk());
    ASSERT_TRUE(WaitFor([&] { return recB.Count('r') == 1; }));
    const auto events = recB.All();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].kind, 'e');
    const std::wstring from = L"Bad message received from 127.0.0.1:";
    EXPECT_EQ(events[0].error.substr(0, from.size()), from);
    EXPECT_EQ(events[0].method, "Network::JsonUdpManager::OnDatagramReceived");
    EXPECT_EQ(events.back().kind, 'r');

    b->Stop();
    LogFence(lines);
    uint64_t counted = 0;
    for (const auto& e : recB.Of('e'))
        counted += Counted(e.error);
    for (const auto& line : lines.All(L"JsonUdpManager: Bad message received"))
        counted += Counted(line);
    EXPECT_EQ(counted, 3u);
}

// Anybody may send datagrams that are not messages at any rate: the receiver (whose user logs
// what it is told) hears of them about once a second, however many come. A flood at about 1000 a
// second, bounded in count and time.
TEST_F(JsonManagers, AFloodOfMalformedDatagramsIsReportedAboutOnceASecond)
{
    LineCatcher lines;
    StartBoth();
    auto raw = net->CreateUdpSock();
    ASSERT_TRUE(raw->Open(UdpSockParams()).IsOk());
    const auto t0 = std::chrono::steady_clock::now();
    const auto end = t0 + std::chrono::milliseconds(2500);
    size_t sent = 0;
    while (sent < 2500 && std::chrono::steady_clock::now() < end) {
        for (int k = 0; k < 10; ++k, ++sent)
            SendText(*raw, "not a message", b->GetLocalAddr());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(a->SendDirect(SetState(1), b->GetLocalAddr()).IsOk());
    ASSERT_TRUE(WaitFor([&] { return recB.Count('r') == 1; }));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    b->Stop();
    LogFence(lines);
    const size_t reports = recB.Count('e');
    uint64_t counted = 0;
    for (const auto& e : recB.Of('e'))
        counted += Counted(e.error);
    for (const auto& line : lines.All(L"JsonUdpManager: Bad message received"))
        counted += Counted(line);
    std::printf("[ figures  ] %zu datagrams that are no message in %.1f s: %zu reports, counting %llu\n", sent, seconds,
                reports, static_cast<unsigned long long>(counted));
    // The platform may lose some of the flood before it is read; what it hands over is counted.
    EXPECT_GT(counted, 0u);
    EXPECT_LE(counted, sent);
    EXPECT_LE(reports, static_cast<size_t>(seconds) + 2);
}

TEST_F(JsonManagers, DatagramsUpToOneByteBelowTheMaximum)
{
    StartBoth();
    // A "dev_find" whose datagram is exactly n bytes long.
    auto sized = [](size_t n) {
        auto m = std::make_shared<JsonMsgDevFind>();
        Packet probe(4096);
        m->attachment.assign(1, 0);
        m->att = 1000;  // as many digits as the real value will have
        EXPECT_TRUE(m->ToPacket(probe).IsOk());
        const size_t overhead = static_cast<size_t>(probe.Size()) - 1;  // text and zero byte
        m->attachment.assign(n - overhead, 'z');
        m->att = m->attachment.size();
        return m;
    };
    ErrInfo tooBig = a->SendDirect(sized(1432), b->GetLocalAddr());
    EXPECT_EQ(tooBig.Text(), L"Can not deserialize msg. Packet too small");
    auto largest = sized(1431);
    ASSERT_TRUE(a->SendDirect(largest, b->GetLocalAddr()).IsOk());
    ASSERT_TRUE(WaitFor([&] { return recB.Count('r') == 1; }));
    EXPECT_EQ(recB.All()[0].msg->attachment, largest->attachment);
    EXPECT_EQ(recA.Count('s'), 1u);  // the refused one was neither sent nor reported sent

    // From elsewhere: 1432 bytes still fit the receive buffer, 1433 do not; the socket drops
    // those and says so itself, so its receiver hears only of the one that fits.
    LineCatcher lines;
    auto raw = net->CreateUdpSock();
    ASSERT_TRUE(raw->Open(UdpSockParams()).IsOk());
    SendText(*raw, std::string(1433, 'x'), b->GetLocalAddr());
    SendText(*raw, std::string(1432, 'x'), b->GetLocalAddr());
    ASSERT_TRUE(WaitFor([&] { return recB.Count('e') == 1; }));
    const std::wstring bad = L"Bad message received from 127.0.0.1:";
    EXPECT_EQ(recB.Of('e')[0].error.substr(0, bad.size()), bad);  // whole, but no zero byte
    EXPECT_TRUE(lines.WaitFor(L"UDP " + b->GetLocalAddr().ToString() + L": 1 datagram dropped (from "));
    EXPECT_TRUE(lines.Has(L"Winsock error 10040: more than 1432 bytes"));
}

namespace {

class Refuser : public IJsonUdpSendFilter
{
public:
    bool AllowSend(IJsonUdpManager*, std::shared_ptr<JsonMsg>, const IpAddr&) override { return false; }
};

}  // namespace

TEST_F(JsonManagers, SendNeedsASocketAndADestination)
{
    ErrInfo early = a->SendDirect(SetState(1), Loopback(9));
    EXPECT_EQ(early.Text(), L"Bad socket");
    EXPECT_EQ(early.Type(), 3u);

    StartBoth();
    // What an endpoint that is not set holds: the all-ones address without a port.
    IpAddr notSet;
    notSet.Set(L"255.255.255.255", 0);
    ErrInfo none = a->SendDirect(SetState(2), notSet);
    EXPECT_EQ(none.Text(), L"Bad send address");
    ASSERT_TRUE(a->SetDefaultSendAddr(b->GetLocalAddr()).IsOk());
    ASSERT_TRUE(a->SendDirect(SetState(3), notSet).IsOk());
    ASSERT_TRUE(WaitFor([&] { return recB.Count('r') == 1; }));
    EXPECT_EQ(static_cast<JsonMsgSetState&>(*recB.All()[0].msg).device_freq, 3u);

    // A refused datagram is a success that sends and reports nothing.
    Refuser refuser;
    JsonUdpManagerParams p;
    p.receiver = &recA;
    p.sendFilter = &refuser;
    p.defaultSendAddr = b->GetLocalAddr();
    p.localAddr = Loopback();
    ASSERT_TRUE(a->Init(p).IsOk());
    EXPECT_FALSE(a->IsStarted());
    ASSERT_TRUE(a->Start().IsOk());
    EXPECT_TRUE(a->SendDirect(SetState(4), IpAddr()).IsOk());
    a->Stop();
    a->Stop();
    EXPECT_EQ(a->SendDirect(SetState(5), IpAddr()).IsOk(), true);  // refused before the socket is looked at
    EXPECT_EQ(recA.Count('s'), 1u);
    EXPECT_EQ(recB.Count('r'), 1u);
}

namespace {

// Makes real sockets but never polls them, and counts them in and out.
class CountingNetManager : public INetManager
{
public:
    std::shared_ptr<IUdpSock> CreateUdpSock() override
    {
        ++created;
        return std::make_shared<UdpSock>(this);
    }
    std::shared_ptr<ITcpSock> CreateTcpSock() override { return nullptr; }
    std::shared_ptr<ITcpListenSock> CreateTcpListenSock() override { return nullptr; }
    bool SelectEvents(SOCKET, long) override { return true; }
    void Wake() override {}
    void AddTcpSock(const std::shared_ptr<TcpSock>&) override {}
    void RemoveUdpSock(IUdpSock*) override { ++removed; }
    void RemoveTcpSock(ITcpSock*) override {}
    void RemoveTcpListenSock(ITcpListenSock*) override {}

    std::atomic<int> created{0}, removed{0};
};

}  // namespace

TEST(JsonUdpManager, StartsFromTwoThreadsLeaveNoSocketBehind)
{
    // A socket left registered would call its destroyed manager with every datagram.
    WinsockForTest winsock;
    CountingNetManager net;
    MsgRecorder rec;
    std::unique_ptr<IJsonUdpManager> m(CreateJsonUdpManager(L"race", &net));
    JsonUdpManagerParams p;
    p.receiver = &rec;
    p.localAddr = Loopback();
    ASSERT_TRUE(m->Init(p).IsOk());
    auto starter = [&] {
        for (int i = 0; i < 200; ++i) {
            ErrInfo err = m->Start();
            EXPECT_TRUE(err.IsOk()) << err.ToString();
        }
    };
    std::thread t1(starter), t2(starter);
    t1.join();
    t2.join();
    EXPECT_TRUE(m->IsStarted());
    EXPECT_EQ(net.created - net.removed, 1);
    m.reset();
    EXPECT_EQ(net.created, net.removed);
}
