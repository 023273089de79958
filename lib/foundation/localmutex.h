#pragma once
// A mutex of this process whose wait object goes with it. The toolchain's std::mutex and
// std::recursive_mutex never free theirs: the event made the first time two threads meet on the
// lock stays behind when the mutex is destroyed, one handle for every such object that ever had
// to wait (a driver object made and streamed from again and again).
#include "foundation/win.h"

namespace os {

// Recursive: the owning thread may lock it again while it holds it. Lockable (std::lock_guard,
// std::unique_lock).
class LocalMutex
{
public:
    LocalMutex() { ::InitializeCriticalSection(&section_); }
    ~LocalMutex() { ::DeleteCriticalSection(&section_); }
    LocalMutex(const LocalMutex&) = delete;
    LocalMutex& operator=(const LocalMutex&) = delete;

    void lock() { ::EnterCriticalSection(&section_); }
    bool try_lock() { return ::TryEnterCriticalSection(&section_) != 0; }
    void unlock() { ::LeaveCriticalSection(&section_); }

private:
    CRITICAL_SECTION section_;
};

}  // namespace os
