#pragma once
#include <cstdint>

namespace Random {

// A 16-byte identifier of a mailbox party. It lives in shared memory, so it is plain bytes with
// one layout for both architectures. All zero is the null identifier.
struct UUID
{
    alignas(8) uint8_t bytes[16];

    UUID() { Clear(); }
    void Clear();
    bool IsNull() const;
    bool operator==(const UUID& other) const;
    bool operator!=(const UUID& other) const { return !(*this == other); }

    // Time (whole seconds of the system time, the fraction from the performance counter), a
    // process-wide sequence number and 48 random bits, with version 4 and variant 10 marks.
    void Generate();
    // 35 characters and a NUL into a buffer of 36: bytes 3-0 "-" 5-4 "-" 7-6 "-" 8-15.
    void ToString(wchar_t* buffer) const;
    // Two upper-case hexadecimal digits; returns the position after them.
    static wchar_t* HexByte(wchar_t* out, uint8_t value);
};

// The process-wide random source: eight small Lehmer generators whose scaled outputs make the
// eight bytes of a value (their byte order shuffled by a linear congruential selector), drawn
// through a 119-entry shuffle table.
struct Generator
{
    static constexpr int kTableSize = 119;

    uint32_t s[8];
    uint32_t lcg;
    uint32_t index;
    uint64_t table[kTableSize];

    Generator();            // seeded from the clocks, table filled
    struct Unseeded {};
    explicit Generator(Unseeded);  // state zero, index 1: for callers that set the state themselves

    void Seed();
    void Fill();
    uint64_t Step();
    uint64_t Next();
};

uint64_t GlobalRandom64();

}  // namespace Random
