// Sockets and datagram managers come and go while a sender floods them: nobody is called after
// its socket was closed, and nothing crashes.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "loopback.h"
#include "network/jsonmessages.h"
#include "network/jsonudpmanager.h"

using namespace Network;
using namespace looptest;

namespace {

// Kept (never freed) until the test ends, so that a late call is seen rather than crashing.
struct Mortal : IUdpReceiver, IJsonUdpReceiver
{
    std::atomic<bool> alive{true}, inCall{false};
    std::atomic<int> calls{0};
    static std::atomic<int> lateCalls;

    // A call takes a while, so that teardown often meets one in progress; it must still be
    // alive when the call ends, since its owner may free it as soon as the socket is closed.
    void Touch()
    {
        inCall = true;
        ++calls;
        if (!alive)
            ++lateCalls;
        // Spun, not slept: a sleep this short may not sleep at all.
        const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
        while (std::chrono::steady_clock::now() < end) {
        }
        if (!alive)
            ++lateCalls;
        inCall = false;
    }
    void OnDatagramReceived(IUdpSock*, std::shared_ptr<Packet>, const IpAddr&) override { Touch(); }
    void OnError(IUdpSock*, ErrInfo) override { Touch(); }
    void OnMsgSent(IJsonUdpManager*, std::shared_ptr<JsonMsg>) override {}
    void OnMsgReceived(IJsonUdpManager*, std::shared_ptr<JsonMsg>, const IpAddr&) override { Touch(); }
    void OnError(IJsonUdpManager*, ErrInfo) override { Touch(); }
};
std::atomic<int> Mortal::lateCalls{0};

const int kTargets = 4;

}  // namespace

TEST(Teardown, SocketsAndManagersComeAndGoUnderTraffic)
{
    std::atomic<uint16_t> ports[kTargets] = {};
    std::atomic<bool> stop{false};
    std::atomic<long> flooded{0};

    std::thread flooder([&] {
        std::unique_ptr<INetManager> net(CreateNetManager());
        auto s = net->CreateUdpSock();
        ASSERT_TRUE(s->Open(UdpSockParams()).IsOk());
        JsonMsgSetState good;
        Packet datagram(1432);
        ASSERT_TRUE(good.ToPacket(datagram).IsOk());
        const std::string goodBytes = Text(datagram), bad = "{\"msg\":";
        for (long i = 0; !stop; ++i) {
            const uint16_t port = ports[i % kTargets];
            if (port) {
                SendText(*s, i % 3 ? goodBytes : bad, Loopback(port));
                ++flooded;
            }
            if (i % 64 == 0)
                std::this_thread::yield();
        }
    });

    std::deque<Mortal> graveyard;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int rounds = 0;
    for (int generation = 0; generation < 6 && std::chrono::steady_clock::now() < deadline; ++generation) {
        std::unique_ptr<INetManager> net(CreateNetManager());
        for (int round = 0; round < 25 && std::chrono::steady_clock::now() < deadline; ++round, ++rounds) {
            // Two datagram managers and two plain sockets, each with its own receiver.
            Mortal& r0 = graveyard.emplace_back();
            Mortal& r1 = graveyard.emplace_back();
            Mortal& r2 = graveyard.emplace_back();
            Mortal& r3 = graveyard.emplace_back();
            std::unique_ptr<IJsonUdpManager> m0(CreateJsonUdpManager(L"t0", net.get()));
            std::unique_ptr<IJsonUdpManager> m1(CreateJsonUdpManager(L"t1", net.get()));
            ASSERT_TRUE(StartOnLoopback(*m0, &r0) && StartOnLoopback(*m1, &r1));
            auto s2 = BoundUdp(*net, &r2);
            auto s3 = BoundUdp(*net, &r3);
            ASSERT_TRUE(s2 && s3);
            ports[0] = m0->GetLocalAddr().HostPort();
            ports[1] = m1->GetLocalAddr().HostPort();
            ports[2] = s2->GetLocalAddr().HostPort();
            ports[3] = s3->GetLocalAddr().HostPort();
            // Let traffic reach them (bounded), then tear down in varying order while a call is
            // under way.
            WaitFor([&] { return r0.calls > 0 && r1.calls > 0 && r2.calls > 0 && r3.calls > 0; }, 2000);
            const auto spinEnd = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (!(r0.inCall || r1.inCall || r2.inCall || r3.inCall) && std::chrono::steady_clock::now() < spinEnd)
                std::this_thread::yield();
            switch (round % 3) {
            case 0:
                m0.reset(), r0.alive = false;
                s2->Release(), r2.alive = false;
                m1.reset(), r1.alive = false;
                s3->Close(), r3.alive = false;
                break;
            case 1:
                s3->Release(), r3.alive = false;
                m1->Stop(), r1.alive = false;
                s2->Close(), r2.alive = false;
                m0->Stop(), r0.alive = false;
                break;
            default:
                // Restarting replaces the socket: the old one must stay silent too.
                ASSERT_TRUE(m0->Start().IsOk());
                ports[0] = m0->GetLocalAddr().HostPort();
                m0.reset(), r0.alive = false;
                m1.reset(), r1.alive = false;
                s2->Release(), r2.alive = false;
                s3->Release(), r3.alive = false;
                break;
            }
        }
        // Anything still registered is closed with the manager.
    }
    stop = true;
    flooder.join();

    long delivered = 0;
    for (const Mortal& r : graveyard)
        delivered += r.calls;
    std::printf("%d rounds, %ld datagrams flooded, %ld receiver calls\n", rounds, flooded.load(), delivered);
    EXPECT_EQ(Mortal::lateCalls, 0);
    EXPECT_GT(delivered, 0);
}
