#include "network/rtpsendpool.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "network/rtpmanager.h"

namespace Network {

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

void RtpSendQueue::Post(std::vector<Item>& items)
{
    if (items.empty())
        return;
    bool wake = false;
    {
        SrwGuard l(pool_->lock_);
        if (closed_ || pool_->stop_)
            return;
        if (items_.empty())
            items_.swap(items);
        else
            items_.insert(items_.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
        if (!scheduled_) {
            // Listed first: should the list fail to grow, the queue is not left marked as listed.
            pool_->readyList_.push_back(shared_from_this());
            scheduled_ = true;
            wake = pool_->idle_ > 0;
        }
    }
    items.clear();
    if (wake)
        ::WakeConditionVariable(&pool_->ready_);
}

void RtpSendQueue::Close()
{
    std::vector<Item> dropped;
    {
        SrwGuard l(pool_->lock_);
        closed_ = true;
        dropped.swap(items_);
        while (sending_)
            ::SleepConditionVariableSRW(&pool_->drained_, &pool_->lock_, INFINITE, 0);
    }
    // The channels and buffers go outside the lock: releasing a channel closes its socket.
}

size_t RtpSendQueue::Waiting()
{
    SrwGuard l(pool_->lock_);
    return items_.size();
}

uint64_t RtpSendQueue::Sent()
{
    SrwGuard l(pool_->lock_);
    return sent_;
}

// ---- pool ------------------------------------------------------------------------------------

RtpSendPool::RtpSendPool(unsigned workers)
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
        SrwGuard l(lock_);
        stop_ = true;
    }
    ::WakeAllConditionVariable(&ready_);
    for (auto& t : threads_)
        t->Wait(1);
    std::deque<std::shared_ptr<RtpSendQueue>> left;
    {
        SrwGuard l(lock_);
        left.swap(readyList_);
    }
}

std::shared_ptr<RtpSendQueue> RtpSendPool::CreateQueue()
{
    return std::make_shared<RtpSendQueue>(this);
}

unsigned RtpSendPool::DefaultWorkers()
{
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

void RtpSendPool::SendItems(std::vector<RtpSendQueue::Item>& items)
{
    // A worker's entry: whatever goes wrong costs that one packet.
    for (RtpSendQueue::Item& item : items) {
        try {
            if (item.chan && item.datagram)
                ErrInfo sent = item.chan->Send(RtpPacket(item.datagram));
        } catch (...) {
        }
    }
}

unsigned RtpSendPool::Work()
{
    std::vector<RtpSendQueue::Item> batch;
    for (;;) {
        std::shared_ptr<RtpSendQueue> queue;
        {
            SrwGuard l(lock_);
            while (readyList_.empty() && !stop_) {
                ++idle_;
                ::SleepConditionVariableSRW(&ready_, &lock_, INFINITE, 0);
                --idle_;
            }
            if (stop_)
                break;
            queue = std::move(readyList_.front());
            readyList_.pop_front();
            batch.swap(queue->items_);
            queue->sending_ = true;
        }
        SendItems(batch);
        const size_t sent = batch.size();
        batch.clear();
        {
            SrwGuard l(lock_);
            queue->sending_ = false;
            queue->sent_ += sent;
            bool listed = false;
            if (!queue->items_.empty() && !queue->closed_ && !stop_) {
                // More came meanwhile: to the back of the line, so the other senders get a turn.
                try {
                    readyList_.push_back(queue);
                    listed = true;
                } catch (...) {
                }
            }
            queue->scheduled_ = listed;
        }
        ::WakeAllConditionVariable(&drained_);
        // Released outside the lock: the last reference may be ours.
        queue.reset();
    }
    return 0;
}

}  // namespace Network
