#pragma once
// A driver object held the way a host holds it (through its interfaces), and a fake host whose
// callbacks record what the driver hands them. Host callbacks are plain functions, so one fake host
// at a time is current.
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "driverclass.h"
#include "standin_service.h"
#include "vxasiodrobj.h"

namespace standin {

// A position or time stamp as hosts read it: two 32-bit words, the high one first in memory, and
// the value lo + hi * 2^32.
template <typename Words>
inline int64_t HostValue(const Words& w)
{
    uint32_t words[2];
    static_assert(sizeof w == sizeof words, "two 32-bit words");
    std::memcpy(words, &w, sizeof words);
    return int64_t(words[1]) + int64_t(words[0]) * 4294967296LL;
}

// The multimedia timer in nanoseconds, the base of the driver's time stamps.
inline int64_t SystemNs()
{
    return int64_t(::timeGetTime()) * 1000000;
}

class Driver
{
public:
    explicit Driver(const vx418com::ServiceObjectNames& names)
    {
        vx418com::ZarvekAsioDriver::UseObjectNames(names);
        HRESULT hr = S_OK;
        object_ = static_cast<vx418com::ZarvekAsioDriver*>(vx418com::ZarvekAsioDriver::CreateInstance(nullptr, &hr));
        result = hr;
        object_->NonDelegatingAddRef();
        object_->NonDelegatingQueryInterface(vx418com::GetDriverClsid(), reinterpret_cast<void**>(&asio));
        object_->NonDelegatingQueryInterface(vx512::IID_IControl512, reinterpret_cast<void**>(&control));
    }
    ~Driver() { ReleaseAll(); }
    // Lets go of every reference, as a host does when it is done with the driver (at most once).
    void ReleaseAll()
    {
        if (!object_)
            return;
        if (asio)
            asio->Release();
        if (control)
            control->Release();
        asio = nullptr;
        control = nullptr;
        vx418com::ZarvekAsioDriver* object = object_;
        object_ = nullptr;
        object->NonDelegatingRelease();
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    vx418com::ZarvekAsioDriver& Object() { return *object_; }
    vx418com::ServiceLink& Link() { return object_->Link(); }
    bool WaitAccessed(unsigned ms = 5000)
    {
        return WaitUntil([&] { return object_->IsServiceAccessed(); }, ms);
    }
    std::string ErrorMessage()
    {
        char text[128];
        std::memset(text, 'x', sizeof text);
        asio->getErrorMessage(text);
        return text;
    }

    HRESULT result = S_OK;
    IASIO* asio = nullptr;
    vx512::IControl512* control = nullptr;

private:
    vx418com::ZarvekAsioDriver* object_ = nullptr;
};

struct Period
{
    long half;
    long switchNo;
};

class FakeHost
{
public:
    FakeHost() { current_ = this; }
    ~FakeHost() { current_ = nullptr; }

    // Set by the test before each switch; read by the callbacks.
    std::atomic<long> switchNo{-1};
    std::atomic<int> periods{0}, resets{0};
    std::atomic<bool> throwing{false}, throwingMessage{false};
    long timeInfo = 0;  // answer to the time-info question
    std::atomic<long> takesLatencies{1};  // answer to whether it takes the latency notice
    // Runs in every callback with the half's index (after the bookkeeping).
    std::function<void(long half)> onPeriod;
    // Runs in every asioMessage call with its selector, before the answer.
    std::function<void(long selector)> onMessage;
    std::vector<ASIOTime> times;

    std::vector<Period> Periods()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return periods_;
    }

    ASIOCallbacks Callbacks(bool withTimeInfo, bool withMessage = true)
    {
        ASIOCallbacks c{};
        c.bufferSwitch = withTimeInfo ? nullptr : &BufferSwitch;
        c.bufferSwitchTimeInfo = withTimeInfo ? &BufferSwitchTimeInfo : nullptr;
        c.asioMessage = withMessage ? &Message : nullptr;
        c.sampleRateDidChange = nullptr;
        return c;
    }

private:
    void Run(long half, const ASIOTime* time)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            periods_.push_back({half, switchNo});
            if (time)
                times.push_back(*time);
        }
        if (onPeriod)
            onPeriod(half);
        ++periods;
        if (throwing)
            throw std::runtime_error("host failure");
    }
    static void BufferSwitch(long half, ASIOBool)
    {
        if (current_)
            current_->Run(half, nullptr);
    }
    static ASIOTime* BufferSwitchTimeInfo(ASIOTime* params, long half, ASIOBool)
    {
        if (current_)
            current_->Run(half, params);
        return nullptr;
    }
    static long Message(long selector, long value, void*, double*)
    {
        if (!current_)
            return 0;
        if (current_->throwingMessage)
            throw std::runtime_error("host message failure");
        if (current_->onMessage)
            current_->onMessage(selector);
        if (selector == kAsioSupportsTimeInfo)
            return current_->timeInfo;
        if (selector == kAsioSelectorSupported)
            return value == kAsioLatenciesChanged ? current_->takesLatencies.load() : 0;
        if (selector == kAsioResetRequest) {
            ++current_->resets;
            return 1;
        }
        return 0;
    }

    inline static FakeHost* current_ = nullptr;
    std::mutex mutex_;
    std::vector<Period> periods_;
};

}  // namespace standin
