/*
 * Runs the program as a Windows service, and installs or removes it through the service control
 * manager. Run stores the one CServiceBase in a static pointer before it starts the dispatcher,
 * and ServiceMain and the control handler reach the object only through that pointer. Each control
 * goes through RunSequence: it reports the pending state, calls the overridable On* hook, then
 * reports the done state; if the hook throws a DWORD, it logs the code and reports a fallback
 * state instead. CService starts a WORK thread that runs the runner, and on stop it asks the
 * runner to stop and waits for that thread. Status reports share a mutex, and once a failure code
 * is recorded, only a stopped status that carries that code can still be reported.
 */
#include "servicehost.h"

#include <cstdio>

#include "foundation/text.h"
#include "servicerunner.h"

namespace {

// The one owner of an event source registration.
class EventSource
{
public:
    // Registration can fail and leave h_ null; Get then returns null, and the destructor has
    // nothing to deregister.
    explicit EventSource(const std::wstring& name) : h_(::RegisterEventSourceW(nullptr, name.c_str())) {}
    ~EventSource()
    {
        if (h_)
            ::DeregisterEventSource(h_);
    }
    EventSource(const EventSource&) = delete;
    EventSource& operator=(const EventSource&) = delete;
    HANDLE Get() const { return h_; }

private:
    HANDLE h_;
};

// These names prefix the debug-log lines in WriteEventLogEntry; an unknown type gives null, and
// the text is then logged with no prefix.
const wchar_t* EventTypeName(uint16_t type)
{
    switch (type) {
    case EVENTLOG_SUCCESS: return L"Success";
    case EVENTLOG_ERROR_TYPE: return L"Error";
    case EVENTLOG_WARNING_TYPE: return L"Warning";
    case EVENTLOG_INFORMATION_TYPE: return L"Info";
    default: return nullptr;
    }
}

// Example: "CreateService" with code 1073 gives "CreateService failed w/err 0x00000431".
std::wstring ErrorText(const wchar_t* what, DWORD code)
{
    return StringFormat(std::wstring(what) + L" failed w/err 0x%08lx", static_cast<unsigned long>(code));
}

// The system's own sentence for a code, without its line end; empty when it has none.
std::wstring SystemText(DWORD code)
{
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // through the cast pointer, so the buffer must be released with LocalFree; n counts characters
    // and leaves out the terminating NUL.
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
    if (buffer)
        ::LocalFree(buffer);
    // System sentences end in a line break, so trailing CR, LF and blanks are trimmed; this lets
    // more text follow on the same line.
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    return text;
}

// A failed registration step: its code as before, then what the user is to make of it.
std::wstring RegistrationFailure(const wchar_t* what, DWORD code)
{
    // The common registration codes get advice on what to do next; any other code falls back to
    // the system's sentence, or to its number when the system has none.
    std::wstring cause;
    switch (code) {
    case ERROR_SERVICE_EXISTS: cause = L"The service is already installed."; break;
    case ERROR_SERVICE_DOES_NOT_EXIST: cause = L"The service is not installed."; break;
    case ERROR_SERVICE_MARKED_FOR_DELETE:
        cause = L"The service is being removed: close the Services panel and whatever else holds it, then try again.";
        break;
    case ERROR_ACCESS_DENIED: cause = L"Access is denied: run it from a command prompt opened as administrator."; break;
    default:
        cause = SystemText(code);
        if (cause.empty())
            cause = L"Windows error " + std::to_wstring(code) + L".";
        break;
    }
    // Example: "OpenSCManager" with code 5 gives "OpenSCManager failed w/err 0x00000005. Access is
    // denied: run it from a command prompt opened as administrator."
    return ErrorText(what, code) + L". " + cause;
}

// The text goes to the log when there is one and always to the console. before is printed ahead of
// the text but not logged; for example, it supplies the line break that ends the row of dots in
// UninstallService.
void LogAndPrint(const std::shared_ptr<IDebugLog>& log, const std::wstring& text, const wchar_t* before = L"")
{
    if (log)
        log->Write(text);
    PrintOut(before + text + L"\n");
}

}  // namespace

// The output is flushed at once, so progress such as the dots printed between Sleep calls shows up
// immediately.
void PrintOut(const std::wstring& text)
{
    const std::string bytes = ToUtf8Lenient(text.data(), text.size());
    fwrite(bytes.data(), 1, bytes.size(), stdout);
    fflush(stdout);
}

// ---- CServiceBase ----

std::atomic<CServiceBase*> CServiceBase::service_{nullptr};
// One counter shared by every status report: each pending report takes the next value, for example
// 1 for start pending and 2 for a later stop pending.
std::atomic<uint32_t> CServiceBase::checkPoint_{1};

CServiceBase::CServiceBase(std::shared_ptr<IDebugLog> log, const std::wstring& name, bool canStop, bool canShutdown,
                           bool canPauseContinue)
    : log_(std::move(log)), name_(name)
{
    // The status reads start pending from construction on, so the first report before OnStart
    // already has the right state.
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status_.dwCurrentState = SERVICE_START_PENDING;
    DWORD accepted = 0;
    if (canStop)
        accepted |= SERVICE_ACCEPT_STOP;
    if (canShutdown)
        accepted |= SERVICE_ACCEPT_SHUTDOWN;
    if (canPauseContinue)
        accepted |= SERVICE_ACCEPT_PAUSE_CONTINUE;
    status_.dwControlsAccepted = accepted;
    status_.dwWin32ExitCode = 0;
    status_.dwServiceSpecificExitCode = 0;
    status_.dwCheckPoint = 0;
    status_.dwWaitHint = 0;
}

// The static pointer is cleared only if it still points at this object, so a service object stored
// by a later Run is left in place.
CServiceBase::~CServiceBase()
{
    // The system must never reach an object that is gone.
    CServiceBase* self = this;
    service_.compare_exchange_strong(self, nullptr);
}

bool CServiceBase::Run(CServiceBase& service)
{
    // This must be set before the dispatcher starts, because ServiceMain and the control handler
    // are called by the system and find the object only through this pointer.
    service_ = &service;
    // The table entry takes a non-const name pointer, so the name is copied here;
    // StartServiceCtrlDispatcherW does not return until the service has stopped, so the copy
    // outlives its use.
    std::wstring name = service.name_;
    SERVICE_TABLE_ENTRYW table[] = {{&name[0], &CServiceBase::ServiceMain}, {nullptr, nullptr}};
    return ::StartServiceCtrlDispatcherW(table) != FALSE;
}

void WINAPI CServiceBase::ServiceMain(DWORD argc, LPWSTR* argv)
{
    CServiceBase* service = service_;
    if (!service)
        return;
    // Every status report goes through this handle; SetServiceStatus skips the system call while
    // it is null.
    service->statusHandle_ = ::RegisterServiceCtrlHandlerW(service->name_.c_str(), &CServiceBase::ServiceCtrlHandler);
    if (!service->statusHandle_) {
        // No status can be reported without the handle: the manager sees the service end.
        service->WriteErrorLogEntry(L"RegisterServiceCtrlHandler", ::GetLastError());
        return;
    }
    service->Start(argc, argv);
}

void WINAPI CServiceBase::ServiceCtrlHandler(DWORD control)
{
    CServiceBase* service = service_;
    if (!service)
        return;
    // Controls that are not listed here, such as interrogate, are ignored.
    switch (control) {
    case SERVICE_CONTROL_STOP: service->Stop(); break;
    case SERVICE_CONTROL_PAUSE: service->Pause(); break;
    case SERVICE_CONTROL_CONTINUE: service->Continue(); break;
    case SERVICE_CONTROL_SHUTDOWN: service->Shutdown(); break;
    default: break;
    }
}

void CServiceBase::SetServiceStatus(DWORD state, DWORD exitCode, DWORD waitHint)
{
    SERVICE_STATUS report;
    {
        std::lock_guard<std::mutex> lock(statusMutex_);
        // failedCode_ is set by ReportFailedAndStopped. After that, any report other than stopped
        // is dropped, and a stopped report always carries ERROR_SERVICE_SPECIFIC_ERROR together
        // with the stored code.
        if (failedCode_ != 0) {
            // Stopped for good: nothing may report it running again or lose the reason.
            if (state != SERVICE_STOPPED)
                return;
            exitCode = ERROR_SERVICE_SPECIFIC_ERROR;
            status_.dwServiceSpecificExitCode = failedCode_;
        }
        status_.dwCurrentState = state;
        status_.dwWin32ExitCode = exitCode;
        status_.dwWaitHint = waitHint;
        // Pending states get a rising checkpoint so the manager can see progress; running and
        // stopped report 0.
        status_.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : checkPoint_++;
        // The status is copied under the lock, so the system call is made without holding it.
        report = status_;
    }
    if (statusHandle_)
        ::SetServiceStatus(statusHandle_, &report);
}

void CServiceBase::ReportFailedAndStopped(DWORD serviceCode)
{
    {
        std::lock_guard<std::mutex> lock(statusMutex_);
        // A code of zero would read as success, so it is replaced by 1.
        failedCode_ = serviceCode != 0 ? serviceCode : 1;
    }
    SetServiceStatus(SERVICE_STOPPED);
}

void CServiceBase::RunSequence(const Sequence& seq, const std::function<void()>& operation)
{
    // The state is read before the pending report, so kRemembered goes back to the state the
    // control found; for example, a failed stop returns to running.
    const DWORD original = Status().dwCurrentState;
    const DWORD fallback = seq.fallback == kRemembered ? original : seq.fallback;
    try {
        if (seq.pending)
            SetServiceStatus(seq.pending);
        // A hook signals failure by throwing a DWORD; any other exception is caught too and logs
        // the sequence's fixed text.
        operation();
        SetServiceStatus(seq.done);
    } catch (DWORD code) {
        WriteErrorLogEntry(seq.function, code);
        if (fallback != kUnchanged)
            SetServiceStatus(fallback, seq.fallback == SERVICE_STOPPED ? code : 0);
    } catch (...) {
        WriteEventLogEntry(seq.fixedText, kEventError);
        if (fallback != kUnchanged)
            SetServiceStatus(fallback);
    }
}

void CServiceBase::Start(DWORD argc, LPWSTR* argv)
{
    RunSequence({SERVICE_START_PENDING, SERVICE_RUNNING, L"Service Start", L"Service failed to start.", SERVICE_STOPPED},
                [&] { OnStart(argc, argv); });
}

void CServiceBase::Stop()
{
    // If the stop fails, the service reports the state it had before the stop was asked.
    RunSequence({SERVICE_STOP_PENDING, SERVICE_STOPPED, L"Service Stop", L"Service failed to stop.", kRemembered},
                [&] { OnStop(); });
}

void CServiceBase::Pause()
{
    RunSequence({SERVICE_PAUSE_PENDING, SERVICE_PAUSED, L"Service Pause", L"Service failed to pause.", SERVICE_RUNNING},
                [&] { OnPause(); });
}

void CServiceBase::Continue()
{
    RunSequence({SERVICE_CONTINUE_PENDING, SERVICE_RUNNING, L"Service Continue", L"Service failed to resume.",
                 SERVICE_PAUSED},
                [&] { OnContinue(); });
}

void CServiceBase::Shutdown()
{
    // Shutdown reports no pending state, and if it fails it leaves the state as it was; on success
    // it reports stopped.
    RunSequence({0, SERVICE_STOPPED, L"Service Shutdown", L"Service failed to shut down.", kUnchanged},
                [&] { OnShutdown(); });
}

// The default hooks do nothing and succeed, so a subclass overrides only the controls it handles.
void CServiceBase::OnStart(DWORD, LPWSTR*) {}
void CServiceBase::OnStop() {}
void CServiceBase::OnPause() {}
void CServiceBase::OnContinue() {}
void CServiceBase::OnShutdown() {}

void CServiceBase::WriteErrorLogEntry(const std::wstring& function, DWORD code)
{
    std::wstring text = ErrorText(function.c_str(), code);
    // The text is cut to MAX_PATH - 1 characters before it goes to both the debug log and the
    // event log.
    if (text.size() > MAX_PATH - 1)
        text.resize(MAX_PATH - 1);
    WriteEventLogEntry(text, kEventError);
}

void CServiceBase::WriteEventLogEntry(const std::wstring& text, uint16_t type)
{
    if (log_) {
        const wchar_t* typeName = EventTypeName(type);
        log_->Write(typeName ? std::wstring(typeName) + L": " + text : text);
    }
    // An event source is registered and released for each entry; if registration fails, the entry
    // reaches only the debug log.
    EventSource source(name_);
    if (!source.Get())
        return;
    // The entry has two insertion strings, the service name first and then the text, with event id
    // 0 and category 0.
    const wchar_t* strings[2] = {name_.c_str(), text.c_str()};
    ::ReportEventW(source.Get(), type, 0, 0, nullptr, 2, 0, strings, nullptr);
}

// ---- CService ----

CService::CService(std::shared_ptr<IDebugLog> log, std::shared_ptr<IServiceRunner> runner, const std::wstring& name,
                   bool canStop, bool canShutdown, bool canPauseContinue)
    : CServiceBase(log, name, canStop, canShutdown, canPauseContinue),
      log_(std::move(log)),
      runner_(std::move(runner)),
      work_([this] { return WorkThreadBody(); })
{
}

// The WORK thread is waited on before the members it uses are destroyed.
CService::~CService()
{
    work_.Wait(1);
}

void CService::OnStart(DWORD, LPWSTR*)
{
    WriteEventLogEntry(L"SCM: Service START; enqueue job to start WORK thread ", kEventInfo);
    // If the thread cannot start, the code is thrown so that RunSequence reports stopped with it;
    // a last error of zero becomes ERROR_NOT_ENOUGH_MEMORY, so the code is never zero.
    work_.SetPriority(3);
    // A WORK thread that cannot be made would leave a service reported running that does nothing.
    if (!work_.Start(0))
        throw static_cast<DWORD>(::GetLastError() ? ::GetLastError() : ERROR_NOT_ENOUGH_MEMORY);
}

unsigned CService::WorkThreadBody()
{
    // The thread's entry: nothing may escape into the system from here.
    try {
        WriteEventLogEntry(L"Service WORK thread started", kEventInfo);
        // Runs the service loop on the WORK thread until the runner returns; a nonzero result
        // counts as a failure.
        const uint32_t code = runner_->Run(true);
        WriteEventLogEntry(L"Service WORK thread ended", kEventInfo);
        if (code != 0) {
            // The service stops as it would have stopped anyway, but the manager (and whoever
            // started it) learns that it failed, and why, from the stop status.
            WriteEventLogEntry(StringFormat(L"Service could not start and stops (service-specific error %u)",
                                            static_cast<unsigned>(code)),
                               kEventError);
            // From here on, only a stopped status carrying this code can be reported, even when
            // OnStop later reports stopped.
            ReportFailedAndStopped(code);
        }
        return code;
    } catch (...) {
        WriteEventLogEntry(L"Service WORK thread failed", kEventError);
        // An exception gets only an event entry and a thread result of 1; no failure code is
        // recorded for the manager.
        return 1;
    }
}

void CService::OnStop()
{
    WriteEventLogEntry(L"SCM: Service STOP; raise request to stop WORK thread", kEventInfo);
    // The runner is asked to stop before the wait, so the thread can end; RunSequence reports
    // stopped only after OnStop returns.
    runner_->Stop();
    work_.Wait(1);
}

void CService::OnShutdown()
{
    // This only logs. The runner is not stopped here, yet Shutdown still reports stopped once this
    // hook returns.
    WriteEventLogEntry(L"SCM: System shutdown notification", kEventInfo);
}

// ---- registration ----

bool InstallService(const std::wstring& name, const std::wstring& displayName, uint32_t startType,
                    const std::wstring& dependencies, const std::wstring& account, const std::wstring& password,
                    const std::shared_ptr<IDebugLog>& log)
{
    std::wstring message;
    bool installed = false;
    wchar_t path[MAX_PATH];
    // GetModuleFileNameW returns MAX_PATH when it had to cut the path, hence the test for length
    // >= MAX_PATH.
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        // A cut path would register a program that does not exist.
        message = RegistrationFailure(L"GetModuleFileName", length == 0 ? ::GetLastError() : ERROR_INSUFFICIENT_BUFFER);
    } else {
        ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
        if (!manager) {
            message = RegistrationFailure(L"OpenSCManager", ::GetLastError());
        } else {
            // The dependency list is a double-NUL-terminated list; none is a null pointer.
            std::wstring deps = dependencies;
            // The pushed NUL plus the string's own terminator make the list's closing double NUL.
            deps.push_back(L'\0');
            // Quoted: the system reads an unquoted path with blanks ("C:\Program Files\...") up to
            // each blank in turn, and would start "C:\Program.exe" if someone put one there.
            const std::wstring command = L"\"" + std::wstring(path, length) + L"\"";
            // The handle only has to show that creation succeeded, so it asks for nothing beyond
            // SERVICE_QUERY_STATUS. An empty account passes null, which makes the service run as
            // LocalSystem.
            ScHandle service(::CreateServiceW(manager.Get(), name.c_str(), displayName.c_str(), SERVICE_QUERY_STATUS,
                                              SERVICE_WIN32_OWN_PROCESS, startType, SERVICE_ERROR_NORMAL,
                                              command.c_str(), nullptr, nullptr,
                                              dependencies.empty() ? nullptr : deps.c_str(),
                                              account.empty() ? nullptr : account.c_str(), password.c_str()));
            installed = service.Get() != nullptr;
            message = installed ? StringFormat(L"%s is installed.", name)
                                : RegistrationFailure(L"CreateService", ::GetLastError());
        }
    }
    LogAndPrint(log, message);
    return installed;
}

bool UninstallService(const std::wstring& name, const std::shared_ptr<IDebugLog>& log)
{
    ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        LogAndPrint(log, RegistrationFailure(L"OpenSCManager", ::GetLastError()));
        return false;
    }
    ScHandle service(::OpenServiceW(manager.Get(), name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (!service) {
        LogAndPrint(log, RegistrationFailure(L"OpenService", ::GetLastError()));
        return false;
    }
    SERVICE_STATUS status = {};
    // A stop is tried first. If it fails, for example because the service is not running, deletion
    // goes ahead anyway.
    if (::ControlService(service.Get(), SERVICE_CONTROL_STOP, &status)) {
        PrintOut(StringFormat(L"Stopping %s.", name));
        ::Sleep(1000);
        // Polls once a second while the stop is pending, printing a dot each time; a failed query
        // ends the loop and leaves the last status it got.
        while (::QueryServiceStatus(service.Get(), &status) && status.dwCurrentState == SERVICE_STOP_PENDING) {
            PrintOut(L".");
            ::Sleep(1000);
        }
        const wchar_t* format = status.dwCurrentState == SERVICE_STOPPED ? L"%s is stopped." : L"%s failed to stop.";
        LogAndPrint(log, StringFormat(format, name), L"\n");
    }
    // On failure the system's reason is printed with advice, such as a service that is already
    // being removed.
    if (!::DeleteService(service.Get())) {
        LogAndPrint(log, RegistrationFailure(L"DeleteService", ::GetLastError()));
        return false;
    }
    LogAndPrint(log, StringFormat(L"%s is removed.", name));
    return true;
}
