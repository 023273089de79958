#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "foundation/handle.h"
#include "foundation/localmutex.h"

namespace os {

// A thread object with priority levels 0 (idle) to 6 (time-critical), default 3 (normal).
// Start and Wait poll flags instead of blocking on the thread handle, so that both can be used
// where blocking on a thread is forbidden (a DLL being unloaded).
//
// The body (Work) must end by itself: its owner tells it to (a flag of the owner's) and then
// calls Wait. Start, Wait and SetPriority belong to the owner's thread. A Wait made on the thread
// itself returns at once (it would wait for ever); an object must never be destroyed on its own
// thread.
//
// RULE FOR DERIVED CLASSES: a class that derives from MyThread must tell its body to stop and
// call WaitForEnd() in its OWN destructor. By the time the base destructor runs, the derived
// members that the body uses are gone, so a body still running then runs on destroyed state.
// The base destructor waits as well, which keeps the base's own state valid and guarantees that
// a body that had not begun yet never begins.
class MyThread
{
public:
    MyThread() = default;
    virtual ~MyThread();
    MyThread(const MyThread&) = delete;
    MyThread& operator=(const MyThread&) = delete;

    // Stores the level; applies it at once to a thread that exists.
    void SetPriority(unsigned level);
    unsigned Priority() const { return level_; }

    // Starts the body on a new thread. While a body is starting, running or being waited for:
    // pollMs 0 returns true at once without starting anything; otherwise Start sleeps pollMs at
    // a time until the earlier run has ended and then starts again. False when the thread cannot
    // be created or the object is being destroyed.
    bool Start(unsigned pollMs);
    // Sleeps pollMs at a time until the body has ended, then waits (bounded) until the thread has
    // left this module's code, and closes (and forgets) the handle. Returns at once on the
    // object's own thread.
    void Wait(unsigned pollMs);

    bool IsRunning() const { return starting_ || running_; }
    // True on the thread that runs (or ran) the body.
    bool IsCurrentThread() const;
    unsigned ExitValue() const { return exitValue_; }
    bool Failed() const { return failed_; }
    std::string ErrorText() const;

    // The Win32 priority of a level; any level above 6 is normal.
    static int WinPriority(unsigned level);

protected:
    virtual unsigned Work() = 0;

    // For destructors: no Start succeeds from now on, and a running body is waited for.
    void WaitForEnd();

private:
    static unsigned __stdcall ThreadEntry(void* self);
    bool CreateThread();
    void Run();

    mutable LocalMutex mutex_;  // the handle, the error text, and the start/destroy hand-over
    Handle handle_;
    std::string errorText_;
    std::atomic<unsigned> level_{3};
    std::atomic<unsigned> exitValue_{0};
    std::atomic<unsigned long> threadId_{0};
    std::atomic<bool> starting_{false}, running_{false}, waiting_{false}, destroying_{false}, failed_{false};
};

// A thread whose body is a function.
class MyThreadCb : public MyThread
{
public:
    explicit MyThreadCb(std::function<unsigned()> body) : body_(std::move(body)) {}
    ~MyThreadCb() override { WaitForEnd(); }

protected:
    unsigned Work() override { return body_(); }

private:
    std::function<unsigned()> body_;
};

// Always true.
bool Sleep(unsigned ms);
unsigned CurrentThreadId();

}  // namespace os

// Runs function(argument) on a thread of the system pool; false when it cannot be queued.
// An exception escaping the function ends there. From queueing until the pool thread has left the
// task, the module of the function (and that of this launcher) stays loaded, so a library may be
// freed at any time after its own last task has told it that it is done.
bool RunOnThreadPool(void (*function)(void*), void* argument);
