#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "foundation/thread.h"
#include "foundation/win.h"
#include "network/ipaddr.h"

// Sends of many RTP streams taken off the thread that paces them. The clock's thread only stamps
// and copies each block's packets and hands them over; a few workers make the socket calls, which
// cost far more than the copy (under Wine every send is a round trip to its server). Each sender
// (one per RTP manager) is drained by one worker at a time in the order its packets were handed
// over, so every stream keeps its order, while the senders of different units go out in parallel.
//
// The pool's own waits are slim reader/writer locks and condition variables, which wake without a
// kernel object: handing over a block costs the clock's thread no system round trip.
namespace Network {

class RtpSendChan;
class RtpSendPool;

// One sender's queue in a pool. Made by RtpSendPool::CreateQueue; the pool must outlive it.
class RtpSendQueue : public std::enable_shared_from_this<RtpSendQueue>
{
public:
    struct Item
    {
        std::shared_ptr<RtpSendChan> chan;
        std::shared_ptr<Packet> datagram;
    };

    explicit RtpSendQueue(RtpSendPool* pool) : pool_(pool) {}
    RtpSendQueue(const RtpSendQueue&) = delete;
    RtpSendQueue& operator=(const RtpSendQueue&) = delete;

    // Queued behind everything posted before, all items together; nothing after Close.
    void Post(std::vector<Item>& items);
    // Drops what waits and waits for a send in progress: afterwards nothing of this queue goes out.
    void Close();
    // Items waiting now and items ever handed to the sockets, for the owner's checks and the tests.
    size_t Waiting();
    uint64_t Sent();

private:
    friend class RtpSendPool;
    RtpSendPool* const pool_;
    // Under the pool's lock.
    std::vector<Item> items_;
    bool scheduled_ = false;  // in the ready list or being drained
    bool sending_ = false;
    bool closed_ = false;
    uint64_t sent_ = 0;
};

class RtpSendPool
{
public:
    // At least one worker.
    explicit RtpSendPool(unsigned workers);
    // Ends the workers after the send in progress; whatever still waits is dropped.
    ~RtpSendPool();
    RtpSendPool(const RtpSendPool&) = delete;
    RtpSendPool& operator=(const RtpSendPool&) = delete;

    std::shared_ptr<RtpSendQueue> CreateQueue();
    unsigned Workers() const { return static_cast<unsigned>(threads_.size()); }

    // The process's pool, made at the first call and kept while anyone holds it.
    static std::shared_ptr<RtpSendPool> Shared();
    // Workers of the shared pool: a few, as the sends of all units meet in one system server
    // anyway; more would only add wake-ups.
    static unsigned DefaultWorkers();

private:
    friend class RtpSendQueue;
    unsigned Work();
    static void SendItems(std::vector<RtpSendQueue::Item>& items);

    SRWLOCK lock_ = SRWLOCK_INIT;
    CONDITION_VARIABLE ready_ = CONDITION_VARIABLE_INIT;    // work for a worker, or the end
    CONDITION_VARIABLE drained_ = CONDITION_VARIABLE_INIT;  // a queue's send has finished
    std::deque<std::shared_ptr<RtpSendQueue>> readyList_;
    unsigned idle_ = 0;
    bool stop_ = false;
    std::vector<std::unique_ptr<os::MyThreadCb>> threads_;
};

}  // namespace Network
