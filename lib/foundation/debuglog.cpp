#include "foundation/debuglog.h"

#include <process.h>

#include <chrono>
#include <cstring>
#include <cwchar>

#include "foundation/datetime.h"
#include "foundation/dir.h"
#include "foundation/fs.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "foundation/thread.h"
#include "foundation/win.h"

// The overloads that lead into the two cores. Narrow text is decoded leniently: a caller's bad
// bytes must cost only those bytes, never an exception from the log.

void IDebugLog::Write(const std::string& text)
{
    Write(FromUtf8Lenient(text.data(), text.size()));
}

void IDebugLog::Write(const char* text, size_t length)
{
    if (text)
        Write(FromUtf8Lenient(text, length));
}

void IDebugLog::Write(const char* text)
{
    if (text)
        Write(FromUtf8Lenient(text, strlen(text)));
}

void IDebugLog::Write(const std::wstring& text)
{
    Write(text.data(), text.size());
}

void IDebugLog::Write(const wchar_t* text)
{
    if (text)
        Write(text, wcslen(text));
}

void IDebugLog::Trace(const std::string& text)
{
    Trace(FromUtf8Lenient(text.data(), text.size()));
}

void IDebugLog::Trace(const char* text, size_t length)
{
    if (text)
        Trace(FromUtf8Lenient(text, length));
}

void IDebugLog::Trace(const char* text)
{
    if (text)
        Trace(FromUtf8Lenient(text, strlen(text)));
}

void IDebugLog::Trace(const std::wstring& text)
{
    Trace(text.data(), text.size());
}

void IDebugLog::Trace(const wchar_t* text)
{
    if (text)
        Trace(text, wcslen(text));
}

// ---- the log

namespace {

const wchar_t kBeginBanner[] = L"------------------------<<< BEGIN LOG >>>------------------------";
const wchar_t kEndBanner[] = L"-------------------------<<< END LOG >>>-------------------------";

// FSCTL_SET_COMPRESSION of winioctl.h, which the lean Windows headers leave out.
constexpr DWORD kSetCompression = 0x0009C040;

// How many later seconds a new file may be stamped with when its own second is taken.
constexpr uint32_t kStampAttempts = 120;
// How often a shared file is tried again while another writer's compression request holds it.
constexpr int kShareAttempts = 100;

fs::FSRef g_fs;

std::atomic<int> g_cleanupsInFlight{0};

}  // namespace

std::shared_ptr<IDebugLog> CDebugLog::Create(const LogSettings& settings)
{
    return std::make_shared<CDebugLog>(settings);
}

CDebugLog::CDebugLog(const LogSettings& settings)
    : dir_(settings.dir),
      name_(settings.name),
      rotationOn_(settings.maxFileSize != 0),
      maxFileSize_(settings.maxFileSize),
      maxTotalSize_(settings.maxTotalSize),
      maxAgeDays_(settings.maxAgeDays)
{
    fs::NormalizePath(dir_);
    fs::RemoveTrailingSeparator(dir_);
    running_ = true;
    thread_.Reset(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &CDebugLog::ThreadEntry, this, 0, nullptr)));
    if (!thread_.IsValid())
        running_ = false;  // nothing will clear it, and the destructor waits for it
}

CDebugLog::~CDebugLog()
{
    shuttingDown_ = true;
    while (running_) {
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            stop_ = true;
        }
        queueSignal_.notify_all();
        ::Sleep(10);
    }
    // A clean-up queued on the pool but not yet started still holds this object's address.
    while (cleanupsPending_ > 0)
        ::Sleep(10);
    if (thread_.IsValid())
        ::WaitForSingleObject(thread_.Get(), 10000);
}

void CDebugLog::Write(const wchar_t* text, size_t length)
{
    if (!text)
        return;
    while (length > 0 && text[length - 1] == L'\0')
        --length;
    if (length == 0)
        return;
    try {
        std::wstring line = FormatLine(text, length);
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.push_back(std::move(line));
    } catch (...) {
        return;  // out of memory: the line is lost, the caller never hears of it
    }
    queueSignal_.notify_one();
}

void CDebugLog::SetSniffer(IDebugLogSniffer* sniffer)
{
    std::lock_guard<std::mutex> lock(snifferMutex_);
    sniffer_ = sniffer;
}

std::wstring CDebugLog::FormatLine(const wchar_t* text, size_t length)
{
    DateTime now;
    now.SetNow();
    wchar_t stamp[24], thread[9];
    now.FormatLogStamp(stamp);
    HexU32(thread, ::GetCurrentThreadId());
    std::wstring line;
    line.reserve(length + 40);
    line.append(stamp).append(L" @ ").append(thread).append(L" @ ").append(text, length).append(L"\r\n");
    return line;
}

std::wstring CDebugLog::FilePattern(const std::wstring& name)
{
    return L"^" + Dir::Escape(name) + L"~[0-9]{8}-[0-9]{6}\\.log$";
}

unsigned __stdcall CDebugLog::ThreadEntry(void* self)
{
    CDebugLog* log = static_cast<CDebugLog*>(self);
    try {
        log->WriterLoop();
    } catch (...) {
        // Nothing may end the process from here; the lines still queued are lost.
    }
    log->running_ = false;
    return 0;
}

void CDebugLog::WriterLoop()
{
    OpenLogFile();
    std::unique_lock<std::mutex> lock(queueMutex_);
    for (;;) {
        while (!queue_.empty()) {
            std::wstring line = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            OfferToSniffer(line);
            WriteText(line);
            RotateIfNeeded();
            lock.lock();
        }
        if (stop_)
            break;  // stopped, and everything queued before is written
        queueSignal_.wait_for(lock, std::chrono::milliseconds(1000));
    }
    lock.unlock();
    CloseLogFile();
}

void CDebugLog::OfferToSniffer(const std::wstring& line)
{
    std::lock_guard<std::mutex> lock(snifferMutex_);
    if (!sniffer_)
        return;
    try {
        sniffer_->OnLogLine(line);
    } catch (...) {
        // An observer's failure must not cost the file its line.
    }
}

void CDebugLog::OpenLogFile()
{
    std::wstring base = dir_;
    if (!base.empty() && base.back() != L'\\')
        base.push_back(L'\\');
    base += name_;

    if (!rotationOn_) {
        path_ = base + L".log";
        SetCompression(path_, false);
        // Shared writing: two processes of one module both keep their log in the one file
        // instead of one of them being locked out (each write appends under a lock).
        // Another process's compression request holds the file alone for a moment: try again.
        for (int attempt = 0; attempt < kShareAttempts && !file_.IsValid(); ++attempt) {
            file_.Reset(::CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!file_.IsValid() && ::GetLastError() != ERROR_SHARING_VIOLATION)
                break;
            if (!file_.IsValid())
                ::Sleep(10);
        }
    } else {
        // A stamp is a second wide: a second process of this module, or a rotation, in the same
        // second must get a name of its own, never empty a file that is in use. Later seconds
        // keep the name in the form that the clean-up recognises.
        DateTime stamp;
        stamp.SetNow();
        for (uint32_t attempt = 0; attempt < kStampAttempts && !file_.IsValid(); ++attempt) {
            wchar_t text[16];
            stamp.FormatFileStamp(text);
            path_ = base + L"~" + text + L".log";
            file_.Reset(::CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
            const DWORD error = file_.IsValid() ? 0 : ::GetLastError();
            if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
                break;
            stamp.AddSeconds(1);
        }
    }

    size_ = 0;
    if (!file_.IsValid())
        return;
    LARGE_INTEGER end;
    if (::GetFileSizeEx(file_.Get(), &end))
        size_ = static_cast<uint64_t>(end.QuadPart);
    WriteLineNow(kBeginBanner);
}

void CDebugLog::CloseLogFile()
{
    if (!file_.IsValid())
        return;
    WriteLineNow(kEndBanner);
    ::FlushFileBuffers(file_.Get());
    file_.Close();
    SetCompression(path_, true);  // fails with "not supported" where there is no NTFS: ignored
    path_.clear();
}

void CDebugLog::WriteLineNow(const wchar_t* text)
{
    WriteText(FormatLine(text, wcslen(text)));
}

void CDebugLog::WriteText(const std::wstring& line)
{
    // Lenient: a caller's unpaired surrogate costs that character, not the writer thread.
    const std::string bytes = ToUtf8Lenient(line.data(), line.size());
    WriteBytes(bytes.data(), bytes.size());
}

void CDebugLog::WriteBytes(const void* data, size_t size)
{
    if (!file_.IsValid())
        return;
    DWORD written = 0;
    if (rotationOn_) {
        ::WriteFile(file_.Get(), data, static_cast<DWORD>(size), &written, nullptr);
    } else {
        // The file may be shared with another process: find its end and write there while
        // holding a lock that every writer of this log takes. The locked byte lies far beyond
        // any content, so readers are never blocked.
        OVERLAPPED where = {};
        where.Offset = 0xFFFFFFFF;
        where.OffsetHigh = 0x7FFFFFFF;
        const bool locked = ::LockFileEx(file_.Get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &where) != FALSE;
        LARGE_INTEGER zero = {};
        if (::SetFilePointerEx(file_.Get(), zero, nullptr, FILE_END))
            ::WriteFile(file_.Get(), data, static_cast<DWORD>(size), &written, nullptr);
        if (locked)
            ::UnlockFileEx(file_.Get(), 0, 1, 0, &where);
    }
    size_ += written;
}

void CDebugLog::RotateIfNeeded()
{
    if (rotating_ || !rotationOn_ || size_ <= maxFileSize_)
        return;
    rotating_ = true;
    CloseLogFile();
    OpenLogFile();
    QueueCleanup();
    rotating_ = false;
}

void CDebugLog::QueueCleanup()
{
    if (cleaning_ || shuttingDown_)
        return;
    ++cleanupsPending_;
    ++g_cleanupsInFlight;
    bool queued = false;
    try {
        queued = RunOnThreadPool(&CDebugLog::CleanupEntry, this);
    } catch (...) {
        // Out of memory for the work item: no clean-up this time, as when the pool refuses it.
    }
    if (!queued) {
        --g_cleanupsInFlight;
        --cleanupsPending_;
    }
}

void CDebugLog::CleanupEntry(void* self)
{
    CDebugLog* log = static_cast<CDebugLog*>(self);
    try {
        log->CleanupOldLogs();
    } catch (...) {
        log->cleaning_ = false;
    }
    --g_cleanupsInFlight;
    --log->cleanupsPending_;  // the last touch: from here on the log may be destroyed
}

int CDebugLog::CleanupsInFlight()
{
    return g_cleanupsInFlight;
}

void CDebugLog::CleanupOldLogs()
{
    bool idle = false;
    if (shuttingDown_ || !cleaning_.compare_exchange_strong(idle, true))
        return;

    Dir listing(dir_, FilePattern(name_), Dir::Files);
    std::shared_ptr<Dir::Listing> files = listing.Result();
    if (files) {
        uint64_t total = 0;
        for (const auto& f : *files)
            total += f.second.size;

        // Oldest first: the names sort by their stamps.
        if (maxTotalSize_ != 0) {
            while (!shuttingDown_ && !files->empty() && total > maxTotalSize_) {
                auto oldest = files->begin();
                g_fs->DeleteFile(oldest->first.c_str());
                total -= oldest->second.size;
                files->erase(oldest);
                ::Sleep(100);
            }
        }

        if (maxAgeDays_ != 0) {
            DateTime today;
            today.SetNow();
            const int limit = today.DayNumber() - static_cast<int>(maxAgeDays_);
            auto it = files->begin();
            while (!shuttingDown_ && it != files->end()) {
                const std::wstring& path = it->first;
                DateTime stamp;
                if (path.size() < 19 || !stamp.ParseDate(path.c_str() + path.size() - 19)) {
                    ++it;  // not a date (month 13, year 0000): left alone, not a reason to stop
                    continue;
                }
                if (stamp.DayNumber() >= limit)
                    break;
                g_fs->DeleteFile(path.c_str());
                total -= it->second.size;
                it = files->erase(it);
                ::Sleep(100);
            }
        }
    }
    cleaning_ = false;
}

uint32_t CDebugLog::SetCompression(const std::wstring& path, bool on)
{
    os::Handle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.IsValid())
        return ::GetLastError();
    USHORT format = on ? COMPRESSION_FORMAT_DEFAULT : COMPRESSION_FORMAT_NONE;
    DWORD returned = 0;
    if (!::DeviceIoControl(file.Get(), kSetCompression, &format, sizeof(format), nullptr, 0, &returned, nullptr))
        return ::GetLastError();
    return 0;
}

void LogToConsoleSniffer::OnLogLine(const std::wstring& line)
{
    size_t length = line.size();
    while (length > 0 && (line[length - 1] == L'\r' || line[length - 1] == L'\n'))
        --length;
    const std::string bytes = ToUtf8Lenient(line.data(), length);
    fwrite(bytes.data(), 1, bytes.size(), out_);
    fputc('\n', out_);  // the stream's own line end
    fflush(out_);
}
