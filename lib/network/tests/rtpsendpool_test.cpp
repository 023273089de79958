#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtploop.h"

using namespace Network;
using namespace looptest;
using namespace rtptest;

namespace {

// The sample value of block b of stream s: every stream and block is told apart on arrival.
int32_t ValueOf(size_t stream, unsigned block) { return static_cast<int32_t>(stream * 10000 + block + 1); }

// The far end of one stream: every datagram in the order it arrived.
class StreamVerifier : public IUdpReceiver
{
public:
    void OnDatagramReceived(IUdpSock*, std::shared_ptr<Packet> datagram, const IpAddr&) override
    {
        std::lock_guard<std::mutex> l(mutex_);
        packets_.emplace_back(std::move(datagram));
    }
    void OnError(IUdpSock*, ErrInfo) override {}

    size_t Count()
    {
        std::lock_guard<std::mutex> l(mutex_);
        return packets_.size();
    }

    // Blocks 0 .. blocks - 1 exactly once each, in order, with their stamps and their samples
    // (with prefix, blocks 0 .. k - 1 for some k up to blocks).
    void Verify(size_t stream, unsigned blocks, bool prefix = false)
    {
        std::lock_guard<std::mutex> l(mutex_);
        if (prefix) {
            ASSERT_LE(packets_.size(), blocks) << "stream " << stream;
            blocks = static_cast<unsigned>(packets_.size());
        }
        ASSERT_EQ(packets_.size(), blocks) << "stream " << stream;
        std::vector<float> left(kFrames), right(kFrames);
        for (unsigned b = 0; b < blocks; ++b) {
            const RtpPacket& p = packets_[b];
            ASSERT_EQ(SeqOf(p), static_cast<uint16_t>(b)) << "stream " << stream;
            ASSERT_EQ(p.GetHeader().GetTimestamp(), b * kFrames) << "stream " << stream;
            ASSERT_TRUE(p.GetAudioPayloadChan(left.data(), 0, 1, kFrames).IsOk());
            ASSERT_TRUE(p.GetAudioPayloadChan(right.data(), 1, 1, kFrames).IsOk());
            const float want = RtpSampleToFloat(ValueOf(stream, b));
            ASSERT_EQ(left[0], want) << "stream " << stream << " block " << b;
            ASSERT_EQ(left[kFrames - 1], want) << "stream " << stream << " block " << b;
            ASSERT_EQ(right[kFrames / 2], want) << "stream " << stream << " block " << b;
        }
    }

private:
    std::mutex mutex_;
    std::vector<RtpPacket> packets_;
};

// Senders like a service's units (each a manager with its own send channels) on one pool, and
// one verifier per stream, each with a socket thread of its own, so that the far ends keep up.
struct Streams
{
    std::unique_ptr<INetManager> net{CreateNetManager()};
    std::vector<std::unique_ptr<INetManager>> farNets;
    std::shared_ptr<RtpSendPool> pool;
    std::vector<std::unique_ptr<StreamVerifier>> verifiers;
    std::vector<std::shared_ptr<IUdpSock>> sockets;
    std::vector<std::unique_ptr<RtpManager>> senders;
    size_t chans = 0;

    Streams(unsigned workers, size_t managers, size_t chansPerManager)
        : pool(std::make_shared<RtpSendPool>(workers)), chans(chansPerManager)
    {
        for (size_t m = 0; m < managers; ++m) {
            auto info = LoopbackInfo(0, chans);
            for (size_t c = 0; c < chans; ++c) {
                verifiers.emplace_back(new StreamVerifier());
                farNets.emplace_back(CreateNetManager());
                sockets.push_back(BoundUdp(*farNets.back(), verifiers.back().get()));
                info.SendChans[c].addr = sockets.back()->GetLocalAddr();
            }
            senders.emplace_back(new RtpManager(UniqueName(L"gen"), net.get()));
            EXPECT_TRUE(senders.back()->Init(info).IsOk());
            senders.back()->SetSendPool(pool);
        }
    }
    ~Streams()
    {
        senders.clear();
        for (auto& s : sockets)
            s->Release();
        farNets.clear();
    }

    // The generator: block after block, every manager in turn, as a clock's ticks would; each
    // stream fills and stamps the same packet again, so a pool that did not copy would send later
    // blocks' samples under earlier stamps. With a window, a block waits until every far end has
    // all but that many of the blocks before it: a far end that the load keeps from reading for a
    // while would otherwise lose datagrams in its full receive buffer, which no pool can help.
    void Generate(unsigned blocks, unsigned window = 0)
    {
        std::vector<std::vector<RtpPacket>> reused(senders.size(), std::vector<RtpPacket>(chans));
        for (auto& list : reused)
            for (auto& p : list)
                p = MakePacket(0, 0);
        std::vector<float> samples(kFrames);
        for (unsigned b = 0; b < blocks; ++b) {
            if (window && b > window) {
                ASSERT_TRUE(WaitFor([&] {
                    for (auto& v : verifiers)
                        if (v->Count() + window < b)
                            return false;
                    return true;
                })) << "block " << b;
            }
            for (size_t m = 0; m < senders.size(); ++m) {
                for (size_t c = 0; c < chans; ++c) {
                    std::fill(samples.begin(), samples.end(), RtpSampleToFloat(ValueOf(m * chans + c, b)));
                    ASSERT_TRUE(reused[m][c].SetAudioPayloadChan(samples.data(), 0, 1).IsOk());
                    ASSERT_TRUE(reused[m][c].SetAudioPayloadChan(samples.data(), 1, 1).IsOk());
                }
                ASSERT_TRUE(senders[m]->SendPackets(reused[m]).IsOk());
                // The caller's packets carry the stamps they went out with, as on the caller's road.
                ASSERT_EQ(SeqOf(reused[m][0]), static_cast<uint16_t>(b));
            }
            // Paced, so that no receive buffer of the far ends overflows.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

struct PoolCase
{
    unsigned workers;
    size_t managers, chans;
};

class PoolStreams : public testing::TestWithParam<PoolCase>
{
};

}  // namespace

TEST_P(PoolStreams, EveryStreamArrivesWholeInOrderWithItsStampsAndSamples)
{
    const PoolCase c = GetParam();
    Streams s(c.workers, c.managers, c.chans);
    ASSERT_EQ(s.pool->Workers(), c.workers);
    const unsigned blocks = 150;
    s.Generate(blocks, RtpSendQueue::kMaxPosts / 2);
    for (size_t i = 0; i < s.verifiers.size(); ++i)
        EXPECT_TRUE(WaitFor([&] { return s.verifiers[i]->Count() >= blocks; })) << "stream " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // nothing more may follow
    for (size_t i = 0; i < s.verifiers.size(); ++i)
        s.verifiers[i]->Verify(i, blocks);
    for (const auto& m : s.senders) {
        EXPECT_EQ(m->GetSendSeqNum(), blocks);
        EXPECT_EQ(m->GetSendTimestamp(), uint64_t(blocks) * kFrames);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PoolStreams,
                         testing::Values(PoolCase{1, 1, 1}, PoolCase{1, 4, 2}, PoolCase{3, 8, 1}, PoolCase{4, 6, 2}));

TEST(RtpSendPool, AManagerGoneMidBurstLeavesAnOrderedPrefixAndTheOthersWhole)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Streams s(1, 3, 1);
        // Blocks as far ahead of the far ends as a queue holds; then the first manager goes, and
        // what it had still waiting is dropped, never sent on a channel that is gone.
        s.Generate(200, RtpSendQueue::kMaxPosts / 2);
        s.senders[0].reset();
        EXPECT_TRUE(WaitFor([&] { return s.verifiers[1]->Count() == 200 && s.verifiers[2]->Count() == 200; }))
            << s.verifiers[1]->Count() << " " << s.verifiers[2]->Count();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s.verifiers[0]->Verify(0, 200, true);
        s.verifiers[1]->Verify(1, 200);
        s.verifiers[2]->Verify(2, 200);
    }
}

namespace {

// A send that waits until it is let go, as a blocked socket call does; counts what it sent.
struct Gate
{
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::vector<int32_t> sent;  // the first sample of each packet

    void Send(const RtpSendQueue::Item& item)
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait_for(l, std::chrono::milliseconds(kPatienceMs), [&] { return open; });
        std::vector<float> samples(kFrames);
        RtpPacket p(item.datagram);
        ErrInfo read = p.GetAudioPayloadChan(samples.data(), 0, 1);
        sent.push_back(RtpSampleFromFloat(samples[0]));
    }
    void Open()
    {
        {
            std::lock_guard<std::mutex> l(m);
            open = true;
        }
        cv.notify_all();
    }
    std::vector<int32_t> Sent()
    {
        std::lock_guard<std::mutex> l(m);
        return sent;
    }
};

}  // namespace

// Workers that stall keep each queue to a few blocks: the oldest give way and are counted, the
// stream's storage stops growing, and once the sends go again the newest blocks go out in order.
TEST(RtpSendPool, StalledSendsKeepAFewBlocksAndDropTheOldest)
{
    Gate gate;
    auto pool = std::make_shared<RtpSendPool>(1, [&](const RtpSendQueue::Item& item) { gate.Send(item); });
    std::shared_ptr<RtpSendQueue> q = pool->CreateQueue();
    const int posts = 100;
    size_t dropped = 0;
    for (int i = 0; i < posts; ++i) {
        std::vector<RtpSendQueue::Item> items(2);
        for (auto& item : items)
            item.datagram = MakePacket(0, 0, kFrames, i + 1).GetPacket();
        dropped += q->Post(items);
        // The first is taken by the worker, which then waits in its send.
        if (i == 0) {
            ASSERT_TRUE(WaitFor([&] { return q->Waiting() == 0; }));
        }
        EXPECT_LE(q->Waiting(), 2 * RtpSendQueue::kMaxPosts);
    }
    EXPECT_EQ(q->Waiting(), 2 * RtpSendQueue::kMaxPosts);
    EXPECT_EQ(dropped, 2 * (posts - 1 - RtpSendQueue::kMaxPosts));
    EXPECT_EQ(q->Dropped(), dropped);
    gate.Open();
    ASSERT_TRUE(WaitFor([&] { return q->Sent() == 2 + 2 * RtpSendQueue::kMaxPosts; }));
    std::vector<int32_t> want{1, 1};
    for (int i = posts - int(RtpSendQueue::kMaxPosts); i < posts; ++i)
        want.insert(want.end(), {i + 1, i + 1});
    EXPECT_EQ(gate.Sent(), want);
}

// A queue may outlive its pool (its owner goes later): what it is given then is dropped.
TEST(RtpSendPool, AQueueOutlivingItsPoolTakesNothing)
{
    auto pool = std::make_shared<RtpSendPool>(2);
    std::shared_ptr<RtpSendQueue> q = pool->CreateQueue();
    std::vector<RtpSendQueue::Item> items(3);
    q->Post(items);
    ASSERT_TRUE(WaitFor([&] { return q->Sent() == 3; }));
    pool.reset();
    std::vector<RtpSendQueue::Item> late(2);
    EXPECT_EQ(q->Post(late), 0u);
    EXPECT_EQ(q->Waiting(), 0u);
    EXPECT_EQ(q->Sent(), 3u);
    q->Close();
}

TEST(RtpSendPool, QueueCountsAndDropsOnClose)
{
    RtpSendPool pool(1);
    std::shared_ptr<RtpSendQueue> q = pool.CreateQueue();
    std::vector<RtpSendQueue::Item> items(3);  // no channel: counted as handed over, nothing sent
    q->Post(items);
    EXPECT_TRUE(items.empty());
    EXPECT_TRUE(WaitFor([&] { return q->Sent() == 3; }));
    q->Close();
    std::vector<RtpSendQueue::Item> late(2);
    q->Post(late);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(q->Sent(), 3u);
    EXPECT_EQ(q->Waiting(), 0u);
}
