// A library for the thread-pool unload tests: a host that frees it right after queueing one of
// its tasks finds out whether the queued task keeps it loaded.
#include "pool_task_library.h"

#include "foundation/thread.h"

namespace {

volatile LONG g_touches = 0;

// Out of line, so that the task really returns into this library's code after its sleep.
__attribute__((noinline)) LONG Touch(volatile LONG* counter)
{
    return ::InterlockedIncrement(counter);
}

}  // namespace

extern "C" {

// A pool task of this library: sleeps, touches this library, tells the host, waits for the host's
// word and touches this library once more.
__declspec(dllexport) void SlowTask(void* argument)
{
    const SlowTaskOrder* order = static_cast<const SlowTaskOrder*>(argument);
    ::Sleep(order->delayMs);
    Touch(&g_touches);
    ::SetEvent(order->reached);
    ::WaitForSingleObject(order->goOn, 20000);
    Touch(&g_touches);
}

// Queues SlowTask through this library's own copy of the pool launcher. Nothing is thrown to the
// host: false when the task could not be queued.
__declspec(dllexport) int QueueSlowTask(void* order)
{
    try {
        return RunOnThreadPool(&SlowTask, order) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

}  // extern "C"
