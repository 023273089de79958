// The runner driving a core: order of calls, stop requests from other threads, and a core that
// fails or throws at each point.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "fakes.h"
#include "foundation/thread.h"
#include "servicerunner.h"

using servicetest::RecordingLog;

namespace {

// Each value picks one point where the factory or the FakeCore fails. FactoryThrows and
// FactoryEmpty fail before any core exists, so those cases expect no set-up, no clean-up and no
// turns.
enum class Fault { None, SetupFails, SetupThrows, TurnFails, TurnThrows, FactoryThrows, FactoryEmpty };

// These counters are shared by reference between the test thread, the thread that calls Run and
// the fake core. They are atomics because the test reads them while Run is still working on
// another thread.
struct CoreRecord
{
    std::atomic<int> setups{0}, turns{0}, cleanups{0}, destroyed{0};
    // It starts at -1, so a factory that was never called is told apart from one called with false
    // (0) or true (1).
    std::atomic<int> globalNames{-1};
};

class FakeCore : public IServiceCore
{
public:
    // The core holds only a reference, so the record must outlive every core the factory makes.
    // The destructor counts into destroyed, which lets the test check that the runner released its
    // one core.
    FakeCore(CoreRecord& record, Fault fault) : record_(record), fault_(fault) {}
    ~FakeCore() override { ++record_.destroyed; }

    ErrInfo SetupStart() override
    {
        // The count rises before the throw, so a set-up that throws still counts as one set-up;
        // the SetupThrows case expects setups 1.
        ++record_.setups;
        if (fault_ == Fault::SetupThrows)
            throw std::runtime_error("set-up");
        ErrInfo result("FakeCore::SetupStart", __FILE__, __LINE__);
        if (fault_ == Fault::SetupFails)
            result.SetError(L"No units defined");
        return result;
    }
    ErrInfo RunJobQuant() override
    {
        ++record_.turns;
        // The 1 ms sleep puts a floor on each turn's length, so a looping run advances turns at a
        // bounded pace while the test polls it and then stops it.
        os::Sleep(1);
        if (fault_ == Fault::TurnThrows)
            throw std::runtime_error("turn");
        ErrInfo result("FakeCore::RunJobQuant", __FILE__, __LINE__);
        if (fault_ == Fault::TurnFails)
            result.SetError(L"Service internal error #3");
        return result;
    }
    ErrInfo StopCleanup() override
    {
        ++record_.cleanups;
        return ErrInfo("FakeCore::StopCleanup", __FILE__, __LINE__);
    }

private:
    CoreRecord& record_;
    Fault fault_;
};

ServiceCoreFactory FactoryFor(CoreRecord& record, Fault fault)
{
    // The lambda captures record by reference, so it must not be called after record is gone. It
    // stores globalNames before any fault, so the check on globalNames also holds for the two
    // factory faults.
    return [&record, fault](std::shared_ptr<IDebugLog>, bool globalNames) -> std::unique_ptr<IServiceCore> {
        record.globalNames = globalNames ? 1 : 0;
        if (fault == Fault::FactoryThrows)
            throw std::runtime_error("construction");
        if (fault == Fault::FactoryEmpty)
            return nullptr;
        return std::make_unique<FakeCore>(record, fault);
    };
}

// Waits (bounded) until cond holds.
template <typename Cond>
bool WaitFor(Cond cond, unsigned maxMs = 10000)
{
    // It polls every 5 ms, about 2000 times for the default 10000 ms. The final check after the
    // loop still counts a condition that became true during the last sleep.
    for (unsigned waited = 0; waited < maxMs; waited += 5) {
        if (cond())
            return true;
        os::Sleep(5);
    }
    return cond();
}

struct RunCase
{
    const char* name;
    Fault fault;
    bool loops;        // the main loop runs until stopped
    // These are the expected counts of SetupStart and StopCleanup calls on the core, compared
    // after Run has returned.
    int setups, cleanups;
    uint32_t code;     // what Run returns: 0 for a run that a stop ended
};

class RunnerRun : public ::testing::TestWithParam<RunCase>
{
};

TEST_P(RunnerRun, EveryRunEndsCleanedUpAndAStopReturns)
{
    const RunCase& c = GetParam();
    auto log = std::make_shared<RecordingLog>();
    CoreRecord record;
    VX418_SERVICE runner(log, FactoryFor(record, c.fault));

    // It starts at a value that no case expects, so a Run that never stored its result fails the
    // comparison with c.code.
    std::atomic<uint32_t> code{0xDEAD};
    std::thread run([&] { code = runner.Run(true); });
    if (c.loops)
        ASSERT_TRUE(WaitFor([&] { return record.turns >= 3; }));
    else
        ASSERT_TRUE(WaitFor([&] { return log->Find(L"VX-418 service ended") >= 0; }));
    const int turnsBeforeStop = record.turns;
    // Stop is called from the test thread while Run may still be working on the run thread; the
    // checks right after it rely on Stop waiting for Run to end.
    runner.Stop();
    // Stop returns only once Run has ended.
    EXPECT_FALSE(runner.IsRunning());
    EXPECT_GE(log->Find(L"VX-418 service ended"), 0);
    run.join();

    EXPECT_EQ(code, c.code);
    // A run that could not set up says so after the reason, before its end.
    const int couldNot = log->Find(L"VX-418 service could not set up and ends");
    // Only a core that was made and then failed (setups above 0) logs this line. Factory faults
    // have setups 0 and take the else branch, as do runs that a stop ended, so the line must be
    // absent there.
    if (c.code != 0 && c.setups > 0) {
        EXPECT_GE(couldNot, 0);
        EXPECT_LT(couldNot, log->Find(L"VX-418 service ended"));
    } else {
        EXPECT_LT(couldNot, 0);
    }
    EXPECT_EQ(record.globalNames, 1);
    EXPECT_EQ(record.setups, c.setups);
    EXPECT_EQ(record.cleanups, c.cleanups);
    if (c.loops) {
        EXPECT_LE(record.turns, turnsBeforeStop + 2) << "the loop ends within one turn of the stop";
    } else {
        EXPECT_EQ(record.turns, 0);
    }
    // No FakeCore exists for the factory faults, so destroyed is checked only when a core was
    // made.
    if (c.fault != Fault::FactoryEmpty && c.fault != Fault::FactoryThrows) {
        EXPECT_EQ(record.destroyed, 1);
    }

    const int started = log->Find(L"VX-418 service started");
    ASSERT_GE(started, 0);
    EXPECT_GT(log->Find(L"VX-418 service ended"), started);
    const int request = log->Find(L"VX-418 service stop request");
    // Every case logs a stop request, including runs that had already ended before Stop; the order
    // is checked only for looping runs.
    ASSERT_GE(request, 0);
    if (c.loops) {
        EXPECT_LT(request, log->Find(L"VX-418 service ended")) << "a stop during the loop comes before the end";
    }
}

// A failing or throwing turn keeps the loop going and the run ends with 0. Set-up faults skip the
// loop but still clean up. Factory faults get neither set-up nor clean-up; all non-looping cases
// return kServiceExitSetupFailed. The last lambda names each instance after its name field.
INSTANTIATE_TEST_SUITE_P(
    Faults, RunnerRun,
    ::testing::Values(RunCase{"Normal", Fault::None, true, 1, 1, 0},
                      RunCase{"FailedTurnsKeepLooping", Fault::TurnFails, true, 1, 1, 0},
                      RunCase{"ThrowingTurnsKeepLooping", Fault::TurnThrows, true, 1, 1, 0},
                      RunCase{"FailedSetupSkipsLoopButCleansUp", Fault::SetupFails, false, 1, 1, kServiceExitSetupFailed},
                      RunCase{"ThrowingSetupSkipsLoopButCleansUp", Fault::SetupThrows, false, 1, 1,
                              kServiceExitSetupFailed},
                      RunCase{"ThrowingConstructionEndsTheRun", Fault::FactoryThrows, false, 0, 0,
                              kServiceExitSetupFailed},
                      RunCase{"NoCoreEndsTheRun", Fault::FactoryEmpty, false, 0, 0, kServiceExitSetupFailed}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// A Stop before any Run leaves its request pending. The next Run(false) sees it after set-up, runs
// no turn, cleans up and returns 0. That run then clears the request, so the second run loops
// until a new Stop.
TEST(Runner, StopWithoutRunReturnsAtOnceAndTheNextRunEndsAfterSetup)
{
    auto log = std::make_shared<RecordingLog>();
    CoreRecord record;
    VX418_SERVICE runner(log, FactoryFor(record, Fault::None));
    runner.Stop();  // no Run: must not wait
    EXPECT_FALSE(runner.IsRunning());

    EXPECT_EQ(runner.Run(false), 0u) << "the stop left behind ends this run right after its set-up, as a success";
    // The flag passed to Run(false) reaches the factory as 0.
    EXPECT_EQ(record.globalNames, 0);
    EXPECT_EQ(record.setups, 1);
    EXPECT_EQ(record.turns, 0);
    EXPECT_EQ(record.cleanups, 1);

    // The run cleared the flag: the next one loops until stopped.
    std::thread run([&] { runner.Run(false); });
    EXPECT_TRUE(WaitFor([&] { return record.turns >= 2; }));
    runner.Stop();
    run.join();
    EXPECT_EQ(record.cleanups, 2);
}

TEST(Runner, ConfigIsTheRegistrationOfTheService)
{
    // Only a log is passed to the constructor here, and GetLog must still return one.
    VX418_SERVICE runner(std::make_shared<RecordingLog>());
    ServiceConfig cfg;
    cfg.Password = L"left over";
    // GetServiceConfig fills the caller's object and returns that same object. The password set
    // beforehand shows that it is overwritten with an empty one.
    EXPECT_EQ(&runner.GetServiceConfig(cfg), &cfg);
    EXPECT_EQ(cfg.ServiceName, L"ZarvekAudioCardService");
    EXPECT_EQ(cfg.DisplayName, L"Zarvek Sound Card Service");
    EXPECT_EQ(cfg.Dependencies, L"");
    EXPECT_EQ(cfg.Account, L"NT AUTHORITY\\LocalService");
    EXPECT_EQ(cfg.Password, L"");
    EXPECT_EQ(cfg.StartType, 3u);
    EXPECT_NE(runner.GetLog(), nullptr);
}

// A runner that counts stop requests.
class CountingRunner : public IServiceRunner
{
public:
    // Stop only counts and does not wait, so the handler test can call it many times in a row on
    // one thread.
    uint32_t Run(bool) override { return 0; }
    void Stop() override { ++stops; }
    ServiceConfig& GetServiceConfig(ServiceConfig& c) override { return c; }
    std::shared_ptr<IDebugLog> GetLog() override { return nullptr; }
    std::atomic<int> stops{0};
};

// The five named events each return TRUE and cause exactly one Stop. The unnamed values 3, 4, 7
// and 0xFFFFFFFF return FALSE and stop nothing. The handler reaches the runner only through
// g_serviceRunner, which is reset at the end.
TEST(ConsoleCtrlHandler, StopsForTheFiveEndingEventsOnly)
{
    struct EventCase
    {
        DWORD event;
        BOOL handled;
    };
    const EventCase cases[] = {{CTRL_C_EVENT, TRUE},      {CTRL_BREAK_EVENT, TRUE},    {CTRL_CLOSE_EVENT, TRUE},
                               {3, FALSE},                {4, FALSE},                  {CTRL_LOGOFF_EVENT, TRUE},
                               {CTRL_SHUTDOWN_EVENT, TRUE}, {7, FALSE},                {0xFFFFFFFF, FALSE}};
    auto runner = std::make_shared<CountingRunner>();
    g_serviceRunner = runner;
    for (const EventCase& c : cases) {
        const int before = runner->stops;
        EXPECT_EQ(ConsoleCtrlHandler(c.event), c.handled) << "event " << c.event;
        EXPECT_EQ(runner->stops - before, c.handled ? 1 : 0) << "event " << c.event;
    }
    // Once every call has returned, no handler may still count as in flight.
    EXPECT_EQ(ConsoleCtrlHandlersInFlight(), 0);
    g_serviceRunner.reset();
    EXPECT_EQ(ConsoleCtrlHandler(CTRL_C_EVENT), TRUE) << "no runner: nothing to stop, still handled";
}

TEST(ConsoleCtrlHandler, ReturnsOnlyAfterTheRunHasEnded)
{
    auto log = std::make_shared<RecordingLog>();
    CoreRecord record;
    auto runner = std::make_shared<VX418_SERVICE>(log, FactoryFor(record, Fault::None));
    g_serviceRunner = runner;
    std::thread run([&] { runner->Run(false); });
    ASSERT_TRUE(WaitFor([&] { return record.turns >= 1; }));

    std::atomic<bool> handled{false};
    // The handler runs on its own thread and is joined first. Finding the clean-up and the end
    // line already done then shows that the handler waited for the run to end.
    std::thread handler([&] { handled = ConsoleCtrlHandler(CTRL_C_EVENT) == TRUE; });
    handler.join();
    EXPECT_TRUE(handled);
    EXPECT_EQ(record.cleanups, 1) << "the core was cleaned up before the handler returned";
    EXPECT_GE(log->Find(L"VX-418 service ended"), 0);
    run.join();
    g_serviceRunner.reset();
}

}  // namespace
