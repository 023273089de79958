#pragma once
// The frame that runs the service under the Windows service control manager, and its
// registration.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/debuglog.h"
#include "foundation/thread.h"
#include "foundation/win.h"

class IServiceRunner;

// The one owner of a service manager or service handle.
class ScHandle
{
public:
    explicit ScHandle(SC_HANDLE h) : h_(h) {}
    ~ScHandle()
    {
        if (h_)
            ::CloseServiceHandle(h_);
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    SC_HANDLE Get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    SC_HANDLE h_;
};

// Event log entry types this service writes.
enum : uint16_t { kEventError = EVENTLOG_ERROR_TYPE, kEventInfo = EVENTLOG_INFORMATION_TYPE };

// One service of this process. The system calls ServiceMain and ServiceCtrlHandler without an
// object, so the process has one service object, set by Run before the dispatcher starts.
// The On* operations may throw a Windows error code (DWORD) or anything else; each control
// sequence turns that into an event log entry and the state the sequence falls back to.
class CServiceBase
{
public:
    CServiceBase(std::shared_ptr<IDebugLog> log, const std::wstring& name, bool canStop, bool canShutdown,
                 bool canPauseContinue);
    virtual ~CServiceBase();
    CServiceBase(const CServiceBase&) = delete;
    CServiceBase& operator=(const CServiceBase&) = delete;

    // Runs the service control dispatcher until the service has stopped; false (last error set)
    // when the dispatcher cannot start, as when the program is not started by the manager.
    static bool Run(CServiceBase& service);

    const std::wstring& Name() const { return name_; }
    // The last status reported (or about to be).
    SERVICE_STATUS Status() const
    {
        std::lock_guard<std::mutex> lock(statusMutex_);
        return status_;
    }

    void WriteEventLogEntry(const std::wstring& text, uint16_t type);
    void WriteErrorLogEntry(const std::wstring& function, DWORD code);

    // The control sequences; public so that they can be driven without a service manager.
    void Start(DWORD argc, LPWSTR* argv);
    void Stop();
    void Pause();
    void Continue();
    void Shutdown();

protected:
    virtual void OnStart(DWORD argc, LPWSTR* argv);
    virtual void OnStop();
    virtual void OnPause();
    virtual void OnContinue();
    virtual void OnShutdown();

    void SetServiceStatus(DWORD state, DWORD exitCode = 0, DWORD waitHint = 0);

    // The service cannot work and ends by itself: reports SERVICE_STOPPED with
    // ERROR_SERVICE_SPECIFIC_ERROR and serviceCode. From then on the status stays stopped with that
    // code, whatever a sequence still running (a start finishing, a stop that came meanwhile)
    // reports after it.
    void ReportFailedAndStopped(DWORD serviceCode);

private:
    static constexpr DWORD kRemembered = 0xFFFFFFFF;  // back to the state the sequence began in
    static constexpr DWORD kUnchanged = 0xFFFFFFFE;   // the state stays as it is

    // One control sequence: the pending state (0: none), the operation, the final state; a
    // failure is logged with the function text (a thrown code) or the fixed text (anything else)
    // and falls back; a start that fails with a code reports that code as the exit code.
    struct Sequence
    {
        DWORD pending, done;
        const wchar_t* function;
        const wchar_t* fixedText;
        DWORD fallback;
    };
    void RunSequence(const Sequence& seq, const std::function<void()>& operation);

    static void WINAPI ServiceMain(DWORD argc, LPWSTR* argv);
    static void WINAPI ServiceCtrlHandler(DWORD control);

    std::shared_ptr<IDebugLog> log_;
    std::wstring name_;
    // The start runs on the service's main thread, the other controls on the dispatcher's.
    mutable std::mutex statusMutex_;
    SERVICE_STATUS status_;
    DWORD failedCode_ = 0;  // set once by ReportFailedAndStopped
    SERVICE_STATUS_HANDLE statusHandle_ = nullptr;  // not closed: the manager owns it

    static std::atomic<CServiceBase*> service_;
    static std::atomic<uint32_t> checkPoint_;
};

// The service: runs the runner on its own WORK thread, so that the start control returns at once.
class CService : public CServiceBase
{
public:
    CService(std::shared_ptr<IDebugLog> log, std::shared_ptr<IServiceRunner> runner, const std::wstring& name,
             bool canStop, bool canShutdown, bool canPauseContinue);
    ~CService() override;

protected:
    void OnStart(DWORD argc, LPWSTR* argv) override;
    void OnStop() override;
    void OnShutdown() override;

private:
    unsigned WorkThreadBody();

    std::shared_ptr<IDebugLog> log_;
    std::shared_ptr<IServiceRunner> runner_;
    os::MyThreadCb work_;
};

// Both report their outcome on standard output and in the log, a failure with the system's code
// and a sentence naming the cause, and return whether they succeeded.
bool InstallService(const std::wstring& name, const std::wstring& displayName, uint32_t startType,
                    const std::wstring& dependencies, const std::wstring& account, const std::wstring& password,
                    const std::shared_ptr<IDebugLog>& log);
bool UninstallService(const std::wstring& name, const std::shared_ptr<IDebugLog>& log);

// Standard output, UTF-8, flushed at once (the log's console mirror writes to it from its own
// thread).
void PrintOut(const std::wstring& text);
