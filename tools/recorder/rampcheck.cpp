#include "rampcheck.h"

#include <algorithm>
#include <cmath>

namespace vxrecord {

namespace {

// A recorded sample may differ from the ramp's by the network's 24-bit rounding, far below this.
constexpr double kTolerance = 1e-4;

// The ramp's phase (0 for 1/192) of a sample, or -1 for a sample that is no step of the ramp.
int Phase(float sample)
{
    const double steps = static_cast<double>(sample) * kRampPeriod;
    const double k = std::round(steps);
    // Written so that a NaN, which fails every comparison, is no step either: converted, it would
    // be any number at all.
    if (!(k >= 1 && k <= kRampPeriod && std::fabs(steps - k) <= kTolerance * kRampPeriod))
        return -1;
    return static_cast<int>(k) - 1;
}

// Marks in broken the frames of one channel, from start on, that are not the ramp's continuation.
// A frame continues the ramp when its phase lies where the last good frame's phase, stepped on to
// it, says: a dropout of a unit on the recording's clock resumes in phase. A ramp that resumes
// elsewhere (silence put in, frames skipped) is taken up again where two frames in a row agree.
template <class Channel>
void MarkChannel(const Channel& x, size_t start, std::vector<bool>& broken)
{
    const size_t end = broken.size();
    bool haveGood = false, lastBroken = false;
    int goodPhase = 0;
    size_t goodAt = 0;
    for (size_t i = start; i < end; ++i) {
        const int phase = Phase(x[i]);
        bool good;
        if (phase < 0) {
            good = false;
        } else if (!haveGood) {
            good = true;  // this channel's first sample of the ramp
        } else if (static_cast<size_t>(phase) == (static_cast<size_t>(goodPhase) + (i - goodAt)) % kRampPeriod) {
            good = true;
        } else {
            // Out of place: the ramp taken up again after a discontinuity, or a wrong sample.
            good = lastBroken && i + 1 < end && Phase(x[i + 1]) == (phase + 1) % static_cast<int>(kRampPeriod);
        }
        if (good) {
            haveGood = true;
            goodPhase = phase;
            goodAt = i;
        } else {
            broken[i] = true;
        }
        lastBroken = !good;
    }
}

template <class Channel>
RampVerdict Verify(const std::vector<Channel>& channels)
{
    RampVerdict v;
    v.frames = channels.empty() ? 0 : channels[0].size();
    for (const auto& c : channels)
        v.frames = std::min<uint64_t>(v.frames, c.size());
    // The audio begins with the first sample that is not silence on any channel, and every channel
    // must carry the ramp from there: what comes before the ramp's first sample (noise, a wrong
    // signal) is no more the start's latency than silence inside the audio would be.
    size_t start = static_cast<size_t>(v.frames);
    for (const auto& c : channels)
        for (size_t i = 0; i < start; ++i)
            if (c[i] != 0.0f) {
                start = i;
                break;
            }
    v.silent = start == v.frames;
    v.begun = false;
    for (const auto& c : channels)
        for (size_t i = start; i < v.frames && !v.begun; ++i)
            v.begun = Phase(c[i]) >= 0;
    if (!v.begun) {
        if (v.frames > 0)
            v.discontinuities.push_back({0, v.frames});
        v.brokenFrames = v.frames;
        return v;
    }
    v.leadingFrames = start;
    // A bit a frame: an hour's recording leaves little memory in a 32-bit process.
    std::vector<bool> broken(static_cast<size_t>(v.frames), false);
    for (const auto& c : channels)
        MarkChannel(c, start, broken);
    for (size_t i = start; i < broken.size(); ++i) {
        if (!broken[i])
            continue;
        if (!v.discontinuities.empty() && v.discontinuities.back().position + v.discontinuities.back().frames == i)
            ++v.discontinuities.back().frames;
        else
            v.discontinuities.push_back({i, 1});
        ++v.brokenFrames;
    }
    return v;
}

}  // namespace

RampVerdict VerifyRamp(const std::vector<std::vector<float>>& channels)
{
    return Verify(channels);
}

RampVerdict VerifyRamp(const std::vector<SampleStore>& channels)
{
    return Verify(channels);
}

}  // namespace vxrecord
