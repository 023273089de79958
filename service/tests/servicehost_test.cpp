// The service frame without a service manager: the control sequences with operations that
// succeed, throw a Windows error code or throw anything else; the WORK thread of the service.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "fakes.h"
#include "foundation/thread.h"
#include "servicehost.h"
#include "servicerunner.h"

using servicetest::RecordingLog;

namespace {

// Selects what every On* override of ProbeService does: return, throw a bare DWORD Windows error
// code, or throw a std::runtime_error.
enum class Throw { Nothing, Code, Other };

class ProbeService : public CServiceBase
{
public:
    // The three true flags make the probe accept stop, shutdown and pause/continue, in that
    // argument order, as the FlagCase table below maps them.
    ProbeService(std::shared_ptr<IDebugLog> log, Throw kind)
        : CServiceBase(std::move(log), L"VxProbeService", true, true, true), kind_(kind)
    {
    }

protected:
    // Every handler calls Act, so a single fault kind applies to whichever sequence the case runs.
    void OnStart(DWORD, LPWSTR*) override { Act(); }
    void OnStop() override { Act(); }
    void OnPause() override { Act(); }
    void OnContinue() override { Act(); }
    void OnShutdown() override { Act(); }

private:
    void Act()
    {
        // ERROR_ACCESS_DENIED is 5, which is why the table expects exit code 5 and "0x00000005" in
        // the log lines.
        if (kind_ == Throw::Code)
            throw static_cast<DWORD>(ERROR_ACCESS_DENIED);
        if (kind_ == Throw::Other)
            throw std::runtime_error("other");
    }
    Throw kind_;
};

enum class Seq { Start, Stop, Pause, Continue, Shutdown };

// One row per sequence and fault kind. It holds the status the sequence must leave and the single
// log line it must write.
struct SeqCase
{
    const char* name;
    Seq seq;
    Throw kind;
    DWORD stateAfter;
    DWORD exitCode;
    const wchar_t* logLine;  // nullptr: nothing logged
};

// Dispatches to the base class's public sequence methods, which call the protected On* handlers.
void RunSeq(CServiceBase& s, Seq seq)
{
    switch (seq) {
    case Seq::Start: s.Start(0, nullptr); break;
    case Seq::Stop: s.Stop(); break;
    case Seq::Pause: s.Pause(); break;
    case Seq::Continue: s.Continue(); break;
    case Seq::Shutdown: s.Shutdown(); break;
    }
}

class Sequences : public ::testing::TestWithParam<SeqCase>
{
};

// Each case uses a fresh object, so it starts in START_PENDING. The checkpoint must be 0 only in
// the settled states RUNNING and STOPPED, while the wait hint must be 0 after every sequence. A
// case writes either exactly its one line or nothing at all.
TEST_P(Sequences, EndInTheStateOfTheTable)
{
    const SeqCase& c = GetParam();
    auto log = std::make_shared<RecordingLog>();
    ProbeService service(log, c.kind);
    RunSeq(service, c.seq);
    const SERVICE_STATUS status = service.Status();
    EXPECT_EQ(status.dwCurrentState, c.stateAfter);
    EXPECT_EQ(status.dwWin32ExitCode, c.exitCode);
    if (c.stateAfter == SERVICE_RUNNING || c.stateAfter == SERVICE_STOPPED) {
        EXPECT_EQ(status.dwCheckPoint, 0u);
    }
    EXPECT_EQ(status.dwWaitHint, 0u);
    if (c.logLine) {
        ASSERT_EQ(log->Lines().size(), 1u);
        EXPECT_EQ(log->Lines()[0], c.logLine);
    } else {
        EXPECT_TRUE(log->Lines().empty());
    }
}

// Only a failed Start reaches STOPPED, with exit code 5 for a DWORD and 0 for another exception. A
// failed Pause returns to RUNNING and a failed Continue to PAUSED, even though a fresh object
// starts in START_PENDING.
INSTANTIATE_TEST_SUITE_P(
    Table, Sequences,
    ::testing::Values(
        SeqCase{"StartOk", Seq::Start, Throw::Nothing, SERVICE_RUNNING, 0, nullptr},
        SeqCase{"StartCode", Seq::Start, Throw::Code, SERVICE_STOPPED, 5,
                L"Error: Service Start failed w/err 0x00000005"},
        SeqCase{"StartOther", Seq::Start, Throw::Other, SERVICE_STOPPED, 0, L"Error: Service failed to start."},
        SeqCase{"StopOk", Seq::Stop, Throw::Nothing, SERVICE_STOPPED, 0, nullptr},
        // A failed stop goes back to the state it began in (start pending for a new object).
        SeqCase{"StopCode", Seq::Stop, Throw::Code, SERVICE_START_PENDING, 0,
                L"Error: Service Stop failed w/err 0x00000005"},
        SeqCase{"StopOther", Seq::Stop, Throw::Other, SERVICE_START_PENDING, 0, L"Error: Service failed to stop."},
        SeqCase{"PauseOk", Seq::Pause, Throw::Nothing, SERVICE_PAUSED, 0, nullptr},
        SeqCase{"PauseCode", Seq::Pause, Throw::Code, SERVICE_RUNNING, 0,
                L"Error: Service Pause failed w/err 0x00000005"},
        SeqCase{"PauseOther", Seq::Pause, Throw::Other, SERVICE_RUNNING, 0, L"Error: Service failed to pause."},
        SeqCase{"ContinueOk", Seq::Continue, Throw::Nothing, SERVICE_RUNNING, 0, nullptr},
        SeqCase{"ContinueCode", Seq::Continue, Throw::Code, SERVICE_PAUSED, 0,
                L"Error: Service Continue failed w/err 0x00000005"},
        SeqCase{"ContinueOther", Seq::Continue, Throw::Other, SERVICE_PAUSED, 0,
                L"Error: Service failed to resume."},
        SeqCase{"ShutdownOk", Seq::Shutdown, Throw::Nothing, SERVICE_STOPPED, 0, nullptr},
        SeqCase{"ShutdownCode", Seq::Shutdown, Throw::Code, SERVICE_START_PENDING, 0,
                L"Error: Service Shutdown failed w/err 0x00000005"},
        SeqCase{"ShutdownOther", Seq::Shutdown, Throw::Other, SERVICE_START_PENDING, 0,
                L"Error: Service failed to shut down."}),
    [](const ::testing::TestParamInfo<SeqCase>& info) { return info.param.name; });

// The accepted controls are the OR of the flags: stop is 1, pause/continue 2 and shutdown 4, so
// all three give 7. Every new object starts as an own-process service in START_PENDING.
TEST(ServiceBase, AcceptedControlsAndCheckPointsCountOverPendingStates)
{
    struct FlagCase
    {
        bool stop, shutdown, pause;
        DWORD accepted;
    };
    const FlagCase flags[] = {{true, false, false, SERVICE_ACCEPT_STOP},
                              {false, true, false, SERVICE_ACCEPT_SHUTDOWN},
                              {false, false, true, SERVICE_ACCEPT_PAUSE_CONTINUE},
                              {true, true, true, 7},
                              {false, false, false, 0}};
    for (const FlagCase& f : flags) {
        CServiceBase s(nullptr, L"VxProbe", f.stop, f.shutdown, f.pause);
        EXPECT_EQ(s.Status().dwControlsAccepted, f.accepted);
        EXPECT_EQ(s.Status().dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
        EXPECT_EQ(s.Status().dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
    }

    // The counter is process-wide and only grows: each pending report takes the next value.
    class Peek : public ProbeService
    {
    public:
        Peek() : ProbeService(nullptr, Throw::Nothing) {}
        // SetServiceStatus is protected, so the derived class exposes it. The wait hint of 100 is
        // checked at the end.
        DWORD Report(DWORD state)
        {
            SetServiceStatus(state, 0, 100);
            return Status().dwCheckPoint;
        }
    } peek;
    const DWORD first = peek.Report(SERVICE_START_PENDING);
    const DWORD second = peek.Report(SERVICE_STOP_PENDING);
    // The counter is process-wide, so earlier tests may have advanced it; only its start at 1 or
    // more and the steps of 1 are checked.
    EXPECT_GE(first, 1u);
    EXPECT_EQ(second, first + 1);
    // RUNNING reports checkpoint 0 without resetting the counter. The next pending state therefore
    // continues from second + 1.
    EXPECT_EQ(peek.Report(SERVICE_RUNNING), 0u);
    EXPECT_EQ(peek.Report(SERVICE_PAUSE_PENDING), second + 1);
    EXPECT_EQ(peek.Status().dwWaitHint, 100u);
}

// Each entry type gets its own prefix, and an audit-success entry gets none. The lines must come
// back in the order they were written.
TEST(ServiceBase, EventEntriesAreMirroredWithTheirTypeName)
{
    struct EntryCase
    {
        uint16_t type;
        const wchar_t* line;
    };
    const EntryCase cases[] = {{EVENTLOG_SUCCESS, L"Success: text"},
                               {EVENTLOG_ERROR_TYPE, L"Error: text"},
                               {EVENTLOG_WARNING_TYPE, L"Warning: text"},
                               {EVENTLOG_INFORMATION_TYPE, L"Info: text"},
                               {EVENTLOG_AUDIT_SUCCESS, L"text"}};
    auto log = std::make_shared<RecordingLog>();
    CServiceBase s(log, L"VxProbe", true, false, false);
    for (const EntryCase& c : cases)
        s.WriteEventLogEntry(L"text", c.type);
    const auto lines = log->Lines();
    ASSERT_EQ(lines.size(), sizeof(cases) / sizeof(cases[0]));
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], cases[i].line);

    // An error entry is cut to what fits 260 characters.
    s.WriteErrorLogEntry(std::wstring(400, L'x'), 0x12345678);
    const std::wstring cut = log->Lines().back();
    // Of the 400 'x' characters, the kept line is the prefix plus 259 characters.
    EXPECT_EQ(cut.size(), std::wstring(L"Error: ").size() + 259);
    s.WriteErrorLogEntry(L"Service Start", 1073);
    // The code is written as eight hex digits: 1073 is 0x431, shown as 0x00000431.
    EXPECT_EQ(log->Lines().back(), L"Error: Service Start failed w/err 0x00000431");
}

// A runner that runs until stopped, or throws.
class LoopRunner : public IServiceRunner
{
public:
    // Run marks itself running and spins until stop is set. Stop sets the flag, waits until
    // running is false and only then counts, so stops counts completed waits.
    explicit LoopRunner(bool throws = false) : throws_(throws) {}
    uint32_t Run(bool globalNames) override
    {
        global = globalNames ? 1 : 0;
        running = true;
        if (throws_) {
            // running is cleared before the throw, so a later Stop does not wait forever on a run
            // that has already ended.
            running = false;
            throw std::runtime_error("run");
        }
        while (!stop)
            os::Sleep(1);
        running = false;
        return 0;
    }
    void Stop() override
    {
        stop = true;
        while (running)
            os::Sleep(1);
        ++stops;
    }
    ServiceConfig& GetServiceConfig(ServiceConfig& c) override { return c; }
    std::shared_ptr<IDebugLog> GetLog() override { return nullptr; }

    // These are atomics because Run writes them on the WORK thread while the test and Stop read
    // them from other threads.
    std::atomic<int> global{-1}, stops{0};
    std::atomic<bool> running{false}, stop{false};

private:
    bool throws_;
};

template <typename Cond>
bool WaitFor(Cond cond, unsigned maxMs = 10000)
{
    // It checks before each 5 ms sleep and once more after the limit, so its result is the
    // condition's latest value.
    for (unsigned waited = 0; waited < maxMs && !cond(); waited += 5)
        os::Sleep(5);
    return cond();
}

TEST(Service, StartRunsTheRunnerOnItsWorkThreadAndStopWaitsForIt)
{
    auto log = std::make_shared<RecordingLog>();
    auto runner = std::make_shared<LoopRunner>();
    // The runner is shared with the service, which calls Run on its WORK thread. Start reports
    // RUNNING before the runner has necessarily begun, hence the wait on running.
    CService service(log, runner, L"VxProbe", true, false, false);
    service.Start(0, nullptr);
    EXPECT_EQ(service.Status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    ASSERT_TRUE(WaitFor([&] { return runner->running.load(); }));
    EXPECT_EQ(runner->global, 1) << "service mode uses the Global names";

    // Stop returns only after the runner's Stop, which in turn waits for Run to end. The status
    // and the single stop count are therefore final here.
    service.Stop();
    EXPECT_EQ(service.Status().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(service.Status().dwWin32ExitCode, 0u) << "a run that a stop ended is a success";
    EXPECT_EQ(service.Status().dwServiceSpecificExitCode, 0u);
    EXPECT_EQ(runner->stops, 1);
    const int start = log->Find(L"Info: SCM: Service START; enqueue job to start WORK thread ");
    const int began = log->Find(L"Info: Service WORK thread started");
    const int stop = log->Find(L"Info: SCM: Service STOP; raise request to stop WORK thread");
    const int ended = log->Find(L"Info: Service WORK thread ended");
    ASSERT_GE(start, 0);
    EXPECT_GT(began, start);
    EXPECT_GT(stop, start);
    EXPECT_GT(ended, stop) << "the WORK thread had ended when the stop was reported";
}

TEST(Service, ARunnerThatThrowsCostsOnlyItsWorkThread)
{
    auto log = std::make_shared<RecordingLog>();
    auto runner = std::make_shared<LoopRunner>(true);
    CService service(log, runner, L"VxProbe", true, false, false);
    service.Start(0, nullptr);
    // The throw is caught on the WORK thread and logged as a failure instead of the ended line.
    // Stop still reaches STOPPED, because running was already cleared.
    ASSERT_TRUE(WaitFor([&] { return log->Find(L"Service WORK thread failed") >= 0; }));
    service.Stop();
    EXPECT_EQ(service.Status().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_LT(log->Find(L"Info: Service WORK thread ended"), 0);
}

// A runner whose core cannot set up: its run ends by itself with the service-specific code.
class FailingRunner : public IServiceRunner
{
public:
    // The run returns at once with the set-up code, so the service stops by itself without any
    // stop control.
    uint32_t Run(bool) override { return kServiceExitSetupFailed; }
    void Stop() override { ++stops; }
    ServiceConfig& GetServiceConfig(ServiceConfig& c) override { return c; }
    std::shared_ptr<IDebugLog> GetLog() override { return nullptr; }
    std::atomic<int> stops{0};
};

TEST(Service, ARunThatCannotSetUpStopsTheServiceWithItsCode)
{
    auto log = std::make_shared<RecordingLog>();
    auto runner = std::make_shared<FailingRunner>();
    CService service(log, runner, L"VxProbe", true, false, false);
    service.Start(0, nullptr);
    // The run ends asynchronously on the WORK thread, so the test polls for STOPPED instead of
    // reading the status at once.
    ASSERT_TRUE(WaitFor([&] { return service.Status().dwCurrentState == SERVICE_STOPPED; }))
        << "state " << service.Status().dwCurrentState;
    SERVICE_STATUS status = service.Status();
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(status.dwServiceSpecificExitCode, kServiceExitSetupFailed);
    EXPECT_EQ(status.dwCheckPoint, 0u);
    const int ended = log->Find(L"Info: Service WORK thread ended");
    const int failed = log->Find(L"Error: Service could not start and stops (service-specific error 2)");
    ASSERT_GE(ended, 0);
    // The failure line is written after the WORK thread's end line, and its text carries the
    // service-specific code 2.
    EXPECT_GT(failed, ended);

    // A stop that was on its way keeps the reason: the status stays stopped with the code.
    service.Stop();
    status = service.Status();
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(status.dwServiceSpecificExitCode, kServiceExitSetupFailed);
}

// The failure can come before the start sequence has reported the service running: the running
// report that follows must not bring it back to life.
TEST(ServiceBase, AFailureBeforeTheStartEndsStaysTheLastWord)
{
    class FailsWhileStarting : public CServiceBase
    {
    public:
        FailsWhileStarting() : CServiceBase(nullptr, L"VxProbe", true, false, false) {}

    protected:
        // The failure is reported while Start is still inside OnStart. The running report that
        // Start would send next must not replace STOPPED with exit code 7, and later Pause and
        // Continue calls must not either.
        void OnStart(DWORD, LPWSTR*) override { ReportFailedAndStopped(7); }
    } service;
    service.Start(0, nullptr);
    SERVICE_STATUS status = service.Status();
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(status.dwServiceSpecificExitCode, 7u);
    service.Pause();
    service.Continue();
    EXPECT_EQ(service.Status().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
}

TEST(Service, ShutdownOnlyLogs)
{
    auto log = std::make_shared<RecordingLog>();
    auto runner = std::make_shared<LoopRunner>();
    CService service(log, runner, L"VxProbe", true, true, false);
    // A shutdown is only logged: the line is the first one, at index 0, and the runner was never
    // run, so global keeps its initial -1.
    service.Shutdown();
    EXPECT_EQ(log->Find(L"Info: SCM: System shutdown notification"), 0);
    EXPECT_EQ(runner->global, -1);
}

}  // namespace
