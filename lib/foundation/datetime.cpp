/*
 * Fills a DateTime from the local clock, shifts it by whole seconds through the system's 100-ns
 * file time, writes its fields as fixed-width digit text, and reads and checks a YYYYMMDD date.
 * DayNumber and ParseDate serve the log clean-up, which compares file-name dates against today as
 * day counts from 1972.
 */
#include "foundation/datetime.h"

#include "foundation/win.h"

namespace {

// Writes the low `places` digits right to left, zero-padded: 7 in 2 places gives "07", and 12345
// in 4 places gives "2345".
wchar_t* Digits(wchar_t* out, unsigned value, int places)
{
    for (int i = places - 1; i >= 0; --i) {
        out[i] = static_cast<wchar_t>(L'0' + value % 10);
        value /= 10;
    }
    return out + places;
}

// Days before each month in a non-leap year; for example, March starts at day 59.
const int kMonthStart[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

}  // namespace

void DateTime::SetNow()
{
    SYSTEMTIME st;
    ::GetLocalTime(&st);
    FromSystemTime(&st);
}

void DateTime::AddSeconds(uint32_t seconds)
{
    // Going through the file time lets the system carry seconds into minutes, days, months and
    // years. If either conversion fails, the record stays unchanged.
    SYSTEMTIME st = {year, month, dayOfWeek, day, hour, minute, second, milliseconds};
    FILETIME ft;
    if (!::SystemTimeToFileTime(&st, &ft))
        return;
    ULARGE_INTEGER v;
    v.LowPart = ft.dwLowDateTime;
    v.HighPart = ft.dwHighDateTime;
    v.QuadPart += static_cast<uint64_t>(seconds) * 10000000;
    ft.dwLowDateTime = v.LowPart;
    ft.dwHighDateTime = v.HighPart;
    if (::FileTimeToSystemTime(&ft, &st))
        FromSystemTime(&st);
}

void DateTime::FromSystemTime(const void* systemTime)
{
    const SYSTEMTIME& st = *static_cast<const SYSTEMTIME*>(systemTime);
    year = st.wYear;
    month = st.wMonth;
    dayOfWeek = st.wDayOfWeek;
    day = st.wDay;
    hour = st.wHour;
    minute = st.wMinute;
    second = st.wSecond;
    milliseconds = st.wMilliseconds;
}

wchar_t* DateTime::FormatDate(wchar_t* out, wchar_t sep) const
{
    out = Digits(out, year, 4);
    if (sep)
        *out++ = sep;
    out = Digits(out, month, 2);
    if (sep)
        *out++ = sep;
    out = Digits(out, day, 2);
    *out = L'\0';
    return out;
}

wchar_t* DateTime::FormatTime(wchar_t* out, wchar_t sep) const
{
    out = Digits(out, hour, 2);
    if (sep)
        *out++ = sep;
    out = Digits(out, minute, 2);
    if (sep)
        *out++ = sep;
    out = Digits(out, second, 2);
    // Milliseconds appear only in the separated form, so the file stamp stays at hhmmss.
    if (sep) {
        *out++ = L'.';
        out = Digits(out, milliseconds, 3);
    }
    *out = L'\0';
    return out;
}

wchar_t* DateTime::FormatFileStamp(wchar_t* out) const
{
    out = FormatDate(out, 0);
    *out++ = L'-';
    return FormatTime(out, 0);
}

wchar_t* DateTime::FormatLogStamp(wchar_t* out) const
{
    out = FormatDate(out, L'/');
    *out++ = L' ';
    return FormatTime(out, L':');
}

bool DateTime::IsValidDate() const
{
    return year >= 1972 && month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

int DateTime::DayNumber() const
{
    if (!IsValidDate())
        return -1;
    // The +1 adds the leap day of each four-year group's first year once February is past. For
    // example, 1973-01-01 gives 365 + 0 + 0 + 1 = 366, and 1972-03-01 gives 59 + 1 = 60.
    const unsigned y = year - 1972u;
    int days = static_cast<int>((y / 4) * 1461 + (y % 4) * 365) + kMonthStart[month - 1] + day - 1;
    if (y % 4 != 0 || month >= 3)
        days += 1;
    return days;
}

bool DateTime::ParseDate(const wchar_t* p)
{
    if (!p)
        return false;
    unsigned v[8];
    for (int i = 0; i < 8; ++i) {
        // A NUL fails this test, so a short string stops here before any read past its end.
        if (p[i] < L'0' || p[i] > L'9')
            return false;
        v[i] = static_cast<unsigned>(p[i] - L'0');
    }
    // Working on a copy keeps the record unchanged when the date is rejected.
    DateTime parsed = *this;
    parsed.year = static_cast<uint16_t>(v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3]);
    parsed.month = static_cast<uint16_t>(v[4] * 10 + v[5]);
    parsed.day = static_cast<uint16_t>(v[6] * 10 + v[7]);
    if (!parsed.IsValidDate())
        return false;
    *this = parsed;
    return true;
}
