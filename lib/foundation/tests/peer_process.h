#pragma once
// Test support for exchanges between processes of both architectures: the test starts a peer
// program of the other architecture and drives it line by line through its standard input and
// output; the peer answers each command line with one line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/handle.h"
#include "foundation/win.h"

namespace peer {

inline const char* OwnArch() { return sizeof(void*) == 8 ? "x64" : "x86"; }
inline const char* OtherArch() { return sizeof(void*) == 8 ? "x86" : "x64"; }

// Kernel-object names must not collide between tests running in parallel in one Wine prefix.
inline std::wstring UniqueName(const char* what)
{
    std::wostringstream s;
    s << L"vx.test." << OwnArch() << L"." << ::GetCurrentProcessId() << L"." << what;
    return s.str();
}

// The bin folder of an architecture: the variable that ctest sets (VX_BIN_X64, VX_BIN_X86), or,
// for a test run by hand, the folder of that name beside this program's own: the build puts each
// architecture in <build>\<arch>\bin.
inline std::wstring BinDir(const char* arch)
{
    const wchar_t* variable = std::string(arch) == "x64" ? L"VX_BIN_X64" : L"VX_BIN_X86";
    wchar_t buffer[MAX_PATH + 1];
    DWORD n = ::GetEnvironmentVariableW(variable, buffer, MAX_PATH + 1);
    if (n > 0 && n <= MAX_PATH)
        return std::wstring(buffer, n);
    n = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH)
        return {};
    std::wstring dir(buffer, n);
    for (int up = 0; up < 3; ++up) {  // the program, bin, its architecture
        const size_t slash = dir.find_last_of(L"\\/");
        if (slash == std::wstring::npos)
            return {};
        dir.erase(slash);
    }
    return dir + L"\\" + std::wstring(arch, arch + std::char_traits<char>::length(arch)) + L"\\bin";
}

// Windows path of a program in the bin folder of the other architecture, whether it is there or not.
inline std::wstring OtherArchPath(const wchar_t* exeName) { return BinDir(OtherArch()) + L"\\" + exeName; }

inline bool FileExists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The program in the bin folder of the other architecture, or empty when it is not there.
inline std::wstring OtherArchProgram(const wchar_t* exeName)
{
    const std::wstring path = OtherArchPath(exeName);
    return FileExists(path) ? path : std::wstring();
}

inline std::string ToHex(const void* data, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::vector<unsigned char> FromHex(const std::string& hex)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A section made with the raw API, so that tests can give it any header at all.
class RawSection
{
public:
    RawSection(const std::wstring& name, uint64_t sectionBytes)
    {
        mapping_.Reset(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                            static_cast<DWORD>(sectionBytes >> 32),
                                            static_cast<DWORD>(sectionBytes), name.c_str()));
        if (mapping_.IsValid())
            view_ = static_cast<unsigned char*>(::MapViewOfFile(mapping_.Get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
    }
    // Maps an existing section by name.
    explicit RawSection(const std::wstring& name)
    {
        mapping_.Reset(::OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name.c_str()));
        if (mapping_.IsValid())
            view_ = static_cast<unsigned char*>(::MapViewOfFile(mapping_.Get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
    }
    ~RawSection()
    {
        if (view_)
            ::UnmapViewOfFile(view_);
    }
    RawSection(const RawSection&) = delete;
    RawSection& operator=(const RawSection&) = delete;

    unsigned char* View() const { return view_; }

private:
    os::Handle mapping_;
    unsigned char* view_ = nullptr;
};

// The test's side: a running peer program with pipes on its standard input and output.
class Process
{
public:
    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() { Stop(); }

    bool Start(const std::wstring& exe)
    {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE inRead, inWrite, outRead, outWrite;
        if (!::CreatePipe(&inRead, &inWrite, &sa, 0))
            return false;
        os::Handle childIn(inRead);
        toChild_.Reset(inWrite);
        if (!::CreatePipe(&outRead, &outWrite, &sa, 0))
            return false;
        os::Handle childOut(outWrite);
        fromChild_.Reset(outRead);
        ::SetHandleInformation(toChild_.Get(), HANDLE_FLAG_INHERIT, 0);
        ::SetHandleInformation(fromChild_.Get(), HANDLE_FLAG_INHERIT, 0);

        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = childIn.Get();
        si.hStdOutput = childOut.Get();
        si.hStdError = childOut.Get();
        PROCESS_INFORMATION pi{};
        std::wstring cmd = L"\"" + exe + L"\"";
        if (!::CreateProcessW(exe.c_str(), &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
            return false;
        process_.Reset(pi.hProcess);
        os::Handle thread(pi.hThread);
        return true;
    }

    bool Send(const std::string& line)
    {
        std::string data = line + "\n";
        DWORD written = 0;
        return ::WriteFile(toChild_.Get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
               written == data.size();
    }

    // True when the peer has written something that has not been read yet.
    bool HasOutput()
    {
        DWORD avail = 0;
        return !pending_.empty() ||
               (::PeekNamedPipe(fromChild_.Get(), nullptr, 0, nullptr, &avail, nullptr) && avail > 0);
    }

    // The next line of the peer, or "<timeout>" / "<closed>"; the time-out only guards against hangs.
    std::string ReadLine(unsigned timeoutMs = 20000)
    {
        const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
        for (;;) {
            size_t eol = pending_.find('\n');
            if (eol != std::string::npos) {
                std::string line = pending_.substr(0, eol);
                pending_.erase(0, eol + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                return line;
            }
            DWORD avail = 0;
            if (!::PeekNamedPipe(fromChild_.Get(), nullptr, 0, nullptr, &avail, nullptr))
                return "<closed>";
            if (avail > 0) {
                char buf[4096];
                DWORD got = 0;
                if (!::ReadFile(fromChild_.Get(), buf, avail < sizeof buf ? avail : sizeof buf, &got, nullptr))
                    return "<closed>";
                pending_.append(buf, got);
                continue;
            }
            if (::GetTickCount64() > deadline)
                return "<timeout>";
            ::Sleep(1);
        }
    }

    std::string Ask(const std::string& line, unsigned timeoutMs = 20000)
    {
        return Send(line) ? ReadLine(timeoutMs) : "<closed>";
    }

    // Waits for the peer to end (hang guard) and returns its exit code, or -1.
    long Wait(unsigned timeoutMs = 20000)
    {
        DWORD code = 0;
        if (!process_.IsValid() || ::WaitForSingleObject(process_.Get(), timeoutMs) != WAIT_OBJECT_0 ||
            !::GetExitCodeProcess(process_.Get(), &code))
            return -1;
        return static_cast<long>(code);
    }

    // Ends the peer at once, as a crash or a kill ends a process: nothing of it runs its clean-up.
    // True once it has ended.
    bool Kill()
    {
        return process_.IsValid() && ::TerminateProcess(process_.Get(), 137) && Wait(10000) >= 0;
    }

    // Closing its input makes the peer leave its loop; a peer that does not is ended.
    void Stop()
    {
        toChild_.Close();
        if (process_.IsValid() && Wait(10000) < 0)
            ::TerminateProcess(process_.Get(), 99);
        process_.Close();
        fromChild_.Close();
    }

private:
    os::Handle process_, toChild_, fromChild_;
    std::string pending_;
};

// The peer's side: reads command lines until its input ends; each handler gets the rest of the
// line and returns the answer line.
using Handler = std::function<std::string(std::istringstream&)>;

inline int RunLoop(const std::map<std::string, Handler>& handlers)
{
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream args(line);
        std::string command;
        args >> command;
        auto it = handlers.find(command);
        std::string answer = it == handlers.end() ? "unknown " + command : it->second(args);
        std::cout << answer << std::endl;
    }
    return 0;
}

// Object names and hex texts are ASCII: a plain widening and narrowing serve.
inline std::wstring Widen(const std::string& s)
{
    return std::wstring(s.begin(), s.end());
}

inline std::string Narrow(const std::wstring& s)
{
    std::string n;
    for (wchar_t c : s)
        n += static_cast<char>(c);
    return n;
}

// Starts the peer program of the other architecture for a test. A missing peer is a failure
// with its path, never a skip: a run without it must not pass for a run with it.
inline std::string StartOtherArchPeer(Process& process, const wchar_t* exeName)
{
    const std::wstring exe = OtherArchPath(exeName);
    if (!FileExists(exe))
        return "peer program of the other architecture (" + std::string(OtherArch()) + ") not found: " + Narrow(exe) +
               "; build both architectures (scripts/build.sh x64 x86)";
    if (!process.Start(exe))
        return "peer program " + Narrow(exe) + " did not start, error " + std::to_string(::GetLastError());
    return {};
}

}  // namespace peer
