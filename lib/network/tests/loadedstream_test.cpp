// A stream on a loaded machine, played in made-up time: a generator makes the arrivals of one
// unit's packets with the bursts and gaps of threads that a busy machine holds up for 50-300 ms,
// and verifiers check what the clock learns from them and what the receive window does with them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <vector>

#include "foundation/clock.h"
#include "network/rtpmanager.h"
#include "network/syncmanager.h"
#include "rtploop.h"

using namespace Network;
using namespace rtptest;

namespace {

constexpr int64_t kSampleRate = 48000;
constexpr int64_t kBlock = 192;  // samples per packet and per tick

// A small generator of its own, so that a seed gives the same stream with every library.
class Lcg
{
public:
    explicit Lcg(uint32_t seed) : state_(seed * 2654435761u + 1) {}
    double Uniform(double lo, double hi)
    {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return lo + (hi - lo) * static_cast<double>(state_ >> 11) / 9007199254740992.0;
    }

private:
    uint64_t state_;
};

enum class Held
{
    Sender,    // the unit's pacing thread: its packets go out late, back to back
    Receiver,  // the service's pacing thread: its ticks come late, back to back
    Process,   // the whole service: packets and ticks wait together; the packets come first
};

struct Stall
{
    double start, end;  // seconds of local time
    Held who;
};

// Stalls of 50-300 ms, 0.3-1.5 s apart, the kinds taking turns, over the given seconds.
std::vector<Stall> MakeStalls(uint32_t seed, double seconds)
{
    Lcg rng(seed);
    std::vector<Stall> out;
    const Held kinds[] = {Held::Receiver, Held::Sender, Held::Process};
    double t = 1.0;
    for (size_t i = 0; t < seconds - 1.0; ++i) {
        const double len = rng.Uniform(0.05, 0.3);
        out.push_back({t, t + len, kinds[i % 3]});
        t += len + rng.Uniform(0.3, 1.5);
    }
    return out;
}

const Stall* StallAt(const std::vector<Stall>& stalls, double t, bool (*holds)(Held))
{
    for (const Stall& s : stalls) {
        if (t >= s.start && t < s.end && holds(s.who))
            return &s;
    }
    return nullptr;
}

bool HoldsSender(Held h) { return h == Held::Sender; }
bool HoldsArrivals(Held h) { return h == Held::Process; }
bool HoldsTicks(Held h) { return h != Held::Sender; }

// ---- the clock -------------------------------------------------------------------------------

struct Arrival
{
    double local;    // seconds
    int64_t remote;  // samples
};

// The packets of a unit whose clock runs `ratio` times as fast as this machine's, as they reach
// the receive path: between stalls 0-0.5 ms late; what a stall holds up comes at its end, in
// order. A held-up sender catches up to kMaxLagSteps blocks back to back and skips the rest.
std::vector<Arrival> MakeArrivals(double ratio, const std::vector<Stall>& stalls, double seconds, uint32_t seed)
{
    Lcg rng(seed);
    std::vector<Arrival> out;
    const double period = static_cast<double>(kBlock) / kSampleRate / ratio;
    double due = 0.0;
    int64_t remote = 0;
    while (due < seconds) {
        double arrives = due + rng.Uniform(0.0, 0.0005);
        if (const Stall* s = StallAt(stalls, due, HoldsSender)) {
            arrives = s->end;  // ties keep their order
            if (s->end - due > SyncManager::kMaxLagSteps * period) {  // its output restarts: never sent
                due = s->end;
                continue;
            }
        }
        if (const Stall* s = StallAt(stalls, arrives, HoldsArrivals))
            arrives = s->end;
        out.push_back({arrives, remote});
        remote += kBlock;
        due += period;
    }
    std::stable_sort(out.begin(), out.end(), [](const Arrival& a, const Arrival& b) { return a.local < b.local; });
    return out;
}

struct ClockCase
{
    const char* what;
    double ratio;
    bool loaded;
    uint32_t seed;
};

}  // namespace

// The estimator as the sync manager feeds it (five notices over a fifth of a second, a restart
// at the end of each stall, as its fall out of step makes one: before the stall's backlog),
// checked at every lock: within the bound, and near the true ratio. On a quiet machine it locks
// within half a second.
TEST(LoadedClock, EveryLockLiesNearTheTrueRatio)
{
    const ClockCase cases[] = {
        {"quiet, same clock", 1.0, false, 1},
        {"quiet, unit 0.1% fast", 1.001, false, 2},
        {"quiet, unit 0.1% slow", 0.999, false, 3},
        {"loaded, same clock", 1.0, true, 4},
        {"loaded, unit 0.1% fast", 1.001, true, 5},
        {"loaded, same clock, other stalls", 1.0, true, 6},
        {"loaded, unit 0.1% fast, other stalls", 1.001, true, 7},
    };
    const double seconds = 60.0;
    for (const ClockCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto stalls = c.loaded ? MakeStalls(c.seed, seconds - 5.0) : std::vector<Stall>();
        const auto arrivals = MakeArrivals(c.ratio, stalls, seconds, c.seed);
        RateEstimator est;
        est.Reset(5, kSampleRate / 5);
        size_t nextStall = 0, locks = 0;
        double worst = 0.0, widest = 0.0, previous = 0.0, firstLock = -1.0;
        for (const Arrival& a : arrivals) {
            // The first packet after a stall makes the stream fall out of step: a restart notice.
            if (nextStall < stalls.size() && a.local >= stalls[nextStall].end) {
                est.Reset(5, kSampleRate / 5);
                previous = 0.0;
                ++nextStall;
            }
            est.Add(std::llround(a.local * kSampleRate), a.remote);
            const double r = est.Ratio();
            if (r > 0.0 && previous == 0.0) {  // a lock
                ++locks;
                if (firstLock < 0.0)
                    firstLock = a.local;
                EXPECT_LE(std::fabs(r - 1.0), RateEstimator::kDefaultBound) << "lock at " << a.local << " s: " << r;
                worst = std::max(worst, std::fabs(r / c.ratio - 1.0));
            }
            if (r > 0.0)
                widest = std::max(widest, std::fabs(r - 1.0));
            previous = r;
        }
        // Near the truth: a fifth of the bound at each lock, and a part in 20,000 after the
        // last five seconds without a stall.
        EXPECT_LE(worst, 0.001) << "the worst lock is off by " << worst;
        EXPECT_LE(widest, RateEstimator::kDefaultBound) << "an estimate in force was off by " << widest;
        EXPECT_NEAR(est.Ratio(), c.ratio, c.ratio * 0.00005);
        EXPECT_GE(locks, c.loaded ? stalls.size() / 2 : 1u);
        if (!c.loaded) {
            EXPECT_LT(firstLock, 0.5) << "a quiet stream locks at once";
        }
    }
}

// ---- the receive window ----------------------------------------------------------------------

namespace {

// The receive window as the service sets it up: placed five blocks behind the newest packet, up
// to 16 after held-up senders, in a window that holds what comes during twice as long a stall of
// the consumer as it catches up.
RtpManagerInfo ServiceWindow(uint32_t maxDelay = 16)
{
    RtpManagerInfo info = LoopbackInfo(1, 0);
    info.ResyncDelay = 5;
    info.MaxResyncDelay = maxDelay;
    info.JitterBufSize = std::max<uint32_t>(maxDelay, 5) + 2 * static_cast<uint32_t>(SyncManager::kMaxLagSteps) + 1;
    return info;
}

}  // namespace

// The stalls played through a receive window block by block: the unit sends a packet per block,
// the service's pacing thread takes one per block and, after a stall, the blocks it owes back to
// back (up to kMaxLagSteps; beyond, its output restarts and they are skipped). The verifier wants one
// fall out of step at most per stall, and the packets played once each and in order; in the
// service's window, the consumer's stalls that are caught up cost none, and the sender's cost
// fewer as the placement follows them.
TEST(LoadedWindow, EachStallCostsOneFallOutAtMost)
{
    const uint32_t seeds[] = {11, 12, 13, 14};
    const double seconds = 30.0;
    const int64_t freq = os::QpcFreq();
    struct Window
    {
        const char* what;
        RtpManagerInfo info;
    } windows[] = {{"9 slots, fixed placement", LoopbackInfo(1, 0)}, {"the service's", ServiceWindow()}};
    for (const Window& w : windows)
    for (uint32_t seed : seeds) {
        SCOPED_TRACE(testing::Message() << w.what << ", seed " << seed);
        const auto stalls = MakeStalls(seed, seconds - 2.0);
        const auto arrivals = MakeArrivals(1.0, stalls, seconds, seed);
        std::unique_ptr<INetManager> net(CreateNetManager());
        RtpManager mgr(L"loaded", net.get());
        ASSERT_TRUE(mgr.Init(w.info).IsOk());
        int64_t now = 0;
        mgr.SetClock([&now] { return static_cast<uint64_t>(now); });
        auto chan = mgr.GetRecvChan(0);

        const double period = static_cast<double>(kBlock) / kSampleRate;
        const double tickStep = 0.00025;  // the clock moves a quarter of a millisecond at a time
        size_t next = 0, stallIndex = 0;
        double tickDue = 0.0;
        std::vector<RtpPacket> out;
        int64_t lastPlayed = -1;
        // Per stall, what it cost from its start to the next one's: every fall-out, and those out
        // of step (a position moved back for lateness is the doing of an earlier stall whose
        // ticks were skipped, found up to a second later).
        uint64_t fallOutsBefore = 0, outOfStepBefore = 0;
        std::vector<uint64_t> perStall, outOfStep;
        auto outOfStepNow = [&mgr] {
            const auto st = mgr.GetRecvState();
            return st.fallOuts - st.lateMoves;
        };
        for (double t = 0.0; t < seconds; t += tickStep) {
            now = static_cast<int64_t>(t * static_cast<double>(freq));
            if (stallIndex < stalls.size() && t >= stalls[stallIndex].start) {
                const uint64_t f = mgr.GetRecvState().fallOuts, o = outOfStepNow();
                if (stallIndex > 0) {
                    perStall.push_back(f - fallOutsBefore);
                    outOfStep.push_back(o - outOfStepBefore);
                }
                fallOutsBefore = f;
                outOfStepBefore = o;
                ++stallIndex;
            }
            while (next < arrivals.size() && arrivals[next].local <= t) {
                const int64_t remote = arrivals[next].remote;
                mgr.OnRtpPacket(chan.get(), MakePacket(static_cast<uint16_t>(remote / kBlock),
                                                       static_cast<uint32_t>(remote)));
                ++next;
            }
            if (StallAt(stalls, t, HoldsTicks))
                continue;
            if (t - tickDue > SyncManager::kMaxLagSteps * period)
                tickDue = t;  // the output restarts
            while (tickDue <= t) {
                ASSERT_TRUE(mgr.RecvPackets(out).IsOk());
                if (!out[0].IsEmpty()) {
                    const int64_t seq = SeqOf(out[0]);
                    const int64_t played = lastPlayed < 0 ? seq
                                                          : lastPlayed + static_cast<int16_t>(static_cast<uint16_t>(
                                                                             seq - lastPlayed));
                    ASSERT_GT(played, lastPlayed) << "played twice or out of order at " << t << " s";
                    lastPlayed = played;
                }
                tickDue += period;
            }
        }
        perStall.push_back(mgr.GetRecvState().fallOuts - fallOutsBefore);
        outOfStep.push_back(outOfStepNow() - outOfStepBefore);
        ASSERT_EQ(perStall.size(), stalls.size());
        uint64_t costly = 0, consumerCostly = 0;
        for (size_t i = 0; i < stalls.size(); ++i) {
            EXPECT_LE(perStall[i], 1u) << "stall " << i << " at " << stalls[i].start << " s, "
                                       << (stalls[i].end - stalls[i].start) * 1000 << " ms, kind "
                                       << static_cast<int>(stalls[i].who);
            costly += perStall[i];
            const double ms = (stalls[i].end - stalls[i].start) * 1000;
            if (stalls[i].who != Held::Sender && ms < SyncManager::kMaxLagSteps * period * 1000 - 10)
                consumerCostly += outOfStep[i];
        }
        std::printf("[ figures  ] %s window, seed %u: %llu of %zu stalls fell out\n", w.what, seed,
                    static_cast<unsigned long long>(costly), stalls.size());
        if (w.info.MaxResyncDelay != 0) {
            EXPECT_EQ(consumerCostly, 0u) << "a consumer's stall that it caught up fell out";
        }
        EXPECT_GT(lastPlayed, static_cast<int64_t>((seconds - 2.0) / period) - 100) << "the stream played on";
    }
}

// ---- where the play position sits -------------------------------------------------------------

namespace {

// A unit's stream played through a receive window in made-up time, a millisecond at a time: the
// unit sends a block every `period` seconds (its clock), except that it holds its packets during
// each stall and sends them at the stall's end; the consumer takes a block every 4 ms. Records
// the fall-outs during each stall and the second after it, how far behind the newest packet the
// play position was after each take, and that every packet played once and in order.
struct PlayedStream
{
    std::vector<uint64_t> fallOutsPerStall;
    int64_t mostBehind = 0;  // after the first seconds
    uint64_t fallOuts = 0;
    uint32_t delay = 0;
    std::vector<uint32_t> delayEachSecond;
    bool inOrder = true;
};

PlayedStream Play(const RtpManagerInfo& info, double period, const std::vector<std::pair<double, double>>& stalls,
                  double seconds)
{
    PlayedStream result;
    std::unique_ptr<INetManager> net(CreateNetManager());
    RtpManager mgr(L"placed", net.get());
    if (!mgr.Init(info).IsOk())
        return result;
    int64_t now = 0;
    const int64_t freq = os::QpcFreq();
    mgr.SetClock([&now] { return static_cast<uint64_t>(now); });
    auto chan = mgr.GetRecvChan(0);
    std::vector<RtpPacket> out;
    const double tick = static_cast<double>(kBlock) / kSampleRate;
    double nextSend = 0.0, nextTake = tick / 2;
    int64_t sent = 0, lastPlayed = -1;
    size_t stall = 0;
    uint64_t fallOutsBefore = 0;
    for (int64_t ms = 0; ms < static_cast<int64_t>(seconds * 1000); ++ms) {
        const double t = static_cast<double>(ms) / 1000.0;
        now = static_cast<int64_t>(t * static_cast<double>(freq));
        if (stall < stalls.size() && t >= stalls[stall].first + 1.0) {
            const uint64_t f = mgr.GetRecvState().fallOuts;
            result.fallOutsPerStall.push_back(f - fallOutsBefore);
            fallOutsBefore = f;
            ++stall;
        }
        const bool held = stall < stalls.size() && t >= stalls[stall].first && t < stalls[stall].second;
        while (!held && nextSend <= t) {
            mgr.OnRtpPacket(chan.get(), MakePacket(static_cast<uint16_t>(sent), static_cast<uint32_t>(sent * kBlock)));
            ++sent;
            nextSend += period;
        }
        while (nextTake <= t) {
            if (!mgr.RecvPackets(out).IsOk())
                return result;
            if (!out[0].IsEmpty()) {
                const int64_t seq = SeqOf(out[0]);
                const int64_t played =
                    lastPlayed < 0 ? seq : lastPlayed + static_cast<int16_t>(static_cast<uint16_t>(seq - lastPlayed));
                result.inOrder = result.inOrder && played > lastPlayed;
                lastPlayed = played;
            }
            const auto st = mgr.GetRecvState();
            if (t > 2.0 && st.synced)
                result.mostBehind = std::max(result.mostBehind, st.seqNum - st.seqNumPos);
            nextTake += tick;
        }
        if (ms % 1000 == 999)
            result.delayEachSecond.push_back(mgr.GetRecvDelay());
    }
    result.fallOuts = mgr.GetRecvState().fallOuts;
    result.delay = mgr.GetRecvDelay();
    return result;
}

std::vector<std::pair<double, double>> Stalls(double first, double length, int count, double apart)
{
    std::vector<std::pair<double, double>> out;
    for (int i = 0; i < count; ++i)
        out.push_back({first + i * apart, first + i * apart + length});
    return out;
}

}  // namespace

// A sender held up for longer than the placement: its first stall costs a fall-out, after which
// the play position sits far enough back that the next stall of the same size costs nothing; one
// longer than the most the window allows costs a fall-out each time. A fixed placement (the
// setting 0) falls out at every stall.
TEST(Placement, AfterAHeldUpSenderTheSameStallNoLongerOvertakes)
{
    const double tick = static_cast<double>(kBlock) / kSampleRate;
    struct Case
    {
        const char* what;
        uint32_t maxDelay;
        double stallMs;
        std::vector<uint64_t> fallOuts;
        uint32_t delayFrom, delayTo;
    } cases[] = {
        {"40 ms stalls", 16, 40, {1, 0, 0, 0}, 10, 16},
        {"60 ms stalls", 16, 60, {1, 0, 0, 0}, 15, 16},
        {"120 ms stalls, beyond the most", 16, 120, {1, 1, 1}, 16, 16},
        {"120 ms stalls, within a higher ceiling", 32, 120, {1, 0, 0}, 30, 32},
        {"40 ms stalls, fixed placement", 0, 40, {1, 1, 1, 1}, 5, 5},
        {"15 ms stalls, within the usual placement", 16, 15, {0, 0, 0}, 5, 5},
        {"26 ms stalls, overtaken by one block", 16, 26, {1, 0, 0, 0}, 7, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto stalls = Stalls(2.0, c.stallMs / 1000.0, static_cast<int>(c.fallOuts.size()), 1.5);
        const PlayedStream played = Play(ServiceWindow(c.maxDelay), tick, stalls, 2.0 + 1.5 * c.fallOuts.size() + 1.0);
        EXPECT_EQ(played.fallOutsPerStall, c.fallOuts);
        EXPECT_GE(played.delay, c.delayFrom);
        EXPECT_LE(played.delay, c.delayTo);
        EXPECT_TRUE(played.inOrder);
    }
}

// The window is wider than the placement, so a sender whose clock runs ahead of the consumer's
// would drift further and further behind without falling out of the window for a long time. Its
// position is moved back to the placement whenever it stayed more than four blocks later for a
// second; one a little slow falls out now and then without being placed further back.
TEST(Placement, ASenderAheadOfTheClockIsKeptNearItsPlacement)
{
    const double tick = static_cast<double>(kBlock) / kSampleRate;
    struct Case
    {
        const char* what;
        double ratio;  // the sender's clock against the consumer's
        int64_t mostBehind;
        uint64_t fallOutsFrom, fallOutsTo;
    } cases[] = {
        // 2.5 blocks a second: 50 blocks in 20 s. A position found two blocks late is moved back
        // to its placement a fifth of a second later; one that keeps drifting early is not moved
        // (the spans do not agree) but overtaken every two seconds or so, and placed anew.
        {"1% fast", 1.01, 5 + 2 + 1, 20, 27},
        {"1% slow", 0.99, 5, 5, 12},
        {"same clock", 1.0, 5, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PlayedStream played = Play(ServiceWindow(), tick / c.ratio, {}, 20.0);
        EXPECT_LE(played.mostBehind, c.mostBehind);
        EXPECT_GE(played.fallOuts, c.fallOutsFrom);
        EXPECT_LE(played.fallOuts, c.fallOutsTo);
        EXPECT_EQ(played.delay, 5u) << "drift alone never places a stream further back";
        EXPECT_TRUE(played.inOrder);
    }
}

// A placement raised for a held-up sender is brought back down once the stream has gone half a
// minute without needing it, without falling out of step for it; a sender that keeps being held
// up keeps it.
TEST(Placement, ARaisedPlacementComesBackDownAfterAQuietHalfMinute)
{
    const double tick = static_cast<double>(kBlock) / kSampleRate;
    struct Case
    {
        const char* what;
        std::vector<std::pair<double, double>> stalls;
        double seconds;
        uint32_t raised;           // the placement in the seconds after the first stall
        size_t downFrom;           // the first second at the base again (the run's length: never)
    } cases[] = {
        {"one 40 ms stall", Stalls(2.0, 0.04, 1, 1.5), 40.0, 11, 33},
        {"a 40 ms stall every 12 s", Stalls(2.0, 0.04, 4, 12.0), 45.0, 11, 45},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PlayedStream played = Play(ServiceWindow(), tick, c.stalls, c.seconds);
        ASSERT_EQ(played.delayEachSecond.size(), static_cast<size_t>(c.seconds));
        EXPECT_EQ(played.fallOutsPerStall[0], 1u);
        EXPECT_EQ(played.fallOuts, 1u) << "only the first stall costs a fall-out, coming down none";
        for (size_t s = 0; s < played.delayEachSecond.size(); ++s) {
            const uint32_t expected = s < 2 ? 5u : s < c.downFrom - 1 ? c.raised : s >= c.downFrom ? 5u : 0u;
            if (expected != 0) {
                EXPECT_EQ(played.delayEachSecond[s], expected) << "at " << s + 1 << " s";
            }
        }
        EXPECT_TRUE(played.inOrder);
    }
}

// A sender that starts over (its sequence numbers begin anew, or jump far) is a new stream: placed
// at the base, whatever a stall had raised the old one to, and its packets play from there.
TEST(Placement, ARestartedSenderIsPlacedAtTheBase)
{
    struct Case
    {
        const char* what;
        int restartAt;  // the new stream's first sequence number, relative to the old one's next
    } cases[] = {{"starts over at 0", -1262}, {"jumps far ahead", 20000}, {"jumps far back", -5000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<INetManager> net(CreateNetManager());
        RtpManager mgr(L"restart", net.get());
        ASSERT_TRUE(mgr.Init(ServiceWindow()).IsOk());
        int64_t now = 0;
        const int64_t block = os::QpcFreq() * kBlock / kSampleRate;
        mgr.SetClock([&now] { return static_cast<uint64_t>(now); });
        auto chan = mgr.GetRecvChan(0);
        std::vector<RtpPacket> out;
        uint16_t seq = 1000;
        std::vector<int64_t> played;
        auto step = [&](bool send) {
            now += block;
            if (send) {
                mgr.OnRtpPacket(chan.get(), MakePacket(seq, static_cast<uint32_t>(seq) * kBlock));
                ++seq;
            }
            ASSERT_TRUE(mgr.RecvPackets(out).IsOk());
            if (!out[0].IsEmpty())
                played.push_back(SeqOf(out[0]));
        };
        for (int i = 0; i < 250; ++i)
            step(true);
        for (int i = 0; i < 12; ++i)
            step(false);  // a sender held up 48 ms that skips what it missed
        for (int i = 0; i < 250; ++i)
            step(true);
        ASSERT_GT(mgr.GetRecvDelay(), 10u) << "the stall raised the placement";
        seq = static_cast<uint16_t>(seq + c.restartAt);
        const uint16_t first = seq;
        played.clear();
        for (int i = 0; i < 40; ++i)
            step(true);
        EXPECT_EQ(mgr.GetRecvDelay(), 5u);
        // The old stream plays on while the new one's first packets are on probation, and the new
        // one from its third packet on, without a gap.
        std::vector<int64_t> fresh;
        for (int64_t p : played) {
            if (static_cast<uint16_t>(p - first) < 40)
                fresh.push_back(p);
        }
        EXPECT_LE(played.size() - fresh.size(), 2u);
        ASSERT_FALSE(fresh.empty());
        EXPECT_EQ(static_cast<uint16_t>(fresh.front() - first), 2u) << "the new stream plays from its third packet";
        EXPECT_EQ(static_cast<uint16_t>(fresh.back() - fresh.front()), fresh.size() - 1) << "and on without a gap";
    }
}

// Where the play position sits is what the hosts are told: a position found away from its
// placement by more than a block is moved to it soon after, once. A consumer held up for longer
// than it catches up leaves it late (its ticks skipped, the audio they missed is skipped too, so
// what follows keeps its place in time); a sender held up that skips what it missed leaves it
// early (silence in place of what it never sent).
TEST(Placement, APositionAwayFromItsPlacementIsMovedToItSoon)
{
    struct Case
    {
        const char* what;
        bool consumerHeld;  // else the sender
        double heldMs;
        uint32_t placement;  // raised first by a sender stall of the same length (16: the ceiling)
        int64_t withinTakes; // the position is back within a block of its placement after this many
        double catchUp;      // a held sender: 0 skips what it missed, else sends it this much faster
        uint64_t moves;      // what it costs: fall-outs and moves
    } cases[] = {
        // The position is looked at every 25 takes; a late one is moved once two spans in a row
        // found it so, an early one once ten did, agreeing within a block (after one to settle).
        {"consumer held 150 ms, restarting without its catch-up", true, 150, 5, 2 * 25, 0, 1},
        {"consumer held 400 ms (its window overflows: it falls out of step, and is placed anew)", true, 400, 5, 25, 0,
         1},
        {"sender held 40 ms at a placement of 16, skipping what it missed", false, 40, 16, 12 * 25, 0, 1},
        // Behind for a while, never overtaken, and caught up: nothing to move (its audio plays in
        // its place all the while).
        {"sender held 40 ms at a placement of 16, catching up over two seconds", false, 40, 16, 3000, 1.02, 0},
        {"sender held 60 ms at a placement of 16, catching up over 200 ms", false, 60, 16, 3000, 1.075, 0},
    };
    const double tick = static_cast<double>(kBlock) / kSampleRate;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<INetManager> net(CreateNetManager());
        RtpManager mgr(L"away", net.get());
        ASSERT_TRUE(mgr.Init(ServiceWindow()).IsOk());
        int64_t now = 0;
        const int64_t freq = os::QpcFreq();
        mgr.SetClock([&now] { return static_cast<uint64_t>(now); });
        auto chan = mgr.GetRecvChan(0);
        std::vector<RtpPacket> out;
        double nextSend = 0.0, emitAt = 0.0, nextTake = tick / 2;
        int64_t sent = 0, takesSince = -1, backWithin = -1;
        // A sender stall at 1 s (a backlog sent at its end) raises the placement; the case's own
        // stall comes at 3 s.
        const double raiseAt = 1.0, eventAt = 3.0, eventEnd = eventAt + c.heldMs / 1000.0;
        const double raiseEnd = raiseAt + (c.placement > 5 ? 0.064 : 0.0);
        uint64_t fallOutsBefore = 0;
        for (int64_t ms = 0; ms < 6000; ++ms) {
            const double t = static_cast<double>(ms) / 1000.0;
            now = static_cast<int64_t>(t * static_cast<double>(freq));
            if (t >= eventAt && fallOutsBefore == 0)
                fallOutsBefore = mgr.GetRecvState().fallOuts + 1;
            const bool senderHeld = (t >= raiseAt && t < raiseEnd) || (!c.consumerHeld && t >= eventAt && t < eventEnd);
            if (!c.consumerHeld && t >= eventAt && t < eventEnd) {
                if (c.catchUp == 0)
                    nextSend = eventEnd;  // skips what it missed
                emitAt = eventEnd;
            }
            // Each packet goes out when it is due, or, while the sender catches up with what a
            // stall held back, that much faster than due after the one before.
            while (!senderHeld && emitAt <= t) {
                mgr.OnRtpPacket(chan.get(), MakePacket(static_cast<uint16_t>(sent), static_cast<uint32_t>(sent * kBlock)));
                ++sent;
                nextSend += tick;
                emitAt = c.catchUp != 0 ? std::max(nextSend, emitAt + tick / c.catchUp) : nextSend;
            }
            if (c.consumerHeld && t >= eventAt && t < eventEnd) {
                nextTake = eventEnd;  // restarts from now: the ticks it missed are skipped
                continue;
            }
            while (nextTake <= t) {
                ASSERT_TRUE(mgr.RecvPackets(out).IsOk());
                nextTake += tick;
                if (t < eventEnd)
                    continue;
                ++takesSince;
                const auto st = mgr.GetRecvState();
                const int64_t away = (st.seqNum - st.seqNumPos + 1) - static_cast<int64_t>(mgr.GetRecvDelay());
                if (backWithin < 0 && away >= -1 && away <= 1 && takesSince > 0)
                    backWithin = takesSince;
            }
        }
        EXPECT_EQ(mgr.GetRecvDelay(), c.placement);
        EXPECT_EQ(mgr.GetRecvState().fallOuts - (fallOutsBefore - 1), c.moves);
        EXPECT_GT(backWithin, 0);
        EXPECT_LE(backWithin, c.withinTakes);
    }
}

// The streams of one card are placed alike: a floor set by the card places a stream that needs
// less as late as the one that needs most, at the next take and without a fall out of step, and
// lets it back down with the floor.
TEST(Placement, AFloorPlacesTheStreamAtOnce)
{
    std::unique_ptr<INetManager> net(CreateNetManager());
    RtpManager mgr(L"floor", net.get());
    ASSERT_TRUE(mgr.Init(ServiceWindow()).IsOk());
    int64_t now = 0;
    const int64_t block = os::QpcFreq() * kBlock / kSampleRate;
    mgr.SetClock([&now] { return static_cast<uint64_t>(now); });
    auto chan = mgr.GetRecvChan(0);
    std::vector<RtpPacket> out;
    uint16_t seq = 0;
    int64_t lastPlayed = -1, skipped = 0, silent = 0;
    auto blocks = [&](int n) {
        for (int i = 0; i < n; ++i) {
            now += block;
            mgr.OnRtpPacket(chan.get(), MakePacket(seq, static_cast<uint32_t>(seq) * kBlock));
            ++seq;
            ASSERT_TRUE(mgr.RecvPackets(out).IsOk());
            if (out[0].IsEmpty()) {
                ++silent;
                continue;
            }
            const int64_t played = SeqOf(out[0]);
            ASSERT_GT(played, lastPlayed);
            skipped += lastPlayed < 0 ? 0 : played - lastPlayed - 1;
            lastPlayed = played;
        }
    };
    struct Step
    {
        uint32_t floor, placed;
        int64_t silence, skip;  // what the change cost the stream
    } steps[] = {{0, 5, 0, 0}, {11, 11, 6, 0}, {16, 16, 5, 0}, {40, 16, 0, 0}, {5, 5, 0, 11}, {0, 5, 0, 0}};
    blocks(100);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.floor);
        silent = skipped = 0;
        mgr.SetPlacementFloor(s.floor);
        blocks(100);
        EXPECT_EQ(mgr.GetRecvDelay(), s.placed);
        EXPECT_EQ(mgr.GetPlacementTarget(), 5u) << "the stream itself needs no more";
        EXPECT_EQ(silent, s.silence);
        EXPECT_EQ(skipped, s.skip);
        const auto st = mgr.GetRecvState();
        EXPECT_EQ(st.seqNum - st.seqNumPos + 1, static_cast<int64_t>(s.placed)) << "placed where it says";
    }
    EXPECT_EQ(mgr.GetRecvState().fallOuts, 0u);
}
