// The built driver library as a host loads it: exports and their ordinals, the class object, the
// creation and reference rules of the driver object, the unload rule, and registration through
// the exports (fixed keys: this test holds a ctest resource lock).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driverclass.h"
#include "exproc/comsrvproto.h"
#include "foundation/handle.h"
#include "iasio.h"
#include "icontrol512.h"
#include "registration.h"
#include "standin_service.h"

using namespace vx418com;

namespace {

typedef HRESULT(STDAPICALLTYPE* NoArgFn)();
typedef HRESULT(STDAPICALLTYPE* GetClassObjectFn)(REFCLSID, REFIID, void**);

std::string DllPath()
{
#ifdef _WIN64
    const char* bin = std::getenv("VX_BIN_X64");
#else
    const char* bin = std::getenv("VX_BIN_X86");
#endif
    return std::string(bin ? bin : ".") + "\\" + GetDriverIdentity().libraryName;
}

// The one owner of a loaded library.
class Library
{
public:
    explicit Library(const std::string& path) : module_(::LoadLibraryA(path.c_str())) {}
    ~Library()
    {
        if (module_)
            ::FreeLibrary(module_);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    HMODULE Get() const { return module_; }
    template <typename F>
    F Export(const char* name) const
    {
        return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module_, name)));
    }

private:
    HMODULE module_;
};

class DllHost : public ::testing::Test
{
protected:
    DllHost() : dll_(DllPath()) {}
    void SetUp() override
    {
        ASSERT_NE(dll_.Get(), nullptr) << DllPath() << " error " << ::GetLastError();
        getClassObject_ = dll_.Export<GetClassObjectFn>("DllGetClassObject");
        canUnloadNow_ = dll_.Export<NoArgFn>("DllCanUnloadNow");
        ASSERT_NE(getClassObject_, nullptr);
        ASSERT_NE(canUnloadNow_, nullptr);
    }
    void TearDown() override { EXPECT_EQ(canUnloadNow_(), S_OK) << "object, factory or lock left behind"; }

    IClassFactory* Factory()
    {
        void* out = nullptr;
        EXPECT_EQ(getClassObject_(GetDriverClsid(), IID_IClassFactory, &out), S_OK);
        return static_cast<IClassFactory*>(out);
    }

    Library dll_;
    GetClassObjectFn getClassObject_ = nullptr;
    NoArgFn canUnloadNow_ = nullptr;
};

TEST_F(DllHost, ExportsHaveTheirOrdinals)
{
    const char* const names[] = {"DllRegisterServer", "DllUnregisterServer", "DllCanUnloadNow", "DllGetClassObject",
                                 "DllMain"};
    for (int ordinal = 1; ordinal <= 5; ++ordinal) {
        SCOPED_TRACE(names[ordinal - 1]);
        FARPROC byName = ::GetProcAddress(dll_.Get(), names[ordinal - 1]);
        EXPECT_NE(byName, nullptr);
        EXPECT_EQ(::GetProcAddress(dll_.Get(), MAKEINTRESOURCEA(ordinal)), byName);
    }
    EXPECT_EQ(::GetProcAddress(dll_.Get(), MAKEINTRESOURCEA(6)), nullptr) << "five exports only";
}

TEST_F(DllHost, ClassObjectRequests)
{
    const GUID otherClass = {0x5A1D0C21, 0x7E57, 0x4A11, {0x90, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};
#ifdef _WIN64
    const GUID& otherBuild = vx418srv::ComSrvProto::ClassIdDriver32;
#else
    const GUID& otherBuild = vx418srv::ComSrvProto::ClassIdDriver64;
#endif
    struct Case
    {
        const char* name;
        const GUID* classId;
        const GUID* iid;
        HRESULT expected;
    };
    const Case cases[] = {
        {"driver class, factory interface", &GetDriverClsid(), &IID_IClassFactory, S_OK},
        {"driver class, IUnknown", &GetDriverClsid(), &IID_IUnknown, S_OK},
        {"other class", &otherClass, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"the other build's class", &otherBuild, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"driver class, driver interface", &GetDriverClsid(), &GetDriverClsid(), E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(getClassObject_(*c.classId, *c.iid, &out), c.expected);
        if (c.expected != S_OK) {
            EXPECT_EQ(out, nullptr);
            continue;
        }
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(canUnloadNow_(), S_FALSE) << "a live class object keeps the library";
        EXPECT_EQ(static_cast<IUnknown*>(out)->Release(), 0u);
    }
    EXPECT_EQ(getClassObject_(GetDriverClsid(), IID_IClassFactory, nullptr), E_POINTER);
}

TEST_F(DllHost, DriverObjectInterfacesAndReferences)
{
    IClassFactory* factory = Factory();
    ASSERT_NE(factory, nullptr);
    IASIO* asio = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, GetDriverClsid(), reinterpret_cast<void**>(&asio)), S_OK);
    ASSERT_NE(asio, nullptr);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(factory->Release(), 0u);

    // Slots reached across the library boundary.
    EXPECT_EQ(asio->getDriverVersion(), 1);
    vx512::IControl512* control = nullptr;
    ASSERT_EQ(asio->QueryInterface(vx512::IID_IControl512, reinterpret_cast<void**>(&control)), S_OK);
    ASSERT_NE(control, nullptr);
    EXPECT_FALSE(control->IsOutputMetersEnabled()) << "meters start switched off";

    IUnknown* fromAsio = nullptr;
    IUnknown* fromControl = nullptr;
    ASSERT_EQ(asio->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&fromAsio)), S_OK);
    ASSERT_EQ(control->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&fromControl)), S_OK);
    EXPECT_EQ(fromAsio, fromControl) << "one identity";
    IASIO* asioAgain = nullptr;
    ASSERT_EQ(control->QueryInterface(GetDriverClsid(), reinterpret_cast<void**>(&asioAgain)), S_OK);
    EXPECT_EQ(asioAgain, asio);
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(asio->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);

    // 1 + control, fromAsio, fromControl, asioAgain.
    EXPECT_EQ(asio->AddRef(), 6u);
    EXPECT_EQ(asioAgain->Release(), 5u);
    EXPECT_EQ(fromControl->Release(), 4u);
    EXPECT_EQ(fromAsio->Release(), 3u);
    EXPECT_EQ(control->Release(), 2u);
    EXPECT_EQ(asio->Release(), 1u);
    EXPECT_EQ(canUnloadNow_(), S_FALSE) << "object alive";
    EXPECT_EQ(asio->Release(), 0u);
    EXPECT_EQ(canUnloadNow_(), S_FALSE) << "server lock held";

    factory = Factory();
    factory->LockServer(FALSE);
    factory->Release();
}

// A host built with another compiler calls through the raw vtables with the conventions it knows:
// stdcall IUnknown slots and thiscall driver slots on i686 (this in ECX, the callee pops its
// arguments). Calls made here the same way must land in the right method with the right stack.
#ifdef _WIN64
#define VX_THISCALL
#else
#define VX_THISCALL __attribute__((thiscall))
#endif

template <typename Fn>
Fn SlotOf(const void* part, int slot)
{
    void* const* vtable = *static_cast<void* const* const*>(part);
    return reinterpret_cast<Fn>(vtable[slot]);
}

TEST_F(DllHost, SlotsCalledAsAForeignHostCallsThem)
{
    typedef ULONG(STDMETHODCALLTYPE * RefFn)(void*);
    typedef long(VX_THISCALL * VersionFn)(void*);
    typedef ASIOError(VX_THISCALL * ClockSourcesFn)(void*, ASIOClockSource*, long*);
    typedef ASIOError(VX_THISCALL * FutureFn)(void*, long, void*);
    typedef bool(VX_THISCALL * MetersFn)(void*);

    IClassFactory* factory = Factory();
    ASSERT_NE(factory, nullptr);
    IASIO* asio = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, GetDriverClsid(), reinterpret_cast<void**>(&asio)), S_OK);
    factory->Release();
    ASSERT_NE(asio, nullptr);

    EXPECT_EQ(SlotOf<RefFn>(asio, 1)(asio), 2u);
    EXPECT_EQ(SlotOf<VersionFn>(asio, 5)(asio), 1);
    ASIOClockSource clocks[2] = {};
    long count = 0;
    EXPECT_EQ(SlotOf<ClockSourcesFn>(asio, 15)(asio, clocks, &count), ASE_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(clocks[0].associatedChannel, -1);
    EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
    EXPECT_STREQ(clocks[0].name, "built-in");
    EXPECT_EQ(SlotOf<FutureFn>(asio, 22)(asio, kAsioCanTimeInfo, nullptr), ASE_SUCCESS);
    EXPECT_EQ(SlotOf<FutureFn>(asio, 22)(asio, kAsioCanTransport, nullptr), ASE_NotPresent);

    vx512::IControl512* control = nullptr;
    ASSERT_EQ(asio->QueryInterface(vx512::IID_IControl512, reinterpret_cast<void**>(&control)), S_OK);
    // The unit control methods sit behind the second vtable, one pointer further on.
    void* controlPart = reinterpret_cast<void**>(control) + 1;
    EXPECT_FALSE(SlotOf<MetersFn>(controlPart, 7)(controlPart));
    EXPECT_FALSE(SlotOf<MetersFn>(controlPart, 10)(controlPart));
    EXPECT_EQ(SlotOf<RefFn>(control, 2)(control), 2u);

    EXPECT_EQ(SlotOf<RefFn>(asio, 2)(asio), 1u);
    EXPECT_EQ(SlotOf<RefFn>(asio, 2)(asio), 0u);
}

TEST_F(DllHost, AggregationIsRefusedForDriverInterfaces)
{
    class Outer : public IUnknown
    {
    public:
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
        {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
        ULONG STDMETHODCALLTYPE Release() override { return 1; }
    } outer;
    IClassFactory* factory = Factory();
    ASSERT_NE(factory, nullptr);
    for (const GUID* iid : {&GetDriverClsid(), &vx512::IID_IControl512}) {
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(factory->CreateInstance(&outer, *iid, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(factory->Release(), 0u);
    EXPECT_EQ(canUnloadNow_(), S_OK) << "nothing was made";
}

int ThreadCount()
{
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    int count = 0;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry))
        count += entry.th32OwnerProcessID == ::GetCurrentProcessId();
    ::CloseHandle(snapshot);
    return count;
}

// Open handles of this process. Wine's GetProcessHandleCount reports 0, so there the handle
// values are probed (they are small multiples of 4, reused as they are freed).
DWORD HandleCount()
{
    DWORD count = 0;
    if (::GetProcessHandleCount(::GetCurrentProcess(), &count) && count != 0)
        return count;
    DWORD flags = 0;
    for (ULONG_PTR h = 4; h < 0x10000; h += 4)
        count += ::GetHandleInformation(reinterpret_cast<HANDLE>(h), &flags) ? 1 : 0;
    return count;
}

// The threads of this process before the library is loaded. The test framework starts a watcher
// thread of its own the first time a thread uses a trace: it is made to exist before counting.
int ThreadBaseline()
{
    SCOPED_TRACE("baseline");
    return ThreadCount();
}

// A driver object made through the library's class object, as a host makes it (null on failure).
IASIO* CreateDriver(const Library& dll)
{
    if (!dll.Get())
        return nullptr;
    void* out = nullptr;
    if (dll.Export<GetClassObjectFn>("DllGetClassObject")(GetDriverClsid(), IID_IClassFactory, &out) != S_OK)
        return nullptr;
    IClassFactory* factory = static_cast<IClassFactory*>(out);
    IASIO* asio = nullptr;
    if (factory->CreateInstance(nullptr, GetDriverClsid(), reinterpret_cast<void**>(&asio)) != S_OK)
        asio = nullptr;
    factory->Release();
    return asio;
}

// A host frees the library as soon as DllCanUnloadNow allows it; no thread may still run its code
// then (the log writer of the library's process environment among them), or the host crashes.
TEST(DllHostUnload, NoThreadOutlivesTheLibrary)
{
    const int baseline = ThreadBaseline();
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        Library dll(DllPath());
        IASIO* asio = CreateDriver(dll);
        ASSERT_NE(asio, nullptr);
        EXPECT_EQ(asio->getDriverVersion(), 1);
        asio->Release();
        EXPECT_EQ(dll.Export<NoArgFn>("DllCanUnloadNow")(), S_OK);
        EXPECT_LE(ThreadCount(), baseline) << "a thread of the library still runs when it may be unloaded";
    }
}

// The log files of the library (its own name, in its folder under the temporary folder).
std::vector<std::string> LibraryLogFiles()
{
    char temp[MAX_PATH] = {};
    ::GetTempPathA(MAX_PATH, temp);
    const std::string dir = std::string(temp) + GetDriverIdentity().libraryName + ".logs\\";
    std::vector<std::string> files;
    WIN32_FIND_DATAA found;
    HANDLE find = ::FindFirstFileA((dir + GetDriverIdentity().libraryName + "~*.log").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return files;
    do
        files.push_back(dir + found.cFileName);
    while (::FindNextFileA(find, &found));
    ::FindClose(find);
    return files;
}

std::string LastLine(const std::string& path)
{
    std::string text;
    os::Handle file(::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    char buffer[4096];
    DWORD got = 0;
    while (file.IsValid() && ::ReadFile(file.Get(), buffer, sizeof buffer, &got, nullptr) && got > 0)
        text.append(buffer, got);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    const size_t start = text.rfind('\n');
    return start == std::string::npos ? text : text.substr(start + 1);
}

// Most hosts release their last reference and unload the library at once, without asking
// DllCanUnloadNow (rescanning or switching drivers, or COM's own uninitialisation). By then no
// thread of the library may run any more, and its log must be closed with its END banner.
TEST(DllHostUnload, UnloadRightAfterTheLastRelease)
{
    for (bool withService : {false, true}) {
        SCOPED_TRACE(withService ? "with a service" : "without a service");
        // The library uses the service's fixed names (the test holds the lock of tests that use them).
        std::unique_ptr<standin::Service> service;
        if (withService) {
            service.reset(new standin::Service(ServiceObjectNames::Defaults(), standin::Settings{}));
            ASSERT_TRUE(service->created);
        }
        const std::vector<std::string> before = LibraryLogFiles();
        const int baseline = ThreadBaseline();
        DWORD handlesBefore = 0, handlesAfter = 0;
        for (int cycle = 0; cycle < 20; ++cycle) {
            SCOPED_TRACE(cycle);
            HMODULE module = ::LoadLibraryA(DllPath().c_str());
            ASSERT_NE(module, nullptr);
            auto getClassObject = reinterpret_cast<GetClassObjectFn>(
                reinterpret_cast<void*>(::GetProcAddress(module, "DllGetClassObject")));
            void* out = nullptr;
            ASSERT_EQ(getClassObject(GetDriverClsid(), IID_IClassFactory, &out), S_OK);
            IClassFactory* factory = static_cast<IClassFactory*>(out);
            IASIO* asio = nullptr;
            ASSERT_EQ(factory->CreateInstance(nullptr, GetDriverClsid(), reinterpret_cast<void**>(&asio)), S_OK);
            if (withService) {
                // A loaded machine may need longer than the constructor's wait: the host asks again.
                EXPECT_TRUE(standin::WaitUntil([&] { return asio->init(nullptr) == ASIOTrue; }, 10000, 10));
            } else {
                EXPECT_EQ(asio->init(nullptr), ASIOFalse);
            }
            EXPECT_EQ(asio->Release(), 0u);
            EXPECT_EQ(factory->Release(), 0u);
            ::FreeLibrary(module);
            EXPECT_LE(ThreadCount(), baseline) << "a thread of the library outlives its last release";
            // Counted from the end of the first cycle: what the process sets up once for any
            // library (the thread pool, the loader's own objects) is not the library's.
            (cycle == 0 ? handlesBefore : handlesAfter) = HandleCount();
        }
        std::printf("[ measure  ] handles after 1 and 20 load/create/release/free cycles: %lu -> %lu\n",
                    static_cast<unsigned long>(handlesBefore), static_cast<unsigned long>(handlesAfter));
        EXPECT_LT(handlesAfter, handlesBefore + 10) << "handles left behind by each cycle";
        // A thread left behind would have run into the unmapped library by now (its log writer
        // wakes every second).
        ::Sleep(1500);
        std::vector<std::string> made;
        for (const std::string& f : LibraryLogFiles())
            if (std::find(before.begin(), before.end(), f) == before.end())
                made.push_back(f);
        EXPECT_GE(made.size(), 20u) << "one log file per load";
        for (const std::string& f : made) {
            EXPECT_NE(LastLine(f).find("<<< END LOG >>>"), std::string::npos) << f << " has no closing banner";
            ::DeleteFileA(f.c_str());
        }
    }
}

// A host that releases the driver from inside its buffer switch and unloads the library as soon
// as that release has returned, while the driver's threads are still on their way out.
namespace releasing_host {

std::atomic<IASIO*> driver{nullptr};
std::atomic<bool> released{false};

void BufferSwitch(long, ASIOBool)
{
    IASIO* d = driver.exchange(nullptr);
    if (d) {
        d->Release();
        released = true;
    }
}

long Message(long, long, void*, double*)
{
    return 0;
}

}  // namespace releasing_host

TEST(DllHostUnload, UnloadRightAfterAReleaseInsideTheBufferSwitch)
{
    standin::Settings settings;
    settings.sampleRate = 50000;  // halves of 20 ms: the driver takes no more switches than that
    standin::Service service(ServiceObjectNames::Defaults(), settings);
    ASSERT_TRUE(service.created);
    const int baseline = ThreadBaseline();
    HMODULE module = ::LoadLibraryA(DllPath().c_str());
    ASSERT_NE(module, nullptr);
    auto getClassObject =
        reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(::GetProcAddress(module, "DllGetClassObject")));
    void* out = nullptr;
    ASSERT_EQ(getClassObject(GetDriverClsid(), IID_IClassFactory, &out), S_OK);
    IClassFactory* factory = static_cast<IClassFactory*>(out);
    IASIO* asio = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, GetDriverClsid(), reinterpret_cast<void**>(&asio)), S_OK);
    EXPECT_EQ(factory->Release(), 0u);
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    ASIOBufferInfo infos[1] = {{ASIOFalse, 0, {nullptr, nullptr}}};
    ASIOCallbacks callbacks{&releasing_host::BufferSwitch, nullptr, &releasing_host::Message, nullptr};
    ASSERT_EQ(asio->createBuffers(infos, 1, long(settings.half), &callbacks), ASE_OK);
    releasing_host::released = false;
    releasing_host::driver = asio;
    ASSERT_EQ(asio->start(), ASE_OK);
    for (int n = 0; n < 100 && !releasing_host::released; ++n) {
        service.Switch();
        ::Sleep(20);
    }
    ASSERT_TRUE(releasing_host::released) << "no buffer switch reached the host";
    ::FreeLibrary(module);
    // The driver's threads end after the host's unload; the library stays mapped until they have.
    EXPECT_TRUE(standin::WaitUntil([&] { return ThreadCount() <= baseline; }, 10000)) << "threads left behind";
    ::Sleep(1500);  // a thread still in the unmapped library would have crashed the process by now
    EXPECT_EQ(::GetModuleHandleA(GetDriverIdentity().libraryName), nullptr) << "the library was unloaded";
}

// A host that streams a while from each driver it makes (device changes, new buffer settings).
namespace streaming_host {

std::atomic<int> periods{0};

void BufferSwitch(long, ASIOBool)
{
    ++periods;
}

long Message(long, long, void*, double*)
{
    return 0;
}

}  // namespace streaming_host

// Streaming makes the driver's threads meet on its locks, which may then need kernel objects of
// their own: every one goes with the driver object, however many times a host streams.
TEST(DllHostUnload, HandlesStayFlatOverStreamCycles)
{
    standin::Settings settings;
    settings.sampleRate = 50000;  // halves of 20 ms
    standin::Service service(ServiceObjectNames::Defaults(), settings);
    ASSERT_TRUE(service.created);
    std::atomic<bool> stop{false};
    std::thread clock([&] {
        while (!stop) {
            service.TrySwitch(100);
            ::Sleep(20);
        }
    });
    const int kCycles = 60;
    for (bool unload : {true, false}) {
        SCOPED_TRACE(unload ? "load, create, stream, release, free" : "create, stream, release");
        std::unique_ptr<Library> kept(unload ? nullptr : new Library(DllPath()));
        DWORD first = 0, last = 0;
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            SCOPED_TRACE(cycle);
            Library dll(DllPath());
            IASIO* asio = CreateDriver(dll);
            ASSERT_NE(asio, nullptr);
            EXPECT_TRUE(standin::WaitUntil([&] { return asio->init(nullptr) == ASIOTrue; }, 10000, 10));
            ASIOBufferInfo infos[2] = {{ASIOTrue, 0, {nullptr, nullptr}}, {ASIOFalse, 0, {nullptr, nullptr}}};
            ASIOCallbacks callbacks{&streaming_host::BufferSwitch, nullptr, &streaming_host::Message, nullptr};
            ASSERT_EQ(asio->createBuffers(infos, 2, long(settings.half), &callbacks), ASE_OK);
            streaming_host::periods = 0;
            ASSERT_EQ(asio->start(), ASE_OK);
            EXPECT_TRUE(standin::WaitUntil([&] { return streaming_host::periods >= 3; }, 10000)) << "no periods";
            EXPECT_EQ(asio->stop(), ASE_OK);
            EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
            EXPECT_EQ(asio->Release(), 0u);
            // Counted from the end of the first cycle: what the process sets up once is not the driver's.
            (cycle == 0 ? first : last) = HandleCount();
        }
        std::printf("[ measure  ] handles after 1 and %d stream cycles (%s): %lu -> %lu\n", kCycles,
                    unload ? "library loaded each time" : "library kept loaded", static_cast<unsigned long>(first),
                    static_cast<unsigned long>(last));
        EXPECT_LE(last, first + 4) << "handles left behind by streaming";
    }
    stop = true;
    clock.join();
}

std::string Value(HKEY root, const std::string& path, const char* name)
{
    char buffer[400];
    return ReadRegistryValue(root, path.c_str(), name, buffer, sizeof buffer) == 0 ? buffer : "<none>";
}

std::string ClassText()
{
    LPOLESTR wide = nullptr;
    ::StringFromCLSID(GetDriverClsid(), &wide);
    std::string text;
    for (const wchar_t* p = wide; p && *p; ++p)
        text += char(*p);
    ::CoTaskMemFree(wide);
    return text;
}

TEST_F(DllHost, RegisterAndUnregisterThroughTheExports)
{
    const DriverIdentity& identity = GetDriverIdentity();
    const std::string classEntry = "CLSID\\" + ClassText();
    const std::string driverKey = std::string("SOFTWARE\\ASIO\\") + identity.driverKey;
    char path[MAX_PATH] = {};
    DWORD length = ::GetModuleFileNameA(dll_.Get(), path, MAX_PATH);
    std::string lowered(path, length);
    ::CharLowerA(&lowered[0]);

    ASSERT_EQ(dll_.Export<NoArgFn>("DllRegisterServer")(), S_OK);
    EXPECT_EQ(Value(HKEY_CLASSES_ROOT, classEntry, nullptr), identity.description);
    EXPECT_EQ(Value(HKEY_CLASSES_ROOT, classEntry + "\\InprocServer32", nullptr), lowered);
    EXPECT_EQ(Value(HKEY_CLASSES_ROOT, classEntry + "\\InprocServer32", "ThreadingModel"), "Apartment");
    EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, driverKey, "CLSID"), ClassText());
    EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, driverKey, "Description"), identity.description);

    ASSERT_EQ(dll_.Export<NoArgFn>("DllUnregisterServer")(), S_OK);
    EXPECT_EQ(RegistryKeyExists(HKEY_CLASSES_ROOT, classEntry.c_str()), 0);
    EXPECT_EQ(RegistryKeyExists(HKEY_LOCAL_MACHINE, driverKey.c_str()), 0);
}

// Exit code of one run of the system's registration tool on the library; -1 when it did not run
// or did not end within the hang guard.
long RunRegsvr32(const std::string& options)
{
    std::string command = "regsvr32.exe " + options + " \"" + DllPath() + "\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (!::CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return -1;
    os::Handle process(info.hProcess), thread(info.hThread);
    DWORD code = 0;
    if (::WaitForSingleObject(process.Get(), 60000) != WAIT_OBJECT_0 || !::GetExitCodeProcess(process.Get(), &code))
        return -1;
    return long(code);
}

TEST_F(DllHost, RegisterAndUnregisterWithTheSystemTool)
{
    const std::string classEntry = "CLSID\\" + ClassText();
    const std::string driverKey = std::string("SOFTWARE\\ASIO\\") + GetDriverIdentity().driverKey;
    ASSERT_EQ(RunRegsvr32("/s"), 0);
    EXPECT_EQ(RegistryKeyExists(HKEY_CLASSES_ROOT, (classEntry + "\\InprocServer32").c_str()), 1);
    EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, driverKey, "CLSID"), ClassText());
    ASSERT_EQ(RunRegsvr32("/u /s"), 0);
    EXPECT_EQ(RegistryKeyExists(HKEY_CLASSES_ROOT, classEntry.c_str()), 0);
    EXPECT_EQ(RegistryKeyExists(HKEY_LOCAL_MACHINE, driverKey.c_str()), 0);
}

// A copy under another file name cannot find its module by the driver's file name: registration
// fails with the message box (which returns at once without a display) and writes nothing.
TEST(DllHostRenamed, RegistrationFailsWithoutWriting)
{
    char temp[MAX_PATH] = {};
    ::GetTempPathA(MAX_PATH, temp);
    const std::string copy =
        std::string(temp) + "vxasiodr-renamed-" + std::to_string(::GetCurrentProcessId()) + ".dll";
    ASSERT_TRUE(::CopyFileA(DllPath().c_str(), copy.c_str(), FALSE)) << ::GetLastError();
    {
        Library renamed(copy);
        ASSERT_NE(renamed.Get(), nullptr);
        ASSERT_EQ(::GetModuleHandleA(GetDriverIdentity().libraryName), nullptr) << "original still loaded";
        HRESULT results[2] = {S_OK, S_OK};
        HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::thread caller([&] {
            results[0] = renamed.Export<NoArgFn>("DllRegisterServer")();
            results[1] = renamed.Export<NoArgFn>("DllUnregisterServer")();
            ::SetEvent(done);
        });
        // Hang guard only: a message box that waits for a user would stop the test here.
        bool finished = ::WaitForSingleObject(done, 60000) == WAIT_OBJECT_0;
        ::CloseHandle(done);
        if (!finished) {
            caller.detach();
            FAIL() << "registration failure notice blocked";
        }
        caller.join();
        EXPECT_EQ(static_cast<unsigned long>(results[0]), 0xFFFFFFFFul);
        EXPECT_EQ(static_cast<unsigned long>(results[1]), 0xFFFFFFFFul);
        EXPECT_EQ(RegistryKeyExists(HKEY_CLASSES_ROOT, ("CLSID\\" + ClassText()).c_str()), 0);
    }
    ::DeleteFileA(copy.c_str());
}

}  // namespace
