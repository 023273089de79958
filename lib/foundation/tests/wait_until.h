#pragma once
// Waiting in tests for what another thread or process does.
#include <cstdint>

#include "foundation/clock.h"
#include "foundation/win.h"

namespace testing_support {

// Waits until condition holds, looking every pollMs; false when it still does not after ms. A hang
// guard, never a timing assertion: the wait ends as soon as the condition holds.
template <typename F>
bool WaitUntil(F condition, unsigned ms = 5000, unsigned pollMs = 1)
{
    const uint64_t end = os::QpcDeadlineMs(ms);
    while (!condition()) {
        if (os::QpcNow() > end)
            return false;
        ::Sleep(pollMs);
    }
    return true;
}

}  // namespace testing_support
