#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/datetime.h"
#include "foundation/debuglog.h"

// The minute clock of the periodic report lines: says once per period that a period has ended.
struct ReportPeriod
{
    uint64_t lastBucket = 0;  // 0: not armed yet
    uint32_t period = 1;      // minutes, at least 1
    // The calendar time in whole seconds; replaceable so that tests can walk across boundaries.
    int64_t (*clock)() = &ReportPeriod::CalendarSeconds;

    explicit ReportPeriod(uint32_t minutes = 1) { SetPeriod(minutes); }
    void SetPeriod(uint32_t minutes) { period = minutes > 1 ? minutes : 1; }

    // True at the first check after each period boundary. The very first check only arms the
    // clock, so the first period reported may last almost two periods.
    bool IsDue();
    bool IsDueAt(int64_t seconds);

    static int64_t CalendarSeconds();
};

// Timing of a periodic event: pairs of counter stamps become whole reporting units (milliseconds
// for every owner in this system), kept in a clamped histogram with the extremes, and written as
// one "STATISTICS: " line per period. No lock: its owner keeps it to one thread at a time.
class Statistics
{
public:
    struct Summary
    {
        uint64_t unit = 0;
        double E = 0, J = 0, S = 0;
        double Min = 2147483647.0, Max = -2147483648.0;
        DateTime maxTime;  // local time of the latest new maximum
        uint64_t N = 0;
        uint64_t dropped = 0;  // events given up by the owner (packets a stalled sender dropped)
    };

    explicit Statistics(const std::wstring& name = std::wstring());
    void SetName(const std::wstring& name) { name_ = name; }
    const std::wstring& GetName() const { return name_; }

    // kind 0 reports the deviations J and S, 1 leaves them out (durations). Values below min and
    // above max are counted as min - 1 and max + 1. Throws std::invalid_argument for freq < 1,
    // unit 0 (or beyond the signed range) and a range that is empty or touches the int32 limits.
    void Init(unsigned kind, unsigned periodMinutes, int64_t freq, uint64_t unit, int32_t min, int32_t max);
    void Reset();

    // Start alone measures the time between successive calls; Start and Stop the time between
    // the two. A stamp of 0 means "no start pending", and a Stop without a pending start records
    // nothing.
    void Start(uint64_t stamp);
    void Stop(uint64_t stamp);

    // Counts events that never happened as they should (shown in the line when not 0).
    void AddDropped(uint64_t n) { summary_.dropped += n; }

    void Compute();
    // Writes the period's line to the debug log when anything was recorded, then resets.
    void Report();
    // The line of the period as Report would write it (computes first).
    std::wstring FormatReport();

    // The value an interval of ticks is counted as: rounded to the nearest unit (halves up, for
    // negative intervals too) and, unlike a plain 32-bit truncation, saturated at the int32
    // limits so a huge interval can never pass for a small one.
    int32_t ToUnits(int64_t ticks) const;

    const Summary& GetSummary() const { return summary_; }
    // Counter j holds the value Lo() + j.
    const std::vector<uint64_t>& GetHistogram() const { return histogram_; }
    int32_t Lo() const { return lo_; }
    int32_t Hi() const { return hi_; }
    ReportPeriod& Period() { return period_; }

private:
    std::wstring name_;
    unsigned kind_ = 0;
    int64_t freq_ = 1, half_ = 0;
    uint64_t unit_ = 1;
    int32_t lo_ = 0, hi_ = 0;
    std::vector<uint64_t> histogram_;
    uint64_t start_ = 0;
    Summary summary_;
    std::shared_ptr<IDebugLog> log_;
    ReportPeriod period_;
};
