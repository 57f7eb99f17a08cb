/*
 * Uses a registered COM class all the way from its ProgID to a call across apartments, and turns
 * the first step that fails into a readable text. The object and its type information are checked
 * on the calling thread; then a worker thread in the multithreaded apartment calls the same object
 * through a marshaled pointer. The calling thread must already be in a COM apartment, and it
 * serves incoming calls while it waits. A separate helper compares two paths by file identity, not
 * by spelling.
 */
#include "registered_class.h"

#include <oleauto.h>
#include <wrl/client.h>

#include <thread>

#include "AddIn.h"
#include "owners.h"

namespace test {
namespace {

using Microsoft::WRL::ComPtr;

std::wstring Fault(const wchar_t* what, HRESULT hr) {
    // A text such as 0x80040154 takes 11 of the 16 characters, terminator included.
    wchar_t code[16];
    wsprintfW(code, L"0x%08lX", static_cast<unsigned long>(hr));
    return std::wstring(what) + L" failed: " + code;
}

// Calls the object from a thread of the multithreaded apartment through the standard
// automation marshaler, serving this apartment's calls meanwhile.
std::wstring CallFromAnotherApartment(_ZummerDoc* doc) {
    IStream* stream = nullptr;
    // An interface pointer must be marshaled before another apartment may use it. The worker's
    // CoGetInterfaceAndReleaseStream unpacks the stream and releases it.
    HRESULT hr = CoMarshalInterThreadInterfaceInStream(IID__ZummerDoc, doc, &stream);
    if (FAILED(hr)) return Fault(L"CoMarshalInterThreadInterfaceInStream", hr);
    std::wstring fault;
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread caller([&] {
        {
            // Declared before the proxy, so that the proxy is released first. The block closes
            // before the event is set, because that release may need the first apartment, which
            // stops serving calls once the wait ends.
            const zummer::ComScope com(COINIT_MULTITHREADED);
            ComPtr<_ZummerDoc> proxy;
            HRESULT result = CoGetInterfaceAndReleaseStream(stream, IID__ZummerDoc,
                                                            reinterpret_cast<void**>(proxy.GetAddressOf()));
            if (FAILED(result)) {
                fault = Fault(L"CoGetInterfaceAndReleaseStream", result);
            } else {
                zummer::UniqueBstr name;
                result = proxy->ILanguageExtender_RegisterExtensionAs(name.put());
                if (FAILED(result)) fault = Fault(L"RegisterExtensionAs through the proxy", result);
                else if (!name.get() || lstrcmpW(name.get(), L"Zummer") != 0) fault = L"RegisterExtensionAs through the proxy: wrong name";
            }
        }
        SetEvent(done);
    });
    DWORD index = 0;
    // On a single-threaded apartment a plain wait would deadlock: the worker's call has to be
    // delivered on this thread, and this wait lets it in.
    CoWaitForMultipleHandles(0, INFINITE, 1, &done, &index);
    caller.join();
    CloseHandle(done);
    return fault;
}

}  // namespace

bool SameFile(const std::wstring& a, const std::wstring& b) {
    BY_HANDLE_FILE_INFORMATION info[2] = {};
    const std::wstring* paths[] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        const std::wstring path = paths[i]->size() >= MAX_PATH && paths[i]->compare(0, 4, L"\\\\?\\") != 0
                                      ? L"\\\\?\\" + *paths[i]
                                      : *paths[i];
        // Access 0 is enough to query the file's identity, and full sharing lets this open a DLL
        // that is in use.
        HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        const BOOL ok = GetFileInformationByHandle(file, &info[i]);
        CloseHandle(file);
        if (!ok) return false;
    }
    return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
           info[0].nFileIndexHigh == info[1].nFileIndexHigh && info[0].nFileIndexLow == info[1].nFileIndexLow;
}

std::wstring RegisteredClassFault(std::wstring* loadedFrom) {
    CLSID clsid = {};
    HRESULT hr = CLSIDFromProgID(L"AddIn.ZummerDoc", &clsid);
    if (FAILED(hr)) return Fault(L"CLSIDFromProgID", hr);
    if (clsid != CLSID_ZummerDoc) return L"the ProgID names another class";
    ComPtr<_ZummerDoc> doc;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID__ZummerDoc, reinterpret_cast<void**>(doc.GetAddressOf()));
    if (FAILED(hr)) return Fault(L"CoCreateInstance", hr);
    if (loadedFrom) {
        HMODULE module = nullptr;
        wchar_t name[32768];
        // An object's first field is its vtable pointer, an address within the DLL that implements
        // it, so it leads to the module. The flag leaves the module's reference count alone, so
        // there is no handle to free.
        if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               *reinterpret_cast<LPCWSTR*>(doc.Get()), &module) &&
            GetModuleFileNameW(module, name, ARRAYSIZE(name)))
            *loadedFrom = name;
    }

    ComPtr<ITypeInfo> info;
    hr = doc->GetTypeInfo(0, 0, &info);
    if (FAILED(hr)) return Fault(L"IDispatch::GetTypeInfo", hr);
    zummer::TypeAttr attr;
    hr = attr.Read(info.Get());
    if (FAILED(hr)) return Fault(L"ITypeInfo::GetTypeAttr", hr);
    if (attr->guid != IID__ZummerDoc) return L"GetTypeInfo describes another type";
    ComPtr<ITypeLib> library;
    // Looks up version 27.0 of the library in the registry, so this fails when the class is
    // registered but its type library is not.
    hr = LoadRegTypeLib(LIBID_AddIn, 27, 0, 0, &library);
    if (FAILED(hr)) return Fault(L"LoadRegTypeLib", hr);
    ComPtr<ITypeInfo> registered;
    hr = library->GetTypeInfoOfGuid(IID__ZummerDoc, &registered);
    if (FAILED(hr)) return Fault(L"GetTypeInfoOfGuid of the registered library", hr);

    return CallFromAnotherApartment(doc.Get());
}

}  // namespace test
