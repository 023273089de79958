/*
 * Implements the file-system layer on Win32: find data and FILETIME values become FileDescription
 * and FileTime, file and search handles are wrapped as implFile and implFileFinder, and implFS
 * carries out path operations, widening each narrow UTF-8 path first and failing without a system
 * call when it cannot. Each object records its own last error through Result on every call. implFS
 * keeps a registry of open objects, filled by Register and emptied through Unregister by each
 * object's destructor; anything still registered when implFS is destroyed is deleted then.
 */
#include "foundation/fs.h"

#include <algorithm>
#include <cwchar>
#include <memory>
#include <stdexcept>

#include "foundation/paths.h"
#include "foundation/text.h"

namespace fs {

namespace {


// 1970-01-01 in FILETIME units, 100 ns steps counted from 1601.
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

uint64_t FileTime64(const FILETIME& ft)
{
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FileDescription Describe(const WIN32_FIND_DATAW& data)
{
    FileDescription d;
    d.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    d.creation = FileTime::FromFileTime(data.ftCreationTime);
    d.lastAccess = FileTime::FromFileTime(data.ftLastAccessTime);
    d.lastWrite = FileTime::FromFileTime(data.ftLastWriteTime);
    d.attributes = AttributesFromWin32(data.dwFileAttributes);
    return d;
}

// Copies UTF-8 text into a fixed buffer, cut at a character boundary so the result stays valid.
void CopyUtf8(char* out, size_t capacity, const std::string& text)
{
    // One byte is kept for the NUL. When the text is cut, n backs off continuation bytes: "abcé"
    // (61 62 63 C3 A9) with capacity 5 gives n 4, then 3, so "abc" is copied rather than a lone
    // C3.
    size_t n = std::min(text.size(), capacity - 1);
    if (n < text.size()) {
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
    }
    text.copy(out, n);
    out[n] = '\0';
}

struct BitMap
{
    uint32_t from, to;
};

// Translates between this system's bit encodings and the Win32 ones.
template <size_t N>
uint32_t TranslateBits(uint32_t value, const BitMap (&map)[N])
{
    uint32_t out = 0;
    for (const BitMap& m : map) {
        // Bits with no entry in the map are dropped.
        if (value & m.from)
            out |= m.to;
    }
    return out;
}

}  // namespace

FileTime FileTime::FromFileTime(const FILETIME& ft)
{
    FileTime t;
    const uint64_t v = FileTime64(ft);
    // Times at or before 1970 leave t as default-constructed.
    if (v > kUnixEpochAsFileTime) {
        const uint64_t since = v - kUnixEpochAsFileTime;
        // A remainder of 15,000,000 units gives seconds 1 and nanoseconds 5,000,000 × 100 =
        // 500,000,000; seconds are cut to 32 bits.
        t.seconds = static_cast<uint32_t>(since / 10000000);
        t.nanoseconds = static_cast<uint32_t>(since % 10000000 * 100);
    }
    return t;
}

uint32_t AttributesFromWin32(uint32_t win32)
{
    static const BitMap map[] = {
        {FILE_ATTRIBUTE_READONLY, AttrReadOnly},
        {FILE_ATTRIBUTE_SYSTEM, AttrSystem},
        {FILE_ATTRIBUTE_HIDDEN, AttrHidden},
        {FILE_ATTRIBUTE_ARCHIVE, AttrArchive},
        {FILE_ATTRIBUTE_TEMPORARY, AttrTemporary},
        {FILE_ATTRIBUTE_COMPRESSED, AttrCompressed},
        {FILE_ATTRIBUTE_ENCRYPTED, AttrEncrypted},
        {FILE_ATTRIBUTE_SPARSE_FILE, AttrSparse},
        {FILE_ATTRIBUTE_REPARSE_POINT, AttrReparsePoint},
        {FILE_ATTRIBUTE_OFFLINE, AttrOffline},
        {FILE_ATTRIBUTE_NOT_CONTENT_INDEXED, AttrNotContentIndexed},
        {FILE_ATTRIBUTE_DIRECTORY, AttrDirectory},
        {FILE_ATTRIBUTE_DEVICE, AttrDevice},
    };
    return TranslateBits(win32, map);
}

// ---- open objects

OsFileHandle::~OsFileHandle()
{
    // Only a registered object with a live owner unregisters; the implFS destructor clears owner_
    // before deleting, so this step is skipped then.
    if (owner_ && index_ != kNoIndex)
        owner_->Unregister(this);
}

void implFile::Close()
{
    handle_.Close();
    lastError_ = 0;
}

bool implFile::Result(BOOL ok)
{
    // Every call overwrites lastError_, with 0 on success, so it describes only the latest
    // operation.
    lastError_ = ok ? 0 : ::GetLastError();
    return ok != FALSE;
}

bool implFile::Read(void* buffer, uint32_t size, uint32_t* done)
{
    DWORD n = 0;
    const bool ok = Result(::ReadFile(handle_.Get(), buffer, size, &n, nullptr));
    // The count is reported even when the call fails.
    if (done)
        *done = n;
    return ok;
}

bool implFile::Write(const void* buffer, uint32_t size, uint32_t* done)
{
    DWORD n = 0;
    const bool ok = Result(::WriteFile(handle_.Get(), buffer, size, &n, nullptr));
    if (done)
        *done = n;
    return ok;
}

bool implFile::ReadAt(uint64_t offset, void* buffer, uint32_t size, uint32_t* done, bool restore)
{
    uint64_t before = 0;
    // The old position is taken first; a failing seek, read or write returns at once, leaving the
    // position where that step left it.
    if (restore && !GetPosition(&before))
        return false;
    if (!SeekTo(static_cast<int64_t>(offset), 0) || !Read(buffer, size, done))
        return false;
    return !restore || SeekTo(static_cast<int64_t>(before), 0);
}

bool implFile::WriteAt(uint64_t offset, const void* buffer, uint32_t size, uint32_t* done, bool restore)
{
    uint64_t before = 0;
    if (restore && !GetPosition(&before))
        return false;
    if (!SeekTo(static_cast<int64_t>(offset), 0) || !Write(buffer, size, done))
        return false;
    return !restore || SeekTo(static_cast<int64_t>(before), 0);
}

bool implFile::Flush()
{
    return Result(::FlushFileBuffers(handle_.Get()));
}

bool implFile::Seek(int64_t distance, uint32_t origin, uint64_t* newPosition)
{
    LARGE_INTEGER move, moved;
    move.QuadPart = distance;
    moved.QuadPart = -1;
    const bool ok = Result(::SetFilePointerEx(handle_.Get(), move, &moved, origin));
    if (newPosition)
        *newPosition = ok ? static_cast<uint64_t>(moved.QuadPart) : ~0ull;
    return ok;
}

bool implFile::SeekTo(int64_t distance, uint32_t origin)
{
    return Seek(distance, origin, nullptr);
}

bool implFile::GetPosition(uint64_t* position)
{
    return Seek(0, FILE_CURRENT, position);
}

bool implFile::GetSize(uint64_t* size)
{
    LARGE_INTEGER v;
    const bool ok = Result(::GetFileSizeEx(handle_.Get(), &v));
    if (size)
        *size = ok ? static_cast<uint64_t>(v.QuadPart) : ~0ull;
    return ok;
}

bool implFile::SetEndOfFile()
{
    return Result(::SetEndOfFile(handle_.Get()));
}

bool implFile::Lock(bool exclusive)
{
    return Lock(exclusive, false);
}

bool implFile::Lock(bool exclusive, bool failImmediately)
{
    OVERLAPPED where = {};
    const DWORD flags = (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (failImmediately ? LOCKFILE_FAIL_IMMEDIATELY : 0);
    // The zeroed OVERLAPPED starts the range at offset 0 and the two 0xFFFFFFFF halves give the
    // largest length, so the whole file is locked; without failImmediately the call waits for a
    // conflicting lock to go.
    return Result(::LockFileEx(handle_.Get(), flags, 0, 0xFFFFFFFF, 0xFFFFFFFF, &where));
}

bool implFile::Unlock()
{
    OVERLAPPED where = {};
    return Result(::UnlockFileEx(handle_.Get(), 0, 0xFFFFFFFF, 0xFFFFFFFF, &where));
}

FileTime implFile::GetFileTime()
{
    FileTime lastWrite;
    // On a closed file no system call is made and lastError_ is kept; a default FileTime is
    // returned.
    if (handle_.IsValid())
        GetFileTime(nullptr, nullptr, &lastWrite);
    return lastWrite;
}

bool implFile::GetFileTime(FileTime* creation, FileTime* lastAccess, FileTime* lastWrite)
{
    FILETIME c = {}, a = {}, w = {};
    const bool ok = Result(::GetFileTime(handle_.Get(), &c, &a, &w));
    if (ok) {
        if (creation)
            *creation = FileTime::FromFileTime(c);
        if (lastAccess)
            *lastAccess = FileTime::FromFileTime(a);
        if (lastWrite)
            *lastWrite = FileTime::FromFileTime(w);
    }
    return ok;
}

void FindHandle::Close()
{
    if (IsValid()) {
        ::FindClose(h_);
        // The handle is reset so a second Close does nothing.
        h_ = INVALID_HANDLE_VALUE;
    }
}

implFileFinder::implFileFinder(implFS* owner, HANDLE h, std::wstring directory, const WIN32_FIND_DATAW& found)
    : OsFileHandle(owner), handle_(h), directory_(std::move(directory)), found_(found)
{
}

void implFileFinder::Close()
{
    handle_.Close();
    lastError_ = 0;
}

bool implFileFinder::Fill(FileEntry* entry)
{
    entry->desc = Describe(found_);
    try {
        // A name ToUtf8 cannot convert throws range_error; the entry then gets an empty name, its
        // description is still filled, and the error is ERROR_NO_UNICODE_TRANSLATION.
        CopyUtf8(entry->name, sizeof(entry->name), ToUtf8(found_.cFileName));
    } catch (const std::range_error&) {
        entry->name[0] = '\0';
        lastError_ = ERROR_NO_UNICODE_TRANSLATION;
        return false;
    }
    return true;
}

void implFileFinder::Fill(FileEntryW* entry) const
{
    entry->desc = Describe(found_);
    static_assert(sizeof(entry->name) >= sizeof(found_.cFileName), "a found name always fits");
    wcsncpy(entry->name, found_.cFileName, MAX_PATH);
    entry->name[MAX_PATH] = L'\0';
}

bool implFileFinder::Next(FileEntry* entry)
{
    // found_ is overwritten with the next entry; at the end of the folder the code is
    // ERROR_NO_MORE_FILES.
    if (!::FindNextFileW(handle_.Get(), &found_)) {
        lastError_ = ::GetLastError();
        return false;
    }
    lastError_ = 0;
    return Fill(entry);
}

bool implFileFinder::Next(FileEntryW* entry)
{
    if (!::FindNextFileW(handle_.Get(), &found_)) {
        lastError_ = ::GetLastError();
        return false;
    }
    lastError_ = 0;
    // A wide name always copies, so this overload fails only when the search itself does.
    Fill(entry);
    return true;
}

// ---- the file system

implFS::~implFS()
{
    std::vector<OsFileHandle*> open;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Objects are taken out under the lock and deleted after it is released, so their
        // destructors never run while mutex_ is held.
        for (OsFileHandle*& object : registry_) {
            if (object) {
                object->owner_ = nullptr;  // it must not unregister into a dying registry
                open.push_back(object);
                object = nullptr;
            }
        }
    }
    for (OsFileHandle* object : open)
        delete object;
}

bool implFS::Register(OsFileHandle* object)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty registry or a hint past the end restarts the search at slot 0.
    if (hint_ >= registry_.size())
        hint_ = 0;
    size_t slot = OsFileHandle::kNoIndex;
    // The circular scan runs only when count_ says a slot is free. With slots [A, free, B, C] and
    // hint 2 it checks 2, 3, 0 and takes 1.
    if (count_ < registry_.size()) {
        size_t i = hint_;
        do {
            if (!registry_[i]) {
                slot = i;
                break;
            }
            i = (i + 1) % registry_.size();
        } while (i != hint_);
    }
    if (slot == OsFileHandle::kNoIndex) {
        try {
            // When the registry cannot grow, nothing is registered and false is returned.
            registry_.push_back(nullptr);
        } catch (const std::bad_alloc&) {
            return false;
        }
        slot = registry_.size() - 1;
    }
    registry_[slot] = object;
    hint_ = slot;
    ++count_;
    object->index_ = slot;
    return true;
}

void implFS::Unregister(OsFileHandle* object)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t slot = object->index_;
    // An object not found at its recorded slot is left alone, so a second Unregister changes
    // nothing.
    if (slot >= registry_.size() || registry_[slot] != object)
        return;
    registry_[slot] = nullptr;
    object->index_ = OsFileHandle::kNoIndex;
    --count_;
    // Keep the hint on a free slot near the front of the free run, so the next search is short.
    if (slot != hint_) {
        // distance is how far the freed slot lies after the hint, going round. With 8 slots, hint
        // 6 and slot 1 it is 3, so a free hint stays; at 5 or more, or when the hint slot is
        // taken, the hint moves to the freed slot.
        const size_t distance = (slot + registry_.size() - hint_) % registry_.size();
        const bool hintFree = hint_ < registry_.size() && !registry_[hint_];
        if (!(hintFree && distance <= registry_.size() / 2))
            hint_ = slot;
    }
}

size_t implFS::RegisteredCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

bool implFS::Result(BOOL ok)
{
    lastError_ = ok ? 0 : ::GetLastError();
    return ok != FALSE;
}

bool implFS::Widen(const char* path, std::wstring& out)
{
    try {
        // Malformed UTF-8 makes FromUtf8 throw; the narrow overloads then fail with
        // ERROR_NO_UNICODE_TRANSLATION and never reach the system.
        out = FromUtf8(path);
        return true;
    } catch (const std::range_error&) {
        lastError_ = ERROR_NO_UNICODE_TRANSLATION;
        return false;
    }
}

bool implFS::DeleteFile(const char* path)
{
    std::wstring w;
    return Widen(path, w) && DeleteFile(w.c_str());
}

bool implFS::DeleteFile(const wchar_t* path)
{
    return Result(::DeleteFileW(path));
}

bool implFS::MoveFile(const char* from, const char* to, uint32_t flags)
{
    std::wstring wFrom, wTo;
    return Widen(from, wFrom) && Widen(to, wTo) && MoveFile(wFrom.c_str(), wTo.c_str(), flags);
}

bool implFS::MoveFile(const wchar_t* from, const wchar_t* to, uint32_t flags)
{
    static const BitMap map[] = {
        {MoveCopyAllowed, MOVEFILE_COPY_ALLOWED},
        {MoveReplaceExisting, MOVEFILE_REPLACE_EXISTING},
        {MoveWriteThrough, MOVEFILE_WRITE_THROUGH},
        {MoveDelayUntilReboot, MOVEFILE_DELAY_UNTIL_REBOOT},
    };
    const DWORD win32 = TranslateBits(flags, map);
    return Result(::MoveFileExW(from, to, win32));
}

bool implFS::CreateDirectory(const char* path)
{
    std::wstring w;
    return Widen(path, w) && CreateDirectory(w.c_str());
}

bool implFS::CreateDirectory(const wchar_t* path)
{
    return Result(::CreateDirectoryW(path, nullptr));
}

bool implFS::SetAttributes(const char* path, uint32_t win32Attributes)
{
    std::wstring w;
    return Widen(path, w) && SetAttributes(w.c_str(), win32Attributes);
}

bool implFS::SetAttributes(const wchar_t* path, uint32_t win32Attributes)
{
    return Result(::SetFileAttributesW(path, win32Attributes));
}

uint32_t implFS::GetAttributes(const char* path)
{
    std::wstring w;
    // A path that cannot be widened gives the same INVALID_FILE_ATTRIBUTES as a failing system
    // call.
    return Widen(path, w) ? GetAttributes(w.c_str()) : INVALID_FILE_ATTRIBUTES;
}

uint32_t implFS::GetAttributes(const wchar_t* path)
{
    const DWORD a = ::GetFileAttributesW(path);
    lastError_ = a == INVALID_FILE_ATTRIBUTES ? ::GetLastError() : 0;
    return a;
}

IFile* implFS::OpenFile(const char* path, uint32_t mode, uint32_t attributes)
{
    std::wstring w;
    return Widen(path, w) ? OpenFile(w.c_str(), mode, attributes) : nullptr;
}

IFile* implFS::OpenFile(const wchar_t* path, uint32_t mode, uint32_t attributes)
{
    DWORD access, disposition;
    // The two low bits pick the access; any other value returns null before anything is opened.
    // Read access always opens an existing file and ignores the creation flags.
    switch (mode & 3) {
    case OpenRead:
        access = GENERIC_READ;
        disposition = OPEN_EXISTING;
        break;
    case OpenWrite:
    case OpenReadWrite:
        access = (mode & 3) == OpenWrite ? GENERIC_WRITE : GENERIC_READ | GENERIC_WRITE;
        // OpenExisting wins over OpenNew, and OpenNew ignores OpenTruncate: Existing with Truncate
        // truncates, Existing alone opens, New creates only a new file, Truncate alone recreates,
        // and no flag opens or creates.
        if (mode & OpenExisting)
            disposition = (mode & OpenTruncate) ? TRUNCATE_EXISTING : OPEN_EXISTING;
        else if (mode & OpenNew)
            disposition = CREATE_NEW;
        else
            disposition = (mode & OpenTruncate) ? CREATE_ALWAYS : OPEN_ALWAYS;
        break;
    default:
        return nullptr;
    }

    DWORD share;
    // Reading is shared unless OpenDenyRead is set, writing only with OpenShareWrite; deleting is
    // never shared.
    if (mode & OpenShareWrite)
        share = (mode & OpenDenyRead) ? FILE_SHARE_WRITE : FILE_SHARE_READ | FILE_SHARE_WRITE;
    else
        share = (mode & OpenDenyRead) ? 0 : FILE_SHARE_READ;

    static const BitMap map[] = {
        {CreateReadOnly, FILE_ATTRIBUTE_READONLY},
        {CreateSystem, FILE_ATTRIBUTE_SYSTEM},
        {CreateHidden, FILE_ATTRIBUTE_HIDDEN},
        {CreateArchive, FILE_ATTRIBUTE_ARCHIVE},
        {CreateTemporary, FILE_ATTRIBUTE_TEMPORARY},
    };
    DWORD flags = TranslateBits(attributes, map);
    // CreateFileW accepts FILE_ATTRIBUTE_NORMAL only on its own, so it is used when no attribute
    // is asked for.
    if (flags == 0)
        flags = FILE_ATTRIBUTE_NORMAL;

    lastError_ = 0;
    HANDLE h = ::CreateFileW(path, access, share, nullptr, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        lastError_ = ::GetLastError();
        return nullptr;
    }
    // Read before anything else can change it: tells whether an existing file was opened.
    const uint32_t openedCode = ::GetLastError();

    // Allocation uses nothrow new, so a lack of memory gives null rather than an exception.
    implFile* file = Adopt(new (std::nothrow) implFile(this, h), h, &::CloseHandle);
    if (!file)
        return nullptr;
    // For these two dispositions CreateFileW sets ERROR_ALREADY_EXISTS when the file was there, so
    // the file's last error tells an opened file from a created one.
    if (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)
        file->SetLastError(openedCode);
    return file;
}

IFileFinder* implFS::FindFirst(const char* directory, FileEntry* entry)
{
    std::wstring w;
    if (!Widen(directory, w))
        return nullptr;
    FileEntryW wide;
    // The wide overload returns only an implFileFinder or null, so the cast matches what was made.
    implFileFinder* finder = static_cast<implFileFinder*>(FindFirst(w.c_str(), &wide));
    if (finder) {
        // A first name that cannot be converted still returns the finder, with
        // ERROR_NO_UNICODE_TRANSLATION in the file system's last error so the caller can skip that
        // entry.
        if (!finder->Fill(entry))
            lastError_ = ERROR_NO_UNICODE_TRANSLATION;
    }
    return finder;
}

IFileFinder* implFS::FindFirst(const wchar_t* directory, FileEntryW* entry)
{
    std::wstring dir = directory ? directory : L"";
    AddTrailingSeparator(dir);
    WIN32_FIND_DATAW found;
    lastError_ = 0;
    // "*.*" matches every name, "." and ".." included; lastError_ is cleared first so a success
    // reports 0.
    HANDLE h = ::FindFirstFileW((dir + L"*.*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) {
        lastError_ = ::GetLastError();
        return nullptr;
    }
    RemoveTrailingSeparator(dir);
    implFileFinder* finder = Adopt(new (std::nothrow) implFileFinder(this, h, std::move(dir), found), h, &::FindClose);
    if (!finder)
        return nullptr;
    // FindFirst hands back the first entry itself; Next yields the rest.
    finder->Fill(entry);
    return finder;
}

namespace fs_detail {

SingletonGuard guard;

IFS* Create()
{
    return new implFS;
}

}  // namespace fs_detail

std::wstring GetTempDir()
{
    // A zero-size query returns the length needed including the NUL; the second call returns the
    // length without it, so with 20 needed the text is cut to 19. Trailing NULs are then stripped
    // as well.
    const DWORD n = ::GetTempPathW(0, nullptr);
    if (n == 0)
        return std::wstring();
    std::wstring dir(n, L'\0');
    const DWORD written = ::GetTempPathW(n, &dir[0]);
    dir.resize(written < n ? written : n);
    while (!dir.empty() && dir.back() == L'\0')
        dir.pop_back();
    return dir;
}

}  // namespace fs
