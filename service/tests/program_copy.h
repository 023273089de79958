#pragma once
// The service program run as a child process, from a private copy: the settings file and the log
// folder are named after the executable, so each copy has its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/handle.h"
#include "foundation/text.h"
#include "foundation/win.h"
#include "network/tests/loopback.h"

namespace servicetest {

struct ProgramResult
{
    bool finished = false;  // false: still running at the time limit, then killed
    DWORD exitCode = 0;
    std::string output;     // standard output and standard error, CRs removed
};

inline std::wstring EnvText(const wchar_t* name)
{
    wchar_t buffer[1024];
    const DWORD n = ::GetEnvironmentVariableW(name, buffer, 1024);
    return n > 0 && n < 1024 ? std::wstring(buffer, n) : std::wstring();
}

// The built program of this test's architecture.
inline std::wstring BuiltProgram()
{
    const bool x64 = sizeof(void*) == 8;
    const std::wstring bin = EnvText(x64 ? L"VX_BIN_X64" : L"VX_BIN_X86");
    return bin + L"\\" + (x64 ? L"vx418srv64.exe" : L"vx418srv32.exe");
}

// A folder of its own under the temporary folder, holding a copy of the program named name.
class ProgramCopy
{
public:
    explicit ProgramCopy(const std::wstring& tag)
    {
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        dir_ = std::wstring(temp) + L"vxsrvtest-" + tag + L"-" + std::to_wstring(::GetCurrentProcessId());
        ::CreateDirectoryW(dir_.c_str(), nullptr);
        name_ = L"vxsrv-" + tag + L"-" + std::to_wstring(::GetCurrentProcessId()) + L".exe";
        exe_ = dir_ + L"\\" + name_;
        copied_ = ::CopyFileW(BuiltProgram().c_str(), exe_.c_str(), FALSE) != FALSE;
    }
    ~ProgramCopy()
    {
        // The copy, its settings and whatever the program wrote beside it (unit state files).
        for (const std::wstring& folder : {LogDir(), dir_}) {
            for (const std::wstring& file : FilesIn(folder, L"*"))
                ::DeleteFileW(file.c_str());
            ::RemoveDirectoryW(folder.c_str());
        }
    }
    ProgramCopy(const ProgramCopy&) = delete;
    ProgramCopy& operator=(const ProgramCopy&) = delete;

    bool Copied() const { return copied_; }
    const std::wstring& Exe() const { return exe_; }
    const std::wstring& Name() const { return name_; }

    // Runs the copy with a command line after the program name; output through one pipe.
    ProgramResult Run(const std::wstring& arguments, unsigned maxMs = 60000) const
    {
        ProgramResult result;
        SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
        HANDLE readEnd = nullptr, writeEnd = nullptr;
        if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0))
            return result;
        os::Handle reader(readEnd), writer(writeEnd);
        ::SetHandleInformation(reader.Get(), HANDLE_FLAG_INHERIT, 0);

        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = writer.Get();
        startup.hStdError = writer.Get();
        PROCESS_INFORMATION info = {};
        std::wstring line = L"\"" + exe_ + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
        if (!::CreateProcessW(exe_.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, dir_.c_str(), &startup,
                              &info))
            return result;
        os::Handle process(info.hProcess), thread(info.hThread);
        writer.Close();  // the pipe ends when the child's copy closes

        // Read until the child closes its end, bounded by the time limit.
        const DWORD start = ::GetTickCount();
        for (;;) {
            DWORD available = 0;
            if (!::PeekNamedPipe(reader.Get(), nullptr, 0, nullptr, &available, nullptr))
                break;  // closed: the child has ended
            if (available > 0) {
                std::vector<char> chunk(available);
                DWORD got = 0;
                if (!::ReadFile(reader.Get(), chunk.data(), available, &got, nullptr))
                    break;
                result.output.append(chunk.data(), got);
                continue;
            }
            if (::GetTickCount() - start > maxMs)
                break;
            ::Sleep(5);
        }
        if (::WaitForSingleObject(process.Get(), 5000) != WAIT_OBJECT_0) {
            ::TerminateProcess(process.Get(), 99);
            ::WaitForSingleObject(process.Get(), 5000);
            return result;
        }
        ::GetExitCodeProcess(process.Get(), &result.exitCode);
        // Text-mode streams end lines with CR LF; the tests compare lines.
        std::string lines;
        for (char ch : result.output)
            if (ch != '\r')
                lines.push_back(ch);
        result.output.swap(lines);
        result.finished = true;
        return result;
    }

    // Writes the copy's settings file (UTF-8).
    bool WriteSettings(const std::string& json) const
    {
        os::Handle h(::CreateFileW((exe_ + L".json").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        DWORD written = 0;
        return h.IsValid() && ::WriteFile(h.Get(), json.data(), static_cast<DWORD>(json.size()), &written, nullptr) &&
               written == json.size();
    }

    // One unit on loopback: its discovery goes to the loopback broadcast address, on ports nobody
    // held when asked, so the core's main loop runs without anything leaving the machine (a unit
    // whose port is taken fails the core's set-up).
    static std::string LoopbackUnitSettings(const char* unitId)
    {
        const unsigned port = looptest::FreePortBlock(16);
        return "{\"UnitBroadcastAddr\":\"127.255.255.255:" + std::to_string(port + 10) +
               "\",\"ServiceAddr\":\"127.0.0.1\",\"BasePort\":" + std::to_string(port) +
               ",\"units\":[{\"UnitId\":\"" + unitId + "\",\"UnitType\":\"VX207\"}]}";
    }

    // Every line the copy has logged so far, over all its log files (their names sort by time).
    std::string LogText() const
    {
        std::string text;
        for (const std::wstring& file : FilesIn(LogDir(), L"*.log")) {
            os::Handle h(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, 0, nullptr));
            char buffer[4096];
            DWORD got = 0;
            while (h.IsValid() && ::ReadFile(h.Get(), buffer, sizeof(buffer), &got, nullptr) && got > 0)
                text.append(buffer, got);
        }
        return text;
    }

private:
    // The log folder the program makes for itself: "<temp>\<file name>.logs".
    std::wstring LogDir() const
    {
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        return std::wstring(temp) + name_ + L".logs";
    }

    static std::vector<std::wstring> FilesIn(const std::wstring& folder, const wchar_t* pattern)
    {
        std::vector<std::wstring> files;
        WIN32_FIND_DATAW found;
        struct FindOwner
        {
            HANDLE h;
            ~FindOwner()
            {
                if (h != INVALID_HANDLE_VALUE)
                    ::FindClose(h);
            }
        } find{::FindFirstFileW((folder + L"\\" + pattern).c_str(), &found)};
        if (find.h == INVALID_HANDLE_VALUE)
            return files;
        do
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                files.push_back(folder + L"\\" + found.cFileName);
        while (::FindNextFileW(find.h, &found));
        std::sort(files.begin(), files.end());
        return files;
    }

    std::wstring dir_, name_, exe_;
    bool copied_ = false;
};

inline std::string Narrow(const std::wstring& text)
{
    return ToUtf8Lenient(text.data(), text.size());
}

}  // namespace servicetest
