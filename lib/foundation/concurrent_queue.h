#pragma once
#include <deque>
#include <mutex>
#include <vector>

// Hand-over point between threads: producers push, a consumer polls without ever blocking.
// An empty queue yields a default-constructed T, which the consumer must recognise as "nothing".
template <typename T>
class ConcurrentQueue
{
public:
    ConcurrentQueue() = default;
    ConcurrentQueue(const ConcurrentQueue&) = delete;
    ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;
    virtual ~ConcurrentQueue() = default;

    void Push(T value)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back(std::move(value));
    }

    // All values in one hold of the lock, so no other producer's value falls between them.
    void PushAll(const std::vector<T>& values)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.insert(items_.end(), values.begin(), values.end());
    }

    // Puts a value back to be the next one popped (a send that would block returns its packet).
    void PushFront(T value)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_front(std::move(value));
    }

    T TryPop()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (items_.empty())
            return T();
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }

    void Clear()
    {
        std::deque<T> drained;
        std::lock_guard<std::mutex> lock(mutex_);
        items_.swap(drained);
    }

private:
    std::mutex mutex_;
    std::deque<T> items_;
};
