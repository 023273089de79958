// A service that is slow for a while, as a busy machine or a paused process makes it, against one
// that is gone or has come back at another rate: a pause shorter than the dead time-out costs the
// host nothing, a longer one is one reset request; a driver opened during such a pause still
// opens; a service back at another rate, or at a rate the driver does not offer, never gets a
// period to the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "fake_host.h"

using namespace standin;

namespace {

const uint32_t kHalf = 1000;

// Halves of 20 ms, as a real card makes them.
Settings RealTime(uint32_t rate = 50000)
{
    Settings s;
    s.sampleRate = rate;
    return s;
}

uint64_t Ms(uint64_t ticks)
{
    return ticks * 1000 / uint64_t(os::QpcFrequency());
}

// A service switching in real time on a thread of its own, which can be paused (no switch, no
// answer: a stopped process) and replaced by another one under the same names.
class Card
{
public:
    Card(const vx418com::ServiceObjectNames& names, Settings settings)
        : names_(names), service_(std::make_unique<Service>(names, settings)), halfMs_(PeriodMs(settings))
    {
        clock_ = std::thread([this] {
            while (!stop_) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (service_ && !paused_)
                        service_->TrySwitch(100);
                }
                ::Sleep(halfMs_);
            }
        });
    }
    ~Card()
    {
        stop_ = true;
        clock_.join();
    }
    Service& Get() { return *service_; }
    // A paused service neither switches nor takes a message.
    void Pause(bool on)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        paused_ = on;
        service_->deaf = on;
    }
    // Half switches the current service has made.
    uint64_t Switches()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return service_->Area().GetSwitchCount();
    }
    // The service ends and another one starts at once under the same names.
    void Restart(Settings settings)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        paused_ = false;
        service_.reset();
        service_ = std::make_unique<Service>(names_, settings);
        halfMs_ = PeriodMs(settings);
    }

private:
    // A card claiming a rate far too slow still switches every 20 ms: a broken one.
    static unsigned PeriodMs(const Settings& s)
    {
        return unsigned(std::min<uint64_t>(uint64_t(s.half) * 1000 / s.sampleRate, 20));
    }

    vx418com::ServiceObjectNames names_;
    std::mutex mutex_;
    std::unique_ptr<Service> service_;
    std::atomic<unsigned> halfMs_;
    bool paused_ = false;
    std::atomic<bool> stop_{false};
    std::thread clock_;
};

// A host streaming from a driver attached to a card.
struct Streaming
{
    Streaming(const vx418com::ServiceObjectNames& names, Card& card) : driver(names), card(card) {}
    bool Start()
    {
        if (!driver.WaitAccessed() || driver.asio->init(nullptr) != ASIOTrue)
            return false;
        callbacks = host.Callbacks(false);
        if (driver.asio->createBuffers(infos, 2, long(kHalf), &callbacks) != ASE_OK)
            return false;
        // The switch the driver has seen last: each period needs a switch after it (two, for the
        // first), so the bound holds however far behind a loaded machine keeps the driver.
        switchesAtStart = driver.Link().LastSwitchCount();
        return driver.asio->start() == ASE_OK && WaitUntil([&] { return host.periods >= 3; }, 10000);
    }
    // Every period the host gets has a switch of the service behind it: more periods than the
    // service has switched since the start were made up by the driver.
    int64_t PeriodsBeyondSwitches()
    {
        const int64_t periods = host.periods;
        return periods - int64_t(card.Switches() - switchesAtStart);
    }
    FakeHost host;
    Driver driver;
    Card& card;
    uint64_t switchesAtStart = 0;
    ASIOBufferInfo infos[2] = {{ASIOTrue, 0, {nullptr, nullptr}}, {ASIOFalse, 0, {nullptr, nullptr}}};
    ASIOCallbacks callbacks{};
};

}  // namespace

// The service stops answering and switching for a while. Until the dead time-out it is a busy
// service, asked again: the host keeps its session and its periods come back. Past it, it is gone:
// one reset request.
TEST(Outage, APauseShorterThanTheDeadTimeoutIsNoReset)
{
    const uint32_t deadMs = vx418com::DriverConstants::DeadTimeoutMs();
    const struct
    {
        unsigned pauseMs;
        bool reset;
    } cases[] = {{deadMs / 2, false}, {deadMs * 3 / 2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pauseMs);
        const auto names = UniqueNames("pause");
        Card card(names, RealTime());
        ASSERT_TRUE(card.Get().created);
        Streaming s(names, card);
        ASSERT_TRUE(s.Start());
        card.Pause(true);
        const uint64_t begin = os::QpcNow();
        ::Sleep(c.pauseMs);
        const uint64_t pausedMs = Ms(os::QpcNow() - begin);
        EXPECT_LE(s.PeriodsBeyondSwitches(), 0) << "periods while the service was paused";
        card.Pause(false);
        const int periods = s.host.periods;
        // Periods again (a reset request is answered by the host with nothing here, so a driver
        // that attaches anew delivers again too).
        EXPECT_TRUE(WaitUntil([&] { return s.host.periods >= periods + 3; }, 10000)) << "periods after the pause";
        std::printf("[ measure  ] paused %llu ms: %d reset requests\n", static_cast<unsigned long long>(pausedMs),
                    s.host.resets.load());
        if (!c.reset) {
            // A pause stretched by a loaded machine to the dead time-out is a real outage.
            if (pausedMs < deadMs * 9 / 10) {
                EXPECT_EQ(s.host.resets, 0) << "a service that did not refuse was given up";
            }
        } else {
            EXPECT_EQ(s.host.resets, 1) << "one reset request for one outage";
        }
        s.driver.asio->stop();
    }
}

// A host that opens the driver while the running service is paused gets the driver once the
// service answers again, within the dead time-out: most hosts do not ask init a second time.
TEST(Outage, ADriverOpenedWhileTheServiceIsPausedOpens)
{
    const auto names = UniqueNames("slowopen");
    Card card(names, RealTime());
    ASSERT_TRUE(card.Get().created);
    card.Pause(true);
    std::thread resume([&] {
        ::Sleep(vx418com::DriverConstants::DeadTimeoutMs() * 2 / 5);
        card.Pause(false);
    });
    const uint64_t begin = os::QpcNow();
    // When the service took its first Connect: a machine loaded far beyond its cores may keep the
    // resumed service from answering for the whole dead time-out, and then the open rightly fails.
    std::atomic<bool> opened{false};
    std::atomic<uint64_t> connectedMs{0};
    std::thread watcher([&] {
        while (!opened && card.Get().connects == 0)
            ::Sleep(1);
        connectedMs = Ms(os::QpcNow() - begin);
    });
    Driver driver(names);
    const ASIOBool init = driver.asio->init(nullptr);
    const uint64_t ms = Ms(os::QpcNow() - begin);
    opened = true;
    watcher.join();
    resume.join();
    std::printf("[ measure  ] open during an %u ms pause: init %ld after %llu ms (first Connect taken after %llu ms)\n",
                vx418com::DriverConstants::DeadTimeoutMs() * 2 / 5, long(init), static_cast<unsigned long long>(ms),
                static_cast<unsigned long long>(connectedMs.load()));
    if (connectedMs < vx418com::DriverConstants::DeadTimeoutMs() * 3 / 4) {
        EXPECT_EQ(init, ASIOTrue) << driver.ErrorMessage();
    }
    EXPECT_LT(ms, 20000u) << "the wait has an end";
}

// The service ends and another starts at once, while the driver still maps the old area (whose
// header the new one writes anew). Back at another rate, or at one the driver does not offer: not
// one period from it reaches the host, and the host is asked to reset.
TEST(Outage, AServiceBackAtAnotherRateGetsNoPeriodToTheHost)
{
    const struct
    {
        const char* what;
        uint32_t rate;
    } cases[] = {{"twice the rate", 100000}, {"a rate the driver does not offer", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCatcher log;
        const auto names = UniqueNames("rerate");
        Card card(names, RealTime());
        ASSERT_TRUE(card.Get().created);
        Streaming s(names, card);
        ASSERT_TRUE(s.Start());
        std::atomic<int> periodsAtReset{-1};
        s.host.onMessage = [&](long selector) {
            if (selector == kAsioResetRequest) {
                int none = -1;
                periodsAtReset.compare_exchange_strong(none, s.host.periods.load());
            }
        };
        // The old service's last periods may still be on their way to a host on a busy machine:
        // they are its own, and counted before the new one starts. Its own are no more than its
        // switches: any beyond them the driver made up after the service had stopped.
        card.Pause(true);
        int periods = s.host.periods;
        for (int quiet = 0; quiet < 100; ++quiet) {
            ::Sleep(60);
            if (s.host.periods == periods)
                break;
            periods = s.host.periods;
        }
        EXPECT_LE(s.PeriodsBeyondSwitches(), 0) << "periods after the service had stopped";
        Settings other = RealTime(c.rate);
        card.Restart(other);
        ASSERT_TRUE(card.Get().created);
        // The new service switches on: 40 halves of it at 20 ms, or its first ones at 1 Hz.
        const uint64_t begin = os::QpcNow();
        while (Ms(os::QpcNow() - begin) < 800)
            ::Sleep(20);
        const int wrong = (periodsAtReset >= 0 ? periodsAtReset.load() : s.host.periods.load()) - periods;
        std::printf("[ measure  ] service back at %u Hz: %d periods before the reset request (%d resets)\n", c.rate,
                    wrong, s.host.resets.load());
        EXPECT_EQ(wrong, 0) << "periods at a rate the host did not ask for";
        EXPECT_EQ(s.host.periods, periods) << "periods after the reset request";
        EXPECT_TRUE(WaitUntil([&] { return s.host.resets >= 1; }, 10000)) << "the host is asked to reset";
        s.driver.asio->stop();
    }
}
