#pragma once
// Catching the lines of the process debug log as they are written, for assertions on log texts
// of code that writes to the process log itself (the log's writer thread hands the lines over,
// so a line written a moment ago may still be on its way: wait for it).
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/debuglog.h"
#include "foundation/environment.h"
#include "foundation/tests/wait_until.h"

namespace testing_support {

// Every line of the process log from construction to destruction (one catcher at a time).
class LogLines : public IDebugLogSniffer
{
public:
    LogLines() : log_(GetProcessLog())
    {
        if (log_)
            log_->SetSniffer(this);
    }
    ~LogLines()
    {
        if (log_)
            log_->SetSniffer(nullptr);
    }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    // False when the program has no process log: nothing will be caught.
    bool Attached() const { return log_ != nullptr; }

    void OnLogLine(const std::wstring& line) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    }

    size_t Count(const std::wstring& part)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const std::wstring& l : lines_)
            n += l.find(part) != std::wstring::npos;
        return n;
    }
    bool Has(const std::wstring& part) { return Count(part) > 0; }
    // The first line that contains part, or empty.
    std::wstring Find(const std::wstring& part)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::wstring& l : lines_)
            if (l.find(part) != std::wstring::npos)
                return l;
        return std::wstring();
    }

    // Every line that contains part, in order.
    std::vector<std::wstring> All(const std::wstring& part)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::wstring> out;
        for (const std::wstring& l : lines_)
            if (l.find(part) != std::wstring::npos)
                out.push_back(l);
        return out;
    }

    // Waits (bounded) until part has been seen at least n times.
    bool WaitFor(const std::wstring& part, size_t n = 1, unsigned ms = 5000)
    {
        return WaitUntil([&] { return Count(part) >= n; }, ms, 2);
    }
    // The first line that contains part, waiting (bounded) for the log's writer; empty when none came.
    std::wstring WaitForLine(const std::wstring& part, unsigned ms = 10000)
    {
        WaitFor(part, 1, ms);
        return Find(part);
    }

    // Gives the log's writer thread time to hand over every line written so far.
    void Settle()
    {
        const std::wstring marker = L"log settle " + std::to_wstring(++settles_);
        if (log_)
            log_->Write(marker);
        WaitFor(marker);
    }

private:
    std::shared_ptr<IDebugLog> log_;
    std::mutex mutex_;
    std::vector<std::wstring> lines_;
    int settles_ = 0;
};

}  // namespace testing_support
