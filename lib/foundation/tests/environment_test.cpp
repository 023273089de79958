/*
 * Tests the process-wide reference-counted environment and the guard beneath it, which creates one
 * mutex and one instance on first reference and tears them down on the final release. The guard
 * tests call AddRef, Instance and Release directly, racing threads through RunTogether so that
 * first references and final releases collide. The environment tests take EnvironmentRef objects,
 * write marker lines to the shared log, then call EndProcessEnvironment and read the log files
 * back to count files and lines. Every environment test ends the environment before it inspects
 * the log, so the files are complete when read.
 */
#include "foundation/environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "foundation/statmutex.h"
#include "foundation/tests/process_log.h"

using namespace testing_support;

namespace {

// Starts the threads together, so that they race for the first reference.
void RunTogether(int count, const std::function<void(int)>& body)
{
    // ready counts threads that have started; go holds each one until all have started, so no body
    // runs early.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (!go)
                std::this_thread::yield();
            body(i);
        });
    }
    // The main thread releases go only after every thread is spinning, so the body calls start as
    // close together as the scheduler allows.
    while (ready < count)
        std::this_thread::yield();
    go = true;
    for (auto& t : threads)
        t.join();
}

// Sorted copy of a file list, used to tell which log files a test created.
std::set<std::wstring> AsSet(const std::vector<std::wstring>& v)
{
    return std::set<std::wstring>(v.begin(), v.end());
}

}  // namespace

TEST(SingletonGuard, TwoFirstReferencesAtOnceMakeOneMutex)
{
    // The race is timing-dependent, so it is repeated to give the double first reference more
    // chances to collide.
    for (int round = 0; round < 20; ++round) {
        SingletonGuard guard;
        RunTogether(2, [&](int) { SingletonGuard::AddRef(guard); });
        // After two AddRef calls the first acquirer also holds one extra reference, so the count
        // is 3, not 2.
        EXPECT_EQ(guard.count.load(), 3) << "two references and the first acquirer's extra one";
        ASSERT_NE(guard.mutex.load(), nullptr);

        // The instance is set by hand so the final Release has something to hand over.
        int instance = 0;
        guard.instance = &instance;
        void* taken = &round;
        // A non-final release writes nullptr to the out-parameter, overwriting the &round placed
        // there as a sentinel.
        EXPECT_FALSE(SingletonGuard::Release(guard, &taken));
        EXPECT_EQ(taken, nullptr);
        EXPECT_FALSE(SingletonGuard::Release(guard, &taken));
        EXPECT_TRUE(SingletonGuard::Release(guard, &taken)) << "one more release than references";
        EXPECT_EQ(taken, &instance) << "the instance goes to the last releaser";
        EXPECT_EQ(guard.instance.load(), nullptr);
        // The final release clears both the instance and the mutex, leaving the guard as a fresh
        // one.
        EXPECT_EQ(guard.mutex.load(), nullptr);
    }
}

// The program's final release made once too often (or before any reference was taken) must not
// leave the guard in a state where the next first reference waits forever.
TEST(SingletonGuard, ReleasesBeyondTheLastChangeNothing)
{
    // Guards and flags outlive the test: a first reference that hangs keeps using them.
    static SingletonGuard guards[3];
    // Static for the same reason as the guards: a hung detached thread still writes its flag after
    // the test returns.
    static std::atomic<bool> done[3];
    const int extraReleases[] = {1, 2, 5};
    for (int i = 0; i < 3; ++i) {
        SingletonGuard& guard = guards[i];
        // Guards 1 and 2 first go through a full life (reference, release, final release) before
        // the extra releases; guard 0 gets extra releases while still untouched.
        if (i > 0) {
            SingletonGuard::AddRef(guard);
            ASSERT_FALSE(SingletonGuard::Release(guard));
            ASSERT_TRUE(SingletonGuard::Release(guard));  // the first acquirer's extra reference
        }
        // Each surplus release must report false and leave the count at zero rather than going
        // negative.
        for (int k = 0; k < extraReleases[i]; ++k)
            EXPECT_FALSE(SingletonGuard::Release(guard));
        EXPECT_EQ(guard.count.load(), 0);

        std::thread([i] {
            SingletonGuard::AddRef(guards[i]);
            done[i] = true;
        }).detach();
        // Polls for up to about ten seconds before counting the first reference as hung.
        for (int waited = 0; waited < 10000 && !done[i]; ++waited)
            ::Sleep(1);
        ASSERT_TRUE(done[i]) << "a first reference after " << extraReleases[i] << " extra releases hangs";
        // A first reference after the surplus releases again gives count 2, its own plus the extra
        // one, and a new mutex.
        EXPECT_EQ(guard.count.load(), 2);
        EXPECT_NE(guard.mutex.load(), nullptr);
    }
}

TEST(SingletonGuard, AFirstReferenceRacingTheFinalReleaseGetsALiveInstance)
{
    // The program's end (the release of the extra reference) meets a new first reference. The
    // newcomer must get a fresh instance, never the one being deleted. Instances are only marked
    // deleted (and leaked) so that a wrong hand-out is seen, not just undefined.
    struct Instance { std::atomic<bool> deleted{false}; };
    // Instances are never freed; drop only marks one deleted so that a later reader can see it was
    // handed out for deletion.
    auto create = []() -> void* { return new Instance; };
    auto drop = [](void* taken) { if (taken) static_cast<Instance*>(taken)->deleted = true; };
    SingletonGuard guard;
    for (int round = 0; round < 200; ++round) {
        // Only the extra reference left, with an instance.
        SingletonGuard::AddRef(guard);
        // Creates this round's instance, or keeps the one from the previous round if it is still
        // alive.
        SingletonGuard::Instance(guard, create);
        void* taken = nullptr;
        // Dropping the fresh reference leaves only the extra one (count 1), so thread 0's release
        // below is a candidate final release.
        SingletonGuard::Release(guard, &taken);
        ASSERT_EQ(guard.count.load(), 1);

        bool sawDeleted = false;
        // Thread 0 makes what may be the final release while thread 1 takes a new first reference
        // and asks for the instance.
        RunTogether(2, [&](int i) {
            void* gone = nullptr;
            if (i == 0) {
                if (SingletonGuard::Release(guard, &gone))
                    drop(gone);
                return;
            }
            SingletonGuard::AddRef(guard);
            auto* mine = static_cast<Instance*>(SingletonGuard::Instance(guard, create));
            ::Sleep(1);  // use it a while: a releaser that handed it out deletes it meanwhile
            // If thread 1 got the instance that thread 0's final release handed out, it sees
            // deleted set here.
            sawDeleted = mine->deleted;
            if (SingletonGuard::Release(guard, &gone))
                drop(gone);
        });
        EXPECT_FALSE(sawDeleted) << "round " << round;
    }
    void* taken = nullptr;
    // Drains whatever references the last round left so the guard ends with its mutex freed.
    while (guard.count.load() > 0)
        SingletonGuard::Release(guard, &taken);
    EXPECT_EQ(guard.mutex.load(), nullptr);
}

TEST(Environment, ConcurrentFirstUseMakesOneEnvironmentAndOneLog)
{
    const auto before = AsSet(ProcessLogFiles());
    // One slot per thread, written by index, so no locking is needed while the threads run.
    std::vector<IEnvironment*> environments(8);
    std::vector<std::shared_ptr<IDebugLog>> logs(8);
    RunTogether(8, [&](int i) {
        EnvironmentRef ref;
        environments[i] = ref.Get();
        logs[i] = environments[i]->GetLog();
    });
    // Every thread's log must be the same object; an empty first log fails before the comparisons.
    ASSERT_TRUE(logs[0]);
    for (int i = 1; i < 8; ++i) {
        EXPECT_EQ(environments[i], environments[0]);
        EXPECT_EQ(logs[i], logs[0]);
    }
    // A marker unique to this run lets the test find its own log file among earlier ones.
    const std::wstring marker = RunMarker(L"concurrent first use");
    logs[0]->Write(marker);
    logs.clear();

    // Releases the last references so the END banner is written before the files are read.
    EndProcessEnvironment();
    // The END banner is written by the time the last release returns.
    const std::vector<std::wstring> files = ProcessLogFilesContaining(marker);
    ASSERT_EQ(files.size(), 1u);
    // Files that appear only now were created by this test; exactly one may be, and it must hold
    // the marker.
    std::vector<std::wstring> created;
    for (const std::wstring& f : ProcessLogFiles()) {
        if (!before.count(f))
            created.push_back(f);
    }
    EXPECT_EQ(created, files) << "one log file made";

    // %TEMP%\<module>.logs\<module>~YYYYMMDD-hhmmss.log, the extension of the module kept.
    const std::wregex name(std::regex_replace(fs::GetTempDir(), std::wregex(LR"([\\.])"), LR"(\$&)") +
                           LR"(foundation_environment_test\.exe\.logs\\foundation_environment_test\.exe~\d{8}-\d{6}\.log)");
    // The temp directory's backslashes and dots were escaped with $& prefixed by a backslash, so
    // the path matches literally inside the pattern.
    EXPECT_TRUE(std::regex_match(files[0], name)) << Narrow(files[0]);
    const std::string bytes = ReadBytes(files[0]);
    const size_t begin = bytes.find("<<< BEGIN LOG >>>");
    ASSERT_NE(begin, std::string::npos);
    // Searching again from just past the first BEGIN banner finds a second one only if the file
    // holds two logs.
    EXPECT_EQ(bytes.find("<<< BEGIN LOG >>>", begin + 1), std::string::npos) << "one log in the file";
    EXPECT_NE(bytes.rfind("<<< END LOG >>>-------------------------\r\n"), std::string::npos);
    // The log must end with a complete CRLF-terminated line.
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
}

TEST(Environment, ShortReferencesKeepOneEnvironmentUntilTheEnd)
{
    const std::wstring marker = RunMarker(L"reference");
    IEnvironment* first = nullptr;
    // Each reference is dropped at the end of its iteration, yet the environment stays alive, so
    // every one gets the same pointer.
    for (int i = 0; i < 10; ++i) {
        EnvironmentRef ref;
        IEnvironment* env = ref.Get();
        if (!first)
            first = env;
        EXPECT_EQ(env, first);
        env->GetLog()->Write(marker + L" " + std::to_wstring(i));
    }
    EndProcessEnvironment();
    const std::vector<std::wstring> files = ProcessLogFilesContaining(marker);
    ASSERT_EQ(files.size(), 1u) << "ten references, one environment, one file";
    // All ten numbered lines land in the same file.
    EXPECT_EQ(ProcessLogLinesContaining(marker), 10u);

    // After the end, the next reference makes a fresh environment with a fresh file.
    const std::wstring after = RunMarker(L"after the end");
    {
        // The first reference after EndProcessEnvironment must build a new environment, which
        // opens a new log file.
        EnvironmentRef ref;
        ref.Get()->GetLog()->Write(after);
    }
    EndProcessEnvironment();
    const std::vector<std::wstring> again = ProcessLogFilesContaining(after);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0], files[0]);
}

TEST(Environment, SlowLocksAndSectionsReachTheLog)
{
    const std::wstring name = RunMarker(L"test::SlowMutex");
    const std::wstring section = RunMarker(L"test::SlowSection");
    {
        // A named lock whose statistics are reported to the log; the name carries the run marker
        // so its line can be found.
        os::StatMutex mutex(name.c_str());
        {
            // Held for about 20 ms, long enough to be reported.
            os::StatLock lock(mutex);
            ::Sleep(20);
        }
        {
            // Taken and released at once, too briefly to produce a report.
            os::StatLock quick(mutex);
        }
        // Times the rest of this scope, about 20 ms, and reports the section when it ends.
        DurationReporter timer(section.c_str());
        ::Sleep(20);
    }
    EndProcessEnvironment();
    // One LOCK line despite two acquisitions, because the quick acquisition stays below the
    // reporting threshold.
    EXPECT_EQ(ProcessLogLinesContaining(L"LOCK: " + name + L": Total="), 1u) << "the quick lock writes nothing";
    EXPECT_EQ(ProcessLogLinesContaining(L" ms : " + section), 1u);

    const std::vector<std::wstring> files = ProcessLogFilesContaining(name);
    ASSERT_EQ(files.size(), 1u);
    const std::string bytes = ReadBytes(files[0]);
    // Lock lines carry a hex stamp, the lock name and four numbers; the first and third are
    // checked below.
    const std::regex lockLine(R"(@ [0-9A-F]{8} @ LOCK: [^\r\n]*: Total=(\d+) Waiting=(\d+) Owning=(\d+) Release=(\d+)\r\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(bytes, m, lockLine));
    // Total and Owning must reflect the 20 ms hold, allowing for timer coarseness with a floor of
    // 5.
    EXPECT_GE(std::stoi(m[1]), 5);
    EXPECT_GE(std::stoi(m[3]), 5) << "held, not waited for";
    const std::regex durationLine(R"(@ [0-9A-F]{8} @ DURATION: (\d+) ms : )");
    ASSERT_TRUE(std::regex_search(bytes, m, durationLine));
    EXPECT_GE(std::stoi(m[1]), 5);
}
