/*
 * Finds the module that holds an address, builds a module's file name from its full path, and
 * keeps one counted reference to a module. GetModuleName falls back on GetModuleBase for a null
 * module, reads the path with a growing buffer, then trims the folder and extension as asked.
 */
#include "foundation/module.h"

#include "foundation/paths.h"

HMODULE GetModuleBase(const void* address)
{
    if (!address)
        address = reinterpret_cast<const void*>(&GetModuleBase);
    MEMORY_BASIC_INFORMATION info;
    if (::VirtualQueryEx(::GetCurrentProcess(), address, &info, sizeof(info)) != sizeof(info))
        return nullptr;
    // The allocation base of an image mapping is the module's handle.
    return static_cast<HMODULE>(info.AllocationBase);
}

std::wstring GetModuleName(bool keepDir, bool keepExt, HMODULE module)
{
    if (!module)
        module = GetModuleBase(nullptr);
    if (!module)
        return std::wstring();

    // Long paths exist; grow the buffer until the name fits instead of cutting it at MAX_PATH.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(module, &path[0], static_cast<DWORD>(path.size()));
        if (n == 0)
            return std::wstring();
        // A cut name comes back as exactly the buffer size, so the buffer doubles: a 300-character
        // path gives 260, then 300 in a 520 buffer, which is kept. From 32768 characters on, the
        // result is kept as it is.
        if (n < path.size() || path.size() >= 32768) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }

    // Only a dot in the file name itself starts the extension, not one in a folder name.
    const size_t slash = path.rfind(L'\\');
    const size_t fileStart = slash == std::wstring::npos ? 0 : slash + 1;
    const size_t start = keepDir ? 0 : fileStart;
    size_t end = path.size();
    if (!keepExt) {
        const size_t dot = path.rfind(L'.');
        // C:\a.b\svc stays whole, since its only dot comes before fileStart.
        if (dot != std::wstring::npos && dot >= fileStart)
            end = dot;
    }
    std::wstring name = path.substr(start, end - start);
    if (keepDir)
        fs::NormalizePath(name);
    return name;
}

namespace os {

ModuleReference::ModuleReference(const void* address)
{
    HMODULE module = nullptr;
    // Without the unchanged-refcount flag, this call adds a reference, which Reset gives back with
    // FreeLibrary.
    if (address && ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(address), &module))
        module_ = module;
}

HMODULE ModuleReference::Release()
{
    HMODULE module = module_;
    module_ = nullptr;
    return module;
}

void ModuleReference::Reset()
{
    if (module_) {
        ::FreeLibrary(module_);
        module_ = nullptr;
    }
}

}  // namespace os
