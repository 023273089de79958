#include "foundation/environment.h"

#include "foundation/win.h"

namespace {

SingletonGuard g_environmentGuard;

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
    if (guard.count.fetch_sub(1) != 1)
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
    // LOG CREATION: the log folder and the log itself are made here, in this one place.
}

EnvironmentCommon::~EnvironmentCommon() = default;

std::shared_ptr<IDebugLog> EnvironmentCommon::GetLog()
{
    return log_;
}

EnvironmentRef::EnvironmentRef()
{
    SingletonGuard::AddRef(g_environmentGuard);
}

EnvironmentRef::~EnvironmentRef()
{
    Release();
}

IEnvironment* EnvironmentRef::Get()
{
    return static_cast<IEnvironment*>(SingletonGuard::Instance(
        g_environmentGuard, []() -> void* { return static_cast<IEnvironment*>(EnvironmentCommon::Create()); }));
}

void EnvironmentRef::Release()
{
    void* instance = nullptr;
    if (SingletonGuard::Release(g_environmentGuard, &instance))
        delete static_cast<IEnvironment*>(instance);
}

std::shared_ptr<IDebugLog> GetProcessLog()
{
    EnvironmentRef ref;
    return ref.Get()->GetLog();
}
