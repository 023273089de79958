#include "network/placement.h"

#include <algorithm>
#include <cmath>

namespace Network {

void PlacementTuner::Reset(const Limits& limits)
{
    limits_ = limits;
    limits_.base = std::max<int64_t>(limits_.base, 0);
    limits_.ceiling = std::max(limits_.ceiling, limits_.base);
    limits_.quietTakes = std::max<int64_t>(limits_.quietTakes, 1);
    limits_.hiccupTakes = std::max<int64_t>(limits_.hiccupTakes, 1);
    limits_.hiccupsToRise =
        std::min<int>(std::max(limits_.hiccupsToRise, 1), static_cast<int>(kHiccupsKept));
    target_ = limits_.base;
    holding_ = false;
    takes_ = 0;
    pending_ = -1;
    hiccupCount_ = 0;
    lastLateTake_ = -1;
    StartSpan();
}

void PlacementTuner::StartSpan()
{
    spanTakes_ = 0;
    spanNeed_ = 0;
}

bool PlacementTuner::Set(int64_t target)
{
    target = std::min(std::max(target, limits_.base), limits_.ceiling);
    pending_ = -1;
    if (target == target_)
        return false;
    target_ = target;
    return true;
}

bool PlacementTuner::SetHolding(bool holding)
{
    if (holding == holding_)
        return false;
    holding_ = holding;
    // What the streams needed while a host recorded is carried to the time after it.
    if (!holding && pending_ >= 0 && pending_ < target_)
        return Set(pending_);
    return false;
}

bool PlacementTuner::OnTake(int64_t lateBlocks, double mostBehindBlocks)
{
    ++takes_;
    spanNeed_ = std::max(spanNeed_, mostBehindBlocks);
    if (lateBlocks > 0) {
        // A hiccup: the span is not quiet, and what a quiet span found before no longer holds.
        StartSpan();
        pending_ = -1;
        if (hiccupCount_ == 0 || takes_ - lastLateTake_ > kHiccupGapTakes) {
            if (hiccupCount_ == kHiccupsKept) {
                std::rotate(hiccups_.begin(), hiccups_.begin() + 1, hiccups_.end());
                --hiccupCount_;
            }
            hiccups_[hiccupCount_++] = Hiccup{takes_, target_, lateBlocks};
        } else {
            hiccups_[hiccupCount_ - 1].most = std::max(hiccups_[hiccupCount_ - 1].most, lateBlocks);
        }
        lastLateTake_ = takes_;
        // Only ever up: the packets of one hiccup keep coming late after it raised the placement.
        if (!holding_)
            return Set(std::max(target_, hiccups_[hiccupCount_ - 1].Needs()));
        // Holding: the hiccups of the last while, if they keep coming.
        int count = 0;
        int64_t needs = target_;
        for (size_t i = 0; i < hiccupCount_; ++i) {
            if (takes_ - hiccups_[i].began <= limits_.hiccupTakes) {
                ++count;
                needs = std::max(needs, hiccups_[i].Needs());
            }
        }
        if (count < limits_.hiccupsToRise)
            return false;
        hiccupCount_ = 0;
        return Set(needs);
    }
    // The packets of a hiccup that came in time after all went deep into the placement: the quiet
    // span begins once the hiccup is over.
    if (hiccupCount_ > 0 && takes_ - lastLateTake_ <= kHiccupGapTakes) {
        StartSpan();
        return false;
    }
    if (++spanTakes_ < limits_.quietTakes)
        return false;
    // A quiet span: what it used, and a margin.
    const int64_t wanted = std::clamp(static_cast<int64_t>(std::ceil(spanNeed_)) + kMargin, limits_.base, target_);
    StartSpan();
    if (wanted >= target_)
        return false;
    if (holding_) {
        pending_ = wanted;
        return false;
    }
    return Set(wanted);
}

}  // namespace Network
