#pragma once
#include <string>

// Path text helpers (backslash separators), all in place.
namespace fs {

// "" becomes "\"; otherwise one trailing NUL is dropped and a backslash appended if missing.
void AddTrailingSeparator(std::wstring& path);
// Drops one trailing NUL, then one trailing backslash.
void RemoveTrailingSeparator(std::wstring& path);
// Forward slashes become backslashes; "." and resolvable ".." components are removed, keeping
// the root (drive, UNC server and share, or leading backslash) as it is. A ".." that would climb
// above the start of a relative path, or above the root, stays.
void NormalizePath(std::wstring& path);

}  // namespace fs
