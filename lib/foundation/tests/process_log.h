#pragma once
// Reading back what this test program wrote to its process log: the log folder is
// %TEMP%\<program file name>.logs, shared by every run of the program, so the lines of one run
// are told apart by a marker unique to the run.
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/debuglog.h"
#include "foundation/dir.h"
#include "foundation/environment.h"
#include "foundation/module.h"
#include "foundation/tests/temp_folder.h"

namespace testing_support {

inline std::wstring ProcessLogFolder()
{
    return fs::GetTempDir() + GetModuleName(false, true) + L".logs";
}

// A text no other run (of either architecture) writes.
inline std::wstring RunMarker(const wchar_t* what)
{
    return StringFormat(L"%s [%u/%I64u]", what, static_cast<unsigned>(::GetCurrentProcessId()),
                        static_cast<unsigned long long>(os::QpcCounter()));
}

inline std::vector<std::wstring> ProcessLogFiles()
{
    std::vector<std::wstring> files;
    Dir dir(ProcessLogFolder(), CDebugLog::FilePattern(GetModuleName(false, true)), Dir::Files);
    if (dir.Result()) {
        for (const auto& f : *dir.Result())
            files.push_back(f.first);
    }
    return files;
}

// The log files that contain text, oldest first (files still open for writing are skipped).
inline std::vector<std::wstring> ProcessLogFilesContaining(const std::wstring& text)
{
    const std::string needle = ToUtf8(text);
    std::vector<std::wstring> found;
    for (const std::wstring& f : ProcessLogFiles()) {
        if (ReadBytes(f).find(needle) != std::string::npos)
            found.push_back(f);
    }
    return found;
}

// How many lines of the log files contain text.
inline size_t ProcessLogLinesContaining(const std::wstring& text)
{
    const std::string needle = ToUtf8(text);
    size_t count = 0;
    for (const std::wstring& f : ProcessLogFiles()) {
        const std::string bytes = ReadBytes(f);
        for (size_t at = bytes.find(needle); at != std::string::npos; at = bytes.find(needle, at + 1))
            ++count;
    }
    return count;
}

// Drops the extra reference that keeps the environment alive, as a program does at its very end:
// the log writes what is queued and its END banner, and closes the file.
inline void EndProcessEnvironment()
{
    EnvironmentRef::Release();
}

}  // namespace testing_support
