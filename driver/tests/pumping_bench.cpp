// Figures of the driver's periods against a stand-in service that switches in real time: how old
// the newest input is at the host's callback against the latency the driver reports, the callbacks
// per second of two hosts that spend 12 ms of each 20 ms period in their callback, and reset
// requests and the time stamps' offset from the system time over a long run.
//
//   driver_pumping_bench age|two|long|card [seconds]   (card: see pumping-card.sh)
//   driver_pumping_bench opens [count]                  (first-init opens against the running service)
//
// card also prints each reset request with its wall-clock time (for the outages a script makes),
// and counts the periods that came after an outage (no period for 250 ms) before its reset request:
// with the service back at another rate, periods the host would take for its own rate.
//
// The service thread writes each 192-sample block with the time it wrote it (milliseconds since
// the run began), as a time-coded unit would, and switches halves every fifth block (48000 Hz,
// 960 samples). Run it beside busy loops to see a loaded machine.
#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_host.h"

using namespace standin;

namespace {

const uint32_t kRate = 48000, kHalf = 960, kBlock = 192;

double Ms(uint64_t ticks)
{
    return double(ticks) * 1000.0 / double(os::QpcFrequency());
}

// The service's tick: one block every 4 ms, a switch every fifth.
class Ticker
{
public:
    explicit Ticker(Service& service) : service_(service), begin_(os::QpcNow()), thread_([this] { Run(); }) {}
    ~Ticker()
    {
        stop_ = true;
        thread_.join();
    }
    double NowMs() const { return Ms(os::QpcNow() - begin_); }
    std::atomic<int> switches{0};

private:
    void Run()
    {
        const uint64_t tick = os::QpcFrequency() * kBlock / kRate;
        uint64_t due = os::QpcNow() + tick;
        unsigned block = 0;
        while (!stop_) {
            while (os::QpcNow() < due)
                ::Sleep(1);
            due += tick;
            if (os::QpcNow() > due + 50 * tick)
                due = os::QpcNow() + tick;  // a stall: the unit's blocks are lost, not caught up
            os::NamedMutexLock lock(service_.Area().Lock());
            const unsigned h = service_.Area().GetOwnHalf();
            const float stamp = float(NowMs());
            for (uint32_t ch = 0; ch < service_.Config().record; ++ch)
                std::fill(service_.Record(h, ch) + block * kBlock, service_.Record(h, ch) + (block + 1) * kBlock, stamp);
            if (++block == 1)
                service_.Area().ResetSwitchEvent();
            if (block == 5) {
                block = 0;
                service_.Area().SwitchHalf();
                ++switches;
            }
        }
    }
    Service& service_;
    const uint64_t begin_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The system time at a callback less the stamp of its period (the moment its switch was seen).
int64_t StampOffsetNs(const ASIOTime& time)
{
    return SystemNs() - HostValue(time.timeInfo.systemTime);
}

// Ages of the newest input block at each callback (the first two left out: the start), and the
// latency that the driver reports.
void PrintAges(const char* what, const std::vector<double>& ages, double rate, long half, long in, long out)
{
    std::vector<double> sorted(ages.begin() + std::min<size_t>(ages.size(), 2), ages.end());
    std::sort(sorted.begin(), sorted.end());
    if (sorted.empty() || rate <= 0)
        return;
    const double median = sorted[sorted.size() / 2];
    std::printf("%s: %zu callbacks; newest input block at the callback: median %.2f ms, 1%% %.2f ms, 99%% %.2f ms; "
                "first sample of the half: median %.2f ms\n",
                what, ages.size(), median, sorted[sorted.size() / 100], sorted[sorted.size() * 99 / 100],
                median + 1000.0 * double(half - 1) / rate);
    std::printf("%s: getLatencies: input %ld samples (%.2f ms), output %ld samples (%.2f ms)\n", what, in,
                1000.0 * in / rate, out, 1000.0 * out / rate);
}

Settings CardSettings()
{
    Settings s;
    s.sampleRate = kRate;
    s.half = kHalf;
    return s;
}

struct Host
{
    explicit Host(const vx418com::ServiceObjectNames& names) : driver(names) {}
    // With time info when the fake host answers that it takes it.
    bool Open(FakeHost& fake)
    {
        if (!driver.WaitAccessed(10000) || driver.asio->init(nullptr) != ASIOTrue)
            return false;
        infos = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};
        callbacks = fake.Callbacks(fake.timeInfo != 0);
        return driver.asio->createBuffers(infos.data(), 2, long(kHalf), &callbacks) == ASE_OK &&
               driver.asio->start() == ASE_OK;
    }
    Driver driver;
    std::vector<ASIOBufferInfo> infos;
    ASIOCallbacks callbacks{};
};

// A stand-in service switching in real time and a fake host, ended in that order's reverse: the
// ticker stops before the service goes.
struct Rig
{
    explicit Rig(const char* what) : names(UniqueNames(what)), service(names, CardSettings()), ticker(service) {}
    vx418com::ServiceObjectNames names;
    Service service;
    Ticker ticker;
    FakeHost fake;
};

int Age(unsigned seconds)
{
    Rig rig("bench.age");
    FakeHost& fake = rig.fake;
    Ticker& ticker = rig.ticker;
    Host host(rig.names);
    std::mutex mutex;
    std::vector<double> ages;
    ages.reserve(size_t(seconds) * 60);  // no growth on the pumping thread while it is measured
    fake.onPeriod = [&](long h) {
        const float* in = static_cast<const float*>(host.infos[0].buffers[h]);
        const double newest = ticker.NowMs() - double(in[kHalf - 1]);
        std::lock_guard<std::mutex> lock(mutex);
        ages.push_back(newest);
    };
    if (!host.Open(fake))
        return 1;
    ::Sleep(seconds * 1000);
    host.driver.asio->stop();
    long in = 0, out = 0;
    host.driver.asio->getLatencies(&in, &out);
    std::lock_guard<std::mutex> lock(mutex);
    PrintAges("age", ages, kRate, kHalf, in, out);
    std::printf("age: first callbacks after start: %.2f ms, %.2f ms (newest block)\n", ages.size() > 0 ? ages[0] : -1.0,
                ages.size() > 1 ? ages[1] : -1.0);
    return 0;
}

// Two hosts whose callbacks busy-wait 12 ms each.
int Two(unsigned seconds)
{
    Rig rig("bench.two");
    FakeHost& fake = rig.fake;
    Ticker& ticker = rig.ticker;
    std::mutex mutex;
    std::map<DWORD, int> perThread;
    fake.onPeriod = [&](long) {
        const uint64_t end = os::QpcDeadlineMs(12);
        while (os::QpcNow() < end) {
        }
        std::lock_guard<std::mutex> lock(mutex);
        ++perThread[::GetCurrentThreadId()];
    };
    Host a(rig.names), b(rig.names);
    if (!a.Open(fake) || !b.Open(fake))
        return 1;
    const int switchesBefore = ticker.switches;
    {
        std::lock_guard<std::mutex> lock(mutex);
        perThread.clear();
    }
    ::Sleep(seconds * 1000);
    const int switches = ticker.switches - switchesBefore;
    // Stopped before the counts are read: stop waits for a callback under way, and the callbacks
    // take the counts' lock.
    a.driver.asio->stop();
    b.driver.asio->stop();
    std::lock_guard<std::mutex> lock(mutex);
    std::printf("two: %d switches in %u s (%.1f/s);", switches, seconds, double(switches) / seconds);
    for (const auto& t : perThread)
        std::printf(" host %.1f callbacks/s (%.1f%% of switches);", double(t.second) / seconds,
                    100.0 * t.second / std::max(1, switches));
    std::printf(" reset requests %d\n", int(fake.resets));
    for (Host* h : {&a, &b})
        std::printf("two: driver: %llu switches followed, %llu periods whose outputs went in, %llu too late\n",
                    (unsigned long long)h->driver.Link().SwitchesFollowed(),
                    (unsigned long long)h->driver.Link().CompletedPeriods(),
                    (unsigned long long)h->driver.Link().LatePeriods());
    a.driver.ReleaseAll();
    b.driver.ReleaseAll();
    return 0;
}

// One host streaming for a long while: reset requests, and each period's time stamp against the
// system time at which its callback ran (the stamp is the moment the switch was seen, just before).
int Long(unsigned seconds)
{
    Rig rig("bench.long");
    FakeHost& fake = rig.fake;
    Ticker& ticker = rig.ticker;
    fake.timeInfo = 1;
    std::atomic<int64_t> lastOffsetNs{0}, worstOffsetNs{0};
    fake.onPeriod = [&](long) {
        // The record this callback got (the fake host keeps it; only this thread adds to it).
        const int64_t offset = StampOffsetNs(fake.times.back());
        lastOffsetNs = offset;
        if (std::llabs(offset) > std::llabs(worstOffsetNs))
            worstOffsetNs = offset;
    };
    Host host(rig.names);
    if (!host.Open(fake))
        return 1;
    ::Sleep(seconds * 1000);
    host.driver.asio->stop();
    std::printf("long: %u s, %d switches, %d callbacks, %d reset requests; system time at the callback - its stamp: "
                "last %.2f ms, largest %.2f ms\n",
                seconds, int(ticker.switches), int(fake.periods), int(fake.resets), double(lastOffsetNs) / 1e6,
                double(worstOffsetNs) / 1e6);
    return 0;
}

// Against the running service (its fixed names) and a time-coded unit (the emulator in Mode 3:
// the last sample of each block is its send time, (100-ns time modulo 10 s) / 10 s).
int Card(unsigned seconds)
{
    FakeHost fake;
    fake.timeInfo = 1;
    Host host(vx418com::ServiceObjectNames::Defaults());
    std::mutex mutex;
    std::vector<double> ages;
    ages.reserve(size_t(seconds) * 60);  // no growth on the pumping thread while it is measured
    std::atomic<int64_t> lastOffsetNs{0};
    fake.onPeriod = [&](long h) {
        lastOffsetNs = StampOffsetNs(fake.times.back());
        const float* in = static_cast<const float*>(host.infos[0].buffers[h]);
        const int64_t now = int64_t(os::Now100ns() % 100000000);
        const int64_t sent = int64_t(double(in[kHalf - 1]) * 100000000.0);
        const double age = double((now - sent + 100000000) % 100000000) / 10000.0;
        std::lock_guard<std::mutex> lock(mutex);
        ages.push_back(age);
    };
    // Periods after an outage, until the reset request that follows it.
    std::atomic<uint64_t> lastPeriod{0};
    std::atomic<bool> afterOutage{false};
    std::atomic<int> outages{0}, periodsAfterOutage{0};
    fake.onMessage = [&](long selector) {
        if (selector != kAsioResetRequest)
            return;
        afterOutage = false;
        FILETIME now;
        ::GetSystemTimeAsFileTime(&now);
        const uint64_t since1601 = (uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
        std::printf("card: reset request at %.3f (unix s)\n", double(since1601) / 1e7 - 11644473600.0);
    };
    auto onPeriod = fake.onPeriod;
    fake.onPeriod = [&, onPeriod](long h) {
        const uint64_t now = os::QpcNow();
        if (lastPeriod != 0 && now - lastPeriod > os::QpcTicksFromMs(250)) {
            afterOutage = true;
            ++outages;
        }
        lastPeriod = now;
        if (afterOutage)
            ++periodsAfterOutage;
        onPeriod(h);
    };
    if (!host.Open(fake))
        return 1;
    std::printf("card: streaming\n");
    ::Sleep(seconds * 1000);
    host.driver.asio->stop();
    std::printf("card: %u s, %d callbacks, %d reset requests; system time at the last callback - its stamp: %.2f ms\n",
                seconds, int(fake.periods), int(fake.resets), double(lastOffsetNs) / 1e6);
    std::printf("card: %d outages of the periods; %d periods after one before its reset request\n", int(outages),
                int(periodsAfterOutage));
    long in = 0, out = 0;
    double rate = 0;
    host.driver.asio->getLatencies(&in, &out);
    host.driver.asio->getSampleRate(&rate);
    long half = 0, dummy = 0;
    host.driver.asio->getBufferSize(&dummy, &dummy, &half, &dummy);
    host.driver.ReleaseAll();
    std::lock_guard<std::mutex> lock(mutex);
    PrintAges("card", ages, rate, half, in, out);
    return 0;
}

// Hosts that open the driver and call init once, as most do, against the running service.
int Opens(unsigned count)
{
    unsigned opened = 0;
    for (unsigned i = 0; i < count; ++i) {
        const uint64_t begin = os::QpcNow();
        Driver driver(vx418com::ServiceObjectNames::Defaults());
        const bool ok = driver.asio->init(nullptr) == ASIOTrue;
        opened += ok ? 1 : 0;
        std::printf("opens: %u: init %s after %.1f ms%s%s\n", i + 1, ok ? "OK" : "failed", Ms(os::QpcNow() - begin),
                    ok ? "" : ": ", ok ? "" : driver.ErrorMessage().c_str());
    }
    std::printf("opens: %u of %u first inits succeeded\n", opened, count);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "age";
    const unsigned seconds = argc > 2 ? unsigned(std::atoi(argv[2])) : 10;
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    ::timeBeginPeriod(1);
    int r = 1;
    if (mode == "age")
        r = Age(seconds);
    else if (mode == "two")
        r = Two(seconds);
    else if (mode == "card")
        r = Card(seconds);
    else if (mode == "long")
        r = Long(seconds);
    else if (mode == "opens")
        r = Opens(seconds);
    ::timeEndPeriod(1);
    return r;
}
