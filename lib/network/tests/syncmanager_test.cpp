#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/tests/peer_process.h"
#include "foundation/text.h"
#include "foundation/win.h"
#include "loopback.h"
#include "network/syncmanager.h"

using looptest::LineCatcher;
using looptest::WaitFor;
using Network::ISyncManager;
using Network::ISyncSource;
using Network::ISyncTarget;

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kStep = 192;
// The step of the tests that measure a pace: 100 ms at 48 kHz, so that the kMaxLagSteps steps after
// which a late pacing thread restarts the output (seconds) lie far beyond any
// stall that a loaded machine causes, and a restart found there is a fault. The pace does not
// depend on the step.
constexpr uint32_t kPaceStep = 4800;
// Counter time over which a pace is measured: long against the lateness of single ticks.
constexpr double kPaceSeconds = 2.0;
// How far a measured pace may lie from the wanted one: its figure stays within 0.5% with twice the
// cores in busy loops (within 0.25% at a load of 25-50 on 8 cores), and a pace 3% off is a fault.
constexpr double kPaceTolerance = 0.01;

struct Tick
{
    int64_t ts;
    uint32_t rate;
    ISyncSource* source;
    int64_t counter;
};

// Records every tick with the counter at its arrival; the hook (set before the ticks start) runs
// inside OnSync on the pacing thread.
class TickRecorder : public ISyncTarget
{
public:
    std::function<void(const Tick&, size_t index)> hook;

    void OnSync(ISyncSource* source, int64_t ts, uint32_t rate) override
    {
        const Tick t{ts, rate, source, os::QpcCounter()};
        size_t index;
        {
            std::lock_guard<std::mutex> l(mutex_);
            ticks_.push_back(t);
            index = ticks_.size() - 1;
        }
        if (hook)
            hook(t, index);
    }
    std::vector<Tick> Ticks()
    {
        std::lock_guard<std::mutex> l(mutex_);
        return ticks_;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> l(mutex_);
        return ticks_.size();
    }
    bool WaitCount(size_t n) { return WaitFor([&] { return Count() >= n; }); }

private:
    std::mutex mutex_;
    std::vector<Tick> ticks_;
};

// Samples of tick time per second of counter time between ticks a and b.
double TickRate(const std::vector<Tick>& t, size_t a, size_t b)
{
    const double seconds = static_cast<double>(t[b].counter - t[a].counter) / static_cast<double>(os::QpcFreq());
    return static_cast<double>(t[b].ts - t[a].ts) / seconds;
}

// Every tick comes from the manager with its rate, and the timestamps rise by one step at a time,
// or, after a pacing thread held up for longer than it catches up, by the steps whose time went
// by meanwhile: never ahead of the time that passed since the first tick (when the ticks are
// those from the start, whose first came at its time).
void ExpectContiguous(const std::vector<Tick>& t, ISyncSource* source, uint32_t rate = kRate, int64_t step = kStep,
                      bool fromStart = true)
{
    const double countsPerSample = static_cast<double>(os::QpcFreq()) / rate;
    for (size_t i = 0; i < t.size(); ++i) {
        EXPECT_EQ(t[i].source, source) << i;
        EXPECT_EQ(t[i].rate, rate) << i;
        if (i > 0) {
            const int64_t rise = t[i].ts - t[i - 1].ts;
            ASSERT_TRUE(rise > 0 && rise % step == 0) << "tick " << i << " rose by " << rise;
            if (rise > step) {
                ASSERT_GT(rise / step, Network::SyncManager::kMaxLagSteps) << "tick " << i << ": passed over within the catch-up";
            }
            if (rise > step && fromStart) {
                ASSERT_LE(static_cast<double>(t[i].ts - t[0].ts) * countsPerSample,
                          static_cast<double>(t[i].counter - t[0].counter) + step * countsPerSample)
                    << "tick " << i << ": passed over more than the time that went by";
            }
        }
    }
}

// A made-up remote clock that runs factor times as fast as the counter, sending a notice about
// every 4 ms from its own thread (bounded: at most 2500 notices).
class RemoteClock
{
public:
    RemoteClock(ISyncTarget& target, double factor, uint32_t rate) : target_(target), factor_(factor), rate_(rate)
    {
        thread_ = std::thread([this] {
            const int64_t c0 = os::QpcCounter();
            for (int i = 0; i < 2500 && !stop_; ++i) {
                const double seconds = static_cast<double>(os::QpcCounter() - c0) / static_cast<double>(os::QpcFreq());
                target_.OnSync(nullptr, 1000 + static_cast<int64_t>(seconds * factor_ * rate_), rate_);
                ::Sleep(4);
            }
        });
    }
    ~RemoteClock() { Halt(); }
    void Halt()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

private:
    ISyncTarget& target_;
    const double factor_;
    const uint32_t rate_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::wstring UniqueName(const wchar_t* what)
{
    static std::atomic<unsigned> n{0};
    return StringFormat(L"Sync%u.%s.%u", static_cast<unsigned>(::GetCurrentProcessId()), std::wstring(what), ++n);
}

class SyncManagerTest : public ::testing::Test
{
protected:
    void TearDown() override { sm.reset(); }

    ISyncManager& Make(const wchar_t* what, uint32_t rate = kRate, uint32_t step = kStep)
    {
        name = UniqueName(what);
        sm.reset(Network::CreateSyncManager(name));
        // The made-up remote clocks run far from the local pace, so that following them shows.
        static_cast<Network::SyncManager*>(sm.get())->SetRateBound(1.0);
        ErrInfo set = sm->SetSyncFreq(rate, step);
        EXPECT_TRUE(set.IsOk());
        return *sm;
    }
    // Made, with one target, and started.
    ISyncManager& Running(const wchar_t* what, TickRecorder& r, uint32_t step = kStep)
    {
        ISyncManager& m = Make(what, kRate, step);
        m.AddTarget(&r);
        ErrInfo start = m.Start();
        EXPECT_TRUE(start.IsOk());
        return m;
    }
    ISyncSource* Source() { return sm.get(); }
    // Every line written before this call has reached the catcher.
    void Settle()
    {
        const std::wstring marker = UniqueName(L"settled");
        if (auto log = GetProcessLog())
            log->Write(marker);
        WaitFor([&] { return lines.Has(marker); });
    }
    // The pacing thread fell more than kMaxLagSteps steps behind and passed ticks over.
    bool Stalled()
    {
        Settle();
        return lines.Has(name + L": held up ");
    }
    // The output went on without a restart, at the wanted rate from tick `from` on. The pace is
    // taken between the least late tick of the run's first quarter and that of its last quarter
    // (lateness against the line of the wanted rate): the load delays ticks, and those two are the
    // ones it delayed least, so a wrong pace shows however loaded the machine is.
    void ExpectPace(const std::vector<Tick>& t, size_t from, double wantRate)
    {
        EXPECT_FALSE(Stalled()) << "the output restarted";
        ASSERT_GE(t.size(), from + 8) << "too few ticks to measure a pace";
        const double freq = static_cast<double>(os::QpcFreq());
        auto lateness = [&](size_t i) {
            return static_cast<double>(t[i].counter - t[from].counter) -
                   static_cast<double>(t[i].ts - t[from].ts) * freq / wantRate;
        };
        auto leastLate = [&](size_t begin, size_t end) {
            size_t best = begin;
            for (size_t i = begin; i < end; ++i)
                if (lateness(i) < lateness(best))
                    best = i;
            return best;
        };
        const size_t quarter = (t.size() - from) / 4;
        const size_t a = leastLate(from, from + quarter), b = leastLate(t.size() - quarter, t.size());
        const double ratio = TickRate(t, a, b) / wantRate;
        std::printf("[ figures  ] %s: pace %.4f of the wanted rate (ticks %zu and %zu); first to last tick %.4f\n",
                    peer::OwnArch(), ratio, a, b, TickRate(t, from, t.size() - 1) / wantRate);
        EXPECT_NEAR(ratio, 1.0, kPaceTolerance);
    }
    // Sync FAIL lines other than the timeout's.
    size_t PlainFails()
    {
        return lines.Count(name + L": Sync FAIL") - lines.Count(name + L": Sync FAIL. Internal sync timeout.");
    }
    bool PlainFailOrStall()
    {
        return WaitFor([&] { return PlainFails() > 0 || lines.Has(name + L": Sync FAIL. Internal sync timeout."); });
    }
    bool Logged(const wchar_t* suffix, int ms = looptest::kPatienceMs)
    {
        const std::wstring line = name + suffix;
        return WaitFor([&] { return lines.Has(line); }, ms);
    }
    // Ticks expected in the given seconds of counter time at the given pace.
    static size_t TicksIn(double seconds, double pace, uint32_t rate = kRate, uint32_t step = kStep)
    {
        return static_cast<size_t>(seconds * pace * rate / step) + 1;
    }

    LineCatcher lines;
    std::wstring name;
    std::unique_ptr<ISyncManager> sm;
};

template <typename Case>
class SyncCase : public SyncManagerTest, public ::testing::WithParamInterface<Case>
{
};

// ---------------------------------------------------------------------------------------------

struct SpeedCase
{
    double speed;
};

using FreeRunning = SyncCase<SpeedCase>;

TEST_P(FreeRunning, TicksOneStepApartAtTheScaledLocalPace)
{
    const double speed = GetParam().speed;
    ISyncManager& m = Make(L"free", kRate, kPaceStep);
    ASSERT_TRUE(m.SetSpeed(speed).IsOk());
    EXPECT_EQ(m.GetSpeed(), speed);
    TickRecorder r;
    m.AddTarget(&r);
    ASSERT_TRUE(m.Start().IsOk());
    EXPECT_TRUE(m.IsStarted());
    ASSERT_TRUE(r.WaitCount(TicksIn(kPaceSeconds, speed, kRate, kPaceStep)));
    ASSERT_TRUE(m.Stop().IsOk());
    EXPECT_FALSE(m.IsStarted());

    const auto t = r.Ticks();
    EXPECT_EQ(t.front().ts, 0);  // a new manager's first tick
    ExpectContiguous(t, Source(), kRate, kPaceStep);
    ExpectPace(t, 1, kRate * speed);

    // Nothing arrives after Stop has returned.
    ::Sleep(20);
    EXPECT_EQ(r.Count(), t.size());
}

INSTANTIATE_TEST_SUITE_P(Speeds, FreeRunning, ::testing::Values(SpeedCase{1.0}, SpeedCase{2.0}, SpeedCase{0.5}));

// ---------------------------------------------------------------------------------------------

struct RemoteCase
{
    double factor;
    uint32_t remoteRate;
};

using FollowsRemote = SyncCase<RemoteCase>;

TEST_P(FollowsRemote, LocksAndTicksAtTheRemotePace)
{
    const RemoteCase c = GetParam();
    TickRecorder r;
    ISyncManager& m = Running(L"remote", r, kPaceStep);
    ASSERT_TRUE(m.IsStarted());
    RemoteClock remote(m, c.factor, c.remoteRate);
    ASSERT_TRUE(Logged(L": Sync LOCK"));
    const size_t locked = r.Count();
    ASSERT_TRUE(r.WaitCount(locked + TicksIn(kPaceSeconds, c.factor, kRate, kPaceStep)));
    remote.Halt();
    ASSERT_TRUE(m.Stop().IsOk());

    const auto t = r.Ticks();
    ExpectContiguous(t, Source(), kRate, kPaceStep);
    ExpectPace(t, locked + 1, kRate * c.factor);
    EXPECT_EQ(PlainFails(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Clocks, FollowsRemote,
                         ::testing::Values(RemoteCase{1.5, kRate}, RemoteCase{0.7, kRate}, RemoteCase{1.3, 44100}));

// ---------------------------------------------------------------------------------------------

struct EstimateCase
{
    int notices;
    int64_t advance;  // remote samples from one notice to the next
    bool locks;
};

// Valid from the fifth notice on, once the notices span at least a fifth of a second remotely:
// the estimator as the sync manager sets it up, fed notices that arrive in step with their stamps.
TEST(EstimateRule, LocksOnlyWithFiveNoticesOverAFifthOfASecond)
{
    const EstimateCase cases[] = {
        {4, 4800, false}, {5, 4800, true}, {10, 1000, false}, {11, 1000, true}, {8, -1000, false},
    };
    for (const EstimateCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.notices << " notices " << c.advance << " apart");
        Network::RateEstimator est;
        est.Reset(5, kRate / 5);
        const int64_t local = 123456;
        for (int i = 0; i < c.notices; ++i)
            est.Add(local + i * std::abs(c.advance), 7000 + i * c.advance);
        EXPECT_EQ(est.Ratio() > 0.0, c.locks);
        if (c.locks) {
            EXPECT_DOUBLE_EQ(est.Ratio(), 1.0);
        }
    }
}

// A remote clock whose pace lies outside the bound is never followed, and an estimate outside it
// keeps the last one inside.
TEST(EstimateRule, AnEstimateOutsideTheBoundIsRefused)
{
    struct Case
    {
        double first, then;  // remote samples per local sample over 2 s, then over 6 s
        double lo, hi;       // where the ratio in force at the end lies (0, 0: none)
    };
    const Case cases[] = {
        {1.0, 1.0, 1.0, 1.0},         {1.004, 1.004, 1.004, 1.004}, {0.996, 0.996, 0.996, 0.996},
        {1.01, 1.01, 0.0, 0.0},       {0.98, 0.98, 0.0, 0.0},       {1.002, 1.05, 1.002, 1.005},
        {0.998, 0.9, 0.995, 0.998},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " then " << c.then);
        Network::RateEstimator est;
        est.Reset(5, kRate / 5);
        double remote = 0;
        for (int64_t local = 0; local < 8 * kRate; local += kStep) {
            est.Add(local, std::llround(remote));
            remote += kStep * (local < 2 * kRate ? c.first : c.then);
        }
        EXPECT_GE(est.Ratio(), c.lo - 1e-6);
        EXPECT_LE(est.Ratio(), c.hi + 1e-6);
    }
}

// ---------------------------------------------------------------------------------------------

struct DropCase
{
    int64_t ts;
    uint32_t rate;
};

using DropsEstimate = SyncCase<DropCase>;

TEST_P(DropsEstimate, AResetNoticeFallsBackToTheLocalPaceWithoutAJump)
{
    TickRecorder r;
    ISyncManager& m = Running(L"drop", r, kPaceStep);
    ASSERT_TRUE(m.IsStarted());
    {
        RemoteClock remote(m, 1.5, kRate);
        ASSERT_TRUE(Logged(L": Sync LOCK"));
    }
    // The silence alone keeps the lock; the notice drops it.
    m.OnSync(nullptr, GetParam().ts, GetParam().rate);
    ASSERT_TRUE(PlainFailOrStall());
    const size_t failed = r.Count();
    // What was learnt before is gone: one more notice is a first notice, not a valid estimate.
    m.OnSync(nullptr, 100000000, kRate);
    ASSERT_TRUE(r.WaitCount(failed + TicksIn(kPaceSeconds, 1.0, kRate, kPaceStep)));
    ASSERT_TRUE(m.Stop().IsOk());

    const auto t = r.Ticks();
    ExpectContiguous(t, Source(), kRate, kPaceStep);
    ExpectPace(t, failed + 1, kRate);
    EXPECT_EQ(PlainFails(), 1u);
    EXPECT_EQ(lines.Count(name + L": Sync LOCK"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Notices, DropsEstimate, ::testing::Values(DropCase{-1, kRate}, DropCase{5000000, 0}));

TEST_F(SyncManagerTest, ALockHoldsThroughASilenceAndTheNoticeAfterItStartsANewEstimate)
{
    TickRecorder r;
    ISyncManager& m = Running(L"silence", r, kPaceStep);
    ASSERT_TRUE(m.IsStarted());
    {
        RemoteClock remote(m, 1.5, kRate);
        ASSERT_TRUE(Logged(L": Sync LOCK"));
    }
    ::Sleep(2300);  // more than two seconds without a notice
    EXPECT_FALSE(Stalled()) << "the output restarted";
    EXPECT_EQ(PlainFails(), 0u);
    {
        RemoteClock remote(m, 1.5, kRate);
        ASSERT_TRUE(PlainFailOrStall());
        ASSERT_FALSE(Stalled()) << "the output restarted";
        ASSERT_TRUE(WaitFor([&] { return lines.Count(name + L": Sync LOCK") == 2; }));
    }
    ASSERT_TRUE(m.Stop().IsOk());
    ExpectContiguous(r.Ticks(), Source(), kRate, kPaceStep);
}

// ---------------------------------------------------------------------------------------------

TEST_F(SyncManagerTest, TargetsJoinAndLeaveWhileTicking)
{
    ISyncManager& m = Make(L"targets");
    TickRecorder first, late, slow;
    std::atomic<bool> removed{false};
    std::atomic<int> afterRemoval{0};
    std::atomic<bool> inSlow{false};
    slow.hook = [&](const Tick&, size_t) {
        if (removed)
            ++afterRemoval;
        inSlow = true;
        ::Sleep(10);
        inSlow = false;
        if (removed)
            ++afterRemoval;  // DelTarget returned while this call still ran
    };
    m.AddTarget(&first);
    m.AddTarget(&first);  // one entry
    m.AddTarget(&slow);
    ASSERT_TRUE(m.Start().IsOk());
    ASSERT_TRUE(first.WaitCount(5));

    m.AddTarget(&late);
    ASSERT_TRUE(late.WaitCount(10));

    // Removed while it is being called: DelTarget waits for that call to end.
    ASSERT_TRUE(WaitFor([&] { return inSlow.load(); }));
    ErrInfo del = m.DelTarget(&slow);
    EXPECT_TRUE(del.IsOk());
    removed = true;
    const size_t slowCount = slow.Count();
    ASSERT_TRUE(first.WaitCount(first.Count() + 10));

    ErrInfo again = m.DelTarget(&slow);
    EXPECT_FALSE(again.IsOk());
    EXPECT_EQ(again.Text(), L"Sync target not found");
    ErrInfo never = m.DelTarget(nullptr);
    EXPECT_EQ(never.Text(), L"Sync target not found");
    ASSERT_TRUE(m.Stop().IsOk());

    EXPECT_EQ(afterRemoval, 0);
    EXPECT_EQ(slow.Count(), slowCount);
    const auto f = first.Ticks();
    const auto l = late.Ticks();
    ExpectContiguous(f, Source());
    ExpectContiguous(l, Source(), kRate, kStep, false);
    EXPECT_GT(l.front().ts, f.front().ts);
    EXPECT_EQ(l.back().ts, f.back().ts);  // both got every tick since the late one joined
}

TEST_F(SyncManagerTest, ATargetMayRemoveItselfAndAddAnotherFromItsTick)
{
    ISyncManager& m = Make(L"self");
    TickRecorder leaving, successor, bystander;
    leaving.hook = [&](const Tick&, size_t index) {
        if (index == 4) {
            ErrInfo del = m.DelTarget(&leaving);
            EXPECT_TRUE(del.IsOk());
            m.AddTarget(&successor);
            EXPECT_EQ(m.GetSyncFreq(), kRate);  // read inside the tick without locking itself out
            ErrInfo set = m.SetSyncFreq(kRate, kStep);
            EXPECT_FALSE(set.IsOk());
        }
    };
    m.AddTarget(&leaving);
    m.AddTarget(&bystander);
    ASSERT_TRUE(m.Start().IsOk());
    ASSERT_TRUE(successor.WaitCount(10));
    ASSERT_TRUE(m.Stop().IsOk());

    EXPECT_EQ(leaving.Count(), 5u);
    const auto b = bystander.Ticks();
    ExpectContiguous(b, Source());
    ExpectContiguous(successor.Ticks(), Source(), kRate, kStep, false);
    EXPECT_EQ(successor.Ticks().back().ts, b.back().ts);
}

// ---------------------------------------------------------------------------------------------

struct ThrowCase
{
    const char* what;
    std::function<void()> thrower;
};

using ThrowingTarget = SyncCase<ThrowCase>;

TEST_P(ThrowingTarget, CostsOnlyItsOwnCall)
{
    ISyncManager& m = Make(L"throw");
    TickRecorder before, thrower, after;
    thrower.hook = [&](const Tick&, size_t) { GetParam().thrower(); };
    m.AddTarget(&before);
    m.AddTarget(&thrower);
    m.AddTarget(&after);
    ASSERT_TRUE(m.Start().IsOk());
    ASSERT_TRUE(after.WaitCount(20));
    ASSERT_TRUE(m.Stop().IsOk());

    ExpectContiguous(before.Ticks(), Source());
    ExpectContiguous(after.Ticks(), Source());
    EXPECT_GE(thrower.Count(), 20u);  // called on every tick despite throwing each time
    EXPECT_TRUE(Logged(L": sync target failed (1 times)"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ThrowingTarget,
                         ::testing::Values(ThrowCase{"std", [] { throw std::runtime_error("target broke"); }},
                                           ThrowCase{"int", [] { throw 42; }}),
                         [](const ::testing::TestParamInfo<ThrowCase>& i) { return std::string(i.param.what); });

// ---------------------------------------------------------------------------------------------

TEST_F(SyncManagerTest, StopWhileATickRunsThenStartGoesOnWithTheNextTimestamp)
{
    ISyncManager& m = Make(L"stop");
    TickRecorder r;
    std::atomic<bool> stopped{false};
    std::atomic<int> afterStop{0};
    std::atomic<bool> inTick{false};
    r.hook = [&](const Tick&, size_t) {
        if (stopped)
            ++afterStop;
        inTick = true;
        ::Sleep(5);
        inTick = false;
    };
    m.AddTarget(&r);
    EXPECT_TRUE(m.Stop().IsOk());  // not started: nothing to do
    ASSERT_TRUE(m.Start().IsOk());
    ASSERT_TRUE(m.Start().IsOk());  // started: nothing to do
    ASSERT_TRUE(r.WaitCount(5));
    ASSERT_TRUE(WaitFor([&] { return inTick.load(); }));
    ASSERT_TRUE(m.Stop().IsOk());
    stopped = true;
    EXPECT_FALSE(m.IsStarted());
    const size_t n = r.Count();
    ::Sleep(20);
    EXPECT_EQ(afterStop, 0);
    EXPECT_TRUE(Logged(L".OutSyncFreq:"));  // the statistics are reported at the stop

    stopped = false;
    ASSERT_TRUE(m.Start().IsOk());
    ASSERT_TRUE(r.WaitCount(n + 5));
    ASSERT_TRUE(m.Stop().IsOk());
    ExpectContiguous(r.Ticks(), Source());  // the timestamps went on where they stopped
}

TEST_F(SyncManagerTest, ATargetMayStopTheManagerFromItsTick)
{
    ISyncManager& m = Make(L"selfstop");
    TickRecorder r;
    r.hook = [&](const Tick&, size_t index) {
        if (index == 4) {
            ErrInfo stop = m.Stop();
            EXPECT_TRUE(stop.IsOk());
        }
    };
    m.AddTarget(&r);
    ASSERT_TRUE(m.Start().IsOk());
    ASSERT_TRUE(WaitFor([&] { return !m.IsStarted(); }));
    ::Sleep(30);
    EXPECT_EQ(r.Count(), 5u);

    // Started again from outside, it runs on until stopped again.
    ASSERT_TRUE(m.Start().IsOk());
    ASSERT_TRUE(r.WaitCount(12));
    ASSERT_TRUE(m.Stop().IsOk());
    ExpectContiguous(r.Ticks(), Source());
}

// ---------------------------------------------------------------------------------------------

// A target takes a lock of its own in every tick (as the buffer switch takes the audio area's
// mutex), while another thread holds that lock and sends notices (as the receive path sends the
// restart notice under its channel lock), and a third reads and sets the frequency.
TEST_F(SyncManagerTest, NoDeadlockWithATargetThatTakesALockHeldByTheNoticeSender)
{
    ISyncManager& m = Make(L"order");
    std::mutex area;
    TickRecorder r;
    r.hook = [&](const Tick&, size_t) {
        std::lock_guard<std::mutex> l(area);
        ::Sleep(0);
    };
    m.AddTarget(&r);
    ASSERT_TRUE(m.Start().IsOk());

    std::atomic<int> finished{0};
    std::thread notices([&] {
        for (int i = 0; i < 400; ++i) {
            std::lock_guard<std::mutex> l(area);
            m.OnSync(nullptr, i % 50 == 0 ? -1 : i * 192, kRate);
            ::Sleep(i % 4 == 0 ? 1 : 0);
        }
        ++finished;
    });
    std::thread control([&] {
        for (int i = 0; i < 200; ++i) {
            EXPECT_EQ(m.GetSyncFreq(), kRate);
            ErrInfo same = m.SetSyncFreq(kRate, kStep);
            EXPECT_TRUE(same.IsOk());
            ::Sleep(i % 4 == 0 ? 1 : 0);
        }
        ++finished;
    });
    if (!WaitFor([&] { return finished == 2; })) {
        ADD_FAILURE() << "deadlock between the tick, the notices and the control calls";
        std::fflush(nullptr);
        std::_Exit(1);  // the threads cannot be joined
    }
    notices.join();
    control.join();
    const size_t n = r.Count();
    ASSERT_TRUE(r.WaitCount(n + 5));  // still ticking
    ASSERT_TRUE(m.Stop().IsOk());
    ExpectContiguous(r.Ticks(), Source());
}

// ---------------------------------------------------------------------------------------------

struct BlockCase
{
    int blockMs;
    uint32_t step;
    bool timeout;
};

using BlockedTarget = SyncCase<BlockCase>;

// A block of six steps is caught up; one of sixty passes the missed ticks over, so that the clock's
// time stays the time that went by. The catch-up case runs on the long steps, so that no stall of
// a loaded machine added to the block reaches kMaxLagSteps.
TEST_P(BlockedTarget, LateTicksComeBackToBackUpToTheLagLimitThenTheyArePassedOver)
{
    const BlockCase c = GetParam();
    ISyncManager& m = Make(L"block", kRate, c.step);
    TickRecorder r;
    constexpr size_t kBlocked = 10;
    r.hook = [&](const Tick&, size_t index) {
        if (index == kBlocked)
            ::Sleep(static_cast<DWORD>(c.blockMs));
    };
    m.AddTarget(&r);
    ASSERT_TRUE(m.Start().IsOk());
    ASSERT_TRUE(r.WaitCount(kBlocked + 30));
    ASSERT_TRUE(m.Stop().IsOk());

    const auto t = r.Ticks();
    ExpectContiguous(t, Source(), kRate, c.step);
    const int64_t nominal = os::QpcFreq() * c.step / kRate;
    if (c.timeout) {
        // The tick after the block carries the time that went by (at least the block, less a step),
        // and the ones after it come at the pace instead of back to back: the twenty ticks after
        // it take most of twenty steps. No tick comes before its time, so the load can only
        // lengthen that.
        EXPECT_TRUE(Stalled());
        const int64_t jumped = (t[kBlocked + 1].ts - t[kBlocked].ts) / c.step;
        EXPECT_GE(jumped * c.step * 1000 / kRate, c.blockMs - 2 * int64_t(c.step) * 1000 / kRate) << "passed over";
        const int64_t span = t[kBlocked + 21].counter - t[kBlocked + 1].counter;
        EXPECT_GT(span, 10 * nominal) << "the backlog was emitted";
        return;
    }
    EXPECT_FALSE(Stalled()) << "a block of six steps passed ticks over";
    // How late each tick arrives against its place on the line of the ticks before the block
    // (index times the nominal spacing); the earliest of a run is the one the load delayed least.
    auto lateness = [&](size_t i) { return t[i].counter - static_cast<int64_t>(i) * nominal; };
    int64_t line = std::numeric_limits<int64_t>::max(), leastLateAfter = line;
    for (size_t i = 0; i < t.size(); ++i) {
        if (i < kBlocked)
            line = std::min(line, lateness(i));
        if (i >= kBlocked + 10)
            leastLateAfter = std::min(leastLateAfter, lateness(i));
    }
    // The missed ticks are caught up: later ticks lie on the line again, where a manager that went
    // on from the block's end would stay a whole block behind. (Their spacing proves nothing: on a
    // loaded machine even ticks due back to back arrive apart.)
    const double behindMs = 1000.0 * static_cast<double>(leastLateAfter - line) / static_cast<double>(os::QpcFreq());
    std::printf("[ figures  ] behind the line after a %d ms block (%s): %.1f ms\n", c.blockMs,
                peer::OwnArch(), behindMs);
    EXPECT_LT(behindMs, c.blockMs / 2.0) << "the missed ticks were not caught up";
}

INSTANTIATE_TEST_SUITE_P(Blocks, BlockedTarget,
                         ::testing::Values(BlockCase{600, kPaceStep, false}, BlockCase{250, kStep, true}));

// A clock whose pacing thread is held up again and again, for longer than it catches up, keeps its
// rate: the time of its ticks is the time that went by (a card with no unit to follow, on a busy
// machine, once ran at 45,730 Hz of its 48,000 when a hold-up restarted its output from where it
// was).
TEST_F(SyncManagerTest, AClockHeldUpAgainAndAgainKeepsItsRate)
{
    ISyncManager& m = Make(L"keep");
    TickRecorder r;
    r.hook = [&](const Tick&, size_t index) {
        if (index % 40 == 39 && index < 400)
            ::Sleep(120);  // 30 steps
    };
    m.AddTarget(&r);
    ASSERT_TRUE(m.Start().IsOk());
    ASSERT_TRUE(r.WaitCount(450));
    ASSERT_TRUE(m.Stop().IsOk());
    const auto t = r.Ticks();
    ExpectContiguous(t, Source());
    // From the first tick to the last, as many samples as seconds went by: the last tick lies
    // within the catch-up and a step of its time.
    const double seconds = static_cast<double>(t.back().counter - t.front().counter) / static_cast<double>(os::QpcFreq());
    const double samples = static_cast<double>(t.back().ts - t.front().ts);
    std::printf("[ figures  ] %.0f samples in %.3f s: %.0f Hz\n", samples, seconds, samples / seconds);
    EXPECT_GE(samples, seconds * kRate - (Network::SyncManager::kMaxLagSteps + 1) * kStep);
    EXPECT_LE(samples, seconds * kRate + kStep);
}

// ---------------------------------------------------------------------------------------------

TEST_F(SyncManagerTest, NewFrequencyRestartsTheOutputAndTheSameOneChangesNothing)
{
    ISyncManager& m = Make(L"freq", kRate, kPaceStep);
    TickRecorder r;
    std::atomic<bool> changed{false};
    std::atomic<size_t> firstNew{0};
    r.hook = [&](const Tick& t, size_t index) {
        if (t.rate == 96000 && !changed.exchange(true))
            firstNew = index;
    };
    m.AddTarget(&r);
    ASSERT_TRUE(m.Start().IsOk());
    ASSERT_TRUE(r.WaitCount(5));
    ASSERT_TRUE(m.SetSyncFreq(kRate, kPaceStep).IsOk());
    ASSERT_TRUE(r.WaitCount(10));
    ASSERT_TRUE(m.SetSyncFreq(96000, 2 * kPaceStep).IsOk());
    EXPECT_EQ(m.GetSyncFreq(), 96000u);
    ASSERT_TRUE(WaitFor([&] { return changed.load(); }));
    const size_t from = firstNew;
    ASSERT_TRUE(r.WaitCount(from + TicksIn(kPaceSeconds, 1.0, 96000, 2 * kPaceStep)));
    ASSERT_TRUE(m.Stop().IsOk());

    const auto t = r.Ticks();
    std::vector<Tick> before(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(from));
    std::vector<Tick> after(t.begin() + static_cast<std::ptrdiff_t>(from), t.end());
    ExpectContiguous(before, Source(), kRate, kPaceStep);
    ExpectContiguous(after, Source(), 96000, 2 * kPaceStep);
    EXPECT_EQ(after.front().ts, before.back().ts + kPaceStep);  // the timestamp line never restarts
    ExpectPace(t, from + 1, 96000);
}

TEST_F(SyncManagerTest, InitSetsTheValuesAndAnEmptyNameIsTheDefault)
{
    sm.reset(Network::CreateSyncManager(L""));
    auto* impl = dynamic_cast<Network::SyncManager*>(sm.get());
    ASSERT_NE(impl, nullptr);
    EXPECT_EQ(impl->Name(), L"SyncManager");
    EXPECT_EQ(sm->GetSyncFreq(), 0u);
    EXPECT_EQ(sm->GetSpeed(), 1.0);
    Network::SyncManagerInfo info;
    info.syncFreq = 44100;
    info.step = 441;
    ASSERT_TRUE(sm->Init(info).IsOk());
    EXPECT_EQ(sm->GetSyncFreq(), 44100u);
    TickRecorder r;
    sm->AddTarget(&r);
    ASSERT_TRUE(sm->Start().IsOk());
    ASSERT_TRUE(r.WaitCount(3));
    ASSERT_TRUE(sm->Stop().IsOk());
    ExpectContiguous(r.Ticks(), sm.get(), 44100, 441);
}

// ---------------------------------------------------------------------------------------------

struct StartRefusal
{
    uint32_t rate, step;
};

using ZeroPace = SyncCase<StartRefusal>;

// Zero would make the thread tick without pause.
TEST_P(ZeroPace, StartIsRefused)
{
    sm.reset(Network::CreateSyncManager(L"zero"));
    Network::SyncManagerInfo info;
    info.syncFreq = GetParam().rate;
    info.step = GetParam().step;
    ASSERT_TRUE(sm->Init(info).IsOk());
    ErrInfo start = sm->Start();
    EXPECT_FALSE(start.IsOk());
    EXPECT_FALSE(sm->IsStarted());
    EXPECT_TRUE(sm->Stop().IsOk());
}

INSTANTIATE_TEST_SUITE_P(Values, ZeroPace,
                         ::testing::Values(StartRefusal{0, kStep}, StartRefusal{kRate, 0}, StartRefusal{0, 0}));

using BadSpeed = SyncCase<double>;

// A speed read from a settings file: zero would stop the clock, a negative one run it backwards,
// a huge one overflow the scaled counter.
TEST_P(BadSpeed, IsRefusedAndTheSpeedStays)
{
    ISyncManager& m = Make(L"badspeed");
    ASSERT_TRUE(m.SetSpeed(1.25).IsOk());
    ErrInfo bad = m.SetSpeed(GetParam());
    EXPECT_FALSE(bad.IsOk());
    EXPECT_EQ(m.GetSpeed(), 1.25);
}

INSTANTIATE_TEST_SUITE_P(Values, BadSpeed,
                         ::testing::Values(0.0, -1.0, 1000.0, 1e308, std::numeric_limits<double>::infinity(),
                                           std::numeric_limits<double>::quiet_NaN()));

using SpeedChange = SyncCase<double>;

// Scaling the whole counter anew would move local time by a fraction of the uptime: ticks would
// stall for hours (slower) or restart with a timeout (faster).
TEST_P(SpeedChange, WhileRunningGoesOnSmoothlyAtTheNewPace)
{
    const double speed = GetParam();
    TickRecorder r;
    ISyncManager& m = Running(L"speedchange", r, kPaceStep);
    ASSERT_TRUE(m.IsStarted());
    ASSERT_TRUE(r.WaitCount(5));
    ASSERT_TRUE(m.SetSpeed(speed).IsOk());
    const size_t from = r.Count() + 1;
    ASSERT_TRUE(r.WaitCount(from + TicksIn(kPaceSeconds, speed, kRate, kPaceStep)));
    ASSERT_TRUE(m.Stop().IsOk());

    const auto t = r.Ticks();
    ExpectContiguous(t, Source(), kRate, kPaceStep);
    ExpectPace(t, from, kRate * speed);
}

INSTANTIATE_TEST_SUITE_P(Speeds, SpeedChange, ::testing::Values(0.5, 2.0));

}  // namespace
