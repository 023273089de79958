#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace os {

// A mutex with a name for the reports of slow locking. Lockable directly (std::lock_guard works),
// but taken through StatLock wherever a slow lock should show up in the debug log.
class StatMutexBase
{
public:
    explicit StatMutexBase(const wchar_t* name) : name_(std::make_shared<const std::wstring>(name ? name : L"")) {}
    virtual ~StatMutexBase() = default;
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
