/*
 * Table tests for path normalization and for adding and removing a trailing separator. Also checks
 * the module-name and module-base helpers against this test program and kernel32.dll.
 */
#include "foundation/module.h"
#include "foundation/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A plain per-character cast, enough for the ASCII paths here; it makes failed comparisons print
// readably.
std::string Narrow(const std::wstring& s)
{
    return std::string(s.begin(), s.end());
}

}  // namespace

TEST(NormalizePath, Table)
{
    struct Case { const wchar_t* in; const wchar_t* out; };
    // Slashes become backslashes, and "." parts vanish. ".." never climbs past a drive root, a
    // leading backslash or a share, but a relative path keeps the ".." it cannot resolve:
    // "a\\..\\..\\b" gives "..\\b". A trailing separator and a doubled separator are kept.
    const Case cases[] = {
        {L"C:/a/./b/../c", L"C:\\a\\c"},
        {L"\\\\srv\\share\\x\\..\\y", L"\\\\srv\\share\\y"},
        {L"\\\\srv\\share\\..\\y", L"\\\\srv\\share\\..\\y"},  // the share is root: nothing to climb
        {L"\\\\srv", L"\\\\srv"},
        {L"..\\a", L"..\\a"},
        {L"..\\..\\a", L"..\\..\\a"},
        {L"a\\..\\..\\b", L"..\\b"},
        {L"\\a\\..", L"\\"},
        {L"\\..", L"\\.."},
        {L"\\.\\a", L"\\a"},
        {L"C:\\..\\a", L"C:\\..\\a"},
        {L"C:a\\..\\b", L"C:b"},
        {L"C:\\", L"C:\\"},
        {L"C:\\a\\b\\", L"C:\\a\\b\\"},
        {L"C:\\a\\.", L"C:\\a"},
        {L"C:\\a\\.\\", L"C:\\a\\"},
        {L"C:\\a\\\\b", L"C:\\a\\\\b"},
        {L"./a", L"a"},
        {L"a/.", L"a"},
        {L".", L""},
        {L"", L""},
        {L"a/b/c/../../d", L"a\\d"},
    };
    for (const Case& c : cases) {
        std::wstring s = c.in;
        fs::NormalizePath(s);
        EXPECT_EQ(Narrow(s), Narrow(c.out)) << Narrow(c.in);
    }
}

TEST(PathSeparators, AddAndRemove)
{
    struct Case { std::wstring in, added, removed; };
    // Trailing NUL characters count as absent: "C:\\x" followed by a NUL gains a backslash and
    // loses the NUL. Adding to an empty string gives "\\", and removing from "\\" leaves it empty.
    const Case cases[] = {
        {L"", L"\\", L""},
        {L"C:\\x\\", L"C:\\x\\", L"C:\\x"},
        {L"C:\\x", L"C:\\x\\", L"C:\\x"},
        {std::wstring(L"C:\\x\0", 5), L"C:\\x\\", L"C:\\x"},
        {std::wstring(L"C:\\x\\\0", 6), L"C:\\x\\", L"C:\\x"},
        {L"\\", L"\\", L""},
    };
    for (const Case& c : cases) {
        std::wstring a = c.in, r = c.in;
        fs::AddTrailingSeparator(a);
        fs::RemoveTrailingSeparator(r);
        EXPECT_EQ(Narrow(a), Narrow(c.added)) << Narrow(c.in);
        EXPECT_EQ(Narrow(r), Narrow(c.removed)) << Narrow(c.in);
    }
}

TEST(ModuleName, FormsOfTheTestProgramsName)
{
    // Per the results, the first argument selects the full path and the second keeps the
    // extension.
    const std::wstring withExt = GetModuleName(false, true);
    const std::wstring bare = GetModuleName(false, false);
    const std::wstring full = GetModuleName(true, true);
    const std::wstring fullBare = GetModuleName(true, false);

    EXPECT_EQ(Narrow(withExt), "foundation_paths_test.exe");
    EXPECT_EQ(Narrow(bare), "foundation_paths_test");
    ASSERT_GT(full.size(), withExt.size());
    EXPECT_EQ(full.substr(full.size() - withExt.size() - 1), L"\\" + withExt);
    // A colon at index 1 shows the full path starts with a drive letter.
    EXPECT_EQ(full[1], L':');
    EXPECT_EQ(fullBare + L".exe", full);

    // The code of this program and the program itself are the same module.
    EXPECT_EQ(GetModuleBase(nullptr), ::GetModuleHandleW(nullptr));
    // Any address inside this program's code resolves to the program's own module base.
    EXPECT_EQ(GetModuleBase(reinterpret_cast<const void*>(&Narrow)), ::GetModuleHandleW(nullptr));
    EXPECT_EQ(Narrow(GetModuleName(false, true, ::GetModuleHandleW(L"kernel32.dll"))), "kernel32.dll");
}
