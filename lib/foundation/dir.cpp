/*
 * Lists one directory: the constructor compiles the whole-name pattern and, only when it compiles,
 * runs Scan, which enumerates the folder through g_fs, keeps the entries whose kind is enabled in
 * flags_ and whose name matches, and publishes them keyed by full path; lastError_ holds the code
 * that ended the scan, or 0.
 */
#include "foundation/dir.h"

#include <cwchar>

#include "foundation/paths.h"

namespace {

fs::FSRef g_fs;

bool IsDotEntry(const wchar_t* name)
{
    return wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0;
}

}  // namespace

bool Dir::wstring_lessy::operator()(const std::wstring& a, const std::wstring& b) const
{
    return _wcsicmp(a.c_str(), b.c_str()) < 0;
}

Dir::Dir(const std::wstring& directory, const std::wstring& pattern, uint32_t flags)
    : directory_(directory), flags_(flags)
{
    try {
        // An invalid pattern throws here; result_ then stays null and no scan runs.
        pattern_.assign(pattern, std::regex_constants::ECMAScript | std::regex_constants::icase);
    } catch (const std::regex_error&) {
        lastError_ = ERROR_INVALID_PARAMETER;
        return;
    }
    Scan();
}

std::wstring Dir::Escape(const std::wstring& text)
{
    static const wchar_t special[] = L"\\^$.|?*+()[]{}";
    std::wstring out;
    for (wchar_t c : text) {
        // wcschr also finds the terminating NUL, so without the second test an embedded NUL would
        // be escaped; "a.b" becomes "a\.b".
        if (wcschr(special, c) && c != L'\0')
            out.push_back(L'\\');
        out.push_back(c);
    }
    return out;
}

void Dir::Scan()
{
    fs::NormalizePath(directory_);
    fs::RemoveTrailingSeparator(directory_);
    lastError_ = 0;

    fs::FileEntryW entry;
    std::unique_ptr<fs::IFileFinder> finder(g_fs->FindFirst(directory_.c_str(), &entry));
    if (!finder) {
        lastError_ = g_fs->GetLastError();
        // Only a missing folder gives an empty listing; any other failure leaves result_ null.
        if (os::IsNotFound(lastError_))
            result_ = std::make_shared<Listing>();
        return;
    }

    auto listing = std::make_shared<Listing>();
    for (;;) {
        const bool isDirectory = (entry.desc.attributes & fs::AttrDirectory) != 0;
        const bool dot = isDirectory && IsDotEntry(entry.name);
        const bool candidate = dot ? (flags_ & DotEntries) != 0
                                   : isDirectory ? (flags_ & Directories) != 0 : (flags_ & Files) != 0;
        if (candidate && std::regex_match(entry.name, pattern_))
            (*listing)[directory_ + L"\\" + entry.name] = entry.desc;

        // A name without a Unicode form costs only that entry.
        bool next;
        do {
            next = finder->Next(&entry);
            // Each success resets lastError_, so after the loop it holds only the code that ended
            // it.
            lastError_ = next ? 0 : finder->GetLastError();
        } while (!next && os::IsNoUnicodeTranslation(lastError_));
        if (!next)
            break;
    }
    if (os::IsNoMoreFiles(lastError_))
        lastError_ = 0;
    result_ = listing;
}
