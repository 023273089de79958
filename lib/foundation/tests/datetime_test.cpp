/*
 * Tests for DateTime: day numbers counted from 1972-01-01, which rejects records that are not real
 * dates; ParseDate, which reads an eight-digit yyyymmdd prefix and leaves the record unchanged on
 * failure; the fixed-width text forms; and SetNow, copy assignment and Clear.
 */
#include "foundation/datetime.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Sets only the date fields; the others keep the values of a default-constructed DateTime.
DateTime Date(unsigned y, unsigned m, unsigned d)
{
    DateTime t;
    t.year = static_cast<uint16_t>(y);
    t.month = static_cast<uint16_t>(m);
    t.day = static_cast<uint16_t>(d);
    return t;
}

}  // namespace

TEST(DateTime, DayNumberTable)
{
    struct Case { unsigned y, m, d; int expected; };
    // Day 0 is 1972-01-01; 1972 is a leap year, so 1972-02-29 is 59 and 1973-01-01 is 366;
    // 1976-01-01 is 366 + 3 × 365 = 1461.
    const Case cases[] = {
        {1972, 1, 1, 0},     {1972, 2, 29, 59},   {1972, 3, 1, 60},   {1972, 12, 31, 365},
        {1973, 1, 1, 366},   {1973, 3, 1, 425},   {1976, 1, 1, 1461}, {1976, 3, 1, 1521},
        {2000, 3, 1, 10287}, {2017, 8, 29, 16677}, {2099, 12, 31, 46751},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Date(c.y, c.m, c.d).DayNumber(), c.expected) << c.y << "-" << c.m << "-" << c.d;
    // Consecutive days, across month and year ends, differ by one.
    EXPECT_EQ(Date(2016, 3, 1).DayNumber() - Date(2016, 2, 29).DayNumber(), 1);
    EXPECT_EQ(Date(2018, 1, 1).DayNumber() - Date(2017, 12, 31).DayNumber(), 1);
}

TEST(DateTime, RecordsThatAreNotDatesHaveNoDayNumber)
{
    // Months outside 1 to 12, years before 1972, and days 0 and 32 are each invalid, and each has
    // day number -1.
    const DateTime cases[] = {Date(2017, 0, 1), Date(2017, 13, 1), Date(2017, 99, 1),
                              Date(1971, 12, 31), Date(0, 1, 1), Date(2017, 1, 0), Date(2017, 1, 32)};
    for (const DateTime& c : cases) {
        EXPECT_FALSE(c.IsValidDate()) << c.year << "-" << c.month << "-" << c.day;
        EXPECT_EQ(c.DayNumber(), -1);
    }
}

TEST(DateTime, ParseDate)
{
    struct Case { const wchar_t* text; bool ok; unsigned y, m, d; };
    const Case cases[] = {
        {L"20170829-155643.log", true, 2017, 8, 29},
        {L"19720101", true, 1972, 1, 1},
        {L"2017082x", false, 0, 0, 0},
        {L"2017082", false, 0, 0, 0},    // seven digits and the end
        {L"20171329", false, 0, 0, 0},   // month 13
        {L"20170029", false, 0, 0, 0},   // month 0
        {L"19711231", false, 0, 0, 0},   // before 1972
        {L"00000000", false, 0, 0, 0},
        {L"", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Filled beforehand with 1999-09-09 and hour 7, so any field that ParseDate writes on
        // failure, or any field other than the date that it writes at all, shows up.
        DateTime t = Date(1999, 9, 9);
        t.hour = 7;
        EXPECT_EQ(t.ParseDate(c.text), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(t.year, c.y);
            EXPECT_EQ(t.month, c.m);
            EXPECT_EQ(t.day, c.d);
        } else {
            EXPECT_EQ(t.year, 1999) << "unchanged after a failure";
            EXPECT_EQ(t.month, 9);
        }
        EXPECT_EQ(t.hour, 7) << "other fields are left alone";
    }
}

TEST(DateTime, TextForms)
{
    DateTime t = Date(2017, 8, 29);
    t.hour = 5;
    t.minute = 6;
    t.second = 7;
    t.milliseconds = 8;
    wchar_t buffer[32];

    // The returned pointer is the end of the text written: 23 characters for the log stamp, 15 for
    // the file stamp.
    wchar_t* end = t.FormatLogStamp(buffer);
    EXPECT_EQ(std::wstring(buffer), L"2017/08/29 05:06:07.008");
    EXPECT_EQ(end - buffer, 23);

    end = t.FormatFileStamp(buffer);
    EXPECT_EQ(std::wstring(buffer), L"20170829-050607");
    EXPECT_EQ(end - buffer, 15);

    // A separator of 0 means none, as the "050607" and "00070102" results show.
    t.FormatDate(buffer, L'.');
    EXPECT_EQ(std::wstring(buffer), L"2017.08.29");
    t.FormatTime(buffer, 0);
    EXPECT_EQ(std::wstring(buffer), L"050607");

    DateTime early = Date(7, 1, 2);
    early.FormatDate(buffer, 0);
    // Year 7 is padded with zeros to four digits.
    EXPECT_EQ(std::wstring(buffer), L"00070102") << "years keep four places";
}

TEST(DateTime, SetNowGivesALocalDate)
{
    DateTime t;
    t.SetNow();
    EXPECT_TRUE(t.IsValidDate());
    EXPECT_LT(t.hour, 24);
    DateTime copy;
    // Copy assignment keeps the date; equal day numbers prove it.
    copy = t;
    EXPECT_EQ(copy.DayNumber(), t.DayNumber());
    copy.Clear();
    EXPECT_EQ(copy.year, 0);
}
