/*
 * Reads the time code carried by a block, turns it into the age of a buffer's first frame, and
 * judges a series of halves against the latency the driver reported. HalfJudge takes halves one at
 * a time, in callback order, and checks pacing against the callback before. JudgeInPlace takes the
 * whole series at once and measures each half against the earliest callback near it for its
 * position. SpreadOf sums up any series.
 */
#include "latencycheck.h"

#include <algorithm>
#include <cmath>

namespace vxlatency {

double BlockTimeCode(const float* block, size_t frames)
{
    if (!block || frames < kBlockFrames)
        return -1.0;
    const double code = block[kBlockFrames - 1];
    // A code this close to 0 cannot be told from silence (a few microseconds in every 10 s).
    if (!(code > 2 * kRampTolerance) || !(code < 1.0))
        return -1.0;
    // Every sample must sit on the ramp: with code 0.5, frame k=96 must read 0.25 within
    // kRampTolerance; a NaN fails the test and rejects the block.
    for (unsigned k = 1; k <= kBlockFrames; ++k) {
        const double expected = code * k / kBlockFrames;
        if (!(std::fabs(static_cast<double>(block[k - 1]) - expected) <= kRampTolerance))
            return -1.0;
    }
    return code;
}

bool FirstFrameAge(const float* block, size_t frames, int64_t now100ns, double sampleRate, double& ageSamples)
{
    const double code = BlockTimeCode(block, frames);
    if (code < 0 || !(sampleRate > 0))
        return false;
    // The double modulo keeps now in [0, span) for a negative clock too: -1 gives span - 1.
    const double now = static_cast<double>(((now100ns % kCodeSpan100ns) + kCodeSpan100ns) % kCodeSpan100ns);
    const double span = static_cast<double>(kCodeSpan100ns);
    double age = now - code * span;
    if (age < 0)
        age += span;
    // A block from the host's future is a clock that the two processes do not share: shown as
    // it is, not as audio nearly 10 s old.
    if (age >= span - kFutureTolerance100ns)
        age -= span;
    // 100-ns units become samples: at 48000 Hz, 100000 units (10 ms) is 480 samples, and the 192
    // for the first frame gives 672.
    ageSamples = age * sampleRate / 1.0e7 + kFirstFrameBeforeMakingSamples;
    return true;
}

Spread SpreadOf(std::vector<double>& values)
{
    Spread s;
    s.count = values.size();
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    s.min = values.front();
    s.max = values.back();
    // For an even count the two middle values are averaged: with 4 values, values[1] and
    // values[2].
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return s;
}

HalfJudge::HalfJudge(double rate, long halfFrames, double allowed)
    : rate_(rate), halfFrames_(static_cast<double>(halfFrames)), allowed_(allowed)
{
}

bool HalfJudge::Add(const HalfRecord& half)
{
    ++figures_.halves;
    // Worked out before last100ns_ moves on, so the first half is never on pace. Example: 48000
    // Hz, 256-frame halves, a gap of 53333 units is 256 samples, on pace.
    const bool paced = last100ns_ >= 0 && rate_ > 0 &&
                       std::fabs(static_cast<double>(half.at100ns - last100ns_) * rate_ / 1.0e7 - halfFrames_) <=
                           static_cast<double>(kBlockFrames);
    if (first100ns_ < 0)
        first100ns_ = half.at100ns;
    last100ns_ = half.at100ns;
    // A half without a time code still counts and still sets the pace for the next half.
    if (half.units <= 0)
        return false;
    ++figures_.measured;
    figures_.onPace += paced;
    const double reported = static_cast<double>(half.reported);
    const double older = half.oldest - reported;
    const double younger = reported - half.youngest;
    const double worst = std::max(std::fabs(older), std::fabs(younger));
    if (worst > figures_.worst) {
        figures_.worst = worst;
        figures_.worstAt = static_cast<double>(half.at100ns - first100ns_) / 1.0e7;
    }
    figures_.maxSpread = std::max(figures_.maxSpread, half.oldest - half.youngest);
    if (!(worst > allowed_))
        return false;
    ++figures_.off;
    figures_.offOlder += std::fabs(older) > allowed_ && older > 0;
    figures_.offOnPace += paced;
    return true;
}

InPlaceFigures JudgeInPlace(const std::vector<HalfRecord>& halves, double rate, double allowed, size_t windowHalves)
{
    InPlaceFigures f;
    if (!(rate > 0) || halves.empty())
        return f;
    // Each callback's time less its position's: the earliest of those around a half is where the
    // halves belong there.
    std::vector<double> offset(halves.size());
    for (size_t i = 0; i < halves.size(); ++i)
        offset[i] = static_cast<double>(halves[i].at100ns) - static_cast<double>(halves[i].position) * 1.0e7 / rate;
    const int64_t first = halves.front().at100ns;
    for (size_t i = 0; i < halves.size(); ++i) {
        const HalfRecord& h = halves[i];
        if (h.position < 0)
            continue;
        double line = offset[i];
        const size_t from = i > windowHalves ? i - windowHalves : 0;
        const size_t to = std::min(halves.size(), i + windowHalves + 1);
        for (size_t j = from; j < to; ++j)
            if (halves[j].position >= 0)
                line = std::min(line, offset[j]);
        // Never negative, since the line includes this half's own offset.
        const double late = (offset[i] - line) * rate / 1.0e7;  // samples
        f.lateCallbacks += late > allowed;
        f.mostLate = std::max(f.mostLate, late);
        if (h.units <= 0)
            continue;
        if (f.measured++ == 0)
            f.firstAge = h.oldest - late;
        const double reported = static_cast<double>(h.reported);
        // The age is moved back by the callback's lateness to where the half belongs.
        const double older = h.oldest - late - reported;
        const double younger = reported - (h.youngest - late);
        const double worst = std::max(std::fabs(older), std::fabs(younger));
        if (worst > f.worst) {
            f.worst = worst;
            f.worstAt = static_cast<double>(h.at100ns - first) / 1.0e7;
        }
        if (worst > allowed) {
            ++f.off;
            f.offOlder += std::fabs(older) > allowed && older > 0;
        }
    }
    return f;
}

}  // namespace vxlatency
