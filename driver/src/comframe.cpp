#include "comframe.h"

#include <new>

#include "foundation/handle.h"
#include "foundation/module.h"

namespace {

std::atomic<LONG> liveObjects{0};
std::atomic<LONG> serverLocks{0};
std::atomic<HMODULE> moduleHandle{nullptr};
std::atomic<void (*)()> idleHandler{nullptr};

void NotifyIfIdle()
{
    void (*handler)() = idleHandler.load();
    // An unlock always comes through a live factory: only the end of an object can make the module idle.
    if (handler && liveObjects.load() == 0 && serverLocks.load() == 0) {
        try {
            handler();
        } catch (...) {
            // Reached from a host's Release: nothing may be thrown into it.
        }
    }
}

struct Deletion
{
    CUnknown* object;
    HMODULE module;  // held for the thread, null inside a program
};

DWORD WINAPI DeleteThenLeave(void* argument)
{
    const Deletion deletion = *static_cast<Deletion*>(argument);
    delete static_cast<Deletion*>(argument);
    try {
        delete deletion.object;
    } catch (...) {
    }
    // Returning would run this module's code after the host may have unloaded it.
    if (deletion.module)
        ::FreeLibraryAndExitThread(deletion.module, 0);
    return 0;
}

bool IsFactoryIid(REFIID iid)
{
    return IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory);
}

}  // namespace

CBaseObject::CBaseObject()
{
    ++liveObjects;
}

CBaseObject::~CBaseObject()
{
    if (--liveObjects == 0)
        NotifyIfIdle();
}

LONG CBaseObject::ObjectCount()
{
    return liveObjects.load();
}

CUnknown::CUnknown(const wchar_t* /*name*/, IUnknown* outer, HRESULT* /*result*/)
    : owner_(outer ? outer : reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(this)))
{
}

CUnknown::~CUnknown() = default;

HRESULT STDMETHODCALLTYPE CUnknown::NonDelegatingQueryInterface(REFIID iid, void** out)
{
    if (!out)
        return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown))
        return GetInterface(reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(this)), out);
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingAddRef()
{
    LONG count = ++refs_;
    return count > 1 ? ULONG(count) : 1;
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingRelease()
{
    LONG count = --refs_;
    if (count == 0) {
        // A QueryInterface or AddRef made by the destructor must not start a second deletion.
        refs_ = 1;
        Destroy();
        return 0;
    }
    return count > 1 ? ULONG(count) : 1;
}

void CUnknown::Destroy()
{
    delete this;
}

HRESULT CUnknown::GetInterface(IUnknown* part, void** out)
{
    if (!out)
        return E_POINTER;
    *out = part;
    part->AddRef();
    return S_OK;
}

CClassFactory::CClassFactory(const CFactoryTemplate* entry) : entry_(entry) {}

HRESULT STDMETHODCALLTYPE CClassFactory::QueryInterface(REFIID iid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (!IsFactoryIid(iid))
        return E_NOINTERFACE;
    *out = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
}

ULONG STDMETHODCALLTYPE CClassFactory::AddRef()
{
    return ULONG(++refs_);
}

ULONG STDMETHODCALLTYPE CClassFactory::Release()
{
    LONG count = --refs_;
    if (count == 0) {
        delete this;
        return 0;
    }
    return ULONG(count);
}

HRESULT STDMETHODCALLTYPE CClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (outer && !IsEqualIID(iid, IID_IUnknown))
        return E_NOINTERFACE;
    HRESULT result = S_OK;
    CUnknown* object = nullptr;
    try {
        object = entry_->create(outer, &result);
    } catch (...) {
        // The host is foreign code: nothing may be thrown into it.
        object = nullptr;
    }
    if (!object)
        return E_OUTOFMEMORY;
    if (FAILED(result)) {
        delete object;
        return result;
    }
    object->NonDelegatingAddRef();
    result = object->NonDelegatingQueryInterface(iid, out);
    object->NonDelegatingRelease();
    return result;
}

HRESULT STDMETHODCALLTYPE CClassFactory::LockServer(BOOL lock)
{
    if (lock) {
        ++serverLocks;
        return S_OK;
    }
    // An unlock without a lock must not drive the count below zero, where the next lock would
    // leave it at zero and the module unloadable while a host counts on it staying.
    LONG count = serverLocks.load();
    while (count > 0 && !serverLocks.compare_exchange_weak(count, count - 1)) {
    }
    return S_OK;
}

LONG CClassFactory::LockCount()
{
    return serverLocks.load();
}

HRESULT GetClassObjectFrom(const CFactoryTemplate* table, int count, REFCLSID classId, REFIID iid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (!IsFactoryIid(iid))
        return E_NOINTERFACE;
    const CFactoryTemplate* entry = nullptr;
    for (int i = 0; table && i < count && !entry; ++i)
        if (IsEqualCLSID(classId, *table[i].classId))
            entry = &table[i];
    if (!entry)
        return CLASS_E_CLASSNOTAVAILABLE;
    CClassFactory* factory = new (std::nothrow) CClassFactory(entry);
    if (!factory)
        return E_OUTOFMEMORY;
    CacheModuleHandle();
    factory->AddRef();
    *out = static_cast<IClassFactory*>(factory);
    return S_OK;
}

HRESULT CanUnloadNow()
{
    return serverLocks.load() > 0 || liveObjects.load() > 0 ? S_FALSE : S_OK;
}

HMODULE CachedModuleHandle()
{
    return moduleHandle.load();
}

void CacheModuleHandle()
{
    if (!moduleHandle.load())
        moduleHandle = GetModuleBase();
}

bool DeleteOnNewThread(CUnknown* object)
{
    os::ModuleReference module(reinterpret_cast<const void*>(&DeleteThenLeave));
    if (module.Get() == ::GetModuleHandleW(nullptr))
        module.Reset();  // linked into a program, which stays loaded anyway
    Deletion* deletion = new (std::nothrow) Deletion{object, module.Get()};
    os::Handle thread(deletion ? ::CreateThread(nullptr, 0, &DeleteThenLeave, deletion, 0, nullptr) : nullptr);
    if (thread.IsValid()) {
        module.Release();  // the thread frees it on its way out
        return true;
    }
    delete deletion;
    return false;
}

void SetModuleIdleHandler(void (*handler)())
{
    idleHandler = handler;
}
