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
#include "network/placement.h"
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
    Socket,    // the service's receive path alone: its packets wait, its ticks go on
};

struct Stall
{
    double start, end;  // seconds of local time
    Held who;
};

// Stalls of 50-300 ms, 0.3-1.5 s apart, the kinds taking turns, over the given seconds.
std::vector<Stall> MakeStalls(uint32_t seed, double seconds,
                              const std::vector<Held>& kinds = {Held::Receiver, Held::Sender, Held::Process})
{
    Lcg rng(seed);
    std::vector<Stall> out;
    double t = 1.0;
    for (size_t i = 0; t < seconds - 1.0; ++i) {
        const double len = rng.Uniform(0.05, 0.3);
        out.push_back({t, t + len, kinds[i % kinds.size()]});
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
bool HoldsArrivals(Held h) { return h == Held::Process || h == Held::Socket; }
bool HoldsTicks(Held h) { return h == Held::Receiver || h == Held::Process; }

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

// ---- the card's takes -------------------------------------------------------------------------

namespace {

// A unit's stream and the card's takes on a loaded machine, in made-up time a quarter of a
// millisecond at a time, with the stalls of MakeStalls:
// - a held-up sender (the unit's clock thread) sends the blocks it owes back to back, up to
//   kMaxLagSteps of them, and passes the rest over (their sequence numbers go by unsent);
// - a held-up receive path gets what waited in the socket at the stall's end;
// - the card's clock, held up, takes the blocks it owes back to back up to kMaxLagSteps, each with
//   the time it was due, and passes the rest over.
// Each take goes to a placement tuner as the card's does, for a host that streams throughout (the
// placement holds) or for none.
struct CardRun
{
    uint64_t fallOuts = 0;    // new lines and corrections
    uint64_t takes = 0, gaps = 0;
    int64_t lowest = 1 << 30, highest = 0, last = 0;  // the placement
    int moves = 0;            // placement changes
    bool fell = false;        // a placement that went down while holding
    std::vector<int64_t> ages;  // per block taken: the take's block less the packet's, by placement
    bool inOrder = true;
};

CardRun PlayCard(double ratio, const std::vector<Stall>& stalls, double seconds, bool holding, uint32_t seed)
{
    CardRun run;
    Lcg rng(seed);
    std::unique_ptr<INetManager> net(CreateNetManager());
    RtpManager mgr(L"card", net.get());
    RtpManagerInfo info = LoopbackInfo(1, 0);
    info.ResyncDelay = 5;
    info.JitterBufSize = 16 + 4 + static_cast<uint32_t>(SyncManager::kMaxLagSteps);
    if (!mgr.Init(info).IsOk())
        return run;
    const int64_t freq = os::QpcFreq();
    int64_t now = 0;
    mgr.SetClock([&now] { return static_cast<uint64_t>(now); });
    auto chan = mgr.GetRecvChan(0);
    PlacementTuner tuner;
    PlacementTuner::Limits limits;
    limits.base = 5;
    limits.ceiling = 16;
    limits.quietTakes = 30 * kSampleRate / kBlock;
    limits.hiccupTakes = 10 * kSampleRate / kBlock;
    limits.hiccupsToRise = 3;
    tuner.Reset(limits);
    tuner.SetHolding(holding);

    const double period = static_cast<double>(kBlock) / kSampleRate;
    const double sendPeriod = period / ratio;
    double sendDue = 0.0, takeDue = 0.0;
    int64_t sendSeq = 0, block = 0, lastPlayed = -1;
    std::deque<std::pair<double, int64_t>> socket;  // arrival time, sequence number
    std::vector<RtpPacket> out;
    for (double t = 0.0; t < seconds; t += 0.00025) {
        now = static_cast<int64_t>(t * static_cast<double>(freq));
        // The unit's clock.
        if (!StallAt(stalls, t, HoldsSender)) {
            if ((t - sendDue) / sendPeriod > SyncManager::kMaxLagSteps) {
                const int64_t passed = static_cast<int64_t>((t - sendDue) / sendPeriod);
                sendSeq += passed;
                sendDue += static_cast<double>(passed) * sendPeriod;
            }
            while (sendDue <= t) {
                socket.emplace_back(t + rng.Uniform(0.0, 0.0005), sendSeq++);
                sendDue += sendPeriod;
            }
        }
        // The receive path.
        if (!StallAt(stalls, t, HoldsArrivals)) {
            while (!socket.empty() && socket.front().first <= t) {
                const int64_t seq = socket.front().second;
                socket.pop_front();
                mgr.OnRtpPacket(chan.get(), MakePacket(static_cast<uint16_t>(seq), static_cast<uint32_t>(seq * kBlock)));
            }
        }
        // The card's clock.
        if (StallAt(stalls, t, HoldsTicks))
            continue;
        if ((t - takeDue) / period > SyncManager::kMaxLagSteps) {
            const int64_t passed = static_cast<int64_t>((t - takeDue) / period);
            block += passed;
            takeDue += static_cast<double>(passed) * period;
        }
        while (takeDue <= t) {
            const int64_t due = static_cast<int64_t>(takeDue * static_cast<double>(freq));
            if (!mgr.RecvPacketsAt(out, TakeTime{block, due}).IsOk())
                return run;
            const int64_t placement = tuner.Target();
            ++run.takes;
            if (out[0].IsEmpty()) {
                run.gaps += t > 1.0;
            } else {
                const int64_t seq = SeqOf(out[0]);
                const int64_t played = lastPlayed < 0 ? seq : lastPlayed + static_cast<int16_t>(static_cast<uint16_t>(seq - lastPlayed));
                run.inOrder = run.inOrder && played > lastPlayed;
                lastPlayed = played;
                run.ages.push_back(block - played - placement);
            }
            const StreamNeed need = mgr.TakeNeed();
            if (tuner.OnTake(need.lateBlocks, need.mostBehindBlocks)) {
                run.fell = run.fell || (holding && tuner.Target() < placement);
                ++run.moves;
                mgr.SetPlacement(static_cast<uint32_t>(tuner.Target()));
            }
            run.lowest = std::min(run.lowest, tuner.Target());
            run.highest = std::max(run.highest, tuner.Target());
            ++block;
            takeDue += period;
        }
    }
    run.fallOuts = mgr.GetRecvState().fallOuts;
    run.last = tuner.Target();
    return run;
}

}  // namespace

// Whatever holds up the unit, the receive path or the card, every block the card takes is in its
// place: its age (the take's block less the packet's, beyond the placement) is the same for the
// whole run; a stall costs gaps, never a shift, and nothing is placed anew. With a host streaming
// the placement never falls and rises only when the hiccups keep coming; without one it follows
// them and comes back down once the machine is quiet.
TEST(LoadedCard, EveryBlockIsInItsPlaceThroughEveryStall)
{
    const double seconds = 90.0;
    for (bool holding : {true, false})
    for (uint32_t seed : {11u, 12u, 13u}) {
        SCOPED_TRACE(testing::Message() << (holding ? "a host streams" : "no host") << ", seed " << seed);
        // Stalls of every kind for the first 25 s, then quiet.
        const auto stalls = MakeStalls(seed, 25.0, {Held::Receiver, Held::Sender, Held::Process, Held::Socket});
        const CardRun run = PlayCard(1.0, stalls, seconds, holding, seed);
        ASSERT_FALSE(run.ages.empty());
        EXPECT_TRUE(run.inOrder) << "played twice or out of order";
        EXPECT_EQ(run.fallOuts, 0u) << "a stream on the card's own clock is never placed anew";
        const auto span = std::minmax_element(run.ages.begin(), run.ages.end());
        EXPECT_EQ(*span.first, *span.second) << "every block at one age";
        EXPECT_FALSE(run.fell) << "the placement fell while a host streamed";
        if (holding) {
            EXPECT_GT(run.highest, 5) << "stalls this often keep coming: the placement rose";
        } else {
            // Down a quiet span after the last that needed more: within two spans of the stalls' end.
            EXPECT_EQ(run.last, 5) << "65 quiet seconds bring it back down";
        }
        std::printf("[ figures  ] %s, seed %u: %zu stalls, placement %lld to %lld (now %lld, %d moves), %llu gaps of "
                    "%llu takes\n",
                    holding ? "holding" : "free", seed, stalls.size(), static_cast<long long>(run.lowest),
                    static_cast<long long>(run.highest), static_cast<long long>(run.last), run.moves,
                    static_cast<unsigned long long>(run.gaps), static_cast<unsigned long long>(run.takes));
    }
}

// A unit whose clock runs apart from the card's: its line is followed a block at a time, each such
// correction its own, and between them every block is at one age.
TEST(LoadedCard, AUnitOnAnotherClockIsFollowedABlockAtATime)
{
    for (double ratio : {1.0002, 0.9998}) {
        SCOPED_TRACE(ratio);
        const double seconds = 60.0;
        const CardRun run = PlayCard(ratio, {}, seconds, true, 7);
        // 60 s at 200 ppm: 2.4 blocks of drift.
        EXPECT_GE(run.fallOuts, 2u);
        EXPECT_LE(run.fallOuts, 4u);
        int steps = 0;
        for (size_t i = 1; i < run.ages.size(); ++i) {
            const int64_t d = run.ages[i] - run.ages[i - 1];
            ASSERT_LE(std::abs(d), 1) << "a jump of " << d << " blocks";
            steps += d != 0;
        }
        EXPECT_EQ(static_cast<uint64_t>(steps), run.fallOuts);
        EXPECT_TRUE(run.inOrder);
        EXPECT_EQ(run.last, 5);
    }
}
