#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/environment.h"
#include "foundation/handle.h"
#include "foundation/win.h"

// Error classifiers for the Win32 codes that file operations keep.
namespace os {
inline uint32_t LastError() { return ::GetLastError(); }
inline bool IsNotFound(uint32_t code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }
inline bool IsNoMoreFiles(uint32_t code) { return code == ERROR_NO_MORE_FILES; }
inline bool IsNoUnicodeTranslation(uint32_t code) { return code == ERROR_NO_UNICODE_TRANSLATION; }
}  // namespace os

// All file access of the system goes through one process-wide file-system object, fs::IFS,
// reached with fs::FSRef. Operations report failure as false or null and keep the system's error
// code in the object that failed (GetLastError of the file system, a file or a finder).
namespace fs {

// Seconds since 1970-01-01 00:00 UTC and nanoseconds; times before 1970 are 0.
struct FileTime
{
    uint32_t seconds = 0;
    uint32_t nanoseconds = 0;

    static FileTime FromFileTime(const FILETIME& ft);
};

// Attribute bits of this system's own encoding.
enum Attribute : uint32_t {
    AttrReadOnly = 0x0001,
    AttrSystem = 0x0002,
    AttrHidden = 0x0004,
    AttrArchive = 0x0008,
    AttrTemporary = 0x0010,
    AttrCompressed = 0x0020,
    AttrEncrypted = 0x0040,
    AttrSparse = 0x0080,
    AttrReparsePoint = 0x0100,
    AttrOffline = 0x0200,
    AttrNotContentIndexed = 0x0400,
    AttrDirectory = 0x0800,
    AttrDevice = 0x1000,
};
uint32_t AttributesFromWin32(uint32_t win32);

struct FileDescription
{
    uint64_t size = 0;
    FileTime creation, lastAccess, lastWrite;
    uint32_t attributes = 0;  // Attribute bits
};

// OpenFile modes: access in bits 0-1 (0 is refused), then disposition and sharing bits.
enum OpenMode : uint32_t {
    OpenRead = 0x1,
    OpenWrite = 0x2,
    OpenReadWrite = 0x3,
    OpenTruncate = 0x4,      // create always; with OpenExisting: truncate an existing file
    OpenExisting = 0x8,      // never create
    OpenNew = 0x10,          // only create
    OpenShareWrite = 0x100,  // let others write
    OpenDenyRead = 0x200,    // do not let others read
};

// OpenFile create attributes (0: normal).
enum CreateAttribute : uint32_t {
    CreateReadOnly = 0x1,
    CreateSystem = 0x2,
    CreateHidden = 0x4,
    CreateArchive = 0x8,
    CreateTemporary = 0x10,
};

// MoveFile flags (translated to the Win32 values).
enum MoveFlag : uint32_t {
    MoveCopyAllowed = 0x1,
    MoveReplaceExisting = 0x2,
    MoveWriteThrough = 0x4,
    MoveDelayUntilReboot = 0x8,
};

// Directory entries as the finder fills them.
struct FileEntry
{
    FileDescription desc;
    char name[512];  // UTF-8, at most 511 bytes, cut at a character boundary
};
struct FileEntryW
{
    FileDescription desc;
    wchar_t name[1024];
};

class IFile
{
public:
    virtual ~IFile() = default;
    virtual uint32_t GetLastError() const = 0;
    virtual void Close() = 0;
    virtual bool Read(void* buffer, uint32_t size, uint32_t* done) = 0;
    virtual bool ReadAt(uint64_t offset, void* buffer, uint32_t size, uint32_t* done, bool restore) = 0;
    virtual bool Write(const void* buffer, uint32_t size, uint32_t* done) = 0;
    virtual bool WriteAt(uint64_t offset, const void* buffer, uint32_t size, uint32_t* done, bool restore) = 0;
    virtual bool Flush() = 0;
    // origin 0 begin, 1 current, 2 end; *newPosition is all ones on failure.
    virtual bool Seek(int64_t distance, uint32_t origin, uint64_t* newPosition) = 0;
    virtual bool SeekTo(int64_t distance, uint32_t origin) = 0;
    virtual bool GetPosition(uint64_t* position) = 0;
    virtual bool GetSize(uint64_t* size) = 0;
    virtual bool SetEndOfFile() = 0;
    // Whole-file locks: the first form waits, the second fails at once when another holds one.
    virtual bool Lock(bool exclusive) = 0;
    virtual bool Lock(bool exclusive, bool failImmediately) = 0;
    virtual bool Unlock() = 0;
    // The last write time; zero when closed or on failure.
    virtual FileTime GetFileTime() = 0;
    virtual bool GetFileTime(FileTime* creation, FileTime* lastAccess, FileTime* lastWrite) = 0;
};

class IFileFinder
{
public:
    virtual ~IFileFinder() = default;
    virtual uint32_t GetLastError() const = 0;
    virtual void Close() = 0;
    // False at the end (error 18) or on failure; a name without UTF-8 form gives 1113.
    virtual bool Next(FileEntry* entry) = 0;
    virtual bool Next(FileEntryW* entry) = 0;
};

// Narrow forms take UTF-8 paths; a path that is not well-formed UTF-8 fails with 1113.
class IFS
{
public:
    virtual ~IFS() = default;
    virtual bool DeleteFile(const char* path) = 0;
    virtual bool DeleteFile(const wchar_t* path) = 0;
    virtual bool MoveFile(const char* from, const char* to, uint32_t flags) = 0;
    virtual bool MoveFile(const wchar_t* from, const wchar_t* to, uint32_t flags) = 0;
    virtual bool CreateDirectory(const char* path) = 0;
    virtual bool CreateDirectory(const wchar_t* path) = 0;
    virtual bool SetAttributes(const char* path, uint32_t win32Attributes) = 0;
    virtual bool SetAttributes(const wchar_t* path, uint32_t win32Attributes) = 0;
    // The Win32 attribute value as it is; 0xFFFFFFFF on failure.
    virtual uint32_t GetAttributes(const char* path) = 0;
    virtual uint32_t GetAttributes(const wchar_t* path) = 0;
    // Shared by all threads: after a failure it may already be another thread's code.
    virtual uint32_t GetLastError() const = 0;
    // The caller owns the result (delete it, or hold it in a unique_ptr).
    virtual IFile* OpenFile(const char* path, uint32_t mode, uint32_t attributes) = 0;
    virtual IFile* OpenFile(const wchar_t* path, uint32_t mode, uint32_t attributes) = 0;
    virtual IFileFinder* FindFirst(const char* directory, FileEntry* entry) = 0;
    virtual IFileFinder* FindFirst(const wchar_t* directory, FileEntryW* entry) = 0;
};

class implFS;

// Base of every open object: its place in the file system's registry, so that objects still
// open when the file system ends are closed with it.
class OsFileHandle
{
public:
    static constexpr size_t kNoIndex = static_cast<size_t>(-1);

    explicit OsFileHandle(implFS* owner) : owner_(owner) {}
    virtual ~OsFileHandle();
    OsFileHandle(const OsFileHandle&) = delete;
    OsFileHandle& operator=(const OsFileHandle&) = delete;

    virtual bool IsRegistered() const { return index_ != kNoIndex; }

protected:
    uint32_t lastError_ = 0;

private:
    friend class implFS;
    implFS* owner_;
    size_t index_ = kNoIndex;
};

class implFile : public OsFileHandle, public IFile
{
public:
    implFile(implFS* owner, HANDLE h) : OsFileHandle(owner), handle_(h) {}

    uint32_t GetLastError() const override { return lastError_; }
    void Close() override;
    bool Read(void* buffer, uint32_t size, uint32_t* done) override;
    bool ReadAt(uint64_t offset, void* buffer, uint32_t size, uint32_t* done, bool restore) override;
    bool Write(const void* buffer, uint32_t size, uint32_t* done) override;
    bool WriteAt(uint64_t offset, const void* buffer, uint32_t size, uint32_t* done, bool restore) override;
    bool Flush() override;
    bool Seek(int64_t distance, uint32_t origin, uint64_t* newPosition) override;
    bool SeekTo(int64_t distance, uint32_t origin) override;
    bool GetPosition(uint64_t* position) override;
    bool GetSize(uint64_t* size) override;
    bool SetEndOfFile() override;
    bool Lock(bool exclusive) override;
    bool Lock(bool exclusive, bool failImmediately) override;
    bool Unlock() override;
    FileTime GetFileTime() override;
    bool GetFileTime(FileTime* creation, FileTime* lastAccess, FileTime* lastWrite) override;

    void SetLastError(uint32_t code) { lastError_ = code; }

private:
    bool Result(BOOL ok);

    os::Handle handle_;
};

// Owner of a directory search handle (closed with FindClose, not CloseHandle).
class FindHandle
{
public:
    explicit FindHandle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    ~FindHandle() { Close(); }
    FindHandle(const FindHandle&) = delete;
    FindHandle& operator=(const FindHandle&) = delete;
    HANDLE Get() const { return h_; }
    bool IsValid() const { return h_ != INVALID_HANDLE_VALUE; }
    void Close();

private:
    HANDLE h_;
};

class implFileFinder : public OsFileHandle, public IFileFinder
{
public:
    implFileFinder(implFS* owner, HANDLE h, std::wstring directory, const WIN32_FIND_DATAW& found);

    uint32_t GetLastError() const override { return lastError_; }
    void Close() override;
    bool Next(FileEntry* entry) override;
    bool Next(FileEntryW* entry) override;

    // Fills an entry from the data found last.
    bool Fill(FileEntry* entry);
    void Fill(FileEntryW* entry) const;

private:
    FindHandle handle_;
    std::wstring directory_;
    WIN32_FIND_DATAW found_;
};

class implFS : public IFS
{
public:
    implFS() = default;
    ~implFS() override;

    bool DeleteFile(const char* path) override;
    bool DeleteFile(const wchar_t* path) override;
    bool MoveFile(const char* from, const char* to, uint32_t flags) override;
    bool MoveFile(const wchar_t* from, const wchar_t* to, uint32_t flags) override;
    bool CreateDirectory(const char* path) override;
    bool CreateDirectory(const wchar_t* path) override;
    bool SetAttributes(const char* path, uint32_t win32Attributes) override;
    bool SetAttributes(const wchar_t* path, uint32_t win32Attributes) override;
    uint32_t GetAttributes(const char* path) override;
    uint32_t GetAttributes(const wchar_t* path) override;
    uint32_t GetLastError() const override { return lastError_; }
    IFile* OpenFile(const char* path, uint32_t mode, uint32_t attributes) override;
    IFile* OpenFile(const wchar_t* path, uint32_t mode, uint32_t attributes) override;
    IFileFinder* FindFirst(const char* directory, FileEntry* entry) override;
    IFileFinder* FindFirst(const wchar_t* directory, FileEntryW* entry) override;

    // The registry of open objects (for the objects themselves).
    bool Register(OsFileHandle* object);
    void Unregister(OsFileHandle* object);
    size_t RegisteredCount() const;

private:
    // Registers a new wrapper of handle h; when the wrapper was not made (or cannot be
    // registered) h is closed, the error is 14 and the result null.
    template <typename T>
    T* Adopt(T* object, HANDLE h, BOOL(WINAPI* close)(HANDLE))
    {
        if (!object)
            close(h);
        else if (!Register(object))
            delete object;  // closes the handle
        else
            return object;
        lastError_ = ERROR_OUTOFMEMORY;
        return nullptr;
    }
    bool Result(BOOL ok);
    // A narrow path as wide text; false (error 1113) when it is not well-formed UTF-8.
    bool Widen(const char* path, std::wstring& out);

    mutable std::mutex mutex_;
    std::vector<OsFileHandle*> registry_;
    size_t hint_ = 0;
    size_t count_ = 0;
    std::atomic<uint32_t> lastError_{0};
};

namespace fs_detail {
extern SingletonGuard guard;
IFS* Create();
}  // namespace fs_detail

// A reference to the process-wide file system; the first one creates it. Each source file that
// uses the file system may keep one in a static for the life of the process.
using FSRef = SingletonRef<IFS, fs_detail::guard, fs_detail::Create>;

// The account's temporary folder as the system gives it (with its trailing backslash).
std::wstring GetTempDir();

}  // namespace fs
