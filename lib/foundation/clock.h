#pragma once
#include <cstdint>

// Monotonic time on the performance counter, and the multiply-then-divide helpers that convert
// between counter ticks, milliseconds and 100-ns units. Without a performance counter (frequency
// 0) every clock function returns 0, so deadlines and differences all come out as 0.
namespace os {

// The raw counter, or 0 when the call fails.
int64_t QpcCounter();
// The counter frequency, read once and cached; 0 when unavailable (then asked again next time).
int64_t QpcFrequency();
int64_t QpcFreq();
// The counter now; *freqOut (when given) receives the frequency cut to 32 bits, or 0 (and the
// result is 0) when there is no counter.
uint64_t QpcNow(uint32_t* freqOut = nullptr);
// A deadline in counter ticks: now + value / unitsPerSecond seconds. 0 when unitsPerSecond or
// the frequency is 0.
uint64_t QpcAfter(uint64_t value, uint64_t unitsPerSecond);
uint64_t QpcDeadlineMs(uint64_t ms);
uint64_t QpcTicksFromMs(uint64_t ms);
uint64_t QpcTicksToMs(uint64_t ticks);
// The counter in 100-ns units; monotonic for the whole uptime because the conversion forms its
// product in 128 bits (a 64-bit product would overflow after about a day at 10 MHz).
int64_t Now100ns();

}  // namespace os

// a * b / c with the product in 64 bits, truncating. c == 0 gives 0.
uint64_t MulDiv32(uint32_t a, uint32_t b, uint32_t c);
// a * b / c, signed, truncating toward zero, exact for every operand: the product is formed in
// 128 bits. A quotient outside the 64-bit range is clamped to INT64_MIN / INT64_MAX; c == 0
// gives 0.
int64_t MulDiv64(int64_t a, int64_t b, int64_t c);
