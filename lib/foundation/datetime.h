#pragma once
#include <cstdint>

// A local date and time with the field layout of the system's SYSTEMTIME, and the fixed-width
// text forms used in log lines and log file names.
struct DateTime
{
    uint16_t year = 0;
    uint16_t month = 0;  // 1-12
    uint16_t dayOfWeek = 0;
    uint16_t day = 0;    // 1-31
    uint16_t hour = 0;
    uint16_t minute = 0;
    uint16_t second = 0;
    uint16_t milliseconds = 0;

    void SetNow();  // local time
    // Moves the record forward by whole seconds, across minutes, days, months and years.
    void AddSeconds(uint32_t seconds);
    void Clear() { *this = DateTime(); }

    // YYYY sep MM sep DD and a NUL (sep 0: no separator); returns the position of the NUL.
    wchar_t* FormatDate(wchar_t* out, wchar_t sep) const;
    // hh sep mm sep ss, with ".mmm" when sep is not 0, and a NUL; returns the position of the NUL.
    wchar_t* FormatTime(wchar_t* out, wchar_t sep) const;
    // YYYYMMDD-hhmmss (15 characters and a NUL).
    wchar_t* FormatFileStamp(wchar_t* out) const;
    // YYYY/MM/DD hh:mm:ss.mmm (23 characters and a NUL).
    wchar_t* FormatLogStamp(wchar_t* out) const;

    // True for a month 1-12, a day 1-31 and a year from 1972 on: the range DayNumber counts in.
    bool IsValidDate() const;
    // Days since 1972-01-01 (day 0), counting every fourth year as a leap year (right until
    // 2099). -1 for a record that is not a valid date.
    int DayNumber() const;
    // Reads YYYYMMDD from the first 8 characters of p into year, month and day and leaves the
    // other fields. False, with the record unchanged, unless the 8 characters are digits that
    // form a valid date: a name that merely looks like a stamp must not pass as a date.
    bool ParseDate(const wchar_t* p);

private:
    void FromSystemTime(const void* systemTime);  // a SYSTEMTIME; kept out of this header
};
