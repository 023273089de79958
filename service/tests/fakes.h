#pragma once
// Stand-ins for the runner, recording what reaches them (the log stand-in is in recording_log.h).
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/debuglog.h"
#include "recording_log.h"
#include "servicerunner.h"

namespace servicetest {


}  // namespace servicetest
