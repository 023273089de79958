#include "foundation/environment.h"

#include "foundation/fs.h"
#include "foundation/module.h"
#include "foundation/paths.h"
#include "foundation/win.h"

namespace {

void LockState(SingletonGuard& guard, int32_t busy)
{
    int32_t idle = 0;
    while (!guard.state.compare_exchange_strong(idle, busy)) {
        idle = 0;
        ::Sleep(10);
    }
}

}  // namespace

void SingletonGuard::AddRef(SingletonGuard& guard)
{
    for (;;) {
        // Fast path: while references exist, the mutex exists (it is made before the count
        // leaves 0) and a reference is one atomic increment.
        int32_t old = guard.count.load();
        if (old > 0) {
            if (guard.count.compare_exchange_weak(old, old + 1))
                return;
            continue;
        }
        // First acquirer. A last Release may still be tearing down (count already 0, mutex
        // not yet deleted): wait for it rather than build on what it is about to delete.
        LockState(guard, 1);
        if (guard.count.load() != 0 || guard.mutex.load() != nullptr) {
            guard.state.store(0);
            ::Sleep(guard.count.load() != 0 ? 0 : 10);
            continue;
        }
        guard.mutex.store(new std::mutex);
        guard.count.store(2);  // this reference and the extra one of the first acquirer
        guard.state.store(0);
        return;
    }
}

bool SingletonGuard::Release(SingletonGuard& guard, void** taken)
{
    if (taken)
        *taken = nullptr;
    // A release with no reference left (the program's final release made twice, or before any
    // reference) changes nothing: a count below zero would make every later first reference
    // wait forever for a mutex that nobody creates.
    int32_t old = guard.count.load();
    do {
        if (old <= 0)
            return false;
    } while (!guard.count.compare_exchange_weak(old, old - 1));
    if (old != 1)
        return false;
    LockState(guard, 2);
    delete guard.mutex.exchange(nullptr);
    void* instance = guard.instance.exchange(nullptr);
    if (taken)
        *taken = instance;
    guard.state.store(0);
    return true;
}

void* SingletonGuard::Instance(SingletonGuard& guard, void* (*create)())
{
    void* instance = guard.instance.load();
    if (instance)
        return instance;
    std::lock_guard<std::mutex> lock(*guard.mutex.load());
    instance = guard.instance.load();
    if (!instance) {
        instance = create();
        guard.instance.store(instance);
    }
    return instance;
}

EnvironmentCommon* EnvironmentCommon::Create()
{
    return new EnvironmentCommon();
}

EnvironmentCommon::EnvironmentCommon()
{
    // "<temp>\<module file name>.logs\": the driver library names itself, not its host program.
    settings_.dir = fs::GetTempDir();
    settings_.name = GetModuleName(false, true);
    fs::AddTrailingSeparator(settings_.dir);
    settings_.dir += settings_.name + L".logs";
    fs::FSRef()->CreateDirectory(settings_.dir.c_str());  // usually there already
    settings_.dir += L"\\";
    settings_.maxFileSize = 0x100000;
    settings_.maxTotalSize = 0x1400000;
    settings_.maxAgeDays = 20;
    log_ = CDebugLog::Create(settings_);
}

EnvironmentCommon::~EnvironmentCommon() = default;

std::shared_ptr<IDebugLog> EnvironmentCommon::GetLog()
{
    return log_;
}

namespace environment_detail {

SingletonGuard guard;

IEnvironment* Create()
{
    return EnvironmentCommon::Create();
}

}  // namespace environment_detail

std::shared_ptr<IDebugLog> GetProcessLog()
{
    EnvironmentRef ref;
    return ref.Get()->GetLog();
}
