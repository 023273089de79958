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
    std::atomic<std::mutex*> mutex{nullptr};  // serialises creation of the instance
    std::atomic<int32_t> count{0};
    std::atomic<int32_t> state{0};            // 0 idle, 1 creating the mutex, 2 destroying it
    std::atomic<void*> instance{nullptr};     // the singleton, owned by the references

    static void AddRef(SingletonGuard& guard);
    // Drops one reference; true when it was the last. The mutex is then deleted and the instance
    // pointer taken (and cleared) while the guard is still held, so a concurrent first reference
    // makes a fresh instance and can never receive the one being deleted; the caller deletes
    // *taken.
    static bool Release(SingletonGuard& guard, void** taken = nullptr);
    // The instance, made by create() under the guard's mutex when there is none. The caller must
    // hold a reference.
    static void* Instance(SingletonGuard& guard, void* (*create)());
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

// A short-lived reference to the process environment; the first one creates it on demand.
// At the very end of a program one unmatched EnvironmentRef::Release() deletes the environment,
// which ends the log with its closing banner.
class EnvironmentRef
{
public:
    EnvironmentRef();
    ~EnvironmentRef();
    EnvironmentRef(const EnvironmentRef&) = delete;
    EnvironmentRef& operator=(const EnvironmentRef&) = delete;

    IEnvironment* Get();
    static void Release();
};

// The process log, or empty. The one path by which code writes to the log: through the
// environment, so that writing never outlives the environment's lifetime management.
std::shared_ptr<IDebugLog> GetProcessLog();
