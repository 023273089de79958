#include "network/rtpsendpool.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "network/rtpmanager.h"

namespace Network {

struct RtpSendPoolCore
{
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE ready = CONDITION_VARIABLE_INIT;    // work for a worker, or the end
    CONDITION_VARIABLE drained = CONDITION_VARIABLE_INIT;  // a queue's send has finished
    std::deque<std::shared_ptr<RtpSendQueue>> readyList;
    unsigned idle = 0;
    bool stop = false;  // the pool has gone or is going: nothing more is taken
};

namespace {

class SrwGuard
{
public:
    explicit SrwGuard(SRWLOCK& lock) : lock_(lock) { ::AcquireSRWLockExclusive(&lock_); }
    ~SrwGuard() { ::ReleaseSRWLockExclusive(&lock_); }
    SrwGuard(const SrwGuard&) = delete;
    SrwGuard& operator=(const SrwGuard&) = delete;

private:
    SRWLOCK& lock_;
};

}  // namespace

// ---- queue -----------------------------------------------------------------------------------

RtpSendQueue::RtpSendQueue(std::shared_ptr<RtpSendPoolCore> core) : core_(std::move(core)) {}

size_t RtpSendQueue::Post(std::vector<Item>& items)
{
    if (items.empty())
        return 0;
    size_t dropped = 0;
    bool wake = false;
    {
        SrwGuard l(core_->lock);
        if (closed_ || core_->stop)
            return 0;
        // A few ticks of this size at most: what the workers have not taken by then would go out
        // too late to be of use, and would only grow the storage of the clock's thread.
        const size_t room = kMaxPosts * items.size();
        if (items_.size() + items.size() > room) {
            dropped = items_.size() + items.size() - room;
            // The oldest give way; their storage stays with the queue.
            std::move(items_.begin() + static_cast<std::ptrdiff_t>(dropped), items_.end(), items_.begin());
            items_.resize(items_.size() - dropped);
            dropped_ += dropped;
        }
        if (items_.empty())
            items_.swap(items);
        else
            items_.insert(items_.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
        if (!scheduled_) {
            // Listed first: should the list fail to grow, the queue is not left marked as listed.
            core_->readyList.push_back(shared_from_this());
            scheduled_ = true;
            wake = core_->idle > 0;
        }
    }
    items.clear();
    if (wake)
        ::WakeConditionVariable(&core_->ready);
    return dropped;
}

void RtpSendQueue::Close()
{
    std::vector<Item> dropped;
    {
        SrwGuard l(core_->lock);
        closed_ = true;
        dropped.swap(items_);
        while (sending_)
            ::SleepConditionVariableSRW(&core_->drained, &core_->lock, INFINITE, 0);
    }
    // The channels and buffers go outside the lock: releasing a channel closes its socket.
}

size_t RtpSendQueue::Waiting()
{
    SrwGuard l(core_->lock);
    return items_.size();
}

uint64_t RtpSendQueue::Sent()
{
    SrwGuard l(core_->lock);
    return sent_;
}

uint64_t RtpSendQueue::Dropped()
{
    SrwGuard l(core_->lock);
    return dropped_;
}

// ---- pool ------------------------------------------------------------------------------------

RtpSendPool::RtpSendPool(unsigned workers, SendFunction send)
    : core_(std::make_shared<RtpSendPoolCore>()), send_(std::move(send))
{
    workers = std::max(workers, 1u);
    for (unsigned i = 0; i < workers; ++i) {
        threads_.emplace_back(new os::MyThreadCb([this] { return Work(); }));
        // The sends belong to the audio road, like the clock that hands them over.
        threads_.back()->SetPriority(6);
        threads_.back()->Start(1);
    }
}

RtpSendPool::~RtpSendPool()
{
    {
        SrwGuard l(core_->lock);
        core_->stop = true;
    }
    ::WakeAllConditionVariable(&core_->ready);
    for (auto& t : threads_)
        t->Wait(1);
    // The listed queues hold the core: the list goes, so that core and queues can end.
    std::deque<std::shared_ptr<RtpSendQueue>> left;
    {
        SrwGuard l(core_->lock);
        left.swap(core_->readyList);
        for (auto& q : left)
            q->scheduled_ = false;
    }
}

std::shared_ptr<RtpSendQueue> RtpSendPool::CreateQueue()
{
    return std::make_shared<RtpSendQueue>(core_);
}

unsigned RtpSendPool::DefaultWorkers()
{
    // 2 to 4 by core count: half the cores, at least 2 and at most 4.
    const unsigned cores = std::thread::hardware_concurrency();
    return std::min(4u, std::max(2u, cores / 2));
}

std::shared_ptr<RtpSendPool> RtpSendPool::Shared()
{
    static std::mutex mutex;
    static std::weak_ptr<RtpSendPool> shared;
    std::lock_guard<std::mutex> l(mutex);
    std::shared_ptr<RtpSendPool> pool = shared.lock();
    if (!pool) {
        pool = std::make_shared<RtpSendPool>(DefaultWorkers());
        shared = pool;
    }
    return pool;
}

unsigned RtpSendPool::Work()
{
    RtpSendPoolCore& core = *core_;
    std::vector<RtpSendQueue::Item> batch;
    for (;;) {
        std::shared_ptr<RtpSendQueue> queue;
        {
            SrwGuard l(core.lock);
            while (core.readyList.empty() && !core.stop) {
                ++core.idle;
                ::SleepConditionVariableSRW(&core.ready, &core.lock, INFINITE, 0);
                --core.idle;
            }
            if (core.stop)
                break;
            queue = std::move(core.readyList.front());
            core.readyList.pop_front();
            batch.swap(queue->items_);
            queue->sending_ = true;
        }
        // A worker's entry: whatever goes wrong costs that one packet.
        for (const RtpSendQueue::Item& item : batch) {
            try {
                if (send_)
                    send_(item);
                else if (item.chan && item.datagram)
                    ErrInfo sent = item.chan->Send(RtpPacket(item.datagram));
            } catch (...) {
            }
        }
        const size_t sent = batch.size();
        batch.clear();
        {
            SrwGuard l(core.lock);
            queue->sending_ = false;
            queue->sent_ += sent;
            bool listed = false;
            if (!queue->items_.empty() && !queue->closed_ && !core.stop) {
                // More came meanwhile: to the back of the line, so the other senders get a turn.
                try {
                    core.readyList.push_back(queue);
                    listed = true;
                } catch (...) {
                }
            }
            queue->scheduled_ = listed;
        }
        ::WakeAllConditionVariable(&core.drained);
        // Released outside the lock: the last reference may be ours.
        queue.reset();
    }
    return 0;
}

}  // namespace Network
