#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <thread>

#include "foundation/clock.h"
#include "rtploop.h"

using namespace Network;
using namespace looptest;
using namespace rtptest;

namespace {

// A receiving manager fed by hand on the test's thread, on a made-up clock: the test says when
// each packet arrives and when each take is due, in blocks of the consumer's clock, so that the
// placement is pure bookkeeping, checked without the network or the machine's timing.
struct OnClock : testing::Test
{
    std::unique_ptr<INetManager> net{CreateNetManager()};
    TargetRecorder target;
    const std::wstring name = UniqueName(L"clock");
    RtpManager mgr{name, net.get()};
    std::vector<std::shared_ptr<RtpRecvChan>> chans;
    const double blockCounts = static_cast<double>(os::QpcFreq()) * kFrames / kRate;
    uint64_t now = 1;

    void SetUp() override { Open(mgr, 1); }

    void Open(RtpManager& m, size_t channels, uint32_t window = 40, uint32_t placement = 5)
    {
        m.SetClock([this] { return now; });
        m.AddTarget(&target);
        auto info = LoopbackInfo(channels, 0);
        info.JitterBufSize = window;
        info.ResyncDelay = placement;
        ASSERT_TRUE(m.Init(info).IsOk());
        chans.clear();
        for (size_t k = 0; k < channels; ++k)
            chans.push_back(m.GetRecvChan(k));
    }
    int64_t Counts(double blocks) const { return static_cast<int64_t>(std::llround(blocks * blockCounts)) + 1; }
    void At(double blocks) { now = static_cast<uint64_t>(Counts(blocks)); }

    // Packet seq arrives on every channel at the given time.
    void Arrive(uint16_t seq, double atBlocks, RtpManager* m = nullptr)
    {
        At(atBlocks);
        RtpManager& to = m ? *m : mgr;
        for (const auto& c : chans)
            to.OnRtpPacket(c.get(), MakePacket(seq, uint32_t(seq) * kFrames));
    }
    // The take of block `block`, done `lateBlocks` after it was due: the sequence number it took on
    // channel 0 (extended by the caller's line), or -1 for a gap.
    int Take(int64_t block, double lateBlocks = 0.05, RtpManager* m = nullptr)
    {
        At(static_cast<double>(block) + lateBlocks);
        std::vector<RtpPacket> out;
        EXPECT_TRUE((m ? *m : mgr).RecvPacketsAt(out, TakeTime{block, Counts(static_cast<double>(block))}).IsOk());
        EXPECT_EQ(out.size(), chans.size());
        for (size_t k = 1; k < out.size(); ++k)
            EXPECT_EQ(out[k].IsEmpty(), out[0].IsEmpty()) << "channels apart at block " << block;
        return out.empty() || out[0].IsEmpty() ? -1 : SeqOf(out[0]);
    }
};

// A sender that sends packet `first + b` at block b of its own clock; it arrives `transit` blocks
// later on the consumer's, plus whatever delay the case adds to it.
struct Sender
{
    uint16_t first;
    double transit;
    uint16_t Seq(int64_t block) const { return static_cast<uint16_t>(first + block); }
};

}  // namespace

// Placed on its line, a stream's take at block b takes the packet that arrived on time the
// placement's blocks (and the part of a block where the take falls between packets) before it,
// whatever the sender's numbering: the age of every block the consumer takes is the placement and
// the phase, and the phase says the part of a block.
TEST_F(OnClock, EachTakeTakesThePacketThatArrivedOnTimeThePlacementBefore)
{
    struct Case
    {
        const char* what;
        uint16_t first;
        double transit;
        uint32_t placement;
        double jitter;  // every third packet comes this much later than on time
    };
    const Case cases[] = {
        {"a packet just after the take", 1000, 0.05, 5, 0},
        {"a packet midway", 1000, 0.5, 5, 0},
        {"a packet just before the take", 1000, 0.95, 5, 0},
        {"across the sequence wrap", 65500, 0.3, 5, 0},
        {"a further placement", 7, 0.3, 9, 0},
        {"late packets within the placement", 1000, 0.3, 5, 3.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RtpManager m(UniqueName(L"line"), net.get());
        Open(m, 2, 40, c.placement);
        const Sender sender{c.first, c.transit};
        Take(0, 0.01, &m);
        std::vector<int> taken;
        for (int64_t b = 0; b < 200; ++b) {
            const double delay = b % 3 == 2 ? c.jitter : 0;
            Arrive(sender.Seq(b), static_cast<double>(b) + c.transit + delay, &m);
            taken.push_back(Take(b + 1, 0.05, &m));
        }
        // The packet sent at block k arrived at k + transit: taken at the first block at least the
        // placement after that, at k + transit + placement rounded up.
        const double phase = std::ceil(c.transit) - c.transit;
        EXPECT_NEAR(m.GetPhase(), phase * kFrames, 1.0);
        const int64_t after = static_cast<int64_t>(std::ceil(c.transit + c.placement));
        for (int64_t b = 1; b <= 200; ++b) {
            const int want = b - after >= 0 ? sender.Seq(b - after) : -1;
            ASSERT_EQ(taken[static_cast<size_t>(b - 1)], want) << "block " << b;
        }
        const auto st = m.GetRecvState();
        EXPECT_EQ(st.fallOuts, 0u);
        EXPECT_EQ(st.late, 0u);
    }
}

// A packet that comes after its take is a gap in its place, and nothing else moves: the takes
// around it are where they were, and the stream says how late it came.
TEST_F(OnClock, ALatePacketIsAGapInItsPlaceAndNothingMoves)
{
    const Sender sender{500, 0.2};
    Take(0, 0.01);
    std::vector<int> taken;
    int64_t mostLate = 0;
    for (int64_t b = 0; b < 60; ++b) {
        // Packet 20 comes 8 blocks late (its take was 6 blocks after it was due to arrive).
        if (b != 20)
            Arrive(sender.Seq(b), static_cast<double>(b) + sender.transit);
        if (b == 28)
            Arrive(sender.Seq(20), 28.5);
        taken.push_back(Take(b + 1));
        mostLate = std::max(mostLate, mgr.TakeNeed().lateBlocks);
    }
    for (int64_t b = 6; b <= 60; ++b)
        EXPECT_EQ(taken[static_cast<size_t>(b - 1)], b - 6 == 20 ? -1 : sender.Seq(b - 6)) << "block " << b;
    EXPECT_EQ(mostLate, 3) << "its take was block 26; it came at 28.5";
    const auto st = mgr.GetRecvState();
    EXPECT_EQ(st.fallOuts, 0u);
    EXPECT_EQ(st.late, 1u);
    EXPECT_EQ(st.gaps, 5u + 1u);  // the positions before the stream's first packet, and its own
}

// A receive side held up: the packets wait in the socket and come as a backlog when it goes on,
// all at once or read a little faster than they are sent until it has caught up. Each packet whose
// take is still to come is taken in its place, the others are gaps; the line stays, however long
// the hold-up, and the backlog is never taken for a sender on another line.
TEST_F(OnClock, AHeldUpReceiveSideCostsItsGapsAndTheLineStays)
{
    struct Case
    {
        int held;              // blocks
        double drainPerBlock;  // packets read per block while the backlog lasts (0: all at once)
    };
    const Case cases[] = {{3, 0}, {30, 0}, {200, 0}, {700, 0}, {200, 1.7}, {700, 1.7}, {700, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "held " << c.held << ", drained at " << c.drainPerBlock);
        RtpManager m(UniqueName(L"held"), net.get());
        Open(m, 1, 40, 5);
        target.Take();
        const Sender sender{100, 0.4};
        Take(0, 0.01, &m);
        const int64_t from = 50, blocks = from + 3 * c.held + 300;
        // When each packet reaches the stream.
        std::vector<double> arrival(static_cast<size_t>(blocks));
        double prev = -1e9;
        for (int64_t k = 0; k < blocks; ++k) {
            double t = static_cast<double>(k) + sender.transit;
            if (t >= static_cast<double>(from) && t < static_cast<double>(from + c.held))
                t = static_cast<double>(from + c.held) + (c.drainPerBlock > 0 ? 0.0 : 0.001 * static_cast<double>(k - from));
            if (c.drainPerBlock > 0)
                t = std::max(t, prev + 1.0 / c.drainPerBlock);
            arrival[static_cast<size_t>(k)] = prev = std::max(t, prev);
        }
        std::vector<int> taken;
        size_t next = 0;
        for (int64_t b = 0; b < blocks; ++b) {
            while (next < arrival.size() && arrival[next] < static_cast<double>(b + 1)) {
                Arrive(sender.Seq(static_cast<int64_t>(next)), arrival[next], &m);
                ++next;
            }
            taken.push_back(Take(b + 1, 0.05, &m));
        }
        const auto st = m.GetRecvState();
        EXPECT_EQ(st.fallOuts, 0u) << "no new line, no correction";
        const auto stamps = target.TakeStamps();
        EXPECT_EQ(std::count(stamps.begin(), stamps.end(), -1), 1) << "the clock's targets never start over";
        int64_t gaps = 0;
        for (int64_t b = 6; b <= blocks; ++b) {
            const int64_t k = b - 6;  // the packet this take is for: in time when it came before
            const bool inTime = arrival[static_cast<size_t>(k)] < static_cast<double>(b);
            gaps += !inTime;
            ASSERT_EQ(taken[static_cast<size_t>(b - 1)], inTime ? sender.Seq(k) : -1) << "block " << b;
        }
        EXPECT_GE(gaps, c.held - 6) << "the blocks held up are gaps";
        EXPECT_EQ(taken.back(), sender.Seq(blocks - 6)) << "caught up";
    }
}

// A sender silent for longer than the late horizon that then goes on with its numbering where it
// stopped, at its own pace: that far late, it looks like a backlog at first, but one that never
// catches up. Its packets are gaps for as long as the horizon, then its new line is followed.
TEST_F(OnClock, ASenderThatGoesOnFarBehindIsFollowedAfterTheHorizon)
{
    const Sender sender{100, 0.4};
    Take(0, 0.01);
    const int64_t silent = RtpManager::kLateHorizonBlocks + 75, resume = 50 + silent;
    std::vector<int> taken;
    for (int64_t b = 0; b < resume + 2 * RtpManager::kLateHorizonBlocks; ++b) {
        if (b < 50)
            Arrive(sender.Seq(b), static_cast<double>(b) + sender.transit);
        else if (b >= resume)
            Arrive(sender.Seq(b - silent), static_cast<double>(b) + sender.transit);
        taken.push_back(Take(b + 1));
    }
    EXPECT_EQ(mgr.GetRecvState().fallOuts, 1u) << "one new line";
    // Gaps while it could still have been a backlog, then each packet 6 blocks after it came.
    const int64_t followedBy = resume + RtpManager::kLateHorizonBlocks + 10;
    for (int64_t b = resume + 6; b < resume + RtpManager::kLateHorizonBlocks - 5; ++b)
        ASSERT_EQ(taken[static_cast<size_t>(b - 1)], -1) << "block " << b;
    for (int64_t b = followedBy; b <= static_cast<int64_t>(taken.size()); ++b)
        ASSERT_EQ(taken[static_cast<size_t>(b - 1)], sender.Seq(b - 6 - silent)) << "block " << b;
}

// A consumer held up, whose clock then passes over the blocks it missed: nothing of the past is
// taken after it, the packet of the block it goes on with is the one placed there, and the packets
// whose takes were passed over say nothing of lateness when they come.
TEST_F(OnClock, BlocksPassedOverAreNotTakenAndWhatFollowsIsInItsPlace)
{
    const Sender sender{9000, 0.3};
    Take(0, 0.01);
    std::vector<std::pair<int64_t, int>> taken;  // block, sequence number
    for (int64_t b = 0; b < 120; ++b) {
        // Blocks 40 to 64 pass without a take; the packets of 40 to 52 arrive only when it goes on.
        if (b < 40 || b >= 53)
            Arrive(sender.Seq(b), static_cast<double>(b) + sender.transit);
        if (b == 64) {
            for (int64_t k = 40; k < 53; ++k)
                Arrive(sender.Seq(k), 64.2);
        }
        if (b + 1 < 41 || b + 1 > 65)
            taken.emplace_back(b + 1, Take(b + 1));
        ASSERT_EQ(mgr.TakeNeed().lateBlocks, 0) << "block " << b;
    }
    for (const auto& t : taken) {
        if (t.first >= 6) {
            EXPECT_EQ(t.second, sender.Seq(t.first - 6)) << "block " << t.first;
        }
    }
    EXPECT_EQ(mgr.GetRecvState().fallOuts, 0u);
}

// A consumer held up a while, whose clock then takes the blocks it missed back to back, each with
// the time it was due: every packet is taken, each in its place.
TEST_F(OnClock, TakesThatCatchUpBackToBackTakeEachPacketInItsPlace)
{
    const Sender sender{7, 0.6};
    Take(0, 0.01);
    for (int64_t b = 0; b < 100; ++b) {
        Arrive(sender.Seq(b), static_cast<double>(b) + sender.transit);
        if (b >= 30 && b < 42)
            continue;  // held up: the takes of blocks 31 to 42 come at 42.9, back to back
        if (b == 42) {
            for (int64_t k = 31; k <= 42; ++k)
                ASSERT_EQ(Take(k, 42.9 - static_cast<double>(k)), sender.Seq(k - 6)) << "block " << k;
        }
        ASSERT_EQ(Take(b + 1), b + 1 >= 6 ? sender.Seq(b + 1 - 6) : -1) << "block " << b + 1;
    }
    const auto st = mgr.GetRecvState();
    EXPECT_EQ(st.fallOuts, 0u);
    EXPECT_EQ(st.late, 0u);
}

// A sender that starts over on a far line is followed once a few packets in a row, at its pace,
// agree on it: a clock notice of -1, and its packets taken at the placement on the new line. A
// lone packet far away, or far ones that do not follow each other, move nothing.
TEST_F(OnClock, ASenderThatStartedOverIsFollowedOnceItsPacketsAgree)
{
    struct Case
    {
        const char* what;
        std::vector<uint16_t> farSeqs;  // sent from block 40 on, one per block, in place of the stream
        bool followed;
    };
    const Case cases[] = {
        {"started over far ahead", {30000, 30001, 30002, 30003, 30004}, true},
        {"started over far behind", {10, 11, 12, 13, 14}, true},
        {"a lone packet far away", {30000}, false},
        {"far packets that do not follow each other", {30000, 30005, 30001, 20000, 30002}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RtpManager m(UniqueName(L"over"), net.get());
        Open(m, 1, 40, 5);
        target.Take();
        Take(0, 0.01, &m);
        int64_t b = 0;
        for (; b < 40; ++b) {
            Arrive(static_cast<uint16_t>(5000 + b), static_cast<double>(b) + 0.5, &m);
            Take(b + 1, 0.05, &m);
        }
        for (uint16_t seq : c.farSeqs) {
            Arrive(seq, static_cast<double>(b) + 0.5, &m);
            Take(++b, 0.05, &m);
        }
        // The old line goes on where it was not followed.
        std::vector<int> taken;
        for (int i = 0; i < 12; ++i, ++b) {
            const uint16_t seq = c.followed ? static_cast<uint16_t>(c.farSeqs.back() + 1 + i) : static_cast<uint16_t>(5000 + b);
            Arrive(seq, static_cast<double>(b) + 0.5, &m);
            taken.push_back(Take(b + 1, 0.05, &m));
        }
        const auto stamps = target.TakeStamps();
        EXPECT_EQ(std::count(stamps.begin(), stamps.end(), -1), c.followed ? 2 : 1);
        EXPECT_EQ(m.GetRecvState().fallOuts, c.followed ? 1u : 0u);
        // The last take: the packet that arrived 6 blocks before it, on whichever line.
        const uint16_t want = c.followed ? static_cast<uint16_t>(c.farSeqs.back() + 7) : static_cast<uint16_t>(5000 + b - 6);
        EXPECT_EQ(taken.back(), want);
    }
}

// A sender whose clock runs a little apart from the consumer's arrives a little later (or
// earlier) each block. Its line is followed: the position moves by a block now and then, and
// between the moves every packet is taken once, in order, never sooner than the placement after
// its arrival and never more than the placement and a block and a quarter.
TEST_F(OnClock, ASenderOnAnotherClockIsFollowedABlockAtATime)
{
    for (double pace : {1.0001, 0.9999}) {
        SCOPED_TRACE(pace);
        RtpManager m(UniqueName(L"drift"), net.get());
        Open(m, 1, 40, 5);
        Take(0, 0.01, &m);
        // Packet k arrives at k * pace + 0.5 on the consumer's clock.
        std::vector<double> arrival;
        int64_t sent = 0;
        std::vector<int> taken;
        std::vector<int64_t> takenAt;
        for (int64_t b = 1; b <= 40000; ++b) {
            while (static_cast<double>(sent) * pace + 0.5 < static_cast<double>(b)) {
                arrival.push_back(static_cast<double>(sent) * pace + 0.5);
                Arrive(static_cast<uint16_t>(sent), arrival.back(), &m);
                ++sent;
            }
            const int seq = Take(b, 0.05, &m);
            if (seq >= 0) {
                taken.push_back(seq);
                takenAt.push_back(b);
            }
        }
        const auto st = m.GetRecvState();
        // 40000 blocks at 100 ppm apart: 4 blocks of drift, followed a block at a time.
        EXPECT_GE(st.lateMoves, 3u);
        EXPECT_LE(st.lateMoves, 6u);
        for (size_t i = 1; i < taken.size(); ++i) {
            const int step = taken[i] - taken[i - 1];
            ASSERT_TRUE(step == 1 || step == 2) << "taken " << i << ": played twice, out of order or far apart";
        }
        // Its age: from placement to placement and a block, the part of a block where its line is
        // seen (a quarter each way) and the drift over the line's memory (a fifth) aside.
        size_t checked = 0;
        for (size_t i = 0; i < taken.size(); ++i) {
            const double age = static_cast<double>(takenAt[i]) - arrival[static_cast<size_t>(taken[i])];
            if (takenAt[i] < 200)
                continue;
            ++checked;
            ASSERT_GE(age, 5.0 - 0.25 - 0.2) << "block " << takenAt[i];
            ASSERT_LE(age, 6.0 + 0.25 + 0.2) << "block " << takenAt[i];
        }
        EXPECT_GT(checked, 39000u);
        EXPECT_EQ(st.late, 0u);
    }
}

// A sender (or a receive path) that runs late for seconds is late, not a sender on another clock:
// its packets are taken where they belong while the placement holds them, and are gaps in their
// places once they come after their takes; the position never moves, so what comes in time again
// afterwards is where it always was.
TEST_F(OnClock, AStreamLateForSecondsIsLateAndNothingMoves)
{
    for (double lateBy : {3.0, 8.0}) {
        SCOPED_TRACE(lateBy);
        RtpManager m(UniqueName(L"late"), net.get());
        Open(m, 1, 40, 5);
        const Sender sender{100, 0.4};
        Take(0, 0.01, &m);
        std::vector<int> taken;
        double mostBehind = 0;
        std::multimap<double, uint16_t> coming;  // arrival time, sequence number
        for (int64_t b = 0; b < 3000; ++b) {
            const double late = b >= 100 && b < 2600 ? lateBy : 0.0;
            coming.emplace(static_cast<double>(b) + sender.transit + late, sender.Seq(b));
            // What arrives before the take of block b + 1, in the order it arrives.
            while (!coming.empty() && coming.begin()->first < static_cast<double>(b + 1)) {
                Arrive(coming.begin()->second, coming.begin()->first, &m);
                coming.erase(coming.begin());
            }
            taken.push_back(Take(b + 1, 0.05, &m));
            mostBehind = std::max(mostBehind, m.TakeNeed().mostBehindBlocks);
        }
        const auto st = m.GetRecvState();
        EXPECT_EQ(st.fallOuts, 0u);
        EXPECT_EQ(st.lateMoves, 0u);
        for (int64_t b = 6; b <= 3000; ++b) {
            const int64_t k = b - 6;
            const bool gap = lateBy > 5.5 && k >= 100 && k < 2600;
            ASSERT_EQ(taken[static_cast<size_t>(b - 1)], gap ? -1 : sender.Seq(k)) << "block " << b;
        }
        if (lateBy < 5) {
            EXPECT_NEAR(mostBehind, lateBy, 0.5) << "what the stream used of its placement";
        }
    }
}

// A new placement moves the position at the next take: a further one takes again positions
// already taken (gaps, as many as it moved), a nearer one passes packets over; the phase stays.
TEST_F(OnClock, ANewPlacementMovesThePositionAtTheNextTake)
{
    const Sender sender{300, 0.25};
    Take(0, 0.01);
    std::vector<int> taken;
    for (int64_t b = 0; b < 80; ++b) {
        Arrive(sender.Seq(b), static_cast<double>(b) + sender.transit);
        if (b == 30)
            mgr.SetPlacement(8);
        if (b == 55)
            mgr.SetPlacement(5);
        taken.push_back(Take(b + 1));
    }
    EXPECT_EQ(mgr.GetPlacement(), 5u);
    EXPECT_NEAR(mgr.GetPhase(), 0.75 * kFrames, 1.0);
    for (int64_t b = 7; b <= 80; ++b) {
        int want;
        if (b <= 30)
            want = sender.Seq(b - 6);
        else if (b <= 55)
            want = b >= 34 ? sender.Seq(b - 9) : -1;  // three positions taken again: gaps
        else
            want = sender.Seq(b - 6);
        ASSERT_EQ(taken[static_cast<size_t>(b - 1)], want) << "block " << b;
    }
}

TEST_F(OnClock, FirstPacketStartsTheLineWithANoticeOfMinusOneAndItsLines)
{
    LineCatcher lines;
    ASSERT_TRUE(lines.Attached());
    Take(10, 0.01);
    Arrive(1000, 10.4);
    EXPECT_EQ(target.TakeStamps(), (std::vector<int64_t>{-1, 1000 * 192}));
    // Line 1000 - 10.4 = 989.6: a take of block b takes b + 984, the first packet at block 16.
    std::vector<int> taken;
    for (int64_t b = 11; b <= 17; ++b)
        taken.push_back(Take(b));
    EXPECT_EQ(taken, (std::vector<int>{-1, -1, -1, -1, -1, 1000, -1}));
    const std::wstring chanName = name + L".Recv.0";
    EXPECT_TRUE(WaitFor([&] {
        return lines.Count(name + L": Stream OK. SeqNumPos=995, SeqNum=1000, PosInBuf=5") == 1 &&
               lines.Count(chanName + L": Stream OK") == 1 && lines.Count(chanName + L": Stream ERROR") == 1;
    }));
    // A channel that was never in step writes nothing for its first empty slots.
    EXPECT_EQ(lines.Count(chanName + L": Stream"), 2u);
}

TEST_F(OnClock, NoClockNoLine)
{
    // Before its first take the consumer has no clock to place a packet on: it is counted, not
    // placed.
    Arrive(5, 0.5);
    const auto st = mgr.GetRecvState();
    EXPECT_FALSE(st.synced);
    EXPECT_EQ(st.packets, 1u);
    EXPECT_EQ(target.Count(), 0u);
}

TEST_F(OnClock, RestartStreamForgetsTheLine)
{
    Take(0, 0.01);
    for (int64_t b = 0; b < 20; ++b) {
        Arrive(static_cast<uint16_t>(100 + b), static_cast<double>(b) + 0.5);
        Take(b + 1);
    }
    mgr.RestartStream();
    EXPECT_FALSE(mgr.GetRecvState().synced);
    EXPECT_EQ(mgr.GetPhase(), -1);
    target.Take();
    // Anywhere at all: a new line at once, from its first packet.
    Arrive(40000, 20.9);
    EXPECT_EQ(target.TakeStamps(), (std::vector<int64_t>{-1, 40000 * 192}));
    for (int64_t b = 21; b < 26; ++b)
        EXPECT_EQ(Take(b), -1);
    EXPECT_EQ(Take(26), 40000);
}

TEST_F(OnClock, ReInitKeepsTheReceiveState)
{
    Take(0, 0.01);
    Arrive(100, 0.5);
    auto info = LoopbackInfo(2, 0);
    info.JitterBufSize = 40;
    ASSERT_TRUE(mgr.Init(info).IsOk());
    EXPECT_EQ(mgr.GetRecvChanCount(), 2u);
    const auto st = mgr.GetRecvState();
    EXPECT_TRUE(st.synced);
    EXPECT_EQ(st.seqNum, 100);
    // The new channels' buffers start empty, on the old line.
    target.Take();
    At(1.5);
    auto p = MakePacket(101, 101 * 192);
    mgr.OnRtpPacket(mgr.GetRecvChan(1).get(), p);
    EXPECT_EQ(target.TakeStamps(), (std::vector<int64_t>{101 * 192}));
    std::vector<RtpPacket> out;
    for (int64_t b = 1; b <= 7; ++b) {
        At(static_cast<double>(b));
        ASSERT_TRUE(mgr.RecvPacketsAt(out, TakeTime{b, Counts(static_cast<double>(b))}).IsOk());
        EXPECT_EQ(out[1].GetPacket() == p.GetPacket(), b == 7) << b;
    }
}

TEST_F(OnClock, SettingsThatCannotWorkAreRefusedAndChangeNothing)
{
    struct Bad
    {
        uint32_t freq, smpl, jitter, placement;
        const wchar_t* text;
    } bad[] = {
        {0, 192, 9, 5, L"SampleFreq con not be 0"},
        {48000, 0, 9, 5, L"PacketSmplSize rate con not be 0"},
        {0, 0, 9, 5, L"SampleFreq con not be 0"},
        {48000, 192, 0, 5, L"JitterBufSize must be 1 to 1024"},
        {48000, 192, 1025, 5, L"JitterBufSize must be 1 to 1024"},
        // The window holds a packet from its arrival to its take.
        {48000, 192, 6, 5, L"ResyncDelay must lie below JitterBufSize - 1"},
    };
    for (const auto& b : bad) {
        auto info = LoopbackInfo(3, 2);
        info.SampleFreq = b.freq;
        info.PacketSmplSize = b.smpl;
        info.JitterBufSize = b.jitter;
        info.ResyncDelay = b.placement;
        ErrInfo err = mgr.Init(info);
        EXPECT_EQ(err.Text(), b.text);
        EXPECT_EQ(mgr.GetRecvChanCount(), 1u);
        EXPECT_EQ(mgr.GetSendChanCount(), 0u);
    }
    auto info = LoopbackInfo(1, 0);
    info.JitterBufSize = 1024;
    EXPECT_TRUE(mgr.Init(info).IsOk());
    info.JitterBufSize = 7;
    EXPECT_TRUE(mgr.Init(info).IsOk());
    chans = {mgr.GetRecvChan(0)};
    // The owner's placement is bounded by the window too: placed at the most it holds, 5.
    mgr.SetPlacement(30);
    Take(0, 0.01);
    Arrive(10, 0.5);
    EXPECT_EQ(Take(1), -1);
    EXPECT_EQ(mgr.GetRecvState().offset, 4) << "line 9.5, less 5";
}

TEST_F(OnClock, TargetsAreASetAndRemovedOnesHearNothing)
{
    TargetRecorder second;
    mgr.AddTarget(&target);  // twice: still one entry
    mgr.AddTarget(&second);
    Take(0, 0.01);
    Arrive(1, 0.5);
    EXPECT_EQ(target.TakeStamps(), (std::vector<int64_t>{-1, 192}));
    EXPECT_EQ(second.TakeStamps(), (std::vector<int64_t>{-1, 192}));

    EXPECT_TRUE(mgr.DelTarget(&second).IsOk());
    ErrInfo again = mgr.DelTarget(&second);
    EXPECT_EQ(again.Text(), L"Sync target not found");
    Arrive(2, 1.5);
    EXPECT_EQ(target.TakeStamps(), (std::vector<int64_t>{384}));
    EXPECT_EQ(second.Count(), 0u);
    // The same timestamp again, or one behind: no notice.
    Arrive(2, 1.6);
    Arrive(1, 1.7);
    EXPECT_EQ(target.Count(), 0u);
}

TEST_F(OnClock, StopIsAFlagAndPacketsStillCount)
{
    EXPECT_FALSE(mgr.IsStarted());
    EXPECT_TRUE(mgr.Start().IsOk());
    EXPECT_TRUE(mgr.IsStarted());
    mgr.Stop();
    EXPECT_FALSE(mgr.IsStarted());
    Take(0, 0.01);
    Arrive(7, 0.5);
    EXPECT_EQ(target.TakeStamps(), (std::vector<int64_t>{-1, 7 * 192}));
    EXPECT_EQ(mgr.GetRecvState().seqNum, 7);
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

    // The consumer's clock is made up: the network's own timing on a busy machine must not move
    // the line. Block i's packet arrives in its middle.
    std::atomic<uint64_t> now{1};
    const double blockCounts = static_cast<double>(os::QpcFreq()) * kFrames / kRate;
    uint64_t Counts(double blocks) const { return static_cast<uint64_t>(std::llround(blocks * blockCounts)) + 1; }

    void SetUp() override
    {
        if (GetParam())
            tx.SetSendPool(std::make_shared<RtpSendPool>(2));
        rx.SetClock([this] { return now.load(); });
        rx.AddTarget(&target);
        ASSERT_TRUE(rx.Init(LoopbackInfo(1, 0)).IsOk());
        auto info = LoopbackInfo(0, 1);
        info.SendChans[0].addr = rx.GetRecvChan(0)->GetLocalAddr();
        ASSERT_TRUE(info.SendChans[0].addr.IsValid());
        ASSERT_TRUE(tx.Init(info).IsOk());
        Take(0);
    }

    RtpPacket Take(unsigned block)
    {
        now = Counts(block + 0.05);
        std::vector<RtpPacket> out;
        EXPECT_TRUE(rx.RecvPacketsAt(out, TakeTime{block, static_cast<int64_t>(Counts(block))}).IsOk());
        return out.empty() ? RtpPacket() : out[0];
    }

    // One block: the generator sends sample value i + 1, then the consumer takes one packet.
    RtpPacket Block(unsigned i, int highest)
    {
        now = Counts(i + 0.5);
        EXPECT_TRUE(tx.SendPackets({MakePacket(0, 0, kFrames, static_cast<int32_t>(i + 1))}).IsOk());
        EXPECT_TRUE(WaitFor([&] { return rx.GetRecvState().synced && rx.GetRecvState().seqNum >= highest; }));
        return Take(i + 1);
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
    // One packet per block, each in the middle of its block of the consumer's clock, waited for.
    double at = 0.5;
    auto send = [&](uint16_t seq, uint32_t ts) {
        const uint64_t before = rx.GetRecvState().packets;
        now = Counts(at);
        at += 1;
        const auto d = MakePacket(seq, ts).GetPacket();
        ASSERT_TRUE(raw->Send(d->Data(), static_cast<size_t>(d->Size()), to).IsOk());
        ASSERT_TRUE(WaitFor([&] { return rx.GetRecvState().packets > before; }));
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
    // The new line: 5002 arrived at 6.5; a take of block b takes b + floor(4995.5 - 5).
    EXPECT_EQ(st.offset, 4990);
    EXPECT_EQ(st.seqNumPos, 4991);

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
    // A stream at its own pace (a packet numbered by the 4 ms block it belongs to, sent several
    // times over): one that ran ahead of the clock would be no stream's line.
    std::thread blaster([&] {
        const auto start = std::chrono::steady_clock::now();
        for (unsigned i = 0; i < 200000 && !stop; ++i) {
            const uint32_t p = port;
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            const uint32_t block = static_cast<uint32_t>(ms.count() / 4);
            if (p) {
                const auto d = MakePacket(static_cast<uint16_t>(block), block * 192).GetPacket();
                ErrInfo sent = raw->Send(d->Data(), static_cast<size_t>(d->Size()), Loopback(static_cast<uint16_t>(p)));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    for (int round = 0; round < 6; ++round) {
        Watcher w;
        {
            RtpManager rx(UniqueName(L"down"), net.get());
            rx.AddTarget(&w);
            ASSERT_TRUE(rx.Init(LoopbackInfo(1, 0)).IsOk());
            std::vector<RtpPacket> out;
            ASSERT_TRUE(rx.RecvPackets(out).IsOk());  // the consumer's clock, for the packets' line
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
        std::vector<RtpPacket> out;
        ASSERT_TRUE(rx.RecvPackets(out).IsOk());  // the consumer's clock, for the packets' line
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
    std::vector<RtpPacket> out;
    ASSERT_TRUE(rx.RecvPackets(out).IsOk());  // the consumer's clock, for the packets' line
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
    EXPECT_TRUE(WaitFor([&] { return rx.GetRecvState().packets == kPackets; }, 5000))
        << "packets received: " << rx.GetRecvState().packets;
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
    std::vector<RtpPacket> out;
    ASSERT_TRUE(m.RecvPackets(out).IsOk());  // the consumer's clock, for the packets' line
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
// stream came from since the unit was attached. Audio alone never moves that port: another port
// of the unit's address (a stranger on its host, or the unit itself on a new socket after it
// started over) is taken only once the unit is attached anew, on its control road. A stranger's
// packets cost nothing: no new line, the stream plays on. (Made-up senders handed to the channel
// as its socket would: loopback under this platform names every local sender 127.0.0.1.)
TEST(RtpChannels, OnlyTheUnitsStreamIsTaken)
{
    struct Step
    {
        char who;      // 'u': the unit's socket; 's': another port of the unit's address; 'o': another
                       // address; 'n': the unit on a new socket after it started over; 'a': the unit
                       // is attached anew (no packet)
        uint16_t seq;
        bool reaches;  // the packet reaches the stream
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
         {{'u', 10, true}, {'u', 11, true}, {'o', 20011, false}, {'o', 20012, false}, {'o', 20013, false},
          {'u', 12, true}},
         0, 12},
        {"another port of the unit's address, between the unit's packets",
         RtpSource::Host,
         {{'u', 10, true}, {'s', 20010, false}, {'u', 11, true}, {'s', 20011, false}, {'u', 12, true},
          {'s', 20012, false}, {'u', 13, true}},
         0, 13},
        {"another port of the unit's address, for ever while the unit is silent",
         RtpSource::Host,
         {{'u', 10, true}, {'s', 20010, false}, {'s', 20011, false}, {'s', 20012, false}, {'s', 20013, false},
          {'s', 20014, false}, {'s', 20015, false}},
         0, 10},
        {"the unit on a new socket: only once it is attached anew",
         RtpSource::Host,
         {{'u', 10, true}, {'u', 11, true}, {'n', 30000, false}, {'n', 30001, false}, {'n', 30002, false},
          {'n', 30003, false}, {'a', 0, false}, {'n', 30004, true}, {'n', 30005, true}, {'u', 12, false}},
         0, 30005},
        {"nobody's", RtpSource::Nobody, {{'u', 10, false}, {'o', 11, false}}, 0, 0},
        {"anyone's", RtpSource::Anyone, {{'u', 10, true}, {'o', 11, true}, {'s', 12, true}}, 0, 12},
    };
    IpAddr unit, stranger, other, renewed;
    ASSERT_TRUE(unit.Set(L"10.1.2.3", 5000));
    ASSERT_TRUE(stranger.Set(L"10.1.2.3", 6000));
    ASSERT_TRUE(other.Set(L"10.1.2.4", 5000));
    ASSERT_TRUE(renewed.Set(L"10.1.2.3", 5002));
    const double blockCounts = static_cast<double>(os::QpcFreq()) * kFrames / kRate;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<INetManager> net{CreateNetManager()};
        RtpManager rx(UniqueName(L"source"), net.get());
        ASSERT_TRUE(rx.Init(LoopbackInfo(1, 0)).IsOk());
        uint64_t now = 1;
        rx.SetClock([&now] { return now; });
        const RtpSource source = c.kind == RtpSource::Host ? RtpSource::From(unit) : RtpSource{c.kind, 0};
        rx.SetRecvSource(source);
        auto chan = rx.GetRecvChan(0);
        std::vector<RtpPacket> out;
        ASSERT_TRUE(rx.RecvPacketsAt(out, TakeTime{0, 1}).IsOk());
        uint64_t dropped = 0;
        int64_t block = 0;
        for (const Step& s : c.steps) {
            if (s.who == 'a') {
                // Attached anew: the stream is forgotten and its port taken from its next packet.
                rx.RestartStream();
                rx.SetRecvSource(source);
                continue;
            }
            now = static_cast<uint64_t>((static_cast<double>(block) + 0.5) * blockCounts) + 1;
            const IpAddr& from = s.who == 'u' ? unit : s.who == 's' ? stranger : s.who == 'o' ? other : renewed;
            const auto before = rx.GetRecvState().packets;
            chan->OnDatagramReceived(nullptr, MakePacket(s.seq, s.seq * 192u).GetPacket(), from);
            EXPECT_EQ(rx.GetRecvState().packets > before, s.reaches) << "packet " << s.seq << " from '" << s.who << "'";
            dropped += s.reaches ? 0 : 1;
            ++block;
            now = static_cast<uint64_t>(static_cast<double>(block) * blockCounts) + 1;
            ASSERT_TRUE(rx.RecvPacketsAt(out, TakeTime{block, static_cast<int64_t>(now)}).IsOk());
        }
        EXPECT_EQ(chan->GetStrangerPackets(), dropped);
        // A unit attached anew starts a line of its own, which is no fall out of step.
        EXPECT_EQ(rx.GetRecvState().fallOuts, c.fallOuts);
        EXPECT_EQ(rx.GetRecvState().seqNum, c.seqNum);
    }
}
