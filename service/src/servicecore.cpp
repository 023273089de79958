// The runner's core: the audio card service.
#include "servicerunner.h"
#include "vx418bodyandbrain.h"

namespace {

// Adapts ServiceBodyAndBrain to the runner's IServiceCore interface: each of the three calls goes
// straight to the held core, and its result comes back unchanged.
class BodyAndBrainCore : public IServiceCore
{
public:
    BodyAndBrainCore(std::shared_ptr<IDebugLog> log, bool globalNames) : core_(std::move(log), globalNames) {}

    ErrInfo SetupStart() override { return core_.SetupStart(); }
    ErrInfo RunJobQuant() override { return core_.RunJobQuant(); }
    ErrInfo StopCleanup() override { return core_.StopCleanup(); }

private:
    vx418srv::ServiceBodyAndBrain core_;
};

}  // namespace

// The runner's factory for the core. Each call makes a new adapter, and that adapter owns a
// ServiceBodyAndBrain built with the given log and globalNames.
std::unique_ptr<IServiceCore> CreateServiceCore(std::shared_ptr<IDebugLog> log, bool globalNames)
{
    return std::make_unique<BodyAndBrainCore>(std::move(log), globalNames);
}
