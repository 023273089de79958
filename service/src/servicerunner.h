#pragma once
// The service program's command line and the runner that drives the service core from set-up
// to stop, in service mode and in console mode.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/debuglog.h"
#include "foundation/errinfo.h"
#include "foundation/win.h"

// The registration values of the service.
struct ServiceConfig
{
    std::wstring ServiceName;
    std::wstring DisplayName;
    std::wstring Dependencies;
    std::wstring Account;
    std::wstring Password;
    uint32_t StartType = 0;
};

// The service-specific exit code of a run that ended because the service could not set itself up
// (no unit configured, shared objects or sockets that cannot be made): the exit code of "-runapp",
// and under the service manager the code beside ERROR_SERVICE_SPECIFIC_ERROR in the stop status.
constexpr uint32_t kServiceExitSetupFailed = 2;

class IServiceRunner
{
public:
    virtual ~IServiceRunner() = default;
    // Runs the service until it is stopped. globalNames: the shared objects carry "Global\" names.
    // 0 when the run ended by a stop; otherwise the service-specific code of why it ended by itself.
    virtual uint32_t Run(bool globalNames) = 0;
    // Asks Run to end and returns once it has.
    virtual void Stop() = 0;
    virtual ServiceConfig& GetServiceConfig(ServiceConfig& config) = 0;
    virtual std::shared_ptr<IDebugLog> GetLog() = 0;
};

// What the runner drives: the service core, called in this order on Run's thread: SetupStart,
// RunJobQuant while set-up succeeded and no stop is asked, StopCleanup in every case.
class IServiceCore
{
public:
    virtual ~IServiceCore() = default;
    virtual ErrInfo SetupStart() = 0;
    virtual ErrInfo RunJobQuant() = 0;
    virtual ErrInfo StopCleanup() = 0;
};

using ServiceCoreFactory = std::function<std::unique_ptr<IServiceCore>(std::shared_ptr<IDebugLog>, bool globalNames)>;

// The core of the audio card service.
std::unique_ptr<IServiceCore> CreateServiceCore(std::shared_ptr<IDebugLog> log, bool globalNames);

class VX418_SERVICE : public IServiceRunner
{
public:
    explicit VX418_SERVICE(std::shared_ptr<IDebugLog> log, ServiceCoreFactory factory = CreateServiceCore);

    uint32_t Run(bool globalNames) override;
    void Stop() override;
    ServiceConfig& GetServiceConfig(ServiceConfig& config) override;
    std::shared_ptr<IDebugLog> GetLog() override { return log_; }

    bool IsRunning() const { return running_ != 0; }

private:
    void Write(const wchar_t* text);
    uint32_t RunCore(bool globalNames);

    std::shared_ptr<IDebugLog> log_;
    std::atomic<uint32_t> running_{0};
    std::atomic<bool> stop_{false};
    ServiceCoreFactory factory_;
};

std::shared_ptr<IServiceRunner> CreateServiceRunner(std::shared_ptr<IDebugLog> log);

// Set once by RunCommandLine, read by ConsoleCtrlHandler.
extern std::shared_ptr<IServiceRunner> g_serviceRunner;

int RunCommandLine(int argc, wchar_t** argv);
void PrintUsage(const std::wstring& programName);
BOOL WINAPI ConsoleCtrlHandler(DWORD event);

// Calls of ConsoleCtrlHandler in progress: the program must not end under one.
int ConsoleCtrlHandlersInFlight();
