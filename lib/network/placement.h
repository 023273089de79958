#pragma once
#include <array>
#include <cstdint>

// How far a card's received streams are placed, in blocks from a packet's arrival on time to its
// take: the share of the input latency that the card's own blocks do not make. It stays as low as
// the streams allow, and a host that records keeps the figure it was told:
// - While no host streams, it rises at once, as far as a packet needed that came after its take,
//   and comes back down once the streams have gone a quiet span without needing that much: to what
//   they did need in that span and a margin, never below the base.
// - While a host streams (holding), it never falls: a lone hiccup costs its gap at the same
//   placement, so that what comes after is where it would have been. It rises only when hiccups
//   keep coming (several within a short while: dropouts without end otherwise), as far as they
//   needed. What a quiet span would have brought it down to is applied when the holding ends.
//
// Time is counted in takes, one per block, so that the decisions play the same in made-up time as
// on the card's clock. Not locked: the owner serialises the calls.
namespace Network {

class PlacementTuner
{
public:
    struct Limits
    {
        int64_t base = 4;            // the placement of streams that arrive in time
        int64_t ceiling = 16;        // the most it rises to
        int64_t quietTakes = 7500;   // a span without a hiccup after which it may come down
        int64_t hiccupTakes = 2500;  // while holding: hiccups within this many takes keep coming...
        int hiccupsToRise = 3;       // ...when there are this many
    };
    // Blocks kept above the most that a quiet span used, when the placement comes down.
    static constexpr int64_t kMargin = 2;
    // Takes without a late packet that end a hiccup: a held-up sender's backlog comes late over a
    // few takes, and is one hiccup.
    static constexpr int64_t kHiccupGapTakes = 25;

    // Forgets everything: placed at the base of the new limits, not holding.
    void Reset(const Limits& limits);

    int64_t Target() const { return target_; }
    const Limits& GetLimits() const { return limits_; }

    // A host streams (true) or none does any more. True when the placement changed: at the end of
    // a holding, to what a quiet span during it found enough.
    bool SetHolding(bool holding);
    bool IsHolding() const { return holding_; }

    // One take of the card: the most blocks a packet of any stream came after the take that found
    // it missing (0: none), and the most blocks any packet the streams kept came after its arrival
    // on time (how much of the placement they used). True when the placement changed.
    bool OnTake(int64_t lateBlocks, double mostBehindBlocks);

private:
    void StartSpan();
    bool Set(int64_t target);

    Limits limits_;
    int64_t target_ = 4;
    bool holding_ = false;
    int64_t takes_ = 0;
    int64_t spanTakes_ = 0;
    double spanNeed_ = 0;       // the most blocks of placement a packet used in this span
    int64_t pending_ = -1;      // while holding: where a quiet span would have brought it (-1: none)
    // The hiccups of late, newest last: the take each began at, the placement then (its late
    // packets were found missing at that placement) and the most blocks it came late.
    struct Hiccup
    {
        int64_t began = 0;
        int64_t placement = 0;
        int64_t most = 0;
        int64_t Needs() const { return placement + most + 1; }
    };
    static constexpr size_t kHiccupsKept = 8;
    std::array<Hiccup, kHiccupsKept> hiccups_{};
    size_t hiccupCount_ = 0;
    int64_t lastLateTake_ = -1;
};

}  // namespace Network
