// Zummer benchmark: nanoseconds per call of the component's operations through the shipped
// DLL, each beside its floor (the least the same work costs on this platform) measured in
// the same run, as medians of repeated runs. Also bytes per live object, the DLL's size and
// imports, registration time and a cold load-to-first-tone.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <psapi.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "AddIn.h"

using Microsoft::WRL::ComPtr;

namespace {

constexpr int kRuns = 15;

double Now() {
    static LARGE_INTEGER frequency = [] { LARGE_INTEGER f; QueryPerformanceFrequency(&f); return f; }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) * 1e9 / static_cast<double>(frequency.QuadPart);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Median over kRuns runs of the ns per call of `body`, with the iteration count chosen so
// that one run takes about 20 ms.
double NsPerCall(const std::function<void()>& body) {
    int iterations = 1;
    for (;;) {
        double start = Now();
        for (int i = 0; i < iterations; ++i) body();
        if (Now() - start > 2e7 || iterations > (1 << 26)) break;
        iterations *= 2;
    }
    std::vector<double> runs;
    for (int r = 0; r < kRuns; ++r) {
        double start = Now();
        for (int i = 0; i < iterations; ++i) body();
        runs.push_back((Now() - start) / iterations);
    }
    return Median(runs);
}

std::wstring DllPath() {
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, length);
    return dir.substr(0, dir.find_last_of(L"\\/") + 1) + L"Zummer.dll";
}

using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
using ServerFn = HRESULT(STDAPICALLTYPE*)();

template <class F>
F Export(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The empty virtual call: the least any call through an interface costs.
struct Empty {
    virtual HRESULT STDMETHODCALLTYPE Call(LONG, LONG*) = 0;
};
struct EmptyImpl : Empty {
    HRESULT STDMETHODCALLTYPE Call(LONG, LONG*) override { return S_OK; }
};
Empty* volatile emptyObject = new EmptyImpl;

// A connection that accepts both host calls and does nothing.
class NoOpConnection : public IDispatch {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        *object = (iid == IID_IUnknown || iid == IID_IDispatch) ? this : nullptr;
        return *object ? S_OK : E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override { *count = 0; return S_OK; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID, DISPID* ids) override {
        *ids = names[0][0] == L'R' ? 1 : 2;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return S_OK;
    }
};

struct Row {
    const char* name;
    double ns;
    const char* floorName;
    double floorNs;
};

SIZE_T PrivateBytes() {
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof(counters);
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof(counters));
    return counters.PrivateUsage ? counters.PrivateUsage : counters.PagefileUsage;  // Wine fills only the latter
}

std::vector<std::string> ImportedDlls(HMODULE module) {
    std::vector<std::string> names;
    auto base = reinterpret_cast<BYTE*>(module);
    auto nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); imp->Name; ++imp)
        names.push_back(reinterpret_cast<char*>(base + imp->Name));
    return names;
}

// Child mode: load the DLL, make an object and sound the first tone; exit code = microseconds.
int ColdStart() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    double start = Now();
    HMODULE module = LoadLibraryW(DllPath().c_str());
    if (!module) return -1;
    ComPtr<IClassFactory> factory;
    ComPtr<ILanguageExtender> ext;
    if (FAILED(Export<GetClassObjectFn>(module, "DllGetClassObject")(CLSID_ZummerDoc, IID_IClassFactory,
                                                                       reinterpret_cast<void**>(factory.GetAddressOf()))) ||
        FAILED(factory->CreateInstance(nullptr, IID_ILanguageExtender, reinterpret_cast<void**>(ext.GetAddressOf()))))
        return -1;
    SAFEARRAY* args = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    VARIANT* v = static_cast<VARIANT*>(args->pvData);
    V_VT(&v[0]) = VT_I4; V_I4(&v[0]) = 600;
    V_VT(&v[1]) = VT_I4; V_I4(&v[1]) = 100;
    ext->CallAsProc(0, &args);
    return static_cast<int>((Now() - start) / 1000);
}

double ColdStartMicroseconds() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::vector<double> runs;
    for (int r = 0; r < 7; ++r) {
        std::wstring command = L"\"" + std::wstring(self) + L"\" --cold";
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process = {};
        if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
            return -1;
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        runs.push_back(static_cast<double>(static_cast<int>(code)));
    }
    return Median(runs);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--cold") == 0) return ColdStart();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    HMODULE module = LoadLibraryW(DllPath().c_str());
    if (!module) { std::fprintf(stderr, "bench: cannot load Zummer.dll\n"); return 1; }
    ComPtr<IClassFactory> factory;
    Export<GetClassObjectFn>(module, "DllGetClassObject")(CLSID_ZummerDoc, IID_IClassFactory,
                                                          reinterpret_cast<void**>(factory.GetAddressOf()));
    ComPtr<IInitDone> doc;
    factory->CreateInstance(nullptr, IID_IInitDone, reinterpret_cast<void**>(doc.GetAddressOf()));
    ComPtr<ILanguageExtender> ext;
    ComPtr<_ZummerDoc> automation;
    doc.As(&ext);
    doc.As(&automation);
    NoOpConnection conn;

    BSTR name = SysAllocString(L"Гонгля");
    SAFEARRAY* args = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    {
        VARIANT* v = static_cast<VARIANT*>(args->pvData);
        V_VT(&v[0]) = VT_I4; V_I4(&v[0]) = 600;
        V_VT(&v[1]) = VT_I4; V_I4(&v[1]) = 100;
    }
    ITypeInfo* typeInfo = nullptr;  // the platform's own dispatch for the same interface
    automation->GetTypeInfo(0, 0, &typeInfo);

    std::vector<Row> rows;
    const double empty = NsPerCall([] { LONG n; emptyObject->Call(0, &n); });
    rows.push_back({"create + release", NsPerCall([&] {
                        IUnknown* object = nullptr;
                        factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object));
                        object->Release();
                    }), "empty virtual call", empty});
    rows.push_back({"Init + Done (no-op connection)", NsPerCall([&] { doc->Init(&conn); doc->Done(); }),
                    "empty virtual call", empty});
    rows.push_back({"FindMethod", NsPerCall([&] { LONG n; ext->FindMethod(name, &n); }), "empty virtual call", empty});
    rows.push_back({"GetParamDefValue", NsPerCall([&] {
                        VARIANT v; VariantInit(&v);
                        ext->GetParamDefValue(0, 1, &v);
                    }), "empty virtual call", empty});
    const double bare = NsPerCall([&] {
        LONG one = 1, zero = 0;
        VARIANT *duration = nullptr, *frequency = nullptr;
        SafeArrayPtrOfIndex(args, &one, reinterpret_cast<void**>(&duration));
        SafeArrayPtrOfIndex(args, &zero, reinterpret_cast<void**>(&frequency));
        VARIANT d, f;
        VariantInit(&d); VariantInit(&f);
        VariantChangeType(&d, duration, 0, VT_I4);
        VariantChangeType(&f, frequency, 0, VT_I4);
        Beep(static_cast<DWORD>(V_I4(&f)), static_cast<DWORD>(V_I4(&d)));
    });
    rows.push_back({"CallAsProc (real Beep)", NsPerCall([&] { ext->CallAsProc(0, &args); }),
                    "2 look-ups + 2 VariantChangeType + Beep", bare});

    // Late-bound: through the object's IDispatch, against ITypeInfo::Invoke on the same
    // member with the same arguments.
    {
        LONG found = 0;
        VARIANT findArgs[2];
        V_VT(&findArgs[0]) = VT_BYREF | VT_I4; V_I4REF(&findArgs[0]) = &found;  // last argument first
        V_VT(&findArgs[1]) = VT_BSTR; V_BSTR(&findArgs[1]) = name;
        DISPPARAMS params = {findArgs, nullptr, 2, 0};
        const DISPID findMethod = 0x6003000F;
        double viaTypeInfo = NsPerCall([&] {
            typeInfo->Invoke(static_cast<_ZummerDoc*>(automation.Get()), findMethod, DISPATCH_METHOD, &params, nullptr,
                             nullptr, nullptr);
        });
        rows.push_back({"Invoke ILanguageExtender_FindMethod", NsPerCall([&] {
                            automation->Invoke(findMethod, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
                        }), "ITypeInfo::Invoke, same call", viaTypeInfo});

        BSTR text = SysAllocString(L"abc,def");
        LONG alias = 1;
        VARIANT termArgs[2];
        V_VT(&termArgs[0]) = VT_BYREF | VT_I4; V_I4REF(&termArgs[0]) = &alias;
        V_VT(&termArgs[1]) = VT_BYREF | VT_BSTR; V_BSTRREF(&termArgs[1]) = &text;
        DISPPARAMS termParams = {termArgs, nullptr, 2, 0};
        const DISPID termString = 0x60030002;
        double termViaTypeInfo = NsPerCall([&] {
            VARIANT r; VariantInit(&r);
            typeInfo->Invoke(static_cast<_ZummerDoc*>(automation.Get()), termString, DISPATCH_METHOD, &termParams, &r,
                             nullptr, nullptr);
            VariantClear(&r);
        });
        rows.push_back({"Invoke TermString", NsPerCall([&] {
                            VARIANT r; VariantInit(&r);
                            automation->Invoke(termString, IID_NULL, 0, DISPATCH_METHOD, &termParams, &r, nullptr, nullptr);
                            VariantClear(&r);
                        }), "ITypeInfo::Invoke, same call", termViaTypeInfo});

        DISPPARAMS none = {};
        double trivial = NsPerCall([&] {
            typeInfo->Invoke(static_cast<_ZummerDoc*>(automation.Get()), 0x60030001, DISPATCH_METHOD, &none, nullptr,
                             nullptr, nullptr);
        });
        rows.push_back({"Invoke SaveProperties (trivial member)", NsPerCall([&] {
                            automation->Invoke(0x60030001, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr);
                        }), "ITypeInfo::Invoke, same call", trivial});

        // A peer: Wine's own Scripting.Dictionary, late-bound Count.
        CLSID dictionaryClsid;
        ComPtr<IDispatch> dictionary;
        if (SUCCEEDED(CLSIDFromProgID(L"Scripting.Dictionary", &dictionaryClsid)) &&
            SUCCEEDED(CoCreateInstance(dictionaryClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                       reinterpret_cast<void**>(dictionary.GetAddressOf())))) {
            LPOLESTR countName[] = {const_cast<LPOLESTR>(L"Count")};
            DISPID count = 0;
            dictionary->GetIDsOfNames(IID_NULL, countName, 1, 0, &count);
            double peer = NsPerCall([&] {
                VARIANT r; VariantInit(&r);
                dictionary->Invoke(count, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &r, nullptr, nullptr);
            });
            rows.push_back({"Invoke SaveProperties (trivial member)", rows.back().ns, "peer: Scripting.Dictionary Count", peer});
        }
        SysFreeString(text);
    }

    std::printf("Zummer benchmark: median of %d runs, ns per call\n\n", kRuns);
    std::printf("| %-40s | %9s | %-42s | %9s | %6s |\n", "operation", "ns", "floor or peer", "ns", "ratio");
    std::printf("|%s|%s|%s|%s|%s|\n", std::string(42, '-').c_str(), std::string(11, '-').c_str(),
                std::string(44, '-').c_str(), std::string(11, '-').c_str(), std::string(8, '-').c_str());
    for (const Row& r : rows)
        std::printf("| %-40s | %9.1f | %-42s | %9.1f | %6.2f |\n", r.name, r.ns, r.floorName, r.floorNs, r.ns / r.floorNs);

    // Bytes per live object.
    {
        const int count = 20000;
        std::vector<IUnknown*> objects(count);
        SIZE_T before = PrivateBytes();
        for (auto& o : objects) factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&o));
        SIZE_T after = PrivateBytes();
        for (auto* o : objects) o->Release();
        std::printf("\nbytes per live object: %.1f (private bytes over %d live objects)\n",
                    static_cast<double>(after - before) / count, count);
    }
    // The DLL file and what it imports.
    {
        WIN32_FILE_ATTRIBUTE_DATA data;
        GetFileAttributesExW(DllPath().c_str(), GetFileExInfoStandard, &data);
        std::printf("Zummer.dll: %lu bytes (%.1f KiB); imports:", data.nFileSizeLow, data.nFileSizeLow / 1024.0);
        for (const std::string& dll : ImportedDlls(module)) std::printf(" %s", dll.c_str());
        std::printf("\n");
    }
    // Registration, run in this process against the private prefix's registry.
    {
        ServerFn reg = Export<ServerFn>(module, "DllRegisterServer");
        std::vector<double> runs;
        for (int r = 0; r < kRuns; ++r) {
            double start = Now();
            reg();
            runs.push_back(Now() - start);
        }
        std::printf("DllRegisterServer: %.0f us (median of %d)\n", Median(runs) / 1000, kRuns);
    }
    std::printf("cold load to first tone (new process: LoadLibrary, class object, object, CallAsProc): %.0f us (median of 7)\n",
                ColdStartMicroseconds());

    typeInfo->Release();
    SafeArrayDestroy(args);
    SysFreeString(name);
    return 0;
}
