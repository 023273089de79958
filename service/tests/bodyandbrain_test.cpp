#include "vx418bodyandbrain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/module.h"
#include "foundation/tests/temp_folder.h"
#include "foundation/text.h"
#include "foundation/win.h"
#include "network/tests/loopback.h"
#include "recording_log.h"

using ExProc::MessageResult;
using testing_support::Narrow;
using testing_support::TempFolder;
using vx418srv::BrainSettings;
using vx418srv::IBrainUnit;
using vx418srv::ServiceBodyAndBrain;
using vx418srv::ServiceOptions;
using servicetest::RecordingLog;
using vx418srv::UnitSettings;
namespace proto = vx418srv::ComSrvProto;

namespace {

const size_t kBlock = 192;
const size_t kHalf = 960;


// A unit without a network: it writes a known value into each record block it is handed and
// notes the playback blocks it reads.
class FakeUnit : public IBrainUnit, public Network::ISyncSource
{
public:
    FakeUnit(ServiceBodyAndBrain& brain, uint64_t index) : brain_(brain), index_(index) {}

    // The value that tick t writes into record channel k of unit u.
    static float Value(uint64_t u, size_t k, int t) { return float(u * 10000 + k * 100 + t + 1); }

    ErrInfo Init(const BrainSettings&, const UnitSettings& unit) override
    {
        type = unit.UnitType;
        inputs = unit.GetInputs();
        outputs = unit.GetOutputs();
        freqs.assign(type == L"VX512" ? 4 : 0, 0);
        return ErrInfo("FakeUnit::Init", "test", __LINE__);
    }
    ErrInfo Start() override { return ErrInfo("FakeUnit::Start", "test", __LINE__); }
    void RunQuant() override
    {
        ++quanta;
        std::lock_guard<std::mutex> lock(mutex_);
        if (hasReport) {
            hasReport = false;
            brain_.OnUnitRadioQuality(index_, report);
        }
    }
    void DestroyObjects() override { ++destroyed; }
    uint32_t GetInputs() override { return inputs + extraInputs; }
    uint32_t GetOutputs() override { return outputs; }
    uint32_t GetBodyState() override { return state; }
    void ExchangeBlock(const std::vector<float*>& record, const std::vector<float*>& playback,
                       const Network::TakeTime& at) override
    {
        takes.push_back(at.block);
        for (size_t k = 0; k < record.size(); ++k)
            std::fill(record[k], record[k] + kBlock, Value(index_, k, ticks));
        std::vector<float> first;
        for (float* p : playback) {
            first.push_back(p[0]);
            lastPlaybackBlock.assign(p, p + kBlock);
        }
        playbackSeen.push_back(first);
        recordPointers.push_back(record);
        ++ticks;
    }
    ErrInfo GetFmFreq(std::vector<int32_t>& out) override
    {
        ErrInfo r("FakeUnit::GetFmFreq", "test", __LINE__);
        if (throwOnFreq)
            throw std::runtime_error("unit failed");
        if (type != L"VX512")
            return r.SetError(L"Not supported");
        out = freqs;
        return r;
    }
    ErrInfo SetFmFreq(const std::vector<int32_t>& list) override
    {
        ErrInfo r("FakeUnit::SetFmFreq", "test", __LINE__);
        lastSet = list;
        if (type != L"VX512")
            return r.SetError(L"Not supported");
        return r;
    }
    ErrInfo RequestFmQuality() override
    {
        ErrInfo r("FakeUnit::RequestFmQuality", "test", __LINE__);
        ++qualityRequests;
        if (state != 2)
            return r.SetError(L"Device is not connected");
        return r;
    }
    const Network::ISyncSource* ClockSource() override { return this; }
    void SkipBlocks(uint64_t blocks) override { skipped += blocks; }
    Network::StreamNeed TakeNeed() override
    {
        const Network::StreamNeed n = need;
        need = Network::StreamNeed();
        return n;
    }
    void SetPlacement(uint32_t blocks) override { placement = blocks; }
    int32_t GetPhase() override { return phase; }
    void AddTarget(Network::ISyncTarget*) override {}
    ErrInfo DelTarget(Network::ISyncTarget*) override { return ErrInfo("FakeUnit::DelTarget", "test", __LINE__); }

    void Report(const Network::JsonMsgFmQuality& r)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        report = r;
        hasReport = true;
    }

    std::wstring type;
    uint32_t inputs = 0, outputs = 0, extraInputs = 0;
    std::atomic<uint32_t> state{0};
    std::vector<int32_t> freqs, lastSet;
    bool throwOnFreq = false;
    int ticks = 0;
    std::vector<int64_t> takes;     // the clock's block of each exchange
    uint64_t skipped = 0;           // blocks passed over
    Network::StreamNeed need;       // what the next TakeNeed says, once
    uint32_t placement = 0;         // the last placement the core set (0: none)
    int32_t phase = -1;
    std::atomic<int> quanta{0}, destroyed{0}, qualityRequests{0};
    std::vector<std::vector<float>> playbackSeen;
    std::vector<std::vector<float*>> recordPointers;
    std::vector<float> lastPlaybackBlock;

private:
    ServiceBodyAndBrain& brain_;
    uint64_t index_;
    std::mutex mutex_;
    Network::JsonMsgFmQuality report;
    bool hasReport = false;
};

std::wstring UniqueBase(const wchar_t* tag)
{
    static std::atomic<unsigned> sequence{0};
    return StringFormat(L"VXT.%s.%u.%u", tag, static_cast<unsigned>(::GetCurrentProcessId()), ++sequence);
}

// A core over a settings file of its own, with fake units and private object names.
class Core : public ::testing::Test
{
protected:
    void MakeCore(const std::vector<std::wstring>& unitTypes, bool startClock = false)
    {
        BrainSettings settings;
        for (size_t i = 0; i < unitTypes.size(); ++i) {
            UnitSettings unit;
            unit.UnitId = L"unit" + std::to_wstring(i);
            unit.UnitType = unitTypes[i];
            settings.units.push_back(unit);
        }
        // No file at all for no units: a fresh installation.
        if (!unitTypes.empty()) {
            ASSERT_TRUE(settings.ToFile(settingsPath_).IsOk());
        }
        ServiceOptions options;
        options.settingsPath = settingsPath_;
        options.xchgName = xchgName_;
        options.asioName = asioName_;
        options.startClock = startClock;
        options.makeUnit = [this](ServiceBodyAndBrain& brain, uint64_t index) {
            auto unit = std::make_shared<FakeUnit>(brain, index);
            units_.push_back(unit);
            return unit;
        };
        core_.reset(new ServiceBodyAndBrain(log_, false, options));
    }

    // Ticks the core as its clock would.
    void Tick(int n = 1)
    {
        for (int i = 0; i < n; ++i)
            core_->OnSync(core_->Clock(), 0, 48000);
    }
    // A tick of the clock's block `block` (its timestamp), as after a held-up clock.
    void TickAt(int64_t block) { core_->OnSync(core_->Clock(), block * 192, 48000); }

    // The core's own settings file and object names, its units made as the service makes them.
    ServiceOptions Options() const
    {
        ServiceOptions options;
        options.settingsPath = settingsPath_;
        options.xchgName = xchgName_;
        options.asioName = asioName_;
        return options;
    }

    TempFolder folder_{L"brain"};
    std::wstring settingsPath_ = folder_.File(L"vx418srv.exe.json");
    std::wstring xchgName_ = UniqueBase(L"X");
    std::wstring asioName_ = UniqueBase(L"A");
    std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
    std::vector<std::shared_ptr<FakeUnit>> units_;
    std::unique_ptr<ServiceBodyAndBrain> core_;
};

// ---- construction, set-up and stop ----

TEST_F(Core, MissingSettingsFileIsWrittenBackAndSetupRefusesWithoutUnits)
{
    ServiceOptions options;
    options.settingsPath = settingsPath_;
    options.xchgName = xchgName_;
    options.asioName = asioName_;
    {
        ServiceBodyAndBrain core(log_, false, options);
        const std::string written = testing_support::ReadBytes(settingsPath_);
        EXPECT_NE(written.find("\"units\":[]"), std::string::npos) << written;
        ErrInfo setup = core.SetupStart();
        EXPECT_FALSE(setup.IsOk());
        // The failure says what to do, and where.
        EXPECT_EQ(setup.Text(), L"No units defined: add a unit to " + settingsPath_);
        EXPECT_STREQ(setup.Method(), "vx418srv::ServiceBodyAndBrain::SetupStart");
        // Nothing shared is left behind.
        AsioSharedBuffer area(asioName_.c_str(), proto::Constants::SectionSddl());
        EXPECT_FALSE(area.Open());
        vx418com::AsioCom2SrvXchange box(xchgName_.c_str(), nullptr, proto::Constants::SectionSddl());
        EXPECT_FALSE(box.Open());
        EXPECT_TRUE(core.StopCleanup().IsOk());
    }
    EXPECT_EQ(log_->Count(L"Running time "), 0u);
    EXPECT_EQ(log_->Count(L"Create 'ServiceBodyAndBrain' object"), 1u);
    EXPECT_EQ(log_->Count(L"Stop and cleanup 'ServiceBodyAndBrain' object"), 1u);
    EXPECT_EQ(log_->Count(L"Destroy 'ServiceBodyAndBrain' object"), 1u);
}

// Every start without a unit ends the set-up, and says why: "No units defined" only where the file
// listed none (with the copy of a refused one); a refused file that listed units is named as refused
// (its copy and the reason are in the log), since adding a unit is not what it needs.
TEST_F(Core, StartsWithoutAUnitSayWhy)
{
    const std::wstring noUnits = L"No units defined: add a unit to " + settingsPath_;
    // The file refused here listed no unit either; the rest of it is in its copy.
    const std::wstring noUnitsKept = noUnits + L", or mend the settings refused at an earlier start, kept as " +
                                     settingsPath_ + L".1.bad, and put them in its place";
    const std::wstring refused = L"Settings file refused, so no unit is defined: mend the copy kept beside " +
                                 settingsPath_ + L" (see the reason above) and put it in its place";
    struct Case { const char* why; const char* file; const std::wstring& text; };
    const Case cases[] = {
        {"second start after a fresh installation",
         "{\"BasePort\":10000,\"SampleFreq\":48000,\"ServiceAddr\":\"127.0.0.1\",\"TestMode\":0,"
         "\"UnitBroadcastAddr\":\"127.255.255.255:15001\",\"units\":[]}", noUnits},
        {"empty object", "{}", noUnits},
        {"refused, listing no unit", "{\"BasePort\":\"x\",\"units\":[]}", noUnitsKept},
        {"refused value, units listed", "{\"BasePort\":\"x\",\"units\":[{\"UnitId\":\"a\"}]}", refused},
        {"unit without id", "{\"units\":[{\"UnitType\":\"VX207\"}]}", refused},
        {"one id twice", "{\"units\":[{\"UnitId\":\"a\"},{\"UnitId\":\"a\",\"UnitType\":\"VX512\"}]}", refused},
        {"units not a list", "{\"units\":{\"UnitId\":\"a\"}}", refused},
        {"not JSON", "{\"units\":[{\"UnitId\":\"a\"}", refused},
        {"mistyped key", "{\"BasePrt\":36120,\"units\":[{\"UnitId\":\"a\"}]}", refused},
        {"mistyped key of a unit", "{\"units\":[{\"UnitId\":\"a\",\"UnitTyp\":\"VX512\"}]}", refused},
        {"units given twice", "{\"units\":[{\"UnitId\":\"a\"}],\"units\":[]}", refused},
        {"text after the settings", "{\"units\":[{\"UnitId\":\"a\"}]} BasePrt: 1", refused},
    };
    for (const Case& c : cases) {
        testing_support::WriteBytes(settingsPath_, c.file);
        ServiceOptions options;
        options.settingsPath = settingsPath_;
        options.xchgName = xchgName_;
        options.asioName = asioName_;
        size_t made = 0;
        options.makeUnit = [&](ServiceBodyAndBrain& brain, uint64_t index) {
            ++made;
            return std::make_shared<FakeUnit>(brain, index);
        };
        ServiceBodyAndBrain core(log_, false, options);
        ErrInfo setup = core.SetupStart();
        EXPECT_FALSE(setup.IsOk()) << c.why;
        EXPECT_EQ(setup.Text(), c.text) << c.why;
        EXPECT_EQ(made, 0u) << c.why;
        EXPECT_EQ(core.Clock(), nullptr) << c.why;
        EXPECT_NE(testing_support::ReadBytes(settingsPath_).find("\"units\":[]"), std::string::npos) << c.why;
        EXPECT_TRUE(core.StopCleanup().IsOk());
    }
}

// A refused file is replaced by the defaults, which list no unit: the next start (a restart, or the
// service manager's next try) must still lead to the user's own settings, kept beside the file, and
// not only ask for a unit to be added. The newest copy is named, however many there are.
TEST_F(Core, TheStartsAfterARefusedFileNameItsCopy)
{
    auto start = [&]() {
        ServiceOptions options;
        options.settingsPath = settingsPath_;
        options.xchgName = xchgName_;
        options.asioName = asioName_;
        options.makeUnit = [&](ServiceBodyAndBrain& brain, uint64_t index) {
            return std::make_shared<FakeUnit>(brain, index);
        };
        ServiceBodyAndBrain core(log_, false, options);
        ErrInfo setup = core.SetupStart();
        EXPECT_TRUE(core.StopCleanup().IsOk());
        return setup.Text();
    };
    auto next = [&](int n) {
        return L"No units defined: add a unit to " + settingsPath_ +
               L", or mend the settings refused at an earlier start, kept as " + settingsPath_ + L"." +
               std::to_wstring(n) + L".bad, and put them in its place";
    };
    testing_support::WriteBytes(settingsPath_, "{\"BasePort\":\"x\",\"units\":[{\"UnitId\":\"a\"}]}");
    EXPECT_EQ(start().find(L"Settings file refused"), 0u);
    EXPECT_EQ(start(), next(1)) << "the restart";
    EXPECT_EQ(start(), next(1)) << "and every one after it";
    testing_support::WriteBytes(settingsPath_, "{\"units\":[{\"UnitId\":\"a\"}");
    EXPECT_EQ(start().find(L"Settings file refused"), 0u);
    EXPECT_EQ(start(), next(2));
}

// A unit type the service does not know gives no channels, and a typo would give a silent card: the
// start names it once.
TEST_F(Core, UnknownUnitTypeIsNamedOnceAtStart)
{
    MakeCore({L"VX207", L"vx512", L"VX512"});
    ASSERT_TRUE(core_->SetupStart().IsOk());
    EXPECT_EQ(log_->Count(L"unknown unit type"), 1u);
    EXPECT_EQ(log_->Count(L"unknown unit type \"vx512\" of unit \"unit1\": no channels"), 1u);
    for (int i = 0; i < 3; ++i)
        core_->RunJobQuant();
    EXPECT_EQ(log_->Count(L"unknown unit type"), 1u);
    EXPECT_TRUE(core_->StopCleanup().IsOk());
}

// Units of no known type give a card without a channel, which hosts would be offered by a running
// service with nothing behind it: the start is refused, and says why.
TEST_F(Core, UnitsOfNoKnownTypeRefuseTheStart)
{
    const std::vector<std::vector<std::wstring>> cases = {{L"VX208"}, {L"vx207", L"VX 512"}, {L""}};
    for (const auto& types : cases) {
        units_.clear();
        log_ = std::make_shared<RecordingLog>();
        MakeCore(types);
        ErrInfo setup = core_->SetupStart();
        EXPECT_FALSE(setup.IsOk());
        EXPECT_EQ(setup.Text(), L"No unit of a known type (VX207, VX512): mend the types named above in " + settingsPath_);
        EXPECT_EQ(log_->Count(L"unknown unit type"), types.size());
        EXPECT_TRUE(units_.empty()) << "no unit is made";
        EXPECT_EQ(core_->Clock(), nullptr);
        AsioSharedBuffer area(asioName_.c_str(), proto::Constants::SectionSddl());
        EXPECT_FALSE(area.Open());
        EXPECT_TRUE(core_->StopCleanup().IsOk());
        core_.reset();
    }
}

// A rate the units cannot run would give a card at that rate whose audio never comes: the start
// is refused with the rates the unit runs, before anything is made or written for it.
TEST_F(Core, ARateTheUnitsCannotRunRefusesTheStartWithTheirRates)
{
    for (const wchar_t* type : {L"VX207", L"VX512"}) {
        for (uint32_t rate : {96000u, 32000u, 8000u, 192000u}) {
            SCOPED_TRACE(Narrow(type) + " " + std::to_string(rate));
            BrainSettings settings;
            settings.SampleFreq = rate;
            settings.BasePort = looptest::FreePortBlock(16);
            UnitSettings unit;
            unit.UnitId = L"rate-" + std::wstring(type);
            unit.UnitType = type;
            settings.units.push_back(unit);
            ASSERT_TRUE(settings.ToFile(settingsPath_).IsOk());
            const std::wstring statePath = vx418srv::UnitStateFilePath(GetModuleName(true, true), unit.UnitId);
            ::DeleteFileW(statePath.c_str());
            ServiceBodyAndBrain core(log_, false, Options());
            ErrInfo setup = core.SetupStart();
            EXPECT_EQ(setup.Text(), L"Unit \"" + unit.UnitId + L"\" (" + type + L") cannot run at SampleFreq " +
                                        std::to_wstring(rate) + L": its rates are 44100 and 48000");
            EXPECT_EQ(core.Clock(), nullptr);
            AsioSharedBuffer area(asioName_.c_str(), proto::Constants::SectionSddl());
            EXPECT_FALSE(area.Open());
            EXPECT_EQ(::GetFileAttributesW(statePath.c_str()), INVALID_FILE_ATTRIBUTES) << "no state file written";
            EXPECT_TRUE(core.StopCleanup().IsOk());
        }
    }
}

TEST_F(Core, SharedObjectsThatCannotBeCreatedFailTheSetupWithTheSystemCode)
{
    // A name in a namespace that does not exist cannot be created.
    const std::wstring bad = L"NoSuchNamespace\\" + UniqueBase(L"B");
    struct Case
    {
        bool badArea, badMailbox;
        const wchar_t* text;
    } cases[] = {
        {true, false, L"Cannot create ASIO buffer"},
        {false, true, L"Cannot create message buffer"},
    };
    for (const Case& c : cases) {
        MakeCore({L"VX207"});
        ServiceOptions options;
        options.settingsPath = settingsPath_;
        options.xchgName = c.badMailbox ? bad : xchgName_;
        options.asioName = c.badArea ? bad : asioName_;
        options.makeUnit = [](ServiceBodyAndBrain& brain, uint64_t index) {
            return std::make_shared<FakeUnit>(brain, index);
        };
        ServiceBodyAndBrain core(log_, false, options);
        ErrInfo setup = core.SetupStart();
        EXPECT_EQ(setup.Text(), c.text);
        EXPECT_NE(setup.Code(), 0u);
        EXPECT_EQ(core.Clock(), nullptr);  // it stopped before the clock
        EXPECT_TRUE(core.StopCleanup().IsOk());
        AsioSharedBuffer area(asioName_.c_str(), proto::Constants::SectionSddl());
        EXPECT_FALSE(area.Open());  // the area made before the mailbox failed went with the stop
    }
}

// A unit that fails or throws at one step of the set-up.
class FailingUnit : public FakeUnit
{
public:
    enum Step { InitFails, InitThrows, StartFails };
    FailingUnit(ServiceBodyAndBrain& brain, uint64_t index, Step step) : FakeUnit(brain, index), step_(step) {}
    ErrInfo Init(const BrainSettings& settings, const UnitSettings& unit) override
    {
        if (step_ == InitThrows)
            throw std::runtime_error("init");
        if (step_ == InitFails)
            return ErrInfo("FakeUnit::Init", "test", __LINE__).SetError(L"Can not create objects");
        return FakeUnit::Init(settings, unit);
    }
    ErrInfo Start() override
    {
        return ErrInfo("FakeUnit::Start", "test", __LINE__).SetError(L"port taken");
    }

private:
    Step step_;
};

TEST_F(Core, AUnitThatFailsTheSetupTearsEverythingDown)
{
    struct Case
    {
        FailingUnit::Step step;
        const wchar_t* text;
        const char* method;
    } cases[] = {
        {FailingUnit::InitFails, L"Can not create objects", "FakeUnit::Init"},
        {FailingUnit::InitThrows, L"Cannot create service; internal error #1", "vx418srv::ServiceBodyAndBrain::SetupStart"},
        {FailingUnit::StartFails, L"port taken", "FakeUnit::Start"},
    };
    for (const Case& c : cases) {
        MakeCore({L"VX207", L"VX207"});
        std::vector<std::shared_ptr<FakeUnit>> made;
        ServiceOptions options;
        options.settingsPath = settingsPath_;
        options.xchgName = xchgName_;
        options.asioName = asioName_;
        options.makeUnit = [&](ServiceBodyAndBrain& brain, uint64_t index) -> std::shared_ptr<IBrainUnit> {
            // The second unit fails; the first one was made and must be released again.
            std::shared_ptr<FakeUnit> unit = index == 0 ? std::make_shared<FakeUnit>(brain, index)
                                                        : std::make_shared<FailingUnit>(brain, index, c.step);
            made.push_back(unit);
            return unit;
        };
        ServiceBodyAndBrain core(log_, false, options);
        ErrInfo setup = core.SetupStart();
        EXPECT_EQ(setup.Text(), c.text);
        EXPECT_STREQ(setup.Method(), c.method);
        EXPECT_EQ(core.Clock(), nullptr);
        ASSERT_FALSE(made.empty());
        EXPECT_EQ(made[0]->destroyed, 1);
        EXPECT_EQ(made[0].use_count(), 1);  // the core holds no unit any more
        AsioSharedBuffer area(asioName_.c_str(), proto::Constants::SectionSddl());
        EXPECT_FALSE(area.Open());
        EXPECT_TRUE(core.StopCleanup().IsOk());
    }
}

TEST_F(Core, ChannelCountsFollowTheUnitTypes)
{
    struct Case
    {
        std::vector<std::wstring> types;
        uint32_t record, playback;
        const wchar_t* line;
    } cases[] = {
        {{L"VX207"}, 2, 2, L"Channels = 2 / 2 record/playback"},
        {{L"VX512"}, 8, 0, L"Channels = 8 / 0 record/playback"},
        {{L"VX207", L"VX512"}, 10, 2, L"Channels = 10 / 2 record/playback"},
        {{L"VX207", L"other"}, 2, 2, L"Channels = 2 / 2 record/playback"},
    };
    for (const Case& c : cases) {
        units_.clear();
        log_ = std::make_shared<RecordingLog>();
        MakeCore(c.types);
        ASSERT_TRUE(core_->SetupStart().IsOk());
        EXPECT_EQ(core_->RecordChannels(), c.record);
        EXPECT_EQ(core_->PlaybackChannels(), c.playback);
        EXPECT_EQ(log_->Count(std::wstring(L"Service is about to start: SF = 48000 Hz, HalfBuffer = 960 samples, ") +
                              c.line),
                  1u);
        AsioSharedBuffer area(asioName_.c_str(), proto::Constants::SectionSddl());
        ASSERT_TRUE(area.Open());
        EXPECT_EQ(area.GetRecordChannels(), c.record);
        EXPECT_EQ(area.GetPlaybackChannels(), c.playback);
        EXPECT_EQ(area.GetHalfBufferSamples(), kHalf);
        area.Close();
        EXPECT_TRUE(core_->StopCleanup().IsOk());
        for (auto& unit : units_)
            EXPECT_EQ(unit->destroyed, 1);
        core_.reset();
    }
}

TEST_F(Core, RunningClockSwitchesHalvesAndStopReportsThem)
{
    MakeCore({L"VX207"}, true);
    ASSERT_TRUE(core_->SetupStart().IsOk());
    AsioSharedBuffer area(asioName_.c_str(), proto::Constants::SectionSddl());
    ASSERT_TRUE(area.Open());
    // Hang guard only: 3 switches take 60 ms of audio.
    const uint64_t deadline = os::QpcDeadlineMs(10000);
    while (area.GetSwitchCount() < 3 && os::QpcNow() < deadline)
        core_->RunJobQuant();
    const uint64_t switches = area.GetSwitchCount();
    EXPECT_GE(switches, 3u);
    EXPECT_GT(units_[0]->quanta, 0);
    area.Close();
    EXPECT_TRUE(core_->StopCleanup().IsOk());
    const std::wstring line = log_->FirstWith(L"Running time ");
    EXPECT_NE(line.find(L" ASIO buffer switches; "), std::wstring::npos) << line;
    EXPECT_NE(line.find(L" passed RTP blocks."), std::wstring::npos) << line;
    EXPECT_NE(line.find(L" Hertz; "), std::wstring::npos) << line;
}

TEST_F(Core, StopEndsWhileADriverKeepsTheAreaMutex)
{
    MakeCore({L"VX207"}, true);
    ASSERT_TRUE(core_->SetupStart().IsOk());
    AsioSharedBuffer area(asioName_.c_str(), proto::Constants::SectionSddl());
    ASSERT_TRUE(area.Open());
    // Hang guard only.
    const uint64_t running = os::QpcDeadlineMs(10000);
    while (area.GetSwitchCount() < 1 && os::QpcNow() < running)
        core_->RunJobQuant();
    ASSERT_GE(area.GetSwitchCount(), 1u);

    // A driver whose host hangs in its buffer switch: its thread keeps the area's mutex.
    std::atomic<bool> holding{false}, release{false};
    std::thread driver([&] {
        os::NamedMutexLock lock(area.Lock());
        holding = lock.Held();
        while (!release)
            os::Sleep(5);
    });
    const uint64_t taken = os::QpcDeadlineMs(10000);
    while (!holding && os::QpcNow() < taken)
        os::Sleep(1);
    EXPECT_TRUE(holding);
    // The clock's next tick now waits for the mutex.
    const uint64_t switches = area.GetSwitchCount();
    os::Sleep(50);
    EXPECT_EQ(area.GetSwitchCount(), switches);

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        core_->StopCleanup();
        stopped = true;
    });
    const uint64_t guard = os::QpcDeadlineMs(10000);
    while (!stopped && os::QpcNow() < guard)
        os::Sleep(10);
    EXPECT_TRUE(stopped) << "the stop waits for the driver's mutex";
    release = true;
    driver.join();
    stopper.join();
    for (auto& unit : units_)
        EXPECT_EQ(unit->destroyed, 1);
    area.Close();
}

// ---- the buffer switch ----

class Switch : public Core
{
protected:
    void SetUp() override
    {
        MakeCore({L"VX207", L"VX512"});
        ASSERT_TRUE(core_->SetupStart().IsOk());
        ASSERT_TRUE(area_.Open());
    }
    unsigned ServiceHalf() { return 1 - area_.GetOwnHalf(); }
    const float* Record(unsigned half, size_t channel, size_t block)
    {
        return area_.GetRecordHalf(half) + channel * kHalf + block * kBlock;
    }
    float* Playback(unsigned half, size_t channel, size_t block)
    {
        return area_.GetPlaybackHalf(half) + channel * kHalf + block * kBlock;
    }
    static bool All(const float* p, float v)
    {
        for (size_t i = 0; i < kBlock; ++i)
            if (p[i] != v)
                return false;
        return true;
    }

    AsioSharedBuffer area_{asioName_.c_str(), proto::Constants::SectionSddl()};
};

TEST_F(Switch, RecordBlocksLandInTheCurrentHalfAndBlockByUnitOrder)
{
    for (int t = 0; t < 10; ++t) {
        const unsigned h = ServiceHalf();
        const size_t b = size_t(t) % 5;
        Tick();
        // Record channels 0-1 are unit 0's, 2-9 unit 1's, each in the unit's own order.
        for (size_t k = 0; k < 10; ++k) {
            const uint64_t u = k < 2 ? 0 : 1;
            const size_t own = k < 2 ? k : k - 2;
            EXPECT_TRUE(All(Record(h, k, b), FakeUnit::Value(u, own, t))) << "tick " << t << " channel " << k;
            for (size_t later = b + 1; later < 5; ++later)
                EXPECT_TRUE(All(Record(h, k, later), 0.0f)) << "tick " << t << " channel " << k << " block " << later;
        }
        if (b == 4) {
            // The half just completed now belongs to the driver and holds all five blocks.
            EXPECT_EQ(ServiceHalf(), 1 - h);
            for (size_t k = 0; k < 10; ++k)
                for (size_t blk = 0; blk < 5; ++blk)
                    EXPECT_TRUE(All(Record(h, k, blk), FakeUnit::Value(k < 2 ? 0 : 1, k < 2 ? k : k - 2,
                                                                     t - 4 + int(blk))))
                        << "tick " << t << " channel " << k << " block " << blk;
        }
    }
    EXPECT_EQ(units_[0]->ticks, 10);
    EXPECT_EQ(units_[1]->ticks, 10);
}

TEST_F(Switch, PlaybackBlocksAreReadFromTheCurrentHalfAndTheFmUnitGetsNone)
{
    // The driver's output for the half the service plays next: channel c, block b holds c*10+b+1.
    const unsigned h = ServiceHalf();
    for (size_t c = 0; c < 2; ++c)
        for (size_t b = 0; b < 5; ++b)
            std::fill(Playback(h, c, b), Playback(h, c, b) + kBlock, float(c * 10 + b + 1));
    Tick(5);
    ASSERT_EQ(units_[0]->playbackSeen.size(), 5u);
    for (size_t b = 0; b < 5; ++b) {
        ASSERT_EQ(units_[0]->playbackSeen[b].size(), 2u);
        EXPECT_EQ(units_[0]->playbackSeen[b][0], float(b + 1));
        EXPECT_EQ(units_[0]->playbackSeen[b][1], float(10 + b + 1));
    }
    for (const auto& seen : units_[1]->playbackSeen)
        EXPECT_TRUE(seen.empty());
    // After the switch the played half is zero-filled for the driver to add into, and the next
    // ticks read the other half.
    for (size_t c = 0; c < 2; ++c)
        for (size_t b = 0; b < 5; ++b)
            EXPECT_TRUE(All(Playback(h, c, b), 0.0f)) << c << " " << b;
    std::fill(Playback(1 - h, 1, 0), Playback(1 - h, 1, 0) + kBlock, 7.0f);
    Tick();
    EXPECT_EQ(units_[0]->playbackSeen.back()[1], 7.0f);
}

TEST_F(Switch, CounterHalfAndEventFollowTheTicks)
{
    const uint64_t count0 = area_.GetSwitchCount();
    const unsigned half0 = ServiceHalf();
    area_.SwitchEvent().Set();  // as left by an earlier switch
    struct Step
    {
        int ticks;
        uint64_t switches;
        bool flipped;
        bool eventSet;
    } steps[] = {
        {1, 0, false, false},  // the first block of a half resets the event
        {3, 0, false, false},
        {1, 1, true, true},   // the fifth switches and sets it
        {1, 1, true, false},  // until the next first block
        {4, 2, false, true},
        {5, 3, true, true},
    };
    for (const Step& s : steps) {
        Tick(s.ticks);
        EXPECT_EQ(area_.GetSwitchCount() - count0, s.switches);
        EXPECT_EQ(ServiceHalf() != half0, s.flipped);
        EXPECT_EQ(area_.SwitchEvent().Wait(0) == os::NamedEvent::Signalled, s.eventSet) << s.switches;
    }
}

// One placement for every unit: a packet of one unit that came late raises the card's placement
// (no host streams), and every unit is placed there from its next block, so that all inputs are
// told one latency and stay in time with each other. Each switch publishes the figure of the audio
// its half begins with: the placement beyond the base, and the part of a block where the takes fall
// after the units' packets, the oldest unit's (the others are younger by less than a block).
TEST_F(Switch, OnePlacementForEveryUnitAndEachHalfTellsItsOwnFigure)
{
    units_[0]->phase = 40;
    units_[1]->phase = 100;
    Tick(5);
    EXPECT_EQ(area_.GetRecordDelay(), 100u);
    EXPECT_EQ(units_[0]->placement, 0u) << "no change, nothing set";
    // Unit 1's packet came 4 blocks after its take, at the half's third block: placed at 5 + 4 + 1.
    Tick(2);
    units_[1]->need.lateBlocks = 4;
    Tick(1);
    EXPECT_EQ(core_->Placement(), 10);
    EXPECT_EQ(units_[0]->placement, 10u) << "the other unit is placed alike";
    EXPECT_EQ(units_[1]->placement, 10u);
    Tick(2);
    EXPECT_EQ(area_.GetRecordDelay(), 100u) << "the half began at the old placement";
    Tick(5);
    EXPECT_EQ(area_.GetRecordDelay(), 5u * 192 + 100) << "the next one at the new";
    // A phase that wanders less than a quarter of a block is no news to the hosts.
    units_[0]->phase = 140;
    Tick(10);
    EXPECT_EQ(area_.GetRecordDelay(), 5u * 192 + 100);
    units_[0]->phase = 160;
    Tick(10);
    EXPECT_EQ(area_.GetRecordDelay(), 5u * 192 + 160);
}

// A tick after the clock was held up for longer than it catches up comes with the block due now:
// the blocks it missed are passed over, the units' playback moves on by as many, the halves passed
// over are switched and counted at once, and the half the drivers get next is silence, never audio
// as old as the hold-up.
TEST_F(Switch, ATickAfterAHoldUpPassesOverWhatTheClockMissed)
{
    TickAt(0);
    TickAt(1);
    TickAt(2);
    const uint64_t count0 = area_.GetSwitchCount();
    const unsigned half0 = ServiceHalf();
    ASSERT_FALSE(All(Record(half0, 0, 0), 0.0f));
    // Blocks 3 to 27 pass without a tick: 25 blocks, from the half's fourth block on.
    TickAt(28);
    EXPECT_EQ(units_[0]->skipped, 25u);
    EXPECT_EQ(units_[1]->skipped, 25u);
    EXPECT_EQ(units_[0]->takes, (std::vector<int64_t>{0, 1, 2, 28}));
    // 3 + 25 blocks: five halves over, the tick at the fourth block of the sixth.
    EXPECT_EQ(area_.GetSwitchCount() - count0, 5u);
    EXPECT_NE(ServiceHalf(), half0);
    for (size_t k = 0; k < 10; ++k)
        for (size_t b = 0; b < 5; ++b)
            EXPECT_TRUE(All(Record(1 - ServiceHalf(), k, b), 0.0f)) << "the drivers' half, channel " << k << " block " << b;
    EXPECT_TRUE(All(Record(ServiceHalf(), 0, 0), 0.0f)) << "passed over in the half being filled";
    EXPECT_FALSE(All(Record(ServiceHalf(), 0, 3), 0.0f)) << "the tick's own block";
    // And on from there: one switch after two more blocks.
    TickAt(29);
    TickAt(30);
    EXPECT_EQ(area_.GetSwitchCount() - count0, 6u);
    EXPECT_EQ(units_[0]->skipped, 25u);
}

TEST_F(Switch, ClockNoticesAreNotTicks)
{
    FakeUnit* first = units_[0].get();
    FakeUnit* second = units_[1].get();
    const uint64_t count0 = area_.GetSwitchCount();
    for (int i = 0; i < 6; ++i) {
        core_->OnSync(first, 1000 * i, 48000);  // passed on to the clock
        core_->OnSync(second, 1000 * i, 48000);
        core_->OnSync(nullptr, 0, 48000);
    }
    EXPECT_EQ(first->ticks, 0);
    EXPECT_EQ(second->ticks, 0);
    EXPECT_EQ(area_.GetSwitchCount(), count0);
    EXPECT_TRUE(All(Record(ServiceHalf(), 0, 0), 0.0f));
}

TEST_F(Switch, AUnitClaimingMoreChannelsThanTheAreaHoldsNeverWritesOutsideItsOwn)
{
    units_[0]->extraInputs = 2;  // 6 record pointers for a unit that got 2 channels
    Tick();
    ASSERT_EQ(units_[0]->recordPointers.size(), 1u);
    const auto& pointers = units_[0]->recordPointers[0];
    ASSERT_EQ(pointers.size(), 6u);
    // The first two channels are the unit's own; the spares lie outside the service's view of
    // the area (which starts a record half before half 1), and unit 1's channels still come
    // after unit 0's two.
    const unsigned h = ServiceHalf();
    const char* start = reinterpret_cast<const char*>(pointers[0]) - h * area_.GetRecordHalfBytes();
    const char* end = start + 2 * area_.GetRecordHalfBytes() + 2 * area_.GetPlaybackHalfBytes();
    EXPECT_EQ(pointers[1], pointers[0] + kHalf);
    for (size_t k = 2; k < 6; ++k) {
        const char* p = reinterpret_cast<const char*>(pointers[k]);
        EXPECT_TRUE(p + kBlock * sizeof(float) <= start || p >= end) << k;
    }
    ASSERT_EQ(units_[1]->recordPointers.size(), 1u);
    EXPECT_EQ(units_[1]->recordPointers[0].size(), 8u);
    for (size_t k = 0; k < 10; ++k)
        EXPECT_TRUE(All(Record(h, k, 0), FakeUnit::Value(k < 2 ? 0 : 1, k < 2 ? k : k - 2, 0))) << k;
}

TEST_F(Core, TicksWithoutAreaOrUnitsTouchNothing)
{
    MakeCore({});
    core_->OnSync(nullptr, 0, 48000);  // before set-up: no area, no clock
    EXPECT_FALSE(core_->SetupStart().IsOk());
    core_->OnSync(core_->Clock(), 0, 48000);
    EXPECT_TRUE(core_->StopCleanup().IsOk());

    units_.clear();
    MakeCore({L"VX207"});
    ASSERT_TRUE(core_->SetupStart().IsOk());
    FakeUnit* unit = units_[0].get();
    core_->OnSync(core_->Clock(), 0, 48000);
    EXPECT_EQ(unit->ticks, 1);
    core_->Teardown();
    core_->OnSync(nullptr, 0, 48000);
    EXPECT_EQ(core_->Clock(), nullptr);
}

// ---- driver sessions ----

const uint8_t kClsid64[16] = {0x79, 0x4E, 0x6C, 0x86, 0xA3, 0xC0, 0x9B, 0x4D,
                              0xB6, 0xE1, 0x7B, 0x0F, 0x8F, 0x13, 0x0C, 0x4F};
const uint8_t kClsid32[16] = {0x79, 0x4E, 0x6C, 0x86, 0xA3, 0xC0, 0x07, 0x4F,
                              0x92, 0x26, 0x6A, 0xCE, 0x22, 0x20, 0x5E, 0x04};

// A driver's end of the mailbox: requests out, notifications in.
class StandInDriver
{
public:
    explicit StandInDriver(const std::wstring& name)
        : box_(name.c_str(),
               [this](const Random::UUID&, const proto::Srv2ComCmd& cmd, proto::Com2SrvRsp& rsp) {
                   std::lock_guard<std::mutex> lock(mutex_);
                   notes_.push_back(cmd);
                   rsp.Status = proto::StatusDone;
                   return MessageResult::Ok;
               },
               proto::Constants::SectionSddl())
    {
        opened = box_.Open();
    }

    MessageResult Request(const Random::UUID& target, proto::Com2SrvCmd cmd, proto::Srv2ComRsp& rsp)
    {
        std::memset(&rsp, 0xEE, sizeof rsp);
        return box_.Send(target, cmd.Code, reinterpret_cast<const unsigned char*>(&cmd) + 4, sizeof cmd - 4,
                         reinterpret_cast<unsigned char*>(&rsp) + 4, sizeof rsp - 4, 3000, true);
    }
    MessageResult Connect(const uint8_t (&clsid)[16], uint32_t& session)
    {
        proto::Com2SrvCmd cmd = proto::Com2SrvCmd();
        cmd.Code = proto::Connect;
        std::memcpy(reinterpret_cast<unsigned char*>(&cmd) + 4, clsid, 16);
        proto::Srv2ComRsp rsp;
        const MessageResult r = Request(Random::UUID(), cmd, rsp);
        session = rsp.Session;
        if (r == MessageResult::Ok)
            std::memcpy(service.bytes, proto::GetBody<proto::ConnectBody>(rsp).ServiceId, 16);
        return r;
    }
    MessageResult Command(uint32_t code, uint32_t session, proto::Srv2ComRsp& rsp, uint32_t unit = 0,
                          uint32_t count = 0, const std::vector<int32_t>& freqs = {})
    {
        proto::Com2SrvCmd cmd = proto::Com2SrvCmd();
        cmd.Code = code;
        cmd.Session = session;
        cmd.Unit = unit;
        cmd.Count = count;
        for (size_t i = 0; i < freqs.size() && i < proto::MaxFreqs; ++i)
            cmd.Freqs[i] = freqs[i];
        return Request(service, cmd, rsp);
    }
    MessageResult Command(uint32_t code, uint32_t session, uint32_t unit = 0)
    {
        proto::Srv2ComRsp rsp;
        return Command(code, session, rsp, unit);
    }
    // Serves notifications for at most ms milliseconds; true once count of them have arrived.
    bool AwaitNote(unsigned ms, size_t count = 1)
    {
        const uint64_t deadline = os::QpcDeadlineMs(ms);
        while (os::QpcNow() < deadline) {
            if (box_.GetRequestEvent().Wait(1) == os::NamedEvent::Signalled)
                box_.ProcessMessage();
            std::lock_guard<std::mutex> lock(mutex_);
            if (notes_.size() >= count)
                return true;
        }
        return false;
    }
    std::vector<proto::Srv2ComCmd> Notes()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return notes_;
    }

    bool opened = false;
    Random::UUID service;

private:
    vx418com::AsioCom2SrvXchange box_;
    std::mutex mutex_;
    std::vector<proto::Srv2ComCmd> notes_;
};

// The core's main loop on a thread of its own, as the runner drives it.
class MainLoop
{
public:
    explicit MainLoop(ServiceBodyAndBrain& core)
        : thread_([this, &core] {
              while (!stop_)
                  core.RunJobQuant();
          })
    {
    }
    ~MainLoop()
    {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class Sessions : public Core
{
protected:
    void Start(const std::vector<std::wstring>& types)
    {
        MakeCore(types);
        ASSERT_TRUE(core_->SetupStart().IsOk());
        loop_.reset(new MainLoop(*core_));
    }
    void TearDown() override { loop_.reset(); }
    std::unique_ptr<MainLoop> loop_;
};

TEST_F(Sessions, ConnectTakesTheFirstFreeSlotAndAnswersWithTheServiceId)
{
    Start({L"VX207"});
    StandInDriver a(xchgName_), b(xchgName_), c(xchgName_);
    ASSERT_TRUE(a.opened && b.opened && c.opened);
    uint32_t s = 99;
    ASSERT_EQ(a.Connect(kClsid64, s), MessageResult::Ok);
    EXPECT_EQ(s, 0u);
    EXPECT_FALSE(a.service.IsNull());
    ASSERT_EQ(b.Connect(kClsid32, s), MessageResult::Ok);
    EXPECT_EQ(s, 1u);
    EXPECT_EQ(a.service, b.service);
    EXPECT_EQ(a.Command(proto::Release, 0), MessageResult::Ok);
    ASSERT_EQ(c.Connect(kClsid64, s), MessageResult::Ok);
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(c.Command(proto::KeepAlive, 0), MessageResult::Ok);
    EXPECT_EQ(a.Command(proto::KeepAlive, 0), MessageResult::Rejected);  // released, slot now c's
    loop_.reset();
    EXPECT_EQ(log_->Count(L"] Session [0] : Connect OK clsid ["), 2u);
    EXPECT_EQ(log_->Count(L"] Session [0] : Disconnect"), 1u);
}

TEST_F(Sessions, RefusedClassIdsAndForeignSendersAreRejected)
{
    Start({L"VX207"});
    StandInDriver a(xchgName_), b(xchgName_);
    uint8_t clsids[][16] = {
        {},                                                                                  // all zero
        {0x79, 0x4E, 0x6C, 0x86, 0xA3, 0xC0, 0x9B, 0x4D, 0xB6, 0xE1, 0x7B, 0x0F, 0x8F, 0x13, 0x0C, 0x4E},  // last byte
        {0x86, 0x6C, 0x4E, 0x79, 0xC0, 0xA3, 0x4D, 0x9B, 0xB6, 0xE1, 0x7B, 0x0F, 0x8F, 0x13, 0x0C, 0x4F},  // byte order
    };
    for (auto& clsid : clsids) {
        uint32_t s = 0;
        EXPECT_EQ(a.Connect(clsid, s), MessageResult::Rejected);
    }
    uint32_t s = 99;
    ASSERT_EQ(a.Connect(kClsid64, s), MessageResult::Ok);
    EXPECT_EQ(s, 0u);  // the refused ones took no slot
    b.service = a.service;
    const uint32_t codes[] = {proto::KeepAlive, proto::Release, proto::QueryAudio, proto::QueryUnitDescription};
    for (uint32_t code : codes) {
        proto::Srv2ComRsp rsp;
        EXPECT_EQ(b.Command(code, 0, rsp), MessageResult::Rejected) << code;
        EXPECT_EQ(rsp.Session, 0u);
    }
    EXPECT_EQ(b.Command(proto::KeepAlive, 5), MessageResult::Rejected);  // out of range
    EXPECT_EQ(a.Command(proto::KeepAlive, 0), MessageResult::Ok);        // still a's
    loop_.reset();
    EXPECT_EQ(log_->Count(L"wrong clsid"), 3u);
    EXPECT_EQ(log_->Count(L"QueryAudio - Wrong Addr (Ignored)"), 1u);
    EXPECT_EQ(log_->Count(L"Nothing - Wrong Addr (Ignored)"), 2u);
    EXPECT_EQ(core_->Sessions().InUse(), 1u);
}

TEST_F(Sessions, QueriesDescribeTheCardAndItsUnits)
{
    Start({L"VX207", L"VX512"});
    units_[1]->state = 2;
    StandInDriver d(xchgName_);
    uint32_t s = 0;
    ASSERT_EQ(d.Connect(kClsid64, s), MessageResult::Ok);
    proto::Srv2ComRsp rsp;
    ASSERT_EQ(d.Command(proto::QueryAudio, s, rsp), MessageResult::Ok);
    const auto audio = proto::GetBody<proto::AudioBody>(rsp);
    EXPECT_EQ(audio.SampleRate, 48000u);
    EXPECT_EQ(audio.HalfBufferSamples, 960u);
    EXPECT_EQ(audio.PlaybackChannels, 2u);
    EXPECT_EQ(audio.RecordChannels, 10u);
    EXPECT_EQ(audio.NumUnits, 2u);
    ASSERT_EQ(d.Command(proto::QueryNumUnits, s, rsp), MessageResult::Ok);
    EXPECT_EQ(proto::GetBody<proto::NumUnitsBody>(rsp).NumUnits, 2u);

    struct Case
    {
        uint32_t unit;
        MessageResult result;
        const char* type;
        const char* id;
        uint32_t connected, record, playback;
    } cases[] = {
        {0, MessageResult::Ok, "VX207", "unit0", 0, 2, 2},
        {1, MessageResult::Ok, "VX512", "unit1", 1, 8, 0},
        {2, MessageResult::Rejected, "", "", 0, 0, 0},
        {0xFFFFFFFF, MessageResult::Rejected, "", "", 0, 0, 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(d.Command(proto::QueryUnitDescription, s, rsp, c.unit), c.result) << c.unit;
        EXPECT_EQ(rsp.Session, s);
        if (c.result != MessageResult::Ok)
            continue;
        const auto desc = proto::GetBody<proto::UnitDescription>(rsp);
        EXPECT_EQ(proto::GetText(desc.UnitType), c.type);
        EXPECT_EQ(proto::GetText(desc.UnitId), c.id);
        EXPECT_EQ(desc.Connected, c.connected);
        EXPECT_EQ(desc.RecordChannels, c.record);
        EXPECT_EQ(desc.PlaybackChannels, c.playback);
    }
}

TEST_F(Sessions, CodesThatAreNotCommandsLeaveTheResponseAlone)
{
    Start({L"VX207"});
    StandInDriver d(xchgName_);
    uint32_t s = 0;
    ASSERT_EQ(d.Connect(kClsid64, s), MessageResult::Ok);
    for (uint32_t code : {1u, 5u, 9u, 19u, 29u, 30u, 0xFFFFFFFFu}) {
        proto::Srv2ComRsp rsp;
        ASSERT_EQ(d.Command(code, 77, rsp, 3, 4), MessageResult::Ok) << code;
        EXPECT_EQ(rsp.Session, 77u) << code;  // the request's own bytes came back
        EXPECT_EQ(proto::GetBody<proto::NumUnitsBody>(rsp).NumUnits, 3u) << code;
    }
}

TEST_F(Sessions, SilentSessionIsDroppedWhileAnActiveOneStays)
{
    Start({L"VX207"});
    StandInDriver quiet(xchgName_), busy(xchgName_);
    uint32_t q = 0, b = 0;
    ASSERT_EQ(quiet.Connect(kClsid64, q), MessageResult::Ok);
    ASSERT_EQ(busy.Connect(kClsid64, b), MessageResult::Ok);
    // Hang guard only: the check drops a silent session a little more than 500 ms after its
    // last command.
    const uint64_t deadline = os::QpcDeadlineMs(10000);
    while (log_->Count(L"CheckDead(+Kill)") == 0 && os::QpcNow() < deadline) {
        EXPECT_EQ(busy.Command(proto::KeepAlive, b), MessageResult::Ok);
        ::Sleep(20);
    }
    EXPECT_EQ(busy.Command(proto::KeepAlive, b), MessageResult::Ok);
    EXPECT_EQ(quiet.Command(proto::KeepAlive, q), MessageResult::Rejected);
    loop_.reset();
    EXPECT_EQ(log_->Count(L"] Session [" + std::to_wstring(q) + L"] : Cancelled"), 1u);
    EXPECT_EQ(log_->Count(L"] Session [" + std::to_wstring(b) + L"] : Cancelled"), 0u);
    EXPECT_EQ(log_->Count(L"curtim = "), 1u);
}

// A driver stalled by a busy machine goes on asking until its dead time-out before it gives the
// service up: the service keeps a silent session at least that long.
TEST_F(Sessions, ASessionSilentForLessThanTheDriversDeadTimeoutStays)
{
    Start({L"VX207"});
    StandInDriver d(xchgName_);
    uint32_t s = 0;
    ASSERT_EQ(d.Connect(kClsid64, s), MessageResult::Ok);
    ::Sleep(proto::Constants::DeadTimeoutMs() * 3 / 4);
    EXPECT_EQ(d.Command(proto::KeepAlive, s), MessageResult::Ok) << "a silent session was dropped early";
    EXPECT_EQ(log_->Count(L"CheckDead(+Kill)"), 0u);
}

TEST(SessionTable, SlotsAreReusedAndTheTableStopsGrowingAtItsLimit)
{
    vx418srv::SessionTable table(std::make_shared<RecordingLog>());
    Random::UUID a;
    a.Generate();
    const size_t limit = vx418srv::SessionTable::kMaxSessions;
    for (size_t i = 0; i < limit; ++i)
        ASSERT_EQ(table.AddSession(kClsid64, a), i);
    EXPECT_EQ(table.AddSession(kClsid64, a), vx418srv::SessionTable::kNoSession);
    EXPECT_EQ(table.SlotCount(), limit);
    table.ReleaseSession(7);
    EXPECT_FALSE(table.CheckSession(a, 7));
    EXPECT_EQ(table.AddSession(kClsid64, a), 7u);
    EXPECT_TRUE(table.CheckSession(a, 7));
    EXPECT_FALSE(table.CheckSession(a, limit));
    EXPECT_EQ(table.GetSession(limit), nullptr);
    table.ReleaseSession(limit + 3);  // out of range: nothing happens
    EXPECT_EQ(table.InUse(), limit);
}

// A session silent for longer than the session time-out but not yet for the whole threshold goes
// only when its driver showed a sign of its presence at Connect and that sign is gone (its host
// ended without Release); a driver without a sign (an older one), or one still present, keeps it.
TEST(SessionTable, ASilentSessionGoesEarlyOnlyWhenItsDriverIsKnownGone)
{
    auto log = std::make_shared<RecordingLog>();
    vx418srv::SessionTable table(log);
    table.SetThreshold(os::QpcTicksFromMs(60000));
    const struct
    {
        const char* what;
        bool signedPresence, gone, dropped;
    } cases[] = {
        {"signed, gone", true, true, true},
        {"signed, present", true, false, false},
        {"unsigned, no sign found", false, true, false},
    };
    std::vector<Random::UUID> ids;
    for (const auto& c : cases) {
        ids.emplace_back();
        ids.back().Generate();
        ASSERT_EQ(table.AddSession(kClsid64, ids.back(), c.signedPresence), ids.size() - 1);
    }
    auto gone = [&](const Random::UUID& address) {
        for (size_t i = 0; i < ids.size(); ++i)
            if (ids[i] == address)
                return cases[i].gone;
        return false;
    };
    std::vector<uint64_t> cancelled;
    auto cancel = [&](const Random::UUID&, uint64_t index, const std::wstring&) { cancelled.push_back(index); };
    table.CheckDead(cancel, gone);
    EXPECT_TRUE(cancelled.empty()) << "none has been silent for the session time-out yet";
    ::Sleep(proto::Constants::SessionTimeoutMs() + 100);
    table.CheckDead(cancel, gone);
    for (size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(std::count(cancelled.begin(), cancelled.end(), i), cases[i].dropped ? 1 : 0);
        EXPECT_EQ(table.CheckSession(ids[i], i), !cases[i].dropped);
    }
    EXPECT_EQ(log->Count(L"CheckDead(+Kill) gone"), 1u);
}

// ---- radio frequencies and quality ----

TEST_F(Sessions, RadioFrequenciesAreReadAndSetWithinSixteen)
{
    Start({L"VX512", L"VX207"});
    units_[0]->freqs = {87500, 99100, 101700, 107900};
    StandInDriver d(xchgName_);
    uint32_t s = 0;
    ASSERT_EQ(d.Connect(kClsid64, s), MessageResult::Ok);
    proto::Srv2ComRsp rsp;
    ASSERT_EQ(d.Command(proto::QueryUnitRadioFreqs, s, rsp, 0), MessageResult::Ok);
    auto body = proto::GetBody<proto::RadioFreqsBody>(rsp);
    EXPECT_EQ(body.Count, 4u);
    const int32_t expected[16] = {87500, 99100, 101700, 107900};
    EXPECT_EQ(std::memcmp(body.Freqs, expected, sizeof expected), 0);

    units_[0]->freqs.assign(20, 5);
    ASSERT_EQ(d.Command(proto::QueryUnitRadioFreqs, s, rsp, 0), MessageResult::Ok);
    EXPECT_EQ(proto::GetBody<proto::RadioFreqsBody>(rsp).Count, 16u);

    struct Case
    {
        uint32_t unit, count;
        MessageResult result;
        size_t used;
    } cases[] = {
        {0, 4, MessageResult::Ok, 4},
        {0, 20, MessageResult::Ok, 16},
        {0, 0, MessageResult::Ok, 0},
        {1, 4, MessageResult::Rejected, 4},  // the unit refuses: not an FM unit
    };
    std::vector<int32_t> list;
    for (int i = 0; i < 16; ++i)
        list.push_back(90000 + i);
    for (const Case& c : cases) {
        units_[c.unit]->lastSet.assign(99, 0);
        ASSERT_EQ(d.Command(proto::SetUnitRadioFreqs, s, rsp, c.unit, c.count, list), c.result);
        EXPECT_EQ(units_[c.unit]->lastSet, std::vector<int32_t>(list.begin(), list.begin() + c.used));
    }
    // A unit that cannot tell its frequencies: refused with an empty list.
    ASSERT_EQ(d.Command(proto::QueryUnitRadioFreqs, s, rsp, 1), MessageResult::Rejected);
    body = proto::GetBody<proto::RadioFreqsBody>(rsp);
    EXPECT_EQ(body.Count, 0u);
    for (int32_t f : body.Freqs)
        EXPECT_EQ(f, 0);
    // A unit that throws costs that request only.
    units_[0]->throwOnFreq = true;
    EXPECT_EQ(d.Command(proto::QueryUnitRadioFreqs, s, rsp, 0), MessageResult::Rejected);
    EXPECT_EQ(d.Command(proto::KeepAlive, s), MessageResult::Ok);
}

// The log line of a report given up for a session, naming the unit and the session.
std::wstring GivenUp(uint32_t session, uint32_t unit = 0)
{
    return L"Radio-quality report of unit " + std::to_wstring(unit) + L" for session " + std::to_wstring(session) +
           L" given up";
}

// Every driver that asked gets the next report, once, however often it asked. On a loaded machine a
// driver may be away for the host's whole wait: its note is then given up, and the log says so,
// and only then is the request asked again, as a host's next poll does. A note that neither reaches
// its driver nor is given up in the log is lost without a word: the test fails at once.
TEST_F(Sessions, RadioQualityReportGoesToEveryAskingSessionOnce)
{
    Start({L"VX512"});
    StandInDriver first(xchgName_), second(xchgName_);
    uint32_t s0 = 0, s1 = 0;
    ASSERT_EQ(first.Connect(kClsid64, s0), MessageResult::Ok);
    ASSERT_EQ(second.Connect(kClsid64, s1), MessageResult::Ok);
    proto::Srv2ComRsp rsp;
    // Not connected: the unit refuses and nothing is pending.
    EXPECT_EQ(first.Command(proto::QueryUnitRadioQuality, s0, rsp, 0), MessageResult::Rejected);
    EXPECT_EQ(proto::GetBody<proto::RadioQualityBody>(rsp).Requested, 0u);
    units_[0]->state = 2;

    Network::JsonMsgFmQuality report;
    for (int i = 0; i < 20; ++i)
        report.rssi.push_back(-40 - i);
    report.snr = {30, 31};
    report.multipath = {1};
    report.pilot = {1, 0, 1, 0};
    size_t rounds = 0, firstNotes = 0, secondNotes = 0;
    bool both = false;
    for (; !both && rounds < 5; ++rounds) {
        ASSERT_EQ(first.Command(proto::QueryUnitRadioQuality, s0, rsp, 0), MessageResult::Ok);
        EXPECT_EQ(proto::GetBody<proto::RadioQualityBody>(rsp).Requested, 1u);
        ASSERT_EQ(second.Command(proto::QueryUnitRadioQuality, s1, rsp, 0), MessageResult::Ok);
        ASSERT_EQ(first.Command(proto::QueryUnitRadioQuality, s0, rsp, 0), MessageResult::Ok);
        const size_t firstGivenUp = log_->Count(GivenUp(s0)), secondGivenUp = log_->Count(GivenUp(s1));
        units_[0]->Report(report);
        // Each driver served on a thread of its own, as each driver's exchange thread does, and
        // kept alive meanwhile, until its note came or the service gave it up (or, for a note
        // lost without a word, until the hang guard).
        auto serve = [this](StandInDriver& driver, uint32_t session, size_t count, size_t givenUp) {
            const uint64_t deadline = os::QpcDeadlineMs(5000);
            bool got = false, gaveUp = false;
            while (!got && !gaveUp && os::QpcNow() < deadline) {
                got = driver.AwaitNote(100, count);
                gaveUp = log_->Count(GivenUp(session)) > givenUp;
                driver.Command(proto::KeepAlive, session);
            }
            return got || driver.Notes().size() >= count;
        };
        bool gotSecond = false;
        std::thread other([&] { gotSecond = serve(second, s1, secondNotes + 1, secondGivenUp); });
        const bool gotFirst = serve(first, s0, firstNotes + 1, firstGivenUp);
        other.join();
        // A note given up is said once, and only for a note that did not arrive.
        EXPECT_EQ(log_->Count(GivenUp(s0)), firstGivenUp + (gotFirst ? 0 : 1)) << "first driver, round " << rounds;
        EXPECT_EQ(log_->Count(GivenUp(s1)), secondGivenUp + (gotSecond ? 0 : 1)) << "second driver, round " << rounds;
        ASSERT_FALSE(HasFailure()) << "a note lost without a word";
        firstNotes += gotFirst;
        secondNotes += gotSecond;
        both = gotFirst && gotSecond;
    }
    std::printf("[ figures  ] radio quality reports to two drivers: %zu rounds (asked anew after a note was given up)\n",
                rounds);
    ASSERT_TRUE(both) << "no round reached both drivers";
    for (auto* driver : {&first, &second}) {
        const auto notes = driver->Notes();
        ASSERT_EQ(notes.size(), driver == &first ? firstNotes : secondNotes);
        const proto::Srv2ComCmd& n = notes.back();
        EXPECT_EQ(n.Code, uint32_t(proto::NotifyUnitRadioQuality));
        EXPECT_EQ(n.Session, driver == &first ? s0 : s1);
        EXPECT_EQ(n.Unit, 0u);
        EXPECT_EQ(n.Count, 20u);  // what the unit reported, not cut to the entries
        for (size_t i = 0; i < 16; ++i) {
            EXPECT_EQ(n.Quality[i].Rssi, -40 - int(i));
            EXPECT_EQ(n.Quality[i].Snr, i < 2 ? 30 + int(i) : 0);
            EXPECT_EQ(n.Quality[i].Multipath, i < 1 ? 1 : 0);
            EXPECT_EQ(n.Quality[i].Pilot, i < 4 ? int(1 - i % 2) : 0);
        }
    }
    // The entries are gone: a second report reaches nobody.
    units_[0]->Report(report);
    EXPECT_FALSE(second.AwaitNote(200, secondNotes + 1));
    EXPECT_FALSE(first.AwaitNote(50, firstNotes + 1));
    loop_.reset();
    EXPECT_EQ(log_->Count(L"Send 'NotifyUnitRadioQuality' message to ASIO driver"), 2 * rounds);
}

// A driver away for longer than a note stays in the slot (its host process held up on a busy
// machine) still gets the report while its host waits: the note is posted again. One away for the
// host's whole wait does not: the note is given up, and the log names the session and the unit.
TEST_F(Sessions, ANoteItsDriverMissedIsPostedAgainWhileTheHostWaits)
{
    Start({L"VX512"});
    units_[0]->state = 2;
    StandInDriver d(xchgName_);
    uint32_t s = 0;
    ASSERT_EQ(d.Connect(kClsid64, s), MessageResult::Ok);
    Network::JsonMsgFmQuality report;
    report.rssi = {-61, -62, -63, -64};
    const unsigned life = proto::Constants::RequestTimeoutMs(), patience = proto::Constants::RadioQualityWaitMs();
    const struct
    {
        const char* what;
        unsigned awayMs;
        bool arrives;
    } cases[] = {{"away for three of its stays", 3 * life, true}, {"away for twice the host's wait", 2 * patience, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A machine loaded enough to stall the service for the host's whole wait gives a note up
        // that should have arrived: the case is tried again then (bounded), never passed by it.
        bool arrived = false, givenUp = false;
        for (int attempt = 0; attempt < 5; ++attempt) {
            const size_t notes = d.Notes().size(), before = log_->Count(GivenUp(s));
            proto::Srv2ComRsp rsp;
            ASSERT_EQ(d.Command(proto::QueryUnitRadioQuality, s, rsp, 0), MessageResult::Ok);
            const uint64_t asked = os::QpcNow();
            units_[0]->Report(report);
            ::Sleep(c.awayMs);  // the driver's end does not look at the mailbox meanwhile
            const uint64_t backMs = os::QpcTicksToMs(os::QpcNow() - asked);
            // Hang guard only: the service decides within the host's wait.
            const uint64_t deadline = os::QpcDeadlineMs(5000);
            do {
                arrived = d.AwaitNote(10, notes + 1);
                givenUp = log_->Count(GivenUp(s)) > before;
            } while (!arrived && !givenUp && os::QpcNow() < deadline);
            if (givenUp)
                arrived = d.AwaitNote(100, notes + 1);  // a note given up does not come later
            std::printf("[ figures  ] %s: back after %llu ms: %s\n", c.what, static_cast<unsigned long long>(backMs),
                        arrived ? "note taken" : givenUp ? "given up" : "lost without a word");
            ASSERT_TRUE(arrived != givenUp) << "the note was lost without a word, or arrived after it was given up";
            EXPECT_EQ(log_->Count(GivenUp(s)), before + (givenUp ? 1 : 0)) << "said once";
            if (arrived == c.arrives)
                break;
        }
        EXPECT_EQ(arrived, c.arrives);
        if (arrived) {
            EXPECT_EQ(d.Notes().back().Quality[3].Rssi, -64);
        }
    }
    // The give-up line names the unit and the session, and says how long the note waited.
    const std::wstring line = log_->FirstWith(GivenUp(s));
    EXPECT_NE(line.find(L" ms: not taken by its driver in "), std::wstring::npos) << Narrow(line);
}

TEST_F(Sessions, RadioQualityOfADriverThatLeftReachesNoOneAndBlocksNoOne)
{
    Start({L"VX512"});
    units_[0]->state = 2;
    StandInDriver gone(xchgName_), next(xchgName_);
    uint32_t s = 0, t = 0;
    ASSERT_EQ(gone.Connect(kClsid64, s), MessageResult::Ok);
    proto::Srv2ComRsp rsp;
    ASSERT_EQ(gone.Command(proto::QueryUnitRadioQuality, s, rsp, 0), MessageResult::Ok);
    ASSERT_EQ(gone.Command(proto::Release, s), MessageResult::Ok);
    ASSERT_EQ(next.Connect(kClsid64, t), MessageResult::Ok);
    ASSERT_EQ(t, s);  // the same slot, another driver
    Network::JsonMsgFmQuality report;
    report.rssi = {-50, -51, -52, -53};
    units_[0]->Report(report);
    EXPECT_FALSE(next.AwaitNote(200));
    // The stale request did not keep the unit's entry: the new driver's own request is answered.
    ASSERT_EQ(next.Command(proto::QueryUnitRadioQuality, t, rsp, 0), MessageResult::Ok);
    units_[0]->Report(report);
    ASSERT_TRUE(next.AwaitNote(5000));
    EXPECT_EQ(next.Notes()[0].Quality[3].Rssi, -53);
    EXPECT_TRUE(gone.Notes().empty());
}

TEST_F(Core, NotificationForAMissingSessionOrUnitIsNotSent)
{
    MakeCore({L"VX512"});
    ASSERT_TRUE(core_->SetupStart().IsOk());
    Network::JsonMsgFmQuality report;
    report.rssi = {1};
    EXPECT_FALSE(core_->NotifyUnitRadioQuality(0, 0, report));  // no session
    EXPECT_FALSE(core_->NotifyUnitRadioQuality(0, 1, report));  // no unit
    core_->OnUnitRadioQuality(0, report);                      // nothing pending
    EXPECT_EQ(log_->Count(L"Send 'NotifyUnitRadioQuality' message to ASIO driver"), 2u);
}

TEST_F(Core, RealUnitsRunOnLoopbackAndAnswerThroughTheCore)
{
    // Real units keep their state files beside the program, here the test's own bin folder.
    struct StateFiles
    {
        std::vector<std::wstring> paths;
        ~StateFiles()
        {
            for (const std::wstring& path : paths)
                ::DeleteFileW(path.c_str());
        }
    } stateFiles;
    // The attached units themselves, bound to loopback ports of this run.
    BrainSettings settings;
    settings.BasePort = looptest::FreePortBlock(16);
    settings.UnitBroadcastAddr.Set(L"127.0.0.1", static_cast<uint16_t>(settings.BasePort + 15));
    for (const wchar_t* type : {L"VX207", L"VX512"}) {
        UnitSettings unit;
        unit.UnitId = std::wstring(L"real-") + type;
        unit.UnitType = type;
        settings.units.push_back(unit);
        stateFiles.paths.push_back(vx418srv::UnitStateFilePath(GetModuleName(true, true), unit.UnitId));
    }
    ASSERT_TRUE(settings.ToFile(settingsPath_).IsOk());
    ServiceBodyAndBrain core(log_, false, Options());
    ErrInfo setup = core.SetupStart();
    ASSERT_TRUE(setup.IsOk()) << Narrow(setup.ToString());
    {
        MainLoop loop(core);
        StandInDriver d(xchgName_);
        uint32_t s = 0;
        ASSERT_EQ(d.Connect(kClsid64, s), MessageResult::Ok);
        proto::Srv2ComRsp rsp;
        ASSERT_EQ(d.Command(proto::QueryUnitDescription, s, rsp, 1), MessageResult::Ok);
        const auto desc = proto::GetBody<proto::UnitDescription>(rsp);
        EXPECT_EQ(proto::GetText(desc.UnitId), "real-VX512");
        EXPECT_EQ(desc.Connected, 0u);  // nothing answers on this network
        // Not an FM unit, and an FM unit that is not connected: both refused by the unit.
        EXPECT_EQ(d.Command(proto::QueryUnitRadioFreqs, s, rsp, 0), MessageResult::Rejected);
        EXPECT_EQ(d.Command(proto::QueryUnitRadioQuality, s, rsp, 1), MessageResult::Rejected);
    }
    AsioSharedBuffer area(asioName_.c_str(), proto::Constants::SectionSddl());
    ASSERT_TRUE(area.Open());
    const uint64_t deadline = os::QpcDeadlineMs(10000);  // hang guard only
    while (area.GetSwitchCount() < 2 && os::QpcNow() < deadline)
        core.RunJobQuant();
    EXPECT_GE(area.GetSwitchCount(), 2u);
    area.Close();
    EXPECT_TRUE(core.StopCleanup().IsOk());
    EXPECT_EQ(log_->Count(L"Running time "), 1u);
}

}  // namespace

// A host that streams keeps the input latency it was told: its driver says so (StreamState), and
// while any session's host streams a lone hiccup costs its gap at the same placement; only hiccups
// that keep coming raise it. The answer carries the figure the stream keeps. A host that stops, or
// whose session goes, lets the placement follow the units again.
TEST_F(Sessions, WhileAHostStreamsTheFigureItWasToldHolds)
{
    Start({L"VX207", L"VX512"});
    AsioSharedBuffer area(asioName_.c_str(), proto::Constants::SectionSddl());
    ASSERT_TRUE(area.Open());
    StandInDriver a(xchgName_), b(xchgName_);
    ASSERT_TRUE(a.opened && b.opened);
    uint32_t sa = 0, sb = 0;
    ASSERT_EQ(a.Connect(kClsid64, sa), MessageResult::Ok);
    ASSERT_EQ(b.Connect(kClsid32, sb), MessageResult::Ok);
    auto tick = [&](int n) {
        for (int i = 0; i < n; ++i)
            core_->OnSync(core_->Clock(), 0, 48000);
    };
    auto hiccup = [&](int64_t late) {
        units_[1]->need.lateBlocks = late;
        tick(1);
    };
    units_[0]->phase = units_[1]->phase = 96;
    tick(5);
    proto::Srv2ComRsp rsp;
    ASSERT_EQ(a.Command(proto::StreamState, sa, rsp, 1), MessageResult::Ok);
    const auto told = proto::GetBody<proto::StreamStateBody>(rsp);
    EXPECT_EQ(told.Known, proto::kStreamStateKnown);
    EXPECT_EQ(told.RecordDelaySamples, 96u);
    EXPECT_TRUE(core_->Holding());
    // Two hiccups a second apart: gaps, no move.
    hiccup(6);
    tick(250);
    hiccup(3);
    tick(250);
    EXPECT_EQ(core_->Placement(), 5);
    EXPECT_EQ(units_[0]->placement, 0u);
    // The third within ten seconds: up by what the most of them needed, announced at the next half.
    hiccup(2);
    EXPECT_EQ(core_->Placement(), 12);
    EXPECT_EQ(units_[0]->placement, 12u);
    tick(10);
    EXPECT_EQ(area.GetRecordDelay(), 7u * 192 + 96);
    // The other host streams too; one stopping is not enough.
    ASSERT_EQ(b.Command(proto::StreamState, sb, rsp, 1), MessageResult::Ok);
    ASSERT_EQ(a.Command(proto::StreamState, sa, rsp, 0), MessageResult::Ok);
    EXPECT_TRUE(core_->Holding());
    hiccup(3);
    EXPECT_EQ(core_->Placement(), 12) << "a lone hiccup while b streams";
    // b's session goes: nobody streams, and a hiccup raises at once again.
    ASSERT_EQ(b.Command(proto::Release, sb), MessageResult::Ok);
    EXPECT_FALSE(core_->Holding());
    tick(30);
    hiccup(8);
    EXPECT_EQ(core_->Placement(), 16) << "12 + 8 + 1, at the ceiling";
}
