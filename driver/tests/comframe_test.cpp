// The COM frame on a class table of its own: class objects, the factory's creation rules,
// reference counting, aggregation and the module's unload rule.
#include <gtest/gtest.h>

#include <new>

#include "comframe.h"

namespace {

// Five ids that differ only in their first field, so each compares unequal to the others; IidOther
// is in no table entry and no QueryInterface answers it, so it serves as the id nothing offers.
const GUID ClassA = {0x5A1D0C01, 0x7E57, 0x4A11, {0x90, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};
const GUID ClassB = {0x5A1D0C02, 0x7E57, 0x4A11, {0x90, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};
const GUID ClassC = {0x5A1D0C05, 0x7E57, 0x4A11, {0x90, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};
const GUID IidPart = {0x5A1D0C03, 0x7E57, 0x4A11, {0x90, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};
const GUID IidOther = {0x5A1D0C04, 0x7E57, 0x4A11, {0x90, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};

// The test's own interface, reached through IidPart; Value returning a fixed number proves a call
// lands on the real object.
class IPart : public IUnknown
{
public:
    virtual int STDMETHODCALLTYPE Value() = 0;
};

// One global instance, reset in SetUp and again for each case that creates objects; created and
// destroyed show whether a factory call constructed an object and whether it was deleted before
// returning.
struct Counters
{
    int created = 0;
    int destroyed = 0;
    HRESULT constructorResult = S_OK;  // written to the constructor's result when a failure
    bool touchInDestructor = false;    // take and drop a reference while being destroyed
};
Counters counters;

// IPart comes first among the bases, and CUnknown receives the outer object and the result pointer
// through which construction reports failure.
class TestObject : public IPart, public CUnknown
{
public:
    TestObject(IUnknown* outer, HRESULT* result) : CUnknown(L"TEST", outer, result)
    {
        ++counters.created;
        // The result is overwritten only for a failure, so the normal case keeps whatever the
        // CUnknown constructor stored; with E_FAIL the factory is expected to delete the object
        // and return E_FAIL.
        if (FAILED(counters.constructorResult))
            *result = counters.constructorResult;
    }
    ~TestObject() override
    {
        // The reference is taken and dropped while the object is already being destroyed; the test
        // expects the destructor to run exactly once, so this drop must not start a second delete.
        if (counters.touchInDestructor) {
            NonDelegatingAddRef();
            NonDelegatingRelease();
        }
        ++counters.destroyed;
    }

    VX_DECLARE_IUNKNOWN

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** out) override
    {
        // Only IidPart is answered here; every other id falls to CUnknown, which the tests show
        // answering IID_IUnknown and giving E_NOINTERFACE with a null out pointer for the rest.
        if (IsEqualIID(iid, IidPart))
            return GetInterface(static_cast<IPart*>(this), out);
        return CUnknown::NonDelegatingQueryInterface(iid, out);
    }
    int STDMETHODCALLTYPE Value() override { return 42; }

    // Three create functions for the table entries: A builds a real object, B returns no object
    // and C throws bad_alloc; the tests expect the factory to turn both B and C into E_OUTOFMEMORY
    // without the exception escaping.
    static CUnknown* Create(IUnknown* outer, HRESULT* result) { return new TestObject(outer, result); }
    static CUnknown* CreateNothing(IUnknown*, HRESULT*) { return nullptr; }
    static CUnknown* CreateThrowing(IUnknown*, HRESULT*) { throw std::bad_alloc(); }
};

// An aggregating object that only counts what its inner object delegates to it.
class Outer : public IUnknown
{
public:
    // Refuses every interface but counts the calls, so a test can see that a part's QueryInterface
    // was forwarded here.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override
    {
        ++queries;
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
    // Starts at 1 as if the test held the one reference; Release never deletes because the object
    // lives on the stack.
    int refs = 1;
    int queries = 0;
};

// Each test passes an entry count with the table, so a smaller count hides the entries past it, as
// the "entry beyond the count" case shows with count 1 hiding ClassB.
const CFactoryTemplate table[] = {
    {L"A", &ClassA, &TestObject::Create},
    {L"B", &ClassB, &TestObject::CreateNothing},
    {L"C", &ClassC, &TestObject::CreateThrowing},
};

class ComFrame : public ::testing::Test
{
protected:
    void SetUp() override
    {
        counters = Counters();
        // The frame's object, factory and lock counts are process-wide, so a test that leaks a
        // reference would make every later unload check fail; asserting here points at the leaking
        // test instead.
        ASSERT_EQ(CanUnloadNow(), S_OK) << "a previous test left an object or a lock behind";
    }
    void TearDown() override { EXPECT_EQ(CanUnloadNow(), S_OK) << "object, factory or lock left behind"; }

    // Returns a class factory holding one reference that the caller must release, or null after a
    // non-fatal expectation failure.
    IClassFactory* Factory(REFCLSID classId)
    {
        void* out = nullptr;
        EXPECT_EQ(GetClassObjectFrom(table, 3, classId, IID_IClassFactory, &out), S_OK);
        return static_cast<IClassFactory*>(out);
    }
};

TEST_F(ComFrame, ClassObjectRequests)
{
    struct Case
    {
        const char* name;
        int count;
        const GUID* classId;
        const GUID* iid;
        bool nullOut;
        HRESULT expected;
    };
    const Case cases[] = {
        {"factory interface", 2, &ClassA, &IID_IClassFactory, false, S_OK},
        {"IUnknown", 2, &ClassA, &IID_IUnknown, false, S_OK},
        {"second entry", 2, &ClassB, &IID_IClassFactory, false, S_OK},
        {"class not in the table", 2, &IidOther, &IID_IClassFactory, false, CLASS_E_CLASSNOTAVAILABLE},
        {"entry beyond the count", 1, &ClassB, &IID_IClassFactory, false, CLASS_E_CLASSNOTAVAILABLE},
        {"empty table", 0, &ClassA, &IID_IClassFactory, false, CLASS_E_CLASSNOTAVAILABLE},
        {"interface a class object does not offer", 2, &ClassA, &IidPart, false, E_NOINTERFACE},
        {"interface checked before the class", 2, &IidOther, &IidPart, false, E_NOINTERFACE},
        {"no out pointer", 2, &ClassA, &IID_IClassFactory, true, E_POINTER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Preset to a non-null value so a failing call is seen to clear the out pointer rather
        // than leave it untouched.
        void* out = reinterpret_cast<void*>(1);
        // In the "interface checked before the class" case, an unknown class with IidPart yields
        // E_NOINTERFACE, not CLASS_E_CLASSNOTAVAILABLE, so the interface id is validated first.
        HRESULT hr = GetClassObjectFrom(table, c.count, *c.classId, *c.iid, c.nullOut ? nullptr : &out);
        EXPECT_EQ(hr, c.expected);
        if (c.nullOut)
            continue;
        if (FAILED(hr)) {
            EXPECT_EQ(out, nullptr);
            continue;
        }
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(CanUnloadNow(), S_FALSE) << "a live class object keeps the module";
        // Handed out with one reference: an AddRef makes two, the two releases free it.
        IClassFactory* factory = static_cast<IClassFactory*>(out);
        EXPECT_EQ(factory->AddRef(), 2u);
        EXPECT_EQ(factory->Release(), 1u);
        EXPECT_EQ(factory->Release(), 0u);
    }
    EXPECT_NE(CachedModuleHandle(), nullptr);
}

TEST_F(ComFrame, FactoryQueryInterface)
{
    IClassFactory* factory = Factory(ClassA);
    ASSERT_NE(factory, nullptr);
    // Both ids return the same pointer and add a reference each: the factory starts at 1 and
    // reaches 3, so the three releases below return 2, 1 and 0.
    for (const GUID* iid : {&IID_IUnknown, &IID_IClassFactory}) {
        void* out = nullptr;
        EXPECT_EQ(factory->QueryInterface(*iid, &out), S_OK);
        EXPECT_EQ(out, static_cast<void*>(factory));
    }
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->QueryInterface(IidPart, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(factory->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(factory->Release(), 2u);
    EXPECT_EQ(factory->Release(), 1u);
    EXPECT_EQ(factory->Release(), 0u);
}

TEST_F(ComFrame, CreateInstanceRules)
{
    struct Case
    {
        const char* name;
        const GUID* classId;
        bool withOuter;
        const GUID* iid;
        HRESULT constructorResult;
        bool nullOut;
        HRESULT expected;
        int created;
        int destroyedAtOnce;
    };
    // created and destroyedAtOnce count constructor and destructor runs before CreateInstance
    // returns: an unsupported interface builds and deletes the object (1, 1), while aggregation
    // for an interface other than IUnknown is refused before anything is built (0, 0).
    const Case cases[] = {
        {"interface part", &ClassA, false, &IidPart, S_OK, false, S_OK, 1, 0},
        {"IUnknown", &ClassA, false, &IID_IUnknown, S_OK, false, S_OK, 1, 0},
        {"interface the object lacks: made and destroyed", &ClassA, false, &IidOther, S_OK, false, E_NOINTERFACE, 1, 1},
        {"aggregation for another interface: refused unmade", &ClassA, true, &IidPart, S_OK, false, E_NOINTERFACE, 0,
         0},
        {"aggregation for IUnknown", &ClassA, true, &IID_IUnknown, S_OK, false, S_OK, 1, 0},
        {"constructor failure: object deleted, its result", &ClassA, false, &IidPart, E_FAIL, false, E_FAIL, 1, 1},
        {"create function without object", &ClassB, false, &IidPart, S_OK, false, E_OUTOFMEMORY, 0, 0},
        {"create function throwing: nothing escapes", &ClassC, false, &IidPart, S_OK, false, E_OUTOFMEMORY, 0, 0},
        {"no out pointer", &ClassA, false, &IidPart, S_OK, true, E_POINTER, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        counters = Counters();
        counters.constructorResult = c.constructorResult;
        Outer outer;
        IClassFactory* factory = Factory(*c.classId);
        ASSERT_NE(factory, nullptr);
        void* out = reinterpret_cast<void*>(1);
        HRESULT hr = factory->CreateInstance(c.withOuter ? &outer : nullptr, *c.iid, c.nullOut ? nullptr : &out);
        // Released before the checks, so the unload state below depends on the created object
        // alone.
        factory->Release();
        EXPECT_EQ(hr, c.expected);
        EXPECT_EQ(counters.created, c.created);
        EXPECT_EQ(counters.destroyed, c.destroyedAtOnce);
        if (c.nullOut)
            continue;
        if (FAILED(hr)) {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(CanUnloadNow(), S_OK);
            continue;
        }
        // One reference, held by the caller; its release ends the object.
        EXPECT_EQ(CanUnloadNow(), S_FALSE);
        EXPECT_EQ(static_cast<IUnknown*>(out)->Release(), 0u);
        EXPECT_EQ(counters.destroyed, 1);
        EXPECT_EQ(outer.refs, 1) << "the inner IUnknown of an aggregate does not touch the outer's count";
    }
}

TEST_F(ComFrame, ReferenceCountsAndQueryInterface)
{
    IClassFactory* factory = Factory(ClassA);
    void* out = nullptr;
    // Creation hands out one reference and the AddRef below makes two; each of the three
    // successful queries adds one more.
    ASSERT_EQ(factory->CreateInstance(nullptr, IidPart, &out), S_OK);
    factory->Release();
    IPart* part = static_cast<IPart*>(out);
    EXPECT_EQ(part->Value(), 42);
    EXPECT_EQ(part->AddRef(), 2u);

    IUnknown* unknown = nullptr;
    ASSERT_EQ(part->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    IUnknown* unknownAgain = nullptr;
    ASSERT_EQ(part->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknownAgain)), S_OK);
    // Two IUnknown queries must give one pointer, since COM identity is compared through IUnknown.
    EXPECT_EQ(unknown, unknownAgain) << "one identity";
    IPart* partAgain = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IidPart, reinterpret_cast<void**>(&partAgain)), S_OK);
    EXPECT_EQ(partAgain, part);

    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(part->QueryInterface(IidOther, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(part->QueryInterface(IidPart, nullptr), E_POINTER);

    // 2 + 3 handed out by the queries above.
    EXPECT_EQ(partAgain->Release(), 4u);
    EXPECT_EQ(unknownAgain->Release(), 3u);
    EXPECT_EQ(unknown->Release(), 2u);
    EXPECT_EQ(part->Release(), 1u);
    EXPECT_EQ(counters.destroyed, 0);
    EXPECT_EQ(part->Release(), 0u);
    EXPECT_EQ(counters.destroyed, 1);
}

TEST_F(ComFrame, ReferenceTakenDuringDestructionDoesNotDeleteAgain)
{
    counters.touchInDestructor = true;
    IClassFactory* factory = Factory(ClassA);
    void* out = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IidPart, &out), S_OK);
    factory->Release();
    // Release still reports 0 and the object is counted destroyed once, although its destructor
    // took and dropped a reference.
    EXPECT_EQ(static_cast<IPart*>(out)->Release(), 0u);
    EXPECT_EQ(counters.destroyed, 1);
}

TEST_F(ComFrame, AggregatedPartsDelegateToTheOuterObject)
{
    Outer outer;
    IClassFactory* factory = Factory(ClassA);
    void* out = nullptr;
    // An aggregated object may only be created for IID_IUnknown; the pointer returned is the
    // inner, non-delegating IUnknown, whose count is the object's own.
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, &out), S_OK);
    factory->Release();
    IUnknown* inner = static_cast<IUnknown*>(out);

    IPart* part = nullptr;
    ASSERT_EQ(inner->QueryInterface(IidPart, reinterpret_cast<void**>(&part)), S_OK);
    // QueryInterface on the inner IUnknown counts the new reference on the outer object, 1 to 2,
    // and the part's AddRef returns the outer's count, 3; the two releases bring it back to 1
    // without destroying the inner object.
    EXPECT_EQ(outer.refs, 2) << "the part's reference belongs to the outer object";
    EXPECT_EQ(part->AddRef(), 3u);
    void* viaPart = nullptr;
    EXPECT_EQ(part->QueryInterface(IidOther, &viaPart), E_NOINTERFACE);
    EXPECT_EQ(outer.queries, 1) << "a part's QueryInterface goes to the outer object";
    part->Release();
    part->Release();
    EXPECT_EQ(outer.refs, 1);
    EXPECT_EQ(counters.destroyed, 0);

    // Only the inner IUnknown's own count keeps the object, so its release alone destroys it.
    EXPECT_EQ(inner->Release(), 0u);
    EXPECT_EQ(counters.destroyed, 1);
}

TEST_F(ComFrame, UnloadWaitsForObjectsFactoriesAndLocks)
{
    IClassFactory* factory = Factory(ClassA);
    // A class object still held keeps the module even with no instance made.
    EXPECT_EQ(CanUnloadNow(), S_FALSE) << "a host may still call the factory";
    void* out = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IidPart, &out), S_OK);
    // Locks outlive the factory that took them: after the object and the factory are released, the
    // two locks alone keep the module.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    factory->Release();
    EXPECT_EQ(CanUnloadNow(), S_FALSE);
    static_cast<IPart*>(out)->Release();
    EXPECT_EQ(CanUnloadNow(), S_FALSE) << "two locks held";
    // LockCount is static on CClassFactory, so unlocking through a new factory lowers the same
    // count.
    EXPECT_EQ(CClassFactory::LockCount(), 2);

    factory = Factory(ClassA);
    factory->LockServer(FALSE);
    EXPECT_EQ(CClassFactory::LockCount(), 1);
    factory->LockServer(FALSE);
    // Unlocks without a lock leave the count at zero, so that the next lock holds the module.
    factory->LockServer(FALSE);
    factory->LockServer(FALSE);
    EXPECT_EQ(CClassFactory::LockCount(), 0);
    // After the surplus unlocks the count is 0, so this single lock makes it 1 and holds the
    // module.
    factory->LockServer(TRUE);
    factory->Release();
    EXPECT_EQ(CanUnloadNow(), S_FALSE) << "locked once more after extra unlocks";
    factory = Factory(ClassA);
    factory->LockServer(FALSE);
    factory->Release();
    EXPECT_EQ(CanUnloadNow(), S_OK);
}

// The library ends what it runs by itself at the release that makes it unloadable: hosts unload
// right after it, most without asking DllCanUnloadNow.
TEST_F(ComFrame, IdleHandlerRunsWhenTheLastObjectOrFactoryGoesWithoutALock)
{
    // Static so the captureless lambda can reach it; reset because a static keeps its value across
    // runs of the test.
    static std::atomic<int> calls{0};
    calls = 0;
    SetModuleIdleHandler([] { ++calls; });
    IClassFactory* factory = Factory(ClassA);
    void* out = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IidPart, &out), S_OK);
    factory->Release();
    EXPECT_EQ(calls, 0) << "the object lives";
    static_cast<IPart*>(out)->Release();
    // The handler fires on the release that leaves no object, factory or lock, here the object's
    // last release.
    EXPECT_EQ(calls, 1) << "last object";
    factory = Factory(ClassA);
    factory->LockServer(TRUE);
    factory->Release();
    EXPECT_EQ(calls, 1) << "a lock keeps the module";
    factory = Factory(ClassA);
    factory->LockServer(FALSE);
    // Dropping the last lock does not fire it while this factory is still held; the factory's
    // release does.
    EXPECT_EQ(calls, 1) << "the factory lives";
    factory->Release();
    EXPECT_EQ(calls, 2) << "last factory";
    // Cleared so later tests do not invoke a handler whose counter this test no longer checks.
    SetModuleIdleHandler(nullptr);
}

}  // namespace
