#include "foundation/thread.h"

#include <process.h>

#include <exception>

#include "foundation/module.h"
#include "foundation/win.h"

namespace os {

namespace {

// How long Wait waits for a thread whose body has ended to leave the module's code. It ends within
// microseconds, except under the loader lock, where no thread can end: there the wait gives up.
const DWORD kThreadExitWaitMs = 2000;

}  // namespace

MyThread::~MyThread()
{
    WaitForEnd();
}

void MyThread::WaitForEnd()
{
    {
        // Taken with Run's check of the flag: a body either has begun (and is waited for) or
        // never begins.
        std::lock_guard<LocalMutex> lock(mutex_);
        destroying_ = true;
    }
    Wait(1);
}

int MyThread::WinPriority(unsigned level)
{
    static const int table[] = {
        THREAD_PRIORITY_IDLE,    THREAD_PRIORITY_LOWEST,  THREAD_PRIORITY_BELOW_NORMAL,
        THREAD_PRIORITY_NORMAL,  THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
        THREAD_PRIORITY_TIME_CRITICAL,
    };
    return level < sizeof table / sizeof table[0] ? table[level] : THREAD_PRIORITY_NORMAL;
}

void MyThread::SetPriority(unsigned level)
{
    level_ = level;
    std::lock_guard<LocalMutex> lock(mutex_);
    if (handle_.IsValid())
        ::SetThreadPriority(handle_.Get(), WinPriority(level));
}

bool MyThread::Start(unsigned pollMs)
{
    if (destroying_)
        return false;
    if (starting_ || running_ || waiting_) {
        if (pollMs == 0)
            return true;
        while (starting_ || running_ || waiting_)
            ::Sleep(pollMs);
        if (destroying_)
            return false;
    }
    {
        std::lock_guard<LocalMutex> lock(mutex_);
        handle_.Close();
    }
    starting_ = true;
    if (!CreateThread()) {
        starting_ = false;
        return false;
    }
    return true;
}

bool MyThread::CreateThread()
{
    std::lock_guard<LocalMutex> lock(mutex_);
    // Suspended, so that the thread runs at its level from its first instruction.
    unsigned id = 0;
    uintptr_t h = ::_beginthreadex(nullptr, 0, &MyThread::ThreadEntry, this, CREATE_SUSPENDED, &id);
    if (h == 0)
        return false;
    handle_.Reset(reinterpret_cast<HANDLE>(h));
    threadId_ = id;
    ::SetThreadPriority(handle_.Get(), WinPriority(level_));
    ::ResumeThread(handle_.Get());
    return true;
}

void MyThread::Wait(unsigned pollMs)
{
    // The body would wait for its own end, which can only come after the wait.
    if (IsCurrentThread())
        return;
    waiting_ = true;
    while (starting_ || running_)
        ::Sleep(pollMs);
    {
        std::lock_guard<LocalMutex> lock(mutex_);
        // The body has ended, but its thread still runs the last instructions of this module on
        // its way out; a library may be unloaded as soon as its owner has waited.
        if (handle_.IsValid())
            ::WaitForSingleObject(handle_.Get(), kThreadExitWaitMs);
        handle_.Close();
        threadId_ = 0;
    }
    waiting_ = false;
}

bool MyThread::IsCurrentThread() const
{
    const unsigned long id = threadId_;
    return id != 0 && id == ::GetCurrentThreadId();
}

std::string MyThread::ErrorText() const
{
    std::lock_guard<LocalMutex> lock(mutex_);
    return errorText_;
}

unsigned __stdcall MyThread::ThreadEntry(void* self)
{
    static_cast<MyThread*>(self)->Run();
    return 0;
}

void MyThread::Run()
{
    {
        std::lock_guard<LocalMutex> lock(mutex_);
        if (destroying_) {
            // Being destroyed before the body began: the derived object may be gone already.
            starting_ = false;
            return;
        }
        failed_ = false;
        errorText_.clear();
        running_ = true;
        starting_ = false;
    }
    std::string error;
    bool failed = false;
    try {
        exitValue_ = Work();
    } catch (const std::exception& e) {
        failed = true;
        error = e.what();
    } catch (...) {
        failed = true;
        error = "Unrecognized exception";
    }
    if (failed) {
        std::lock_guard<LocalMutex> lock(mutex_);
        errorText_ = error;
        failed_ = true;
    }
    // The last touch of this object: the owner may destroy it as soon as it sees the flag clear.
    running_ = false;
}

bool Sleep(unsigned ms)
{
    ::Sleep(ms);
    return true;
}

unsigned CurrentThreadId()
{
    return ::GetCurrentThreadId();
}

}  // namespace os

namespace {

// A library may be freed by its host as soon as its own bookkeeping says that no task is pending,
// while the pool thread still runs the library's last instructions. The task therefore holds a
// reference to the module of its function and one to the module of Run, from queueing until the
// pool has returned from Run.
struct ThreadPoolTask
{
    void (*function)(void*);
    void* argument;
    os::ModuleReference functionModule;
    os::ModuleReference ownModule;

    static VOID CALLBACK Run(PTP_CALLBACK_INSTANCE instance, void* p)
    {
        ThreadPoolTask* task = static_cast<ThreadPoolTask*>(p);
        try {
            task->function(task->argument);
        } catch (...) {
            // A pool thread belongs to the system: nothing may escape into it.
        }
        // The function's module may go now: this code is still held by the other reference,
        // which the pool frees only after Run has returned.
        const HMODULE own = task->ownModule.Release();
        delete task;
        if (own)
            ::FreeLibraryWhenCallbackReturns(instance, own);
    }
};

}  // namespace

bool RunOnThreadPool(void (*function)(void*), void* argument)
{
    ThreadPoolTask* task = new ThreadPoolTask{function, argument,
                                              os::ModuleReference(reinterpret_cast<const void*>(function)),
                                              os::ModuleReference(reinterpret_cast<const void*>(&ThreadPoolTask::Run))};
    TP_CALLBACK_ENVIRON environment;
    ::InitializeThreadpoolEnvironment(&environment);
    // A clean-up may take seconds: the pool must not hold other work back behind it.
    ::SetThreadpoolCallbackRunsLong(&environment);
    const bool queued = ::TrySubmitThreadpoolCallback(&ThreadPoolTask::Run, task, &environment);
    ::DestroyThreadpoolEnvironment(&environment);
    if (!queued) {
        delete task;
        return false;
    }
    return true;
}
