// The class object, the object's interfaces and the server's counts, through the exports.
#include <thread>

#include "dll_fixture.h"
#include "owners.h"

namespace test {
namespace {

class ClassObject : public testing::Test {
protected:
    // The order matters: the counts are checked before the class object is fetched, because
    // holding it already makes DllCanUnloadNow answer S_FALSE.
    void SetUp() override {
        ASSERT_NE(nullptr, ShippedModule());
        const DllEntryPoints found = FindEntryPoints(ShippedModule());
        getClassObject = found.getClassObject;
        canUnloadNow = found.canUnloadNow;
        ASSERT_NE(nullptr, getClassObject);
        ASSERT_NE(nullptr, canUnloadNow);
        ASSERT_EQ(S_OK, canUnloadNow()) << "no object and no lock at the start";
        ASSERT_EQ(S_OK, getClassObject(CLSID_ZummerDoc, IID_PPV_ARGS(&factory)));
    }
    // DllCanUnloadNow with the fixture's class object given back (each reference to it is a
    // lock of the DLL); the fixture takes it again afterwards.
    HRESULT CanUnloadWithoutFactory() {
        factory.Reset();
        // The answer is saved before the class object is fetched again, as the new reference would
        // change it.
        HRESULT hr = canUnloadNow();
        getClassObject(CLSID_ZummerDoc, IID_PPV_ARGS(&factory));
        return hr;
    }
    GetClassObjectFn getClassObject = nullptr;
    CanUnloadNowFn canUnloadNow = nullptr;
    // Released when the fixture is destroyed, which lets the next test's SetUp start from S_OK.
    ComPtr<IClassFactory> factory;
};

TEST_F(ClassObject, ServesOnlyTheClassAndItsTwoInterfaces) {
    const GUID kSomeGuid = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    struct Case { const char* name; const GUID* clsid; const GUID* iid; HRESULT expected; };
    const Case cases[] = {
        {"class factory", &CLSID_ZummerDoc, &IID_IClassFactory, S_OK},
        {"unknown", &CLSID_ZummerDoc, &IID_IUnknown, S_OK},
        {"dispatch from the factory", &CLSID_ZummerDoc, &IID_IDispatch, E_NOINTERFACE},
        {"host interface from the factory", &CLSID_ZummerDoc, &IID_IInitDone, E_NOINTERFACE},
        {"LIBID", &LIBID_AddIn, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"IID of _ZummerDoc", &IID__ZummerDoc, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"null GUID", &GUID_NULL, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"another GUID", &kSomeGuid, &IID_IUnknown, CLASS_E_CLASSNOTAVAILABLE},
    };
    for (const Case& c : cases) {
        // A non-null start value proves that a refused request sets the pointer to null.
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(c.expected, getClassObject(*c.clsid, *c.iid, &out)) << c.name;
        EXPECT_EQ(c.expected == S_OK, out != nullptr) << c.name;
        // Gives back the one reference that a successful call returned; otherwise the count check
        // at the end would fail.
        if (out) static_cast<IUnknown*>(out)->Release();
    }
    // With nowhere to store the result the call is refused, even for a valid class and interface.
    EXPECT_EQ(E_POINTER, getClassObject(CLSID_ZummerDoc, IID_IClassFactory, nullptr));
    EXPECT_EQ(S_OK, CanUnloadWithoutFactory()) << "every reference handed out was given back";
}

// A reference to the class object keeps the DLL loaded: a client may hold it between two
// creations while the host sweeps unused libraries.
TEST_F(ClassObject, EveryReferenceToTheClassObjectIsALock) {
    // Asked directly and not through the helper, since the fixture's own reference is the one
    // under test.
    EXPECT_EQ(S_FALSE, canUnloadNow()) << "DllGetClassObject handed out a counted reference";
    ComPtr<IUnknown> second;
    ASSERT_EQ(S_OK, getClassObject(CLSID_ZummerDoc, IID_PPV_ARGS(&second)));
    ComPtr<IClassFactory> viaQuery;
    ASSERT_EQ(S_OK, second.As(&viaQuery));
    // Drops the two references that came from DllGetClassObject, which leaves only the one
    // obtained through QueryInterface.
    factory.Reset();
    second.Reset();
    EXPECT_EQ(S_FALSE, canUnloadNow()) << "the reference that QueryInterface gave still counts";
    // A balanced pair must leave the count unchanged: one Release too many would let the DLL
    // unload while viaQuery is still held.
    viaQuery->AddRef();
    viaQuery->Release();
    EXPECT_EQ(S_FALSE, canUnloadNow());
    viaQuery.Reset();
    EXPECT_EQ(S_OK, canUnloadNow()) << "no reference, no object and no lock";
}

// COM requires that a query for IUnknown gives the same pointer from whichever interface it is
// made. The test creates an object through each of the five interfaces, goes from there to each of
// the five, and compares the identity on the way back.
TEST_F(ClassObject, EveryInterfaceOfAnObjectHasOneIdentity) {
    const IID* iids[] = {&IID_IUnknown, &IID_IDispatch, &IID__ZummerDoc, &IID_IInitDone, &IID_ILanguageExtender};
    for (const IID* iid : iids) {
        ComPtr<IUnknown> object;
        ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, *iid, reinterpret_cast<void**>(object.GetAddressOf())));
        ComPtr<IUnknown> identity;
        ASSERT_EQ(S_OK, object.As(&identity));
        for (const IID* other : iids) {
            ComPtr<IUnknown> viaOther, back;
            ASSERT_EQ(S_OK, object->QueryInterface(*other, reinterpret_cast<void**>(viaOther.GetAddressOf())));
            ASSERT_EQ(S_OK, viaOther.As(&back));
            EXPECT_EQ(identity.Get(), back.Get());
        }
        ComPtr<IDispatch> dispatch;
        ComPtr<_ZummerDoc> automation;
        ASSERT_EQ(S_OK, object.As(&dispatch));
        ASSERT_EQ(S_OK, object.As(&automation));
        EXPECT_EQ(static_cast<IDispatch*>(automation.Get()), dispatch.Get()) << "IDispatch is _ZummerDoc";
    }
    // The pointers above are local to the loops, so each object is gone by now and only a leaked
    // reference could keep the DLL loaded.
    EXPECT_EQ(S_OK, CanUnloadWithoutFactory());
}

TEST_F(ClassObject, RefusedCreationsLeaveTheCountsAlone) {
    // A real object serves as the outer unknown, so the refusal is due to aggregation alone. It is
    // released before the count is read, because it counts too.
    ComPtr<IUnknown> outer;
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_PPV_ARGS(&outer)));
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(outer.Get(), IID_IUnknown, &out));
    EXPECT_EQ(nullptr, out);
    outer.Reset();
    EXPECT_EQ(S_OK, CanUnloadWithoutFactory());

    out = reinterpret_cast<void*>(1);
    // IClassFactory belongs to the class object and not to the created one, so the query on the
    // new object fails and the object has to be destroyed.
    EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(nullptr, IID_IClassFactory, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(nullptr, IID_IPersist, &out));
    EXPECT_EQ(E_POINTER, factory->CreateInstance(nullptr, IID_IUnknown, nullptr));
    EXPECT_EQ(S_OK, CanUnloadWithoutFactory()) << "the refused objects were destroyed again";
}

TEST_F(ClassObject, CanUnloadNowFollowsObjectsAndLocks) {
    ComPtr<IUnknown> object;
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_PPV_ARGS(&object)));
    EXPECT_EQ(S_FALSE, CanUnloadWithoutFactory());
    object.Reset();
    EXPECT_EQ(S_OK, CanUnloadWithoutFactory());

    // The lock belongs to the server and not to the pointer it was taken through. The helper
    // replaces factory between the two LockServer calls, yet the unlock still balances the lock.
    EXPECT_EQ(S_OK, factory->LockServer(TRUE));
    EXPECT_EQ(S_FALSE, CanUnloadWithoutFactory());
    EXPECT_EQ(S_OK, factory->LockServer(FALSE));
    EXPECT_EQ(S_OK, CanUnloadWithoutFactory());

    // An object that lives on another thread counts too.
    HANDLE created = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Both events are manual-reset and start unset, so a signal sent before the other side waits
    // is not lost.
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread owner([&] {
        // Declared before the pointer, so the object is released before the scope ends.
        const zummer::ComScope com(COINIT_APARTMENTTHREADED);
        ComPtr<IUnknown> theirs;
        // The thread uses factory only before it signals created. The main thread waits for that
        // signal before the helper resets factory, so the two never touch it at the same time.
        factory->CreateInstance(nullptr, IID_PPV_ARGS(&theirs));
        SetEvent(created);
        WaitForSingleObject(release, INFINITE);
    });
    WaitForSingleObject(created, INFINITE);
    EXPECT_EQ(S_FALSE, CanUnloadWithoutFactory());
    SetEvent(release);
    // The object is released as the thread function returns, so the last count is read only after
    // the join. The handles are closed after it too, when no thread can still be waiting on them.
    owner.join();
    EXPECT_EQ(S_OK, CanUnloadWithoutFactory());
    CloseHandle(created);
    CloseHandle(release);
}

}  // namespace
}  // namespace test
