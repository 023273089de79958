// Registration on keys of this test run only (under HKEY_CURRENT_USER, named with the process
// id), so it runs beside every other test: the class entry and the ASIO driver list entry, the
// rules for registering again, unregistration, failure results and the registry helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registration.h"

using namespace vx418com;

namespace {

const GUID TestClass = {0x5A1D0C11, 0x7E57, 0x4A11, {0x90, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};
const char* const ClassText = "{5A1D0C11-7E57-4A11-9001-020304050607}";
const char* const ClassEntry = "CLSID\\{5A1D0C11-7E57-4A11-9001-020304050607}";
const char* const ServerKey = "CLSID\\{5A1D0C11-7E57-4A11-9001-020304050607}\\InprocServer32";
const char* const DriverKeyName = "Test ASIO Driver (test version)";
const char* const DriverKey = "SOFTWARE\\ASIO\\Test ASIO Driver (test version)";

// Owner of one open key of the test.
class Key
{
public:
    Key(HKEY parent, const std::string& path)
    {
        ::RegCreateKeyExA(parent, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr);
    }
    ~Key()
    {
        if (key_)
            ::RegCloseKey(key_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY Get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

std::string Lower(std::string text)
{
    ::CharLowerA(&text[0]);
    return text;
}

class Registration : public ::testing::Test
{
protected:
    // The key name carries the process id, so test processes running at once never share keys. The
    // two child keys are the roots every registration call here writes under.
    Registration()
        : base_("Software\\VxDriverRegistrationTest-" + std::to_string(::GetCurrentProcessId())),
          classes_(HKEY_CURRENT_USER, base_ + "\\classes"),
          machine_(HKEY_CURRENT_USER, base_ + "\\machine")
    {
        roots_.classes = classes_.Get();
        roots_.machine = machine_.Get();
        char path[MAX_PATH] = {};
        // With a null module handle this is the running program's own path. The returned length
        // sizes the string. Lowercasing gives the expected values one letter case to compare
        // against.
        DWORD length = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
        ownPath_ = Lower(std::string(path, length));
        // The bare file name follows the last backslash. With no backslash, npos + 1 wraps to 0
        // and the whole path is kept.
        ownName_ = ownPath_.substr(ownPath_.find_last_of('\\') + 1);
    }
    // Only CLSID and SOFTWARE are made here, not SOFTWARE\ASIO. The first test checks that the
    // driver list is absent, so registration itself must create it.
    void SetUp() override
    {
        ASSERT_NE(roots_.classes, nullptr);
        ASSERT_NE(roots_.machine, nullptr);
        ASSERT_EQ(CreateRegistryKey(roots_.classes, "", "CLSID"), 0);
        ASSERT_EQ(CreateRegistryKey(roots_.machine, "", "SOFTWARE"), 0);
    }
    // substr(9) drops "Software\" (8 letters plus the backslash), so the whole test tree is
    // deleted as a child of Software. This body runs before classes_ and machine_ close their
    // keys.
    ~Registration() override
    {
        DeleteRegistryTree(HKEY_CURRENT_USER, "Software", base_.substr(9).c_str());
    }

    // Only the bare module name is passed, yet the tests expect the full lowercased path of this
    // program in InprocServer32. RegisterAsioDriver therefore resolves the name to the loaded
    // module.
    int Register(const char* description = "Test Driver")
    {
        return RegisterAsioDriver(TestClass, ownName_.c_str(), DriverKeyName, description, "Apartment", roots_);
    }
    std::string Value(HKEY root, const char* path, const char* name)
    {
        char buffer[400];
        return ReadRegistryValue(root, path, name, buffer, sizeof buffer) == 0 ? buffer : "<none>";
    }

    std::string base_;
    Key classes_, machine_;
    RegistryRoots roots_;
    std::string ownPath_, ownName_;
};

TEST_F(Registration, WritesClassEntryAndDriverListEntry)
{
    ASSERT_EQ(RegistryKeyExists(roots_.machine, "SOFTWARE\\ASIO"), 0);
    ASSERT_EQ(Register(), 0);
    EXPECT_EQ(Value(roots_.classes, ClassEntry, nullptr), "Test Driver");
    EXPECT_EQ(Value(roots_.classes, ServerKey, nullptr), ownPath_);
    EXPECT_EQ(Value(roots_.classes, ServerKey, "ThreadingModel"), "Apartment");
    EXPECT_EQ(Value(roots_.machine, DriverKey, "CLSID"), ClassText);
    EXPECT_EQ(Value(roots_.machine, DriverKey, "Description"), "Test Driver");
}

// Each case registers, plants marks, may overwrite the stored server path, then registers again.
// The unregister at its end leaves nothing behind for the next case.
TEST_F(Registration, RegisteringAgain)
{
    struct Case
    {
        const char* name;
        const char* registeredPath;  // null: the path of this module
        bool classEntryKept;
    };
    const Case cases[] = {
        {"same path: class entry untouched", nullptr, true},
        {"same path in other letter case: class entry untouched", "upper", true},
        {"other path: class entry replaced", "c:\\elsewhere\\other.dll", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Register("First"), 0);
        // Marks that tell whether a key was kept or written anew.
        ASSERT_EQ(CreateRegistryKey(roots_.classes, ClassEntry, "Mark"), 0);
        ASSERT_EQ(SetRegistryString(roots_.machine, DriverKey, "Mark", "x"), 0);
        // A sibling driver entry, to show that rewriting this driver's entry touches no other key
        // under ASIO.
        ASSERT_EQ(CreateRegistryKey(roots_.machine, "SOFTWARE\\ASIO", "Other Driver"), 0);
        if (c.registeredPath) {
            std::string path = c.registeredPath;
            // "upper" is not a path. It selects this module's own path in capitals, so the
            // same-path rule is shown to ignore letter case.
            if (path == "upper") {
                path = ownPath_;
                ::CharUpperA(&path[0]);
            }
            ASSERT_EQ(SetRegistryString(roots_.classes, ServerKey, nullptr, path.c_str()), 0);
        }

        ASSERT_EQ(Register("Second"), 0);
        // The Mark child of the class entry survives only when the entry was kept. A replaced
        // entry loses it along with the old description.
        EXPECT_EQ(RegistryKeyExists(roots_.classes, (std::string(ClassEntry) + "\\Mark").c_str()),
                  c.classEntryKept ? 1 : 0);
        EXPECT_EQ(Value(roots_.classes, ClassEntry, nullptr), c.classEntryKept ? "First" : "Second");
        if (!c.classEntryKept) {
            EXPECT_EQ(Value(roots_.classes, ServerKey, nullptr), ownPath_);
        }
        // The driver list entry is always written anew; other drivers stay.
        EXPECT_EQ(Value(roots_.machine, DriverKey, "Mark"), "<none>");
        EXPECT_EQ(Value(roots_.machine, DriverKey, "Description"), "Second");
        EXPECT_EQ(Value(roots_.machine, DriverKey, "CLSID"), ClassText);
        EXPECT_EQ(RegistryKeyExists(roots_.machine, "SOFTWARE\\ASIO\\Other Driver"), 1);

        ASSERT_EQ(UnregisterAsioDriver(TestClass, ownName_.c_str(), DriverKeyName, roots_), 0);
    }
}

TEST_F(Registration, UnregisterRemovesOnlyItsOwnEntries)
{
    ASSERT_EQ(Register(), 0);
    // A key below InprocServer32, so removal of the class entry must be recursive.
    ASSERT_EQ(CreateRegistryKey(roots_.classes, ServerKey, "Deeper"), 0);
    ASSERT_EQ(CreateRegistryKey(roots_.machine, "SOFTWARE\\ASIO", "Other Driver"), 0);
    ASSERT_EQ(CreateRegistryKey(roots_.classes, "CLSID", "{other}"), 0);

    ASSERT_EQ(UnregisterAsioDriver(TestClass, ownName_.c_str(), DriverKeyName, roots_), 0);
    EXPECT_EQ(RegistryKeyExists(roots_.classes, ClassEntry), 0);
    EXPECT_EQ(RegistryKeyExists(roots_.machine, DriverKey), 0);
    EXPECT_EQ(RegistryKeyExists(roots_.machine, "SOFTWARE\\ASIO\\Other Driver"), 1);
    EXPECT_EQ(RegistryKeyExists(roots_.classes, "CLSID\\{other}"), 1);

    // Nothing left to remove, and no driver list at all, are not failures.
    EXPECT_EQ(UnregisterAsioDriver(TestClass, ownName_.c_str(), DriverKeyName, roots_), 0);
    // With the whole driver list gone, the third unregister finds no ASIO key at all.
    ASSERT_EQ(DeleteRegistryTree(roots_.machine, "SOFTWARE", "ASIO"), 0);
    EXPECT_EQ(UnregisterAsioDriver(TestClass, ownName_.c_str(), DriverKeyName, roots_), 0);
}

// An unloaded module name makes both server calls fail. Each calls the notice exactly once and
// leaves the class entry and the driver list unwritten.
TEST_F(Registration, ModuleNotLoadedFailsWithNoticeAndWritesNothing)
{
    struct Notice
    {
        std::string text, caption;
        int count = 0;
    };
    const DriverIdentity missing{"vx-no-such-module.dll", DriverKeyName, "Test Driver"};
    struct Case
    {
        const char* name;
        bool unregister;
        const char* text;
    };
    const Case cases[] = {
        {"register", false, "Register COM Server DLL failed ! (FFFFFF9B)"},
        {"unregister", true, "Unregister COM Server DLL failed ! (FFFFFF9B)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Notice notice;
        FailureNotice record = [&notice](const char* text, const char* caption) {
            notice.text = text;
            notice.caption = caption;
            ++notice.count;
        };
        HRESULT hr = c.unregister ? UnregisterServer(TestClass, missing, roots_, record)
                                  : RegisterServer(TestClass, missing, roots_, record);
        // HRESULT is signed, so it is compared as its unsigned bit pattern.
        EXPECT_EQ(static_cast<unsigned long>(hr), 0xFFFFFFFFul);
        EXPECT_EQ(notice.count, 1);
        EXPECT_EQ(notice.text, c.text);
        EXPECT_EQ(notice.caption, "Zarvek ASIO Driver");
        EXPECT_EQ(RegistryKeyExists(roots_.classes, ClassEntry), 0);
        EXPECT_EQ(RegistryKeyExists(roots_.machine, "SOFTWARE\\ASIO"), 0);
    }
    // The lower-level call reports the same failure by its own result code and takes no notice
    // callback.
    EXPECT_EQ(RegisterAsioDriver(TestClass, "vx-no-such-module.dll", DriverKeyName, "d", "Apartment", roots_),
              RegNoModule);

    // Success shows nothing.
    const DriverIdentity own{ownName_.c_str(), DriverKeyName, "Test Driver"};
    int notices = 0;
    // A callback that only counts, so any notice on the success path shows up as a nonzero count.
    FailureNotice count = [&notices](const char*, const char*) { ++notices; };
    EXPECT_EQ(RegisterServer(TestClass, own, roots_, count), S_OK);
    EXPECT_EQ(UnregisterServer(TestClass, own, roots_, count), S_OK);
    EXPECT_EQ(notices, 0);
}

TEST_F(Registration, DeleteTreeRemovesEveryLevel)
{
    // Parents come before their children, because CreateRegistryKey needs an existing parent (see
    // the last check of HelpersOnBadInput).
    const char* const paths[] = {"t", "t\\a", "t\\a\\b", "t\\a\\b\\c", "t\\a\\d", "t\\e"};
    for (const char* path : paths) {
        std::string p = path;
        // The path is split at its last backslash. For example, "t\a\b" gives parent "t\a" and
        // child "b", while "t" gives parent "" and child "t".
        size_t cut = p.find_last_of('\\');
        ASSERT_EQ(CreateRegistryKey(roots_.classes, cut == std::string::npos ? "" : p.substr(0, cut).c_str(),
                                    p.substr(cut == std::string::npos ? 0 : cut + 1).c_str()),
                  0)
            << path;
    }
    // "t2" starts with "t" and must survive, so deletion cannot match by name prefix.
    ASSERT_EQ(CreateRegistryKey(roots_.classes, "", "t2"), 0);
    EXPECT_EQ(DeleteRegistryTree(roots_.classes, "", "t"), 0);
    for (const char* path : paths)
        EXPECT_EQ(RegistryKeyExists(roots_.classes, path), 0) << path;
    EXPECT_EQ(RegistryKeyExists(roots_.classes, "t2"), 1) << "a sibling with a common prefix stays";
}

TEST_F(Registration, HelpersOnBadInput)
{
    ASSERT_EQ(CreateRegistryKey(roots_.classes, "", "v"), 0);
    HKEY raw = nullptr;
    ASSERT_EQ(::RegOpenKeyExA(roots_.classes, "v", 0, KEY_SET_VALUE, &raw), ERROR_SUCCESS);
    // Stored as 4 bytes with no terminator, so the reader must add one itself.
    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    ::RegSetValueExA(raw, "raw", 0, REG_SZ, reinterpret_cast<const BYTE*>(unterminated), 4);
    const DWORD number = 7;
    ::RegSetValueExA(raw, "number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    ::RegCloseKey(raw);
    ASSERT_EQ(SetRegistryString(roots_.classes, "v", "text", "hello"), 0);

    struct Case
    {
        const char* name;
        const char* path;
        const char* value;
        DWORD size;
        int expected;
        const char* text;
    };
    // "hello" needs 6 bytes with its terminator, so size 6 fits and size 5 fails. The 4 raw bytes
    // need 5, so size 4 fails and size 16 reads "abcd". Every failing case expects "", so the
    // reader zeroes the first byte of a buffer that starts out as 'Z'.
    const Case cases[] = {
        {"text", "v", "text", 16, 0, "hello"},
        {"text that just fits", "v", "text", 6, 0, "hello"},
        {"text one byte too long", "v", "text", 5, -1, ""},
        {"stored without terminator", "v", "raw", 16, 0, "abcd"},
        {"stored without terminator, exact size", "v", "raw", 4, -1, ""},
        {"not text", "v", "number", 16, -1, ""},
        {"missing value", "v", "none", 16, -1, ""},
        {"missing key", "nokey", "text", 16, -1, ""},
        {"null path", nullptr, "text", 16, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One byte more than the size passed, filled with 'Z', catches any write past the stated
        // size.
        std::vector<char> buffer(c.size + 1, 'Z');
        EXPECT_EQ(ReadRegistryValue(roots_.classes, c.path, c.value, buffer.data(), c.size), c.expected);
        EXPECT_EQ(std::string(buffer.data()), c.text);
        EXPECT_EQ(buffer[c.size], 'Z') << "nothing written past the buffer";
    }
    // Written texts carry their terminator, so a reader that adds none still gets a proper text.
    DWORD type = 0, stored = 0;
    ASSERT_EQ(::RegOpenKeyExA(roots_.classes, "v", 0, KEY_READ, &raw), ERROR_SUCCESS);
    EXPECT_EQ(::RegQueryValueExA(raw, "text", nullptr, &type, nullptr, &stored), ERROR_SUCCESS);
    ::RegCloseKey(raw);
    EXPECT_EQ(type, DWORD(REG_SZ));
    // Six bytes: the five letters of "hello" plus the terminator that SetRegistryString stores.
    EXPECT_EQ(stored, 6u);

    EXPECT_EQ(RegistryKeyExists(roots_.classes, nullptr), -1);
    // Setting a value in a missing key fails instead of creating the key.
    EXPECT_EQ(SetRegistryString(roots_.classes, "nokey", "x", "y"), -1);
    EXPECT_EQ(CreateRegistryKey(roots_.classes, "nokey", "child"), -1) << "the parent must exist";
}

}  // namespace
