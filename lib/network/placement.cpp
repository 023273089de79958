#include "network/placement.h"

#include <algorithm>

namespace Network {

void PlacementTuner::Reset(const Limits& limits)
{
    limits_ = limits;
    limits_.base = std::max<int64_t>(limits_.base, 0);
    limits_.ceiling = std::max(limits_.ceiling, limits_.base);
    limits_.quietTakes = std::max<int64_t>(limits_.quietTakes, 1);
    Restart();
}

void PlacementTuner::Restart()
{
    target_ = limits_.base;
    StartSpan();
}

void PlacementTuner::StartSpan()
{
    spanTakes_ = 0;
    spanNeed_ = 0;
}

bool PlacementTuner::OnOvertake(int64_t overtaken, int64_t silentBlocks)
{
    if (overtaken < 2 && silentBlocks <= target_)
        return false;
    // Not a quiet span, whether or not the ceiling lets the placement rise.
    StartSpan();
    const int64_t wanted = std::min(target_ + overtaken + 1, limits_.ceiling);
    if (wanted <= target_)
        return false;
    target_ = wanted;
    return true;
}

bool PlacementTuner::OnTake(int64_t ahead)
{
    spanNeed_ = std::max(spanNeed_, target_ - ahead);
    if (++spanTakes_ < limits_.quietTakes)
        return false;
    const int64_t wanted = std::clamp(spanNeed_ + kMargin, limits_.base, target_);
    StartSpan();
    if (wanted >= target_)
        return false;
    target_ = wanted;
    return true;
}

}  // namespace Network
