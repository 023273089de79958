// The driver as the test hosts load it: straight from its library (no registration needed), the
// way a host does after finding it in the registry. One owner holds the library and the driver
// object, and gives both back in one place, whichever way the host ends.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/win.h"
#include "iasio.h"

namespace vxhost {

#ifdef _WIN64
inline const CLSID kDriverClsid = {0x866C4E79, 0xC0A3, 0x4D9B, {0xB6, 0xE1, 0x7B, 0x0F, 0x8F, 0x13, 0x0C, 0x4F}};
inline const wchar_t kDefaultLibrary[] = L"vxasiodr64.dll";
#else
inline const CLSID kDriverClsid = {0x866C4E79, 0xC0A3, 0x4F07, {0x92, 0x26, 0x6A, 0xCE, 0x22, 0x20, 0x5E, 0x04}};
inline const wchar_t kDefaultLibrary[] = L"vxasiodr32.dll";
#endif

// The library given, or this architecture's driver beside the program.
inline std::wstring LibraryOrDefault(const wchar_t* given)
{
    if (given && *given)
        return given;
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::wstring path = self;
    return path.substr(0, path.find_last_of(L'\\') + 1) + kDefaultLibrary;
}

class HostDriver
{
public:
    HostDriver() = default;
    HostDriver(const HostDriver&) = delete;
    HostDriver& operator=(const HostDriver&) = delete;
    ~HostDriver()
    {
        if (asio_)
            asio_->Release();
        if (module_)
            ::FreeLibrary(module_);
    }

    // false, with the cause on stderr, when the library or its driver object is not there.
    bool Load(const std::wstring& library)
    {
        module_ = ::LoadLibraryW(library.c_str());
        if (!module_) {
            std::fprintf(stderr, "cannot load %ls (error %lu)\n", library.c_str(), ::GetLastError());
            return false;
        }
        using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
        auto getClassObject =
            reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(::GetProcAddress(module_, "DllGetClassObject")));
        IClassFactory* factory = nullptr;
        if (getClassObject && SUCCEEDED(getClassObject(kDriverClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)))) {
            if (FAILED(factory->CreateInstance(nullptr, kDriverClsid, reinterpret_cast<void**>(&asio_))))
                asio_ = nullptr;
            factory->Release();
        }
        if (!asio_)
            std::fprintf(stderr, "the library offers no driver object\n");
        return asio_ != nullptr;
    }

    IASIO* operator->() const { return asio_; }
    IASIO* get() const { return asio_; }

private:
    HMODULE module_ = nullptr;
    IASIO* asio_ = nullptr;
};

// One buffer for every channel: the inputs first, then the outputs.
inline std::vector<ASIOBufferInfo> EveryChannel(long inputs, long outputs)
{
    std::vector<ASIOBufferInfo> buffers;
    for (long c = 0; c < inputs + outputs; ++c) {
        ASIOBufferInfo info = {};
        info.isInput = c < inputs ? ASIOTrue : ASIOFalse;
        info.channelNum = c < inputs ? c : c - inputs;
        buffers.push_back(info);
    }
    return buffers;
}

}  // namespace vxhost
