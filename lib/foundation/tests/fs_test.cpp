/*
 * Tests the file system layer and the helpers built on it: opening files by mode and sharing bits,
 * reading, writing, seeking, locking, path operations, directory listing, file finding and
 * whole-file reads and writes. Each fixture test works inside its own TempFolder and opens files
 * through the fixture's FSRef, so failures are read from the object that failed: the file system's
 * GetLastError when an open or path call fails, the file's own GetLastError after it opened. The
 * whole-file tests check that errors carry the system code, a quoted path and the failing step,
 * and that a failed write leaves the old file and no temporary file behind.
 */
#include "foundation/fs.h"
#include "foundation/dir.h"
#include "foundation/textfiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "foundation/tests/temp_folder.h"

using testing_support::Narrow;
using testing_support::ReadBytes;
using testing_support::TempFolder;
using testing_support::WriteBytes;

namespace {

class FileSystem : public ::testing::Test
{
protected:
    // Declared before folder_, so the file system is destroyed after the folder.
    fs::FSRef fs_;
    TempFolder folder_{L"fs"};

    // Wraps the raw file pointer so each opened file is closed and deregistered when it goes out
    // of scope.
    std::unique_ptr<fs::IFile> Open(const std::wstring& name, uint32_t mode)
    {
        return std::unique_ptr<fs::IFile>(fs_->OpenFile(folder_.File(name).c_str(), mode, 0));
    }
};

}  // namespace

TEST_F(FileSystem, OpenModesAndTheirErrors)
{
    WriteBytes(folder_.File(L"existing"), "old");

    // A mode with no read or write bit is refused.
    EXPECT_EQ(Open(L"existing", 0), nullptr) << "no access bits";

    struct Case { const wchar_t* name; uint32_t mode; bool opens; uint32_t fsError; uint32_t fileError; };
    // Order matters: the two truncating and opening cases run against the same existing file.
    const Case cases[] = {
        {L"missing", fs::OpenRead, false, ERROR_FILE_NOT_FOUND, 0},
        {L"missing", fs::OpenWrite | fs::OpenExisting, false, ERROR_FILE_NOT_FOUND, 0},
        {L"existing", fs::OpenWrite | fs::OpenNew, false, ERROR_FILE_EXISTS, 0},
        {L"existing", fs::OpenWrite | fs::OpenTruncate, true, 0, ERROR_ALREADY_EXISTS},
        {L"existing", fs::OpenWrite, true, 0, ERROR_ALREADY_EXISTS},
        {L"fresh", fs::OpenWrite, true, 0, 0},
        {L"fresh2", fs::OpenReadWrite | fs::OpenNew, true, 0, 0},
    };
    // Success shows in the file's error, where ERROR_ALREADY_EXISTS marks that an existing file
    // was opened; failure shows only in the file system's error.
    for (const Case& c : cases) {
        auto file = Open(c.name, c.mode);
        EXPECT_EQ(file != nullptr, c.opens) << Narrow(c.name) << " mode " << c.mode;
        if (file)
            EXPECT_EQ(file->GetLastError(), c.fileError) << Narrow(c.name) << " mode " << c.mode;
        else
            EXPECT_EQ(fs_->GetLastError(), c.fsError) << Narrow(c.name) << " mode " << c.mode;
    }
    EXPECT_EQ(ReadBytes(folder_.File(L"existing")), "") << "0x4 truncated it";
}

TEST_F(FileSystem, SharingDecidesWhoElseMayOpen)
{
    // The writer is opened without sharing bits; the opens below show that other readers are still
    // allowed, but only those that share writing.
    auto writer = Open(L"shared", fs::OpenWrite);
    ASSERT_TRUE(writer);
    EXPECT_TRUE(Open(L"shared", fs::OpenRead | fs::OpenShareWrite)) << "a reader that lets the writer go on";
    // The writer already has write access, so a reader refusing to share writing cannot open.
    EXPECT_FALSE(Open(L"shared", fs::OpenRead)) << "a reader that refuses writers cannot join one";
    EXPECT_EQ(fs_->GetLastError(), static_cast<uint32_t>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(Open(L"shared", fs::OpenWrite | fs::OpenExisting));
    EXPECT_EQ(fs_->GetLastError(), static_cast<uint32_t>(ERROR_SHARING_VIOLATION));
    writer.reset();

    // OpenDenyRead shuts out even readers that would share writing.
    auto exclusive = Open(L"shared", fs::OpenWrite | fs::OpenExisting | fs::OpenDenyRead);
    ASSERT_TRUE(exclusive);
    EXPECT_FALSE(Open(L"shared", fs::OpenRead | fs::OpenShareWrite)) << "0x200 denies reading";
    EXPECT_EQ(fs_->GetLastError(), static_cast<uint32_t>(ERROR_SHARING_VIOLATION));
}

TEST_F(FileSystem, ReadWriteSeekAndSize)
{
    // OpenTruncate starts from an empty file so the sizes below are exact.
    auto file = Open(L"data", fs::OpenReadWrite | fs::OpenTruncate);
    ASSERT_TRUE(file);
    uint32_t done = 0;
    ASSERT_TRUE(file->Write("0123456789", 10, &done));
    EXPECT_EQ(done, 10u);
    uint64_t size = 0, position = 0;
    ASSERT_TRUE(file->GetSize(&size));
    EXPECT_EQ(size, 10u);

    char buffer[4] = {};
    // The last argument restores the position after the read, so it goes back to 10, the end of
    // the earlier write.
    ASSERT_TRUE(file->ReadAt(3, buffer, 4, &done, true));
    EXPECT_EQ(std::string(buffer, 4), "3456");
    ASSERT_TRUE(file->GetPosition(&position));
    EXPECT_EQ(position, 10u) << "restored";
    // Without restoring, the position is left just past the two written bytes.
    ASSERT_TRUE(file->WriteAt(0, "AB", 2, &done, false));
    ASSERT_TRUE(file->GetPosition(&position));
    EXPECT_EQ(position, 2u) << "not restored";
    // Origin 2 counts from the end: 10 - 1 = 9.
    ASSERT_TRUE(file->Seek(-1, 2, &position));
    EXPECT_EQ(position, 9u);
    // Truncates the file at position 9, dropping the final '9'.
    ASSERT_TRUE(file->SetEndOfFile());
    // A seek before the start fails, writes ~0 to the position and leaves a nonzero error on the
    // file.
    EXPECT_FALSE(file->Seek(-100, 0, &position));
    EXPECT_EQ(position, ~0ull);
    EXPECT_NE(file->GetLastError(), 0u);
    EXPECT_TRUE(file->Flush());
    // An open file reports a real time in seconds since 1970, not zero.
    EXPECT_GT(file->GetFileTime().seconds, 1500000000u);

    EXPECT_TRUE(file->Lock(true));
    auto other = Open(L"data", fs::OpenRead | fs::OpenShareWrite);
    ASSERT_TRUE(other);
    // The first handle's lock blocks the second handle with ERROR_LOCK_VIOLATION until Unlock.
    EXPECT_FALSE(other->Lock(false, true)) << "held by the first handle";
    EXPECT_EQ(other->GetLastError(), static_cast<uint32_t>(ERROR_LOCK_VIOLATION));
    EXPECT_TRUE(file->Unlock());
    EXPECT_TRUE(other->Lock(false, true));

    // After Close the file reports a zero time, though the object still exists.
    file->Close();
    EXPECT_EQ(file->GetFileTime().seconds, 0u) << "closed";
    file.reset();
    // "0123456789" with AB over the first two bytes and cut at 9 gives "AB2345678".
    EXPECT_EQ(ReadBytes(folder_.File(L"data")), "AB2345678");
}

TEST_F(FileSystem, PathOperationsKeepTheirErrors)
{
    const std::wstring a = folder_.File(L"a.txt"), b = folder_.File(L"b.txt");
    WriteBytes(a, "x");
    WriteBytes(b, "y");
    // Without MoveReplaceExisting a move onto an existing file fails.
    EXPECT_FALSE(fs_->MoveFile(a.c_str(), b.c_str(), 0));
    EXPECT_EQ(fs_->GetLastError(), static_cast<uint32_t>(ERROR_ALREADY_EXISTS));
    EXPECT_TRUE(fs_->MoveFile(a.c_str(), b.c_str(), fs::MoveReplaceExisting));
    EXPECT_EQ(ReadBytes(b), "x");

    // a was moved away, so deleting it reports a not-found error.
    EXPECT_FALSE(fs_->DeleteFile(a.c_str()));
    EXPECT_TRUE(os::IsNotFound(fs_->GetLastError()));
    EXPECT_EQ(fs_->GetAttributes(a.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(fs_->SetAttributes(b.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(fs_->GetAttributes(b.c_str()) & FILE_ATTRIBUTE_READONLY);
    // A read-only file cannot be deleted; the attribute is then reset so b can be deleted again.
    EXPECT_FALSE(fs_->DeleteFile(b.c_str()));
    EXPECT_EQ(fs_->GetLastError(), static_cast<uint32_t>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(fs_->SetAttributes(b.c_str(), FILE_ATTRIBUTE_NORMAL));

    // Narrow paths are UTF-8; bytes that are not fail with 1113 instead of throwing.
    const std::string narrow = Narrow(folder_.File(L"\u00E4.txt"));
    // A narrow path is taken as UTF-8, so this creates the file named with U+00E4.
    std::unique_ptr<fs::IFile> created(fs_->OpenFile(narrow.c_str(), fs::OpenWrite, 0));
    EXPECT_TRUE(created);
    created.reset();
    EXPECT_NE(fs_->GetAttributes(folder_.File(L"\u00E4.txt").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(fs_->DeleteFile(narrow.c_str()));
    // An invalid UTF-8 byte in a narrow path fails the call with ERROR_NO_UNICODE_TRANSLATION.
    EXPECT_FALSE(fs_->DeleteFile("bad \xC3 name"));
    EXPECT_EQ(fs_->GetLastError(), static_cast<uint32_t>(ERROR_NO_UNICODE_TRANSLATION));

    EXPECT_TRUE(fs_->CreateDirectory(folder_.File(L"sub").c_str()));
    // Creating an existing directory fails with ERROR_ALREADY_EXISTS.
    EXPECT_FALSE(fs_->CreateDirectory(folder_.File(L"sub").c_str()));
    EXPECT_EQ(fs_->GetLastError(), static_cast<uint32_t>(ERROR_ALREADY_EXISTS));
    ::RemoveDirectoryW(folder_.File(L"sub").c_str());
}

TEST_F(FileSystem, OpenObjectsAreRegisteredUntilDestroyed)
{
    // The concrete type exposes the count of open objects it tracks.
    auto* impl = dynamic_cast<fs::implFS*>(fs_.Get());
    ASSERT_NE(impl, nullptr);
    const size_t before = impl->RegisteredCount();
    std::vector<std::unique_ptr<fs::IFile>> files;
    for (int i = 0; i < 5; ++i)
        files.emplace_back(Open(L"reg" + std::to_wstring(i), fs::OpenWrite));
    EXPECT_EQ(impl->RegisteredCount(), before + 5);
    // Erasing index 1 and then index 2 of the remaining four destroys two files, leaving three.
    files.erase(files.begin() + 1);
    files.erase(files.begin() + 2);
    EXPECT_EQ(impl->RegisteredCount(), before + 3);
    files.emplace_back(Open(L"reg9", fs::OpenWrite));
    EXPECT_EQ(impl->RegisteredCount(), before + 4);
    files.clear();
    EXPECT_EQ(impl->RegisteredCount(), before);

    // A private file system closes what is still open when it ends.
    auto own = std::make_unique<fs::implFS>();
    // Opened with OpenDenyRead, so a later read open can succeed only if this handle is closed.
    fs::IFile* left = own->OpenFile(folder_.File(L"left").c_str(), fs::OpenWrite | fs::OpenDenyRead, 0);
    ASSERT_NE(left, nullptr);
    own.reset();
    // Destroying the private file system closed the still-open handle, so the file can be opened
    // for reading.
    EXPECT_TRUE(Open(L"left", fs::OpenRead)) << "the handle was closed with its file system";
}

TEST(FileTime, FromFileTime)
{
    struct Case { uint64_t filetime; uint32_t seconds, nanoseconds; };
    // FILETIME counts 100 ns ticks since 1601; 116444736000000000 ticks is the 1970 epoch.
    const Case cases[] = {
        {116444736000000000ull, 0, 0},
        {116444736000000000ull + 15, 0, 1500},
        {116444736000000000ull + 10000000ull * 1503935803 + 1234567, 1503935803, 123456700},
        {100, 0, 0},  // before 1970
    };
    // 15 ticks are 1500 ns; 1234567 ticks are 123456700 ns; a time before 1970 gives zero seconds
    // and zero nanoseconds.
    for (const Case& c : cases) {
        FILETIME ft;
        ft.dwLowDateTime = static_cast<DWORD>(c.filetime);
        ft.dwHighDateTime = static_cast<DWORD>(c.filetime >> 32);
        const fs::FileTime t = fs::FileTime::FromFileTime(ft);
        EXPECT_EQ(t.seconds, c.seconds);
        EXPECT_EQ(t.nanoseconds, c.nanoseconds);
    }
    // FILE_ATTRIBUTE_NORMAL maps to no attribute bits; other attribute bits map one to one.
    EXPECT_EQ(fs::AttributesFromWin32(FILE_ATTRIBUTE_NORMAL), 0u);
    EXPECT_EQ(fs::AttributesFromWin32(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE),
              fs::AttrDirectory | fs::AttrReadOnly | fs::AttrArchive);
}

TEST_F(FileSystem, DirListsByPatternFilesAndFolders)
{
    WriteBytes(folder_.File(L"a.log"), "12345");
    WriteBytes(folder_.File(L"B.LOG"), "1");
    WriteBytes(folder_.File(L"b.txt"), "1");
    WriteBytes(folder_.File(L"a.log.bak"), "1");
    ::CreateDirectoryW(folder_.File(L"c.log").c_str(), nullptr);

    struct Case { uint32_t flags; std::vector<std::wstring> names; };
    // Patterns match case-insensitively and whole names only: B.LOG matches, a.log.bak does not,
    // and c.log is a directory.
    const Case cases[] = {
        {Dir::Files, {L"a.log", L"B.LOG"}},
        {Dir::Directories, {L"c.log"}},
        {Dir::Files | Dir::Directories, {L"a.log", L"B.LOG", L"c.log"}},
    };
    for (const Case& c : cases) {
        // The "/." suffix is resolved, since keys equal plain folder_.File paths.
        Dir dir(folder_.Path() + L"/.", L"^.*\\.log$", c.flags);
        auto listing = dir.Result();
        ASSERT_TRUE(listing);
        EXPECT_EQ(dir.GetLastError(), 0u);
        std::vector<std::wstring> keys;
        for (const auto& entry : *listing)
            keys.push_back(entry.first);
        std::vector<std::wstring> expected;
        for (const auto& n : c.names)
            expected.push_back(folder_.File(n));
        EXPECT_EQ(keys, expected) << "flags " << c.flags << ": full paths, ordered ignoring case";
    }
    // Also anchored and case-insensitive: only a.log matches, and its entry carries the file size.
    Dir sized(folder_.Path(), L"a\\.LOG", Dir::Files);
    ASSERT_TRUE(sized.Result());
    ASSERT_EQ(sized.Result()->size(), 1u);
    EXPECT_EQ(sized.Result()->begin()->second.size, 5u);

    // DotEntries lists the "." and ".." entries, which match the pattern of one or more dots.
    Dir dots(folder_.Path(), L"\\.+", Dir::DotEntries);
    ASSERT_TRUE(dots.Result());
    EXPECT_EQ(dots.Result()->size(), 2u);

    // A missing folder gives an empty listing, with the not-found error kept for the caller.
    Dir missing(folder_.File(L"nothere"), L".*", Dir::Files);
    ASSERT_TRUE(missing.Result()) << "a missing folder is an empty listing";
    EXPECT_TRUE(missing.Result()->empty());
    EXPECT_TRUE(os::IsNotFound(missing.GetLastError()));

    // An invalid pattern gives no listing and ERROR_INVALID_PARAMETER.
    Dir badPattern(folder_.Path(), L"(unclosed", Dir::Files);
    EXPECT_FALSE(badPattern.Result());
    EXPECT_EQ(badPattern.GetLastError(), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
    // Escape puts a backslash before each regex metacharacter so a literal name can be used as a
    // pattern.
    EXPECT_EQ(Dir::Escape(L"a(1)[x]+y.exe"), L"a\\(1\\)\\[x\\]\\+y\\.exe");

    ::RemoveDirectoryW(folder_.File(L"c.log").c_str());
}

TEST_F(FileSystem, FinderNarrowAndWideEntries)
{
    WriteBytes(folder_.File(L"\u00E4\u00F6.txt"), "1");
    fs::FileEntry entry;
    // FindFirst fills the first entry and returns the finder; Next fills the rest.
    std::unique_ptr<fs::IFileFinder> finder(fs_->FindFirst(Narrow(folder_.Path()).c_str(), &entry));
    ASSERT_TRUE(finder);
    std::vector<std::string> names{entry.name};
    // The loop stops when Next fails, and the finder then reports no more files.
    while (finder->Next(&entry))
        names.push_back(entry.name);
    EXPECT_TRUE(os::IsNoMoreFiles(finder->GetLastError()));
    // Narrow entry names come back as UTF-8.
    EXPECT_NE(std::find(names.begin(), names.end(), std::string("\xC3\xA4\xC3\xB6.txt")), names.end());
}

TEST_F(FileSystem, WholeFileReadAndWrite)
{
    const std::wstring path = folder_.File(L"settings.json");
    // Wide text is written as UTF-8 with no byte-order mark.
    ErrInfo w = fs::WriteWholeFile(path.c_str(), std::wstring(L"{\"k\":\"\u00E4\"}"));
    EXPECT_TRUE(w.IsOk());
    EXPECT_EQ(ReadBytes(path), "{\"k\":\"\xC3\xA4\"}") << "UTF-8 without a byte-order mark";

    std::wstring text;
    EXPECT_TRUE(fs::ReadWholeFile(path.c_str(), text).IsOk());
    EXPECT_EQ(text, L"{\"k\":\"\u00E4\"}");

    // A UTF-8 byte-order mark at the start is dropped on reading.
    WriteBytes(path, "\xEF\xBB\xBF{}");
    EXPECT_TRUE(fs::ReadWholeFile(path.c_str(), text).IsOk());
    EXPECT_EQ(text, L"{}") << "a leading byte-order mark is dropped";

    EXPECT_TRUE(fs::WriteWholeFile(path.c_str(), "").IsOk());
    // Preset so the check proves the read overwrote the string.
    std::string bytes = "stale";
    EXPECT_TRUE(fs::ReadWholeFile(path.c_str(), bytes).IsOk());
    EXPECT_EQ(bytes, "") << "an empty file reads as empty";

    // Errors name the file in quotes and carry the system's code.
    const std::wstring missing = folder_.File(L"missing.json");
    // A failed read reports the system code, the path in quotes and the exact step that failed.
    ErrInfo r = fs::ReadWholeFile(missing.c_str(), text);
    EXPECT_FALSE(r.IsOk());
    EXPECT_EQ(r.Code(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(r.Text(), L"open error: file \"" + missing + L"\"");
    EXPECT_STREQ(r.Method(), "fs::ReadWholeFile");
    EXPECT_STREQ(r.File(), "src\\textfiles");
    EXPECT_EQ(r.Line(), 67u);

    // Invalid UTF-8 fails with ERROR_NO_UNICODE_TRANSLATION and leaves the output string empty.
    WriteBytes(path, "bad \xC3");
    r = fs::ReadWholeFile(path.c_str(), text);
    EXPECT_FALSE(r.IsOk()) << "bytes that are not UTF-8 are a failed read, not an exception";
    EXPECT_EQ(r.Code(), static_cast<uint32_t>(ERROR_NO_UNICODE_TRANSLATION));
    EXPECT_TRUE(text.empty());

    // The parent folder does not exist, so opening the file fails with ERROR_PATH_NOT_FOUND.
    const std::wstring inMissingFolder = folder_.File(L"no\\such.json");
    w = fs::WriteWholeFile(inMissingFolder.c_str(), "x");
    EXPECT_FALSE(w.IsOk());
    EXPECT_EQ(w.Code(), static_cast<uint32_t>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(w.Text(), L"open error: file \"" + inMissingFolder + L"\"");
    EXPECT_EQ(w.Line(), 37u);
}

TEST_F(FileSystem, FailedWriteLeavesTheOldFileIntact)
{
    const std::wstring path = folder_.File(L"keep.json");
    WriteBytes(path, "old contents");

    // A write that fails half-way: the source bytes end in memory that is not readable.
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    // Reserves two pages with no access and commits only the first, so reads past it fault.
    char* pages = static_cast<char*>(::VirtualAlloc(nullptr, 2 * info.dwPageSize, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(pages, nullptr);
    ASSERT_NE(::VirtualAlloc(pages, info.dwPageSize, MEM_COMMIT, PAGE_READWRITE), nullptr);
    // The source starts 16 bytes before the end of the readable page and runs 4096 bytes on into
    // the unreadable one, so the write fails partway through.
    ErrInfo w = fs::WriteWholeFile(path.c_str(), pages + info.dwPageSize - 16, 4096);
    ::VirtualFree(pages, 0, MEM_RELEASE);
    EXPECT_FALSE(w.IsOk());
    EXPECT_EQ(w.Text(), L"write error: file \"" + path + L"\"");
    EXPECT_EQ(w.Line(), 47u);
    // The original contents survive the failed write, as does the file's name.
    EXPECT_EQ(ReadBytes(path), "old contents");

    // A file that cannot be replaced (held open without delete sharing) keeps its contents too.
    {
        // Opened with read sharing only, so the file cannot be replaced while this handle is held.
        os::Handle holder(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(holder.IsValid());
        w = fs::WriteWholeFile(path.c_str(), "new contents");
        EXPECT_FALSE(w.IsOk());
        EXPECT_EQ(ReadBytes(path), "old contents");
    }
    // Neither failure may leave a temporary file in the folder.
    Dir leftovers(folder_.Path(), L".*\\.tmp", Dir::Files);
    ASSERT_TRUE(leftovers.Result());
    EXPECT_TRUE(leftovers.Result()->empty()) << "no temporary file is left behind";

    // Once the holder is closed the same write succeeds.
    EXPECT_TRUE(fs::WriteWholeFile(path.c_str(), "new contents").IsOk());
    EXPECT_EQ(ReadBytes(path), "new contents");
}
