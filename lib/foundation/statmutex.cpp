#include "foundation/statmutex.h"

#include "foundation/clock.h"
#include "foundation/environment.h"
#include "foundation/text.h"
#include "foundation/win.h"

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

void WriteReports(const std::vector<std::wstring>& lines)
{
    for (const std::wstring& line : lines)
        WriteReport(line);
}

std::wstring LocalClock()
{
    SYSTEMTIME t;
    ::GetLocalTime(&t);
    return StringFormat(L"%02u:%02u:%02u.%03u", unsigned(t.wHour), unsigned(t.wMinute), unsigned(t.wSecond),
                        unsigned(t.wMilliseconds));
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

std::vector<std::wstring> SlowLockLog::Add(const std::wstring& name, const LockStamps& s, uint32_t thresholdMs,
                                          const std::wstring& clock)
{
    std::vector<std::wstring> lines;
    const std::wstring own = LockReportLine(name, s, thresholdMs);
    if (own.empty())
        return lines;
    if (!BelowThreshold(s.after - s.requested, s.frequency, kLongLockMs)) {
        lines.push_back(own);
        return lines;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    Folded& f = names_[name];
    const uint64_t period = uint64_t(kPeriodSeconds) * f.frequency;
    if (f.open && f.frequency == s.frequency && s.after >= f.begun && s.after - f.begun < period) {
        if (f.count == 0 || s.after - s.requested > f.longest.after - f.longest.requested) {
            f.longest = s;
            f.longestAt = clock;
        }
        ++f.count;
        f.thresholdMs = thresholdMs;
        return lines;
    }
    if (f.count > 0)
        lines.push_back(SummaryLine(name, f));
    lines.push_back(own);
    f = Folded();
    f.open = true;
    f.begun = s.after;
    f.frequency = s.frequency;
    f.since = clock;
    return lines;
}

std::vector<std::wstring> SlowLockLog::Flush(const std::wstring& name)
{
    std::vector<std::wstring> lines;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = names_.find(name);
    if (it != names_.end() && it->second.count > 0) {
        lines.push_back(SummaryLine(name, it->second));
        it->second.count = 0;
    }
    return lines;
}

std::wstring SlowLockLog::SummaryLine(const std::wstring& name, const Folded& f)
{
    // The longest's own report, without its "LOCK: <name>: ".
    const std::wstring longest = LockReportLine(name, f.longest, f.thresholdMs).substr(name.size() + 8);
    return L"LOCK: " + name + L": " + std::to_wstring(f.count) + L" more slow locks of " + std::to_wstring(f.thresholdMs) +
           L"-" + std::to_wstring(kLongLockMs - 1) + L" ms since " + f.since + L", not written one by one; the longest at " +
           f.longestAt + L": " + longest;
}

SlowLockLog& SlowLockLog::Process()
{
    static SlowLockLog* const log = new SlowLockLog();
    return *log;
}

StatMutexBase::~StatMutexBase()
{
    try {
        WriteReports(SlowLockLog::Process().Flush(*name_));
    } catch (...) {
        // As for StatLock.
    }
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
        // The clock only for a lock slow enough to be reported: the common quick one costs nothing more.
        if (!BelowThreshold(s.after - s.requested, s.frequency, thresholdMs_))
            WriteReports(SlowLockLog::Process().Add(*name, s, thresholdMs_, LocalClock()));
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
