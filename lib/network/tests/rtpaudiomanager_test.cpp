/*
 * Tests the manager that turns RTP packets into float audio buffers and back, with two buffers
 * (left, right) for each RTP channel. The Audio fixture builds each manager with a recording
 * target, gives its inner RtpManager a made-up clock and makes a first take at count 1, so that
 * packets handed in later are placed on a line and not only counted. Feed stamps their arrival
 * half a block in, and SkipDelay spends the five takes before them, so the test's own RecvAudio is
 * the take that decodes them. The round trip and the teardown go over loopback sockets instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/clock.h"
#include "network/rtpaudiomanager.h"
#include "rtploop.h"

using namespace Network;
using namespace looptest;
using namespace rtptest;

namespace {

// Decoded samples are a 24-bit value over 8388607, so they stay within about -1 to 1 and can never
// reach 7.
constexpr float kUntouched = 7.0f;  // no decoded sample can be this

// Stereo buffers for n RTP channels, pre-filled so that writing shows.
struct Buffers
{
    std::vector<std::vector<float>> data;
    // Every sample starts at kUntouched, so All(i, kUntouched) turning false shows that buffer i
    // was written.
    explicit Buffers(size_t count, size_t frames = kFrames) : data(count, std::vector<float>(frames, kUntouched)) {}
    std::vector<float*> Ptrs()
    {
        std::vector<float*> p;
        for (auto& d : data)
            p.push_back(d.data());
        return p;
    }
    // Exact comparison: true only if every sample equals v. An empty buffer gives true.
    bool All(size_t i, float v) const
    {
        for (float x : data[i])
            if (x != v)
                return false;
        return true;
    }
};

struct Audio : testing::Test
{
    // Managers made in the tests are locals, destroyed before the fixture's members, so net and
    // target outlive every manager that uses them.
    std::unique_ptr<INetManager> net{CreateNetManager()};
    TargetRecorder target;
    // A made-up clock: the first take is due at 1; the hand-fed packets arrive half a block later.
    std::atomic<uint64_t> now{1};

    std::unique_ptr<IRtpAudioManager> Make(const wchar_t* base, size_t recv, size_t send)
    {
        std::unique_ptr<IRtpAudioManager> m(CreateRtpAudioManager(UniqueName(base), net.get()));
        m->AddTarget(&target);
        EXPECT_TRUE(m->Init(LoopbackInfo(recv, send)).IsOk());
        Inner(*m).SetClock([this] { return now.load(); });
        std::vector<RtpPacket> out;
        // Without this first take the manager would have no consumer clock, and a fed packet would
        // be counted but not placed.
        EXPECT_TRUE(m->RecvPacketsAt(out, TakeTime{0, 1}).IsOk());
        return m;
    }
    // The downcast holds only for managers made by CreateRtpAudioManager.
    static RtpManager& Inner(IRtpAudioManager& m) { return static_cast<RtpAudioManager&>(m).Inner(); }

    // Packets for one block, one per channel (an empty one is not delivered), placed by hand: they
    // come due at the sixth take.
    void Feed(IRtpAudioManager& m, const std::vector<RtpPacket>& packets)
    {
        // Half a block of counter ticks past the first take's time: with a 10 MHz counter,
        // 10000000 * 192 / 48000 / 2 = 20000, so now = 20001. Multiplying before dividing keeps
        // the 192/48000 fraction from truncating to zero. At placement 5 a packet arriving at 0.5
        // comes due at ceil(5.5) = block 6.
        now = 1 + static_cast<uint64_t>(os::QpcFreq()) * kFrames / kRate / 2;
        // An empty packet is skipped, which leaves its channel's slot a gap.
        for (size_t k = 0; k < packets.size(); ++k)
            if (!packets[k].IsEmpty())
                Inner(m).OnRtpPacket(Inner(m).GetRecvChan(k).get(), packets[k]);
    }
    // Skips the blocks before the first packet comes due.
    static void SkipDelay(IRtpAudioManager& m)
    {
        std::vector<RtpPacket> out;
        // Blocks 1 to 5; their outputs are dropped, since nothing is due yet.
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(m.RecvPackets(out).IsOk());
    }
};

// p is taken by value, so the caller's packet keeps its payload type.
RtpPacket WithPayloadType(RtpPacket p, unsigned type)
{
    RtpHeader h = p.GetHeader();
    h.SetPayloadType(type);
    ErrInfo set = p.SetHeader(h);
    return p;
}

}  // namespace

TEST_F(Audio, LostPacketIsSilenceNextToAudio)
{
    auto m = Make(L"lost", 2, 0);
    Feed(*m, {MakePacket(100, 0, kFrames, 4242), RtpPacket()});
    SkipDelay(*m);
    // Two RTP channels fill four buffers: channel 0 writes buffers 0 and 1, and channel 1's gap is
    // silence in 2 and 3.
    Buffers b(4);
    ASSERT_TRUE(m->RecvAudio(b.Ptrs(), kFrames).IsOk());
    EXPECT_TRUE(b.All(0, RtpSampleToFloat(4242)));
    EXPECT_TRUE(b.All(1, RtpSampleToFloat(4242)));
    EXPECT_TRUE(b.All(2, 0.0f));
    EXPECT_TRUE(b.All(3, 0.0f));
}

TEST_F(Audio, RecvAudioRefusesWhatDoesNotFitTheBlock)
{
    struct Case
    {
        const char* what;
        size_t chans, buffers;
        std::vector<RtpPacket> packets;
        unsigned frames;
        const wchar_t* text;
        // Buffers 0 and 1 hold channel 0, 2 and 3 channel 1. The "second channel wrong" case shows
        // channels are decoded in order, stopping at the first refused one.
        std::vector<bool> written;  // per buffer
    } cases[] = {
        {"three buffers for one channel", 1, 3, {MakePacket(100, 0)}, kFrames,
         L"Number of RTP channels mismatch number of ASIO channels", {false, false, false}},
        {"two buffers for two channels", 2, 2, {MakePacket(100, 0), MakePacket(100, 0)}, kFrames,
         L"Number of RTP channels mismatch number of ASIO channels", {false, false}},
        {"191 frames in a block of 192", 1, 2, {MakePacket(100, 0, 191)}, kFrames,
         L"Packet smpl size mismatch number ASIO buffer smpl size", {false, false}},
        {"a block shorter than the packet", 1, 2, {MakePacket(100, 0)}, kFrames - 1,
         L"Packet smpl size mismatch number ASIO buffer smpl size", {false, false}},
        {"second channel wrong, first written", 2, 4, {MakePacket(100, 0, kFrames, 5), MakePacket(100, 0, 96)},
         kFrames, L"Packet smpl size mismatch number ASIO buffer smpl size", {true, true, false, false}},
        {"payload type that is not audio", 1, 2, {WithPayloadType(MakePacket(100, 0), 5)}, kFrames,
         L"Packet smpl size mismatch number ASIO buffer smpl size", {false, false}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh manager per case, so one case's refused block cannot spill into the next.
        auto m = Make(L"bad", c.chans, 0);
        Feed(*m, c.packets);
        SkipDelay(*m);
        Buffers b(c.buffers);
        ErrInfo err = m->RecvAudio(b.Ptrs(), c.frames);
        EXPECT_EQ(err.Text(), c.text);
        for (size_t i = 0; i < c.buffers; ++i)
            EXPECT_EQ(!b.All(i, kUntouched), c.written[i]) << i;
        // The block was taken all the same: the next one is silence.
        Buffers next(2 * c.chans);
        // Two buffers per channel; a refused RecvAudio still used up its take, so block 7 has no
        // packet and decodes to zeros.
        EXPECT_TRUE(m->RecvAudio(next.Ptrs(), kFrames).IsOk());
        for (size_t i = 0; i < next.data.size(); ++i)
            EXPECT_TRUE(next.All(i, 0.0f)) << i;
    }
}

TEST_F(Audio, SendAudioChecksBeforeAnythingGoesOut)
{
    auto none = Make(L"none", 0, 0);
    // With no send channels an empty list is accepted, and the counters still advance by one
    // packet and one block of 192 samples.
    EXPECT_TRUE(none->SendAudio({}, kFrames).IsOk());
    EXPECT_EQ(Inner(*none).GetSendSeqNum(), 1u);
    EXPECT_EQ(Inner(*none).GetSendTimestamp(), 192u);

    auto two = Make(L"two", 0, 2);
    Buffers three(3);
    // Three buffers for two channels (four are needed) are refused before stamping, so the
    // sequence number stays 0.
    ErrInfo mismatch = two->SendAudio(three.Ptrs(), kFrames);
    EXPECT_EQ(mismatch.Text(), L"Number of RTP channels mismatch number of ASIO channels");
    EXPECT_EQ(Inner(*two).GetSendSeqNum(), 0u);

    std::unique_ptr<IRtpAudioManager> odd(CreateRtpAudioManager(UniqueName(L"odd"), net.get()));
    auto info = LoopbackInfo(0, 2);
    info.SendChans[1].payloadType = 7;
    ASSERT_TRUE(odd->Init(info).IsOk());
    Buffers four(4);
    // Payload type 7 is refused before anything goes out; this manager has neither a clock nor a
    // target, which the send path does not need.
    ErrInfo type = odd->SendAudio(four.Ptrs(), kFrames);
    EXPECT_EQ(type.Text(), L"Updefined payloadType");
    EXPECT_EQ(Inner(*odd).GetSendSeqNum(), 0u);
}

TEST_F(Audio, BlocksGoRoundTheLoopSampleForSample)
{
    auto rx = Make(L"arx", 2, 0);
    auto tx = Make(L"atx", 0, 2);
    for (size_t k = 0; k < 2; ++k)
        ASSERT_TRUE(tx->SetSendChanAddr(k, Inner(*rx).GetRecvChan(k)->GetLocalAddr()).IsOk());
    // A ramp through every channel and every block: value = block x 1000 + channel x 200 + frame.
    auto value = [](unsigned block, unsigned chan, unsigned frame) {
        // A frame is below 192 and a channel at most 3, so chan * 200 + frame stays below 800 <
        // 1000. No two samples of the whole run share a value: block 2, channel 1, frame 5 is
        // 2205.
        return RtpSampleToFloat(static_cast<int32_t>(block * 1000 + chan * 200 + frame));
    };
    // On the made-up clock: each block's packets arrive in its middle; the take of block blk + 1
    // takes what arrived 5 blocks and a half before it.
    const double blockCounts = static_cast<double>(os::QpcFreq()) * kFrames / kRate;
    // The same base of 1 that Make's first take used, so block x lies at counts(x) on both sides.
    auto counts = [&](double blocks) { return static_cast<uint64_t>(blocks * blockCounts) + 1; };
    const unsigned blocks = 25;
    for (unsigned blk = 0; blk < blocks; ++blk) {
        Buffers out(4);
        for (unsigned c = 0; c < 4; ++c)
            for (unsigned f = 0; f < kFrames; ++f)
                out.data[c][f] = value(blk, c, f);
        // Stamped as arriving mid-block, before the packets go out on the socket.
        now = counts(blk + 0.5);
        ASSERT_TRUE(tx->SendAudio(out.Ptrs(), kFrames).IsOk());
        // The sender numbers from 0, so block blk's packets carry sequence number blk.
        ASSERT_TRUE(WaitFor([&] {
            const auto st = Inner(*rx).GetRecvState();
            return st.synced && st.seqNum >= blk;
        }));
        Buffers in(4);
        now = counts(blk + 1.05);
        // Take blk + 1 takes what arrived 5.5 blocks earlier, at blk - 4.5: the packets of block
        // blk - 5. Takes 1 to 5 find none and decode to zeros.
        ASSERT_TRUE(rx->RecvAudioAt(in.Ptrs(), kFrames, TakeTime{blk + 1, static_cast<int64_t>(counts(blk + 1))}).IsOk());
        for (unsigned c = 0; c < 4; ++c)
            for (unsigned f = 0; f < kFrames; ++f)
                ASSERT_EQ(in.data[c][f], blk < 5 ? 0.0f : value(blk - 5, c, f)) << blk << " " << c << " " << f;
    }
}

TEST_F(Audio, NoticesPassOnAsTheAudioManager)
{
    auto m = Make(L"notice", 1, 0);
    TargetRecorder second;
    m->AddTarget(&second);
    // Both packets arrive at the same made-up time; only their stamps differ.
    Feed(*m, {MakePacket(1, 192)});
    Feed(*m, {MakePacket(2, 384)});
    for (auto* t : {&target, &second}) {
        const auto notices = t->Take();
        ASSERT_EQ(notices.size(), 3u);
        // -1 marks the line's start, then each packet's timestamp, reported with the audio manager
        // itself as the source.
        const int64_t want[] = {-1, 192, 384};
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(notices[i].source, static_cast<ISyncSource*>(m.get()));
            EXPECT_EQ(notices[i].timestamp, want[i]);
            EXPECT_EQ(notices[i].rate, kRate);
        }
    }
    EXPECT_TRUE(m->DelTarget(&second).IsOk());
    ErrInfo twice = m->DelTarget(&second);
    EXPECT_EQ(twice.Text(), L"Sync target not found");
    Feed(*m, {MakePacket(3, 576)});
    EXPECT_EQ(second.Count(), 0u);
    // Take above emptied target, so 576 is the only new notice; second stayed silent once removed.
    EXPECT_EQ(target.TakeStamps(), (std::vector<int64_t>{576}));
}

TEST_F(Audio, DestroyedWhileBlocksFlowBothWays)
{
    for (int round = 0; round < 5; ++round) {
        // Declared outside the managers' scope so it outlives them and can see notices that come
        // after.
        Watcher w;
        {
            std::unique_ptr<IRtpAudioManager> a(CreateRtpAudioManager(UniqueName(L"ta"), net.get()));
            std::unique_ptr<IRtpAudioManager> b(CreateRtpAudioManager(UniqueName(L"tb"), net.get()));
            b->AddTarget(&w);
            ASSERT_TRUE(a->Init(LoopbackInfo(1, 1)).IsOk());
            ASSERT_TRUE(b->Init(LoopbackInfo(1, 1)).IsOk());
            ASSERT_TRUE(a->SetSendChanAddr(0, Inner(*b).GetRecvChan(0)->GetLocalAddr()).IsOk());
            ASSERT_TRUE(b->SetSendChanAddr(0, Inner(*a).GetRecvChan(0)->GetLocalAddr()).IsOk());
            // One channel each way takes two buffers; the same pair serves as send source and
            // receive destination.
            Buffers blk(2);
            // At the pace of a stream, both ways, each end taking its blocks.
            for (unsigned i = 0; i < 200 && w.count < 20; ++i) {
                ASSERT_TRUE(a->SendAudio(blk.Ptrs(), kFrames).IsOk());
                ASSERT_TRUE(b->SendAudio(blk.Ptrs(), kFrames).IsOk());
                ASSERT_TRUE(a->RecvAudio(blk.Ptrs(), kFrames).IsOk());
                ASSERT_TRUE(b->RecvAudio(blk.Ptrs(), kFrames).IsOk());
                std::this_thread::sleep_for(std::chrono::milliseconds(4));
            }
            // A last burst still in flight as both go.
            for (int i = 0; i < 8; ++i)
                ASSERT_TRUE(a->SendAudio(blk.Ptrs(), kFrames).IsOk());
        }
        // Set only after both destructors have returned, so any notice counted in afterGone came
        // from a destroyed manager.
        w.gone = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_GT(w.count, 0u);
        EXPECT_EQ(w.afterGone, 0u) << round;
    }
}
