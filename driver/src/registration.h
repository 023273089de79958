#pragma once
// Registration of the driver in the registry: the COM class entry under HKEY_CLASSES_ROOT\CLSID
// and the entry of the ASIO driver list under HKEY_LOCAL_MACHINE\SOFTWARE\ASIO. All on the narrow
// registry functions; key paths are relative to the root key given, with '\' as separator.
#include <functional>

#include "driverclass.h"
#include "foundation/win.h"

namespace vx418com {

// The two roots the entries are written under; other roots let tests work on keys of their own.
struct RegistryRoots
{
    HKEY classes = HKEY_CLASSES_ROOT;
    HKEY machine = HKEY_LOCAL_MACHINE;
};

// Registration results.
enum : int {
    RegOk = 0,
    RegNoModule = -101,     // no module of the library's file name in this process
    RegNoModulePath = -102, // the module's path is not available
    RegNoClassText = -103,  // the class id is not convertible to text
    RegNoNarrowText = -104, // the class id text is not convertible to narrow text
};

// 0 when parent\name exists already or was created under the opened parent; -1 otherwise.
int CreateRegistryKey(HKEY root, const char* parentPath, const char* name);
// REG_SZ, stored with its terminating zero; a null value name sets the default value. 0 or -1.
int SetRegistryString(HKEY root, const char* path, const char* valueName, const char* text);
// Deletes parent\name with every subkey, deepest first. 0 when the key is gone afterwards, else -1.
int DeleteRegistryTree(HKEY root, const char* parentPath, const char* name);
// 1 when the key opens, 0 when not, -1 for a null path.
int RegistryKeyExists(HKEY root, const char* path);
// A text value into buffer of size bytes, always zero-terminated; 0 when it was read whole, -1
// for a null path, a key that does not open, a missing value, one that is not text or one that
// does not fit.
int ReadRegistryValue(HKEY root, const char* path, const char* valueName, char* buffer, DWORD size);

int RegisterAsioDriver(const CLSID& classId, const char* libraryName, const char* driverKey,
                       const char* description, const char* threadingModel, const RegistryRoots& roots = {});
int UnregisterAsioDriver(const CLSID& classId, const char* libraryName, const char* driverKey,
                         const RegistryRoots& roots = {});

// Shows a failure text to the user (the library shows a message box).
using FailureNotice = std::function<void(const char* text, const char* caption)>;
void ShowMessageBox(const char* text, const char* caption);

// DllRegisterServer / DllUnregisterServer of one build identity: S_OK, or 0xFFFFFFFF after the
// failure notice "Register COM Server DLL failed ! (%08X)" / "Unregister COM Server DLL failed !
// (%08X)" with the caption "Zarvek ASIO Driver".
HRESULT RegisterServer(const CLSID& classId, const DriverIdentity& identity, const RegistryRoots& roots,
                       const FailureNotice& notice);
HRESULT UnregisterServer(const CLSID& classId, const DriverIdentity& identity, const RegistryRoots& roots,
                         const FailureNotice& notice);

}  // namespace vx418com
