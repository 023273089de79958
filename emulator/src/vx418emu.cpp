// The emulator program: emulates the configured units until Enter is pressed.
#include <cstdio>
#include <exception>

#include "Emulator.h"
#include "foundation/debuglog.h"
#include "foundation/environment.h"
#include "foundation/text.h"
#include "foundation/win.h"

namespace {

const char* const kSource = "src\\vx418emu";

// Outlives every log line: the log may still be handing queued lines over while it ends.
LogToConsoleSniffer consoleSniffer;

void Log(const std::wstring& line)
{
    if (auto log = GetProcessLog())
        log->Write(line);
}

// A start that fails (a port taken by another program, a unit it cannot emulate) ends the program
// with this code, so that a script starting it sees the failure.
constexpr int kExitStartFailed = 2;

int Run()
{
    ErrInfo result("Run", kSource, 26);
    Network::Emulator emulator;
    Network::EmuSettings copy = emulator.GetSettings();
    Log(StringFormat(L"VX-418 Emulator: %s \r\n", copy.ToString()));

    ErrInfo init = emulator.Init();
    if (!init.IsOk()) {
        Log(StringFormat(L" Init FAILED. ERR=%s", init.ToString()));
        return kExitStartFailed;
    }
    Log(L" Init OK");
    ErrInfo start = emulator.Start();
    if (!start.IsOk()) {
        Log(StringFormat(L" Start FAILED. ERR=%s", start.ToString()));
        return kExitStartFailed;
    }
    Log(L" Start OK");

    std::getchar();

    ErrInfo stop = emulator.Stop();
    if (stop.IsOk())
        Log(L"Stop  OK");
    else
        Log(StringFormat(L" Stop FAILED. ERR=%s", stop.ToString()));
    return 0;
}

}  // namespace

int wmain()
{
    std::shared_ptr<IDebugLog> log = EnvironmentRef()->GetLog();
    if (log)
        log->SetSniffer(&consoleSniffer);
    ::timeBeginPeriod(1);
    int code = kExitStartFailed;
    try {
        code = Run();
    } catch (const std::exception& e) {
        if (log)
            log->Write(std::string("Emulator failed: ") + e.what());
    }
    ::timeEndPeriod(1);
    // The last lines (the outcome of Stop, or why start-up failed) are still queued: ending the
    // log writes them out, to the console as well, before the mirror is taken away.
    std::weak_ptr<IDebugLog> weak = log;
    log.reset();
    EnvironmentRef::Release();
    if (auto remaining = weak.lock())
        remaining->SetSniffer(nullptr);
    return code;
}
