#include "foundation/clock.h"

#include <atomic>
#include <limits>

#include "foundation/win.h"

namespace {

// Every writer stores the same value, so a relaxed atomic is all the cache needs.
std::atomic<int64_t> g_frequency{0};

// |a| of a signed value as unsigned, correct for INT64_MIN as well.
uint64_t Magnitude(int64_t v)
{
    return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

// The full 128-bit product of two unsigned 64-bit values, from 32-bit halves.
void Multiply128(uint64_t a, uint64_t b, uint64_t& hi, uint64_t& lo)
{
    const uint64_t aLo = a & 0xFFFFFFFFu, aHi = a >> 32;
    const uint64_t bLo = b & 0xFFFFFFFFu, bHi = b >> 32;
    const uint64_t ll = aLo * bLo, lh = aLo * bHi, hl = aHi * bLo, hh = aHi * bHi;
    const uint64_t mid = (ll >> 32) + (lh & 0xFFFFFFFFu) + (hl & 0xFFFFFFFFu);
    lo = (ll & 0xFFFFFFFFu) | (mid << 32);
    hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
}

}  // namespace

namespace os {

int64_t QpcCounter()
{
    LARGE_INTEGER v;
    return ::QueryPerformanceCounter(&v) ? v.QuadPart : 0;
}

int64_t QpcFrequency()
{
    int64_t f = g_frequency.load(std::memory_order_relaxed);
    if (f == 0) {
        LARGE_INTEGER v;
        if (::QueryPerformanceFrequency(&v) && v.QuadPart > 0) {
            f = v.QuadPart;
            g_frequency.store(f, std::memory_order_relaxed);
        }
    }
    return f;
}

int64_t QpcFreq()
{
    return QpcFrequency();
}

uint64_t QpcNow(uint32_t* freqOut)
{
    if (freqOut)
        *freqOut = 0;
    const int64_t f = QpcFrequency();
    if (f == 0)
        return 0;
    if (freqOut)
        *freqOut = static_cast<uint32_t>(f);
    return static_cast<uint64_t>(QpcCounter());
}

uint64_t QpcAfter(uint64_t value, uint64_t unitsPerSecond)
{
    const uint64_t f = static_cast<uint64_t>(QpcFrequency());
    if (unitsPerSecond == 0 || f == 0)
        return 0;
    return value * f / unitsPerSecond + static_cast<uint64_t>(QpcCounter());
}

uint64_t QpcDeadlineMs(uint64_t ms)
{
    return QpcAfter(ms, 1000);
}

uint64_t QpcTicksFromMs(uint64_t ms)
{
    return ms * static_cast<uint64_t>(QpcFrequency()) / 1000;
}

uint64_t QpcTicksToMs(uint64_t ticks)
{
    const uint64_t f = static_cast<uint64_t>(QpcFrequency());
    return f == 0 ? 0 : ticks * 1000 / f;
}

int64_t Now100ns()
{
    const int64_t f = QpcFrequency();
    return f == 0 ? 0 : MulDiv64(QpcCounter(), 10000000, f);
}

}  // namespace os

uint64_t MulDiv32(uint32_t a, uint32_t b, uint32_t c)
{
    return c == 0 ? 0 : static_cast<uint64_t>(a) * b / c;
}

int64_t MulDiv64(int64_t a, int64_t b, int64_t c)
{
    if (c == 0)
        return 0;
    const bool negative = (a < 0) ^ (b < 0) ^ (c < 0);
    const uint64_t divisor = Magnitude(c);
    uint64_t hi, lo;
    Multiply128(Magnitude(a), Magnitude(b), hi, lo);

    uint64_t quotient;
    if (hi == 0) {
        quotient = lo / divisor;
    } else if (hi >= divisor) {
        quotient = std::numeric_limits<uint64_t>::max();  // beyond 64 bits: clamped below
    } else {
        // Long division of hi:lo by the divisor, one bit at a time. The remainder stays below
        // the divisor (at most 2^63), so shifting it left by one never loses a bit.
        uint64_t rem = hi;
        quotient = 0;
        for (int bit = 63; bit >= 0; --bit) {
            rem = (rem << 1) | ((lo >> bit) & 1);
            quotient <<= 1;
            if (rem >= divisor) {
                rem -= divisor;
                quotient |= 1;
            }
        }
    }

    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (negative)
        return quotient > limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(quotient);
    return quotient > limit ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(quotient);
}
