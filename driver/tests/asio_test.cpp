// IASIO against a stand-in service and a fake host: call sequence and refusals, buffer switches
// that follow the service's half switches, the host's output mixed into the shared playback half,
// record halves delivered to the host, time info, failing host callbacks and level meters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "fake_host.h"

using namespace standin;

namespace {

const uint32_t kHalf = 1000;

float RecordValue(long switchNo, uint32_t channel, uint32_t i)
{
    return float(switchNo * 1000 + long(channel) * 100 + long(i % 97)) / 65536.0f;
}

float OutputValue(long switchNo, uint32_t channel, uint32_t i)
{
    return -float(switchNo * 1000 + long(channel) * 100 + long(i % 89)) / 65536.0f;
}

// A service whose halves last what they last on a real card (20 ms), so that the driver's own
// checks of the time between switches see what they see there.
Settings RealTime()
{
    Settings s;
    s.sampleRate = 50000;
    return s;
}
const unsigned kPeriodMs = 20;

// An attached driver, initialised, with its service and host.
class Asio : public ::testing::Test
{
protected:
    Asio() : names_(UniqueNames("asio")), service(names_, RealTime()), driver(names_) {}

    void SetUp() override
    {
        ASSERT_TRUE(service.created);
        ASSERT_TRUE(driver.WaitAccessed());
        // A switch made before the pumping thread has read the counters would pass unseen: one
        // switch that the driver has followed proves the thread is in its loop.
        SwitchAndFollow();
        ASSERT_EQ(driver.asio->init(nullptr), ASIOTrue);
    }

    // One switch by the service; returns when the driver has followed it (and, when a period is
    // due, the host's callback has begun, so the period is complete once the next switch gets the
    // area's lock).
    void SwitchAndFollow()
    {
        // No sooner than the service switches.
        while (lastSwitch_ && os::QpcNow() < lastSwitch_ + os::QpcTicksFromMs(kPeriodMs + 5))
            ::Sleep(1);
        const int before = host.periods;
        const bool running = driver.Link().State() == vx418com::MediaRunning ||
                             driver.Link().State() == vx418com::MediaRunOut;
        host.switchNo = long(service.Area().GetSwitchCount()) + 1;
        switchedAt = SystemNs();
        service.Switch();
        lastSwitch_ = os::QpcNow();
        ASSERT_TRUE(WaitUntil([&] { return driver.Link().LastSwitchCount() == service.Area().GetSwitchCount(); }));
        // The count is published once the switch has set the state: running now means a period.
        if (running && driver.Link().State() == vx418com::MediaRunning) {
            ASSERT_TRUE(WaitUntil([&] { return host.periods > before; }));
        }
    }

    ASIOError Create(std::vector<ASIOBufferInfo>& infos, bool timeInfo = false)
    {
        callbacks = host.Callbacks(timeInfo);
        return driver.asio->createBuffers(infos.data(), long(infos.size()), long(kHalf), &callbacks);
    }

    vx418com::ServiceObjectNames names_;
    Service service;
    Driver driver;
    FakeHost host;
    ASIOCallbacks callbacks{};
    int64_t switchedAt = 0;  // system time just before the latest switch
    uint64_t lastSwitch_ = 0;
};

}  // namespace

TEST_F(Asio, CreateBuffersRefusesBadArguments)
{
    struct Case
    {
        const char* what;
        std::vector<ASIOBufferInfo> infos;
        long size;
        bool withCallbacks;
        ASIOError result;
        const char* error;
    };
    const Case cases[] = {
        {"buffer size", {{ASIOTrue, 0, {}}}, 999, true, ASE_InvalidParameter,
         "Invalid arguments: createBuffers() -- buffer size is not valid"},
        {"no channels", {}, long(kHalf), true, ASE_InvalidParameter,
         "Invalid arguments: createBuffers() -- number of channels size is not valid"},
        {"no callbacks", {{ASIOTrue, 0, {}}}, long(kHalf), false, ASE_InvalidParameter,
         "Invalid arguments: createBuffers() -- callbacks are not valid"},
        {"input = record count", {{ASIOTrue, 4, {}}}, long(kHalf), true, ASE_InvalidParameter,
         "Invalid arguments: createBuffers() -- invalid channel number within channel info array"},
        {"output = playback count", {{ASIOFalse, 0, {}}, {ASIOFalse, 2, {}}}, long(kHalf), true,
         ASE_InvalidParameter, "Invalid arguments: createBuffers() -- invalid channel number within channel info array"},
        {"negative channel", {{ASIOTrue, -1, {}}}, long(kHalf), true, ASE_InvalidParameter,
         "Invalid arguments: createBuffers() -- invalid channel number within channel info array"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ASIOBufferInfo> infos = c.infos;
        ASIOCallbacks cb = host.Callbacks(false);
        EXPECT_EQ(driver.asio->createBuffers(infos.empty() ? nullptr : infos.data(), long(infos.size()), c.size,
                                             c.withCallbacks ? &cb : nullptr),
                  c.result);
        EXPECT_EQ(driver.ErrorMessage(), c.error);
        EXPECT_EQ(driver.Link().State(), uint32_t(vx418com::Initialized)) << "a refusal changes nothing";
    }
    ASIOCallbacks none{};
    ASIOBufferInfo one{ASIOTrue, 0, {}};
    EXPECT_EQ(driver.asio->createBuffers(&one, 1, long(kHalf), &none), ASE_InvalidParameter)
        << "callbacks without either switch function";
}

TEST_F(Asio, CallSequenceAndStateRefusals)
{
    EXPECT_EQ(driver.asio->stop(), ASE_InvalidMode);
    EXPECT_EQ(driver.ErrorMessage(),
              "Misplaced call sequence: stop() must be called after start(); state is not 'MediaRunning'");
    EXPECT_EQ(driver.asio->start(), ASE_InvalidMode);
    std::vector<ASIOBufferInfo> infos = {{ASIOTrue, 2, {}}, {ASIOFalse, 1, {}}};
    ASSERT_EQ(Create(infos), ASE_OK);
    EXPECT_EQ(driver.ErrorMessage(), "") << "success clears the last error";
    EXPECT_EQ(Create(infos), ASE_InvalidMode) << "buffers exist already";
    EXPECT_EQ(driver.asio->init(nullptr), ASIOFalse);
    ASSERT_NE(infos[0].buffers[0], nullptr);
    EXPECT_NE(infos[0].buffers[0], infos[0].buffers[1]);
    EXPECT_NE(infos[1].buffers[0], nullptr);

    struct InfoCase
    {
        bool input;
        long channel;
        ASIOError result;
        ASIOBool active;
        const char* name;
    };
    const InfoCase infoCases[] = {
        {true, 2, ASE_OK, ASIOTrue, "REC#2"},   {true, 3, ASE_OK, ASIOFalse, "REC#3"},
        {false, 1, ASE_OK, ASIOTrue, "PLY#1"},  {false, 0, ASE_OK, ASIOFalse, "PLY#0"},
        {true, 4, ASE_InvalidParameter, 0, ""}, {false, 2, ASE_InvalidParameter, 0, ""},
        {true, -1, ASE_InvalidParameter, 0, ""},
    };
    for (const InfoCase& c : infoCases) {
        SCOPED_TRACE(std::string(c.input ? "in " : "out ") + std::to_string(c.channel));
        ASIOChannelInfo info{};
        info.channel = c.channel;
        info.isInput = c.input ? ASIOTrue : ASIOFalse;
        ASSERT_EQ(driver.asio->getChannelInfo(&info), c.result);
        if (c.result != ASE_OK)
            continue;
        EXPECT_EQ(info.isActive, c.active);
        EXPECT_EQ(info.type, ASIOSTFloat32LSB);
        EXPECT_STREQ(info.name, c.name);
    }

    EXPECT_EQ(driver.asio->stop(), ASE_InvalidMode) << "not started";

    // Before the first start every switch since the attach counts (one, made by the fixture).
    ASIOSamples pos{};
    ASIOTimeStamp stamp{};
    ASSERT_EQ(driver.asio->getSamplePosition(&pos, &stamp), ASE_OK);
    EXPECT_EQ(HostValue(pos), int64_t(kHalf));
    EXPECT_GE(HostValue(stamp), switchedAt - 1000000) << "the system time at which the switch was seen";
    EXPECT_LE(HostValue(stamp), SystemNs() + 1000000);

    EXPECT_EQ(driver.asio->start(), ASE_OK);
    EXPECT_EQ(driver.asio->start(), ASE_InvalidMode);
    EXPECT_EQ(driver.asio->stop(), ASE_OK);
    EXPECT_EQ(driver.asio->start(), ASE_OK);
    EXPECT_EQ(driver.asio->disposeBuffers(), ASE_OK) << "stops first";
    EXPECT_EQ(driver.Link().State(), uint32_t(vx418com::Initialized));
    ASIOChannelInfo info{};
    info.channel = 2;
    info.isInput = ASIOTrue;
    ASSERT_EQ(driver.asio->getChannelInfo(&info), ASE_OK);
    EXPECT_EQ(info.isActive, ASIOFalse) << "disposed channels are not active";
    EXPECT_EQ(driver.asio->disposeBuffers(), ASE_OK) << "disposing twice still succeeds";
}

TEST_F(Asio, AnswersWithoutService)
{
    char name[32];
    driver.asio->getDriverName(name);
    EXPECT_STREQ(name, "Zarvek ASIO Sound Card");
    EXPECT_EQ(driver.asio->getDriverVersion(), 1);
    ASIOClockSource clocks[2]{};
    long count = 0;
    EXPECT_EQ(driver.asio->getClockSources(clocks, &count), ASE_OK);
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(clocks[0].name, "built-in");
    EXPECT_EQ(clocks[0].associatedChannel, -1);
    EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
    EXPECT_EQ(driver.asio->setClockSource(0), ASE_OK);
    EXPECT_EQ(driver.asio->setClockSource(1), ASE_NotPresent);
    EXPECT_EQ(driver.asio->controlPanel(), ASE_NotPresent);
    EXPECT_EQ(driver.asio->outputReady(), ASE_NotPresent);
    // The card routes no input to any output: input monitoring is neither offered nor accepted,
    // so that a host keeps its own.
    const struct
    {
        long selector;
        ASIOError result;
    } futures[] = {{0, ASE_NotPresent},  {1, ASE_SUCCESS},    {2, ASE_SUCCESS},    {3, ASE_NotPresent},
                   {4, ASE_NotPresent},  {5, ASE_NotPresent}, {8, ASE_NotPresent}, {9, ASE_NotPresent},
                   {10, ASE_SUCCESS},    {11, ASE_SUCCESS},   {12, ASE_NotPresent}, {-3, ASE_NotPresent}};
    for (const auto& f : futures)
        EXPECT_EQ(driver.asio->future(f.selector, nullptr), f.result) << "selector " << f.selector;
}

TEST_F(Asio, PeriodsFollowSwitchesWithMixedOutputsAndRecordedInputs)
{
    std::vector<ASIOBufferInfo> infos = {{ASIOTrue, 0, {}}, {ASIOTrue, 3, {}}, {ASIOFalse, 1, {}}};
    ASSERT_EQ(Create(infos), ASE_OK);
    const uint32_t inChannels[2] = {0, 3};
    std::atomic<int> inputsChecked{0}, inputsWrong{0};
    host.onPeriod = [&](long h) {
        const long n = host.switchNo;
        // Input half h is the one the service filled since the switch before: this period's.
        for (int k = 0; k < 2; ++k) {
            const float* in = static_cast<const float*>(infos[k].buffers[h]);
            if (in[0] != 0 || in[kHalf - 1] != 0) {
                for (uint32_t i = 0; i < kHalf; ++i)
                    if (in[i] != RecordValue(n, inChannels[k], i)) {
                        ++inputsWrong;
                        break;
                    }
                ++inputsChecked;
            }
        }
        float* out = static_cast<float*>(infos[2].buffers[h]);
        for (uint32_t i = 0; i < kHalf; ++i) {
            if (out[i] != 0)
                ++inputsWrong;  // the driver clears the output before each period
            out[i] = OutputValue(n, 1, i);
        }
    };
    ASSERT_EQ(driver.asio->start(), ASE_OK);
    std::vector<long> periodSwitches;
    int outputsChecked = 0;
    for (long n = 0; n < 10; ++n) {
        // The service's current half: it reads the playback that the host made two switches ago
        // and fills the record half that the drivers get at the next switch.
        const unsigned c = service.Current();
        const long next = long(service.Area().GetSwitchCount()) + 1;
        for (const Period& p : host.Periods()) {
            if (p.switchNo == next - 2) {
                for (uint32_t i = 0; i < kHalf; ++i)
                    ASSERT_EQ(service.Playback(c, 1)[i], OutputValue(p.switchNo, 1, i)) << "sample " << i;
                EXPECT_EQ(service.Playback(c, 0)[0], 0.0f) << "an output channel not created stays silent";
                ++outputsChecked;
            }
        }
        for (uint32_t ch = 0; ch < 4; ++ch)
            for (uint32_t i = 0; i < kHalf; ++i)
                service.Record(c, ch)[i] = RecordValue(next, ch, i);
        SwitchAndFollow();
        // The period's output is in the area before the service switches again.
        if (driver.Link().State() == vx418com::MediaRunning && host.periods > 0)
            WaitUntil([&] { return service.Playback(c, 1)[0] == OutputValue(next, 1, 0); }, 2000);
    }
    const auto periods = host.Periods();
    ASSERT_GE(periods.size(), 7u);
    EXPECT_EQ(periods.front().half, 0) << "the first period is half 0";
    for (size_t i = 1; i < periods.size(); ++i) {
        EXPECT_EQ(periods[i].half, 1 - periods[i - 1].half);
        EXPECT_EQ(periods[i].switchNo, periods[i - 1].switchNo + 1) << "one period per switch";
    }
    EXPECT_GE(outputsChecked, 5);
    EXPECT_GE(inputsChecked, 10);
    EXPECT_EQ(inputsWrong, 0);

    ASIOSamples pos{};
    ASIOTimeStamp stamp{};
    EXPECT_EQ(driver.asio->getSamplePosition(&pos, &stamp), ASE_OK);
    EXPECT_EQ(HostValue(pos), int64_t(periods.size() - 1) * kHalf) << "samples since the first period";
    EXPECT_EQ(pos.hi, 0u);
    int64_t samples = 0, ns = 0;
    driver.Link().SamplePosition(samples, ns);
    EXPECT_EQ(HostValue(stamp), ns);

    EXPECT_EQ(driver.asio->stop(), ASE_OK);
    const int before = host.periods;
    SwitchAndFollow();
    SwitchAndFollow();
    EXPECT_EQ(host.periods, before) << "no period after stop";
}

// Recorded audio that waits longer in the service (a unit's sender was held up on a busy
// machine) is a longer input latency: the host reads it from getLatencies and is told of each
// change, if it takes the notice; the output latency stays.
TEST_F(Asio, ALongerRecordDelayIsALongerInputLatencyAndTheHostIsTold)
{
    std::vector<ASIOBufferInfo> infos = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};
    ASSERT_EQ(Create(infos), ASE_OK);
    std::atomic<int> notices{0}, asked{0};
    host.onMessage = [&](long selector) {
        if (selector == kAsioLatenciesChanged)
            ++notices;
        if (selector == kAsioSelectorSupported)
            ++asked;
    };
    long in = 0, out = 0;
    ASSERT_EQ(driver.asio->getLatencies(&in, &out), ASE_OK);
    // Input: the host's half and the half the service keeps at least; output a block more.
    const long base = in;
    EXPECT_EQ(base, long(2 * kHalf));
    EXPECT_EQ(out, base + long(kHalf / 5));
    ASSERT_EQ(driver.asio->start(), ASE_OK);
    struct Step
    {
        uint32_t delay;
        int notices;  // in all, after the switch
    } steps[] = {{0, 0}, {576, 1}, {576, 1}, {2112, 2}, {0, 3}, {0, 3},
                 // beyond what the area allows: read as none, so no change
                 {AsioSharedBuffer::kMaxRecordDelayHalves * kHalf + 1, 3}};
    for (const Step& s : steps) {
        service.Area().SetRecordDelay(s.delay);
        SwitchAndFollow();
        ASSERT_TRUE(WaitUntil([&] { return notices >= s.notices; }, 2000));
        const uint32_t read = s.delay > AsioSharedBuffer::kMaxRecordDelayHalves * kHalf ? 0 : s.delay;
        ASSERT_EQ(driver.asio->getLatencies(&in, &out), ASE_OK);
        EXPECT_EQ(in, base + long(read)) << s.delay;
        EXPECT_EQ(out, base + long(kHalf / 5)) << s.delay;
        EXPECT_EQ(notices, s.notices) << s.delay;
    }
    // A host that does not take the notice reads the latency anew when it likes.
    host.takesLatencies = 0;
    service.Area().SetRecordDelay(960);
    SwitchAndFollow();
    ASSERT_TRUE(WaitUntil([&] { return asked >= 4; }, 2000));
    ASSERT_EQ(driver.asio->getLatencies(&in, &out), ASE_OK);
    EXPECT_EQ(in, base + 960);
    EXPECT_EQ(notices, 3);
    EXPECT_EQ(driver.asio->stop(), ASE_OK);
}

TEST_F(Asio, TimeInfoCarriesThePositionOfEachPeriod)
{
    host.timeInfo = 1;
    std::vector<ASIOBufferInfo> infos = {{ASIOFalse, 0, {}}};
    ASSERT_EQ(Create(infos, true), ASE_OK);
    EXPECT_EQ(driver.asio->future(kAsioEnableTimeCodeRead, nullptr), ASE_SUCCESS);
    ASSERT_EQ(driver.asio->start(), ASE_OK);
    // Each period's stamp is the system time at which its switch was seen: after the switch was
    // made, before the callback ran. Periods some way apart on the clock show a stamp computed from
    // the position instead.
    std::vector<std::pair<int64_t, int64_t>> windows;  // per switch: before it, after its callback began
    for (int n = 0; n < 8; ++n) {
        SwitchAndFollow();
        windows.push_back({switchedAt, SystemNs()});
        if (n == 4)
            ::Sleep(3 * kPeriodMs);  // a service late by a few periods
    }
    ASSERT_GE(host.times.size(), 4u);
    const size_t first = windows.size() - host.times.size();
    for (size_t i = 0; i < host.times.size(); ++i) {
        const int64_t position = HostValue(host.times[i].timeInfo.samplePosition);
        EXPECT_EQ(position, int64_t(i) * kHalf);
        EXPECT_EQ(HostValue(host.times[i].timeCode.timeCodeSamples), position);
        const int64_t stamp = HostValue(host.times[i].timeInfo.systemTime);
        EXPECT_GE(stamp, windows[first + i].first - 1000000) << "period " << i;
        EXPECT_LE(stamp, windows[first + i].second + 1000000) << "period " << i;
        EXPECT_EQ(host.times[i].timeInfo.sampleRate, 50000.0);
        EXPECT_EQ(host.times[i].timeInfo.flags, unsigned(kSystemTimeValid | kSamplePositionValid | kSampleRateValid));
        EXPECT_EQ(host.times[i].timeCode.flags, unsigned(kTcValid | kTcRunning));
    }
}

// A service that catches up after it was held up switches several halves back to back: those the
// driver passes over count in the host's position, so that what follows keeps its place in the
// stream (a half lost from the count would place everything after it a half early). A service held
// up for longer passes the halves of its hold-up over all at once, and may do so only after the
// first switch that followed it: they count as well, as far as the hold-up's time allows.
TEST_F(Asio, HalvesSwitchedBackToBackCountInThePosition)
{
    struct Case
    {
        const char* what;
        int heldUpPeriods;  // silence before the halves come (0: none)
        bool firstAlone;    // one switch followed on its own first
        int atOnce;         // halves switched back to back
    };
    const Case cases[] = {
        {"three at once, right after the last", 0, false, 3},
        {"a hold-up's halves at once", 15, false, 15},
        {"a hold-up's halves at once after a first late switch", 15, true, 15},
    };
    host.timeInfo = 1;
    std::vector<ASIOBufferInfo> infos = {{ASIOFalse, 0, {}}};
    ASSERT_EQ(Create(infos, true), ASE_OK);
    ASSERT_EQ(driver.asio->start(), ASE_OK);
    for (int n = 0; n < 4; ++n)
        SwitchAndFollow();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GE(host.times.size(), 2u);
        const int64_t before = HostValue(host.times.back().timeInfo.samplePosition);
        const size_t callbacks = host.times.size();
        ::Sleep(DWORD(c.heldUpPeriods * kPeriodMs));
        if (c.firstAlone)
            SwitchAndFollow();
        for (int n = 0; n < c.atOnce; ++n)
            service.Switch();
        ::Sleep(kPeriodMs + 5);
        SwitchAndFollow();  // one in its time
        ASSERT_GT(host.times.size(), callbacks);
        EXPECT_EQ(HostValue(host.times.back().timeInfo.samplePosition),
                  before + (c.atOnce + 1 + (c.firstAlone ? 1 : 0)) * int64_t(kHalf));
    }
}

TEST_F(Asio, FailingHostCallbackIsLoggedOncePerRunAndMixStillRuns)
{
    LogCatcher log;
    std::vector<ASIOBufferInfo> infos = {{ASIOFalse, 0, {}}};
    ASSERT_EQ(Create(infos), ASE_OK);
    host.onPeriod = [&](long h) { static_cast<float*>(infos[0].buffers[h])[5] = 0.75f; };
    host.throwing = true;
    ASSERT_EQ(driver.asio->start(), ASE_OK);
    for (int n = 0; n < 5; ++n)
        SwitchAndFollow();
    ASSERT_GE(host.periods, 3);
    service.Switch();  // the last mixed half becomes current
    EXPECT_EQ(service.Playback(service.Current(), 0)[5], 0.75f) << "the mix runs after a failing callback";
    host.throwing = false;
    SwitchAndFollow();
    host.throwing = true;
    SwitchAndFollow();
    SwitchAndFollow();
    log.Settle();
    EXPECT_EQ(log.Count(L"~~~ Exception within application bufferswitch callback ~~~"), 2u)
        << "one line per run of failing callbacks";
    EXPECT_TRUE(driver.Object().IsServiceAccessed());
}

TEST_F(Asio, LevelMetersReadPeaks)
{
    std::vector<ASIOBufferInfo> infos = {{ASIOTrue, 1, {}}, {ASIOTrue, 2, {}}, {ASIOFalse, 0, {}}};
    ASSERT_EQ(Create(infos), ASE_OK);
    float levels[2] = {1, 1};
    EXPECT_FALSE(driver.control->GetInputLevels(levels)) << "meters off";
    EXPECT_EQ(levels[0], 1.0f) << "untouched while off";
    driver.control->EnableInputMeters(true);
    driver.control->EnableOutputMeters(true);
    EXPECT_TRUE(driver.control->IsInputMetersEnabled());
    std::atomic<float> outLevel{0.25f};
    host.onPeriod = [&](long h) { static_cast<float*>(infos[2].buffers[h])[7] = -outLevel.load(); };
    ASSERT_EQ(driver.asio->start(), ASE_OK);
    // Record channel 1 carries 0.5 in one half; channel 2 stays silent.
    for (int n = 0; n < 4; ++n) {
        const unsigned c = service.Current();
        service.Record(c, 1)[10] = n == 2 ? -0.5f : 0.0f;
        SwitchAndFollow();
    }
    ASSERT_GE(host.periods, 2);
    ASSERT_TRUE(driver.control->GetInputLevels(levels));
    EXPECT_NEAR(levels[0], -6.0206f, 0.001f) << "held peak of 0.5";
    EXPECT_EQ(levels[1], -100.0f) << "silence";
    // The next read without a new period gives the latest period's peak.
    ASSERT_TRUE(driver.control->GetInputLevels(levels));
    const float latest = levels[0];
    EXPECT_TRUE(latest == -100.0f || std::fabs(latest + 6.0206f) < 0.001f);
    float out = 0;
    ASSERT_TRUE(driver.control->GetOutputLevels(&out));
    EXPECT_NEAR(out, -12.0412f, 0.001f) << "output of 0.25";

    // Enabling again keeps the held peaks; disabling and enabling clears them.
    outLevel = 0.0f;
    SwitchAndFollow();
    driver.control->EnableOutputMeters(true);
    ASSERT_TRUE(driver.control->GetOutputLevels(&out));
    EXPECT_NEAR(out, -12.0412f, 0.001f);
    SwitchAndFollow();
    driver.control->EnableOutputMeters(false);
    EXPECT_FALSE(driver.control->GetOutputLevels(&out));
    driver.control->EnableOutputMeters(true);
    ASSERT_TRUE(driver.control->GetOutputLevels(&out));
    EXPECT_EQ(out, -100.0f);
}

TEST(AsioPeak, PeakLevelTable)
{
    const float a[] = {0.1f, -0.7f, 0.3f};
    const float b[] = {0.0f};
    EXPECT_EQ(vx418com::ServiceLink::PeakLevel(a, 3), 0.7f);
    EXPECT_EQ(vx418com::ServiceLink::PeakLevel(b, 1), 0.0f);
    EXPECT_EQ(vx418com::ServiceLink::PeakLevel(a, 0), 0.0f);
}

// Two drivers attached to one service, as two host processes have them.
class AsioTwoHosts : public ::testing::Test
{
protected:
    AsioTwoHosts() : names(UniqueNames("two")), service(names, RealTime()), first(names), second(names) {}
    void SetUp() override
    {
        ASSERT_TRUE(service.created);
        ASSERT_TRUE(first.WaitAccessed() && second.WaitAccessed());
    }
    // Both drivers streaming: the first with channels a, the second with b.
    void StartBoth(std::vector<ASIOBufferInfo>& a, std::vector<ASIOBufferInfo>& b, ASIOCallbacks& cb)
    {
        for (auto [d, infos] : {std::pair{&first, &a}, std::pair{&second, &b}}) {
            ASSERT_EQ(d->asio->init(nullptr), ASIOTrue);
            ASSERT_EQ(d->asio->createBuffers(infos->data(), long(infos->size()), long(kHalf), &cb), ASE_OK);
            ASSERT_EQ(d->asio->start(), ASE_OK);
        }
    }
    vx418com::ServiceObjectNames names;
    Service service;
    Driver first, second;
};

TEST_F(AsioTwoHosts, OutputsOfTwoDriversAreAdded)
{
    service.Switch();
    ASSERT_TRUE(WaitUntil([&] {
        return first.Link().LastSwitchCount() == 1 && second.Link().LastSwitchCount() == 1;
    }));
    FakeHost host;  // both drivers call the same host functions
    std::vector<ASIOBufferInfo> a = {{ASIOFalse, 1, {}}}, b = {{ASIOFalse, 1, {}}};
    host.onPeriod = [&](long h) {
        static_cast<float*>(a[0].buffers[h])[0] = 0.125f;
        static_cast<float*>(b[0].buffers[h])[0] = 0.25f;
    };
    ASIOCallbacks cb = host.Callbacks(false);
    ASSERT_NO_FATAL_FAILURE(StartBoth(a, b, cb));
    // The service goes on switching while the test waits: a pause as long as the drivers' dead
    // timeout (2 s) would rightly cost a re-attach and a reset request.
    const auto switchAndWait = [&] {
        const int before = host.periods;
        service.Switch();
        WaitUntil([&] { return host.periods >= before + 2; }, 400);
    };
    for (int n = 0; n < 20 && host.periods < 4; ++n)
        switchAndWait();
    ASSERT_GE(host.periods, 4) << "reset requests: " << host.resets << ", switches followed: "
                               << first.Link().LastSwitchCount() << " and " << second.Link().LastSwitchCount();
    EXPECT_EQ(host.resets, 0);
    // Each host runs with the area unlocked: both outputs are in once both periods have ended. On a
    // loaded machine one period's output may miss its half and be dropped as late; a later half
    // then shows the sum.
    bool added = false;
    for (int round = 0; round < 20 && !added; ++round) {
        const unsigned drivers = service.Current() ^ 1u;
        added = WaitUntil([&] { return service.Playback(drivers, 1)[0] == 0.375f; }, 400);
        if (!added)
            switchAndWait();
    }
    ASSERT_TRUE(added);
    service.Switch();
    EXPECT_EQ(service.Playback(service.Current(), 1)[0], 0.375f);
}

TEST_F(Asio, ExceptionsOfTheHostStopAtTheDriver)
{
    std::vector<ASIOBufferInfo> infos = {{ASIOFalse, 0, {}}};
    host.throwingMessage = true;
    EXPECT_EQ(Create(infos), ASE_InvalidParameter) << "the method's error result, not an exception";
    EXPECT_EQ(driver.Link().State(), uint32_t(vx418com::Initialized));
    host.throwingMessage = false;
    ASSERT_EQ(Create(infos), ASE_OK);
}

TEST_F(Asio, DisposingFromInsideTheCallbackEndsThePeriod)
{
    std::vector<ASIOBufferInfo> infos = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};
    ASSERT_EQ(Create(infos), ASE_OK);
    std::atomic<int> disposed{0};
    host.onPeriod = [&](long h) {
        static_cast<float*>(infos[1].buffers[h])[0] = 0.5f;
        if (disposed++ == 1)
            driver.asio->disposeBuffers();
    };
    ASSERT_EQ(driver.asio->start(), ASE_OK);
    for (int n = 0; n < 5 && driver.Link().State() != vx418com::Initialized; ++n)
        SwitchAndFollow();
    ASSERT_EQ(driver.Link().State(), uint32_t(vx418com::Initialized));
    // The disposing callback counts its period only after it has disposed.
    ASSERT_TRUE(WaitUntil([&] { return host.periods == disposed; }));
    const int periods = host.periods;
    SwitchAndFollow();
    SwitchAndFollow();
    EXPECT_EQ(host.periods, periods);
    EXPECT_TRUE(driver.Object().IsServiceAccessed());
}

// A host that lets go of the driver while it streams (no stop, no disposeBuffers) while the
// service keeps switching: the periods that the pumping thread still sees during the release
// must neither reach the host nor touch the half-destroyed object.
TEST(AsioRelease, ReleasingWhileStreamingEndsThePeriodsCleanly)
{
    const auto names = UniqueNames("rel");
    Service service(names, RealTime());
    ASSERT_TRUE(service.created);
    std::atomic<bool> stopSwitching{false};
    std::thread switcher([&] {
        for (int n = 0; n < 60000 && !stopSwitching; ++n) {
            service.Switch();
            ::Sleep(1);
        }
    });
    for (int round = 0; round < 3; ++round) {
        FakeHost host;
        host.timeInfo = 1;
        auto driver = std::make_unique<Driver>(names);
        ASSERT_TRUE(driver->WaitAccessed());
        ASSERT_EQ(driver->asio->init(nullptr), ASIOTrue);
        std::vector<ASIOBufferInfo> infos = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};
        ASIOCallbacks cb = host.Callbacks(true);
        ASSERT_EQ(driver->asio->createBuffers(infos.data(), 2, long(kHalf), &cb), ASE_OK);
        ASSERT_EQ(driver->asio->start(), ASE_OK);
        ASSERT_TRUE(WaitUntil([&] { return host.periods >= 3; }));
        driver.reset();
        const int periods = host.periods;
        const uint64_t seen = service.Area().GetSwitchCount();
        ASSERT_TRUE(WaitUntil([&] { return service.Area().GetSwitchCount() >= seen + 3; }));
        EXPECT_EQ(host.periods, periods) << "no callback after the release returned";
    }
    stopSwitching = true;
    switcher.join();
}

// Hosts hand getErrorMessage the 124-byte field of their driver-info record; the field after it
// is theirs too. Every message, however long, ends inside the field at a whole UTF-8 character.
TEST_F(Asio, ErrorMessageStaysInsideTheHostsField)
{
    const std::string a120(120, 'a');
    struct Case
    {
        const char* what;
        std::wstring text;  // empty: the longest message a host can bring about
        std::string expected;
    };
    const Case cases[] = {
        {"longest of the driver's own", L"",
         "Misplaced call sequence: init() must be called after ASIO object creation; state is not 'Loaded'"},
        {"200 characters", std::wstring(200, L'a'), std::string(123, 'a')},
        {"124 bytes", std::wstring(124, L'b'), std::string(123, 'b')},
        {"127 bytes", std::wstring(127, L'c'), std::string(123, 'c')},
        {"123 bytes fit whole", std::wstring(123, L'd'), std::string(123, 'd')},
        {"two-byte character across the end", std::wstring(122, L'a') + L"\u00FCz", std::string(122, 'a')},
        {"three-byte character across the end", std::wstring(121, L'a') + L"\u20AC", std::string(121, 'a')},
        {"three-byte character ending at the last byte", std::wstring(120, L'a') + L"\u20ACz",
         a120 + "\xE2\x82\xAC"},
        {"four-byte character across the end", std::wstring(120, L'a') + L"\U0001F600", a120},
    };
    std::vector<ASIOBufferInfo> infos = {{ASIOTrue, 0, {}}};
    ASSERT_EQ(Create(infos), ASE_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.text.empty())
            EXPECT_EQ(driver.asio->init(nullptr), ASIOFalse) << "init after createBuffers is refused";
        else
            driver.Link().SetLastError(c.text);
        unsigned char field[200];
        std::memset(field, 0xA5, sizeof field);
        driver.asio->getErrorMessage(reinterpret_cast<char*>(field));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(field)), c.expected);
        int touched = 0;
        for (size_t i = 124; i < sizeof field; ++i)
            touched += field[i] != 0xA5;
        EXPECT_EQ(touched, 0) << "bytes beyond the host's field were written";
    }
}

// A host may let go of the driver from inside one of the driver's own callbacks: from its buffer
// switch (pumping thread) or from its answer to a reset request (exchange thread). The release
// must not wait for the thread it runs on: it returns at once, the thread ends by itself, and the
// object is destroyed after it, with no callback reaching the host any more.
TEST(AsioReleaseInCallback, ReturnsAtOnceAndTheObjectEndsAfterTheThread)
{
    enum Where { InBufferSwitch, InResetRequest };
    const struct
    {
        const char* what;
        Where where;
    } cases[] = {{"bufferSwitch", InBufferSwitch}, {"asioMessage(kAsioResetRequest)", InResetRequest}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCatcher log;
        const auto names = UniqueNames("cbrel");
        Service service(names, RealTime());
        ASSERT_TRUE(service.created);
        const LONG objectsBefore = CBaseObject::ObjectCount();
        FakeHost host;
        auto driver = std::make_unique<Driver>(names);
        ASSERT_TRUE(driver->WaitAccessed());
        service.Switch();
        ASSERT_TRUE(WaitUntil([&] { return driver->Link().LastSwitchCount() == 1; }));
        ASSERT_EQ(driver->asio->init(nullptr), ASIOTrue);
        std::vector<ASIOBufferInfo> infos = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};
        ASIOCallbacks cb = host.Callbacks(false);
        ASSERT_EQ(driver->asio->createBuffers(infos.data(), 2, long(kHalf), &cb), ASE_OK);
        ASSERT_EQ(driver->asio->start(), ASE_OK);

        std::atomic<bool> released{false}, returned{false};
        std::atomic<int64_t> releaseTicks{0};
        auto release = [&] {
            if (released.exchange(true))
                return;
            const uint64_t begin = os::QpcNow();
            driver->ReleaseAll();
            releaseTicks = int64_t(os::QpcNow() - begin);
            returned = true;
        };
        if (c.where == InBufferSwitch)
            host.onPeriod = [&](long) { release(); };
        else
            host.onMessage = [&](long selector) {
                if (selector == kAsioResetRequest)
                    release();
            };
        if (c.where == InResetRequest)
            service.refuseKeepAlive = true;  // the driver asks its host for a reset
        for (int n = 0; n < 50 && !released; ++n) {
            if (c.where == InBufferSwitch)
                service.Switch();
            ::Sleep(20);
        }
        ASSERT_TRUE(released) << "the callback never came";
        // Hang guard only: the release returns within milliseconds when it works.
        const bool inTime = WaitUntil([&] { return returned.load(); }, 10000);
        EXPECT_TRUE(inTime) << "the release inside the callback never returned";
        if (!inTime)
            continue;  // its threads stay stuck: the next case runs on objects of its own
        const double ms = double(releaseTicks) * 1000.0 / double(os::QpcFrequency());
        std::printf("[ measure  ] release inside %s returned after %.2f ms\n", c.what, ms);
        EXPECT_LT(ms, 2000.0);

        EXPECT_TRUE(WaitUntil([&] { return CBaseObject::ObjectCount() == objectsBefore; }, 10000))
            << "the object is destroyed once its thread has ended";
        EXPECT_TRUE(log.WaitFor(L"!!! Object 'ZarvekAsioDriver' has been destroyed"));
        const int periods = host.periods, resets = host.resets;
        for (int n = 0; n < 3; ++n) {
            service.Switch();
            ::Sleep(10);
        }
        EXPECT_EQ(host.periods, periods) << "no callback after the release";
        EXPECT_EQ(host.resets, resets);
    }
}

// A host that stops and starts again must never record what the card heard before the start: not
// the inputs of its last periods before the stop, nor a half the service began before the start.
TEST_F(Asio, NoCallbackAfterAStartCarriesAudioFromBeforeIt)
{
    std::vector<ASIOBufferInfo> infos = {{ASIOTrue, 0, {}}};
    ASSERT_EQ(Create(infos), ASE_OK);
    std::atomic<bool> afterStart{false};
    std::atomic<int> stale{0}, checked{0};
    host.onPeriod = [&](long h) {
        if (!afterStart)
            return;
        const float* in = static_cast<const float*>(infos[0].buffers[h]);
        for (uint32_t i = 0; i < kHalf; ++i)
            if (in[i] == 0.25f) {
                ++stale;
                break;
            }
        ++checked;
    };
    auto fill = [&](float v) {
        for (uint32_t i = 0; i < kHalf; ++i)
            service.Record(service.Current(), 0)[i] = v;
    };
    ASSERT_EQ(driver.asio->start(), ASE_OK);
    for (int n = 0; n < 4; ++n) {
        fill(0.25f);  // before the stop
        SwitchAndFollow();
    }
    ASSERT_EQ(driver.asio->stop(), ASE_OK);
    fill(0.25f);  // a half the service began before the start
    SwitchAndFollow();
    fill(0.25f);
    afterStart = true;
    ASSERT_EQ(driver.asio->start(), ASE_OK);
    for (int n = 0; n < 6; ++n) {
        SwitchAndFollow();
        fill(0.5f);
    }
    EXPECT_GE(checked, 2);
    EXPECT_EQ(stale, 0) << "callbacks after the start that carried audio from before it";
}

// Two hosts on one card, one of them hung in its callback (a plug-in deadlock, a debugger): the
// other keeps its periods and is never asked to reset.
TEST_F(AsioTwoHosts, AHungHostCostsOnlyItsOwnPeriods)
{
    Driver& hung = first;
    Driver& other = second;
    FakeHost host;  // both drivers call the same host functions; each on its own pumping thread
    std::mutex threadsMutex;
    DWORD hungThread = 0;
    std::atomic<bool> release{false};
    std::atomic<int> otherPeriods{0};
    std::vector<ASIOBufferInfo> a = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}}, b = a;
    host.onPeriod = [&](long) {
        bool hangHere = false;
        {
            std::lock_guard<std::mutex> lock(threadsMutex);
            if (hungThread == 0)
                hungThread = ::GetCurrentThreadId();
            hangHere = hungThread == ::GetCurrentThreadId();
        }
        if (!hangHere) {
            ++otherPeriods;
            return;
        }
        for (int i = 0; i < 20000 && !release; ++i)
            ::Sleep(1);
    };
    ASIOCallbacks cb = host.Callbacks(false);
    ASSERT_NO_FATAL_FAILURE(StartBoth(a, b, cb));
    int switches = 0;
    const uint64_t end = os::QpcDeadlineMs(1500);
    while (os::QpcNow() < end) {
        if (service.TrySwitch(200))
            ++switches;
        ::Sleep(kPeriodMs);
    }
    const int periods = otherPeriods, resets = host.resets;
    release = true;
    std::printf("[ measure  ] beside a hung host: %d periods of %d switches, %d reset requests\n", periods, switches,
                resets);
    EXPECT_GE(switches, 20) << "the service could not switch";
    EXPECT_GE(periods, switches / 2) << "the other host lost its periods";
    EXPECT_EQ(resets, 0);
    for (Driver* d : {&hung, &other})
        d->asio->stop();
}

// A service that misses switches for a while (a busy machine) but answers is alive: the host is not
// asked to reset, and its periods go on when the switches do.
TEST_F(Asio, AServiceThatStallsButAnswersIsNoReasonToReset)
{
    std::vector<ASIOBufferInfo> infos = {{ASIOFalse, 0, {}}};
    ASSERT_EQ(Create(infos), ASE_OK);
    ASSERT_EQ(driver.asio->start(), ASE_OK);
    for (int n = 0; n < 3; ++n)
        SwitchAndFollow();
    ::Sleep(30 * kPeriodMs);
    EXPECT_EQ(host.resets, 0) << "reset requested while the service answered";
    EXPECT_TRUE(driver.Object().IsServiceAccessed());
    const int before = host.periods;
    for (int n = 0; n < 3; ++n)
        SwitchAndFollow();
    EXPECT_GT(host.periods, before);
    EXPECT_EQ(host.resets, 0);
}

// Another process writing over the area's header makes the switch count change at every look: the
// host still gets no more than one callback per half-buffer period.
TEST_F(Asio, AHeaderWrittenOverGivesAtMostOneCallbackPerPeriod)
{
    std::vector<ASIOBufferInfo> infos = {{ASIOTrue, 0, {}}};
    ASSERT_EQ(Create(infos), ASE_OK);
    ASSERT_EQ(driver.asio->start(), ASE_OK);
    SwitchAndFollow();
    SwitchAndFollow();
    // The header lies just before record half 0 (the area's fixed layout).
    uint8_t* header = reinterpret_cast<uint8_t*>(service.Area().GetRecordHalf(0)) - AsioSharedBuffer::HeaderBytes;
    const int before = host.periods;
    const uint64_t begin = os::QpcNow();
    for (uint32_t n = 1; n <= 400; ++n) {
        const uint64_t count = 1000 + n;
        const uint32_t half = n & 1;
        std::memcpy(header + offsetof(AsioBufferHeader, SwitchCount), &count, 8);
        std::memcpy(header + offsetof(AsioBufferHeader, CurrentHalf), &half, 4);
        ::Sleep(1);
    }
    const double ms = double(os::QpcNow() - begin) * 1000.0 / double(os::QpcFrequency());
    const int periods = host.periods - before;
    std::printf("[ measure  ] header written over for %.0f ms: %d callbacks\n", ms, periods);
    // The driver lets a unit's clock run a little ahead of the PC's (under 2%).
    EXPECT_LE(periods, int(ms * 1.02 / kPeriodMs) + 3);
}

// A host that keeps streaming while the service stops and starts again: positions never go back
// and stamps stay on the system clock; a service back at another rate is a reset, not periods.
TEST(AsioServiceRestart, PositionsGoOnAndAnotherRateIsAReset)
{
    LogCatcher log;
    const auto names = UniqueNames("restart");
    FakeHost host;
    host.timeInfo = 1;
    auto service = std::make_unique<Service>(names, RealTime());
    Driver driver(names);
    ASSERT_TRUE(driver.WaitAccessed());
    ASSERT_EQ(driver.asio->init(nullptr), ASIOTrue);
    std::vector<ASIOBufferInfo> infos = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};
    ASIOCallbacks cb = host.Callbacks(true);
    ASSERT_EQ(driver.asio->createBuffers(infos.data(), 2, long(kHalf), &cb), ASE_OK);
    ASSERT_EQ(driver.asio->start(), ASE_OK);
    // With follow, the next switch comes only once the driver has seen this one: a loaded machine
    // may hold its thread up for longer than a period.
    auto stream = [&](int switches, bool follow) {
        for (int n = 0; n < switches; ++n) {
            service->Switch();
            if (follow)
                WaitUntil([&] { return driver.Link().LastSwitchCount() == service->Area().GetSwitchCount(); }, 2000);
            ::Sleep(kPeriodMs + 5);
        }
    };
    stream(6, true);
    ASSERT_TRUE(driver.Object().IsServiceAccessed());
    service.reset();
    ASSERT_TRUE(WaitUntil([&] { return !driver.Object().IsServiceAccessed(); }));
    service = std::make_unique<Service>(names, RealTime());
    ASSERT_TRUE(driver.WaitAccessed());
    stream(6, true);
    ASSERT_GE(host.times.size(), 6u);
    int64_t lastPosition = -1, lastStamp = 0;
    for (const ASIOTime& t : host.times) {
        const int64_t position = HostValue(t.timeInfo.samplePosition), stamp = HostValue(t.timeInfo.systemTime);
        EXPECT_GT(position, lastPosition) << "positions go back or wrap";
        EXPECT_GE(stamp, lastStamp);
        EXPECT_LE(stamp, SystemNs() + 1000000);
        EXPECT_GE(stamp, SystemNs() - 60 * 1000000000LL) << "a stamp far from the system time";
        lastPosition = position;
        lastStamp = stamp;
    }

    // Back at twice the rate: the host's buffers are for the old one.
    service.reset();
    ASSERT_TRUE(WaitUntil([&] { return !driver.Object().IsServiceAccessed(); }));
    const int resets = host.resets, periods = host.periods;  // the outage has asked for its reset
    Settings faster = RealTime();
    faster.sampleRate *= 2;
    service = std::make_unique<Service>(names, faster);
    ASSERT_TRUE(driver.WaitAccessed());
    stream(6, false);
    EXPECT_GT(host.resets, resets) << "the host is told the rate changed";
    EXPECT_EQ(host.periods, periods) << "periods at a rate the host did not ask for";
}

namespace {
// Waits until the driver has reached its service, inits it and reads its latencies: input, output.
std::pair<long, long> InitAndReadLatencies(Driver& driver)
{
    EXPECT_TRUE(driver.WaitAccessed());
    EXPECT_EQ(driver.asio->init(nullptr), ASIOTrue);
    long in = 0, out = 0;
    EXPECT_EQ(driver.asio->getLatencies(&in, &out), ASE_OK);
    return {in, out};
}
}  // namespace

// The input latency a host reads is what the service adds at that moment: right after init,
// before any switch was followed, and after an outage from which the service came back adding
// another figure, which a streaming host is told of.
TEST(AsioServiceRestart, TheLatencyIsTheServicesAtInitAndAfterAnOutage)
{
    const auto names = UniqueNames("latency");
    FakeHost host;
    std::atomic<int> notices{0};
    host.onMessage = [&](long selector) {
        if (selector == kAsioLatenciesChanged)
            ++notices;
    };
    const long base = long(2 * kHalf), outBase = long(2 * kHalf + kHalf / 5);
    auto service = std::make_unique<Service>(names, RealTime());
    service->Area().SetRecordDelay(1536);
    service->Switch();
    Driver driver(names);
    auto [in, out] = InitAndReadLatencies(driver);
    EXPECT_EQ(in, base + 1536) << "at init";
    EXPECT_EQ(out, outBase);
    std::vector<ASIOBufferInfo> infos = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};
    ASIOCallbacks cb = host.Callbacks(false);
    ASSERT_EQ(driver.asio->createBuffers(infos.data(), 2, long(kHalf), &cb), ASE_OK);
    ASSERT_EQ(driver.asio->start(), ASE_OK);
    auto stream = [&](int switches) {
        for (int n = 0; n < switches; ++n) {
            service->Switch();
            ::Sleep(kPeriodMs + 5);
        }
    };
    stream(4);
    EXPECT_EQ(notices, 0) << "nothing changed";

    service.reset();
    ASSERT_TRUE(WaitUntil([&] { return !driver.Object().IsServiceAccessed(); }));
    service = std::make_unique<Service>(names, RealTime());
    service->Area().SetRecordDelay(0);
    service->Switch();
    ASSERT_TRUE(driver.WaitAccessed());
    stream(4);
    EXPECT_TRUE(WaitUntil([&] { return notices >= 1; }, 2000)) << "the host was not told";
    ASSERT_EQ(driver.asio->getLatencies(&in, &out), ASE_OK);
    EXPECT_EQ(in, base);
    EXPECT_EQ(driver.asio->stop(), ASE_OK);
    EXPECT_EQ(driver.asio->disposeBuffers(), ASE_OK);
}

// A host's start and stop reach the service, which holds the latency a streaming host was told: the
// start tells it at once and takes the figure the service answers (the one the stream keeps, before
// any switch publishes it), the stop tells it within a keep-alive, and a service that came back
// while the host streamed is told again.
TEST(AsioStreamState, StartAndStopReachTheServiceAndTheStreamKeepsItsFigure)
{
    const auto names = UniqueNames("stream");
    FakeHost host;
    auto service = std::make_unique<Service>(names, RealTime());
    service->Area().SetRecordDelay(384);
    service->Switch();
    Driver driver(names);
    auto [in, out] = InitAndReadLatencies(driver);
    EXPECT_EQ(in, long(2 * kHalf + 384));
    std::vector<ASIOBufferInfo> infos = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};
    ASIOCallbacks cb = host.Callbacks(false);
    ASSERT_EQ(driver.asio->createBuffers(infos.data(), 2, long(kHalf), &cb), ASE_OK);
    EXPECT_EQ(service->streamStates, 0);
    // The service's figure moves before the stream begins (nothing published yet): the start takes it.
    service->Area().SetRecordDelay(1152);
    ASSERT_EQ(driver.asio->start(), ASE_OK);
    EXPECT_GE(service->streamStates, 1) << "told at the start";
    EXPECT_EQ(service->streaming, 1u);
    ASSERT_EQ(driver.asio->getLatencies(&in, &out), ASE_OK);
    EXPECT_EQ(in, long(2 * kHalf + 1152)) << "the figure the stream keeps, read after the start";

    // A service that came back while the host streamed is told again.
    service.reset();
    ASSERT_TRUE(WaitUntil([&] { return !driver.Object().IsServiceAccessed(); }));
    service = std::make_unique<Service>(names, RealTime());
    service->Switch();
    ASSERT_TRUE(driver.WaitAccessed());
    EXPECT_TRUE(WaitUntil([&] { return service->streaming == 1u; }, 2000)) << "told again";

    EXPECT_EQ(driver.asio->stop(), ASE_OK);
    EXPECT_TRUE(WaitUntil([&] { return service->streaming == 0u; }, 2000)) << "the stop reached the service";
    const int told = service->streamStates;
    ::Sleep(300);
    EXPECT_EQ(service->streamStates, told) << "said once, not with every keep-alive";
    EXPECT_EQ(driver.asio->disposeBuffers(), ASE_OK);
}
