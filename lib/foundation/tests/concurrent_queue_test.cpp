/*
 * Tests for ConcurrentQueue: an empty or cleared queue pops the default value, values come out in
 * push order with PushFront ahead of all others, and the values of one PushAll stay together while
 * another thread pushes single values at the same time.
 */
#include "foundation/concurrent_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

TEST(ConcurrentQueue, EmptyQueueYieldsDefaultAndStaysEmpty)
{
    ConcurrentQueue<std::shared_ptr<int>> q;
    EXPECT_EQ(q.TryPop(), nullptr);
    EXPECT_EQ(q.TryPop(), nullptr);
    q.Push(std::make_shared<int>(1));
    q.Clear();
    EXPECT_EQ(q.TryPop(), nullptr);
}

TEST(ConcurrentQueue, KeepsPushOrderAndPushFrontJumpsTheLine)
{
    ConcurrentQueue<int> q;
    q.Push(1);
    q.PushAll({2, 3});
    q.PushFront(0);
    for (int expected : {0, 1, 2, 3})
        EXPECT_EQ(q.TryPop(), expected);
    // For int the default is 0, which is why the values pushed in the later test start at 1 and
    // its pop loop stops on 0.
    EXPECT_EQ(q.TryPop(), 0);  // the default value: nothing left
}

// The values of one PushAll (the segments of one message) must never be interleaved with
// another producer's values.
TEST(ConcurrentQueue, PushAllStaysContiguousUnderConcurrentPush)
{
    ConcurrentQueue<int> q;
    // 2000 batches of 5 give 10000 batched values, matched by 10000 single -1s from the other
    // thread.
    const int batches = 2000, batchSize = 5;
    std::atomic<bool> go{false};
    std::thread single([&] {
        // Both threads spin on go, so they start together and their pushes overlap as much as
        // possible.
        while (!go) {}
        for (int i = 0; i < batches * batchSize; ++i)
            q.Push(-1);
    });
    std::thread batched([&] {
        while (!go) {}
        for (int b = 0; b < batches; ++b) {
            std::vector<int> v;
            for (int k = 0; k < batchSize; ++k)
                v.push_back(b * batchSize + k + 1);
            q.PushAll(v);
        }
    });
    go = true;
    single.join();
    batched.join();

    // inBatch is the position within the current batch; a -1 is allowed only at position 0, so 1,
    // 2, 3, 4, 5, -1 passes, and 1, 2, -1 fails.
    int inBatch = 0, next = 1, singles = 0;
    for (int v; (v = q.TryPop()) != 0;) {
        if (v == -1) {
            EXPECT_EQ(inBatch, 0) << "a foreign value inside a batch";
            ++singles;
            continue;
        }
        EXPECT_EQ(v, next++);
        inBatch = (inBatch + 1) % batchSize;
    }
    EXPECT_EQ(singles, batches * batchSize);
    EXPECT_EQ(next, batches * batchSize + 1);
}
