// Two hosts read the radio quality of one FM unit, each every 55 ms with the driver's 200 ms wait,
// through real driver links and the service core's mailbox. The unit answers each request with one
// report 0 to 40 ms later, as a real unit on the network does, and one report may answer requests
// that met. Prints each host's reads, and what became of the notes: taken by the drivers, given up
// or replaced by a newer report with a line in the service's log, or lost without a word.
//
//   service_pollers_bench.exe [seconds] [hosts]     (defaults 30, 2)
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driverclass.h"
#include "foundation/clock.h"
#include "foundation/tests/peer_process.h"
#include "foundation/tests/temp_folder.h"
#include "link_standins.h"
#include "recording_log.h"
#include "servicelink.h"
#include "vx418bodyandbrain.h"

using namespace vx418srv;

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    const int hosts = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
    testing_support::TempFolder folder(L"pollers");
    const std::wstring settingsPath = folder.File(L"vx418srv.exe.json");
    BrainSettings settings;
    settings.SampleFreq = 8000;  // a slow clock: the drivers' dead-service watch stays out of the figures
    UnitSettings fm;
    fm.UnitId = L"fm";
    fm.UnitType = L"VX512";
    settings.units.push_back(fm);
    if (!settings.ToFile(settingsPath).IsOk())
        return 1;
    vx418com::ServiceObjectNames names{peer::UniqueName("bench.area"), peer::UniqueName("bench.xchg")};
    auto log = std::make_shared<servicetest::RecordingLog>();
    ServiceBodyAndBrain core(log, false, servicetest::QuietOptions(settingsPath, names, 0));
    if (!core.SetupStart().IsOk()) {
        std::printf("the service core did not start\n");
        return 1;
    }
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        while (!stop)
            core.RunJobQuant();
    });

    std::vector<std::unique_ptr<servicetest::CountingHost>> hostObjects;
    std::vector<std::unique_ptr<vx418com::ServiceLink>> links;
    for (int h = 0; h < hosts; ++h) {
        hostObjects.emplace_back(new servicetest::CountingHost());
        links.emplace_back(new vx418com::ServiceLink(*hostObjects.back(), vx418com::GetDriverClsid(), names));
        links.back()->Start();
    }
    testing_support::WaitUntil(
        [&] {
            return std::all_of(links.begin(), links.end(), [](const auto& l) { return l->IsServiceAccessed(); });
        },
        5000, 10);

    std::vector<int> rounds(hosts), answered(hosts), refused(hosts);
    std::vector<std::thread> pollers;
    const uint64_t end = os::QpcDeadlineMs(uint64_t(seconds) * 1000);
    for (int h = 0; h < hosts; ++h) {
        pollers.emplace_back([&, h] {
            vx418com::ServiceLink& link = *links[h];
            while (os::QpcNow() < end) {
                const uint64_t next = os::QpcDeadlineMs(55);
                ++rounds[h];
                switch (servicetest::ReadQuality(link, 200)) {
                case servicetest::QualityRead::Refused: ++refused[h]; break;
                case servicetest::QualityRead::Answered: ++answered[h]; break;
                case servicetest::QualityRead::Missed: break;
                }
                while (os::QpcNow() < next)
                    ::Sleep(1);
            }
        });
    }
    for (auto& p : pollers)
        p.join();
    // The last reports reach their drivers, or are given up, while everything still runs.
    ::Sleep(1000);
    uint64_t taken = 0;
    for (const auto& link : links)
        taken += link->NotesTaken();
    links.clear();
    stop = true;
    loop.join();
    for (int h = 0; h < hosts; ++h)
        std::printf("%s: host %d: %d of %d quality reads answered (%.2f%%), %d requests not taken, resets %d\n",
                    peer::OwnArch(), h, answered[h], rounds[h], rounds[h] ? 100.0 * answered[h] / rounds[h] : 0.0,
                    refused[h], hostObjects[h]->resets.load());
    // Every report the service got for a driver that asked is a note: taken by the driver, or given
    // up, or replaced by a newer one before it was taken, each with a line in the service's log.
    // Any other is lost without a word. (The "Drop" line is how earlier versions gave a note up,
    // for figures of those against these.)
    const size_t notes = log->Count(L"Send 'NotifyUnitRadioQuality' message to ASIO driver");
    const size_t givenUp = log->Count(L" given up") + log->Count(L"Drop 'NotifyUnitRadioQuality' message");
    const size_t replaced = log->Count(L"replaced by a newer one");
    const long long silent = static_cast<long long>(notes) - static_cast<long long>(givenUp + replaced + taken);
    std::printf("%s: notes %zu: taken by the drivers %llu, given up in the service's log %zu, replaced by a newer "
                "one %zu, lost without a word %lld (%.2f%%)\n",
                peer::OwnArch(), notes, static_cast<unsigned long long>(taken), givenUp, replaced, silent,
                notes ? 100.0 * double(silent) / double(notes) : 0.0);
    return 0;
}
