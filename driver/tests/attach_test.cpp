// The driver's attachment to the service: attach and geometry checks, refusals, re-attach after
// the service goes away or stops switching, and a refused keep-alive.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "fake_host.h"

using namespace standin;

namespace {

const wchar_t* kAcquired = L"-->>-->>-->>-- ASIO service access acquired by driver";
const wchar_t* kTerminated = L"--<<--<<--<<-- ASIO service access terminated by driver";

}  // namespace

TEST(Attach, ReadsGeometryAndUnitsOfTheService)
{
    LogCatcher log;
    const auto names = UniqueNames("attach");
    Service service(names, Settings{});
    ASSERT_TRUE(service.created);
    Driver driver(names);
    EXPECT_EQ(driver.result, S_OK);
    ASSERT_TRUE(driver.WaitAccessed());

    long in = 0, out = 0;
    EXPECT_EQ(driver.asio->getChannels(&in, &out), ASE_OK);
    EXPECT_EQ(in, 4);
    EXPECT_EQ(out, 2);
    long mn = 0, mx = 0, pref = 0, gran = -1;
    EXPECT_EQ(driver.asio->getBufferSize(&mn, &mx, &pref, &gran), ASE_OK);
    EXPECT_EQ(mn, 1000);
    EXPECT_EQ(mx, 1000);
    EXPECT_EQ(pref, 1000);
    EXPECT_EQ(gran, 0);
    EXPECT_EQ(driver.asio->getLatencies(&in, &out), ASE_OK);
    // Input: the host's half and the half the service keeps a unit's audio at least. Output: the
    // host's half, the service's and one block of the service.
    EXPECT_EQ(in, 2000);
    EXPECT_EQ(out, 2200);
    double rate = 0;
    EXPECT_EQ(driver.asio->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 8000.0);
    EXPECT_EQ(driver.asio->canSampleRate(8000.0), ASE_OK);
    EXPECT_EQ(driver.asio->canSampleRate(48000.0), ASE_NoClock);
    EXPECT_EQ(driver.Link().Session(), 5u);
    EXPECT_EQ(driver.control->GetNumUnits(), 2u);
    EXPECT_EQ(service.descriptionQueries, 2) << "one description per unit at attach";
    EXPECT_TRUE(log.WaitFor(kAcquired));
    EXPECT_TRUE(log.WaitFor(L"Response on 'QueryUnitDescription' : VX418 : io-\u00FC : Disconctd : Chans(r/p) = 2/2"));
    EXPECT_TRUE(log.WaitFor(L"Service audio buffer: SF = 8000 Hz, HalfBuffer = 1000 samples, Channels = 4 / 2 "
                            L"record/playback, NumUnits = 2"));
}

TEST(Attach, NoServiceIsReportedOnceAndRetriedSilently)
{
    LogCatcher log;
    const auto names = UniqueNames("none");
    Driver driver(names);
    EXPECT_EQ(driver.result, S_OK) << "the object exists without a service";
    EXPECT_FALSE(driver.Object().IsServiceAccessed());
    const std::wstring line =
        L"Error accessing ASIO service from driver: Mapped memory problem: Cannot create and/or setup ASIO buffer";
    ASSERT_TRUE(log.WaitFor(line));
    ::Sleep(350);  // a few retries
    log.Settle();
    EXPECT_EQ(log.Count(line), 1u);
    EXPECT_EQ(driver.asio->init(nullptr), ASIOFalse);
    EXPECT_EQ(driver.ErrorMessage(), "ASIO Service not available");
    // The host may read why init failed a while later: the retries meanwhile fail for the same
    // reason and leave the host's error as init gave it.
    ::Sleep(250);
    EXPECT_EQ(driver.ErrorMessage(), "ASIO Service not available");
    long in = -1, out = -1;
    EXPECT_EQ(driver.asio->getChannels(&in, &out), ASE_NotPresent);
    long mn = 7, mx = 7, pref = 7, gran = 7;
    EXPECT_EQ(driver.asio->getBufferSize(&mn, &mx, &pref, &gran), ASE_NotPresent);
    EXPECT_EQ(mn + mx + pref + gran, 0);
    EXPECT_EQ(driver.asio->disposeBuffers(), ASE_OK) << "always succeeds";
    EXPECT_EQ(driver.Link().State(), uint32_t(vx418com::Initialized));
    EXPECT_TRUE(log.WaitFor(L"IASIO::disposeBuffers: Error: Wrong call sequence; state is not 'ReadyToStart'"));
    ASIOSamples pos{1, 1};
    ASIOTimeStamp stamp{1, 1};
    EXPECT_EQ(driver.asio->getSamplePosition(&pos, &stamp), ASE_NoClock);
    EXPECT_EQ(pos.hi + pos.lo + stamp.hi + stamp.lo, 0u);

    // A service that appears later is attached without any action of the host.
    Service service(names, Settings{});
    ASSERT_TRUE(service.created);
    EXPECT_TRUE(driver.WaitAccessed());
}

// The host creates the driver and calls init at once, as hosts do: the constructor's wait is all
// the time the attach gets. A card of many units whose service is slow to describe each of them
// still opens, also when the answer to one request comes too late and it is asked again; without
// a service the host is not kept waiting for one.
TEST(Attach, ConstructorWaitsForAnAttachThatProgressesButNotForAMissingService)
{
    auto constructMs = [](std::unique_ptr<Driver>& driver, const vx418com::ServiceObjectNames& names) {
        const uint64_t begin = os::QpcNow();
        driver = std::make_unique<Driver>(names);
        return double(os::QpcNow() - begin) * 1000.0 / double(os::QpcFrequency());
    };
    Settings many;
    many.units.clear();
    for (int i = 0; i < 64; ++i)
        many.units.push_back(Unit{"VX207", "u-" + std::to_string(i), 1, 2, 2});
    const struct
    {
        const char* what;
        int late;  // this description's answer comes too late (counted from 1): it is asked again
    } cases[] = {{"64 units described in 10 ms each", 0}, {"the same, the 40th description too late", 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto names = UniqueNames("manyunits");
        Service service(names, many);
        ASSERT_TRUE(service.created);
        service.descriptionDelayMs = 10;  // 64 descriptions: well past one wait budget
        service.lateDescriptionNo = c.late;
        // The longest time without a new description asked while the constructor waits (before
        // the first and after the last too): a machine loaded far beyond its cores may stop the
        // whole exchange for longer than the wait, and then the constructor rightly ends without
        // the service.
        std::atomic<bool> constructed{false};
        std::atomic<uint64_t> longestStill{0};
        std::thread watcher([&] {
            int seen = service.descriptionQueries;
            uint64_t since = os::QpcNow();
            while (!constructed) {
                ::Sleep(1);
                const uint64_t now = os::QpcNow();
                longestStill = std::max<uint64_t>(longestStill, now - since);
                if (service.descriptionQueries != seen) {
                    seen = service.descriptionQueries;
                    since = now;
                }
            }
        });
        std::unique_ptr<Driver> driver;
        const double ms = constructMs(driver, names);
        constructed = true;
        watcher.join();
        const double stillMs = double(longestStill) * 1000.0 / double(os::QpcFrequency());
        std::printf("[ measure  ] construction, %s: %.1f ms (%d descriptions asked, at most %.1f ms between two)\n",
                    c.what, ms, service.descriptionQueries.load(), stillMs);
        EXPECT_EQ(driver->result, S_OK);
        if (stillMs < 0.9 * vx418com::DriverConstants::ConstructorWaitMs()) {
            EXPECT_EQ(driver->asio->init(nullptr), ASIOTrue) << driver->ErrorMessage();
        }
        ASSERT_TRUE(driver->WaitAccessed()) << "attached in the end";
        EXPECT_EQ(driver->control->GetNumUnits(), 64u);
        EXPECT_LT(ms, double(vx418com::DriverConstants::ConstructorWaitCapMs() +
                             vx418com::DriverConstants::ConstructorWaitMs()))
            << "the wait ends at its cap";
    }

    std::unique_ptr<Driver> driver;
    const double noneMs = constructMs(driver, UniqueNames("noservice"));
    std::printf("[ measure  ] construction without a service: %.1f ms\n", noneMs);
    EXPECT_EQ(driver->result, S_OK);
    EXPECT_EQ(driver->asio->init(nullptr), ASIOFalse);
    EXPECT_EQ(driver->ErrorMessage(), "ASIO Service not available");
    EXPECT_LT(noneMs, 2.0 * vx418com::DriverConstants::ConstructorWaitMs())
        << "no service: the constructor's one short wait, never renewed";
}

// On a busy machine an answer may come after the driver's request time-out. The attach asks that
// request again, not Connect, QueryAudio and every description once more.
TEST(Attach, RequestWhoseAnswerCameTooLateIsAskedAgainAlone)
{
    const struct
    {
        const char* what;
        int lateAudio, lateDescription;  // which request (counted from 1) times out
        int connects, audioQueries, descriptionQueries;
    } cases[] = {{"QueryAudio", 1, 0, 1, 2, 2}, {"the second description", 0, 2, 1, 1, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto names = UniqueNames("late");
        Service service(names, Settings{});
        ASSERT_TRUE(service.created);
        service.lateAudioNo = c.lateAudio;
        service.lateDescriptionNo = c.lateDescription;
        Driver driver(names);
        ASSERT_TRUE(driver.WaitAccessed());
        EXPECT_EQ(service.connects, c.connects);
        EXPECT_EQ(service.audioQueries, c.audioQueries);
        EXPECT_EQ(service.descriptionQueries, c.descriptionQueries);
        EXPECT_EQ(driver.control->GetNumUnits(), 2u);
    }
}

// The mailbox has one slot for every host and the service: a keep-alive that got no answer in
// time is asked again after a pause, not back to back.
TEST(Attach, UnansweredKeepAliveIsAskedAgainAfterAPause)
{
    const auto names = UniqueNames("unanswered");
    Service service(names, Settings{});
    ASSERT_TRUE(service.created);
    Driver driver(names);
    ASSERT_TRUE(driver.WaitAccessed());
    service.deaf = true;
    const uint64_t begin = os::QpcNow();
    const uint64_t postsBefore = service.Posts();
    ::Sleep(400);  // shorter than the silence after which the driver gives the session up
    const uint64_t posts = service.Posts() - postsBefore;
    const double ms = double(os::QpcNow() - begin) * 1000.0 / double(os::QpcFrequency());
    service.deaf = false;
    // Each try costs the request time-out and then the pause; the window may begin inside one.
    const double cycleMs =
        double(vx418com::DriverConstants::RequestTimeoutMs() + vx418com::DriverConstants::KeepAliveRetryMs());
    std::printf("[ measure  ] %llu keep-alives in %.1f ms without answers\n", static_cast<unsigned long long>(posts), ms);
    EXPECT_GE(posts, 1u);
    EXPECT_LE(double(posts), ms / cycleMs + 1);
    EXPECT_TRUE(driver.WaitAccessed()) << "the session goes on once the service answers";
}

struct GeometryCase
{
    const char* what;
    Settings settings;
};

TEST(Attach, RefusesGeometryThatDoesNotMatchTheArea)
{
    Settings noUnits;
    noUnits.units.clear();
    Settings otherHalf;
    otherHalf.reportedHalf = 500;
    Settings otherRecord;
    otherRecord.reportedRecord = 6;
    Settings countlessUnits;
    countlessUnits.reportedUnits = 0xFFFFFFFF;
    Settings oneHertz;
    oneHertz.sampleRate = 1;
    Settings tooFast;
    tooFast.sampleRate = 384000;
    const GeometryCase cases[] = {{"no units", noUnits},
                                  {"half differs", otherHalf},
                                  {"record differs", otherRecord},
                                  {"more units than any card", countlessUnits},
                                  {"a rate of 1 Hz", oneHertz},
                                  {"a rate above any the card runs at", tooFast}};
    for (const GeometryCase& c : cases) {
        SCOPED_TRACE(c.what);
        LogCatcher log;
        const auto names = UniqueNames("geometry");
        Service service(names, c.settings);
        ASSERT_TRUE(service.created);
        Driver driver(names);
        // The first failure is logged; on a loaded machine it may be a request without an answer
        // in time, so the last error is what tells.
        const std::string refused = "Zero or invalid ASIO buffer geometry values";
        EXPECT_TRUE(WaitUntil([&] { return driver.ErrorMessage() == refused; }, 10000)) << driver.ErrorMessage();
        EXPECT_TRUE(log.WaitFor(L"Error accessing ASIO service from driver: "));
        EXPECT_FALSE(driver.Object().IsServiceAccessed());
        EXPECT_TRUE(WaitUntil([&] { return service.connects >= 2; })) << "retried";
    }
}

TEST(Attach, ReattachesWhenTheServiceComesBack)
{
    LogCatcher log;
    const auto names = UniqueNames("reattach");
    FakeHost host;
    auto service = std::make_unique<Service>(names, Settings{});
    Driver driver(names);
    ASSERT_TRUE(driver.WaitAccessed());
    ASSERT_EQ(driver.asio->init(nullptr), ASIOTrue);
    ASIOBufferInfo infos[2] = {{ASIOTrue, 1, {nullptr, nullptr}}, {ASIOFalse, 0, {nullptr, nullptr}}};
    ASIOCallbacks callbacks = host.Callbacks(false);
    ASSERT_EQ(driver.asio->createBuffers(infos, 2, 1000, &callbacks), ASE_OK);

    service.reset();
    // Gone: neither answers nor switches come for the dead time-out, whichever is noticed first.
    ASSERT_TRUE(WaitUntil([&] {
        return log.Has(L"Keep-alive rejected (perhaps service exited or session closed on service side)") ||
               log.Has(L"Service is not active; attempt to re-init exchange");
    }));
    ASSERT_TRUE(log.WaitFor(kTerminated));
    EXPECT_TRUE(WaitUntil([&] { return host.resets >= 1; })) << "the host is asked for a reset";
    EXPECT_FALSE(driver.Object().IsServiceAccessed());

    service = std::make_unique<Service>(names, Settings{});
    ASSERT_TRUE(service->created);
    ASSERT_TRUE(driver.WaitAccessed());
    EXPECT_TRUE(log.WaitFor(kAcquired, 2));
    service->Switch();
    ASSERT_TRUE(WaitUntil([&] { return driver.Link().LastSwitchCount() == 1; })) << "the new pumping thread runs";
    EXPECT_EQ(driver.Link().State(), uint32_t(vx418com::ReadyToStart)) << "a re-attach keeps the driver's state";

    // The kept channels are bound to the new area: a period reaches the new service's halves.
    ASSERT_EQ(driver.asio->start(), ASE_OK);
    host.onPeriod = [&](long h) { static_cast<float*>(infos[1].buffers[h])[3] = 0.5f; };
    // The driver takes at most one switch per half-buffer period (a second here).
    for (int n = 0; n < 8 && host.periods == 0; ++n) {
        service->Switch();
        WaitUntil([&] { return host.periods > 0; }, 1500);
    }
    ASSERT_GT(host.periods, 0);
    const long h = host.Periods().front().half;
    EXPECT_EQ(h, 0) << "the first period is always half 0";
    // The host runs with the area unlocked: its output is in once the period has ended.
    EXPECT_TRUE(WaitUntil([&] { return service->Playback(unsigned(h), 0)[3] == 0.5f; }));
    service->Switch();  // the mixed half becomes the service's current one
    EXPECT_EQ(service->Current(), unsigned(h));
    EXPECT_EQ(service->Playback(unsigned(h), 0)[3], 0.5f);
    EXPECT_EQ(driver.asio->stop(), ASE_OK);
}

TEST(Attach, RefusedKeepAliveReleasesAndAttachesAnew)
{
    LogCatcher log;
    const auto names = UniqueNames("refused");
    FakeHost host;
    Service service(names, Settings{});
    Driver driver(names);
    ASSERT_TRUE(driver.WaitAccessed());
    ASSERT_EQ(driver.asio->init(nullptr), ASIOTrue);
    ASIOBufferInfo info{ASIOTrue, 0, {nullptr, nullptr}};
    ASIOCallbacks callbacks = host.Callbacks(false);
    ASSERT_EQ(driver.asio->createBuffers(&info, 1, 1000, &callbacks), ASE_OK);

    service.refuseKeepAlive = true;
    ASSERT_TRUE(log.WaitFor(L"Keep-alive transmit: session = 5, duration = "));
    ASSERT_TRUE(log.WaitFor(kTerminated));
    EXPECT_TRUE(WaitUntil([&] { return service.releases >= 1; })) << "a live service gets its Release";
    EXPECT_GE(host.resets, 1);
    EXPECT_TRUE(log.WaitFor(L", result = 7 (Failure)"));
    service.refuseKeepAlive = false;
    EXPECT_TRUE(WaitUntil([&] { return service.connects >= 2; }));
    EXPECT_TRUE(driver.WaitAccessed());
}

// A service that stops answering for a while (its loop held up) while it keeps switching: the
// driver asks again every 50 ms and says so once when the failures begin and once when they end,
// answered again or given up after the dead time-out.
TEST(Attach, UnansweredKeepAlivesAreSaidOncePerOutage)
{
    const wchar_t* kFailed = L"Keep-alive transmit: session = 5, duration = ";
    const wchar_t* kAgain = L"Keep-alive answered again after ";
    const wchar_t* kGiveUp = L"Keep-alive rejected (perhaps service exited or session closed on service side)";
    const struct
    {
        const char* what;
        unsigned deafMs;  // 0: until the driver gives the service up
    } cases[] = {{"answers again after 600 ms", 600}, {"never answers again", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCatcher log;
        const auto names = UniqueNames("deaf");
        Service service(names, Settings{});
        Driver driver(names);
        ASSERT_TRUE(driver.WaitAccessed());
        std::atomic<bool> switching{true};
        std::thread switcher([&] {
            while (switching) {
                service.TrySwitch(50);
                ::Sleep(50);
            }
        });
        const int before = service.keepAlives;
        ASSERT_TRUE(WaitUntil([&] { return service.keepAlives >= before + 2; }));
        service.deaf = true;
        if (c.deafMs) {
            ::Sleep(c.deafMs);
            service.deaf = false;
            EXPECT_TRUE(log.WaitFor(kAgain));
        } else {
            EXPECT_TRUE(log.WaitFor(kGiveUp, 1, 10000));
            service.deaf = false;
        }
        EXPECT_TRUE(driver.WaitAccessed());
        switching = false;
        switcher.join();
        log.Settle();
        // A loaded machine may cost a keep-alive now and then besides the outage: every run of
        // failures is said once at its start and once at its end.
        const size_t runs = log.Count(kFailed), ended = log.Count(kAgain) + log.Count(kGiveUp);
        EXPECT_GE(runs, 1u);
        EXPECT_EQ(runs, ended) << log.Count(kAgain) << " answered again";
        EXPECT_EQ(log.Count(kGiveUp), c.deafMs ? 0u : 1u);
        if (c.deafMs) {
            // The outage's run: at least as many failures as 600 ms hold retries 50 ms apart after
            // request time-outs of 30 ms.
            unsigned most = 0;
            for (const std::wstring& line : log.All(kAgain)) {
                unsigned failures = 0;
                std::swscanf(line.c_str() + line.find(kAgain) + wcslen(kAgain), L"%u", &failures);
                most = std::max(most, failures);
            }
            EXPECT_GE(most, 3u);
        }
    }
}

TEST(Attach, ServiceThatStopsSwitchingIsDroppedWithoutRelease)
{
    LogCatcher log;
    const auto names = UniqueNames("dead");
    Settings fast;
    fast.sampleRate = 48000;
    fast.half = 480;  // dead after five halves: 50 ms
    Service service(names, fast);
    Driver driver(names);
    ASSERT_TRUE(log.WaitFor(kAcquired));
    ASSERT_TRUE(log.WaitFor(L"ASIO service has gone to DEAD state"));
    ASSERT_TRUE(log.WaitFor(L"Service is not active; attempt to re-init exchange"));
    ASSERT_TRUE(log.WaitFor(kTerminated));
    EXPECT_TRUE(log.WaitFor(kAcquired, 2)) << "attached again";
    EXPECT_EQ(service.releases, 0) << "a dead service is not sent a Release";
}

TEST(Attach, ServiceWithOtherGeometryLeavesTheHostBuffersUnbound)
{
    const auto names = UniqueNames("regeometry");
    FakeHost host;
    auto service = std::make_unique<Service>(names, Settings{});
    Driver driver(names);
    ASSERT_TRUE(driver.WaitAccessed());
    service->Switch();
    ASSERT_TRUE(WaitUntil([&] { return driver.Link().LastSwitchCount() == 1; }));
    ASSERT_EQ(driver.asio->init(nullptr), ASIOTrue);
    ASIOBufferInfo infos[2] = {{ASIOTrue, 3, {nullptr, nullptr}}, {ASIOFalse, 1, {nullptr, nullptr}}};
    ASIOCallbacks callbacks = host.Callbacks(false);
    ASSERT_EQ(driver.asio->createBuffers(infos, 2, 1000, &callbacks), ASE_OK);
    ASSERT_EQ(driver.asio->start(), ASE_OK);
    host.onPeriod = [&](long h) {
        float* out = static_cast<float*>(infos[1].buffers[h]);
        for (int i = 0; i < 1000; ++i)
            out[i] = 0.5f;
    };

    // The service comes back with smaller halves and fewer channels: the host's channels no
    // longer fit, so periods go on without touching the area.
    service.reset();
    ASSERT_TRUE(WaitUntil([&] { return !driver.Object().IsServiceAccessed(); }));
    Settings small;
    small.half = 500;
    small.record = 2;
    small.playback = 1;
    service = std::make_unique<Service>(names, small);
    ASSERT_TRUE(service->created);
    ASSERT_TRUE(driver.WaitAccessed());
    service->Switch();
    ASSERT_TRUE(WaitUntil([&] { return driver.Link().LastSwitchCount() == 1; }));
    // The driver takes at most one switch per half-buffer period (half a second here).
    for (int n = 0; n < 8 && host.periods < 3; ++n) {
        const int before = host.periods;
        for (int i = 0; i < 500; ++i)
            service->Record(service->Current(), 1)[i] = 0.25f;
        service->Switch();
        WaitUntil([&] { return host.periods > before; }, 3000);
    }
    EXPECT_GE(host.periods, 2) << "the host still gets its periods";
    for (unsigned h = 0; h < 2; ++h)
        for (int i = 0; i < 500; ++i)
            ASSERT_EQ(service->Playback(h, 0)[i], 0.0f);
    long in = 0, out = 0;
    EXPECT_EQ(driver.asio->getChannels(&in, &out), ASE_OK);
    EXPECT_EQ(in, 2);
    EXPECT_EQ(out, 1);
}

// Another host process may keep the audio area's mutex as long as it likes (hung in its callback,
// stopped in a debugger). This driver still notices a service that stops switching, and its
// host can still let it go: no wait of its threads on that mutex is without end.
TEST(Attach, MutexHeldByAnotherProcessDelaysNeitherDeadDetectionNorRelease)
{
    peer::Process holder;
    const std::string missing = peer::StartOtherArchPeer(holder, L"foundation_namedobjects_peer.exe");
    ASSERT_TRUE(missing.empty()) << missing;
    LogCatcher log;
    const auto names = UniqueNames("held");
    Settings settings;
    settings.sampleRate = 10000;  // dead after five halves without a switch: 500 ms
    Service service(names, settings);
    ASSERT_TRUE(service.created);
    auto driver = std::make_unique<Driver>(names);
    ASSERT_TRUE(log.WaitFor(kAcquired));

    ASSERT_EQ(holder.Ask("mtx.open " + peer::Narrow(service.Area().Lock().Name())), "ok");
    ASSERT_EQ(holder.Ask("mtx.lock"), "ok");
    log.Settle();
    const wchar_t* dead = L"ASIO service has gone to DEAD state";
    EXPECT_TRUE(log.WaitFor(dead, log.Count(dead) + 1, 5000)) << "dead detection runs while the mutex is held";

    std::atomic<bool> released{false};
    const uint64_t begin = os::QpcNow();
    std::atomic<uint64_t> end{0};
    std::thread host([&] {
        driver.reset();
        end = os::QpcNow();
        released = true;
    });
    // Hang guard only: the holder lets go after it, so that a release that waits still ends.
    const bool inTime = WaitUntil([&] { return released.load(); }, 3000);
    EXPECT_EQ(holder.Ask("mtx.unlock"), "ok");
    host.join();
    const double ms = double(end - begin) * 1000.0 / double(os::QpcFrequency());
    std::printf("[ measure  ] release while another process holds the area's mutex: %.2f ms\n", ms);
    EXPECT_TRUE(inTime) << "the release waited for the other process";
    EXPECT_LT(ms, 2000.0);
}

// Another host process may keep the mailbox's lock as long as it likes. The host's control calls
// still end within their own time, and the host can still let the driver go.
TEST(Attach, MailboxLockHeldByAnotherProcessHoldsUpNeitherControlCallsNorRelease)
{
    peer::Process holder;
    const std::string missing = peer::StartOtherArchPeer(holder, L"foundation_namedobjects_peer.exe");
    ASSERT_TRUE(missing.empty()) << missing;
    const auto names = UniqueNames("boxheld");
    Service service(names, Settings{});
    ASSERT_TRUE(service.created);
    auto driver = std::make_unique<Driver>(names);
    ASSERT_TRUE(driver->WaitAccessed());
    vx512::IControl512* control = driver->control;
    ASSERT_EQ(holder.Ask("mtx.open " + peer::Narrow(names.mailbox + L".LOK")), "ok");
    ASSERT_EQ(holder.Ask("mtx.lock"), "ok");

    uint32_t freqs[16] = {};
    vx512::RadioQuality quality[16];
    vx512::UnitDescription description;
    const struct
    {
        const char* what;
        std::function<bool()> call;  // false: a request found no answer
    } calls[] = {
        {"GetUnitDescription", [&] { return control->GetUnitDescription(0, &description); }},
        {"GetUnitRadioFreqs", [&] { return control->GetUnitRadioFreqs(0, freqs); }},
        {"SetUnitRadioFreqs", [&] { return control->SetUnitRadioFreqs(0, freqs); }},
        {"GetUnitRadioQuality", [&] { return control->GetUnitRadioQuality(0, quality); }},
        {"the last release", [&] {
             driver.reset();
             return false;
         }},
    };
    bool held = true;
    for (const auto& c : calls) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> done{false}, result{false};
        const uint64_t begin = os::QpcNow();
        std::atomic<uint64_t> end{0};
        std::thread host([&] {
            result = c.call();
            end = os::QpcNow();
            done = true;
        });
        // Hang guard only: the holder lets go after it, so that a call that waits still ends.
        const bool inTime = WaitUntil([&] { return done.load(); }, 5000);
        if (!inTime && held) {
            EXPECT_EQ(holder.Ask("mtx.unlock"), "ok");
            held = false;
        }
        host.join();
        const double ms = double(end - begin) * 1000.0 / double(os::QpcFrequency());
        std::printf("[ measure  ] %s while another process holds the mailbox's lock: %.1f ms\n", c.what, ms);
        EXPECT_TRUE(inTime) << "the call waited for the other process";
        if (held) {
            EXPECT_FALSE(result) << "no answer can have come";
        }
    }
    if (held) {
        EXPECT_EQ(holder.Ask("mtx.unlock"), "ok");
    }
}
