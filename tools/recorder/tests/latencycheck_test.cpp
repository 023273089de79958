// The age of recorded audio read from the time-coded signal, on synthetic buffers made the way a
// unit makes them and carried through the 24-bit wire format.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "latencycheck.h"
#include "network/rtppacket.h"

using vxlatency::FirstFrameAge;
using vxlatency::kBlockFrames;

namespace {

constexpr double kRate = 48000.0;
constexpr size_t kHalf = 960;

// One block as the unit sends it at time code `code` (its clock modulo 10 s, over 10 s): single
// precision, then through the wire's 24 bits and back.
std::vector<float> Block(double code)
{
    const float a = static_cast<float>(code);
    std::vector<float> block(kBlockFrames);
    for (unsigned k = 1; k <= kBlockFrames; ++k) {
        const float sample = static_cast<float>(k) * a / static_cast<float>(kBlockFrames);
        block[k - 1] = Network::RtpSampleToFloat(Network::RtpSampleFromFloat(sample));
    }
    return block;
}

// A host half of five blocks made one block apart, the first at `code`.
std::vector<float> Half(double code)
{
    std::vector<float> half;
    for (unsigned b = 0; b < kHalf / kBlockFrames; ++b) {
        const std::vector<float> block = Block(std::fmod(code + b * 0.0004, 1.0));
        half.insert(half.end(), block.begin(), block.end());
    }
    return half;
}

struct Case
{
    std::string name;
    std::vector<float> buffer;
    int64_t now100ns;
    bool measured;
    double ageSamples;  // when measured
};

}  // namespace

TEST(LatencyCheck, AgeOfTheBuffersFirstFrame)
{
    std::vector<Case> cases;
    // Made 50 ms before the callback: 2400 samples, and the block's own length before that.
    cases.push_back({"made 50 ms ago", Half(0.25), 25000000 + 500000, true, 2400 + 192});
    // The host's clock has run past many spans of the code: only its remainder counts.
    cases.push_back({"clock far past the span", Half(0.25), 7 * vxlatency::kCodeSpan100ns + 25000000 + 500000, true,
                     2400 + 192});
    // Made 20 ms before the code wrapped, read 30 ms after it.
    cases.push_back({"wrap at the 10 s boundary", Half(0.998), 300000, true, 2400 + 192});
    cases.push_back({"just made", Half(0.5), 50000000, true, 192});
    // A block 2 ms younger than the host's clock: two clocks that are not one, shown as such.
    cases.push_back({"from the future", Half(0.5), 50000000 - 20000, true, 192 - 96});

    cases.push_back({"silence", std::vector<float>(kHalf, 0.0f), 25000000, false, 0});
    {
        std::vector<float> b = Half(0.25);
        b[100] += 0.0004f;  // one sample of the next block's ramp
        cases.push_back({"one sample off the ramp", b, 25500000, false, 0});
    }
    {
        // The first 96 frames of one block, then the last 96 of the next: a splice.
        std::vector<float> b = Half(0.25);
        const std::vector<float> next = Block(0.2504);
        for (unsigned k = 96; k < kBlockFrames; ++k)
            b[k] = next[k];
        cases.push_back({"two blocks spliced", b, 25500000, false, 0});
    }
    {
        // The half starts 50 frames into a block: the blocks are not where the host's half begins.
        std::vector<float> whole = Half(0.25);
        std::vector<float> b(whole.begin() + 50, whole.end());
        b.resize(kHalf, 0.0f);
        cases.push_back({"blocks not aligned to the half", b, 25500000, false, 0});
    }
    {
        // Silence after a few frames of the ramp: the stream stopped inside the block.
        std::vector<float> b = Half(0.25);
        for (unsigned k = 150; k < kHalf; ++k)
            b[k] = 0.0f;
        cases.push_back({"ramp cut short", b, 25500000, false, 0});
    }
    {
        // The plain ramp of Modes 1 and 2 ends at full scale: no time code.
        std::vector<float> b(kHalf);
        for (size_t i = 0; i < kHalf; ++i)
            b[i] = static_cast<float>(i % kBlockFrames + 1) / kBlockFrames;
        cases.push_back({"ramp without a time code", b, 25500000, false, 0});
    }
    {
        std::vector<float> b = Half(0.25);
        b.resize(kBlockFrames - 1);
        cases.push_back({"shorter than a block", b, 25500000, false, 0});
    }

    for (const Case& c : cases) {
        double age = -1;
        const bool measured = FirstFrameAge(c.buffer.data(), c.buffer.size(), c.now100ns, kRate, age);
        EXPECT_EQ(measured, c.measured) << c.name;
        if (measured && c.measured) {
            EXPECT_NEAR(age, c.ageSamples, 0.1) << c.name;  // 2 us
        }
    }
}

TEST(LatencyCheck, SpreadOfASecond)
{
    std::vector<double> none;
    EXPECT_EQ(vxlatency::SpreadOf(none).count, 0u);
    std::vector<double> odd = {5, 1, 3};
    const vxlatency::Spread s = vxlatency::SpreadOf(odd);
    EXPECT_EQ(s.min, 1);
    EXPECT_EQ(s.median, 3);
    EXPECT_EQ(s.max, 5);
    std::vector<double> even = {4, 1, 3, 2};
    EXPECT_EQ(vxlatency::SpreadOf(even).median, 2.5);
}

namespace {

// Halves 20 ms apart (960 frames at 48 kHz) from t = 1 s, each with its ages; a callback offset
// in 100-ns units moves one half's callback off the pace.
struct HalfScript
{
    std::string name;
    std::vector<vxlatency::HalfRecord> halves;
    long off, offOlder, onPace, offOnPace;
    double maxSpread;
};

vxlatency::HalfRecord At(int index, long reported, int units, double oldest, double youngest, int64_t late100ns = 0)
{
    vxlatency::HalfRecord h;
    h.at100ns = 10000000 + int64_t(index) * 200000 + late100ns;
    h.reported = reported;
    h.units = units;
    h.oldest = oldest;
    h.youngest = youngest;
    return h;
}

}  // namespace

TEST(LatencyCheck, EveryHalfIsJudgedOnItsOwn)
{
    std::vector<HalfScript> scripts;
    {
        std::vector<vxlatency::HalfRecord> h;
        for (int i = 0; i < 100; ++i)
            h.push_back(At(i, 2112, 1, 2112 + (i % 3) * 60, 2112 + (i % 3) * 60));
        scripts.push_back({"every half on its figure", h, 0, 0, 99, 0, 0});
    }
    {
        // One half older than told though its callback came on pace: audio out of its place; one
        // exactly a block off is still within.
        std::vector<vxlatency::HalfRecord> h;
        for (int i = 0; i < 10; ++i)
            h.push_back(At(i, 2112, 1, i == 4 ? 2112 + 193 : i == 6 ? 2112 - 192 : 2112, i == 4 ? 2112 + 193 : i == 6 ? 2112 - 192 : 2112));
        scripts.push_back({"one half a sample beyond a block", h, 1, 1, 9, 1, 0});
    }
    {
        // Younger than told counts as much as older.
        std::vector<vxlatency::HalfRecord> h;
        for (int i = 0; i < 10; ++i)
            h.push_back(At(i, 4224, 1, i == 3 ? 4000 : 4224, i == 3 ? 4000 : 4224));
        scripts.push_back({"a half younger than told", h, 1, 0, 9, 1, 0});
    }
    {
        // A callback 10 ms late with audio that late: off, but not on pace; the one after it comes
        // 10 ms after it and is not on pace either.
        std::vector<vxlatency::HalfRecord> h;
        for (int i = 0; i < 10; ++i)
            h.push_back(At(i, 2112, 1, i == 5 ? 2112 + 480 : 2112, i == 5 ? 2112 + 480 : 2112, i == 5 ? 100000 : 0));
        scripts.push_back({"a late callback", h, 1, 1, 7, 0, 0});
    }
    {
        // Silence in the place of the audio (no time code in the first block) is never off.
        std::vector<vxlatency::HalfRecord> h;
        for (int i = 0; i < 10; ++i)
            h.push_back(At(i, 2112, i >= 3 && i < 6 ? 0 : 1, 2112, 2112));
        scripts.push_back({"silent halves", h, 0, 0, 6, 0, 0});
    }
    {
        // Two units a block and a half apart around the figure: each within a block; one more
        // and the younger is off.
        std::vector<vxlatency::HalfRecord> h;
        for (int i = 0; i < 10; ++i)
            h.push_back(At(i, 2112, 2, 2112 + 144, i == 7 ? 2112 - 200 : 2112 - 144));
        scripts.push_back({"units apart", h, 1, 0, 9, 1, 344});
    }
    for (const HalfScript& s : scripts) {
        vxlatency::HalfJudge judge(kRate, kHalf, 192.0);
        for (const vxlatency::HalfRecord& h : s.halves)
            judge.Add(h);
        const vxlatency::HalfJudge::Figures& f = judge.Get();
        EXPECT_EQ(f.halves, static_cast<long>(s.halves.size())) << s.name;
        EXPECT_EQ(f.off, s.off) << s.name;
        EXPECT_EQ(f.offOlder, s.offOlder) << s.name;
        EXPECT_EQ(f.onPace, s.onPace) << s.name;
        EXPECT_EQ(f.offOnPace, s.offOnPace) << s.name;
        EXPECT_NEAR(f.maxSpread, s.maxSpread, 1e-9) << s.name;
        EXPECT_EQ(judge.Passes(), s.off == 0) << s.name;
    }
}

// Where a half belongs in the host's stream is its position on the line of the earliest callbacks:
// a callback that comes late with audio as late is audio in its place (the lateness is counted
// apart); audio away from the figure where it belongs is off, whether its callback came on time or
// not.
TEST(LatencyCheck, EveryHalfIsJudgedWhereItBelongsInTheStream)
{
    struct Script
    {
        std::string name;
        std::vector<vxlatency::HalfRecord> halves;
        long off, lateCallbacks;
    };
    // Half i at position i * 960, its callback `late` samples after its place, its audio that old
    // plus `misplaced`.
    auto make = [](int count, auto lateOf, auto misplacedOf, int skipFrom = -1, int skipped = 0) {
        std::vector<vxlatency::HalfRecord> v;
        for (int i = 0; i < count; ++i) {
            const int pos = i >= skipFrom && skipFrom >= 0 ? i + skipped : i;
            const double late = lateOf(i), misplaced = misplacedOf(i);
            vxlatency::HalfRecord h;
            h.position = int64_t(pos) * 960;
            h.at100ns = 10000000 + int64_t(pos) * 200000 + int64_t(late * 1.0e7 / kRate);
            h.reported = 2000;
            h.units = 1;
            h.oldest = h.youngest = 2000 + late + misplaced;
            v.push_back(h);
        }
        return v;
    };
    auto none = [](int) { return 0.0; };
    std::vector<Script> scripts;
    scripts.push_back({"in place, on time", make(200, none, none), 0, 0});
    scripts.push_back({"callbacks 10 ms late for a while, the audio in its place",
                       make(200, [](int i) { return i >= 50 && i < 80 ? 480.0 : 0.0; }, none), 0, 30});
    scripts.push_back({"audio a block and more younger than told, callbacks on time",
                       make(200, none, [](int i) { return i >= 100 && i < 110 ? -250.0 : 0.0; }), 10, 0});
    scripts.push_back({"audio older than told behind late callbacks",
                       make(200, [](int i) { return i >= 20 && i < 25 ? 300.0 : 0.0; },
                            [](int i) { return i >= 20 && i < 25 ? 200.0 : 0.0; }),
                       5, 5});
    scripts.push_back({"halves passed over: positions go on", make(200, none, none, 60, 5), 0, 0});
    for (const Script& s : scripts) {
        const auto f = vxlatency::JudgeInPlace(s.halves, kRate, 192.0, 125);
        EXPECT_EQ(f.measured, static_cast<long>(s.halves.size())) << s.name;
        EXPECT_EQ(f.off, s.off) << s.name;
        EXPECT_EQ(f.lateCallbacks, s.lateCallbacks) << s.name;
    }
    // The first half's age where it belongs, for the figure told at init: its callback's lateness
    // is not its audio's.
    const auto late = vxlatency::JudgeInPlace(make(200, [](int i) { return i < 3 ? 400.0 : 0.0; }, none), kRate, 192.0, 125);
    EXPECT_NEAR(late.firstAge, 2000.0, 0.5);
}
