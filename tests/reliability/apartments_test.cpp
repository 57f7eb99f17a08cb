// An object made in one apartment and called from another through the marshaled _ZummerDoc,
// early- and late-bound: every call runs on the object's own thread. Needs the registration
// (COM finds the DLL and the marshaler of _ZummerDoc through it).
#include <atomic>
#include <thread>

#include "recording_connection.h"
#include "shipped.h"
#include "shipped_dll.h"

namespace test {
namespace {

std::atomic<DWORD> toneThread{0};
std::atomic<LONG> tones{0};
std::atomic<DWORD> toneFrequency{0};
BOOL WINAPI RecordToneThread(DWORD frequency, DWORD) {
    toneThread = GetCurrentThreadId();
    toneFrequency = frequency;
    ++tones;
    return TRUE;
}

// Waits for `handle` while serving the calls that COM posts to this apartment.
void WaitPumping(HANDLE handle) {
    DWORD index = 0;
    CoWaitForMultipleHandles(0, INFINITE, 1, &handle, &index);
}

// A thread with its own apartment that creates the object through COM and hands out its
// _ZummerDoc, marshaled, until it is told to end.
class ObjectApartment {
public:
    ObjectApartment() {
        ready_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        finished_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        thread_ = std::thread([this] { Run(); });
        WaitPumping(ready_);
    }
    ~ObjectApartment() {
        PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
        // The object's thread may still call into this apartment (releasing a connection
        // that lives here): serve it until the thread is done.
        WaitPumping(finished_);
        thread_.join();
        CloseHandle(ready_);
        CloseHandle(finished_);
    }
    DWORD threadId() const { return threadId_; }
    HRESULT created() const { return created_; }
    ComPtr<_ZummerDoc> Unmarshal() {
        ComPtr<_ZummerDoc> proxy;
        if (stream_) CoGetInterfaceAndReleaseStream(stream_, IID__ZummerDoc, reinterpret_cast<void**>(proxy.GetAddressOf()));
        stream_ = nullptr;
        return proxy;
    }

private:
    void Run() {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        threadId_ = GetCurrentThreadId();
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the thread's message queue
        {
            ComPtr<_ZummerDoc> doc;
            created_ = CoCreateInstance(CLSID_ZummerDoc, nullptr, CLSCTX_INPROC_SERVER, IID__ZummerDoc,
                                        reinterpret_cast<void**>(doc.GetAddressOf()));
            if (SUCCEEDED(created_)) created_ = CoMarshalInterThreadInterfaceInStream(IID__ZummerDoc, doc.Get(), &stream_);
            SetEvent(ready_);
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
        }
        CoUninitialize();
        SetEvent(finished_);
    }

    HANDLE ready_ = nullptr;
    HANDLE finished_ = nullptr;
    std::thread thread_;
    DWORD threadId_ = 0;
    HRESULT created_ = E_FAIL;
    IStream* stream_ = nullptr;
};

TEST(Apartments, MarshaledObjectRunsOnItsOwnThread) {
    const std::wstring registered = RegisterShippedDllFromPrefix();
    ASSERT_NE(L"", registered);
    HMODULE zummer = LoadLibraryW(registered.c_str());  // the same file that COM loads
    void* beep = PatchImport(zummer, "KERNEL32.dll", "Beep", reinterpret_cast<void*>(&RecordToneThread));
    ASSERT_NE(nullptr, beep);

    RecordingConnection conn;
    {
        ObjectApartment apartment;
        ASSERT_EQ(S_OK, apartment.created());
        ComPtr<_ZummerDoc> proxy = apartment.Unmarshal();
        ASSERT_TRUE(proxy);
        Doc local = NewDoc();  // an object of this apartment, with its own objConnection

        // Early-bound, through the proxy's virtual table.
        Bstr name = BstrOf(L"Гонгля");
        LONG number = -5;
        EXPECT_EQ(S_OK, proxy->ILanguageExtender_FindMethod(name.get(), &number));
        EXPECT_EQ(0, number);
        Array args = Array::Vector(0, {Long(440), Str(L"250")});
        SAFEARRAY* psa = args.get();
        tones = 0;
        EXPECT_EQ(S_OK, proxy->ILanguageExtender_CallAsProc(0, &psa));
        EXPECT_EQ(1, tones.load());
        EXPECT_EQ(apartment.threadId(), toneThread.load()) << "the call did not run on the object's thread";
        EXPECT_EQ(440u, toneFrequency.load());
        Array bad = Array::Vector(1, {Long(440), Long(250)});
        psa = bad.get();
        EXPECT_EQ(DISP_E_BADINDEX, proxy->ILanguageExtender_CallAsProc(0, &psa)) << "failures cross the apartment";

        // Init and Done of the remote object use the remote thread's objConnection: the
        // connection is called back in this apartment, and this thread's copy stays empty.
        EXPECT_EQ(S_OK, proxy->IInitDone_Init(&conn));
        EXPECT_EQ(1u, conn.CallsOf(L"RegisterProfileAs").size());
        EXPECT_EQ(E_POINTER, local.initDone->Done()) << "this apartment holds no connection";
        EXPECT_EQ(S_OK, proxy->IInitDone_Done());
        EXPECT_EQ(1u, conn.CallsOf(L"AddError").size());

        // Late-bound, through the proxy's IDispatch.
        Variant method = Long(0);
        Array late = Array::Vector(0, {Double(880.4), Short(100)});
        SAFEARRAY* latePsa = late.get();
        VARIANT array;
        V_VT(&array) = VT_BYREF | VT_ARRAY | VT_VARIANT;
        V_ARRAYREF(&array) = &latePsa;
        tones = 0;
        toneThread = 0;
        EXPECT_EQ(S_OK, CallByName(proxy.Get(), L"ILanguageExtender_CallAsProc", {*method, array}));
        EXPECT_EQ(1, tones.load());
        EXPECT_EQ(880u, toneFrequency.load());
        EXPECT_EQ(apartment.threadId(), toneThread.load());
        Variant text = Str(L"abc,def");
        Variant alias = Long(0);
        Variant result;
        EXPECT_EQ(S_OK, CallByName(proxy.Get(), L"TermString", {*text, *alias}, result.get()));
        EXPECT_EQ(L"abc", TextOf(*result));

        Variant connArg;
        V_VT(connArg.get()) = VT_DISPATCH;
        V_DISPATCH(connArg.get()) = &conn;
        conn.AddRef();
        EXPECT_EQ(S_OK, CallByName(proxy.Get(), L"IInitDone_Init", {*connArg}));
        connArg = Variant();
        // The proxy is released with the connection still held: the object's thread releases
        // it when its last object goes.
    }
    EXPECT_EQ(0, conn.References()) << "the remote apartment kept a reference on the connection";
    PatchImport(zummer, "KERNEL32.dll", "Beep", beep);
    EXPECT_TRUE(RegisterShippedDll()) << "leave the shipped DLL registered";
}

}  // namespace
}  // namespace test
