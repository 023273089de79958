#pragma once
// Helpers of the RTP stream tests: packets made by hand, a sync target that records, and a
// manager set up on loopback ports of the system's choice.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "network/rtpmanager.h"

namespace rtptest {

constexpr uint32_t kRate = 48000;
constexpr unsigned kFrames = 192;

// A packet of the given stamps whose samples all hold one value, so it can be recognised after
// the trip (value / 8388607 survives the 24-bit conversion exactly).
inline Network::RtpPacket MakePacket(uint16_t seq, uint32_t ts, unsigned frames = kFrames, int32_t value = 0)
{
    Network::RtpPacket p;
    ErrInfo made = p.Create(100, frames);
    Network::RtpHeader h = p.GetHeader();
    h.SetSeqNum(seq);
    h.SetTimestamp(ts);
    ErrInfo stamped = p.SetHeader(h);
    std::vector<float> samples(frames, Network::RtpSampleToFloat(value));
    ErrInfo left = p.SetAudioPayloadChan(samples.data(), 0, 1);
    ErrInfo right = p.SetAudioPayloadChan(samples.data(), 1, 1);
    return p;
}

inline uint16_t SeqOf(const Network::RtpPacket& p) { return p.GetHeader().GetSeqNum(); }

// Every clock notice, in order.
class TargetRecorder : public Network::ISyncTarget
{
public:
    struct Notice
    {
        Network::ISyncSource* source;
        int64_t timestamp;
        uint32_t rate;
    };

    void OnSync(Network::ISyncSource* source, int64_t timestamp, uint32_t rate) override
    {
        std::lock_guard<std::mutex> l(mutex_);
        notices_.push_back({source, timestamp, rate});
    }
    std::vector<Notice> Take()
    {
        std::lock_guard<std::mutex> l(mutex_);
        std::vector<Notice> out;
        out.swap(notices_);
        return out;
    }
    std::vector<int64_t> TakeStamps()
    {
        std::vector<int64_t> out;
        for (const auto& n : Take())
            out.push_back(n.timestamp);
        return out;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> l(mutex_);
        return notices_.size();
    }

private:
    std::mutex mutex_;
    std::vector<Notice> notices_;
};

// A target that notes notices arriving after its source was declared gone.
class Watcher : public Network::ISyncTarget
{
public:
    std::atomic<bool> gone{false};
    std::atomic<unsigned> count{0}, afterGone{0};
    void OnSync(Network::ISyncSource*, int64_t, uint32_t) override
    {
        ++count;
        if (gone)
            ++afterGone;
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // widen the window
    }
};

// A name of its own per call: log lines of an earlier test, still on their way through the log's
// writer, must not count for a later one.
inline std::wstring UniqueName(const wchar_t* base)
{
    static std::atomic<unsigned> serial{0};
    return base + std::to_wstring(::GetCurrentProcessId()) + L"." + std::to_wstring(++serial);
}

inline Network::RtpManagerInfo LoopbackInfo(size_t recvChans, size_t sendChans)
{
    Network::RtpManagerInfo info;
    info.SampleFreq = kRate;
    info.PacketSmplSize = kFrames;
    for (size_t k = 0; k < recvChans; ++k)
        info.RecvAddrs.push_back(looptest::Loopback());
    info.SendChans.resize(sendChans);
    return info;
}

}  // namespace rtptest
