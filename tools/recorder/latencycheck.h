#pragma once
// The age of recorded audio, read from the emulated units' time-coded signal (their Mode 3): each
// 192-frame block is the ramp k * a / 192 (k = 1..192) whose last sample a is the unit's clock at
// the block's making, in 100-ns units modulo 10 s, divided by 10 s. A host that reads the same
// clock at its callback knows how old the block is, and from that how old its buffer's first frame
// is: the figure that the driver's input latency should be.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vxlatency {

constexpr unsigned kBlockFrames = 192;
// The span of the time code: the unit's clock modulo this many 100-ns units (10 s).
constexpr int64_t kCodeSpan100ns = 100000000;
// A block is made when its last frame is due: its first frame was heard a whole block earlier.
// Added to the age of the block's making, this gives the age of the block's first frame.
constexpr double kFirstFrameBeforeMakingSamples = 192.0;
// How far a sample may lie from the ramp that its block's last sample implies: the 24-bit wire
// format and the single-precision ramp cost a few parts in 2^23; neighbouring blocks differ by
// about 4e-4 in their last sample, so a block made of two is far outside.
constexpr double kRampTolerance = 1.0e-6;
constexpr int64_t kFutureTolerance100ns = 100000;  // 10 ms

// The time code of a block: its last sample, when all 192 samples lie on the ramp it implies;
// a negative value for silence, a broken ramp, a value outside (0, 1) or a block too short.
double BlockTimeCode(const float* block, size_t frames);

// The age in samples at time now100ns (the same clock as the unit's, any origin) of the first
// frame of a buffer whose first block is `block`; false when that block carries no time code.
// Ages wrap at the code's span: audio older than 10 s reads 10 s younger, and a block up to
// kFutureTolerance100ns younger than now reads as a negative age.
bool FirstFrameAge(const float* block, size_t frames, int64_t now100ns, double sampleRate, double& ageSamples);

// Minimum, median and maximum of a series (all 0 when it is empty); the series is reordered.
struct Spread
{
    double min = 0;
    double median = 0;
    double max = 0;
    size_t count = 0;
};
Spread SpreadOf(std::vector<double>& values);

// One half as a host got it: when its callback came, the input latency the driver gave inside
// that callback, and the age of the half's first frame in the oldest and the youngest unit whose
// first block carried a time code (none: silence, or audio broken, in its place).
struct HalfRecord
{
    int64_t at100ns = 0;
    int64_t position = -1;  // the half's sample position in the host's stream (-1: not given)
    long reported = 0;
    int units = 0;  // units whose first block carried a time code
    double oldest = 0;
    double youngest = 0;
};

// Judges every half on its own: a half is off when the first frame of any unit lies more than
// `allowed` samples from the figure the driver gave for it, older or younger. A half whose
// callback came a half period after the one before (within a block) is on pace: a half that is
// off although on pace is audio out of its place, not only a callback that came late.
class HalfJudge
{
public:
    HalfJudge(double rate, long halfFrames, double allowed);

    struct Figures
    {
        long halves = 0;
        long measured = 0;
        long off = 0;
        long offOlder = 0;    // of those, older than told
        long onPace = 0;      // measured halves on pace
        long offOnPace = 0;
        double worst = 0;     // the largest |age - reported| of any unit, in samples
        double worstAt = 0;   // seconds after the first half
        double maxSpread = 0; // the largest age difference between two units in one half
    };

    // Halves in callback order. True when this one is off.
    bool Add(const HalfRecord& half);
    const Figures& Get() const { return figures_; }
    bool Passes() const { return figures_.off == 0; }

private:
    double rate_;
    double halfFrames_;
    double allowed_;
    int64_t first100ns_ = -1;
    int64_t last100ns_ = -1;
    Figures figures_;
};

// Where each half belongs in the host's stream: its sample position, on the line of the callbacks
// that came earliest for their position among the halves around it (the ones the machine delayed
// least). The age of a half's first frame there says whether its audio is in its place, whatever
// the lateness of its callback; the lateness itself is counted apart. windowHalves on either side
// (a few seconds) follow a card clock that runs a little apart from the host's.
struct InPlaceFigures
{
    long measured = 0;        // measured halves with a position
    long off = 0;             // their first frame more than `allowed` from the figure where they belong
    long offOlder = 0;
    long lateCallbacks = 0;   // callbacks more than `allowed` later than where their half belongs
    double worst = 0;         // the largest |age in place - reported|, samples
    double worstAt = 0;       // seconds after the first half
    double mostLate = 0;      // the latest callback, samples after where it belongs
    double firstAge = -1;     // the first measured half's oldest unit, its age where it belongs
};
InPlaceFigures JudgeInPlace(const std::vector<HalfRecord>& halves, double rate, double allowed, size_t windowHalves);

}  // namespace vxlatency
