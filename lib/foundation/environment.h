#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/debuglog.h"

// Reference counting for a process-wide singleton that is made on first use and ended at a
// controlled moment. A guard is a static with constant initialisation (all zero), so it works
// from any static initialiser. The first acquirer takes one extra reference that only an
// unmatched Release drops (the program's exit code does that): ordinary short-lived references
// then never end the singleton.
struct SingletonGuard
{
    constexpr SingletonGuard() noexcept = default;  // constant initialisation, before any code runs

    std::atomic<std::mutex*> mutex{nullptr};  // serialises creation of the instance
    std::atomic<int32_t> count{0};
    std::atomic<int32_t> state{0};            // 0 idle, 1 creating the mutex, 2 destroying it
    std::atomic<void*> instance{nullptr};     // the singleton, owned by the references

    static void AddRef(SingletonGuard& guard);
    // Drops one reference; true when it was the last (a release with none left does nothing and
    // returns false). The mutex is then deleted and the instance
    // pointer taken (and cleared) while the guard is still held, so a concurrent first reference
    // makes a fresh instance and can never receive the one being deleted; the caller deletes
    // *taken.
    static bool Release(SingletonGuard& guard, void** taken = nullptr);
    // The instance, made by create() under the guard's mutex when there is none. The caller must
    // hold a reference.
    static void* Instance(SingletonGuard& guard, void* (*create)());

};

// A reference to a singleton of interface T guarded by Guard: one reference per object, the
// instance made by Create on first use, deleted by the release that drops the last reference.
// At the very end of a program one unmatched Release() drops the first acquirer's extra
// reference.
template <typename T, SingletonGuard& Guard, T* (*Create)()>
class SingletonRef
{
public:
    SingletonRef() { SingletonGuard::AddRef(Guard); }
    ~SingletonRef() { Release(); }
    SingletonRef(const SingletonRef&) = delete;
    SingletonRef& operator=(const SingletonRef&) = delete;

    T* Get() { return static_cast<T*>(SingletonGuard::Instance(Guard, []() -> void* { return Create(); })); }
    T* operator->() { return Get(); }

    static void Release()
    {
        void* instance = nullptr;
        if (SingletonGuard::Release(Guard, &instance))
            delete static_cast<T*>(instance);
    }
};

class IEnvironment
{
public:
    virtual ~IEnvironment() = default;
    // A copy: the caller keeps the log alive while it writes. May be empty.
    virtual std::shared_ptr<IDebugLog> GetLog() = 0;
};

// The process environment: owns the debug log and its settings.
class EnvironmentCommon : public IEnvironment
{
public:
    static EnvironmentCommon* Create();
    ~EnvironmentCommon() override;

    std::shared_ptr<IDebugLog> GetLog() override;
    const LogSettings& Settings() const { return settings_; }

private:
    EnvironmentCommon();

    LogSettings settings_;
    std::shared_ptr<IDebugLog> log_;
};

namespace environment_detail {
extern SingletonGuard guard;
IEnvironment* Create();
}  // namespace environment_detail

// A short-lived reference to the process environment; the first one creates it on demand.
// At the very end of a program one unmatched EnvironmentRef::Release() deletes the environment,
// which ends the log with its closing banner.
using EnvironmentRef = SingletonRef<IEnvironment, environment_detail::guard, environment_detail::Create>;

// The process log, or empty. The one path by which code writes to the log: through the
// environment, so that writing never outlives the environment's lifetime management.
std::shared_ptr<IDebugLog> GetProcessLog();
