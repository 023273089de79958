#pragma once
// The emulated units' test signal and its check. Each unit sends, on both channels of every input
// pair, a ramp rising from 1/192 to 1 over each 192 samples; a recording of it must be that ramp,
// sample after sample, once the audio has begun. The check finds every place where it is not.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "samplestore.h"

namespace vxrecord {

constexpr unsigned kRampPeriod = 192;

// The ramp from a given phase (0 gives 1/192): the samples a unit sends, one after another.
class RampGenerator
{
public:
    explicit RampGenerator(unsigned phase = 0) : phase_(phase % kRampPeriod) {}
    float Next()
    {
        const float sample = static_cast<float>(phase_ + 1) / static_cast<float>(kRampPeriod);
        phase_ = (phase_ + 1) % kRampPeriod;
        return sample;
    }

private:
    unsigned phase_;
};

// Frames in a row, from position on, where some channel's samples are not the ramp.
struct Discontinuity
{
    uint64_t position = 0;
    uint64_t frames = 0;
};

struct RampVerdict
{
    uint64_t frames = 0;         // in the recording
    bool silent = true;          // no sample other than 0 on any channel
    bool begun = false;          // some channel carried the ramp
    uint64_t leadingFrames = 0;  // silence before the audio began: the start's latency, not a fault
    std::vector<Discontinuity> discontinuities;
    uint64_t brokenFrames = 0;   // the frames of all discontinuities
    bool Ok() const { return begun && discontinuities.empty(); }
    // The audio is the ramp, however broken: it holds in at least 1% of the audio. Other audio (a
    // real unit's) meets a step of the ramp now and then, and so has begun, but holds it in a
    // tenth of that at most; a unit that sent the ramp for a moment of the recording still counts.
    bool HoldsRamp() const
    {
        const uint64_t audio = frames - leadingFrames;
        return begun && audio > 0 && 100 * (audio - brokenFrames) >= audio;
    }
};

// Checks every sample of every channel against the ramp, up to the shortest channel's end, from the
// first sample that is not silence on. A recording without a sample of the ramp is one
// discontinuity, the whole recording long.
RampVerdict VerifyRamp(const std::vector<std::vector<float>>& channels);
RampVerdict VerifyRamp(const std::vector<SampleStore>& channels);

}  // namespace vxrecord
