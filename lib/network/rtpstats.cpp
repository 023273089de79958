#include "network/rtpstats.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "foundation/clock.h"
#include "foundation/environment.h"
#include "foundation/win.h"

int64_t ReportPeriod::CalendarSeconds()
{
    // Every record asks this at each event it times (the clock's, each stream's): the system time
    // is read in place, where the C library's time() under Wine also looks up the time zone, a
    // round trip to the Wine server that grew with the streams on every tick.
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    const uint64_t since1601 = (uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return static_cast<int64_t>(since1601 / 10000000u) - 11644473600;
}

bool ReportPeriod::IsDue()
{
    return IsDueAt(clock());
}

bool ReportPeriod::IsDueAt(int64_t seconds)
{
    const uint64_t bucket = static_cast<uint64_t>(seconds) / 60 / period * period;
    if (bucket == lastBucket)
        return false;
    const bool armed = lastBucket != 0;
    lastBucket = bucket;
    return armed;
}

Statistics::Statistics(const std::wstring& name) : name_(name), log_(GetProcessLog())
{
    Reset();
}

void Statistics::Init(unsigned kind, unsigned periodMinutes, int64_t freq, uint64_t unit, int32_t min, int32_t max)
{
    if (freq < 1 || unit == 0 || unit > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        throw std::invalid_argument("Statistics::Init: bad frequency or unit");
    if (min >= max || min == std::numeric_limits<int32_t>::min() || max == std::numeric_limits<int32_t>::max())
        throw std::invalid_argument("Statistics::Init: bad histogram range");
    kind_ = kind;
    freq_ = freq;
    half_ = freq / 2;
    unit_ = unit;
    lo_ = min - 1;
    hi_ = max + 1;
    histogram_.assign(static_cast<size_t>(static_cast<int64_t>(hi_) - lo_ + 1), 0);
    period_.SetPeriod(periodMinutes);
    Reset();
}

void Statistics::Reset()
{
    std::fill(histogram_.begin(), histogram_.end(), 0);
    start_ = 0;
    summary_ = Summary();
    summary_.unit = unit_;
    summary_.maxTime.SetNow();
}

void Statistics::Start(uint64_t stamp)
{
    if (start_ != 0)
        Stop(stamp);
    start_ = stamp;
}

int32_t Statistics::ToUnits(int64_t ticks) const
{
    int64_t v;
    const int64_t unit = static_cast<int64_t>(summary_.unit);
    if (static_cast<uint64_t>(freq_) == summary_.unit) {
        v = ticks;
    } else if (unit != 0 && ticks <= (std::numeric_limits<int64_t>::max() - half_) / unit &&
               ticks >= std::numeric_limits<int64_t>::min() / unit) {
        // Floor division: a plain / truncates toward zero, which would round a negative interval
        // of -1.4 units to 0 instead of -1.
        const int64_t n = ticks * unit + half_;
        v = n / freq_;
        if (n % freq_ != 0 && n < 0)
            --v;
    } else {
        // Only a stamp from far outside any real interval gets here; the exact quotient without
        // the half-unit rounding is as good as any for a value that is about to saturate.
        v = MulDiv64(ticks, unit, freq_);
    }
    if (v > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

void Statistics::Stop(uint64_t stamp)
{
    if (start_ == 0)
        return;  // without a start, stamp - 0 would pass the counter's whole uptime as one interval
    const int64_t ticks = static_cast<int64_t>(stamp - start_);
    start_ = 0;
    if (histogram_.empty())
        return;  // not set up
    int32_t v = ToUnits(ticks);
    if (v > summary_.Max) {
        summary_.Max = v;
        summary_.maxTime.SetNow();
    }
    if (v < summary_.Min)
        summary_.Min = v;
    if (v < lo_)
        v = lo_;
    if (v > hi_)
        v = hi_;
    ++histogram_[static_cast<size_t>(static_cast<int64_t>(v) - lo_)];
    ++summary_.N;
    if (period_.IsDue())
        Report();
}

void Statistics::Compute()
{
    if (summary_.N == 0)
        return;
    const double n = static_cast<double>(summary_.N);
    double sum = 0;
    for (size_t j = 0; j < histogram_.size(); ++j)
        sum += (static_cast<double>(lo_) + static_cast<double>(j)) * static_cast<double>(histogram_[j]);
    const double e = sum / n;
    double absDev = 0, sqDev = 0;
    for (size_t j = 0; j < histogram_.size(); ++j) {
        const double d = static_cast<double>(lo_) + static_cast<double>(j) - e;
        const double h = static_cast<double>(histogram_[j]);
        absDev += std::fabs(d) * h;
        sqDev += d * d * h;
    }
    summary_.E = e;
    summary_.J = absDev / n;
    summary_.S = std::sqrt(sqDev / n);
}

std::wstring Statistics::FormatReport()
{
    Compute();
    std::wostringstream line;
    line << L"STATISTICS: " << name_ << L":" << L" N=" << summary_.N << L", E=" << summary_.E;
    if (kind_ == 0)
        line << L", J=" << summary_.J << L", S=" << summary_.S;
    wchar_t time[16];
    summary_.maxTime.FormatTime(time, L':');
    line << L", Min=" << summary_.Min << L", Max=" << summary_.Max << L"(" << time << L")" << L", Unit=1/"
         << summary_.unit;
    if (summary_.dropped != 0)
        line << L", Dropped=" << summary_.dropped;
    return line.str();
}

void Statistics::Report()
{
    if (summary_.N != 0 && log_)
        log_->Write(FormatReport());
    Reset();
}
