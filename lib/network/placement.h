#pragma once
#include <cstdint>

// How far behind the newest packet a received stream's play position is placed, in blocks. That
// distance is the stream's share of the input latency hosts are told, so it stays as low as the
// stream allows: at the base while packets arrive in time; raised at once, as far as was needed,
// when the consumer overtook a stream whose sender (or receive path) was held up; and brought
// back down once the stream has gone a quiet span without needing that much, to what it did need
// in that span. A new stream starts at the base.
//
// Time is counted in takes, one per block, so that the decisions play the same in made-up time
// as on the card's clock. Not locked: the owner serialises the calls.
namespace Network {

class PlacementTuner
{
public:
    struct Limits
    {
        int64_t base = 5;          // the placement of a stream that arrives in time
        int64_t ceiling = 16;      // the most it is raised to
        int64_t quietTakes = 7500; // a span without a raise after which it may come down
    };
    // Blocks kept above the deepest that a span used, when the placement comes down.
    static constexpr int64_t kMargin = 2;

    // Forgets everything: placed at the base of the new limits.
    void Reset(const Limits& limits);
    // A new stream (a restarted sender): placed at the base.
    void Restart();

    int64_t Target() const { return target_; }
    const Limits& GetLimits() const { return limits_; }

    // The consumer found no packet: it overtook the newest one by `overtaken` blocks, the stream
    // having been silent for `silentBlocks`. True when the placement rose. A sender whose clock is
    // a little slower than the consumer's is overtaken by one block now and then with its packets
    // a block apart: that is no reason to place it further back.
    bool OnOvertake(int64_t overtaken, int64_t silentBlocks);

    // A take left `ahead` packets received beyond the play position. True when, at the end of a
    // quiet span, the placement came down (to Target()).
    bool OnTake(int64_t ahead);

private:
    void StartSpan();

    Limits limits_;
    int64_t target_ = 5;
    int64_t spanTakes_ = 0;
    int64_t spanNeed_ = 0;  // the most blocks of its placement the stream used in this span
};

}  // namespace Network
