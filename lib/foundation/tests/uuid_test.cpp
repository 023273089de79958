/*
 * Tests the UUID type and the generator behind it. It checks the text form and the null state, and
 * the version, variant, sequence and node fields of generated identifiers. It also checks
 * uniqueness across threads and the generator's exact output from a hand-built state, so every
 * expected value is reproducible.
 */
#include "foundation/uuid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Copies each wide character into a char up to the NUL; only fit for the ASCII digits, letters and
// dashes that ToString writes.
std::string Narrow(const wchar_t* s)
{
    std::string out;
    while (*s)
        out += static_cast<char>(*s++);
    return out;
}

// With every word of s set to 1 and lcg set to 0, two generators made here step through the same
// sequence.
Random::Generator StateOfOnes()
{
    Random::Generator g{Random::Generator::Unseeded{}};
    for (uint32_t& s : g.s)
        s = 1;
    g.lcg = 0;
    return g;
}

}  // namespace

TEST(UUID, TextFormAndNullIdentifier)
{
    Random::UUID id;
    EXPECT_TRUE(id.IsNull());
    for (int i = 0; i < 16; ++i)
        id.bytes[i] = static_cast<uint8_t>(i);
    EXPECT_FALSE(id.IsNull());
    // 36 units hold the 35 characters expected below plus the terminator.
    wchar_t text[36];
    id.ToString(text);
    // The first four bytes appear reversed, and so does each of the next two pairs; the last eight
    // appear in order, with only three dashes between the groups.
    EXPECT_EQ(Narrow(text), "03020100-0504-0706-08090A0B0C0D0E0F");

    id.bytes[15] = 0xAB;
    id.ToString(text);
    EXPECT_EQ(Narrow(text), "03020100-0504-0706-08090A0B0C0D0EAB");
    id.Clear();
    EXPECT_TRUE(id.IsNull());
    static_assert(sizeof(Random::UUID) == 16, "shared between processes as 16 bytes");
}

TEST(UUID, GeneratedLayout)
{
    Random::UUID a, b;
    a.Generate();
    b.Generate();
    EXPECT_FALSE(a.IsNull());
    EXPECT_NE(a, b);
    for (const Random::UUID* id : {&a, &b}) {
        EXPECT_EQ(id->bytes[6] >> 4, 4) << "version nibble";
        EXPECT_EQ(id->bytes[8] >> 6, 2) << "variant bits 10";
    }
    // Consecutive identifiers: the sequence number (bytes 8-9) goes up by one, the node differs.
    const unsigned counterA = ((a.bytes[8] & 0x3F) << 8) | a.bytes[9];
    const unsigned counterB = ((b.bytes[8] & 0x3F) << 8) | b.bytes[9];
    // The mask wraps the 14-bit counter, so 0x3FFF is followed by 0.
    EXPECT_EQ((counterA + 1) & 0x3FFF, counterB);
    EXPECT_NE(memcmp(a.bytes + 10, b.bytes + 10, 6), 0);

    Random::UUID copy = a;
    EXPECT_EQ(copy, a);
    copy.bytes[15] ^= 1;
    EXPECT_NE(copy, a);
}

TEST(UUID, ManyFromSeveralThreadsAreDistinct)
{
    // Four threads make 250 identifiers each, and each thread writes only its own list.
    std::vector<std::vector<Random::UUID>> made(4, std::vector<Random::UUID>(250));
    std::vector<std::thread> threads;
    for (auto& list : made)
        threads.emplace_back([&list] { for (auto& id : list) id.Generate(); });
    for (auto& t : threads)
        t.join();
    std::set<std::string> texts;
    for (auto& list : made) {
        for (auto& id : list) {
            wchar_t text[36];
            id.ToString(text);
            texts.insert(Narrow(text));
        }
    }
    EXPECT_EQ(texts.size(), 1000u);
}

TEST(Generator, StepFromKnownState)
{
    Random::Generator g = StateOfOnes();
    // The expected values pin the step arithmetic exactly, so any change to it fails here first.
    EXPECT_EQ(g.Step(), 0x7DB63699196FB868ull);
    EXPECT_EQ(g.lcg, 1u);
    const uint32_t expectedS[8] = {13297, 23563, 14303, 3301, 19661, 7027, 23339, 16057};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(g.s[i], expectedS[i]);
}

TEST(Generator, FirstValuesComeThroughTheShuffleTable)
{
    // After the fill, index 1 -> 17509 -> slot 63: the first value is the 64th step; that slot
    // is refilled with the next step (the 120th).
    Random::Generator g = StateOfOnes();
    Random::Generator reference = StateOfOnes();
    // 121 steps cover the filled table plus the two refills checked below.
    uint64_t steps[121];
    for (uint64_t& s : steps)
        s = reference.Step();

    g.Fill();
    EXPECT_EQ(g.index, 1u);
    for (int k = 0; k < Random::Generator::kTableSize; ++k)
        ASSERT_EQ(g.table[k], steps[k]);
    EXPECT_EQ(g.Next(), steps[63]);
    EXPECT_EQ(g.index, 17509u);
    EXPECT_EQ(g.table[63], steps[119]);
    // Second: 17509 * 17509 mod 32719 = 20770 -> slot (20769 * 119) / 32718 = 75.
    EXPECT_EQ(g.Next(), steps[75]);
    EXPECT_EQ(g.table[75], steps[120]);
}

TEST(Generator, GlobalValuesVary)
{
    std::set<uint64_t> values;
    for (int i = 0; i < 200; ++i)
        values.insert(Random::GlobalRandom64());
    // At least 191 distinct values out of 200: a tolerant bound rather than strict uniqueness.
    EXPECT_GT(values.size(), 190u);
}
