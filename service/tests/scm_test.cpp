// The program's keys against the machine's service manager and in console mode: install,
// start, stop and remove the real service, and run the service core as an application. The
// program runs from a private copy without a settings file, so it configures no unit and nothing
// reaches the network.
#include <gtest/gtest.h>

#include <memory>

#include "foundation/handle.h"
#include "program_copy.h"
#include "servicehost.h"
#include "servicerunner.h"

using servicetest::ProgramCopy;
using servicetest::ProgramResult;

namespace {

const wchar_t kServiceName[] = L"ZarvekAudioCardService";

bool Has(const std::string& output, const std::string& text)
{
    return output.find(text) != std::string::npos;
}

// Polls the service's state until it is want; the last state read.
DWORD WaitForState(SC_HANDLE service, DWORD want, unsigned maxMs = 30000)
{
    SERVICE_STATUS status = {};
    for (unsigned waited = 0;; waited += 50) {
        if (!::QueryServiceStatus(service, &status))
            return 0;
        if (status.dwCurrentState == want || waited >= maxMs)
            return status.dwCurrentState;
        ::Sleep(50);
    }
}

// Removes a service left behind by an earlier, failed run.
void RemoveLeftover()
{
    ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager.Get())
        return;
    ScHandle service(::OpenServiceW(manager.Get(), kServiceName, SERVICE_ALL_ACCESS));
    if (!service.Get())
        return;
    SERVICE_STATUS status = {};
    ::ControlService(service.Get(), SERVICE_CONTROL_STOP, &status);
    WaitForState(service.Get(), SERVICE_STOPPED, 10000);
    ::DeleteService(service.Get());
}

TEST(ServiceManager, InstallStartStopRemove)
{
    RemoveLeftover();
    ProgramCopy program(L"scm");
    ASSERT_TRUE(program.Copied());

    // Keys in any case after either prefix.
    ProgramResult r = program.Run(L"-Install");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_TRUE(Has(r.output, "Commandline request to install service\nZarvekAudioCardService is installed.\n"))
        << r.output;

    // A second installation fails, says why (with the manager's code for an existing service) and
    // ends with exit code 1: a script that installs must not take it for done.
    r = program.Run(L"/INSTALL");
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_TRUE(Has(r.output, "CreateService failed w/err 0x00000431. The service is already installed.\n")) << r.output;

    {
        ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        ASSERT_NE(manager.Get(), nullptr);
        ScHandle service(::OpenServiceW(manager.Get(), kServiceName, SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS |
                                                                    SERVICE_QUERY_CONFIG));
        ASSERT_NE(service.Get(), nullptr);

        // Registered as a demand-started program of its own process, at the copy's path.
        std::vector<char> buffer(8192);
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        DWORD needed = 0;
        ASSERT_TRUE(::QueryServiceConfigW(service.Get(), config, static_cast<DWORD>(buffer.size()), &needed));
        EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_DEMAND_START));
        EXPECT_EQ(config->dwServiceType & SERVICE_WIN32_OWN_PROCESS, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
        // The path in quotes: unquoted, a path with blanks ("C:\Program Files\...") could start
        // another program ("C:\Program.exe") under the service's account.
        const std::wstring image = config->lpBinaryPathName;
        EXPECT_EQ(image, L"\"" + program.Exe() + L"\"") << servicetest::Narrow(image);
        EXPECT_EQ(std::wstring(config->lpDisplayName), L"Zarvek Sound Card Service");

        // Without a unit (a fresh installation) the core cannot set up: the service stops by
        // itself, and its stop status says that it failed and why.
        ASSERT_TRUE(::StartServiceW(service.Get(), 0, nullptr)) << ::GetLastError();
        EXPECT_EQ(WaitForState(service.Get(), SERVICE_STOPPED), static_cast<DWORD>(SERVICE_STOPPED));
        SERVICE_STATUS status = {};
        ASSERT_TRUE(::QueryServiceStatus(service.Get(), &status));
        EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
        EXPECT_EQ(status.dwServiceSpecificExitCode, kServiceExitSetupFailed);
        // The core ran once: it wrote back the settings in effect beside the program.
        EXPECT_NE(::GetFileAttributesW((program.Exe() + L".json").c_str()), INVALID_FILE_ATTRIBUTES);

        // Stopped for good: a stop control finds nothing to stop.
        EXPECT_FALSE(::ControlService(service.Get(), SERVICE_CONTROL_STOP, &status));
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
    }

    // The service's event entries reach its log, in order; the last ones are written as the
    // process ends, which may be a little after the manager shows it stopped.
    {
        const std::string failedLine = "Error: Service could not start and stops (service-specific error 2)";
        std::string log = program.LogText();
        for (int i = 0; i < 200 && log.find(failedLine) == std::string::npos; ++i) {
            ::Sleep(25);
            log = program.LogText();
        }
        const size_t start = log.find("Info: SCM: Service START; enqueue job to start WORK thread \r\n");
        const size_t work = log.find("Info: Service WORK thread started");
        const size_t run = log.find("VX-418 service started");
        const size_t noUnits = log.find("No units defined: add a unit to " + servicetest::Narrow(program.Exe()) + ".json");
        const size_t ended = log.find("Info: Service WORK thread ended");
        const size_t failed = log.find(failedLine);
        for (size_t at : {start, work, run, noUnits, ended, failed})
            ASSERT_NE(at, std::string::npos) << log;
        EXPECT_LT(start, work);
        EXPECT_LT(work, run);
        EXPECT_LT(run, noUnits);
        EXPECT_LT(noUnits, ended);
        EXPECT_LT(ended, failed);
    }

    r = program.Run(L"/Remove");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_TRUE(Has(r.output, "Commandline request to uninstall service\nZarvekAudioCardService is removed.\n"))
        << r.output;
    EXPECT_FALSE(Has(r.output, "Stopping")) << "a stopped service is removed without a stop";

    r = program.Run(L"-remove");
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_TRUE(Has(r.output, "OpenService failed w/err 0x00000424. The service is not installed.\n")) << r.output;
}

TEST(ServiceManager, RemovingARunningServiceStopsItFirst)
{
    RemoveLeftover();
    ProgramCopy program(L"scmrun");
    ASSERT_TRUE(program.Copied());
    // A unit on loopback, so that the stop finds the core's main loop running.
    ASSERT_TRUE(program.WriteSettings(ProgramCopy::LoopbackUnitSettings("scm-unit")));
    ASSERT_EQ(program.Run(L"-install").exitCode, 0u);
    {
        ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        ScHandle service(::OpenServiceW(manager.Get(), kServiceName, SERVICE_START | SERVICE_QUERY_STATUS));
        ASSERT_NE(service.Get(), nullptr);
        ASSERT_TRUE(::StartServiceW(service.Get(), 0, nullptr)) << ::GetLastError();
        ASSERT_EQ(WaitForState(service.Get(), SERVICE_RUNNING), static_cast<DWORD>(SERVICE_RUNNING))
            << program.LogText();
    }
    // Running is reported once the WORK thread is started; the core sets up after that, which a
    // loaded machine may delay past the stop. The stop is meant for the running loop.
    bool setUpLogged = false;
    for (int i = 0; i < 400 && !setUpLogged; ++i) {
        setUpLogged = program.LogText().find("Service is about to start") != std::string::npos;
        if (!setUpLogged)
            ::Sleep(25);
    }
    ASSERT_TRUE(setUpLogged) << program.LogText();
    const ProgramResult r = program.Run(L"-remove");
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0u);
    const size_t stopping = r.output.find("Stopping ZarvekAudioCardService.");
    const size_t stopped = r.output.find("\nZarvekAudioCardService is stopped.\n");
    const size_t removed = r.output.find("ZarvekAudioCardService is removed.\n");
    ASSERT_NE(stopping, std::string::npos) << r.output;
    ASSERT_NE(stopped, std::string::npos) << r.output;
    ASSERT_NE(removed, std::string::npos) << r.output;
    EXPECT_LT(stopping, stopped);
    EXPECT_LT(stopped, removed);
    RemoveLeftover();

    // The stop reached the running loop, and the WORK thread ended before the stop was reported.
    const std::string log = program.LogText();
    const size_t setUp = log.find("Service is about to start");
    const size_t stop = log.find("Info: SCM: Service STOP; raise request to stop WORK thread");
    const size_t request = log.find("VX-418 service stop request");
    const size_t cleanup = log.find("Stop and cleanup 'ServiceBodyAndBrain' object");
    const size_t ended = log.find("VX-418 service ended");
    const size_t workEnded = log.find("Info: Service WORK thread ended");
    const size_t stoppedLine = log.find("ZarvekAudioCardService is stopped.");
    for (size_t at : {setUp, stop, request, cleanup, ended, workEnded, stoppedLine})
        ASSERT_NE(at, std::string::npos) << log;
    EXPECT_LT(setUp, stop);
    EXPECT_LT(stop, request);
    EXPECT_LT(request, cleanup);
    EXPECT_LT(cleanup, ended);
    EXPECT_LT(ended, workEnded);
}

TEST(ConsoleMode, RunappInAnyCaseRunsTheCoreAndFailsWhenItCannotSetUp)
{
    const wchar_t* const keys[] = {L"-runapp", L"/RUNAPP", L"-RunApp"};
    for (const wchar_t* key : keys) {
        ProgramCopy program(L"runapp");
        ASSERT_TRUE(program.Copied());
        const ProgramResult r = program.Run(key);
        ASSERT_TRUE(r.finished) << servicetest::Narrow(key);
        // A fresh installation: no unit, so the run fails, and says what to do.
        EXPECT_EQ(r.exitCode, kServiceExitSetupFailed) << r.output;
        const std::string advice = "No units defined: add a unit to " + servicetest::Narrow(program.Exe()) + ".json";
        const size_t banner = r.output.find("Running service as application (press Ctrl/C to exit this stuff)\n\n");
        const size_t byCommandline = r.output.find("Running service as application by commandline");
        const size_t started = r.output.find("VX-418 service started");
        const size_t noUnits = r.output.find(advice);
        const size_t couldNot = r.output.find("VX-418 service could not set up and ends");
        const size_t ended = r.output.find("VX-418 service ended");
        ASSERT_NE(banner, std::string::npos) << r.output;
        ASSERT_NE(byCommandline, std::string::npos) << r.output;
        ASSERT_NE(started, std::string::npos) << r.output;
        ASSERT_NE(noUnits, std::string::npos) << advice << "\n" << r.output;
        ASSERT_NE(couldNot, std::string::npos) << r.output;
        ASSERT_NE(ended, std::string::npos) << "the last line of the run reaches the console\n" << r.output;
        EXPECT_LT(banner, byCommandline);
        EXPECT_LT(byCommandline, started);
        EXPECT_LT(started, noUnits);
        EXPECT_LT(noUnits, couldNot);
        EXPECT_LT(couldNot, ended);
    }
}

// Every start that could not do its work ends with exit code 2 and a log line that says why: a
// second start after a fresh installation, a unit without an id, a port that another program holds
// (by address and port: otherwise the unit is told to send there and only silence is recorded, and
// with the settings key that moves the units' ports).
// Only what is wrong is logged as an error: a unit's missing state file at its first start is not.
TEST(ConsoleMode, AStartThatCannotWorkEndsWithCode2AndSaysWhy)
{
    // unitId: -1 no unit, 0 a unit without an id, 1 one with; heldOffset: -1 nothing held.
    struct Case { const char* why; int unitId; int heldOffset; };
    const Case cases[] = {
        {"no unit, twice", -1, -1},
        {"unit without id", 0, -1},
        {"control port held", 1, 0},
        {"audio port held", 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ProgramCopy program(L"start");
        ASSERT_TRUE(program.Copied());
        const uint16_t port = looptest::FreePortBlock(16);
        const std::string unit = c.unitId < 0 ? "" : c.unitId == 0 ? "{\"UnitType\":\"VX207\"}" : "{\"UnitId\":\"held\"}";
        ASSERT_TRUE(program.WriteSettings("{\"UnitBroadcastAddr\":\"127.255.255.255:" + std::to_string(port + 10) +
                                          "\",\"ServiceAddr\":\"127.0.0.1\",\"BasePort\":" + std::to_string(port) +
                                          ",\"units\":[" + unit + "]}"));
        std::unique_ptr<looptest::HeldPort> held;
        if (c.heldOffset >= 0) {
            held.reset(new looptest::HeldPort(static_cast<uint16_t>(port + c.heldOffset)));
            ASSERT_TRUE(held->Held());
        }
        std::string said;
        if (c.unitId < 0)
            said = "No units defined: add a unit to " + servicetest::Narrow(program.Exe()) + ".json";
        else if (c.unitId == 0)
            said = "Invalid settings value \"units[0].UnitId\": empty";
        else
            said = "bind socket failed: 127.0.0.1:" + std::to_string(port + c.heldOffset);
        // What to change, and where: the units' ports begin at BasePort.
        const std::string remedy = c.heldOffset < 0 ? ""
                                                    : "another program holds this port: give BasePort in " +
                                                          servicetest::Narrow(program.Exe()) + ".json a value from which 6 ports "
                                                          "are free (the units take " + std::to_string(port) + ".." +
                                                          std::to_string(port + 5) + " now)";
        for (int start = 1; start <= (c.unitId < 0 ? 2 : 1); ++start) {
            const ProgramResult r = program.Run(L"-runapp");
            ASSERT_TRUE(r.finished) << start;
            EXPECT_EQ(r.exitCode, kServiceExitSetupFailed) << start << "\n" << r.output;
            EXPECT_NE(r.output.find(said), std::string::npos) << start << ": " << said << "\n" << r.output;
            EXPECT_NE(r.output.find(remedy), std::string::npos) << start << ": " << remedy << "\n" << r.output;
            EXPECT_NE(r.output.find("VX-418 service could not set up and ends"), std::string::npos) << r.output;
            EXPECT_EQ(r.output.find(".exe..json"), std::string::npos) << r.output;
            if (c.unitId == 1) {
                // A first start has no state file yet: nothing is wrong, so no error line.
                EXPECT_NE(r.output.find("No state file yet for unit held: "), std::string::npos) << r.output;
                EXPECT_EQ(r.output.find("open error: file"), std::string::npos) << r.output;
            }
        }
    }
}

}  // namespace
