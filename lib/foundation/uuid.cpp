/*
 * Produces 16-byte identifiers and the process-wide 64-bit random values that fill their node
 * bytes. Generate packs a clock reading, a counter and one GlobalRandom64 draw into fixed byte
 * positions, and ToString prints the bytes as hexadecimal. GlobalRandom64 lazily builds a single
 * Generator guarded by a mutex; the generator's Step mixes eight Lehmer sequences into one value,
 * and Next draws through a shuffle table that Fill has first loaded from Step.
 */
#include "foundation/uuid.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "foundation/clock.h"
#include "foundation/win.h"

namespace Random {

namespace {

// Generator i multiplies its state by kMultiplier[i] modulo kModulus[i]. A state below 32749 times
// a multiplier below 23600 stays under 2^32, so each step fits in 32-bit arithmetic.
const uint32_t kMultiplier[8] = {13297, 23563, 14303, 3301, 19661, 7027, 23339, 16057};
const uint32_t kModulus[8] = {32713, 32717, 32719, 32749, 32713, 32717, 32719, 32749};

// Joins the two FILETIME halves into one count of 100 ns ticks.
uint64_t SystemTime100ns()
{
    FILETIME ft;
    ::GetSystemTimeAsFileTime(&ft);
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

std::atomic<uint32_t> g_uuidCounter{0};

std::atomic<int> g_generatorState{0};  // 0 unset, 1 initialising, 2 ready
Generator* g_generator = nullptr;      // never destroyed: identifiers may be made during exit
std::mutex* g_generatorMutex = nullptr;

}  // namespace

void UUID::Clear()
{
    memset(bytes, 0, sizeof(bytes));
}

bool UUID::IsNull() const
{
    static const uint8_t zero[16] = {};
    return memcmp(bytes, zero, sizeof(bytes)) == 0;
}

bool UUID::operator==(const UUID& other) const
{
    return memcmp(bytes, other.bytes, sizeof(bytes)) == 0;
}

void UUID::Generate()
{
    // The first identifier of the process gets 1. Only bits 0-13 are stored: byte 9 holds bits 0-7
    // and byte 8 holds bits 8-13.
    const uint32_t counter = ++g_uuidCounter;
    uint64_t t = SystemTime100ns();
    const int64_t f = os::QpcFrequency();
    const int64_t qpc = os::QpcCounter();
    // Keeps whole seconds and replaces the sub-second part with the counter's position within its
    // current second. For example, with f = 10,000,000 and qpc % f = 2,500,000, MulDiv64 gives
    // 2,500,000 ticks, which is 0.25 s.
    if (f > 0 && qpc != 0)
        t = (t / 10000000) * 10000000 + static_cast<uint64_t>(MulDiv64(qpc % f, 10000000, f));
    const uint64_t node = GlobalRandom64();

    // Bytes 0-3 take bits 0-31 of t, high byte first; bytes 4-5 take bits 32-47; bytes 6-7 take
    // bits 48-59. The version nibble overwrites bits 60-63.
    bytes[0] = static_cast<uint8_t>(t >> 24);
    bytes[1] = static_cast<uint8_t>(t >> 16);
    bytes[2] = static_cast<uint8_t>(t >> 8);
    bytes[3] = static_cast<uint8_t>(t);
    bytes[4] = static_cast<uint8_t>(t >> 40);
    bytes[5] = static_cast<uint8_t>(t >> 32);
    bytes[6] = static_cast<uint8_t>(0x40 | ((t >> 56) & 0x0F));
    bytes[7] = static_cast<uint8_t>(t >> 48);
    bytes[8] = static_cast<uint8_t>(0x80 | ((counter >> 8) & 0x3F));
    bytes[9] = static_cast<uint8_t>(counter);
    for (int i = 0; i < 6; ++i)
        bytes[10 + i] = static_cast<uint8_t>(node >> (8 * (5 - i)));
}

wchar_t* UUID::HexByte(wchar_t* out, uint8_t value)
{
    static const wchar_t digits[] = L"0123456789ABCDEF";
    out[0] = digits[value >> 4];
    out[1] = digits[value & 0xF];
    return out + 2;
}

void UUID::ToString(wchar_t* buffer) const
{
    // The first three groups print their bytes in reverse, so the 36-wchar buffer receives 32
    // digits and 3 dashes.
    static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    wchar_t* p = buffer;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8)
            *p++ = L'-';
        p = HexByte(p, bytes[order[i]]);
    }
    *p = L'\0';
}

Generator::Generator()
{
    Seed();
    Fill();
}

Generator::Generator(Unseeded) : s{}, lcg(0), index(1), table{}
{
}

void Generator::Seed()
{
    const uint64_t counter = static_cast<uint64_t>(os::QpcCounter());
    uint64_t v = SystemTime100ns() + counter;
    v ^= 0xDEADBEEFull;
    v ^= 0xF0F0F0F0ull << 32;
    for (int i = 0; i < 8; ++i) {
        const uint32_t byte = static_cast<uint32_t>(v >> (8 * i)) & 0xFF;
        // A zero state would stay zero under multiplication, so a zero byte becomes 1.
        s[i] = byte == 0 ? 1 : byte;
    }
    lcg = static_cast<uint32_t>(counter) + static_cast<uint32_t>(counter >> 32);
}

uint64_t Generator::Step()
{
    lcg = lcg * 22695477u + 1u;
    // The top three bits (0..7) rotate the byte position that each Lehmer generator fills.
    const uint32_t r = lcg >> 29;
    uint64_t result = 0;
    for (uint32_t i = 0; i < 8; ++i) {
        s[i] = s[i] * kMultiplier[i] % kModulus[i];
        // Scales a state in 1..m-1 onto 0..255; for example, s = m-1 gives 256*(m-2)/(m-1), which
        // truncates to 255.
        const uint64_t byte = ((s[i] - 1) * 256u) / (kModulus[i] - 1);
        result |= byte << (8 * ((r + i) % 8));
    }
    return result;
}

void Generator::Fill()
{
    index = 1;
    for (int k = 0; k < kTableSize; ++k)
        table[k] = Step();
}

uint64_t Generator::Next()
{
    // With index in 1..32718, slot lies in 0..118. For example, index 1 becomes 17509, and slot =
    // 17508*119/32718 = 63.
    index = index * 17509u % 32719u;
    const uint32_t slot = (index - 1) * static_cast<uint32_t>(kTableSize) / 32718u;
    const uint64_t result = table[slot];
    table[slot] = Step();
    return result;
}

uint64_t GlobalRandom64()
{
    int expected = 0;
    // Only the caller that moves the state from 0 to 1 builds the mutex and generator. Every other
    // caller polls until the state reads 2.
    if (g_generatorState.compare_exchange_strong(expected, 1)) {
        g_generatorMutex = new std::mutex;
        g_generator = new Generator;
        g_generatorState.store(2);
    } else {
        while (g_generatorState.load() == 1)
            ::Sleep(10);
    }
    // Next rewrites table and state, so draws from different threads are serialised.
    std::lock_guard<std::mutex> lock(*g_generatorMutex);
    return g_generator->Next();
}

}  // namespace Random
