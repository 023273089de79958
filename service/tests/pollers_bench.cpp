// Two hosts read the radio quality of one FM unit, each every 55 ms with the driver's 200 ms wait,
// through real driver links and the service core's mailbox. The unit answers each request with one
// report 0 to 40 ms later, as a real unit on the network does, and one report may answer requests
// that met. Prints each host's reads, and of those that got no report in time the notes that came
// late (before the host's next read) and those lost: the unit reported, and no note ever came.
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

    std::vector<int> rounds(hosts), answered(hosts), refused(hosts), late(hosts), lost(hosts);
    std::vector<std::thread> pollers;
    const uint64_t end = os::QpcDeadlineMs(uint64_t(seconds) * 1000);
    for (int h = 0; h < hosts; ++h) {
        pollers.emplace_back([&, h] {
            vx418com::ServiceLink& link = *links[h];
            // A read that got no report in time: its note may still come before the next read
            // clears the flag (late), or never (lost).
            bool missed = false;
            auto settle = [&] {
                vx418com::UnitInfo info;
                if (missed)
                    ++(link.GetUnit(0, info) && info.qualityArrived ? late[h] : lost[h]);
                missed = false;
            };
            while (os::QpcNow() < end) {
                const uint64_t next = os::QpcDeadlineMs(55);
                settle();
                ++rounds[h];
                switch (servicetest::ReadQuality(link, 200)) {
                case servicetest::QualityRead::Refused: ++refused[h]; break;
                case servicetest::QualityRead::Answered: ++answered[h]; break;
                case servicetest::QualityRead::Missed: missed = true; break;
                }
                while (os::QpcNow() < next)
                    ::Sleep(1);
            }
            // The last read's note has had as long as any other.
            if (missed)
                ::Sleep(55);
            settle();
        });
    }
    for (auto& p : pollers)
        p.join();
    links.clear();
    stop = true;
    loop.join();
    int allReads = 0, allLost = 0;
    for (int h = 0; h < hosts; ++h) {
        std::printf("%s: host %d: %d of %d quality reads answered (%.2f%%), %d requests not taken, %d notes late, "
                    "%d lost, resets %d\n",
                    peer::OwnArch(), h, answered[h], rounds[h], rounds[h] ? 100.0 * answered[h] / rounds[h] : 0.0,
                    refused[h], late[h], lost[h], hostObjects[h]->resets.load());
        allReads += rounds[h] - refused[h];
        allLost += lost[h];
    }
    // Notes the service gave up says its log; a note lost without that is lost without a word.
    const size_t givenUp = log->Count(L"not taken by its driver") + log->Count(L"Drop 'NotifyUnitRadioQuality' message");
    std::printf("notifications sent %zu, given up in the service's log %zu\n",
                log->Count(L"Send 'NotifyUnitRadioQuality' message to ASIO driver"), givenUp);
    std::printf("%s: lost notes: %d of %d accepted reads (%.2f%%)\n", peer::OwnArch(), allLost, allReads,
                allReads ? 100.0 * allLost / allReads : 0.0);
    return 0;
}
