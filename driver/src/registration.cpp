/*
 * Registers and unregisters an in-process COM class as an ASIO driver in the registry. Identify
 * derives the module's lower-cased path and the braced class id text. RegisterAsioDriver keeps an
 * existing class entry under CLSID whose InprocServer32 default value names this module, rebuilds
 * it otherwise, and then always rewrites the driver's entry under SOFTWARE\ASIO with the class id
 * and description. The key helpers work through RegKey, which closes its handle when it goes out
 * of scope. RegisterServer and UnregisterServer turn a result other than RegOk into a notice and a
 * failing HRESULT.
 */
#include "registration.h"

#include <cstdio>
#include <string>
#include <vector>

namespace vx418com {
namespace {

// Bounds the module path buffer: GetModuleFileNameA truncates a longer path, so Identify refuses
// any length of MaxPath or more.
const DWORD MaxPath = 360;
const DWORD MaxSubkeyName = 360;
const int MaxClassText = 100;

// The one owner of an open registry key.
class RegKey
{
public:
    RegKey() = default;
    ~RegKey()
    {
        if (key_)
            ::RegCloseKey(key_);
    }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;

    bool Open(HKEY root, const char* path, REGSAM access)
    {
        // On failure the comma expression resets key_ to null, so the destructor never closes a
        // handle that the failed call left undefined.
        return ::RegOpenKeyExA(root, path, 0, access, &key_) == ERROR_SUCCESS || (key_ = nullptr, false);
    }
    bool Create(HKEY parent, const char* name)
    {
        // RegCreateKeyExA also opens the key when it already exists; failure resets key_ as in
        // Open.
        return ::RegCreateKeyExA(parent, name, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key_,
                                 nullptr) == ERROR_SUCCESS ||
               (key_ = nullptr, false);
    }
    HKEY Get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

// A null or empty parent yields the name alone; for example, Join("SOFTWARE\\ASIO", "X") gives
// "SOFTWARE\ASIO\X".
std::string Join(const char* parent, const char* name)
{
    std::string path = parent ? parent : "";
    if (!path.empty())
        path += '\\';
    return path + name;
}

// Every subkey of path, depth first, parents before their children.
void CollectRegistrySubkeys(HKEY root, const std::string& path, std::vector<std::string>& found)
{
    std::vector<std::string> children;
    {
        // The key is opened and closed inside this block, before the recursion, so open handles do
        // not pile up with the depth of the tree.
        RegKey key;
        if (!key.Open(root, path.c_str(), KEY_READ))
            return;
        char name[MaxSubkeyName + 1];
        for (DWORD i = 0;; ++i) {
            // Reset on every pass, because RegEnumKeyExA overwrites length with the name's length.
            // A name too long for the buffer (ERROR_MORE_DATA) is skipped, and enumeration goes on
            // with the next index.
            DWORD length = sizeof name;
            LONG rc = ::RegEnumKeyExA(key.Get(), i, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (rc == ERROR_NO_MORE_ITEMS)
                break;
            if (rc == ERROR_SUCCESS)
                children.push_back(path + '\\' + std::string(name, length));
            else if (rc != ERROR_MORE_DATA)
                break;
        }
    }
    for (const std::string& child : children) {
        found.push_back(child);
        CollectRegistrySubkeys(root, child, found);
    }
}

std::string Lower(std::string text)
{
    if (!text.empty())
        ::CharLowerA(&text[0]);
    return text;
}

// Steps shared by registration and unregistration: the module's lower-cased path and the class id
// as narrow text with braces.
int Identify(const CLSID& classId, const char* libraryName, std::string& path, std::string& classText)
{
    // Finds only a module already loaded in this process; nothing is loaded here.
    HMODULE module = ::GetModuleHandleA(libraryName);
    if (!module)
        return RegNoModule;
    char buffer[MaxPath + 1] = {};
    DWORD length = ::GetModuleFileNameA(module, buffer, MaxPath);
    // A length of MaxPath means the path may have been cut short.
    if (length == 0 || length >= MaxPath)
        return RegNoModulePath;
    path = Lower(std::string(buffer, length));

    LPOLESTR wide = nullptr;
    if (FAILED(::StringFromCLSID(classId, &wide)) || !wide)
        return RegNoClassText;
    char narrow[MaxClassText + 1] = {};
    // The byte count includes the terminator; 0 signals failure, including a text longer than
    // MaxClassText.
    int bytes = ::WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, MaxClassText, nullptr, nullptr);
    ::CoTaskMemFree(wide);
    if (bytes <= 0)
        return RegNoNarrowText;
    classText = narrow;
    return RegOk;
}

const char* const ClassesParent = "CLSID";
const char* const MachineParent = "SOFTWARE";
const char* const AsioListPath = "SOFTWARE\\ASIO";

void DeleteDriverKey(HKEY machine, const char* driverKey)
{
    // Deletes only when both the ASIO list and the driver's entry exist, so a missing key is not
    // reported as a failed deletion.
    if (RegistryKeyExists(machine, AsioListPath) == 1 &&
        RegistryKeyExists(machine, Join(AsioListPath, driverKey).c_str()) == 1)
        DeleteRegistryTree(machine, AsioListPath, driverKey);
}

HRESULT Report(int result, const char* format, const FailureNotice& notice)
{
    if (result == RegOk)
        return S_OK;
    char text[96];
    // Prints the code as eight hex digits; the text is shown only when a notice callback is set.
    std::snprintf(text, sizeof text, format, static_cast<unsigned>(result));
    if (notice)
        notice(text, "Zarvek ASIO Driver");
    // Has the high bit set, so FAILED() is true for it.
    return static_cast<HRESULT>(0xFFFFFFFF);
}

}  // namespace

int CreateRegistryKey(HKEY root, const char* parentPath, const char* name)
{
    if (!parentPath || !name)
        return -1;
    // An existing key counts as success without opening the parent.
    if (RegistryKeyExists(root, Join(parentPath, name).c_str()) == 1)
        return 0;
    RegKey parent, created;
    if (!parent.Open(root, parentPath, KEY_ALL_ACCESS) || !created.Create(parent.Get(), name))
        return -1;
    return 0;
}

int SetRegistryString(HKEY root, const char* path, const char* valueName, const char* text)
{
    RegKey key;
    // A null valueName writes the key's default value.
    if (!path || !text || !key.Open(root, path, KEY_SET_VALUE))
        return -1;
    // With its terminator: readers of the value (hosts among them) may not add one themselves.
    const DWORD length = static_cast<DWORD>(std::string(text).size() + 1);
    return ::RegSetValueExA(key.Get(), valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), length) ==
                   ERROR_SUCCESS
               ? 0
               : -1;
}

int DeleteRegistryTree(HKEY root, const char* parentPath, const char* name)
{
    if (!parentPath || !name)
        return -1;
    const std::string top = Join(parentPath, name);
    std::vector<std::string> subkeys;
    CollectRegistrySubkeys(root, top, subkeys);
    // Deletes in reverse order, children before their parents, since RegDeleteKeyA refuses a key
    // that still has subkeys. Individual failures are ignored; only the top key's absence decides
    // the result.
    for (auto it = subkeys.rbegin(); it != subkeys.rend(); ++it)
        ::RegDeleteKeyA(root, it->c_str());
    ::RegDeleteKeyA(root, top.c_str());
    return RegistryKeyExists(root, top.c_str()) == 0 ? 0 : -1;
}

int RegistryKeyExists(HKEY root, const char* path)
{
    if (!path)
        return -1;
    RegKey key;
    return key.Open(root, path, KEY_READ) ? 1 : 0;
}

int ReadRegistryValue(HKEY root, const char* path, const char* valueName, char* buffer, DWORD size)
{
    if (!buffer || size == 0)
        return -1;
    buffer[0] = 0;
    RegKey key;
    if (!path || !key.Open(root, path, KEY_READ))
        return -1;
    // A stored text need not end with a terminator; the result always has one, or is refused.
    DWORD type = 0, length = size;
    if (::RegQueryValueExA(key.Get(), valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &length) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ) || length > size) {
        buffer[0] = 0;
        return -1;
    }
    // For example, with size 8: "abc" stored without a terminator gives length 3 and is terminated
    // at buffer[3], while 8 bytes stored without a terminator leave no room and are refused.
    if (length > 0 && buffer[length - 1] == 0)
        return 0;
    if (length < size) {
        buffer[length] = 0;
        return 0;
    }
    buffer[0] = 0;
    return -1;
}

int RegisterAsioDriver(const CLSID& classId, const char* libraryName, const char* driverKey,
                       const char* description, const char* threadingModel, const RegistryRoots& roots)
{
    std::string path, classText;
    int result = Identify(classId, libraryName, path, classText);
    if (result != RegOk)
        return result;

    const std::string classEntry = Join(ClassesParent, classText.c_str());
    const std::string server = Join(classEntry.c_str(), "InprocServer32");
    bool keep = false;
    // Both paths are lower-cased, so a registration of this same module under different letter
    // case is kept rather than rebuilt.
    if (RegistryKeyExists(roots.classes, classEntry.c_str()) == 1) {
        char registered[MaxPath + 1];
        keep = ReadRegistryValue(roots.classes, server.c_str(), nullptr, registered, sizeof registered) == 0 &&
               Lower(registered) == path;
        if (!keep)
            DeleteRegistryTree(roots.classes, ClassesParent, classText.c_str());
    }
    if (!keep) {
        CreateRegistryKey(roots.classes, ClassesParent, classText.c_str());
        SetRegistryString(roots.classes, classEntry.c_str(), nullptr, description);
        CreateRegistryKey(roots.classes, classEntry.c_str(), "InprocServer32");
        SetRegistryString(roots.classes, server.c_str(), nullptr, path.c_str());
        SetRegistryString(roots.classes, server.c_str(), "ThreadingModel", threadingModel);
    }

    // The driver's entry is removed and recreated even when it is already present, so its CLSID
    // and Description values are always refreshed.
    if (RegistryKeyExists(roots.machine, AsioListPath) == 1)
        DeleteDriverKey(roots.machine, driverKey);
    else
        CreateRegistryKey(roots.machine, MachineParent, "ASIO");
    CreateRegistryKey(roots.machine, AsioListPath, driverKey);
    const std::string driverPath = Join(AsioListPath, driverKey);
    SetRegistryString(roots.machine, driverPath.c_str(), "CLSID", classText.c_str());
    SetRegistryString(roots.machine, driverPath.c_str(), "Description", description);
    return RegOk;
}

int UnregisterAsioDriver(const CLSID& classId, const char* libraryName, const char* driverKey,
                         const RegistryRoots& roots)
{
    std::string path, classText;
    int result = Identify(classId, libraryName, path, classText);
    if (result != RegOk)
        return result;
    // Unregistration removes the class entry whatever module it names; only Identify's failures
    // stop it.
    if (RegistryKeyExists(roots.classes, Join(ClassesParent, classText.c_str()).c_str()) == 1)
        DeleteRegistryTree(roots.classes, ClassesParent, classText.c_str());
    DeleteDriverKey(roots.machine, driverKey);
    return RegOk;
}

void ShowMessageBox(const char* text, const char* caption)
{
    ::MessageBoxA(nullptr, text, caption, MB_OK);
}

HRESULT RegisterServer(const CLSID& classId, const DriverIdentity& identity, const RegistryRoots& roots,
                       const FailureNotice& notice)
{
    // The class is always registered with the "Apartment" threading model.
    return Report(RegisterAsioDriver(classId, identity.libraryName, identity.driverKey, identity.description,
                                     "Apartment", roots),
                  "Register COM Server DLL failed ! (%08X)", notice);
}

HRESULT UnregisterServer(const CLSID& classId, const DriverIdentity& identity, const RegistryRoots& roots,
                         const FailureNotice& notice)
{
    return Report(UnregisterAsioDriver(classId, identity.libraryName, identity.driverKey, roots),
                  "Unregister COM Server DLL failed ! (%08X)", notice);
}

}  // namespace vx418com
