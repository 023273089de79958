#include <gtest/gtest.h>

#include <time.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "loopback.h"
#include "network/rtpstats.h"

using looptest::WaitFor;

namespace {

using looptest::LineCatcher;

constexpr int64_t kFreq = 10000000;  // the counter of Windows and Wine
constexpr uint64_t kMs = 10000;      // ticks per millisecond at kFreq
constexpr uint64_t kBase = 123456789;

// Set up as every owner in the system does: 1 minute, milliseconds, histogram 0..50.
struct Timing : Statistics
{
    explicit Timing(const wchar_t* name, unsigned kind = 0) : Statistics(name) { Init(kind, 1, kFreq, 1000, 0, 50); }

    // Intervals given in ticks, recorded as Start/Stop pairs.
    void Record(int64_t ticks)
    {
        Start(kBase);
        Stop(kBase + static_cast<uint64_t>(ticks));
    }
    void RecordMs(int64_t ms, uint64_t times = 1)
    {
        for (uint64_t i = 0; i < times; ++i)
            Record(ms * static_cast<int64_t>(kMs));
    }
    uint64_t Count(int32_t value) const { return GetHistogram()[static_cast<size_t>(value - Lo())]; }
    std::wstring MaxTime() const
    {
        wchar_t t[16];
        GetSummary().maxTime.FormatTime(t, L':');
        return t;
    }
};

int64_t gFakeSeconds = 0;
int64_t FakeClock()
{
    return gFakeSeconds;
}

}  // namespace

// The report clock reads the system time itself: it must be the calendar time the C library gives.
TEST(ReportPeriodClock, CalendarSecondsAreTheCLibrarysTime)
{
    const int64_t before = _time64(nullptr);
    const int64_t ours = ReportPeriod::CalendarSeconds();
    const int64_t after = _time64(nullptr);
    EXPECT_GE(ours, before);
    EXPECT_LE(ours, after);
}

TEST(StatisticsUnits, TicksRoundToWholeMillisecondsAndSaturate)
{
    Timing s(L"T");
    struct Case
    {
        int64_t ticks;
        int32_t ms;
    } cases[] = {
        {40000, 4},
        {44999, 4},
        {45000, 5},
        {0, 0},
        {4999, 0},
        {5000, 1},
        {-40000, -4},
        {-45000, -4},
        {-45001, -5},
        {-5000, 0},
        {-5001, -1},  // rounds to the nearest, not toward zero
        {static_cast<int64_t>(std::numeric_limits<int32_t>::max()) * 10000, std::numeric_limits<int32_t>::max()},
        // A 32-bit truncation would make 2^32 ms + 5 ms look like 5 ms.
        {(int64_t(1) << 32) * 10000 + 50000, std::numeric_limits<int32_t>::max()},
        {std::numeric_limits<int64_t>::max(), std::numeric_limits<int32_t>::max()},
        {std::numeric_limits<int64_t>::min(), std::numeric_limits<int32_t>::min()},
        {-(int64_t(1) << 50), std::numeric_limits<int32_t>::min()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(s.ToUnits(c.ticks), c.ms) << c.ticks;

    // Stamps already in the reporting unit are taken as they are.
    Statistics same(L"same");
    same.Init(0, 1, 1000, 1000, 0, 50);
    EXPECT_EQ(same.ToUnits(7), 7);
    EXPECT_EQ(same.ToUnits(int64_t(1) << 40), std::numeric_limits<int32_t>::max());
}

TEST(StatisticsHistogram, ValuesClampIntoTheEndCountersWhileMinAndMaxStayTrue)
{
    struct Case
    {
        int64_t ms;
        int32_t counted;
    } cases[] = {{120, 51}, {0, 0}, {-5, -1}, {50, 50}, {51, 51}, {-1, -1}, {4, 4}};
    for (const auto& c : cases) {
        Timing s(L"T");
        s.RecordMs(c.ms);
        EXPECT_EQ(s.GetHistogram().size(), 53u);
        EXPECT_EQ(s.Count(c.counted), 1u) << c.ms;
        EXPECT_EQ(s.GetSummary().N, 1u);
        EXPECT_EQ(s.GetSummary().Max, double(c.ms));
        EXPECT_EQ(s.GetSummary().Min, double(c.ms));
        s.Compute();
        EXPECT_EQ(s.GetSummary().E, double(c.counted)) << "the mean is taken over the clamped values";
    }
}

TEST(StatisticsRecording, StartAloneMeasuresSuccessiveCallsAndStopNeedsAStart)
{
    Timing s(L"T");
    s.Stop(kBase);  // nothing pending: must not record the counter's uptime as an interval
    EXPECT_EQ(s.GetSummary().N, 0u);

    const uint64_t stamps[] = {kBase, kBase + 4 * kMs, kBase + 8 * kMs, kBase + 14 * kMs};
    for (uint64_t t : stamps)
        s.Start(t);
    EXPECT_EQ(s.GetSummary().N, 3u);
    EXPECT_EQ(s.Count(4), 2u);
    EXPECT_EQ(s.Count(6), 1u);

    s.Stop(kBase + 15 * kMs);  // closes the interval begun by the last Start
    s.Stop(kBase + 99 * kMs);  // and then there is none
    EXPECT_EQ(s.GetSummary().N, 4u);
    EXPECT_EQ(s.Count(1), 1u);
    EXPECT_EQ(s.GetSummary().Max, 6.0);
    EXPECT_EQ(s.GetSummary().Min, 1.0);

    Statistics bare(L"not set up");
    bare.Start(kBase);
    bare.Stop(kBase + kMs);  // no histogram yet: nothing recorded, nothing touched
    EXPECT_EQ(bare.GetSummary().N, 0u);
}

TEST(StatisticsReport, LinesOfBothKinds)
{
    // 15000 intervals of 4 ms, one of 3 ms, one of 9 ms.
    Timing recv(L"U1.RtpManager.Recv");
    recv.RecordMs(4, 15000);
    recv.RecordMs(3);
    recv.RecordMs(9);
    EXPECT_EQ(recv.FormatReport(), L"STATISTICS: U1.RtpManager.Recv: N=15002, E=4.00027, J=0.000666542, "
                                   L"S=0.0416297, Min=3, Max=9(" +
                                       recv.MaxTime() + L"), Unit=1/1000");

    Timing dur(L"S.OutSyncDur", 1);
    dur.RecordMs(0, 3);
    dur.RecordMs(2);
    dur.RecordMs(130);
    EXPECT_EQ(dur.FormatReport(), L"STATISTICS: S.OutSyncDur: N=5, E=10.6, Min=0, Max=130(" + dur.MaxTime() +
                                      L"), Unit=1/1000");
}

TEST(StatisticsReport, WritesToTheLogOnlyWhenSomethingWasRecordedAndResets)
{
    LineCatcher lines;
    ASSERT_TRUE(lines.Attached());
    const std::wstring name = L"ReportTest." + std::to_wstring(::GetCurrentProcessId());
    Timing quiet((name + L".Quiet").c_str());
    quiet.Report();

    Timing busy((name + L".Busy").c_str());
    busy.RecordMs(4, 2);
    busy.RecordMs(7);
    const std::wstring expected = busy.FormatReport();
    busy.Report();
    EXPECT_EQ(busy.GetSummary().N, 0u);
    EXPECT_EQ(busy.GetSummary().Min, 2147483647.0);
    EXPECT_EQ(busy.GetSummary().Max, -2147483648.0);
    EXPECT_EQ(busy.Count(4), 0u);
    busy.Report();  // the period after a report is empty again

    const std::wstring marker = name + L".Marker";
    GetProcessLog()->Write(marker);
    ASSERT_TRUE(WaitFor([&] { return lines.Has(marker); }));
    EXPECT_TRUE(lines.Has(L" @ " + expected + L"\r\n"));
    EXPECT_EQ(lines.Count(name + L".Busy:"), 1u);
    EXPECT_FALSE(lines.Has(name + L".Quiet"));
}

TEST(StatisticsReport, PeriodEndInsideStopWritesTheLineOfThePeriod)
{
    LineCatcher lines;
    ASSERT_TRUE(lines.Attached());
    const std::wstring name = L"PeriodTest." + std::to_wstring(::GetCurrentProcessId());
    Timing s(name.c_str());
    s.Period().clock = &FakeClock;
    gFakeSeconds = 1800000000;    // on a minute boundary
    s.RecordMs(4, 3);             // the first check arms the clock, later ones in the same minute wait
    gFakeSeconds += 59;
    s.RecordMs(5);
    EXPECT_EQ(s.GetSummary().N, 4u);
    gFakeSeconds += 1;            // next minute: this Stop records and then reports all five
    s.RecordMs(6);
    EXPECT_EQ(s.GetSummary().N, 0u);
    s.RecordMs(8);
    EXPECT_EQ(s.GetSummary().N, 1u);

    const std::wstring marker = name + L".Marker";
    GetProcessLog()->Write(marker);
    ASSERT_TRUE(WaitFor([&] { return lines.Has(marker); }));
    EXPECT_TRUE(lines.Has(L"STATISTICS: " + name + L": N=5, E=4.6,"));
    EXPECT_EQ(lines.Count(name + L":"), 1u);
}

TEST(ReportPeriodClock, FirstCheckArmsAndEachBoundaryReportsOnce)
{
    struct Step
    {
        int64_t seconds;
        bool due;
    };
    struct Case
    {
        uint32_t period;
        std::vector<Step> steps;
    } cases[] = {
        // The first check never reports, even right after a boundary.
        {1, {{1800000600, false}, {1800000601, false}, {1800000659, false}, {1800000660, true}, {1800000660, false},
             {1800000719, false}, {1800000900, true}}},
        {0, {{1800000061, false}, {1800000119, false}, {1800000120, true}}},  // 0 counts as 1 minute
        {5, {{1800000299, false}, {1800000300, true}, {1800000599, false}, {1800000600, true}, {1800000650, false}}},
        // A clock set back starts another period too.
        {1, {{1800006000, false}, {1800005990, true}, {1800005995, false}}},
    };
    for (const auto& c : cases) {
        ReportPeriod p(c.period);
        EXPECT_GE(p.period, 1u);
        for (const auto& s : c.steps)
            EXPECT_EQ(p.IsDueAt(s.seconds), s.due) << "period " << c.period << " at " << s.seconds;
    }
    ReportPeriod real;
    EXPECT_FALSE(real.IsDue());
}

TEST(StatisticsSetup, ProgrammingErrorsAreRefused)
{
    Statistics s(L"bad");
    struct Case
    {
        int64_t freq;
        uint64_t unit;
        int32_t min, max;
    } cases[] = {
        {0, 1000, 0, 50},
        {kFreq, 0, 0, 50},
        {kFreq, 1000, 50, 50},
        {kFreq, 1000, 51, 50},
        {kFreq, 1000, std::numeric_limits<int32_t>::min(), 0},
        {kFreq, 1000, 0, std::numeric_limits<int32_t>::max()},
        {kFreq, uint64_t(1) << 63, 0, 50},
    };
    for (const auto& c : cases)
        EXPECT_THROW(s.Init(0, 1, c.freq, c.unit, c.min, c.max), std::invalid_argument) << c.freq << " " << c.unit;
    s.Init(0, 1, kFreq, 1000, -3, 3);
    EXPECT_EQ(s.Lo(), -4);
    EXPECT_EQ(s.Hi(), 4);
    EXPECT_EQ(s.GetHistogram().size(), 9u);
}
