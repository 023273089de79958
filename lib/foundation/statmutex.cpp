#include "foundation/statmutex.h"

#include "foundation/clock.h"
#include "foundation/environment.h"

namespace {

// Whole milliseconds of a tick count, truncating. The full 64-bit count is converted: a lock
// held longer than 2^32 ticks (seven minutes at 10 MHz) is exactly the one worth reading right.
uint64_t TicksToMs(uint64_t ticks, uint32_t frequency)
{
    return static_cast<uint64_t>(MulDiv64(static_cast<int64_t>(ticks), 1000, frequency));
}

bool BelowThreshold(uint64_t ticks, uint32_t frequency, uint32_t thresholdMs)
{
    return frequency == 0 || ticks < MulDiv32(thresholdMs, frequency, 1000);
}

// The one way these reports reach the debug log: the process environment's log, if it has one.
void WriteReport(const std::wstring& line)
{
    if (line.empty())
        return;
    if (std::shared_ptr<IDebugLog> log = GetProcessLog())
        log->Write(line);
}

}  // namespace

namespace os {

std::wstring LockReportLine(const std::wstring& name, const LockStamps& s, uint32_t thresholdMs)
{
    if (BelowThreshold(s.after - s.requested, s.frequency, thresholdMs))
        return std::wstring();
    return L"LOCK: " + name + L": Total=" + std::to_wstring(TicksToMs(s.after - s.requested, s.frequency)) +
           L" Waiting=" + std::to_wstring(TicksToMs(s.acquired - s.requested, s.frequency)) +
           L" Owning=" + std::to_wstring(TicksToMs(s.unlockStart - s.acquired, s.frequency)) +
           L" Release=" + std::to_wstring(TicksToMs(s.after - s.unlockStart, s.frequency));
}

std::wstring DurationReportLine(const wchar_t* name, uint64_t start, uint64_t now, uint32_t frequency,
                                uint32_t thresholdMs)
{
    if (BelowThreshold(now - start, frequency, thresholdMs))
        return std::wstring();
    return L"DURATION: " + std::to_wstring(TicksToMs(now - start, frequency)) + L" ms : " + (name ? name : L"");
}

StatLock::StatLock(StatMutexBase& mutex) : mutex_(&mutex)
{
    requested_ = QpcNow();
    mutex_->lock();
    acquired_ = QpcNow();
}

StatLock::~StatLock()
{
    LockStamps s{requested_, acquired_, QpcNow(), 0, 0};
    // Taken while the mutex is still held: once it is unlocked it may be gone.
    const std::shared_ptr<const std::wstring> name = mutex_->name_;
    mutex_->unlock();
    s.after = QpcNow(&s.frequency);
    try {
        WriteReport(LockReportLine(*name, s, thresholdMs_));
    } catch (...) {
        // A report that cannot be made is dropped; a destructor must not throw.
    }
}

}  // namespace os

DurationReporter::DurationReporter(const wchar_t* name) : start_(os::QpcNow()), name_(name) {}

DurationReporter::~DurationReporter()
{
    uint32_t frequency = 0;
    uint64_t now = os::QpcNow(&frequency);
    try {
        WriteReport(os::DurationReportLine(name_, start_, now, frequency, thresholdMs_));
    } catch (...) {
        // As for StatLock.
    }
}
