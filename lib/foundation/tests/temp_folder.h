#pragma once
// A folder of its own under %TEMP% for one test, so that tests running in parallel in one Wine
// prefix (both architectures, every test program) never meet. Removed with its files at the end.
#include <atomic>
#include <string>

#include "foundation/dir.h"
#include "foundation/fs.h"
#include "foundation/text.h"
#include "foundation/textfiles.h"
#include "foundation/win.h"

namespace testing_support {

class TempFolder
{
public:
    explicit TempFolder(const wchar_t* tag)
    {
        static std::atomic<unsigned> sequence{0};
        path_ = fs::GetTempDir() + StringFormat(L"vx-%s-%u-%u", tag, static_cast<unsigned>(::GetCurrentProcessId()), ++sequence);
        ::CreateDirectoryW(path_.c_str(), nullptr);
    }
    ~TempFolder()
    {
        Dir all(path_, L".*", Dir::Files);
        if (auto files = all.Result()) {
            for (const auto& f : *files)
                ::DeleteFileW(f.first.c_str());
        }
        ::RemoveDirectoryW(path_.c_str());
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::wstring& Path() const { return path_; }
    std::wstring File(const std::wstring& name) const { return path_ + L"\\" + name; }

private:
    std::wstring path_;
};

inline std::string ReadBytes(const std::wstring& path)
{
    std::string bytes;
    fs::ReadWholeFile(path.c_str(), bytes);
    return bytes;
}

inline void WriteBytes(const std::wstring& path, const std::string& bytes)
{
    fs::WriteWholeFile(path.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()));
}

inline std::string Narrow(const std::wstring& s)
{
    return ToUtf8Lenient(s.data(), s.size());
}

}  // namespace testing_support
