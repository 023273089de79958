// Two hosts read the radio quality of one FM unit, each every 55 ms with the driver's 200 ms wait,
// through real driver links and the service core's mailbox. The unit answers each request with one
// report 0 to 40 ms later, as a real unit on the network does, and one report may answer requests
// that met. Prints each host's reads.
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
#include "recording_log.h"
#include "servicelink.h"
#include "vx418bodyandbrain.h"

using namespace vx418srv;

namespace {

// An FM unit without a network: its report comes on a later quantum, 0 to 40 ms after the last
// request.
class RadioUnit : public IBrainUnit, public Network::ISyncSource
{
public:
    RadioUnit(ServiceBodyAndBrain& brain, uint64_t index) : brain_(brain), index_(index) {}
    ErrInfo Init(const BrainSettings&, const UnitSettings&) override { return ErrInfo("RadioUnit", "bench", 0); }
    ErrInfo Start() override { return ErrInfo("RadioUnit", "bench", 0); }
    void RunQuant() override
    {
        if (reportDue_ && os::QpcNow() >= reportDue_) {
            reportDue_ = 0;
            Network::JsonMsgFmQuality report;
            report.rssi = {-40, -41, -42, -43};
            report.snr = {30, 31, 32, 33};
            report.multipath = {1, 2, 3, 4};
            report.pilot = {1, 1, 1, 1};
            brain_.OnUnitRadioQuality(index_, report);
        }
    }
    void DestroyObjects() override {}
    uint32_t GetInputs() override { return 4; }
    uint32_t GetOutputs() override { return 0; }
    uint32_t GetBodyState() override { return 2; }
    void ExchangeBlock(const std::vector<float*>& record, const std::vector<float*>&) override
    {
        for (float* p : record)
            std::fill(p, p + 192, 0.0f);
    }
    ErrInfo GetFmFreq(std::vector<int32_t>& freqs) override
    {
        freqs.assign(4, 98000);
        return ErrInfo("RadioUnit", "bench", 0);
    }
    ErrInfo SetFmFreq(const std::vector<int32_t>&) override { return ErrInfo("RadioUnit", "bench", 0); }
    ErrInfo RequestFmQuality() override
    {
        random_ = random_ * 1103515245u + 12345u;
        reportDue_ = os::QpcDeadlineMs((random_ >> 16) % 41);
        return ErrInfo("RadioUnit", "bench", 0);
    }
    const Network::ISyncSource* ClockSource() override { return this; }
    void AddTarget(Network::ISyncTarget*) override {}
    ErrInfo DelTarget(Network::ISyncTarget*) override { return ErrInfo("RadioUnit", "bench", 0); }

private:
    ServiceBodyAndBrain& brain_;
    uint64_t index_;
    uint32_t random_ = 1;
    uint64_t reportDue_ = 0;
};

class Host : public vx418com::ILinkHost
{
public:
    void HostPeriod(unsigned) override {}
    bool HostReset() override
    {
        ++resets;
        return true;
    }
    std::atomic<int> resets{0};
};

}  // namespace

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
    ServiceOptions options;
    options.settingsPath = settingsPath;
    options.xchgName = names.mailbox;
    options.asioName = names.area;
    options.makeUnit = [](ServiceBodyAndBrain& brain, uint64_t index) {
        return std::make_shared<RadioUnit>(brain, index);
    };
    auto log = std::make_shared<servicetest::RecordingLog>();
    ServiceBodyAndBrain core(log, false, options);
    if (!core.SetupStart().IsOk()) {
        std::printf("the service core did not start\n");
        return 1;
    }
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        while (!stop)
            core.RunJobQuant();
    });

    std::vector<std::unique_ptr<Host>> hostObjects;
    std::vector<std::unique_ptr<vx418com::ServiceLink>> links;
    for (int h = 0; h < hosts; ++h) {
        hostObjects.emplace_back(new Host());
        links.emplace_back(new vx418com::ServiceLink(*hostObjects.back(), vx418com::GetDriverClsid(), names));
        links.back()->Start();
    }
    for (int i = 0; i < 500; ++i) {
        bool all = true;
        for (auto& l : links)
            all = all && l->IsServiceAccessed();
        if (all)
            break;
        ::Sleep(10);
    }

    std::vector<int> rounds(hosts), answered(hosts), refused(hosts);
    std::vector<std::thread> pollers;
    const uint64_t end = os::QpcDeadlineMs(uint64_t(seconds) * 1000);
    for (int h = 0; h < hosts; ++h) {
        pollers.emplace_back([&, h] {
            vx418com::ServiceLink& link = *links[h];
            while (os::QpcNow() < end) {
                const uint64_t next = os::QpcDeadlineMs(55);
                ++rounds[h];
                // What IControl512::GetUnitRadioQuality does.
                link.ClearQualityArrived(0);
                if (!link.SendQueryUnitRadioQuality(0)) {
                    ++refused[h];
                } else {
                    const uint64_t wait = os::QpcDeadlineMs(200);
                    vx418com::UnitInfo info;
                    while (os::QpcNow() < wait) {
                        if (link.GetUnit(0, info) && info.qualityArrived) {
                            ++answered[h];
                            break;
                        }
                        ::Sleep(1);
                    }
                }
                while (os::QpcNow() < next)
                    ::Sleep(1);
            }
        });
    }
    for (auto& p : pollers)
        p.join();
    links.clear();
    stop = true;
    loop.join();
    for (int h = 0; h < hosts; ++h)
        std::printf("%s: host %d: %d of %d quality reads answered (%.2f%%), %d requests not taken, resets %d\n",
                    peer::OwnArch(), h, answered[h], rounds[h], rounds[h] ? 100.0 * answered[h] / rounds[h] : 0.0,
                    refused[h], hostObjects[h]->resets.load());
    std::printf("notifications sent %zu, dropped for a busy mailbox %zu\n",
                log->Count(L"Send 'NotifyUnitRadioQuality' message to ASIO driver"),
                log->Count(L"Drop 'NotifyUnitRadioQuality' message"));
    return 0;
}
