#pragma once
// The small COM server frame of the driver library: object counting for DllCanUnloadNow, a
// reference-counted base whose IUnknown may be delegated to an aggregating outer object, the class
// factory, and the class template table that DllGetClassObject searches.
//
// How a COM class is built on it (the driver object does exactly this):
//
//     class Driver : public IASIO, public vx512::IControl512, public CUnknown
//     {
//     public:
//         VX_DECLARE_IUNKNOWN  // IASIO's and IControl512's IUnknown slots forward to GetOwner()
//         HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;
//         static CUnknown* CreateInstance(IUnknown* outer, HRESULT* result);
//     };
//
// NonDelegatingQueryInterface hands out each part through CUnknown::GetInterface and passes
// every other id to CUnknown::NonDelegatingQueryInterface.
#include <atomic>

#include "foundation/win.h"

// The inner IUnknown of an object: same three stdcall slots as IUnknown, so an aggregating outer
// object holds it as an IUnknown.
class INonDelegatingUnknown
{
public:
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;

protected:
    ~INonDelegatingUnknown() = default;
};

// Counts every live object of the module (driver objects and class factories), so that the module
// is not unloaded under any of them.
class CBaseObject
{
public:
    CBaseObject();
    ~CBaseObject();
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;

    static LONG ObjectCount();
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject
{
public:
    // The name is not kept. result is left as the caller preset it (the frame cannot fail here).
    CUnknown(const wchar_t* name, IUnknown* outer, HRESULT* result);
    virtual ~CUnknown();

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

    // The IUnknown that every part of the object forwards to: the outer object when aggregated,
    // else this object's own inner IUnknown.
    IUnknown* GetOwner() const { return owner_; }

    // Hands out one interface part: out := part and one AddRef through it.
    static HRESULT GetInterface(IUnknown* part, void** out);

protected:
    // Ends the object once its last reference is gone; plain deletion unless the object must end
    // elsewhere (see DeleteOnNewThread).
    virtual void Destroy();

private:
    IUnknown* const owner_;
    std::atomic<LONG> refs_{0};
};

// The IUnknown slots of each interface part of a CUnknown-derived class, forwarded to the owner.
#define VX_DECLARE_IUNKNOWN                                                                      \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override                    \
    {                                                                                            \
        return GetOwner()->QueryInterface(iid, out);                                             \
    }                                                                                            \
    ULONG STDMETHODCALLTYPE AddRef() override { return GetOwner()->AddRef(); }                   \
    ULONG STDMETHODCALLTYPE Release() override { return GetOwner()->Release(); }

// Makes one object; null when it cannot be made. A failure result written to *result makes the
// factory delete the object again.
typedef CUnknown* (*CreateFunction)(IUnknown* outer, HRESULT* result);

struct CFactoryTemplate
{
    const wchar_t* name;
    const CLSID* classId;
    CreateFunction create;
};

class CClassFactory final : public IClassFactory, public CBaseObject
{
public:
    explicit CClassFactory(const CFactoryTemplate* entry);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

    static LONG LockCount();

private:
    ~CClassFactory() = default;

    const CFactoryTemplate* const entry_;
    std::atomic<LONG> refs_{0};
};

// Deletes the object on a thread of its own, for a last release made on a thread that the object
// itself must wait for while it ends. The thread keeps the module loaded until it has left it,
// however early the host unloads the library. False when no thread can be made.
bool DeleteOnNewThread(CUnknown* object);

// Called on the thread that ends the module's last object or factory, when no server lock is held
// (DllCanUnloadNow would then allow unloading): a host may unload the library right after that release,
// so the library ends there whatever of its own still runs. Set once by the library.
void SetModuleIdleHandler(void (*handler)());

// DllGetClassObject on a given table (the library passes its own, tests their own).
HRESULT GetClassObjectFrom(const CFactoryTemplate* table, int count, REFCLSID classId, REFIID iid, void** out);
// DllCanUnloadNow: S_FALSE while a server lock is held or any object (factory included) lives.
HRESULT CanUnloadNow();

// The module of the driver library, cached at the first class-object request (null before).
HMODULE CachedModuleHandle();
void CacheModuleHandle();
