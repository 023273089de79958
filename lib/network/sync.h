#pragma once
#include <cstdint>

#include "foundation/errinfo.h"

// Clock notices between the components that follow a remote sample clock. Both interfaces are
// held as plain pointers and never owned, so neither has a virtual destructor.
namespace Network {

class ISyncTarget;

class ISyncSource
{
public:
    // Adding a target twice keeps one entry; each notice reaches every target once.
    virtual void AddTarget(ISyncTarget* target) = 0;
    // "Sync target not found" when the target is not in the set.
    virtual ErrInfo DelTarget(ISyncTarget* target) = 0;

protected:
    ~ISyncSource() = default;
};

class ISyncTarget
{
public:
    // At this moment the source's clock stands at timestamp, counted in samples of rate. A
    // negative timestamp says the source's clock restarted: what was learnt of it no longer holds.
    virtual void OnSync(ISyncSource* source, int64_t timestamp, uint32_t rate) = 0;

protected:
    ~ISyncTarget() = default;
};

}  // namespace Network
