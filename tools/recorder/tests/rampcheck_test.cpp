// The recording's check against the emulated units' ramp, fed synthetic recordings: the ramp as a
// unit sends it, with dropouts, glitches and jumps put in at known places.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "network/rtppacket.h"
#include "rampcheck.h"

using vxrecord::Discontinuity;
using vxrecord::RampGenerator;
using vxrecord::RampVerdict;
using vxrecord::SampleStore;
using vxrecord::VerifyRamp;

namespace {

constexpr size_t kHalf = 960;                   // the host's buffer half at 48 kHz
constexpr size_t kFrames = 60 * kHalf;          // 1.2 s
constexpr size_t kLeading = 2 * kHalf + 300;    // silence before the first sample arrives
constexpr size_t kDropout = 480;                // 10 ms

using Recording = std::vector<std::vector<float>>;

// Two channels carrying the ramp after kLeading frames of silence, as a unit whose clock is the
// recording's: a frame lost on the way is a frame missing at its own place.
Recording Ramp(size_t channels = 2)
{
    Recording r(channels, std::vector<float>(kFrames, 0.0f));
    for (auto& c : r) {
        RampGenerator ramp(37);
        for (size_t i = kLeading; i < kFrames; ++i)
            c[i] = ramp.Next();
    }
    return r;
}

// Silence in place of the samples from..from+frames (on every channel, or on one).
void Silence(Recording& r, size_t from, size_t frames, int channel = -1)
{
    for (size_t c = 0; c < r.size(); ++c)
        if (channel < 0 || static_cast<size_t>(channel) == c)
            std::fill(r[c].begin() + from, r[c].begin() + std::min(kFrames, from + frames), 0.0f);
}

// Silence put in before the sample at from: the ramp goes on afterwards where it stopped.
void InsertSilence(Recording& r, size_t from, size_t frames)
{
    for (auto& c : r) {
        c.insert(c.begin() + from, frames, 0.0f);
        c.resize(kFrames);
    }
}

// Frames dropped without a trace: the ramp jumps ahead by that many samples at from.
void Skip(Recording& r, size_t from, size_t frames)
{
    for (auto& c : r) {
        RampGenerator ramp(36 + kFrames - kLeading + 1);  // the phase after the last sample
        c.erase(c.begin() + from, c.begin() + from + frames);
        while (c.size() < kFrames)
            c.push_back(ramp.Next());
    }
}

std::string Describe(const std::vector<Discontinuity>& d)
{
    std::string s;
    for (const auto& x : d)
        s += "{" + std::to_string(x.position) + ", " + std::to_string(x.frames) + "} ";
    return s.empty() ? "none" : s;
}

// The recording as the recorder keeps it: half after half appended to stores of the length asked.
std::vector<SampleStore> Stored(const Recording& r)
{
    std::vector<SampleStore> stores;
    for (const auto& c : r) {
        stores.emplace_back(c.size());
        for (size_t i = 0; i < c.size(); i += kHalf)
            EXPECT_TRUE(stores.back().Append(c.data() + i, std::min(kHalf, c.size() - i)));
    }
    return stores;
}

struct Case
{
    const char* what;
    std::function<void(Recording&)> damage;
    std::vector<Discontinuity> expected;
};

}  // namespace

TEST(RampCheck, FindsEveryDiscontinuityWhereItIsAndAsLongAsItIs)
{
    const size_t h = 10 * kHalf;  // a half well inside the audio
    const Case cases[] = {
        {"the ramp unbroken", [](Recording&) {}, {}},
        {"10 ms at the start of a half", [&](Recording& r) { Silence(r, h, kDropout); }, {{h, kDropout}}},
        {"10 ms 100 frames into a half", [&](Recording& r) { Silence(r, h + 100, kDropout); }, {{h + 100, kDropout}}},
        {"10 ms ending a half", [&](Recording& r) { Silence(r, h + 480, kDropout); }, {{h + 480, kDropout}}},
        {"10 ms across two halves", [&](Recording& r) { Silence(r, h + 700, kDropout); }, {{h + 700, kDropout}}},
        {"768 frames 576 into a half", [&](Recording& r) { Silence(r, h + 576, 768); }, {{h + 576, 768}}},
        {"960 frames 192 into a half", [&](Recording& r) { Silence(r, h + 192, 960); }, {{h + 192, 960}}},
        {"a whole half", [&](Recording& r) { Silence(r, h, kHalf); }, {{h, kHalf}}},
        {"2000 frames over three halves", [&](Recording& r) { Silence(r, h + 900, 2000); }, {{h + 900, 2000}}},
        {"10 ms on one channel only", [&](Recording& r) { Silence(r, h + 10, kDropout, 1); }, {{h + 10, kDropout}}},
        {"10 ms on each channel, overlapping",
         [&](Recording& r) {
             Silence(r, h, kDropout, 0);
             Silence(r, h + 200, kDropout, 1);
         },
         {{h, kDropout + 200}}},
        {"two dropouts", [&](Recording& r) { Silence(r, h, 50); Silence(r, h + 3000, 7); }, {{h, 50}, {h + 3000, 7}}},
        {"one zero sample", [&](Recording& r) { r[0][h + 5] = 0.0f; }, {{h + 5, 1}}},
        {"one wrong sample on one channel", [&](Recording& r) { r[1][h + 5] = 0.75f; }, {{h + 5, 1}}},
        {"one sample a little off the ramp", [&](Recording& r) { r[0][h + 5] += 0.001f; }, {{h + 5, 1}}},
        {"one negative sample", [&](Recording& r) { r[0][h + 5] = -r[0][h + 5]; }, {{h + 5, 1}}},
        {"10 ms of silence put in, the ramp going on where it stopped",
         [&](Recording& r) { InsertSilence(r, h + 100, kDropout); }, {{h + 100, kDropout}}},
        {"50 frames skipped without silence", [&](Recording& r) { Skip(r, h + 100, 50); }, {{h + 100, 1}}},
        {"a dropout up to the end", [&](Recording& r) { Silence(r, kFrames - 1000, 1000); }, {{kFrames - 1000, 1000}}},
        {"a dropout right after the leading silence", [&](Recording& r) { Silence(r, kLeading + 1, 100); },
         {{kLeading + 1, 100}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Recording r = Ramp();
        c.damage(r);
        for (const RampVerdict& v : {VerifyRamp(r), VerifyRamp(Stored(r))}) {
            EXPECT_TRUE(v.begun);
            EXPECT_EQ(v.frames, kFrames);
            EXPECT_EQ(v.leadingFrames, kLeading);
            EXPECT_EQ(Describe(v.discontinuities), Describe(c.expected));
            uint64_t total = 0;
            for (const auto& d : c.expected)
                total += d.frames;
            EXPECT_EQ(v.brokenFrames, total);
            EXPECT_EQ(v.Ok(), c.expected.empty());
        }
    }
}

// The samples reach the host through the network's 24-bit samples: what the unit sent, read back,
// is still the ramp.
TEST(RampCheck, TheRampThroughTheNetworkSamplesIsWhole)
{
    Recording r = Ramp();
    for (auto& c : r)
        for (float& s : c)
            s = Network::RtpSampleToFloat(Network::RtpSampleFromFloat(s));
    const RampVerdict v = VerifyRamp(r);
    EXPECT_TRUE(v.Ok()) << Describe(v.discontinuities);
    EXPECT_EQ(v.leadingFrames, kLeading);
}

// Audio that never began is one discontinuity, the whole recording long; a channel whose audio
// begins later than the others' misses what they had.
TEST(RampCheck, SilenceIsNeverAWholeRecording)
{
    const Recording silent(2, std::vector<float>(kFrames, 0.0f));
    const RampVerdict none = VerifyRamp(silent);
    EXPECT_FALSE(none.begun);
    EXPECT_FALSE(none.Ok());
    EXPECT_EQ(Describe(none.discontinuities), Describe({{0, kFrames}}));

    Recording late = Ramp();
    Silence(late, kLeading, kDropout, 1);
    const RampVerdict v = VerifyRamp(late);
    EXPECT_EQ(v.leadingFrames, kLeading);
    EXPECT_EQ(Describe(v.discontinuities), Describe({{kLeading, kDropout}}));

    const RampVerdict empty = VerifyRamp(Recording(2));
    EXPECT_FALSE(empty.Ok());
    EXPECT_TRUE(empty.discontinuities.empty());
}

// The audio begins with the first sample that is not silence: whatever comes before the ramp's first
// sample (noise, another signal, samples that are not numbers) is a discontinuity, not the start's
// latency, and a recording without a ramp sample has not begun.
TEST(RampCheck, WhatComesBeforeTheRampIsNoStartLatency)
{
    // Between two steps of the ramp: never a sample of it.
    auto noise = [](size_t i) { return (static_cast<float>(i % 191) + 0.5f) / 192.0f; };
    struct BeforeCase
    {
        const char* what;
        std::function<void(Recording&)> damage;
        bool begun;
        uint64_t leading;
        std::vector<Discontinuity> expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const BeforeCase cases[] = {
        {"200 frames of noise before the ramp",
         [&](Recording& r) {
             for (auto& c : r)
                 for (size_t i = kLeading - 200; i < kLeading; ++i)
                     c[i] = noise(i);
         },
         true, kLeading - 200, {{kLeading - 200, 200}}},
        {"noise on one channel before the ramp",
         [&](Recording& r) {
             for (size_t i = 100; i < kLeading; ++i)
                 r[1][i] = noise(i);
         },
         true, 100, {{100, kLeading - 100}}},
        {"a sample that is no number before the ramp", [&](Recording& r) { r[0][kLeading - 1] = nan; }, true,
         kLeading - 1, {{kLeading - 1, 1}}},
        {"a sample that is no number in the ramp", [&](Recording& r) { r[1][kLeading + 500] = nan; }, true, kLeading,
         {{kLeading + 500, 1}}},
        {"samples that are no number in a row",
         [&](Recording& r) {
             for (size_t i = 0; i < 10; ++i)
                 r[0][kLeading + 500 + i] = nan;
         },
         true, kLeading, {{kLeading + 500, 10}}},
        {"an infinite sample in the ramp", [&](Recording& r) { r[0][kLeading + 7] = -inf; }, true, kLeading,
         {{kLeading + 7, 1}}},
        {"noise only",
         [&](Recording& r) {
             for (auto& c : r)
                 for (size_t i = 0; i < kFrames; ++i)
                     c[i] = noise(i);
         },
         false, 0, {{0, kFrames}}},
        {"samples that are no number only",
         [&](Recording& r) {
             for (auto& c : r)
                 std::fill(c.begin(), c.end(), nan);
         },
         false, 0, {{0, kFrames}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Recording r = Ramp();
        c.damage(r);
        const RampVerdict v = VerifyRamp(r);
        EXPECT_EQ(v.begun, c.begun);
        EXPECT_EQ(v.leadingFrames, c.leading);
        EXPECT_EQ(Describe(v.discontinuities), Describe(c.expected));
        EXPECT_FALSE(v.Ok());
    }
}

// What the recording holds, which decides how the recorder reports it: the emulated units' ramp,
// however broken, is listed discontinuity by discontinuity; a real unit's audio meets a step of the
// ramp now and then but is no ramp with faults in it; silence is neither.
TEST(RampCheck, TellsTheRampFromOtherAudioAndSilence)
{
    const double pi = 3.14159265358979;
    auto sine = [&](double hz, double amplitude) {
        return [=](Recording& r) {
            for (auto& c : r)
                for (size_t i = 0; i < kFrames; ++i)
                    c[i] = static_cast<float>(amplitude * std::sin(2 * pi * hz * static_cast<double>(i) / 48000));
        };
    };
    uint32_t seed = 1;
    auto noise = [&](Recording& r) {
        for (auto& c : r)
            for (float& x : c) {
                seed = seed * 1664525u + 1013904223u;
                x = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 0.6f - 0.3f;
            }
    };
    const struct
    {
        const char* what;
        std::function<void(Recording&)> make;
        bool silent;
        bool ramp;
    } cases[] = {
        {"the ramp", [](Recording&) {}, false, true},
        {"the ramp with a dropout of a fifth", [](Recording& r) { Silence(r, kLeading + 1000, (kFrames - kLeading) / 5); },
         false, true},
        {"the ramp for 2% of the audio, then silence",
         [](Recording& r) { Silence(r, kLeading + (kFrames - kLeading) / 50, kFrames); }, false, true},
        {"a 440 Hz sine", sine(440, 0.5), false, false},
        {"a 100 Hz sine through the network's samples",
         [&](Recording& r) {
             sine(100, 0.8)(r);
             for (auto& c : r)
                 for (float& x : c)
                     x = Network::RtpSampleToFloat(Network::RtpSampleFromFloat(x));
         },
         false, false},
        {"noise", noise, false, false},
        {"silence", [](Recording& r) { Silence(r, 0, kFrames); }, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Recording r = Ramp();
        c.make(r);
        const RampVerdict v = VerifyRamp(r);
        EXPECT_EQ(v.silent, c.silent);
        EXPECT_EQ(v.HoldsRamp(), c.ramp) << v.brokenFrames << " of " << v.frames - v.leadingFrames << " frames broken";
    }
}

// The recorder's store takes its memory when it is made: appending keeps whole halves while they fit,
// across the store's blocks, and none once they do not.
TEST(SampleStore, KeepsWholeHalvesWhileTheyFit)
{
    const size_t block = SampleStore::kBlockFrames;
    SampleStore store(block + 100);
    EXPECT_EQ(store.capacity(), 2 * block);  // whole blocks
    std::vector<float> half(kHalf);
    size_t kept = 0;
    while (true) {
        for (size_t i = 0; i < kHalf; ++i)
            half[i] = static_cast<float>(kept + i);
        if (!store.Append(half.data(), kHalf))
            break;
        kept += kHalf;
        ASSERT_EQ(store.size(), kept);
    }
    EXPECT_EQ(kept, 2 * block / kHalf * kHalf);
    EXPECT_EQ(store.size(), kept) << "a half that does not fit is not kept in part";
    for (size_t i : {size_t(0), block - 1, block, block + 1, kept - 1})
        EXPECT_EQ(store[i], static_cast<float>(i)) << i;
    EXPECT_TRUE(store.Append(half.data(), 2 * block - kept)) << "what still fits is kept";
    EXPECT_EQ(store.size(), 2 * block);
    EXPECT_FALSE(store.Append(half.data(), 1));
    EXPECT_TRUE(store.Append(half.data(), 0));
}

// The longest recording asked for: an hour of two inputs at 48 kHz, with the time a recording may
// wait longer, must find its memory in a 32-bit process too (in one piece per input it did not).
TEST(SampleStore, AnHourOfTwoInputsFits)
{
    const uint64_t frames = uint64_t(3600 + 5 + 1) * 48000;
    std::vector<SampleStore> stores;
    try {
        for (int c = 0; c < 2; ++c)
            stores.emplace_back(frames);
    } catch (const std::bad_alloc&) {
        FAIL() << "no memory for " << stores.size() + 1 << " of two stores of " << frames << " frames";
    }
    for (SampleStore& s : stores)
        EXPECT_GE(s.capacity(), frames);
}
