#pragma once
// The test library foundation_pool_task.dll: its tasks sleep on a pool thread and then run more of
// its own code, for the tests that free it while a task is still queued or running.
#include "foundation/win.h"

// What a slow task is given, owned by the host until the task has returned.
struct SlowTaskOrder
{
    unsigned delayMs;  // the task sleeps this long in the library,
    HANDLE reached;    // then sets this event,
    HANDLE goOn;       // and waits for this one (at most 20 s) before its last steps in the library
};

// The exports (plain C, the default calling convention of each architecture).
extern "C" {
// The task itself, for a host that queues it through its own launcher.
typedef void (*SlowTaskFunction)(void* order);
// Queues the task through the library's own launcher: 1 when queued.
typedef int (*QueueSlowTaskFunction)(void* order);
}

const wchar_t kPoolTaskLibrary[] = L"foundation_pool_task.dll";
