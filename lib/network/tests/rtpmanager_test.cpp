#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "foundation/clock.h"
#include "rtploop.h"

using namespace Network;
using namespace looptest;
using namespace rtptest;

namespace {

// A receiving manager with one channel, fed by hand on the test's thread: the jitter window and
// the resynchronisation are pure bookkeeping, so they are checked without the network.
struct RecvByHand : testing::Test
{
    std::unique_ptr<INetManager> net{CreateNetManager()};
    TargetRecorder target;
    const std::wstring name = UniqueName(L"hand");
    RtpManager mgr{name, net.get()};
    std::shared_ptr<RtpRecvChan> chan;

    // A made-up clock that moves a block each time it is read: packets and takes come at the pace
    // of a stream, so none of them looks like part of a backlog or a catch-up.
    void Paced(RtpManager& m)
    {
        m.SetClock([this] { return paced += os::QpcFreq() * 192 / kRate; });
    }
    uint64_t paced = 0;

    void SetUp() override
    {
        Paced(mgr);
        mgr.AddTarget(&target);
        ASSERT_TRUE(mgr.Init(LoopbackInfo(1, 0)).IsOk());
        chan = mgr.GetRecvChan(0);
        ASSERT_NE(chan, nullptr);
    }

    RtpPacket Inject(uint16_t seq, uint32_t ts)
    {
        RtpPacket p = MakePacket(seq, ts);
        mgr.OnRtpPacket(chan.get(), p);
        return p;
    }

    // The packets of one channel over the given number of blocks.
    std::vector<RtpPacket> Take(size_t blocks, size_t channel = 0)
    {
        std::vector<RtpPacket> all, one;
        for (size_t i = 0; i < blocks; ++i) {
            EXPECT_TRUE(mgr.RecvPackets(one).IsOk());
            EXPECT_EQ(one.size(), mgr.GetRecvChanCount());
            all.push_back(channel < one.size() ? one[channel] : RtpPacket());
        }
        return all;
    }
};

struct Step
{
    char op;  // 'p': a packet (seq, ts) arrives; 'r': the consumer takes seq blocks
    uint16_t seq;
    uint32_t ts;
};

struct WindowCase
{
    const char* what;
    std::vector<Step> before;
    uint16_t seq;
    uint32_t ts;
    std::vector<int64_t> notices;  // for the last packet only
    int slot;                      // -1: dropped
    int64_t seqNumPos, seqNum, recvTimestamp;
};

}  // namespace

TEST_F(RecvByHand, JitterWindowPlacesDropsAndResynchronises)
{
    const WindowCase cases[] = {
        {"first packet", {}, 1000, 5000, {-1, 5000}, 5, 995, 1000, 5000},
        {"sequence wraps forward", {{'p', 65535, 1000}}, 0, 1192, {1192}, 6, 65530, 65536, 1192},
        {"late packet across the wrap", {{'p', 65535, 1000}}, 65534, 808, {}, 4, 65530, 65535, 1000},
        {"same timestamp: no notice", {{'p', 10, 500}}, 11, 500, {}, 6, 5, 11, 500},
        {"timestamp wraps forward", {{'p', 10, 0xFFFFFF40u}}, 11, 0, {0x100000000LL}, 6, 5, 11, 0x100000000LL},
        {"last slot of the window", {{'p', 105, 0}}, 108, 576, {576}, 8, 100, 108, 576},
        {"beyond the window", {{'p', 105, 0}}, 109, 768, {-1, 768}, 5, 104, 109, 768},
        {"consumer ahead, packet in front", {{'p', 100, 0}, {'r', 7, 0}}, 103, 576, {576}, 1, 102, 103, 576},
        {"consumer ahead, packet behind", {{'p', 100, 0}, {'r', 7, 0}}, 101, 192, {-1, 192}, 5, 96, 101, 192},
        {"duplicate still buffered", {{'p', 100, 0}}, 100, 0, {}, 5, 95, 100, 0},
        {"duplicate already taken", {{'p', 100, 0}, {'p', 101, 192}, {'r', 6, 0}}, 100, 0, {}, -1, 101, 101, 192},
        {"half a circle away reads as very late", {{'p', 0, 0}}, 32768, 0, {}, -1, -5, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RtpManager fresh(name, net.get());
        Paced(fresh);
        fresh.AddTarget(&target);
        ASSERT_TRUE(fresh.Init(LoopbackInfo(1, 0)).IsOk());
        auto ch = fresh.GetRecvChan(0);
        std::vector<RtpPacket> out;
        for (const auto& s : c.before) {
            if (s.op == 'p')
                fresh.OnRtpPacket(ch.get(), MakePacket(s.seq, s.ts));
            for (int i = 0; s.op == 'r' && i < s.seq; ++i)
                ASSERT_TRUE(fresh.RecvPackets(out).IsOk());
        }
        target.Take();
        const RtpPacket last = MakePacket(c.seq, c.ts);
        fresh.OnRtpPacket(ch.get(), last);

        const auto notices = target.Take();
        std::vector<int64_t> stamps;
        for (const auto& n : notices) {
            stamps.push_back(n.timestamp);
            EXPECT_EQ(n.source, static_cast<ISyncSource*>(&fresh));
            EXPECT_EQ(n.rate, kRate);
        }
        EXPECT_EQ(stamps, c.notices);
        const auto st = fresh.GetRecvState();
        EXPECT_TRUE(st.synced);
        EXPECT_EQ(st.seqNumPos, c.seqNumPos);
        EXPECT_EQ(st.seqNum, c.seqNum);
        EXPECT_EQ(st.recvTimestamp, c.recvTimestamp);

        int slot = -1;
        for (int i = 0; i < 9; ++i) {
            ASSERT_TRUE(fresh.RecvPackets(out).IsOk());
            if (!out[0].IsEmpty() && out[0].GetPacket() == last.GetPacket())
                slot = i;
        }
        EXPECT_EQ(slot, c.slot);
    }
}

// Whatever the window does, a packet that comes out must come out at its own position: block i
// of the drain carries the sequence number of window start + i, or nothing.
TEST_F(RecvByHand, ResynchronisingKeepsBufferedPacketsAtTheirOwnPositions)
{
    struct Case
    {
        const char* what;
        std::vector<Step> steps;
        std::vector<uint16_t> out;  // the sequence numbers that come out, in order
    };
    const Case cases[] = {
        {"window overflows by one", {{'p', 100, 0}, {'p', 101, 0}, {'p', 102, 0}, {'p', 103, 0}, {'p', 104, 0}},
         {100, 101, 102, 103, 104}},
        {"window overflows by three", {{'p', 100, 0}, {'p', 102, 0}, {'p', 103, 0}, {'p', 106, 0}},
         {102, 103, 106}},
        {"reordered, then the window overflows",
         {{'p', 100, 0}, {'p', 103, 0}, {'p', 101, 0}, {'p', 105, 0}},
         {100, 101, 103, 105}},
        {"consumer ahead, packet behind", {{'p', 100, 0}, {'r', 7, 0}, {'p', 101, 0}}, {101}},
        {"overflow across the wrap", {{'p', 65535, 0}, {'p', 0, 0}, {'p', 1, 0}, {'p', 2, 0}, {'p', 3, 0}},
         {65535, 0, 1, 2, 3}},
        // A sequence line far away is taken once three packets in a row agree on it; a lone packet
        // far off moves nothing.
        {"sender restarted far away",
         {{'p', 100, 0}, {'p', 101, 0}, {'p', 30000, 0}, {'p', 30001, 0}, {'p', 30002, 0}},
         {30002}},
        {"a lone packet far away", {{'p', 100, 0}, {'p', 101, 0}, {'p', 30000, 0}, {'p', 102, 0}}, {100, 101, 102}},
        {"far packets that do not follow each other",
         {{'p', 100, 0}, {'p', 30000, 0}, {'p', 30001, 0}, {'p', 101, 0}, {'p', 30002, 0}, {'p', 20000, 0}},
         {100, 101}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RtpManager fresh(name, net.get());
        Paced(fresh);
        ASSERT_TRUE(fresh.Init(LoopbackInfo(2, 0)).IsOk());
        auto ch0 = fresh.GetRecvChan(0);
        auto ch1 = fresh.GetRecvChan(1);
        std::vector<RtpPacket> out;
        for (const auto& s : c.steps) {
            if (s.op == 'p') {
                fresh.OnRtpPacket(ch0.get(), MakePacket(s.seq, s.ts));
                fresh.OnRtpPacket(ch1.get(), MakePacket(s.seq, s.ts));
            }
            for (int i = 0; s.op == 'r' && i < s.seq; ++i)
                ASSERT_TRUE(fresh.RecvPackets(out).IsOk());
        }
        const int64_t start = fresh.GetRecvState().seqNumPos;
        std::vector<uint16_t> seen;
        for (int64_t i = 0; i < 9; ++i) {
            ASSERT_TRUE(fresh.RecvPackets(out).IsOk());
            ASSERT_EQ(out.size(), 2u);
            for (const auto& p : out) {
                if (p.IsEmpty())
                    continue;
                EXPECT_EQ(p.GetHeader().GetSeqNum(), static_cast<uint16_t>(start + i)) << "block " << i;
            }
            if (!out[0].IsEmpty())
                seen.push_back(out[0].GetHeader().GetSeqNum());
            EXPECT_EQ(out[0].IsEmpty(), out[1].IsEmpty()) << "block " << i;
        }
        EXPECT_EQ(seen, c.out);
    }
}

TEST_F(RecvByHand, FirstPacketComesOutAfterTheResyncDelayWithItsLines)
{
    LineCatcher lines;
    ASSERT_TRUE(lines.Attached());
    const RtpPacket p = Inject(1000, 5000);
    EXPECT_EQ(target.TakeStamps(), (std::vector<int64_t>{-1, 5000}));
    const auto taken = Take(7);
    for (size_t i = 0; i < 5; ++i)
        EXPECT_TRUE(taken[i].IsEmpty()) << i;
    EXPECT_EQ(taken[5].GetPacket(), p.GetPacket());
    EXPECT_TRUE(taken[6].IsEmpty());

    const std::wstring chanName = name + L".Recv.0";
    EXPECT_TRUE(WaitFor([&] {
        return lines.Count(name + L": Stream OK. SeqNumPos=995, SeqNum=1000, PosInBuf=5") == 1 &&
               lines.Count(chanName + L": Stream OK") == 1 && lines.Count(chanName + L": Stream ERROR") == 1;
    }));
    // A channel that was never in step writes nothing for its first empty slots.
    EXPECT_EQ(lines.Count(chanName + L": Stream"), 2u);
}

TEST_F(RecvByHand, FallingOutOfStepWritesBothPositionLines)
{
    LineCatcher lines;
    Inject(105, 0);
    Inject(109, 768);
    EXPECT_TRUE(WaitFor([&] {
        return lines.Count(name + L": Stream ERROR. SeqNumPos=100, SeqNum=109, seq_num=109, old_seq_num=105, "
                                  L"PosInBuf=9") == 1 &&
               lines.Count(name + L": Stream OK. SeqNumPos=104, SeqNum=109, PosInBuf=5") == 1;
    }));
}

TEST_F(RecvByHand, ReInitKeepsTheReceiveState)
{
    Inject(100, 0);
    ASSERT_TRUE(mgr.Init(LoopbackInfo(2, 0)).IsOk());
    EXPECT_EQ(mgr.GetRecvChanCount(), 2u);
    const auto st = mgr.GetRecvState();
    EXPECT_TRUE(st.synced);
    EXPECT_EQ(st.seqNum, 100);
    // The new channels' buffers start empty, on the old line.
    target.Take();
    auto p = MakePacket(101, 192);
    mgr.OnRtpPacket(mgr.GetRecvChan(1).get(), p);
    EXPECT_EQ(target.TakeStamps(), (std::vector<int64_t>{192}));
    const auto taken = Take(7, 1);
    EXPECT_EQ(taken[6].GetPacket(), p.GetPacket());
}

TEST_F(RecvByHand, SettingsThatCannotWorkAreRefusedAndChangeNothing)
{
    struct Bad
    {
        uint32_t freq, smpl, jitter;
        const wchar_t* text;
        uint32_t maxDelay = 0;
    } bad[] = {
        {0, 192, 9, L"SampleFreq con not be 0"},
        {48000, 0, 9, L"PacketSmplSize rate con not be 0"},
        {0, 0, 9, L"SampleFreq con not be 0"},
        {48000, 192, 0, L"JitterBufSize must be 1 to 1024"},
        {48000, 192, 1025, L"JitterBufSize must be 1 to 1024"},
        // The play position is placed from 5 (ResyncDelay) up to this, within the window.
        {48000, 192, 9, L"MaxResyncDelay must lie from ResyncDelay to below JitterBufSize", 4},
        {48000, 192, 9, L"MaxResyncDelay must lie from ResyncDelay to below JitterBufSize", 9},
    };
    for (const auto& b : bad) {
        auto info = LoopbackInfo(3, 2);
        info.SampleFreq = b.freq;
        info.PacketSmplSize = b.smpl;
        info.JitterBufSize = b.jitter;
        info.MaxResyncDelay = b.maxDelay;
        ErrInfo err = mgr.Init(info);
        EXPECT_EQ(err.Text(), b.text);
        EXPECT_EQ(mgr.GetRecvChanCount(), 1u);
        EXPECT_EQ(mgr.GetSendChanCount(), 0u);
    }
    auto info = LoopbackInfo(1, 0);
    info.JitterBufSize = 1024;
    EXPECT_TRUE(mgr.Init(info).IsOk());
    info.JitterBufSize = 9;
    info.MaxResyncDelay = 8;
    EXPECT_TRUE(mgr.Init(info).IsOk());
    EXPECT_EQ(mgr.GetRecvDelay(), 5u) << "placed at ResyncDelay until a sender is held up";
}

TEST_F(RecvByHand, TargetsAreASetAndRemovedOnesHearNothing)
{
    TargetRecorder second;
    mgr.AddTarget(&target);  // twice: still one entry
    mgr.AddTarget(&second);
    Inject(1, 192);
    EXPECT_EQ(target.TakeStamps(), (std::vector<int64_t>{-1, 192}));
    EXPECT_EQ(second.TakeStamps(), (std::vector<int64_t>{-1, 192}));

    EXPECT_TRUE(mgr.DelTarget(&second).IsOk());
    ErrInfo again = mgr.DelTarget(&second);
    EXPECT_EQ(again.Text(), L"Sync target not found");
    Inject(2, 384);
    EXPECT_EQ(target.TakeStamps(), (std::vector<int64_t>{384}));
    EXPECT_EQ(second.Count(), 0u);
}

TEST_F(RecvByHand, StopIsAFlagAndPacketsStillCount)
{
    EXPECT_FALSE(mgr.IsStarted());
    EXPECT_TRUE(mgr.Start().IsOk());
    EXPECT_TRUE(mgr.IsStarted());
    mgr.Stop();
    EXPECT_FALSE(mgr.IsStarted());
    Inject(7, 0);
    EXPECT_EQ(target.TakeStamps(), (std::vector<int64_t>{-1, 0}));
    EXPECT_EQ(mgr.GetRecvState().seqNum, 7);
}

// A stream with one stall, made and checked block by block: the sender makes one packet per
// block; during the stall its packets pile up, and afterwards the receive side gets the whole
// backlog at once, the way a socket thread finds it after being held up. Whatever the stall, the
// verifier wants at most one fall out of step, every packet played once or dropped (never twice,
// never out of order), and, once the backlog is through, the newest packet again at the delay
// it had before the stall.
TEST_F(RecvByHand, AStallCostsOneResyncAndTheBacklogCatchesUp)
{
    enum Kind
    {
        ReceiverStalls,    // the consumer goes on taking blocks and overtakes the stream
        EverythingStalls,  // consumer and receiver stop together; the backlog comes first
        ConsumerCatchesUp  // both stop; afterwards the consumer takes the missed blocks between packets
    };
    struct Case
    {
        const char* what;
        Kind kind;
        int stall;  // blocks
        int maxResyncs;
        int lagGrows;  // blocks the delay grows by: a backlog that fits the window stays in it
    };
    const Case cases[] = {
        {"receiver held up 80 ms", ReceiverStalls, 20, 1, 0},
        {"receiver held up 12 ms: inside the window", ReceiverStalls, 3, 0, 0},
        {"process stopped 100 ms", EverythingStalls, 25, 1, 0},
        {"process stopped 200 ms", EverythingStalls, 50, 1, 0},
        // Its ticks skipped, not caught up: the position is later than placed by as much and is
        // moved up, so that what follows keeps its place in time.
        {"process stopped 8 ms: inside the window", EverythingStalls, 2, 1, 0},
        {"process stopped 100 ms, consumer catches up", ConsumerCatchesUp, 25, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RtpManager fresh(name, net.get());
        TargetRecorder clock;
        fresh.AddTarget(&clock);
        // The time is the sender's: a block passes with each packet made.
        uint64_t now = 0;
        fresh.SetClock([&now] { return now; });
        ASSERT_TRUE(fresh.Init(LoopbackInfo(1, 0)).IsOk());
        auto ch = fresh.GetRecvChan(0);
        uint16_t next = 65500;  // across the wrap
        uint64_t sent = 0;
        std::vector<int64_t> played;  // extended sequence numbers, in the order they came out
        std::vector<RtpPacket> backlog, out;
        auto make = [&] {
            now += os::QpcFreq() * 192 / kRate;
            backlog.push_back(MakePacket(next, static_cast<uint32_t>((65500 + sent) * 192)));
            ++next;
            ++sent;
        };
        auto deliver = [&](size_t n) {
            for (size_t i = 0; i < n && !backlog.empty(); ++i) {
                fresh.OnRtpPacket(ch.get(), backlog.front());
                backlog.erase(backlog.begin());
            }
        };
        auto take = [&] {
            ASSERT_TRUE(fresh.RecvPackets(out).IsOk());
            if (!out[0].IsEmpty()) {
                const int64_t seq = SeqOf(out[0]);
                played.push_back(played.empty() ? seq : played.back() + int16_t(uint16_t(seq - played.back())));
            }
        };
        auto lag = [&] { return played.empty() ? -1 : int64_t(65500 + sent - 1) - played.back(); };

        for (int i = 0; i < 40; ++i) {
            make();
            deliver(1);
            take();
        }
        const int64_t lagBefore = lag();
        const size_t playedBefore = played.size();
        clock.Take();
        for (int i = 0; i < c.stall; ++i) {
            make();
            if (c.kind == ReceiverStalls)
                take();
        }
        const int64_t backlogNewest = static_cast<int64_t>(65500 + sent - 1);
        if (c.kind == ConsumerCatchesUp) {
            while (!backlog.empty()) {
                deliver(1);
                take();
            }
        } else {
            deliver(backlog.size());
        }
        for (int i = 0; i < 40; ++i) {
            make();
            deliver(1);
            take();
        }

        EXPECT_LE(fresh.GetRecvState().fallOuts, static_cast<uint64_t>(c.maxResyncs));
        // The clock: after the last restart notice, the first time stamp is that of the
        // backlog's newest packet or a later one; the older ones arrived long after they were
        // sent and would make the sender's clock look fast.
        const auto stamps = clock.TakeStamps();
        const auto restart = std::find(stamps.rbegin(), stamps.rend(), -1);
        if (restart != stamps.rbegin() && restart != stamps.rend()) {
            EXPECT_GE(*(restart - 1), backlogNewest * 192) << "stamps restart in the backlog";
        }
        for (size_t i = 1; i < played.size(); ++i)
            ASSERT_GT(played[i], played[i - 1]) << "block " << i << ": played twice or out of order";
        // One jump at most, where the window was placed again; contiguous before and after it.
        int gaps = 0;
        for (size_t i = std::max<size_t>(playedBefore, 1); i < played.size(); ++i)
            gaps += played[i] != played[i - 1] + 1;
        EXPECT_LE(gaps, c.maxResyncs);
        EXPECT_EQ(lag(), lagBefore + c.lagGrows);
        // What is left in the buffer plays out; then every packet sent has played or was counted.
        for (int i = 0; i < 9; ++i)
            take();
        EXPECT_EQ(played.size() + fresh.GetRecvState().dropped, sent);
    }
}

// ---- over loopback ---------------------------------------------------------------------------

namespace {

// A send filter between the sender's stamping and its socket: drops, duplicates, swaps with the
// next packet, or holds a packet back until a later one goes out.
class Mangler : public IRtpSendHook
{
public:
    std::map<uint16_t, char> plan;  // 'x' drop, 'd' duplicate, 's' after the next, 'l' six later
    std::vector<uint16_t> wire;     // what went out, in order
    int highest = -1;

    bool OnSendPacket(RtpPacket packet, std::vector<RtpPacket>& replacement) override
    {
        const uint16_t seq = SeqOf(packet);
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->first == seq && plan[SeqOf(it->second)] == 'l') {
                replacement.push_back(it->second);
                it = held_.erase(it);
            } else {
                ++it;
            }
        }
        const char action = plan.count(seq) ? plan[seq] : ' ';
        if (action == 'x' || action == 's' || action == 'l') {
            if (action != 'x')
                held_.emplace(action == 's' ? seq + 1 : seq + 6, packet);
        } else {
            replacement.push_back(packet);
            if (action == 'd')
                replacement.push_back(packet);
        }
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->first == seq && plan[SeqOf(it->second)] == 's') {
                replacement.push_back(it->second);
                it = held_.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto& r : replacement) {
            wire.push_back(SeqOf(r));
            highest = std::max<int>(highest, SeqOf(r));
        }
        // The plain case goes the ordinary way.
        if (replacement.size() == 1 && action == ' ') {
            replacement.clear();
            return true;
        }
        return false;
    }

private:
    std::multimap<uint16_t, RtpPacket> held_;
};

// Both roads of the sender: sent on the caller's thread (false) or by a send pool (true).
struct Stream : testing::TestWithParam<bool>
{
    std::unique_ptr<INetManager> net{CreateNetManager()};
    TargetRecorder target;
    const std::wstring rxName = UniqueName(L"rx");
    RtpManager rx{rxName, net.get()};
    RtpManager tx{UniqueName(L"tx"), net.get()};

    void SetUp() override
    {
        if (GetParam())
            tx.SetSendPool(std::make_shared<RtpSendPool>(2));
        rx.AddTarget(&target);
        ASSERT_TRUE(rx.Init(LoopbackInfo(1, 0)).IsOk());
        auto info = LoopbackInfo(0, 1);
        info.SendChans[0].addr = rx.GetRecvChan(0)->GetLocalAddr();
        ASSERT_TRUE(info.SendChans[0].addr.IsValid());
        ASSERT_TRUE(tx.Init(info).IsOk());
    }

    // One block: the generator sends sample value i + 1, then the consumer takes one packet.
    RtpPacket Block(unsigned i, int highest)
    {
        EXPECT_TRUE(tx.SendPackets({MakePacket(0, 0, kFrames, static_cast<int32_t>(i + 1))}).IsOk());
        EXPECT_TRUE(WaitFor([&] { return rx.GetRecvState().synced && rx.GetRecvState().seqNum >= highest; }));
        std::vector<RtpPacket> out;
        EXPECT_TRUE(rx.RecvPackets(out).IsOk());
        return out.empty() ? RtpPacket() : out[0];
    }
};

// The packet of block j, checked for its stamps and its samples.
void ExpectBlock(const RtpPacket& p, unsigned j)
{
    ASSERT_FALSE(p.IsEmpty());
    EXPECT_EQ(SeqOf(p), j);
    EXPECT_EQ(p.GetHeader().GetTimestamp(), j * kFrames);
    ASSERT_EQ(p.GetSmplCount(), kFrames);
    std::vector<float> left(kFrames), right(kFrames);
    ASSERT_TRUE(p.GetAudioPayloadChan(left.data(), 0, 1, kFrames).IsOk());
    ASSERT_TRUE(p.GetAudioPayloadChan(right.data(), 1, 1, kFrames).IsOk());
    const float want = RtpSampleToFloat(static_cast<int32_t>(j + 1));
    for (unsigned f = 0; f < kFrames; ++f) {
        ASSERT_EQ(left[f], want) << f;
        ASSERT_EQ(right[f], want) << f;
    }
}

}  // namespace

TEST_P(Stream, GeneratedRampArrivesInOrderAfterTheDelay)
{
    const unsigned blocks = 40;
    for (unsigned i = 0; i < blocks; ++i) {
        const RtpPacket p = Block(i, static_cast<int>(i));
        if (i < 5)
            EXPECT_TRUE(p.IsEmpty()) << i;
        else
            ExpectBlock(p, i - 5);
    }
    EXPECT_EQ(tx.GetSendSeqNum(), blocks);
    EXPECT_EQ(tx.GetSendTimestamp(), uint64_t(blocks) * kFrames);
    ASSERT_TRUE(WaitFor([&] { return target.Count() == blocks + 1; }));
    const auto stamps = target.TakeStamps();
    EXPECT_EQ(stamps[0], -1);
    for (unsigned i = 1; i < stamps.size(); ++i)
        EXPECT_EQ(stamps[i], int64_t(i - 1) * kFrames);
}

TEST_P(Stream, LostDuplicatedReorderedAndLatePacketsCostOnlyTheirOwnSlots)
{
    LineCatcher lines;
    Mangler m;
    m.plan = {{3, 'x'}, {4, 'd'}, {6, 's'}, {9, 'l'}, {20, 's'}, {21, 'd'}};
    tx.SetSendHook(&m);
    const unsigned blocks = 30;
    for (unsigned i = 0; i < blocks; ++i) {
        const RtpPacket p = Block(i, m.highest);
        if (i < 5)
            continue;
        const unsigned j = i - 5;
        if (j == 3 || j == 9)
            EXPECT_TRUE(p.IsEmpty()) << j;
        else
            ExpectBlock(p, j);
    }
    // The late packet did go out, after its slot had been taken.
    const auto late = std::find(m.wire.begin(), m.wire.end(), 9);
    ASSERT_NE(late, m.wire.end());
    EXPECT_EQ(*(late + 1), 15);

    // One synchronisation only, and a notice for each packet that advanced the clock.
    std::vector<int64_t> want{-1};
    int64_t top = -1;
    for (uint16_t s : m.wire)
        if (int64_t(s) * kFrames > top)
            want.push_back(top = int64_t(s) * kFrames);
    ASSERT_TRUE(WaitFor([&] { return target.Count() == want.size(); }));
    EXPECT_EQ(target.TakeStamps(), want);

    const std::wstring chan = rxName + L".Recv.0: Stream ";
    EXPECT_TRUE(WaitFor([&] { return lines.Count(chan + L"OK") == 3 && lines.Count(chan + L"ERROR") == 2; }));
    EXPECT_EQ(lines.Count(rxName + L": Stream ERROR."), 0u);
}

TEST_P(Stream, JumpOfTheSenderResynchronisesWithANoticeOfMinusOne)
{
    auto raw = net->CreateUdpSock();
    ASSERT_TRUE(raw->Open(UdpSockParams()).IsOk());
    const IpAddr to = rx.GetRecvChan(0)->GetLocalAddr();
    auto send = [&](uint16_t seq, uint32_t ts) {
        const auto d = MakePacket(seq, ts).GetPacket();
        ASSERT_TRUE(raw->Send(d->Data(), static_cast<size_t>(d->Size()), to).IsOk());
    };
    // A runt has no stamps to go by: it must neither start the line nor move it.
    const char runt[5] = {2, char(200), 0, 1, 0};
    ASSERT_TRUE(raw->Send(runt, sizeof runt, to).IsOk());
    send(10, 1920);
    send(11, 2112);
    ASSERT_TRUE(WaitFor([&] { return target.Count() == 3; }));
    // A lone packet far off the line moves nothing; three in a row move the line.
    send(40000, 7777);
    send(12, 2304);
    ASSERT_TRUE(WaitFor([&] { return target.Count() == 4; }));
    send(5000, 960000);
    send(5001, 960192);
    send(5002, 960384);
    ASSERT_TRUE(WaitFor([&] { return target.Count() == 6; }));
    EXPECT_EQ(target.TakeStamps(), (std::vector<int64_t>{-1, 1920, 2112, 2304, -1, 960384}));
    const auto st = rx.GetRecvState();
    EXPECT_EQ(st.seqNum, 5002);
    EXPECT_EQ(st.seqNumPos, 4997);

    raw->Release();
}

INSTANTIATE_TEST_SUITE_P(Road, Stream, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Pool" : "Caller"; });

// ---- sending ---------------------------------------------------------------------------------

TEST(RtpSend, CountersAdvanceWhateverIsSent)
{
    std::unique_ptr<INetManager> net{CreateNetManager()};
    RtpManager tx(UniqueName(L"send"), net.get());
    ASSERT_TRUE(tx.Init(LoopbackInfo(0, 2)).IsOk());

    // No address yet: nothing goes out, the line still moves.
    std::vector<RtpPacket> two{MakePacket(0, 0), MakePacket(0, 0)};
    EXPECT_TRUE(tx.SendPackets(two).IsOk());
    EXPECT_EQ(tx.GetSendSeqNum(), 1u);
    EXPECT_EQ(tx.GetSendTimestamp(), 192u);
    // The caller's packets carry the stamps they went out with.
    EXPECT_EQ(SeqOf(two[0]), 0);
    EXPECT_TRUE(tx.SendPackets(two).IsOk());
    EXPECT_EQ(SeqOf(two[1]), 1);
    EXPECT_EQ(two[1].GetHeader().GetTimestamp(), 192u);

    // Too few packets: no reading past the list, a failure, and the line still moves.
    ErrInfo few = tx.SendPackets({MakePacket(0, 0)});
    EXPECT_EQ(few.Text(), L"Fewer packets than send channels");
    EXPECT_EQ(tx.GetSendSeqNum(), 3u);

    ErrInfo idx = tx.SetSendChanAddr(2, Loopback(9));
    EXPECT_EQ(idx.Text(), L"Incorrect channel index");
    EXPECT_TRUE(tx.SetSendChanAddr(1, Loopback(9)).IsOk());
    EXPECT_EQ(tx.GetSendChan(1)->GetAddr().addr, Loopback(9));

    ErrInfo empty = tx.GetSendChan(0)->Send(RtpPacket());
    EXPECT_EQ(empty.Text(), L"Can not send empty packet");
}

TEST(RtpSend, SequenceAndTimestampWrapOnTheWire)
{
    std::unique_ptr<INetManager> net{CreateNetManager()};
    RtpManager tx(UniqueName(L"wrap"), net.get());
    ASSERT_TRUE(tx.Init(LoopbackInfo(0, 1)).IsOk());
    const unsigned n = 65536 + 3;
    RtpPacket p = MakePacket(0, 0);
    for (unsigned i = 0; i < n; ++i)
        ASSERT_TRUE(tx.SendPackets({p}).IsOk());
    EXPECT_EQ(SeqOf(p), 2);  // the last one stamped was 65538
    EXPECT_EQ(p.GetHeader().GetTimestamp(), static_cast<uint32_t>(uint64_t(65538) * 192));
    EXPECT_EQ(tx.GetSendSeqNum(), n);
}

// ---- teardown --------------------------------------------------------------------------------

TEST(RtpTeardown, DestroyAndReInitWhilePacketsFlow)
{
    std::unique_ptr<INetManager> net{CreateNetManager()};
    auto raw = net->CreateUdpSock();
    ASSERT_TRUE(raw->Open(UdpSockParams()).IsOk());
    std::atomic<uint32_t> port{0};
    std::atomic<bool> stop{false};
    std::thread blaster([&] {
        for (unsigned i = 0; i < 200000 && !stop; ++i) {
            const uint32_t p = port;
            if (p) {
                const auto d = MakePacket(static_cast<uint16_t>(i), i * 192).GetPacket();
                ErrInfo sent = raw->Send(d->Data(), static_cast<size_t>(d->Size()), Loopback(static_cast<uint16_t>(p)));
            }
            if (i % 16 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int round = 0; round < 6; ++round) {
        Watcher w;
        {
            RtpManager rx(UniqueName(L"down"), net.get());
            rx.AddTarget(&w);
            ASSERT_TRUE(rx.Init(LoopbackInfo(1, 0)).IsOk());
            const IpAddr bound = rx.GetRecvChan(0)->GetLocalAddr();
            port = bound.HostPort();
            ASSERT_TRUE(WaitFor([&] { return w.count > 3; }));
            // The same address again, while the old socket is still being fed.
            auto info = LoopbackInfo(0, 0);
            info.RecvAddrs.push_back(bound);
            ASSERT_TRUE(rx.Init(info).IsOk());
            EXPECT_EQ(rx.GetRecvChan(0)->GetLocalAddr(), bound);
            const unsigned before = w.count;
            ASSERT_TRUE(WaitFor([&] { return w.count > before + 3; }));
            std::vector<RtpPacket> out;
            ASSERT_TRUE(rx.RecvPackets(out).IsOk());
        }
        w.gone = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(w.afterGone, 0u) << round;
    }
    stop = true;
    blaster.join();
    raw->Release();
}

// A receive port that another socket holds fails the Init and is named, instead of leaving a deaf
// channel beside the others that nobody hears of: the owner's start ends there. The manager then
// holds no channel, and once the port is free the same addresses open and receive.
TEST(RtpChannels, AReceivePortHeldElsewhereFailsTheInitAndIsNamed)
{
    for (size_t heldIndex : {size_t(0), size_t(1)}) {
        SCOPED_TRACE(heldIndex);
        std::unique_ptr<INetManager> net{CreateNetManager()};
        TargetRecorder target;
        RtpManager rx(UniqueName(L"held"), net.get());
        rx.AddTarget(&target);
        auto holder = net->CreateUdpSock();
        UdpSockParams held;
        held.localAddr = Loopback();
        ASSERT_TRUE(holder->Open(held).IsOk());
        const IpAddr heldAddr = holder->GetLocalAddr();
        auto info = LoopbackInfo(2, 1);
        info.RecvAddrs[heldIndex] = heldAddr;
        ErrInfo init = rx.Init(info);
        ASSERT_FALSE(init.IsOk());
        EXPECT_EQ(init.Text(), L"bind socket failed: " + heldAddr.ToString());
        EXPECT_EQ(rx.GetRecvChanCount(), 0u);
        EXPECT_EQ(rx.GetSendChanCount(), 0u);

        holder->Release();
        info.RecvAddrs = {heldAddr, heldAddr};
        info.RecvAddrs[1 - heldIndex] = Loopback();
        ASSERT_TRUE(rx.Init(info).IsOk());
        ASSERT_EQ(rx.GetRecvChanCount(), 2u);
        EXPECT_EQ(rx.GetRecvChan(heldIndex)->GetLocalAddr(), heldAddr);
        auto raw = net->CreateUdpSock();
        ASSERT_TRUE(raw->Open(UdpSockParams()).IsOk());
        const auto d = MakePacket(1, 192).GetPacket();
        ASSERT_TRUE(raw->Send(d->Data(), static_cast<size_t>(d->Size()), heldAddr).IsOk());
        EXPECT_TRUE(WaitFor([&] { return target.Count() == 2; }));
        raw->Release();
    }
}

// The receive thread held up for 600 ms while a unit streams: its packets wait in the channel's
// socket, all of them, and the newest arrives once the thread runs again. (With the platform's
// default buffer, a few hundred milliseconds on Linux, the newest ones were lost and the stream
// had a second gap after the stall.)
TEST(RtpChannels, AHeldUpReceiveThreadFindsEveryPacketWaiting)
{
    struct Holder : IUdpReceiver
    {
        std::atomic<bool> entered{false}, release{false};
        void OnDatagramReceived(IUdpSock*, std::shared_ptr<Packet>, const IpAddr&) override
        {
            entered = true;
            WaitFor([this] { return release.load(); });
        }
        void OnError(IUdpSock*, ErrInfo) override {}
    } holder;
    std::unique_ptr<INetManager> net{CreateNetManager()};
    RtpManager rx(UniqueName(L"backlog"), net.get());
    ASSERT_TRUE(rx.Init(LoopbackInfo(1, 0)).IsOk());
    auto hold = net->CreateUdpSock();
    UdpSockParams holdParams;
    holdParams.localAddr = Loopback();
    holdParams.receiver = &holder;
    ASSERT_TRUE(hold->Open(holdParams).IsOk());

    std::unique_ptr<INetManager> senderNet{CreateNetManager()};
    auto raw = senderNet->CreateUdpSock();
    ASSERT_TRUE(raw->Open(UdpSockParams()).IsOk());
    ASSERT_TRUE(raw->Send("hold", 4, hold->GetLocalAddr()).IsOk());
    ASSERT_TRUE(WaitFor([&] { return holder.entered.load(); }));
    const int kPackets = 150;  // 600 ms of blocks of 192 samples at 48 kHz
    const IpAddr to = rx.GetRecvChan(0)->GetLocalAddr();
    for (int i = 0; i < kPackets; ++i) {
        const auto d = MakePacket(static_cast<uint16_t>(i), static_cast<uint32_t>(i) * kFrames).GetPacket();
        ASSERT_TRUE(raw->Send(d->Data(), static_cast<size_t>(d->Size()), to).IsOk());
    }
    holder.release = true;
    EXPECT_TRUE(WaitFor([&] { return rx.GetRecvState().seqNum == kPackets - 1; }, 5000))
        << "newest packet received: " << rx.GetRecvState().seqNum;
    raw->Release();
    hold->Release();
}

TEST(RtpChannels, StopReportsBothRecords)
{
    LineCatcher lines;
    std::unique_ptr<INetManager> net{CreateNetManager()};
    const std::wstring name = UniqueName(L"report");
    RtpManager m(name, net.get());
    ASSERT_TRUE(m.Init(LoopbackInfo(1, 1)).IsOk());
    for (uint16_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(m.SendPackets({MakePacket(0, 0)}).IsOk());
        m.OnRtpPacket(m.GetRecvChan(0).get(), MakePacket(i, i * 192u));
    }
    m.Stop();
    EXPECT_TRUE(WaitFor([&] {
        return lines.Count(L"STATISTICS: " + name + L".Send") == 1 && lines.Count(L"STATISTICS: " + name + L".Recv") == 1;
    }));
}

// A unit's stream is taken only from the unit: from its address, and there from the port its
// stream came from, which another port takes over only once the stream's port went silent and the
// new one sent a few packets in a row (a unit that started over on a new socket). A stranger's
// packets cost nothing: no fall out of step, the stream plays on. (Made-up senders handed to the
// channel as its socket would: loopback under this platform names every local sender 127.0.0.1.)
TEST(RtpChannels, OnlyTheUnitsStreamIsTaken)
{
    struct Step
    {
        char who;      // 'u': the unit's socket; 's': another port of the unit's address; 'o': another
                       // address; 'n': the unit on a new socket after it started over
        uint16_t seq;
        bool reaches;  // the packet reaches the stream
        int waitMs;    // made-up time before it, besides the 4 ms of a block
    };
    struct Case
    {
        const char* what;
        RtpSource::Kind kind;
        std::vector<Step> steps;
        uint64_t fallOuts;
        int64_t seqNum;  // the stream's newest afterwards
    };
    const Case cases[] = {
        {"another address, far ahead, again and again",
         RtpSource::Host,
         {{'u', 10, true, 0}, {'u', 11, true, 0}, {'o', 20011, false, 0}, {'o', 20012, false, 0},
          {'o', 20013, false, 0}, {'u', 12, true, 0}},
         0, 12},
        {"another port of the unit's address, between the unit's packets",
         RtpSource::Host,
         {{'u', 10, true, 0}, {'s', 20010, false, 0}, {'u', 11, true, 0}, {'s', 20011, false, 0},
          {'u', 12, true, 0}, {'s', 20012, false, 0}, {'u', 13, true, 0}},
         0, 13},
        {"another port of the unit's address, many in a row while the unit streams",
         RtpSource::Host,
         {{'u', 10, true, 0}, {'s', 20010, false, 0}, {'s', 20011, false, 0}, {'s', 20012, false, 0},
          {'s', 20013, false, 0}, {'u', 11, true, 0}},
         0, 11},
        {"the unit on a new socket after it started over",
         RtpSource::Host,
         {{'u', 10, true, 0}, {'u', 11, true, 0}, {'n', 30000, false, 100}, {'n', 30001, false, 0},
          {'n', 30002, true, 0}, {'n', 30003, true, 0}, {'n', 30004, true, 0}, {'n', 30005, true, 0}},
         1, 30005},
        {"nobody's", RtpSource::Nobody, {{'u', 10, false, 0}, {'o', 11, false, 0}}, 0, 0},
        {"anyone's", RtpSource::Anyone, {{'u', 10, true, 0}, {'o', 11, true, 0}, {'s', 12, true, 0}}, 0, 12},
    };
    IpAddr unit, stranger, other, renewed;
    ASSERT_TRUE(unit.Set(L"10.1.2.3", 5000));
    ASSERT_TRUE(stranger.Set(L"10.1.2.3", 6000));
    ASSERT_TRUE(other.Set(L"10.1.2.4", 5000));
    ASSERT_TRUE(renewed.Set(L"10.1.2.3", 5002));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<INetManager> net{CreateNetManager()};
        RtpManager rx(UniqueName(L"source"), net.get());
        ASSERT_TRUE(rx.Init(LoopbackInfo(1, 0)).IsOk());
        uint64_t now = 1;
        rx.SetClock([&now] { return now; });
        rx.SetRecvSource(c.kind == RtpSource::Host ? RtpSource::From(unit) : RtpSource{c.kind, 0});
        auto chan = rx.GetRecvChan(0);
        uint64_t dropped = 0;
        for (const Step& s : c.steps) {
            now += static_cast<uint64_t>(os::QpcFreq()) * (192 * 1000 / kRate + s.waitMs) / 1000;
            const IpAddr& from = s.who == 'u' ? unit : s.who == 's' ? stranger : s.who == 'o' ? other : renewed;
            const auto before = rx.GetRecvState().packets;
            chan->OnDatagramReceived(nullptr, MakePacket(s.seq, s.seq * 192u).GetPacket(), from);
            EXPECT_EQ(rx.GetRecvState().packets > before, s.reaches) << "packet " << s.seq << " from '" << s.who << "'";
            dropped += s.reaches ? 0 : 1;
        }
        EXPECT_EQ(chan->GetStrangerPackets(), dropped);
        EXPECT_EQ(rx.GetRecvState().fallOuts, c.fallOuts);
        EXPECT_EQ(rx.GetRecvState().seqNum, c.seqNum);
    }
}
