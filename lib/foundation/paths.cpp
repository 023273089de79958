/*
 * Edits Windows paths in place: it adds or removes one trailing backslash, and it normalises a
 * path. NormalizePath turns slashes into backslashes and keeps the root that RootLength measures.
 * It then rebuilds the rest from its components, dropping "." and cancelling each ".." against the
 * component before it.
 */
#include "foundation/paths.h"

#include <algorithm>
#include <vector>

namespace fs {

void AddTrailingSeparator(std::wstring& path)
{
    if (path.empty()) {
        path = L"\\";
        return;
    }
    // A trailing NUL is dropped first, so the backslash follows the text, not the NUL.
    if (path.back() == L'\0')
        path.pop_back();
    if (path.empty() || path.back() != L'\\')
        path.push_back(L'\\');
}

void RemoveTrailingSeparator(std::wstring& path)
{
    if (!path.empty() && path.back() == L'\0')
        path.pop_back();
    if (!path.empty() && path.back() == L'\\')
        path.pop_back();
}

namespace {

// Length of the root that normalisation leaves alone; rooted tells a path that starts at the
// root of the current drive.
size_t RootLength(const std::wstring& s, bool& rooted)
{
    rooted = false;
    // UNC form: the root runs through the backslash after the share, so \\srv\share\a gives 12.
    // Without that backslash, the whole path counts as root.
    if (s.size() > 2 && s[0] == L'\\' && s[1] == L'\\') {
        const size_t server = s.find(L'\\', 2);
        if (server == std::wstring::npos)
            return s.size();
        const size_t share = s.find(L'\\', server + 1);
        return share == std::wstring::npos ? s.size() : share + 1;
    }
    if (!s.empty() && s[0] == L'\\') {
        rooted = true;
        return 1;
    }
    if (s.size() >= 2 && s[1] == L':')
        return s.size() > 2 && s[2] == L'\\' ? 3 : 2;
    return 0;
}

}  // namespace

void NormalizePath(std::wstring& path)
{
    for (wchar_t& c : path) {
        if (c == L'/')
            c = L'\\';
    }
    bool rooted;
    const size_t root = RootLength(path, rooted);

    std::vector<std::wstring> kept;
    size_t start = root;
    for (;;) {
        const size_t end = std::min(path.find(L'\\', start), path.size());
        std::wstring component = path.substr(start, end - start);
        if (component == L"..") {
            // A ".." with nothing left to cancel is kept: a\..\..\b becomes ..\b.
            if (!kept.empty() && kept.back() != L"..")
                kept.pop_back();
            else
                kept.push_back(component);
        } else if (component != L".") {
            kept.push_back(component);
        }
        if (end >= path.size())
            break;
        start = end + 1;
    }

    std::wstring out = path.substr(0, root);
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0)
            out.push_back(L'\\');
        out += kept[i];
    }
    if (rooted && out.empty())
        out = L"\\";
    path.swap(out);
}

}  // namespace fs
