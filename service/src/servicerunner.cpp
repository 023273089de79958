#include "servicerunner.h"

#include <cstring>
#include <cwctype>

#include "foundation/environment.h"
#include "foundation/text.h"
#include "foundation/thread.h"
#include "servicehost.h"

std::shared_ptr<IServiceRunner> g_serviceRunner;

namespace {

std::atomic<int> g_handlersInFlight{0};

// The system timer at 1 ms for as long as the object lives.
class TimerResolution
{
public:
    TimerResolution() : ok_(::timeBeginPeriod(1) == TIMERR_NOERROR) {}
    ~TimerResolution()
    {
        if (ok_)
            ::timeEndPeriod(1);
    }
    TimerResolution(const TimerResolution&) = delete;
    TimerResolution& operator=(const TimerResolution&) = delete;

private:
    bool ok_;
};

const wchar_t kEndedLine[] = L"VX-418 service ended";

// The console mirror of the log. Lines reach it from the log's writer thread, later than they were
// written: the last lines of a run would be lost if the mirror were removed as soon as Run
// returns, so the caller waits for the run's closing line to pass first.
class ConsoleMirror : public IDebugLogSniffer
{
public:
    void OnLogLine(const std::wstring& line) override
    {
        console_.OnLogLine(line);
        if (line.find(kEndedLine) != std::wstring::npos)
            ended_ = true;
    }

    // Bounded: a log that writes nothing more must not keep the program from ending.
    void WaitForEnd(unsigned maxMs)
    {
        for (unsigned waited = 0; !ended_ && waited < maxMs; waited += 10)
            os::Sleep(10);
    }

private:
    LogToConsoleSniffer console_;
    std::atomic<bool> ended_{false};
};

bool KeyIs(const wchar_t* text, const wchar_t* key)
{
    for (; *text && *key; ++text, ++key)
        if (std::towlower(*text) != *key)
            return false;
    return *text == 0 && *key == 0;
}

std::wstring ProgramName(int argc, wchar_t** argv)
{
    if (argc < 1 || !argv || !argv[0])
        return L"service.exe";
    const wchar_t* slash = std::wcsrchr(argv[0], L'\\');
    return slash ? slash + 1 : argv[0];
}

void LogAndPrintLine(const std::shared_ptr<IDebugLog>& log, const wchar_t* text)
{
    PrintOut(std::wstring(text) + L"\n");
    log->Write(text);
}

int RunConsoleMode(const std::shared_ptr<IDebugLog>& log, IServiceRunner& runner)
{
    PrintOut(L"Running service as application (press Ctrl/C to exit this stuff)\n\n");
    ConsoleMirror mirror;
    log->SetSniffer(&mirror);
    log->Write(L"Running service as application by commandline");
    ::SetConsoleCtrlHandler(&ConsoleCtrlHandler, TRUE);
    const uint32_t code = runner.Run(false);
    mirror.WaitForEnd(3000);
    log->SetSniffer(nullptr);
    // A handler that asked for the stop may still be looking at the runner: the program must not
    // end under it. Bounded, since a handler can only be in its last poll by now.
    for (int i = 0; i < 300 && ConsoleCtrlHandlersInFlight() > 0; ++i)
        os::Sleep(10);
    return static_cast<int>(code);
}

}  // namespace

// ---- VX418_SERVICE ----

VX418_SERVICE::VX418_SERVICE(std::shared_ptr<IDebugLog> log, ServiceCoreFactory factory)
    : log_(std::move(log)), factory_(std::move(factory))
{
}

void VX418_SERVICE::Write(const wchar_t* text)
{
    if (log_)
        log_->Write(text);
}

uint32_t VX418_SERVICE::Run(bool globalNames)
{
    Write(L"VX-418 service started");
    running_ = 1;
    uint32_t code = kServiceExitSetupFailed;
    // Whatever the core does, the run must end as a run: a Stop waiting for it would wait forever.
    try {
        code = RunCore(globalNames);
    } catch (...) {
        Write(L"VX-418 service run failed: unexpected exception");
    }
    Write(kEndedLine);
    running_ = 0;
    stop_ = false;
    return code;
}

uint32_t VX418_SERVICE::RunCore(bool globalNames)
{
    std::unique_ptr<IServiceCore> core = factory_(log_, globalNames);
    if (!core)
        return kServiceExitSetupFailed;
    TimerResolution timer;
    bool setUp = false;
    try {
        setUp = core->SetupStart().IsOk();
    } catch (...) {
        Write(L"VX-418 service set-up failed: unexpected exception");
    }
    if (setUp) {
        bool reported = false;
        while (!stop_) {
            try {
                core->RunJobQuant();
            } catch (...) {
                // A failed turn does not end the loop; one line, not one per millisecond.
                if (!reported)
                    Write(L"VX-418 service turn failed: unexpected exception");
                reported = true;
                os::Sleep(1);
            }
        }
    } else {
        // The reason is in the line before (the set-up's failure); this one says it ends the run.
        Write(L"VX-418 service could not set up and ends");
    }
    core->StopCleanup();
    return setUp ? 0 : kServiceExitSetupFailed;
}

void VX418_SERVICE::Stop()
{
    Write(L"VX-418 service stop request");
    stop_ = true;
    while (running_ != 0 && stop_)
        os::Sleep(20);
}

ServiceConfig& VX418_SERVICE::GetServiceConfig(ServiceConfig& config)
{
    config.ServiceName = L"ZarvekAudioCardService";
    config.DisplayName = L"Zarvek Sound Card Service";
    config.Dependencies = L"";
    config.Account = L"NT AUTHORITY\\LocalService";
    config.Password = L"";
    config.StartType = SERVICE_DEMAND_START;
    return config;
}

std::shared_ptr<IServiceRunner> CreateServiceRunner(std::shared_ptr<IDebugLog> log)
{
    try {
        return std::make_shared<VX418_SERVICE>(std::move(log));
    } catch (...) {
        return nullptr;
    }
}

// ---- command line ----

void PrintUsage(const std::wstring& programName)
{
    PrintOut(L"Usage:\n");
    PrintOut(StringFormat(L"   %s [ parameter ]\n", programName));
    PrintOut(L"Only one parameter allowed.\n");
    PrintOut(L"Valid parameter values are:\n");
    PrintOut(L" -install /install  : to install the service;\n");
    PrintOut(L" -remove  /remove   : to remove the service;\n");
    PrintOut(L" -runapp  /runapp   : to run in application mode.\n");
    PrintOut(L"Without parameters shall run as service only (not from command prompt).\n");
}

BOOL WINAPI ConsoleCtrlHandler(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        break;
    default:
        return FALSE;
    }
    ++g_handlersInFlight;
    try {
        if (std::shared_ptr<IServiceRunner> runner = g_serviceRunner)
            runner->Stop();
    } catch (...) {
        // The system's thread: nothing may escape into it.
    }
    --g_handlersInFlight;
    return TRUE;
}

int ConsoleCtrlHandlersInFlight()
{
    return g_handlersInFlight;
}

int RunCommandLine(int argc, wchar_t** argv)
{
    const std::wstring program = ProgramName(argc, argv);
    std::shared_ptr<IDebugLog> log = GetProcessLog();
    if (!log) {
        PrintOut(L"Fatal error -- cannot create debug log");
        return 1;
    }
    g_serviceRunner = CreateServiceRunner(log);
    std::shared_ptr<IServiceRunner> runner = g_serviceRunner;
    if (!runner) {
        LogAndPrintLine(log, L"Cannot create service runner object");
        return 1;
    }
    ServiceConfig cfg;
    runner->GetServiceConfig(cfg);

    if (argc == 1) {
        CService service(log, runner, cfg.ServiceName, true, false, false);
        if (CServiceBase::Run(service))
            return static_cast<int>(service.Status().dwServiceSpecificExitCode);
        const std::wstring text =
            StringFormat(L"Service failed to run w/err 0x%08lx", static_cast<unsigned long>(::GetLastError()));
        log->Write(text);
        PrintOut(text + L"\n(perhaps you run this .exe from command window prompt)");
        return 1;
    }
    if (argc == 2 && argv && argv[1] && (argv[1][0] == L'-' || argv[1][0] == L'/')) {
        const wchar_t* key = argv[1] + 1;
        if (KeyIs(key, L"install")) {
            LogAndPrintLine(log, L"Commandline request to install service");
            // A failure must not pass for done with a script or installer that runs it.
            return InstallService(cfg.ServiceName, cfg.DisplayName, cfg.StartType, cfg.Dependencies, cfg.Account,
                                  cfg.Password, log)
                       ? 0
                       : 1;
        }
        if (KeyIs(key, L"remove")) {
            LogAndPrintLine(log, L"Commandline request to uninstall service");
            return UninstallService(cfg.ServiceName, log) ? 0 : 1;
        }
        if (KeyIs(key, L"runapp"))
            return RunConsoleMode(log, *runner);
        PrintUsage(program);
        LogAndPrintLine(log, L"Invalid commandline key values");
        return 1;
    }
    PrintUsage(program);
    log->Write(L"Invalid commandline parameters");
    return 1;
}
