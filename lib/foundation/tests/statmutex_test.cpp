#include "foundation/statmutex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "foundation/debuglog.h"
#include "foundation/environment.h"
#include "foundation/tests/log_lines.h"

namespace {

const uint32_t tenMHz = 10000000;

}  // namespace

TEST(LockReport, LineFromStamps)
{
    const struct {
        const char* what;
        os::LockStamps stamps;
        const wchar_t* expected;
    } cases[] = {
        {"held 4 ms: quiet", {1000, 1000, 41000, 41000, tenMHz}, L""},
        {"just under the threshold", {0, 0, 49999, 49999, tenMHz}, L""},
        {"exactly the threshold", {0, 0, 50000, 50000, tenMHz}, L"LOCK: M: Total=5 Waiting=0 Owning=5 Release=0"},
        {"acquired at once, held 7 ms", {1000, 1000, 71000, 71000, tenMHz},
         L"LOCK: M: Total=7 Waiting=0 Owning=7 Release=0"},
        {"each phase truncated", {0, 29999, 89999, 119999, tenMHz},
         L"LOCK: M: Total=11 Waiting=2 Owning=6 Release=3"},
        // Values beyond 32 bits, which a %d would have misread on i686.
        {"held 7 minutes", {0, 0, 4300000000ull, 4300000000ull, tenMHz},
         L"LOCK: M: Total=430000 Waiting=0 Owning=430000 Release=0"},
        {"milliseconds beyond 32 bits", {0, 0, 5000000000ull, 5000000000ull, 1000},
         L"LOCK: M: Total=5000000000 Waiting=0 Owning=5000000000 Release=0"},
        {"no counter", {0, 0, 0, 0, 0}, L""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(os::LockReportLine(L"M", c.stamps, 5), c.expected) << c.what;
}

TEST(DurationReport, LineFromStamps)
{
    EXPECT_EQ(os::DurationReportLine(L"Setup", 100, 100 + 49999, tenMHz, 5), L"");
    EXPECT_EQ(os::DurationReportLine(L"Setup", 100, 100 + 50000, tenMHz, 5), L"DURATION: 5 ms : Setup");
    EXPECT_EQ(os::DurationReportLine(L"Setup", 0, 6000000000ull, 1000, 5), L"DURATION: 6000000000 ms : Setup");
    EXPECT_EQ(os::DurationReportLine(L"Setup", 0, 1 << 30, 0, 5), L"");
    EXPECT_EQ(os::DurationReportLine(nullptr, 0, 70000, tenMHz, 5), L"DURATION: 7 ms : ");
}

TEST(StatLock, ExcludesAndTheRecursiveKindNests)
{
    os::StatMutex m(L"Test::Mutex");
    EXPECT_EQ(m.Name(), L"Test::Mutex");
    int counter = 0;
    auto add = [&] {
        for (int i = 0; i < 20000; ++i) {
            os::StatLock lock(m);
            counter = counter + 1;
        }
    };
    std::thread a(add), b(add);
    a.join();
    b.join();
    EXPECT_EQ(counter, 40000);

    os::StatRecursiveMutex r(L"Test::Recursive");
    {
        os::StatLock outer(r);
        os::StatLock inner(r);
    }
    std::atomic<bool> taken{false};
    std::thread other([&] { os::StatLock lock(r); taken = true; });
    other.join();
    EXPECT_TRUE(taken) << "nested locks were not all released";
}

namespace {

// Holds the mutex long enough for a report.
void HoldSlowly(os::StatMutexBase& mutex)
{
    os::StatLock lock(mutex);
    ::Sleep(12);
}

uint64_t Field(const std::wstring& line, const wchar_t* key)
{
    size_t at = line.find(key);
    return at == std::wstring::npos ? ~0ull : std::stoull(line.substr(at + std::wcslen(key)));
}

}  // namespace

// The reports travel the one log path: the process environment's debug log.
TEST(StatLock, SlowLockAndSlowScopeReachTheProcessLog)
{
    testing_support::LogLines sniffer;
    ASSERT_TRUE(sniffer.Attached());
    {
        os::StatMutex m(L"Test::SlowHolder");
        HoldSlowly(m);
    }
    {
        DurationReporter scope(L"Test::SlowScope");
        ::Sleep(12);
    }
    const std::wstring lockLine = sniffer.WaitForLine(L"LOCK: Test::SlowHolder: Total=");
    const std::wstring durationLine = sniffer.WaitForLine(L"DURATION: ");
    ASSERT_FALSE(lockLine.empty());
    const uint64_t total = Field(lockLine, L"Total="), waiting = Field(lockLine, L"Waiting="),
                   owning = Field(lockLine, L"Owning="), release = Field(lockLine, L"Release=");
    EXPECT_GE(owning, 5u) << lockLine;
    EXPECT_GE(total, owning);
    // Each part is truncated on its own, so the parts add up to the total within 2 ms.
    EXPECT_LE(waiting + owning + release, total);
    EXPECT_GE(waiting + owning + release + 2, total);
    ASSERT_FALSE(durationLine.empty());
    EXPECT_NE(durationLine.find(L" ms : Test::SlowScope"), std::wstring::npos) << durationLine;
    EXPECT_GE(Field(durationLine, L"DURATION: "), 5u);
}

namespace {

// A mutex that is destroyed and built anew, under another name, the moment it is unlocked: as a
// thread waiting for it may do before the unlocking thread has written its report.
class ReplacedOnUnlock : public os::StatMutexBase
{
public:
    explicit ReplacedOnUnlock(const wchar_t* name) : StatMutexBase(name) {}
    void lock() override { mutex_.lock(); }
    void unlock() override
    {
        mutex_.unlock();
        this->~ReplacedOnUnlock();
        new (this) ReplacedOnUnlock(L"Test::Successor");
    }

private:
    std::mutex mutex_;
};

}  // namespace

TEST(StatLock, ReportNeedsNothingOfTheMutexAfterTheUnlock)
{
    testing_support::LogLines sniffer;
    ASSERT_TRUE(sniffer.Attached());
    alignas(ReplacedOnUnlock) unsigned char storage[sizeof(ReplacedOnUnlock)];
    ReplacedOnUnlock* mutex = new (storage) ReplacedOnUnlock(L"Test::Original");
    HoldSlowly(*mutex);
    mutex->~ReplacedOnUnlock();
    const std::wstring line = sniffer.WaitForLine(L"LOCK: Test::");
    ASSERT_FALSE(line.empty()) << "no report of the slow lock";
    EXPECT_NE(line.find(L"LOCK: Test::Original: Total="), std::wstring::npos) << testing::PrintToString(line);
    EXPECT_EQ(sniffer.Find(L"Test::Successor"), L"");
}

namespace {

// The slow locks that a set of lines accounts for: each line of its own, and the count of each
// summary line.
uint64_t LocksIn(const std::vector<std::wstring>& lines, const std::wstring& name)
{
    uint64_t n = 0;
    for (const std::wstring& line : lines) {
        if (line.find(L"LOCK: " + name + L": ") != 0)
            continue;
        const size_t more = line.find(L" more slow locks of ");
        n += more == std::wstring::npos ? 1 : std::stoull(line.substr(name.size() + 8));
    }
    return n;
}

os::LockStamps Held(uint64_t endTicks, uint64_t heldMs)
{
    const uint64_t held = heldMs * (tenMHz / 1000);
    return {endTicks - held, endTicks - held, endTicks, endTicks, tenMHz};
}

std::wstring Clock(uint64_t ticks)
{
    const uint64_t ms = ticks / (tenMHz / 1000);
    return std::to_wstring(ms / 60000) + L":" + std::to_wstring(ms / 1000 % 60) + L"." + std::to_wstring(ms % 1000);
}

}  // namespace

// Ten minutes of a busy PC: a thread of one lock held up 5-9 ms twice a second, as a quiet service's
// log showed them (1,152 of its 1,626 lines). Each slow lock is still counted, with the longest of
// each minute and its time, in two lines a minute; a lock long enough to cost audio (a half, 20 ms)
// and the first of each minute are written at once; each name counts on its own.
TEST(SlowLockLog, AMinutesShortSlowLocksTakeTwoLinesAndEveryOneIsCounted)
{
    struct Lock { const wchar_t* name; uint64_t end; uint64_t ms; };
    const uint64_t second = tenMHz;
    std::vector<Lock> locks;
    uint64_t shortLocks = 0;
    for (uint64_t t = second; t <= 600 * second; t += second / 2, ++shortLocks)
        locks.push_back({L"A", t, 5 + t / (second / 2) % 5});
    locks.push_back({L"A", 300 * second + 1000, 19});  // the longest of the minute that began at 4:01
    locks.push_back({L"A", 301 * second + 1000, 25});
    locks.push_back({L"B", 301 * second + 2000, 6});
    locks.push_back({L"A", 301 * second + 3000, 4});   // below the threshold: nothing
    std::sort(locks.begin(), locks.end(), [](const Lock& a, const Lock& b) { return a.end < b.end; });
    os::SlowLockLog log;
    std::vector<std::wstring> lines;
    for (const Lock& l : locks)
        for (std::wstring& line : log.Add(l.name, Held(l.end, l.ms), 5, Clock(l.end)))
            lines.push_back(std::move(line));
    for (std::wstring& line : log.Flush(L"A"))
        lines.push_back(std::move(line));
    EXPECT_TRUE(log.Flush(L"A").empty()) << "flushed once";

    EXPECT_EQ(lines.size(), 2u * 10 + 1 + 1) << "one line for each slow lock was " << shortLocks + 3;
    EXPECT_EQ(LocksIn(lines, L"A"), shortLocks + 2) << "every slow lock counted";
    EXPECT_EQ(LocksIn(lines, L"B"), 1u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), L"LOCK: A: Total=25 Waiting=0 Owning=25 Release=0"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), L"LOCK: B: Total=6 Waiting=0 Owning=6 Release=0"), 1);
    const std::wstring minute5 = L"LOCK: A: 120 more slow locks of 5-19 ms since 4:1.0, not written one by one; "
                                 L"the longest at 5:0.0: Total=19 Waiting=0 Owning=19 Release=0";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), minute5), 1) << testing::PrintToString(lines);
    // The first of each minute at once: the first line of all is the first lock's own.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], L"LOCK: A: Total=7 Waiting=0 Owning=7 Release=0");
}

// Through the process log: what a mutex's slow locks still owe is written when it ends.
TEST(SlowLockLog, AMutexThatEndsWritesWhatItsLocksOwe)
{
    testing_support::LogLines sniffer;
    ASSERT_TRUE(sniffer.Attached());
    {
        os::StatMutex m(L"Test::Folded");
        for (int i = 0; i < 3; ++i)
            HoldSlowly(m);
    }
    os::StatMutex marker(L"Test::FoldedDone");
    HoldSlowly(marker);
    ASSERT_FALSE(sniffer.WaitForLine(L"LOCK: Test::FoldedDone: ").empty());
    std::vector<std::wstring> lines;
    for (const std::wstring& line : sniffer.All(L"LOCK: Test::Folded: "))
        lines.push_back(line.substr(line.find(L"LOCK: ")));
    EXPECT_EQ(LocksIn(lines, L"Test::Folded"), 3u) << testing::PrintToString(lines);
}
