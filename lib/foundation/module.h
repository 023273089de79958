#pragma once
#include <string>

#include "foundation/win.h"

// The module (program or library) whose memory holds address; null address: the module that
// holds this code, so that a library names itself rather than its host program. Null when the
// memory query fails.
HMODULE GetModuleBase(const void* address = nullptr);

// The file name of a module (default: the one holding this code). keepDir keeps the folder (and
// normalises the path), keepExt the extension: (false, true) gives "service.exe", (false, false)
// "service". Empty when the system cannot name the module.
std::wstring GetModuleName(bool keepDir, bool keepExt, HMODULE module = nullptr);

namespace os {

// The single owner of one counted reference to a loaded module: while it is held, the module stays
// mapped even after the last FreeLibrary of whoever loaded it, so that code of the module running
// on another thread can finish. Empty when the address lies in no module or the reference cannot
// be taken.
class ModuleReference
{
public:
    ModuleReference() = default;
    // Takes a reference to the module whose memory holds address.
    explicit ModuleReference(const void* address);
    ~ModuleReference() { Reset(); }

    ModuleReference(const ModuleReference&) = delete;
    ModuleReference& operator=(const ModuleReference&) = delete;

    HMODULE Get() const { return module_; }

    // Hands the reference over to a call that frees it later (FreeLibraryAndExitThread,
    // FreeLibraryWhenCallbackReturns); this owner is empty afterwards.
    HMODULE Release();
    // Frees the reference now.
    void Reset();

private:
    HMODULE module_ = nullptr;
};

}  // namespace os
