#include "foundation/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/win.h"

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
    static std::atomic<int> calls{0};
    static int argument = 0;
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
