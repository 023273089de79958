#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include "foundation/fs.h"

// A directory listing filtered by a regular expression (ECMAScript, case-insensitive) that must
// match the whole entry name. Keys are full paths, ordered case-insensitively.
class Dir
{
public:
    enum Flags : uint32_t {
        Files = 0x1,
        Directories = 0x2,  // other than "." and ".."
        DotEntries = 0x4,   // "." and ".."
    };

    struct wstring_lessy
    {
        bool operator()(const std::wstring& a, const std::wstring& b) const;
    };
    using Listing = std::map<std::wstring, fs::FileDescription, wstring_lessy>;

    // Scans at once. A pattern that is not a valid expression gives no listing (error 87).
    Dir(const std::wstring& directory, const std::wstring& pattern, uint32_t flags);

    // Null when the listing failed; empty (with error 2 or 3) for a missing directory.
    std::shared_ptr<Listing> Result() const { return result_; }
    uint32_t GetLastError() const { return lastError_; }

    // text with every character that has a meaning in an expression escaped.
    static std::wstring Escape(const std::wstring& text);

private:
    void Scan();

    std::wregex pattern_;
    std::shared_ptr<Listing> result_;
    std::wstring directory_;
    uint32_t flags_;
    uint32_t lastError_ = 0;
};
