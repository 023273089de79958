#include "network/syncmanager.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>

#include "foundation/clock.h"
#include "foundation/environment.h"
#include "foundation/text.h"
#include "foundation/win.h"

namespace Network {

namespace {

const char kFile[] = "src\\SyncManager";

int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Runs body on the pacing thread; whatever it throws is counted and logged (the first time and
// every 1000th after, so a target that fails on every tick cannot flood the log), never passed on.
template <typename F>
void Contained(IDebugLog* log, const std::wstring& name, const wchar_t* what, uint64_t& failures, F&& body)
{
    std::wstring why;
    try {
        body();
        return;
    } catch (const std::exception& e) {
        why = L": " + FromUtf8Lenient(e.what(), std::strlen(e.what()));
    } catch (...) {
    }
    if ((++failures == 1 || failures % 1000 == 0) && log)
        log->Write(StringFormat(L"%s: %s failed (%I64u times)%s", name, std::wstring(what), failures, why));
}

}  // namespace

void RateEstimator::Reset(uint32_t minNotices, int64_t minSpan, int64_t binWidth)
{
    minNotices_ = minNotices;
    minSpan_ = minSpan;
    binWidth_ = std::max<int64_t>(binWidth > 0 ? binWidth : minSpan / 10, 1);
    count_ = 0;
    firstRemote_ = firstLocal_ = lastLocal_ = 0;
    binHead_ = binCount_ = 0;
    binIndex_ = 0;
    good_ = 0.0;
}

void RateEstimator::Add(int64_t local, int64_t remote)
{
    if (count_ == 0) {
        firstRemote_ = remote;
        firstLocal_ = local;
    }
    // Saturates: a count wrapping to 0 would make a long-valid estimate invalid for a moment.
    if (count_ != std::numeric_limits<uint32_t>::max())
        ++count_;
    lastLocal_ = local;
    const Point p{static_cast<double>(remote - firstRemote_), static_cast<double>(local - firstLocal_)};
    // A stamp behind the newest bin (the remote clock never goes back, but a source may) counts
    // for the newest bin.
    const int64_t index = std::max(FloorDiv(remote - firstRemote_, binWidth_), binIndex_);
    if (binCount_ == 0 || index != binIndex_) {
        // A new bin: the one before is complete, and the estimate is made again (fifty times a
        // second, not at every notice).
        if (binCount_ == kBins) {
            binHead_ = (binHead_ + 1) % kBins;
            --binCount_;
        }
        bins_[(binHead_ + binCount_) % kBins] = p;
        ++binCount_;
        binIndex_ = index;
        if (binCount_ >= 2)
            Fit();
        return;
    }
    Point& newest = bins_[(binHead_ + binCount_ - 1) % kBins];
    if (p.y - p.x < newest.y - newest.x)
        newest = p;
}

void RateEstimator::Fit()
{
    // The lower hull of the bins (they come in the order of their remote times).
    size_t h = 0;
    for (size_t i = 0; i < binCount_; ++i) {
        const Point& p = bins_[(binHead_ + i) % kBins];
        while (h >= 2) {
            const Point& o = hull_[h - 2];
            const Point& a = hull_[h - 1];
            if ((a.x - o.x) * (p.y - o.y) - (a.y - o.y) * (p.x - o.x) > 0.0)
                break;
            --h;
        }
        hull_[h++] = p;
    }
    // Its edge over the middle: the ends of the hull are where late bins can still bend it.
    const double middle = (hull_[0].x + hull_[h - 1].x) / 2;
    size_t e = 0;
    while (e + 2 < h && hull_[e + 1].x < middle)
        ++e;
    if (!(hull_[e + 1].x > hull_[e].x))
        return;
    double slope = (hull_[e + 1].y - hull_[e].y) / (hull_[e + 1].x - hull_[e].x);
    double base = hull_[e].y - slope * hull_[e].x;
    // The bins near the line, fitted; twice, the second time near the first fit.
    const double tolerance = static_cast<double>(binWidth_) / 10;
    size_t used = 0;
    double spanFrom = 0.0, spanTo = 0.0;
    for (int pass = 0; pass < 2; ++pass) {
        double n = 0, sx = 0, sy = 0;
        double lowest = std::numeric_limits<double>::max();
        for (size_t i = 0; i < binCount_; ++i) {
            const Point& p = bins_[(binHead_ + i) % kBins];
            lowest = std::min(lowest, p.y - (base + slope * p.x));
        }
        base += lowest;  // the line runs under the earliest arrivals
        for (size_t i = 0; i < binCount_; ++i) {
            const Point& p = bins_[(binHead_ + i) % kBins];
            if (p.y - (base + slope * p.x) <= tolerance) {
                n += 1;
                sx += p.x;
                sy += p.y;
            }
        }
        if (n < 2)
            return;
        const double mx = sx / n, my = sy / n;
        double sxx = 0, sxy = 0;
        used = 0;
        for (size_t i = 0; i < binCount_; ++i) {
            const Point& p = bins_[(binHead_ + i) % kBins];
            if (p.y - (base + slope * p.x) <= tolerance) {
                sxx += (p.x - mx) * (p.x - mx);
                sxy += (p.x - mx) * (p.y - my);
                spanFrom = used++ == 0 ? p.x : spanFrom;
                spanTo = p.x;
            }
        }
        if (!(sxx > 0.0) || !(sxy > 0.0))
            return;
        slope = sxy / sxx;
        base = my - slope * mx;
    }
    if (count_ < minNotices_ || used < 5 || spanTo - spanFrom < static_cast<double>(minSpan_))
        return;
    // The spread of the bins about the fit gives the slope's own uncertainty: bins that cluster
    // (a long gap between two runs of arrivals) or scatter must wait for a longer span.
    double ssr = 0, sxx = 0;
    {
        double n = 0, sx = 0;
        for (size_t i = 0; i < binCount_; ++i) {
            const Point& p = bins_[(binHead_ + i) % kBins];
            const double r = p.y - (base + slope * p.x);
            if (std::fabs(r) <= tolerance) {
                ssr += r * r;
                n += 1;
                sx += p.x;
            }
        }
        const double mx = n > 0 ? sx / n : 0.0;
        for (size_t i = 0; i < binCount_; ++i) {
            const Point& p = bins_[(binHead_ + i) % kBins];
            if (std::fabs(p.y - (base + slope * p.x)) <= tolerance)
                sxx += (p.x - mx) * (p.x - mx);
        }
        if (n < 5 || !(sxx > 0.0) || std::sqrt(ssr / (n - 2) / sxx) / slope > kMaxError)
            return;
    }
    const double ratio = 1.0 / slope;
    // Outside the bound the last good estimate stays.
    if (std::fabs(ratio - 1.0) <= bound_)
        good_ = ratio;
}

ISyncManager* CreateSyncManager(const std::wstring& name) { return new SyncManager(name); }

SyncManager::SyncManager(const std::wstring& name)
    : name_(name.empty() ? std::wstring(L"SyncManager") : name),
      log_(GetProcessLog()),
      counterFreq_(os::QpcFreq()),
      stopEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      outSyncFreq_(StringFormat(L"%s.OutSyncFreq", name_)),
      outSyncDur_(StringFormat(L"%s.OutSyncDur", name_)),
      outWaitFreq_(StringFormat(L"%s.OutWaitFreq", name_)),
      outWaitDur_(StringFormat(L"%s.OutWaitDur", name_))
{
    // Without a counter the records cannot be set up; Start refuses to run then anyway.
    if (counterFreq_ >= 1) {
        outSyncFreq_.Init(0, 1, counterFreq_, 1000, 0, 50);
        outSyncDur_.Init(1, 1, counterFreq_, 1000, 0, 50);
        outWaitFreq_.Init(0, 1, counterFreq_, 1000, 0, 50);
        outWaitDur_.Init(1, 1, counterFreq_, 1000, 0, 50);
    }
    targets_.reserve(8);
    thread_.reset(new os::MyThreadCb([this] { return ThreadProc(); }));
    thread_->SetPriority(6);
}

SyncManager::~SyncManager()
{
    ErrInfo dropped = Stop();
    thread_.reset();  // waits for a body that a target's Stop left finishing
    stopEvent_.Close();
}

void SyncManager::Log(const std::wstring& line)
{
    if (log_)
        log_->Write(line);
}

bool SyncManager::OnPacingThread() const { return pacingThreadId_.load() == os::CurrentThreadId(); }

void SyncManager::AddTarget(ISyncTarget* target)
{
    if (!target)
        return;
    auto add = [&] {
        if (std::find(targets_.begin(), targets_.end(), target) == targets_.end())
            targets_.push_back(target);
    };
    if (OnPacingThread()) {
        add();  // from a target: the tick in progress holds OutMutex already
        return;
    }
    os::StatLock out(outMutex_);
    add();
}

ErrInfo SyncManager::DelTarget(ISyncTarget* target)
{
    ErrInfo err("Network::SyncManager::DelTarget", kFile, __LINE__);
    auto del = [&] {
        auto it = target ? std::find(targets_.begin(), targets_.end(), target) : targets_.end();
        if (it == targets_.end())
            return false;
        if (delivering_)
            *it = nullptr;  // the tick walks the set by index; emptied slots go when it ends
        else
            targets_.erase(it);
        return true;
    };
    bool found;
    if (OnPacingThread()) {
        found = del();
    } else {
        // Waits for a tick in progress: once this returns the target is never called again.
        os::StatLock out(outMutex_);
        found = del();
    }
    if (!found)
        err.SetError(L"Sync target not found");
    return err;
}

int64_t SyncManager::LocalTicks(int64_t counter)
{
    std::lock_guard<std::mutex> l(speedMutex_);
    const int64_t since = counter - anchorCounter_;
    if (speed_ == 1.0)
        return anchorLocal_ + since;
    const double scaled = static_cast<double>(since) * speed_;
    // The speed is bounded, so this only guards against a counter that ran wild.
    const double limit = 9.0e18;
    return anchorLocal_ + static_cast<int64_t>(std::max(-limit, std::min(limit, scaled)));
}

int64_t SyncManager::CounterAt(int64_t localTicks)
{
    std::lock_guard<std::mutex> l(speedMutex_);
    const int64_t since = localTicks - anchorLocal_;
    if (speed_ == 1.0)
        return anchorCounter_ + since;
    return anchorCounter_ + static_cast<int64_t>(std::llround(static_cast<double>(since) / speed_));
}

int64_t SyncManager::LocalSamples(int64_t localTicks) const { return MulDiv64(localTicks, syncFreq_, counterFreq_); }

void SyncManager::ResetEstimator()
{
    inRate_ = 0;
    estimator_.Reset();
}

void SyncManager::SetRateBound(double bound)
{
    os::StatLock in(inMutex_);
    estimator_.SetBound(bound);
}

void SyncManager::ResetOutput()
{
    outEstimate_ = Estimate();
    outPos_ = -1;
    outBase_ = -1;
}

SyncManager::Estimate SyncManager::GetEstimate()
{
    double ratio;
    {
        os::StatLock in(inMutex_);
        ratio = inRate_ != 0 ? estimator_.Ratio() : 0.0;
    }
    Estimate e;
    if (ratio > 0.0) {
        // A fraction with a fixed denominator: the pace is exact to a part in a billion.
        e.localSpan = int64_t(1) << 30;
        e.remoteSpan = static_cast<int64_t>(std::llround(ratio * static_cast<double>(e.localSpan)));
    }
    return e;
}

void SyncManager::OnSync(ISyncSource*, int64_t timestamp, uint32_t rate)
{
    try {
        const int64_t local = LocalTicks(os::QpcCounter());
        os::StatLock in(inMutex_);
        const int64_t now = LocalSamples(local);
        if (rate == 0 || timestamp < 0) {
            ResetEstimator();
            return;
        }
        if (inRate_ != 0 && now - estimator_.LastLocal() > 2 * static_cast<int64_t>(syncFreq_)) {
            ResetEstimator();  // a silence of over two seconds: the next notice begins anew
            return;
        }
        if (inRate_ == 0) {
            inRate_ = rate;
            // Five notices over a fifth of a second (of the remote rate, counted in samples of ours).
            estimator_.Reset(5, static_cast<int64_t>(inRate_ / 5));
        }
        estimator_.Add(now, MulDiv64(timestamp, syncFreq_, inRate_));
    } catch (...) {
        // A notice that cannot be taken is lost; the caller's thread must go on.
    }
}

ErrInfo SyncManager::Init(const SyncManagerInfo& info)
{
    ErrInfo err("Network::SyncManager::Init", kFile, __LINE__);
    if (OnPacingThread())
        return err.SetError(L"Init called from a sync target");
    // The pacing thread and the notices read both values; written under both locks like SetSyncFreq.
    os::StatLock out(outMutex_);
    os::StatLock in(inMutex_);
    syncFreq_ = info.syncFreq;
    step_ = info.step;
    return err;
}

ErrInfo SyncManager::SetSyncFreq(unsigned syncFreq, unsigned step)
{
    ErrInfo err("Network::SyncManager::SetSyncFreq", kFile, __LINE__);
    if (OnPacingThread())
        return err.SetError(L"SetSyncFreq called from a sync target");
    os::StatLock out(outMutex_);
    os::StatLock in(inMutex_);
    if (syncFreq_ == syncFreq && step_ == step)
        return err;
    syncFreq_ = syncFreq;
    step_ = step;
    ResetEstimator();
    ResetOutput();
    return err;
}

unsigned SyncManager::GetSyncFreq()
{
    if (OnPacingThread())
        return syncFreq_;  // the tick in progress holds OutMutex
    os::StatLock out(outMutex_);
    return syncFreq_;
}

ErrInfo SyncManager::SetSpeed(double speed)
{
    ErrInfo err("Network::SyncManager::SetSpeed", kFile, __LINE__);
    if (!(speed >= kMinSpeed && speed <= kMaxSpeed))
        return err.SetError(StringFormat(L"Speed out of range: %g", speed));
    std::lock_guard<std::mutex> l(speedMutex_);
    // Anchor the scaled clock where it stands now, so that it goes on from there at the new speed.
    const int64_t counter = os::QpcCounter();
    const int64_t since = counter - anchorCounter_;
    anchorLocal_ += speed_ == 1.0 ? since : static_cast<int64_t>(static_cast<double>(since) * speed_);
    anchorCounter_ = counter;
    speed_ = speed;
    return err;
}

double SyncManager::GetSpeed()
{
    std::lock_guard<std::mutex> l(speedMutex_);
    return speed_;
}

ErrInfo SyncManager::Start()
{
    ErrInfo err("Network::SyncManager::Start", kFile, __LINE__);
    if (OnPacingThread())
        return err.SetError(L"Start called from a sync target");
    std::lock_guard<std::mutex> control(controlMutex_);
    if (started_)
        return err;
    if (counterFreq_ < 1)
        return err.SetError(L"No high-resolution counter");
    if (!stopEvent_.IsValid())
        return err.SetError(L"No stop event");
    {
        os::StatLock out(outMutex_);
        os::StatLock in(inMutex_);
        // Zero would make the thread tick without pause.
        if (syncFreq_ == 0 || step_ == 0)
            return err.SetError(L"Sync frequency and step must not be 0");
        ResetEstimator();
        ResetOutput();
    }
    thread_->Wait(1);  // a run that a target stopped may still be finishing
    ::ResetEvent(stopEvent_.Get());
    stopRequested_ = false;
    if (!thread_->Start(1))
        return err.SetError(StringFormat(L"Cannot start the sync thread: %hs", thread_->ErrorText().c_str()));
    started_ = true;
    return err;
}

ErrInfo SyncManager::Stop()
{
    ErrInfo err("Network::SyncManager::Stop", kFile, __LINE__);
    if (OnPacingThread()) {
        // Waiting here would wait for this very thread: it ends after the tick instead.
        started_ = false;
        stopRequested_ = true;
        ::SetEvent(stopEvent_.Get());
        return err;
    }
    std::lock_guard<std::mutex> control(controlMutex_);
    if (started_) {
        started_ = false;
        stopRequested_ = true;
        ::SetEvent(stopEvent_.Get());
    }
    thread_->Wait(1);  // the thread reports its statistics before it ends
    return err;
}

bool SyncManager::IsStarted() { return started_; }

int64_t SyncManager::GetTickDue() { return OnPacingThread() ? tickDue_ : 0; }

unsigned SyncManager::ThreadProc()
{
    pacingThreadId_ = os::CurrentThreadId();
    uint64_t passFailures = 0;
    bool ticked = false;  // the first pass waits
    for (;;) {
        // The stop is seen through its flag, and the 1 ms wait is a plain sleep: under Wine a wait
        // on an event is a round trip to the Wine server, which a process with a clock per unit
        // (the emulator) would otherwise make thousands of times a second, slowing down every
        // other call of the process that needs the server.
        if (!ticked) {  // due ticks go back to back
            const uint64_t s = os::QpcNow();
            outWaitFreq_.Start(s);
            outWaitDur_.Start(s);
            ::Sleep(1);
            outWaitDur_.Stop(os::QpcNow());
        }
        if (stopRequested_)
            break;
        ticked = false;
        if (!started_)
            continue;
        Contained(log_.get(), name_, L"sync pass", passFailures, [&] { ticked = Pass(); });
    }
    pacingThreadId_ = 0;
    outSyncFreq_.Report();
    outSyncDur_.Report();
    outWaitFreq_.Report();
    outWaitDur_.Report();
    return 0;
}

bool SyncManager::Pass()
{
    os::StatLock out(outMutex_);
    if (outBase_ >= 0 && outPos_ >= 0) {
        const Estimate e = GetEstimate();
        if (e.IsValid() && !outEstimate_.IsValid()) {
            outBase_ += outPos_;
            outPos_ = 0;
            Log(StringFormat(L"%s: Sync LOCK. Ratio=%.6f", name_, e.Ratio()));
        }
        if (!e.IsValid() && outEstimate_.IsValid()) {
            outBase_ += MulDiv64(outPos_, outEstimate_.localSpan, outEstimate_.remoteSpan);
            outPos_ = 0;
            Log(StringFormat(L"%s: Sync FAIL", name_));
        }
        if (e.IsValid() && outEstimate_.IsValid() && e.remoteSpan != outEstimate_.remoteSpan) {
            // A new ratio paces from the last tick on; applied to all the time since the lock it
            // would move the position by that time times the change, a jump of ticks. Rounded,
            // not truncated: the ratio changes many times a second, and a bias of half a sample
            // each time would add up to a pace of its own.
            outBase_ += std::llround(static_cast<double>(outPos_) * static_cast<double>(outEstimate_.localSpan) /
                                     static_cast<double>(outEstimate_.remoteSpan));
            outPos_ = 0;
        }
        outEstimate_ = e;
    }
    const uint64_t stamp = os::QpcNow();
    const int64_t now = LocalSamples(LocalTicks(static_cast<int64_t>(stamp)));
    if (outBase_ < 0)
        outBase_ = now;
    int64_t elapsed = now - outBase_;
    if (outEstimate_.IsValid())
        elapsed = MulDiv64(elapsed, outEstimate_.remoteSpan, outEstimate_.localSpan);
    const int64_t step = step_;
    int64_t passedOver = 0;
    if (outPos_ < 0) {
        outPos_ = elapsed;
    } else if (elapsed < outPos_ + step) {
        return false;
    } else {
        const int64_t lag = elapsed - (outPos_ + step);
        if (lag > kMaxLagSteps * step) {
            passedOver = lag / step;
            Log(StringFormat(L"%s: held up %I64d ms: %I64d ticks passed over", name_,
                             MulDiv64(lag, 1000, static_cast<int64_t>(syncFreq_)), passedOver));
        }
        outPos_ += (passedOver + 1) * step;
    }
    // Where this tick belongs on the counter: its position on the paced clock, back in local time.
    const int64_t dueLocal = outBase_ + (outEstimate_.IsValid()
                                             ? MulDiv64(outPos_, outEstimate_.localSpan, outEstimate_.remoteSpan)
                                             : outPos_);
    tickDue_ = CounterAt(MulDiv64(dueLocal, counterFreq_, static_cast<int64_t>(syncFreq_)));
    outTimestamp_ += passedOver * step;
    EmitTick(stamp);
    return true;
}

void SyncManager::EmitTick(uint64_t stamp)
{
    outSyncFreq_.Start(stamp);
    outSyncDur_.Start(stamp);
    delivering_ = true;
    // By index: a target may add or remove targets (itself included) while it is called.
    for (size_t i = 0; i < targets_.size(); ++i) {
        if (targets_[i])
            CallTarget(targets_[i]);
    }
    delivering_ = false;
    targets_.erase(std::remove(targets_.begin(), targets_.end(), nullptr), targets_.end());
    outTimestamp_ += step_;
    outSyncDur_.Stop(os::QpcNow());
}

void SyncManager::CallTarget(ISyncTarget* target)
{
    Contained(log_.get(), name_, L"sync target", targetFailures_, [&] { target->OnSync(this, outTimestamp_, syncFreq_); });
}

}  // namespace Network
