#pragma once
// A debug log that keeps every written line in memory, for assertions on log texts.
#include <mutex>
#include <string>
#include <vector>

#include "foundation/debuglog.h"

namespace servicetest {

class RecordingLog : public IDebugLog
{
public:
    using IDebugLog::Trace;
    using IDebugLog::Write;
    void Write(const wchar_t* text, size_t length) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(text, length);
    }
    void Trace(const wchar_t*, size_t) override {}
    void SetSniffer(IDebugLogSniffer*) override {}

    size_t Size() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_.size();
    }
    std::vector<std::wstring> Lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    size_t Count(const std::wstring& part) const
    {
        size_t n = 0;
        for (const auto& line : Lines())
            n += line.find(part) != std::wstring::npos;
        return n;
    }
    // The first line containing part; empty when none.
    std::wstring FirstWith(const std::wstring& part) const
    {
        const int i = Find(part);
        return i < 0 ? std::wstring() : Lines()[static_cast<size_t>(i)];
    }
    // Position of the first line containing text at or after from; -1 when none.
    int Find(const std::wstring& text, int from = 0) const
    {
        const std::vector<std::wstring> lines = Lines();
        for (size_t i = static_cast<size_t>(from); i < lines.size(); ++i)
            if (lines[i].find(text) != std::wstring::npos)
                return static_cast<int>(i);
        return -1;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::wstring> lines_;
};

}  // namespace servicetest
