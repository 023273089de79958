#include "foundation/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/handle.h"
#include "foundation/win.h"
#include "peer_process.h"
#include "pool_task_library.h"

namespace {

// Hang guard for loops that wait for another thread: generous, never a timing assertion.
template <typename Pred>
bool WaitUntil(Pred pred, unsigned limitMs = 20000)
{
    for (unsigned waited = 0; !pred(); waited += 1) {
        if (waited > limitMs)
            return false;
        ::Sleep(1);
    }
    return true;
}

// A derived thread that keeps the rule: its destructor stops the body and waits before its
// members go. The body checks its members on every turn.
class Worker : public os::MyThread
{
public:
    explicit Worker(std::atomic<int>& ended) : ended_(ended) {}
    ~Worker() override
    {
        stop_ = true;
        WaitForEnd();
    }
    void Stop() { stop_ = true; }
    void Arm() { stop_ = false; }
    std::atomic<int> turns{0};

protected:
    unsigned Work() override
    {
        while (!stop_) {
            if (text_ != "intact" || values_.size() != 3)
                throw std::runtime_error("members destroyed under the body");
            ++turns;
            ::Sleep(1);
        }
        ++ended_;
        return 5;
    }

private:
    std::atomic<bool> stop_{false};
    std::string text_ = "intact";
    std::vector<int> values_{1, 2, 3};
    std::atomic<int>& ended_;
};

}  // namespace

TEST(MyThread, EachLevelRunsTheThreadAtItsPriority)
{
    const struct { unsigned level; int priority; } cases[] = {
        {0, -15}, {1, -2}, {2, -1}, {3, 0}, {4, 1}, {5, 2}, {6, 15}, {9, 0},
    };
    for (const auto& c : cases) {
        std::atomic<int> seen{-99};
        os::MyThreadCb t([&] { seen = ::GetThreadPriority(::GetCurrentThread()); return 0u; });
        t.SetPriority(c.level);
        ASSERT_TRUE(t.Start(0));
        t.Wait(1);
        EXPECT_EQ(seen, c.priority) << "level " << c.level;
    }
}

TEST(MyThread, SetPriorityReachesARunningThread)
{
    std::atomic<bool> changed{false};
    std::atomic<int> seen{-99};
    os::MyThreadCb t([&] {
        WaitUntil([&] { return changed.load(); });
        seen = ::GetThreadPriority(::GetCurrentThread());
        return 0u;
    });
    ASSERT_TRUE(t.Start(0));
    t.SetPriority(6);
    changed = true;
    t.Wait(1);
    EXPECT_EQ(seen, THREAD_PRIORITY_TIME_CRITICAL);
    t.SetPriority(2);  // no thread any more: the handle was cleared by Wait
    EXPECT_EQ(t.Priority(), 2u);
}

TEST(MyThread, ExceptionsAreCapturedAndExitValueKeptFromTheLastGoodRun)
{
    int run = 0;
    os::MyThreadCb t([&]() -> unsigned {
        switch (run) {
        case 0: return 7;
        case 1: throw std::runtime_error("disk on fire");
        case 2: throw 42;
        default: return 8;
        }
    });
    const struct { bool failed; const char* text; unsigned exitValue; } expected[] = {
        {false, "", 7}, {true, "disk on fire", 7}, {true, "Unrecognized exception", 7}, {false, "", 8},
    };
    for (const auto& e : expected) {
        ASSERT_TRUE(t.Start(0));
        t.Wait(1);
        EXPECT_EQ(t.Failed(), e.failed) << "run " << run;
        EXPECT_EQ(t.ErrorText(), e.text) << "run " << run;
        EXPECT_EQ(t.ExitValue(), e.exitValue) << "run " << run;
        ++run;
    }
}

// A body that waits for its own thread object would wait for its own end: the wait returns at
// once there. The owner's wait returns only once the thread itself has ended (not just its body),
// so that a library can be unloaded right after it.
TEST(MyThread, WaitOnItsOwnThreadReturnsAndTheOwnersWaitOutlastsTheThread)
{
    std::atomic<bool> ownWaitReturned{false}, isCurrent{false};
    os::Handle self;
    os::MyThreadCb* object = nullptr;
    os::MyThreadCb t([&] {
        self.Reset(::OpenThread(SYNCHRONIZE, FALSE, ::GetCurrentThreadId()));
        isCurrent = object->IsCurrentThread();
        object->Wait(1);
        ownWaitReturned = true;
        return 0u;
    });
    object = &t;
    ASSERT_TRUE(t.Start(0));
    ASSERT_TRUE(WaitUntil([&] { return ownWaitReturned.load(); })) << "the body waited for itself";
    t.Wait(1);
    EXPECT_TRUE(isCurrent);
    EXPECT_FALSE(t.IsCurrentThread());
    ASSERT_TRUE(self.IsValid());
    EXPECT_EQ(::WaitForSingleObject(self.Get(), 0), WAIT_OBJECT_0) << "the thread still ran after the wait";
}

TEST(MyThread, StartOnARunningThread)
{
    std::atomic<int> begun{0}, ended{0};
    std::atomic<bool> release{false};
    os::MyThreadCb t([&] {
        ++begun;
        WaitUntil([&] { return release.load(); });
        ++ended;
        return 0u;
    });
    ASSERT_TRUE(t.Start(0));
    ASSERT_TRUE(WaitUntil([&] { return begun == 1; }));

    EXPECT_TRUE(t.Start(0)) << "pollMs 0: true at once";
    ::Sleep(20);
    EXPECT_EQ(begun, 1) << "and nothing started";

    std::thread releaser([&] { ::Sleep(30); release = true; });
    EXPECT_TRUE(t.Start(10));
    EXPECT_GE(ended, 1) << "Start(10) returned before the running body had ended";
    releaser.join();
    ASSERT_TRUE(WaitUntil([&] { return ended == 2; }));
    EXPECT_EQ(begun, 2);
    t.Wait(1);
}

TEST(MyThread, OwnerStopsTheBodyAndStartsItAgain)
{
    std::atomic<int> ended{0};
    Worker w(ended);
    for (int round = 1; round <= 2; ++round) {
        w.Arm();
        ASSERT_TRUE(w.Start(0));
        ASSERT_TRUE(WaitUntil([&] { return w.turns > 0; }));
        EXPECT_TRUE(w.IsRunning());
        w.Stop();
        w.Wait(1);
        EXPECT_FALSE(w.IsRunning());
        EXPECT_EQ(ended, round);
        EXPECT_EQ(w.ExitValue(), 5u);
        EXPECT_FALSE(w.Failed()) << w.ErrorText();
        w.turns = 0;
    }
}

TEST(MyThread, DestroyingARunningDerivedThreadWaitsForItsBody)
{
    std::atomic<int> ended{0};
    {
        Worker w(ended);
        ASSERT_TRUE(w.Start(0));
        ASSERT_TRUE(WaitUntil([&] { return w.turns > 3; }));
    }
    EXPECT_EQ(ended, 1) << "the destructor returned before the body ended";

    std::atomic<bool> bodyBegun{false}, bodyDone{false};
    {
        os::MyThreadCb t([&] { bodyBegun = true; ::Sleep(30); bodyDone = true; return 0u; });
        ASSERT_TRUE(t.Start(0));
        ASSERT_TRUE(WaitUntil([&] { return bodyBegun.load(); }));
    }
    EXPECT_TRUE(bodyDone) << "MyThreadCb let its function go while the body ran";
}

// Objects destroyed right after Start: each body either ran to its end or never began.
TEST(MyThread, DestroyedRightAfterStartNeverRunsHalfABody)
{
    std::atomic<int> begun{0}, ended{0};
    for (int i = 0; i < 50; ++i) {
        os::MyThreadCb t([&] { ++begun; ::Sleep(0); ++ended; return 0u; });
        ASSERT_TRUE(t.Start(0));
    }
    EXPECT_EQ(begun, ended);
}

TEST(RunOnThreadPool, RunsTheFunctionAndSurvivesAThrowingOne)
{
    static std::atomic<int> calls;
    static int argument = 0;
    calls = 0;  // the test may be repeated in one process
    auto body = [](void* arg) {
        if (arg != &argument)
            throw std::runtime_error("wrong argument");
        ++calls;
    };
    auto thrower = [](void*) { throw std::runtime_error("escaped"); };
    ASSERT_TRUE(RunOnThreadPool(thrower, nullptr));
    ASSERT_TRUE(RunOnThreadPool(body, &argument));
    ASSERT_TRUE(RunOnThreadPool(body, &argument));
    EXPECT_TRUE(WaitUntil([&] { return calls == 2; }));
}

// A host frees a library right after a task of it was queued, as a host does after its last
// release: the task sleeps in the library's code and runs more of it after each wait. Whether the
// library queues the task itself or the program queues the library's function, the library stays
// loaded until the task has returned, and goes then.
TEST(RunOnThreadPool, ATaskKeepsTheLibraryOfItsFunctionLoadedUntilItHasReturned)
{
    const std::wstring path = peer::BinDir(peer::OwnArch()) + L"\\" + kPoolTaskLibrary;
    const struct { bool libraryQueues; const char* name; } cases[] = {
        {true, "queued by the library"},
        {false, "queued by the program"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::GetModuleHandleW(kPoolTaskLibrary), nullptr);
        HMODULE library = ::LoadLibraryW(path.c_str());
        ASSERT_NE(library, nullptr) << "cannot load the test library, error " << ::GetLastError();
        const auto task = reinterpret_cast<SlowTaskFunction>(
            reinterpret_cast<void*>(::GetProcAddress(library, "SlowTask")));
        const auto queue = reinterpret_cast<QueueSlowTaskFunction>(
            reinterpret_cast<void*>(::GetProcAddress(library, "QueueSlowTask")));
        ASSERT_TRUE(task && queue);
        os::Handle reached(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        os::Handle goOn(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ASSERT_TRUE(reached.IsValid() && goOn.IsValid());
        SlowTaskOrder order{200, reached.Get(), goOn.Get()};

        const bool queued = c.libraryQueues ? queue(&order) == 1 : RunOnThreadPool(task, &order);
        ::FreeLibrary(library);
        ASSERT_TRUE(queued);
        EXPECT_NE(::GetModuleHandleW(kPoolTaskLibrary), nullptr) << "freed under a queued task";

        ASSERT_EQ(::WaitForSingleObject(reached.Get(), 20000), WAIT_OBJECT_0);
        EXPECT_NE(::GetModuleHandleW(kPoolTaskLibrary), nullptr) << "freed under a running task";
        ::SetEvent(goOn.Get());
        EXPECT_TRUE(WaitUntil([&] { return ::GetModuleHandleW(kPoolTaskLibrary) == nullptr; }))
            << "the task's reference outlived it";
    }
}

TEST(MyThread, SleepAndThreadId)
{
    EXPECT_TRUE(os::Sleep(0));
    std::atomic<unsigned> id{0};
    os::MyThreadCb t([&] { id = os::CurrentThreadId(); return 0u; });
    ASSERT_TRUE(t.Start(0));
    t.Wait(1);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, os::CurrentThreadId());
}
