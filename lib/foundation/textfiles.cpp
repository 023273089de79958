/*
 * Reads and writes whole files through g_fs, reporting each outcome as an ErrInfo that carries a
 * method name, the tag kFile and a line number. A write goes to a uniquely named temporary beside
 * the target. That temporary is closed and only then moved over the target, so the target is
 * replaced only by a fully written file. The text forms use the strict UTF-8 conversions and
 * report a conversion error as ERROR_NO_UNICODE_TRANSLATION. KeepRefusedCopy builds on both: it
 * reads the file, writes the bytes to a temporary and moves that to the first free numbered name.
 */
#include "foundation/textfiles.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "foundation/fs.h"
#include "foundation/text.h"

namespace fs {

namespace {

FSRef g_fs;

const char* const kFile = "src\\textfiles";
const char* const kWrite = "fs::WriteWholeFile";
const char* const kRead = "fs::ReadWholeFile";

// Fixed line numbers: the reports stay comparable between versions of this file.
enum : unsigned {
    kLineWriteOpen = 37,
    kLineWriteFailed = 47,
    kLineReplaceFailed = 50,
    kLineWriteOk = 52,
    kLineWriteNotUtf16 = 55,
    kLineReadOpen = 67,
    kLineReadSize = 76,
    kLineReadFailed = 89,
    kLineReadOk = 96,
    kLineReadNotUtf8 = 100,
};

std::wstring Quoted(const wchar_t* what, const wchar_t* path)
{
    // A null path shows as empty quotes.
    return std::wstring(what) + L"\"" + (path ? path : L"") + L"\"";
}

// A name beside the target that no other writer (thread or process) uses at the same time.
std::wstring TemporaryBeside(const wchar_t* path)
{
    static std::atomic<unsigned> sequence{0};
    // The counter is pre-incremented, so the first name for "a.ini" from process 1234 is
    // "a.ini.1234-1.tmp". The atomic counter keeps threads apart and the process id keeps
    // processes apart.
    return std::wstring(path) + StringFormat(L".%u-%u.tmp", static_cast<unsigned>(::GetCurrentProcessId()), ++sequence);
}

}  // namespace

ErrInfo WriteWholeFile(const wchar_t* path, const void* data, uint32_t size)
{
    const std::wstring temporary = TemporaryBeside(path ? path : L"");
    std::unique_ptr<IFile> file(g_fs->OpenFile(temporary.c_str(), OpenWrite | OpenTruncate, 0));
    if (!file)
        return ErrInfo(kWrite, kFile, kLineWriteOpen).SetError(g_fs->GetLastError(), Quoted(L"open error: file ", path));

    uint32_t written = 0;
    // Short-circuits: a short write skips the flush, and the move below runs only after all size
    // bytes were reported written and the flush succeeded.
    const bool ok = file->Write(data, size, &written) && written == size && file->Flush();
    // Read while the file object still exists to report its error.
    const uint32_t code = ok ? 0 : file->GetLastError();
    // The file is closed before its name is used to delete or move it.
    file.reset();
    if (!ok) {
        g_fs->DeleteFile(temporary.c_str());
        return ErrInfo(kWrite, kFile, kLineWriteFailed).SetError(code, Quoted(L"write error: file ", path));
    }
    if (!g_fs->MoveFile(temporary.c_str(), path, MoveReplaceExisting | MoveWriteThrough)) {
        // Captured before the clean-up call, so the report carries the move's error.
        const uint32_t moveCode = g_fs->GetLastError();
        g_fs->DeleteFile(temporary.c_str());
        return ErrInfo(kWrite, kFile, kLineReplaceFailed).SetError(moveCode, Quoted(L"replace error: file ", path));
    }
    return ErrInfo(kWrite, kFile, kLineWriteOk);
}

ErrInfo WriteWholeFile(const wchar_t* path, const char* utf8Text)
{
    // A null pointer writes an empty file.
    return WriteWholeFile(path, utf8Text, utf8Text ? static_cast<uint32_t>(strlen(utf8Text)) : 0);
}

ErrInfo WriteWholeFile(const wchar_t* path, const std::wstring& text)
{
    std::string utf8;
    try {
        utf8 = ToUtf8(text);
    } catch (const std::range_error&) {
        return ErrInfo(kWrite, kFile, kLineWriteNotUtf16).SetError(ERROR_NO_UNICODE_TRANSLATION, Quoted(L"conversion error: file ", path));
    }
    return WriteWholeFile(path, utf8.data(), static_cast<uint32_t>(utf8.size()));
}

ErrInfo ReadWholeFile(const wchar_t* path, std::string& out)
{
    out.clear();
    std::unique_ptr<IFile> file(g_fs->OpenFile(path, OpenRead, 0));
    if (!file)
        return ErrInfo(kRead, kFile, kLineReadOpen).SetError(g_fs->GetLastError(), Quoted(L"open error: file ", path));

    uint64_t size = 0;
    if (!file->GetSize(&size))
        return ErrInfo(kRead, kFile, kLineReadSize).SetError(file->GetLastError(), Quoted(L"getsize error: file ", path));
    // Read takes a 32-bit count, so larger files fail with ERROR_FILE_TOO_LARGE before any
    // allocation.
    if (size > 0xFFFFFFFFull || size > out.max_size())
        return ErrInfo(kRead, kFile, kLineReadFailed).SetError(ERROR_FILE_TOO_LARGE, Quoted(L"read error: file ", path));

    out.resize(static_cast<size_t>(size));
    uint32_t done = 0;
    // An empty file skips Read; a read that returns fewer than size bytes counts as a failure.
    const bool ok = size == 0 || (file->Read(&out[0], static_cast<uint32_t>(size), &done) && done == size);
    if (!ok) {
        const uint32_t code = file->GetLastError();
        out.clear();
        return ErrInfo(kRead, kFile, kLineReadFailed).SetError(code, Quoted(L"read error: file ", path));
    }
    return ErrInfo(kRead, kFile, kLineReadOk);
}

ErrInfo ReadWholeFile(const wchar_t* path, std::wstring& out)
{
    // Cleared first, so out stays empty on any failure.
    out.clear();
    std::string bytes;
    ErrInfo result = ReadWholeFile(path, bytes);
    if (!result.IsOk())
        return result;
    // The mark is dropped before the strict decode, which would otherwise keep it as U+FEFF.
    DropUtf8Bom(bytes);
    try {
        out = FromUtf8(bytes);
    } catch (const std::range_error&) {
        return ErrInfo(kRead, kFile, kLineReadNotUtf8).SetError(ERROR_NO_UNICODE_TRANSLATION, Quoted(L"conversion error: file ", path));
    }
    return result;
}

ErrInfo KeepRefusedCopy(const wchar_t* path, std::wstring& copyPath)
{
    const char* const method = "fs::KeepRefusedCopy";
    copyPath.clear();
    std::string bytes;
    ErrInfo read = ReadWholeFile(path, bytes);
    if (!read.IsOk())
        return read;
    const std::wstring temporary = TemporaryBeside(path ? path : L"");
    // WriteWholeFile goes through its own second temporary before this one appears under its name.
    ErrInfo written = WriteWholeFile(temporary.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (!written.IsOk())
        return written;
    // A move that does not replace takes a name only while it is free, also against another
    // process keeping a copy of the same file at the same moment.
    for (unsigned n = 1; n <= 9999; ++n) {
        const std::wstring name = std::wstring(path) + StringFormat(L".%u.bad", n);
        // The move does not replace, so it fails on an existing name; with x.1.bad and x.2.bad
        // present, the third attempt takes x.3.bad.
        if (g_fs->MoveFile(temporary.c_str(), name.c_str(), MoveWriteThrough)) {
            copyPath = name;
            return ErrInfo(method, kFile, __LINE__);
        }
        const uint32_t code = g_fs->GetLastError();
        // Any other error ends the search instead of trying further numbers.
        if (code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS) {
            g_fs->DeleteFile(temporary.c_str());
            return ErrInfo(method, kFile, __LINE__).SetError(code, Quoted(L"copy error: file ", name.c_str()));
        }
    }
    g_fs->DeleteFile(temporary.c_str());
    return ErrInfo(method, kFile, __LINE__).SetError(ERROR_FILE_EXISTS, Quoted(L"no free copy name beside ", path));
}

}  // namespace fs
