#pragma once
// The samples of one recorded input. All memory is taken when the store is made, before the
// recording starts: appending, which runs in the driver's buffer switch, allocates nothing and so
// cannot throw into the driver; and the samples lie in blocks, so that an hour of audio needs no
// single piece of memory as large as itself, which a 32-bit process does not have.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vxrecord {

class SampleStore
{
public:
    static constexpr size_t kBlockFrames = size_t(1) << 16;

    // Room for capacity samples; throws std::bad_alloc when there is not that much memory.
    explicit SampleStore(uint64_t capacity = 0)
    {
        const uint64_t blocks = (capacity + kBlockFrames - 1) / kBlockFrames;
        if (blocks > blocks_.max_size())
            throw std::bad_alloc();
        blocks_.reserve(static_cast<size_t>(blocks));
        for (uint64_t b = 0; b < blocks; ++b)
            blocks_.emplace_back(new float[kBlockFrames]);
        capacity_ = static_cast<size_t>(blocks) * kBlockFrames;
    }

    // Keeps all count samples, or none of them when they do not fit.
    bool Append(const float* samples, size_t count)
    {
        if (count > capacity_ - size_)
            return false;
        while (count > 0) {
            const size_t at = size_ % kBlockFrames;
            const size_t n = std::min(count, kBlockFrames - at);
            std::copy(samples, samples + n, blocks_[size_ / kBlockFrames].get() + at);
            samples += n;
            count -= n;
            size_ += n;
        }
        return true;
    }

    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    float operator[](size_t i) const { return blocks_[i / kBlockFrames][i % kBlockFrames]; }

private:
    std::vector<std::unique_ptr<float[]>> blocks_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace vxrecord
