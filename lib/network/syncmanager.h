#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/debuglog.h"
#include "foundation/errinfo.h"
#include "foundation/handle.h"
#include "foundation/statmutex.h"
#include "foundation/thread.h"
#include "network/rtpstats.h"
#include "network/sync.h"

namespace Network {

struct SyncManagerInfo
{
    uint32_t syncFreq = 0;  // the rate of the tick timestamps, samples per second
    uint32_t step = 0;      // samples per tick
};

// How fast a remote clock runs against the local one, learnt from its notices: each notice gives a
// remote time and the local time of its arrival, both in samples of one rate. Not locked: the
// owner serialises the calls.
//
// A notice can come late but never early: it waits in a socket, behind a held-up thread or in a
// burst that a stalled sender makes up. So the estimate follows the earliest arrivals, not all of
// them: the notices are gathered in bins of a fiftieth of a second of remote time, each bin keeping
// its earliest notice; the lower hull of those points gives a first line, immune to any arrival
// that came late; the bins lying within a couple of milliseconds of that line are then fitted by
// least squares, and the slope of the fit is the ratio. The bins cover the last few seconds.
class RateEstimator
{
public:
    // An estimate further than this from 1 is refused: a real unit's clock differs from the PC's
    // by far less, and such a figure only says that the arrivals were held up.
    static constexpr double kDefaultBound = 0.005;
    static constexpr size_t kBins = 256;
    // The standard error of the slope that an estimate may have when it is taken.
    static constexpr double kMaxError = 0.0003;

    // Forgets everything; the next notice is the first. An estimate needs minNotices notices and
    // good bins over at least minSpan remote samples; binWidth 0 makes bins of minSpan / 10.
    void Reset(uint32_t minNotices = 0, int64_t minSpan = 0, int64_t binWidth = 0);
    void Add(int64_t local, int64_t remote);
    // Remote samples per local sample: the last estimate within the bound, 0 while there is none.
    double Ratio() const { return good_; }
    uint32_t Count() const { return count_; }
    int64_t LastLocal() const { return lastLocal_; }
    // How far from 1 an estimate may lie (0.005: 0.995 to 1.005).
    void SetBound(double bound) { bound_ = bound; }
    double Bound() const { return bound_; }

private:
    struct Point
    {
        double x, y;  // remote and local samples since the first notice
    };
    void Fit();

    uint32_t minNotices_ = 0, count_ = 0;
    int64_t minSpan_ = 0, binWidth_ = 1;
    double bound_ = kDefaultBound;
    int64_t firstRemote_ = 0, firstLocal_ = 0, lastLocal_ = 0;
    // A ring of bins, oldest at binHead_; the newest is the one filling.
    std::array<Point, kBins> bins_{};
    std::array<Point, kBins> hull_{};
    size_t binHead_ = 0, binCount_ = 0;
    int64_t binIndex_ = 0;  // of the newest bin
    double good_ = 0.0;
};

// The one audio clock: a pacing thread that emits a tick (a clock notice to every target) each
// step samples, paced by the local counter until the clock notices fed to OnSync give a valid
// estimate of a remote clock, and by that remote clock from then on.
//
// Lock order: "SyncManager::OutMutex" is held while the targets are called, so a target may take
// any lock that comes after it; a notice (OnSync) takes only "SyncManager::InMutex", the last lock
// of all. Hence: never call SetSyncFreq, GetSyncFreq, Init, AddTarget or DelTarget while holding a
// lock that a target takes in its OnSync (except from inside that OnSync itself, where AddTarget,
// DelTarget and Stop are allowed).
class ISyncManager : public ISyncSource, public ISyncTarget
{
public:
    virtual ~ISyncManager() = default;
    virtual ErrInfo Init(const SyncManagerInfo& info) = 0;
    virtual ErrInfo SetSyncFreq(unsigned syncFreq, unsigned step) = 0;
    virtual unsigned GetSyncFreq() = 0;
    // Accepted from 0.01 to 100; anything else (0, negative, not finite) is refused and the
    // speed stays as it was.
    virtual ErrInfo SetSpeed(double speed) = 0;
    virtual double GetSpeed() = 0;
    virtual ErrInfo Start() = 0;
    virtual ErrInfo Stop() = 0;
    virtual bool IsStarted() = 0;
    // From inside a target's OnSync: the counter value (os::QpcCounter's) at which the tick being
    // delivered was due; 0 outside a tick. A tick comes a little after its time, and after a
    // held-up pacing thread several come back to back: this says where each belongs.
    virtual int64_t GetTickDue() = 0;
};

// Owned by the caller. An empty name becomes "SyncManager".
ISyncManager* CreateSyncManager(const std::wstring& name);

class SyncManager : public ISyncManager
{
public:
    explicit SyncManager(const std::wstring& name);
    ~SyncManager() override;
    SyncManager(const SyncManager&) = delete;
    SyncManager& operator=(const SyncManager&) = delete;

    // Unlike a plain target set, these may be called while ticks run: DelTarget waits for a tick
    // in progress, so a removed target is never called after DelTarget has returned.
    void AddTarget(ISyncTarget* target) override;
    ErrInfo DelTarget(ISyncTarget* target) override;

    void OnSync(ISyncSource* source, int64_t timestamp, uint32_t rate) override;

    ErrInfo Init(const SyncManagerInfo& info) override;
    ErrInfo SetSyncFreq(unsigned syncFreq, unsigned step) override;
    unsigned GetSyncFreq() override;
    ErrInfo SetSpeed(double speed) override;
    double GetSpeed() override;
    ErrInfo Start() override;
    // From inside a target's OnSync it only tells the pacing thread to end after this tick.
    ErrInfo Stop() override;
    bool IsStarted() override;
    int64_t GetTickDue() override;

    const std::wstring& Name() const { return name_; }
    // How far from 1 a rate estimate may lie before it is refused (RateEstimator::kDefaultBound
    // unless set); tests widen it to follow a made-up clock whose pace stands out.
    void SetRateBound(double bound);

    static constexpr double kMinSpeed = 0.01;
    static constexpr double kMaxSpeed = 100.0;
    // A pacing thread held up for up to this many steps emits the missed ticks back to back, each
    // with its own timestamp: nothing is lost, and each tick's work lands where it belongs, a
    // little late. Held up longer, the ticks whose time has gone are passed over: the next tick's
    // timestamp is the one due now, so the clock's time stays the time that passed (a card on this
    // clock keeps its rate through a hold-up) and what comes after a hold-up is in its place at
    // once, while what was due during it is lost.
    static constexpr int64_t kMaxLagSteps = 20;

private:
    // The ratio as a fraction, for exact integer pacing.
    struct Estimate
    {
        int64_t remoteSpan = 0, localSpan = 0;
        bool IsValid() const { return remoteSpan > 0 && localSpan > 0; }
        double Ratio() const
        {
            return IsValid() ? static_cast<double>(remoteSpan) / static_cast<double>(localSpan) : 0.0;
        }
    };

    // The counter scaled by the speed. A speed change keeps it continuous, so that changing the
    // speed of a running clock neither stalls nor floods the ticks.
    int64_t LocalTicks(int64_t counter);
    // Back from local ticks to the counter.
    int64_t CounterAt(int64_t localTicks);
    int64_t LocalSamples(int64_t localTicks) const;  // reads syncFreq_: under either lock

    void ResetEstimator();  // under InMutex
    void ResetOutput();     // under OutMutex
    Estimate GetEstimate();  // takes InMutex

    unsigned ThreadProc();
    // One pass under OutMutex; true when it emitted a tick.
    bool Pass();
    void EmitTick(uint64_t stamp);
    void CallTarget(ISyncTarget* target);
    void Log(const std::wstring& line);
    bool OnPacingThread() const;

    const std::wstring name_;
    std::shared_ptr<IDebugLog> log_;
    const int64_t counterFreq_;

    std::unique_ptr<os::MyThreadCb> thread_;
    std::mutex controlMutex_;  // Start, Stop and destruction against each other
    std::atomic<bool> started_{false};
    os::Handle stopEvent_;
    std::atomic<bool> stopRequested_{false};  // set with the stop event; what the pacing thread reads
    std::atomic<unsigned> pacingThreadId_{0};

    os::StatMutex inMutex_{L"SyncManager::InMutex"};
    os::StatMutex outMutex_{L"SyncManager::OutMutex"};

    // Leaf lock of the speed and its anchor.
    std::mutex speedMutex_;
    double speed_ = 1.0;
    int64_t anchorCounter_ = 0, anchorLocal_ = 0;

    // Targets: under OutMutex. While a tick is delivered the pacing thread owns the mutex and the
    // set is changed in place by its targets: a removed entry becomes null until the tick ends.
    std::vector<ISyncTarget*> targets_;
    bool delivering_ = false;
    uint64_t targetFailures_ = 0;

    // Written under both locks, read under either.
    uint32_t syncFreq_ = 0, step_ = 0;

    // Estimator, under InMutex.
    uint32_t inRate_ = 0;
    RateEstimator estimator_;

    // Output, under OutMutex.
    Estimate outEstimate_;
    int64_t outTimestamp_ = 0, outPos_ = -1, outBase_ = -1;
    int64_t tickDue_ = 0;  // the counter value at which the tick being delivered was due

    // Pacing thread only.
    Statistics outSyncFreq_, outSyncDur_, outWaitFreq_, outWaitDur_;
};

}  // namespace Network
