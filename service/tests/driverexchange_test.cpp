// The service core and real driver links meeting in the mailbox and the audio area: one driver's
// radio polling next to another driver's keep-alives, a driver attaching to many units, shared
// headers that a broken host wrote over, and the session of a host that was killed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driverclass.h"
#include "exproc/mailbox.h"
#include "foundation/clock.h"
#include "foundation/environment.h"
#include "foundation/tests/log_lines.h"
#include "foundation/tests/peer_process.h"
#include "foundation/tests/temp_folder.h"
#include "foundation/tests/wait_until.h"
#include "foundation/text.h"
#include "link_standins.h"
#include "recording_log.h"
#include "servicelink.h"
#include "vx418bodyandbrain.h"

using ExProc::MessageResult;
using servicetest::CountingHost;
using servicetest::QualityRead;
using servicetest::QuietOptions;
using servicetest::ReadQuality;
using servicetest::RecordingLog;
using testing_support::TempFolder;
using testing_support::WaitUntil;
using vx418srv::BrainSettings;
using vx418srv::IBrainUnit;
using vx418srv::ServiceBodyAndBrain;
using vx418srv::ServiceOptions;
using vx418srv::UnitSettings;

namespace {

double Ms(uint64_t ticks)
{
    return double(ticks) * 1000.0 / double(os::QpcFrequency());
}

// The core on a running clock, its main loop on a thread of its own, timed pass by pass.
class Exchange : public ::testing::Test
{
protected:
    void Start(size_t units, const wchar_t* type, unsigned quantumCostUs = 0, uint32_t sampleRate = 48000)
    {
        BrainSettings settings;
        settings.SampleFreq = sampleRate;
        for (size_t i = 0; i < units; ++i) {
            UnitSettings unit;
            unit.UnitId = L"unit" + std::to_wstring(i);
            unit.UnitType = type;
            settings.units.push_back(unit);
        }
        ASSERT_TRUE(settings.ToFile(settingsPath_).IsOk());
        core_.reset(new ServiceBodyAndBrain(log_, false, QuietOptions(settingsPath_, names_, quantumCostUs)));
        ASSERT_TRUE(core_->SetupStart().IsOk());
        loop_ = std::thread([this] {
            while (!stop_) {
                const size_t lines = log_->Size();
                const uint64_t begin = os::QpcNow();
                core_->RunJobQuant();
                const uint64_t took = os::QpcNow() - begin;
                std::lock_guard<std::mutex> lock(passMutex_);
                ++passes_;
                servingPasses_ += log_->Size() != lines;
                longest_ = std::max(longest_, took);
                longPasses_ += Ms(took) > 30.0;
            }
        });
    }
    void TearDown() override
    {
        stop_ = true;
        if (loop_.joinable())
            loop_.join();
        core_.reset();
    }
    void ResetPassFigures()
    {
        std::lock_guard<std::mutex> lock(passMutex_);
        passes_ = 0;
        servingPasses_ = 0;
        longest_ = 0;
        longPasses_ = 0;
    }
    uint64_t Passes()
    {
        std::lock_guard<std::mutex> lock(passMutex_);
        return passes_;
    }
    // Passes that served a request (and so wrote its lines).
    uint64_t ServingPasses()
    {
        std::lock_guard<std::mutex> lock(passMutex_);
        return servingPasses_;
    }
    std::unique_ptr<vx418com::ServiceLink> Link(CountingHost& host)
    {
        return std::make_unique<vx418com::ServiceLink>(host, vx418com::GetDriverClsid(), names_);
    }

    TempFolder folder_{L"xchg"};
    std::wstring settingsPath_ = folder_.File(L"vx418srv.exe.json");
    vx418com::ServiceObjectNames names_{peer::UniqueName(("srv.area." + std::to_string(++serial_)).c_str()),
                                        peer::UniqueName(("srv.xchg." + std::to_string(serial_)).c_str())};
    std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
    std::unique_ptr<ServiceBodyAndBrain> core_;
    std::thread loop_;
    std::atomic<bool> stop_{false};
    std::mutex passMutex_;
    uint64_t passes_ = 0, servingPasses_ = 0, longest_ = 0, longPasses_ = 0;
    static std::atomic<int> serial_;
};

std::atomic<int> Exchange::serial_{0};

const wchar_t* kRepaired = L"Shared memory written over by another process, restored:";

}  // namespace

// One host reads radio quality every 50 ms while another only keeps its session alive. The
// service's notification must never cost the main loop a wait for the slot, nor any driver a
// keep-alive: no reset, no session dropped.
TEST_F(Exchange, RadioPollingOfOneDriverCostsNoOtherDriverAnything)
{
    // The unit's quantum takes 2 ms, as the quanta of a loaded service do: requests keep arriving
    // while the loop is busy with the units, and a report may meet one of them in the slot. The
    // card runs at its lowest rate, so that the drivers' dead-service watch (five half periods)
    // does not take a starved clock on this loaded machine for a dead service.
    testing_support::LogLines driverLines;
    Start(1, L"VX512", 2000, 8000);
    CountingHost pollerHost, quietHost;
    auto poller = Link(pollerHost), quiet = Link(quietHost);
    ASSERT_TRUE(poller->Start() && quiet->Start());
    ASSERT_TRUE(WaitUntil([&] { return poller->IsServiceAccessed() && quiet->IsServiceAccessed(); }, 5000));
    ResetPassFigures();

    const unsigned seconds = 20;
    const uint64_t end = os::QpcDeadlineMs(seconds * 1000);
    int rounds = 0, answered = 0;
    while (os::QpcNow() < end) {
        const uint64_t next = os::QpcDeadlineMs(50);
        ++rounds;
        // What IControl512::GetUnitRadioQuality does, with the driver's own wait.
        answered += ReadQuality(*poller, vx418com::DriverConstants::RadioQualityWaitMs()) == QualityRead::Answered;
        while (os::QpcNow() < next)
            ::Sleep(1);
    }
    const int pollerResets = pollerHost.resets, quietResets = quietHost.resets;
    poller.reset();
    quiet.reset();
    stop_ = true;
    loop_.join();
    std::printf("[ figures  ] %s: %d s, %d rounds, %d answered within the driver's wait; %llu main-loop passes, "
                "longest %.1f ms, %llu over "
                "30 ms; resets %d / %d (keep-alive %zu, service not active %zu); notes given up %zu; "
                "sessions dropped %zu\n",
                peer::OwnArch(), seconds, rounds, answered, (unsigned long long)passes_, Ms(longest_),
                (unsigned long long)longPasses_, pollerResets, quietResets, driverLines.Count(L"Keep-alive rejected"),
                driverLines.Count(L"Service is not active"),
                log_->Count(L" given up after "), log_->Count(L"CheckDead(+Kill)"));
    EXPECT_EQ(pollerResets, 0);
    EXPECT_EQ(quietResets, 0);
    EXPECT_EQ(log_->Count(L"CheckDead(+Kill)"), 0u);
    EXPECT_EQ(log_->Count(L"Wrong index"), 0u);
    // A report takes the unit up to 40 ms and a few main-loop passes: most reads are answered within
    // the driver's wait also on a machine loaded far beyond its cores (98-99% at a load of 80, two
    // thirds with twice the cores in busy loops beside other work); a service whose notifications
    // waited out the slot's lease or were dropped would miss most.
    EXPECT_GT(answered * 2, rounds) << "most reads answered within the driver's wait";
    EXPECT_LT(Ms(longest_), 1000.0) << "the main loop waited for a driver";
}

// A driver's attach asks one description per unit. With 64 units whose quanta cost the main loop
// a few milliseconds per pass, the requests are served back to back, not one per pass. How many
// share a pass depends on how soon the driver's next request follows the answer, which a loaded
// machine stretches: 1 to 22 passes served the attach's 66 requests at loads of 30-55 on 8 cores,
// 14 on x86 at a load of 100-200. A loop that served one request per pass needs a pass for each
// (65 of 66 with the burst taken out); the bound lies halfway between, at 44 passes.
TEST_F(Exchange, AttachToManyUnitsIsServedBackToBack)
{
    const size_t units = 64;
    Start(units, L"VX207", 100);
    CountingHost host;
    auto link = Link(host);
    ResetPassFigures();
    const uint64_t begin = os::QpcNow();
    ASSERT_TRUE(link->Start());
    ASSERT_TRUE(WaitUntil([&] { return link->IsServiceAccessed(); }, 10000));
    const uint64_t took = os::QpcNow() - begin;
    const uint64_t passes = Passes(), serving = ServingPasses();
    const size_t traced = log_->Count(L"] Session [");  // every request but the keep-alives
    const size_t requests = log_->Count(L"] : QueryUnitDescription") + 2;
    std::printf("[ figures  ] %s: %zu units, %zu requests in %.1f ms (start-up wait %u ms), %llu main-loop passes, "
                "%llu of them serving requests\n",
                peer::OwnArch(), units, requests, Ms(took), vx418com::DriverConstants::ConstructorWaitMs(),
                (unsigned long long)passes, (unsigned long long)serving);
    // A request that timed out on a loaded machine makes the driver ask the attach again: more
    // requests, never fewer.
    EXPECT_GE(requests, units + 2);
    EXPECT_EQ(link->UnitCount(), units);
    EXPECT_LE(serving * 3, traced * 2) << "requests waited for the units' quanta";
}

// A host that wrote over the shared headers and went away: the service restores them, logs it
// once, and the next driver attaches.
TEST_F(Exchange, HeadersWrittenOverByABrokenHostAreRestored)
{
    Start(1, L"VX207");
    const std::string mailbox = peer::Narrow(names_.mailbox);
    const std::string area = peer::Narrow(names_.area + L".ASIO.BUF.MEM");
    auto hex32 = [](uint32_t v) { return peer::ToHex(&v, 4); };
    auto hex64 = [](uint64_t v) { return peer::ToHex(&v, 8); };
    Random::UUID stranger;
    stranger.Generate();
    unsigned char noise[96];
    for (size_t i = 0; i < sizeof noise; ++i)
        noise[i] = static_cast<unsigned char>(i * 37 + 11);
    // Offsets from the section's first byte: a 16-byte prefix, then the header.
    const struct
    {
        const char* what;
        std::string section;
        std::string writes;
    } cases[] = {
        {"mailbox HeaderSize 4096", mailbox, "16 " + hex64(4096)},
        {"slot left answered-to-nobody with a lease an hour ahead", mailbox,
         "24 " + hex32(2) + " 48 " + hex64(os::QpcNow() + os::QpcTicksFromMs(3600 * 1000)) + " 72 " +
             peer::ToHex(stranger.bytes, 16) + " 92 " + hex32(1)},
        {"audio area RecordChannels 1000", area, "44 " + hex32(1000)},
        {"random bytes over the audio area header", area, "16 " + peer::ToHex(noise, sizeof noise)},
        {"mailbox section prefix", mailbox, "0 " + hex32(0x12345678)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t repairsBefore = log_->Count(kRepaired);
        {
            peer::Process writer;
            const std::string missing = peer::StartOtherArchPeer(writer, L"exproc_xchange_peer.exe");
            ASSERT_TRUE(missing.empty()) << missing;
            ASSERT_EQ(writer.Ask("raw.write " + c.section + " " + c.writes), "ok");
        }  // the writer is gone
        const uint64_t gone = os::QpcNow();
        EXPECT_TRUE(WaitUntil([&] { return log_->Count(kRepaired) > repairsBefore; }, 5000));
        const double repairedAfter = Ms(os::QpcNow() - gone);
        CountingHost host;
        auto link = Link(host);
        ASSERT_TRUE(link->Start());
        EXPECT_TRUE(WaitUntil([&] { return link->IsServiceAccessed(); }, 5000)) << peer::Narrow(link->LastErrorText());
        const double attachedAfter = Ms(os::QpcNow() - gone);
        std::printf("[ figures  ] %s: %s: restored after %.0f ms, driver attached after %.0f ms\n", peer::OwnArch(),
                    c.what, repairedAfter, attachedAfter);
        EXPECT_EQ(log_->Count(kRepaired), repairsBefore + 1) << "one line per repair";
    }
}

// A host killed with its driver attached (kill -9, a crash) never says Release. Its session is
// freed once it has been silent for the session time-out, while a driver that is only silent (its
// host held up on a loaded machine) keeps its session for the driver's whole dead time-out. The
// check runs by time, however long the main loop's passes take: here eight units cost a pass
// about 20 ms, as many units on a busy machine do. Both hosts are the other architecture's peer
// program, attached as a driver attaches; one is killed right after its Connect.
TEST_F(Exchange, AKilledHostsSessionIsFreedLongBeforeASilentOnes)
{
    Start(8, L"VX207", 2500);
    const GUID clsid = vx418com::GetDriverClsid();
    const std::string connect = peer::ToHex(&clsid, 16) + std::string(32, '0');
    struct Host
    {
        peer::Process process;
        uint32_t session = 0;
        uint64_t connected = 0;  // counter at its Connect's answer
        double freedAfterMs = -1;
    } killed, silent;
    for (Host* h : {&killed, &silent}) {
        const std::string missing = peer::StartOtherArchPeer(h->process, L"exproc_xchange_peer.exe");
        ASSERT_TRUE(missing.empty()) << missing;
        ASSERT_EQ(h->process.Ask("drv.open " + peer::Narrow(names_.mailbox)).substr(0, 3), "ok ");
        const std::string answer = h->process.Ask("drv.send null 10 " + connect + " 20");
        h->connected = os::QpcNow();
        ASSERT_EQ(answer.substr(0, 2), "0 ") << answer;
        const std::vector<unsigned char> reply = peer::FromHex(answer.substr(2));
        ASSERT_EQ(reply.size(), 20u);
        std::memcpy(&h->session, reply.data(), 4);
    }
    ASSERT_NE(killed.session, silent.session);
    ASSERT_TRUE(killed.process.Kill());
    // Hang guard only.
    const uint64_t deadline = os::QpcDeadlineMs(30000);
    while ((killed.freedAfterMs < 0 || silent.freedAfterMs < 0) && os::QpcNow() < deadline) {
        for (Host* h : {&killed, &silent}) {
            if (h->freedAfterMs < 0 && log_->Count(L"] Session [" + std::to_wstring(h->session) + L"] : Cancelled") > 0)
                h->freedAfterMs = Ms(os::QpcNow() - h->connected);
        }
        ::Sleep(5);
    }
    std::printf("[ figures  ] %s: session of the killed host freed %.0f ms after its last command, of the silent "
                "one %.0f ms after (dead time-out %u ms)\n",
                peer::OwnArch(), killed.freedAfterMs, silent.freedAfterMs,
                vx418srv::ComSrvProto::Constants::DeadTimeoutMs());
    ASSERT_GE(killed.freedAfterMs, 0) << "the killed host's session was never freed";
    ASSERT_GE(silent.freedAfterMs, 0) << "the silent host's session was never freed";
    EXPECT_LT(killed.freedAfterMs * 2, silent.freedAfterMs);
    EXPECT_GE(silent.freedAfterMs, vx418srv::ComSrvProto::Constants::DeadTimeoutMs())
        << "a silent but living host lost its session before its driver would give the service up";
}
