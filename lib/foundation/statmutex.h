#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace os {

// A mutex with a name for the reports of slow locking. Lockable directly (std::lock_guard works),
// but taken through StatLock wherever a slow lock should show up in the debug log.
class StatMutexBase
{
public:
    explicit StatMutexBase(const wchar_t* name) : name_(std::make_shared<const std::wstring>(name ? name : L"")) {}
    // Writes what the slow locks of its name still owe the log (see SlowLockLog).
    virtual ~StatMutexBase();
    StatMutexBase(const StatMutexBase&) = delete;
    StatMutexBase& operator=(const StatMutexBase&) = delete;

    const std::wstring& Name() const { return *name_; }
    virtual void lock() = 0;
    virtual void unlock() = 0;

private:
    friend class StatLock;
    // Shared, so that a lock can keep the name for its report past the unlock, when another
    // thread may already have destroyed the mutex.
    std::shared_ptr<const std::wstring> name_;
};

template <typename M>
class StatMutexOf : public StatMutexBase
{
public:
    explicit StatMutexOf(const wchar_t* name) : StatMutexBase(name) {}
    void lock() override { mutex_.lock(); }
    void unlock() override { mutex_.unlock(); }

private:
    M mutex_;
};

using StatMutex = StatMutexOf<std::mutex>;
// The owning thread may lock it again while it holds it.
using StatRecursiveMutex = StatMutexOf<std::recursive_mutex>;

// Scoped lock that writes a "LOCK:" line to the debug log when waiting, holding and releasing
// together took the threshold or more. The line is written after the unlock, so the log's own
// locks are never taken while the mutex is held; the mutex itself is not touched after the
// unlock, so its owner may destroy it as soon as it can lock it.
class StatLock
{
public:
    explicit StatLock(StatMutexBase& mutex);
    ~StatLock();
    StatLock(const StatLock&) = delete;
    StatLock& operator=(const StatLock&) = delete;

private:
    StatMutexBase* mutex_;
    uint64_t requested_;
    uint64_t acquired_;
    uint32_t thresholdMs_ = 5;
};

// Counter stamps of one StatLock, and the frequency they were taken with.
struct LockStamps
{
    uint64_t requested;
    uint64_t acquired;
    uint64_t unlockStart;
    uint64_t after;
    uint32_t frequency;
};

// The "LOCK:" report of these stamps, or an empty text when the whole took less than
// thresholdMs (or there is no counter). Every value is printed in full.
std::wstring LockReportLine(const std::wstring& name, const LockStamps& stamps, uint32_t thresholdMs);

// What the slow locks of each name write to the log. A lock that took kLongLockMs or more, about a
// whole half of the card's audio (960 samples, 20 ms at 48 kHz), is a line of its own at once, every
// one. Shorter ones, from the report threshold on, are what a busy PC gives its threads all the time,
// mostly while they hold a lock: a quiet service's log would be made of them. Of those, the first of
// each minute is a line of its own at once; the others are counted, and one line gives their number,
// since when, and the longest of them with its time, when that minute has passed and the next one
// comes, or when a mutex of the name ends. No slow lock goes uncounted.
class SlowLockLog
{
public:
    static constexpr uint32_t kLongLockMs = 20;
    static constexpr uint32_t kPeriodSeconds = 60;

    // The lines due for a lock of name that took the threshold (thresholdMs) or more; clock is the
    // local time of its end ("hh:mm:ss.mmm"). Stamps of one name come from one counter.
    std::vector<std::wstring> Add(const std::wstring& name, const LockStamps& stamps, uint32_t thresholdMs,
                                  const std::wstring& clock);
    // The line of the locks of name counted and not yet written, if any.
    std::vector<std::wstring> Flush(const std::wstring& name);

    // The one of the process, which StatLock reports to (never destroyed: mutexes of static objects
    // may end after every other static).
    static SlowLockLog& Process();

private:
    struct Folded
    {
        bool open = false;      // a minute has begun with a line of its own
        uint64_t begun = 0;     // the end of that lock, in counter ticks
        uint32_t frequency = 0;
        std::wstring since;     // its clock
        uint64_t count = 0;     // locks counted since, not written
        uint32_t thresholdMs = 0;
        LockStamps longest{};
        std::wstring longestAt;
    };
    static std::wstring SummaryLine(const std::wstring& name, const Folded& f);

    std::mutex mutex_;
    std::map<std::wstring, Folded> names_;
};

// The "DURATION:" report of a section that ran from start to now, or an empty text.
std::wstring DurationReportLine(const wchar_t* name, uint64_t start, uint64_t now, uint32_t frequency,
                                uint32_t thresholdMs);

}  // namespace os

// Scope timer: writes a "DURATION:" line to the debug log when its scope took the threshold or
// more. The name must be a text that outlives the reporter (a literal).
class DurationReporter
{
public:
    explicit DurationReporter(const wchar_t* name);
    ~DurationReporter();
    DurationReporter(const DurationReporter&) = delete;
    DurationReporter& operator=(const DurationReporter&) = delete;

private:
    uint64_t start_;
    uint32_t thresholdMs_ = 5;
    const wchar_t* name_;
};
