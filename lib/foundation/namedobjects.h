#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/handle.h"
#include "foundation/win.h"

namespace os {

// A named kernel object shared between the service and the drivers. The creating side calls
// Create (with the security it chooses), the other side Open; both close on destruction.
class NamedObject
{
public:
    static constexpr size_t NameCapacity = 64;  // 63 characters and the terminating NUL

    NamedObject(const wchar_t* prefix, const wchar_t* suffix);
    ~NamedObject() = default;
    NamedObject(const NamedObject&) = delete;
    NamedObject& operator=(const NamedObject&) = delete;

    // prefix + suffix cut to 63 characters; a null prefix lets the suffix stand alone.
    void SetName(const wchar_t* prefix, const wchar_t* suffix);
    const wchar_t* Name() const { return name_; }

    bool IsOpen() const { return handle_.IsValid(); }
    void Close() { handle_.Close(); }

    // The system's error code of the last failed Create or Open (0 after success), so that an
    // opener can say why it was refused.
    uint32_t LastError() const { return lastError_; }

protected:
    // Takes the result of a create/open call; false (and closed) when there is no handle.
    bool Adopt(HANDLE h);

    Handle handle_;

private:
    wchar_t name_[NameCapacity];
    uint32_t lastError_ = 0;
};

// Manual-reset event, not signalled when created.
class NamedEvent : public NamedObject
{
public:
    enum WaitResult : unsigned { Signalled = 0, TimedOut = 1, Failed = 2 };

    NamedEvent(const wchar_t* prefix, const wchar_t* suffix = nullptr) : NamedObject(prefix, suffix) {}

    // Opens the event instead when one of that name exists already.
    bool Create(SECURITY_ATTRIBUTES* sa);
    bool Open();
    void Set();
    void Reset();
    // 0 signalled, 1 time-out, 2 anything else (a failed wait, a closed object).
    unsigned Wait(unsigned ms);
};

class NamedMutex : public NamedObject
{
public:
    NamedMutex(const wchar_t* prefix, const wchar_t* suffix = nullptr) : NamedObject(prefix, suffix) {}

    bool Create(SECURITY_ATTRIBUTES* sa);
    bool Open();
    // Waits without a time-out. A mutex abandoned by a holder that died counts as acquired:
    // the data it guards may be half-written, but refusing it would block every party forever.
    bool Lock();
    // The same with a time-out: a mutex shared with other processes may be kept as long as they like.
    enum LockResult : unsigned { Acquired = 0, TimedOut = 1, Failed = 2 };
    LockResult LockFor(unsigned timeoutMs);
    void Unlock();
};

// Holds a named mutex for a scope. When the wait fails the lock is not held (Held() is false) and
// the owner must keep its hands off what the mutex guards.
class NamedMutexLock
{
public:
    explicit NamedMutexLock(NamedMutex& mutex) : mutex_(mutex), result_(mutex.LockFor(INFINITE)) {}
    // Waits at most timeoutMs.
    NamedMutexLock(NamedMutex& mutex, unsigned timeoutMs) : mutex_(mutex), result_(mutex.LockFor(timeoutMs)) {}
    // Waits sliceMs at a time until the mutex is free, a wait fails or stop is set.
    NamedMutexLock(NamedMutex& mutex, unsigned sliceMs, const std::atomic<bool>& stop)
        : mutex_(mutex), result_(NamedMutex::TimedOut)
    {
        while (result_ == NamedMutex::TimedOut && !stop)
            result_ = mutex.LockFor(sliceMs);
    }
    ~NamedMutexLock()
    {
        if (Held())
            mutex_.Unlock();
    }
    NamedMutexLock(const NamedMutexLock&) = delete;
    NamedMutexLock& operator=(const NamedMutexLock&) = delete;
    bool Held() const { return result_ == NamedMutex::Acquired; }
    // Not held because the wait ran out (rather than failed).
    bool TimedOut() const { return result_ == NamedMutex::TimedOut; }

private:
    NamedMutex& mutex_;
    NamedMutex::LockResult result_;
};

}  // namespace os
