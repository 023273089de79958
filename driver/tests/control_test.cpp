// The unit control interface against a stand-in service: descriptions, receiver frequencies and
// radio quality reports, and the bounds of the caller's arrays.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "fake_host.h"

using namespace standin;

namespace {

const uint32_t kGuard = 0xA5A5A5A5;

class Control : public ::testing::Test
{
protected:
    Control() : names_(UniqueNames("control")), service(names_, Settings{}), driver(names_) {}

    void SetUp() override
    {
        ASSERT_TRUE(service.created);
        ASSERT_TRUE(driver.WaitAccessed());
    }

    // A request may find no answer within the driver's time-out on a loaded machine: a call that
    // failed is made again, a few times. The calls made, or 0 when none of them succeeded.
    template <typename F>
    static int Again(F call)
    {
        for (int calls = 1; calls <= 5; ++calls)
            if (call())
                return calls;
        return 0;
    }

    // Asks for a report the service sends at once, until one comes within the driver's wait: on a
    // loaded machine it may come later, and then the next request asks again.
    int AskQuality(uint32_t unit, vx512::RadioQuality* q)
    {
        return Again([&] { return driver.control->GetUnitRadioQuality(unit, q); });
    }

    // Makes a quality request until the service has taken one (counted beyond before): on a loaded
    // machine a request may time out before the service sees it.
    template <typename F>
    void AskTaken(F ask, int before)
    {
        for (int n = 0; n < 5 && service.qualityQueries == before; ++n)
            ask();
    }

    vx418com::ServiceObjectNames names_;
    Service service;
    Driver driver;
};

}  // namespace

TEST_F(Control, DescriptionsOfEachUnit)
{
    ASSERT_EQ(driver.control->GetNumUnits(), 2u);
    struct Case
    {
        uint32_t unit;
        const char* type;
        const char* id;
        uint32_t state, record, playback;
    };
    const Case cases[] = {{0, "VX512", "fm-1", 1, 4, 0}, {1, "VX418", "io-\xC3\xBC", 0, 2, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unit);
        vx512::UnitDescription d;
        std::memset(&d, 0x55, sizeof d);
        ASSERT_TRUE(Again([&] { return driver.control->GetUnitDescription(c.unit, &d); }));
        EXPECT_STREQ(d.UnitType, c.type);
        EXPECT_STREQ(d.UnitId, c.id);
        EXPECT_EQ(d.State, c.state);
        EXPECT_EQ(d.RecordChannels, c.record);
        EXPECT_EQ(d.PlaybackChannels, c.playback);
    }
}

TEST_F(Control, UnitAtTheUnitCountIsRefusedWithoutARequest)
{
    const int descriptions = service.descriptionQueries, qualities = service.qualityQueries;
    vx512::UnitDescription d;
    std::memset(&d, 0x55, sizeof d);
    EXPECT_FALSE(driver.control->GetUnitDescription(2, &d));
    EXPECT_EQ(d.UnitType[0], 0) << "cleared";
    EXPECT_EQ(d.UnitId[0], 0);
    EXPECT_EQ(d.RecordChannels, 0u);
    uint32_t freqs[16];
    EXPECT_FALSE(driver.control->GetUnitRadioFreqs(2, freqs));
    EXPECT_FALSE(driver.control->SetUnitRadioFreqs(2, freqs));
    vx512::RadioQuality q[16];
    EXPECT_FALSE(driver.control->GetUnitRadioQuality(2, q));
    EXPECT_FALSE(driver.control->GetUnitRadioQuality(0xFFFFFFFF, q));
    EXPECT_EQ(service.descriptionQueries, descriptions);
    EXPECT_EQ(service.qualityQueries, qualities);
}

TEST_F(Control, FrequenciesFillOneEntryPerReceiverOnly)
{
    // Unit 0 has four record channels: two receivers. The service reports more values than that;
    // the caller's array holds one per receiver and nothing beyond it is written.
    uint32_t freqs[3] = {1, 1, kGuard};
    ASSERT_TRUE(Again([&] { return driver.control->GetUnitRadioFreqs(0, freqs); }));
    EXPECT_EQ(freqs[0], 87500u);
    EXPECT_EQ(freqs[1], 87501u);
    EXPECT_EQ(freqs[2], kGuard);

    // Unit 1 has one receiver: one frequency goes out, followed by zeros.
    const uint32_t set[2] = {101700, 99900};
    ASSERT_TRUE(Again([&] { return driver.control->SetUnitRadioFreqs(1, set); }));
    {
        std::lock_guard<std::mutex> lock(service.freqsMutex);
        EXPECT_EQ(service.freqs[1][0], 101700u);
        for (uint32_t i = 1; i < 16; ++i)
            EXPECT_EQ(service.freqs[1][i], 0u) << i;
    }
    uint32_t back[2] = {0, kGuard};
    ASSERT_TRUE(Again([&] { return driver.control->GetUnitRadioFreqs(1, back); }));
    EXPECT_EQ(back[0], 101700u);
    EXPECT_EQ(back[1], kGuard);
}

TEST_F(Control, RadioQualityArrivesAsServiceNotification)
{
    struct Case
    {
        const char* what;
        uint32_t unit;
        uint32_t count;  // values in the report; 0: one per receiver
        uint32_t filled;
    };
    const Case cases[] = {{"two receivers", 0, 0, 2}, {"one receiver", 1, 0, 1}, {"report of 40 values", 0, 40, 2}};
    int firstCalls = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        service.qualityCount = c.count;
        vx512::RadioQuality q[3];
        std::memset(q, 0xA5, sizeof q);
        const int calls = AskQuality(c.unit, q);
        ASSERT_GT(calls, 0);
        firstCalls += calls == 1;
        for (uint32_t i = 0; i < c.filled; ++i) {
            EXPECT_EQ(q[i].Rssi, 100 + i);
            EXPECT_EQ(q[i].Snr, 200 + i);
            EXPECT_EQ(q[i].Multipath, 300 + i);
            EXPECT_EQ(q[i].Pilot, 400 + i);
        }
        EXPECT_EQ(q[c.filled].Rssi, kGuard) << "nothing beyond the receivers";
    }
    // The service reports at once: a loaded machine may stretch one read past the driver's wait,
    // not most of them.
    EXPECT_GE(firstCalls, 2) << "reports came within the driver's wait";
    EXPECT_EQ(service.notifyResult, 0u) << "posted";
}

TEST_F(Control, RadioQualityRefusalsAndLateReports)
{
    vx512::RadioQuality q[2];
    service.acceptQuality = false;
    EXPECT_FALSE(driver.control->GetUnitRadioQuality(0, q)) << "the service did not take the request";
    // A request whose answer came too late for the driver is still served: let that happen
    // before the service accepts again, or it would serve it as accepted.
    WaitUntil([&] { return service.qualityQueries >= 1; }, 1000);
    service.acceptQuality = true;

    // A report later than the wait is still stored, and the next request asks again. The report
    // comes well after the driver's wait, however a loaded machine stretches the driver's sleeps.
    // A request whose own answer came too late never reached the service: it is asked again. On a
    // machine loaded far beyond its cores the driver may lose its session meanwhile and attach
    // anew, with a fresh unit list: then the round is made again.
    service.qualityDelayMs = 1500;
    vx418com::UnitInfo info;
    bool stored = false;
    for (int round = 0; round < 3 && !stored; ++round) {
        const int connects = service.connects, sent = service.notifications, before = service.qualityQueries;
        AskTaken([&] { EXPECT_FALSE(driver.control->GetUnitRadioQuality(0, q)); }, before);
        ASSERT_TRUE(WaitUntil([&] { return service.notifications > sent; }));
        stored = WaitUntil([&] { return driver.Link().GetUnit(0, info) && info.qualityArrived; });
        ASSERT_TRUE(stored || service.connects != connects) << "notification result " << service.notifyResult;
    }
    ASSERT_TRUE(stored);
    EXPECT_EQ(info.quality[1].Snr, 201);
    service.qualityDelayMs = 0;
    const int asked = service.qualityQueries;
    const int requests = AskQuality(0, q);
    EXPECT_GT(requests, 0);
    // One request per call, asked again within the call only when its answer did not come in time
    // (a loaded machine), at most once per request time-out of the driver's wait.
    EXPECT_GE(service.qualityQueries, asked + 1);
    EXPECT_LE(service.qualityQueries,
              asked + requests * int(1 + vx418com::DriverConstants::RadioQualityWaitMs() /
                                             vx418com::DriverConstants::RequestTimeoutMs()));

    // A report for a unit beyond the list changes nothing, and the next one is taken as usual.
    service.qualityUnitShift = 7;
    const int sent = service.notifications;
    AskTaken([&] { EXPECT_FALSE(driver.control->GetUnitRadioQuality(0, q)); }, service.qualityQueries);
    ASSERT_TRUE(WaitUntil([&] { return service.notifications > sent; }));
    EXPECT_EQ(service.notifyResult, 0u);
    service.qualityUnitShift = 0;
    EXPECT_GT(AskQuality(1, q), 0);
    EXPECT_EQ(q[0].Pilot, 400);
    ASSERT_TRUE(driver.Link().GetUnit(0, info));
    EXPECT_EQ(info.qualityArrived, 0) << "the report for unit 7 was taken for unit 0";
}

// A request whose answer did not come in time may never have reached the service (a busy machine):
// the read asks again within the host's wait instead of failing while the report can still come.
TEST_F(Control, ARadioQualityRequestAnsweredTooLateIsAskedAgainWithinTheWait)
{
    vx512::RadioQuality q[2];
    const int before = service.qualityQueries;
    service.lateQualityNo = before + 1;
    const uint64_t begin = os::QpcNow();
    const bool got = driver.control->GetUnitRadioQuality(0, q);
    const uint64_t ms = os::QpcTicksToMs(os::QpcNow() - begin);
    std::printf("[ figures  ] read after a late answer: %s after %llu ms, %d requests\n", got ? "answered" : "failed",
                static_cast<unsigned long long>(ms), service.qualityQueries - before);
    EXPECT_GE(service.qualityQueries, before + 2) << "the request was not asked again";
    // It gives up only once the wait is over (a machine loaded far beyond its cores gets there).
    EXPECT_TRUE(got || ms >= vx418com::DriverConstants::RadioQualityWaitMs());
    if (got) {
        EXPECT_EQ(q[1].Snr, 201);
    }
}
