#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Observer of every log line (time stamp, thread id and CR LF included), called on the log's
// writer thread before the line goes to the file. No virtual destructor: the log never owns it.
class IDebugLogSniffer
{
public:
    virtual void OnLogLine(const std::wstring& line) = 0;

protected:
    ~IDebugLogSniffer() = default;
};

// The process debug log. Any thread may write; a line is stamped with the caller's local time and
// thread id at the call and written later by the log's own thread. The log never reports a
// failure to its caller and never throws into it.
//
// Every Write overload leads into Write(const wchar_t*, size_t), every Trace overload into
// Trace(const wchar_t*, size_t); implementations override those two cores (and SetSniffer). The
// slot order below is fixed: do not reorder.
class IDebugLog
{
public:
    virtual ~IDebugLog() = default;

    // UTF-8; malformed bytes are written as U+FFFD rather than failing.
    virtual void Write(const std::string& text);
    // Reads exactly length bytes (never past them); trailing NULs are cut by the core.
    virtual void Write(const char* text, size_t length);
    virtual void Write(const char* text);
    virtual void Write(const std::wstring& text);
    virtual void Write(const wchar_t* text, size_t length) = 0;
    virtual void Write(const wchar_t* text);

    virtual void Trace(const std::string& text);
    virtual void Trace(const char* text, size_t length);
    virtual void Trace(const char* text);
    virtual void Trace(const std::wstring& text);
    virtual void Trace(const wchar_t* text, size_t length) = 0;
    virtual void Trace(const wchar_t* text);

    // Sets or (with null) clears the one observer; callable from any thread.
    virtual void SetSniffer(IDebugLogSniffer* sniffer) = 0;
};

// Where and how a log writes its files.
struct LogSettings
{
    std::wstring dir;                 // the log folder
    std::wstring name;                // the base name of the files
    uint64_t maxFileSize = 0x100000;  // rotate beyond this many bytes; 0: one file, never rotated
    uint64_t maxTotalSize = 0x1E00000;  // rotated files together; 0: no limit
    uint32_t maxAgeDays = 30;         // rotated files older than this are deleted; 0: no limit
};
