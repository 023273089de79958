#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/handle.h"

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

// The process debug log: lines are stamped in the caller's thread, queued, and written by the
// log's own thread to "<dir>\<name>~YYYYMMDD-hhmmss.log" (UTF-8, CR LF, no byte-order mark),
// each file between a BEGIN and an END banner. Beyond maxFileSize the file is closed (and NTFS
// compression requested) and a new one begun; old files are deleted on the system thread pool
// by total size and by age. With maxFileSize 0 the one file "<dir>\<name>.log" is appended to.
class CDebugLog : public IDebugLog
{
public:
    static std::shared_ptr<IDebugLog> Create(const LogSettings& settings);
    explicit CDebugLog(const LogSettings& settings);
    ~CDebugLog() override;
    CDebugLog(const CDebugLog&) = delete;
    CDebugLog& operator=(const CDebugLog&) = delete;

    using IDebugLog::Trace;
    using IDebugLog::Write;
    void Write(const wchar_t* text, size_t length) override;
    void Trace(const wchar_t*, size_t) override {}
    void SetSniffer(IDebugLogSniffer* sniffer) override;

    // "YYYY/MM/DD hh:mm:ss.mmm @ TTTTTTTT @ text\r\n" with the local time and the calling thread.
    static std::wstring FormatLine(const wchar_t* text, size_t length);
    // The whole-name expression of this log's rotated files (the name taken literally).
    static std::wstring FilePattern(const std::wstring& name);
    // Clean-ups of all logs of this module still queued or running on the system pool. Their code
    // lives in this module: a library must not be unloaded while this is not 0.
    static int CleanupsInFlight();

private:
    static unsigned __stdcall ThreadEntry(void* self);
    void WriterLoop();
    void OfferToSniffer(const std::wstring& line);
    void OpenLogFile();
    void CloseLogFile();
    void WriteLineNow(const wchar_t* text);
    void WriteText(const std::wstring& line);
    void WriteBytes(const void* data, size_t size);
    void RotateIfNeeded();
    void QueueCleanup();
    static void CleanupEntry(void* self);
    void CleanupOldLogs();
    static uint32_t SetCompression(const std::wstring& path, bool on);

    std::mutex snifferMutex_;
    IDebugLogSniffer* sniffer_ = nullptr;

    std::mutex queueMutex_;
    std::condition_variable queueSignal_;
    std::deque<std::wstring> queue_;

    os::Handle thread_;
    std::atomic<bool> running_{false}, stop_{false};

    // The writer thread's alone.
    std::wstring path_;
    os::Handle file_;
    uint64_t size_ = 0;
    bool rotating_ = false;

    std::atomic<bool> cleaning_{false}, shuttingDown_{false};
    std::atomic<int> cleanupsPending_{0};  // queued or running: the destructor waits for 0

    std::wstring dir_, name_;
    bool rotationOn_;
    uint64_t maxFileSize_, maxTotalSize_;
    uint32_t maxAgeDays_;
};

// Mirrors every log line to a stream (standard output by default), each line once with one line
// end.
class LogToConsoleSniffer : public IDebugLogSniffer
{
public:
    explicit LogToConsoleSniffer(FILE* out = stdout) : out_(out) {}
    void OnLogLine(const std::wstring& line) override;

private:
    FILE* out_;
};
