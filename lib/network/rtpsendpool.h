#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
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
// A queue holds a few ticks at most: when the workers stall (sends that block, a starved machine),
// the oldest packets are dropped and counted rather than kept to go out late in one burst, and the
// queue's storage stops growing once it has held that much.
//
// The pool's own waits are slim reader/writer locks and condition variables, which wake without a
// kernel object: handing over a block costs the clock's thread no system round trip.
namespace Network {

class RtpSendChan;
class RtpSendPool;

// What the pool and its queues share; it lives as long as either of them.
struct RtpSendPoolCore;

// One sender's queue in a pool. Made by RtpSendPool::CreateQueue. It may outlive the pool: what
// is posted after the pool has gone is dropped.
class RtpSendQueue : public std::enable_shared_from_this<RtpSendQueue>
{
public:
    struct Item
    {
        std::shared_ptr<RtpSendChan> chan;
        std::shared_ptr<Packet> datagram;
    };
    // Posts (ticks) a queue holds at most; beyond it the oldest items give way.
    static constexpr size_t kMaxPosts = 8;

    explicit RtpSendQueue(std::shared_ptr<RtpSendPoolCore> core);
    RtpSendQueue(const RtpSendQueue&) = delete;
    RtpSendQueue& operator=(const RtpSendQueue&) = delete;

    // Queued behind everything posted before, all items together; nothing after Close. Returns how
    // many waiting items were dropped to make room (the oldest first).
    size_t Post(std::vector<Item>& items);
    // Drops what waits and waits for a send in progress: afterwards nothing of this queue goes out.
    void Close();
    // Items waiting now, items ever handed to the sockets, and items dropped for want of room.
    size_t Waiting();
    uint64_t Sent();
    uint64_t Dropped();

private:
    friend class RtpSendPool;
    const std::shared_ptr<RtpSendPoolCore> core_;
    // Under the core's lock. items_ keeps its storage: a full queue moves its items down in place.
    std::vector<Item> items_;
    bool scheduled_ = false;  // in the ready list or being drained
    bool sending_ = false;
    bool closed_ = false;
    uint64_t sent_ = 0;
    uint64_t dropped_ = 0;
};

class RtpSendPool
{
public:
    // Sends one item; the default sends it on its channel. Tests put a send that blocks in its place.
    using SendFunction = std::function<void(const RtpSendQueue::Item&)>;

    // At least one worker.
    explicit RtpSendPool(unsigned workers, SendFunction send = SendFunction());
    // Ends the workers after the send in progress; whatever still waits is dropped.
    ~RtpSendPool();
    RtpSendPool(const RtpSendPool&) = delete;
    RtpSendPool& operator=(const RtpSendPool&) = delete;

    std::shared_ptr<RtpSendQueue> CreateQueue();
    unsigned Workers() const { return static_cast<unsigned>(threads_.size()); }

    // The process's pool, made at the first call and kept while anyone holds it.
    static std::shared_ptr<RtpSendPool> Shared();
    // Workers of the shared pool: 2 to 4, half the cores; the sends of all units meet in one
    // system server anyway, and more workers would only add wake-ups.
    static unsigned DefaultWorkers();

private:
    unsigned Work();

    std::shared_ptr<RtpSendPoolCore> core_;
    SendFunction send_;
    std::vector<std::unique_ptr<os::MyThreadCb>> threads_;
};

}  // namespace Network
