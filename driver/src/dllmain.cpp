// The five exports of the driver library (fixed ordinals through vxasiodr.def). Kept out of the
// static library that tests link, so a test program has no DllMain of its own.
#include "comframe.h"
#include "driverclass.h"
#include "foundation/debuglog.h"
#include "foundation/environment.h"
#include "registration.h"

using namespace vx418com;

namespace {

// The callers are foreign code (hosts, regsvr32): an exception must not leave the library.
template <typename F>
HRESULT Guarded(F body)
{
    try {
        return body();
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// The process environment of this library (made by the first driver object) keeps its log writer
// thread running in the library's code after the last object has gone. It is ended when nothing
// but its first acquirer's lasting reference is left, so no holder loses it.
bool EndIdleEnvironment()
{
    if (environment_detail::guard.count.load() == 1)
        EnvironmentRef::Release();
    return environment_detail::guard.count.load() == 0 && CDebugLog::CleanupsInFlight() == 0;
}

// Most hosts unload the library right after their last release without asking DllCanUnloadNow:
// the environment (and with it the log's writer thread, after its END banner) ends at that
// release, on the host's thread and outside the loader lock. The next object makes a fresh one.
void OnModuleIdle()
{
    EndIdleEnvironment();
}

}  // namespace

extern "C" {

// The thread-end routine of the thread library linked into this file. That library gives a thread
// it did not start (a host's) a record holding a thread handle and an event the first time the
// thread needs one (on x86 already while this file loads: the unwind tables are registered under
// a once-only lock), and frees it only when the thread ends. Weak: with another thread library
// there is nothing to free.
extern const PIMAGE_TLS_CALLBACK __xl_f __attribute__((weak));

HRESULT STDAPICALLTYPE DllRegisterServer()
{
    return Guarded(
        [] { return RegisterServer(GetDriverClsid(), GetDriverIdentity(), RegistryRoots{}, &ShowMessageBox); });
}

HRESULT STDAPICALLTYPE DllUnregisterServer()
{
    return Guarded(
        [] { return UnregisterServer(GetDriverClsid(), GetDriverIdentity(), RegistryRoots{}, &ShowMessageBox); });
}

HRESULT STDAPICALLTYPE DllCanUnloadNow()
{
    return Guarded([] { return CanUnloadNow() == S_OK && EndIdleEnvironment() ? S_OK : S_FALSE; });
}

HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID classId, REFIID iid, void** out)
{
    return GetClassObjectFrom(g_Templates, g_cTemplates, classId, iid, out);
}

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH) {
        ::DisableThreadLibraryCalls(module);
        SetModuleIdleHandler(&OnModuleIdle);
    }
    // A host that loads and frees the library on a thread that lives on would keep that thread's
    // record of each load: it is freed with the code it belongs to. (At process exit nothing is.)
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr && &__xl_f != nullptr && __xl_f != nullptr)
        __xl_f(module, DLL_THREAD_DETACH, nullptr);
    return TRUE;
}

}  // extern "C"
