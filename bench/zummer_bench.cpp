// Zummer benchmark: nanoseconds per call of the component's operations through the shipped
// DLL, each beside its floor (the least the same work costs on this platform) measured in
// the same run, as medians of repeated runs. Also bytes per live object, memory and handle
// growth over 10^6 create/use/release cycles, the DLL's size and imports, registration time
// and a cold load-to-first-tone.
//
// Made for Wine, whose Beep returns at once: on Windows each tone would sound in full.
//
// Output, one record a line, tab-separated (scripts/bench puts the builds side by side):
//   row  <operation>  <ns>  <floor or peer>  <floor ns>
//   fact <figure>  <value>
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
#include <utility>
#include <vector>

#include "AddIn.h"
#include "heap_usage.h"
#include "zummer_dispids.h"

using Microsoft::WRL::ComPtr;
using test::HeapBusyBytes;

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

// The iteration count that makes one run of `body` take about 20 ms.
int Iterations(const std::function<void()>& body) {
    int iterations = 1;
    for (;;) {
        double start = Now();
        for (int i = 0; i < iterations; ++i) body();
        if (Now() - start > 2e7 || iterations > (1 << 26)) return iterations;
        iterations *= 2;
    }
}

double RunNs(const std::function<void()>& body, int iterations) {
    double start = Now();
    for (int i = 0; i < iterations; ++i) body();
    return (Now() - start) / iterations;
}

// Median over kRuns runs of the ns per call of `body`.
double NsPerCall(const std::function<void()>& body) {
    const int iterations = Iterations(body);
    std::vector<double> runs;
    for (int r = 0; r < kRuns; ++r) runs.push_back(RunNs(body, iterations));
    return Median(runs);
}

// Medians over kRuns runs of `body` and of its floor, run in turns so that a change in the
// machine's load falls on both alike.
std::pair<double, double> NsPerCallBeside(const std::function<void()>& body, const std::function<void()>& floor) {
    const int bodyIterations = Iterations(body), floorIterations = Iterations(floor);
    std::vector<double> bodyRuns, floorRuns;
    for (int r = 0; r < kRuns; ++r) {
        bodyRuns.push_back(RunNs(body, bodyIterations));
        floorRuns.push_back(RunNs(floor, floorIterations));
    }
    return {Median(bodyRuns), Median(floorRuns)};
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

// Bytes per live object over `count` objects made from the class object and kept alive
// without Init: growth of committed private memory and of the heap's busy blocks. The
// pointers that keep them are stored in memory never touched before, as a host's own list
// of objects would be, so their 4 or 8 bytes count as well.
struct LiveObjectBytes {
    double committed;
    double heapBlocks;
};
LiveObjectBytes BytesPerLiveObject(IClassFactory* factory, int count) {
    auto objects = static_cast<IUnknown**>(VirtualAlloc(nullptr, count * sizeof(IUnknown*), MEM_RESERVE | MEM_COMMIT,
                                                        PAGE_READWRITE));
    if (!objects) return {-1, -1};
    const SIZE_T committedBefore = PrivateBytes(), heapBefore = HeapBusyBytes();
    for (int i = 0; i < count; ++i)
        factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&objects[i]));
    const SIZE_T committedAfter = PrivateBytes(), heapAfter = HeapBusyBytes();
    for (int i = 0; i < count; ++i) objects[i]->Release();
    VirtualFree(objects, 0, MEM_RELEASE);
    return {static_cast<double>(committedAfter - committedBefore) / count,
            static_cast<double>(heapAfter - heapBefore) / count};
}

// The process's handles. Wine's GetProcessHandleCount answers 0, so there the process's own
// handle table is probed value by value: handles are multiples of 4, handed out lowest first.
DWORD HandleCount() {
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count) return count;
    for (UINT_PTR value = 4; value <= 4 * 8192; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
    }
    return count;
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

// Child mode: as a host does, through COM and the registration (this program imports OLEAUT32,
// so the DLL's imports are loaded already, as in any host that builds argument arrays): from
// the first request for the class to the first CallAsProc's return; exit code = microseconds.
int ColdStartThroughCom() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    SAFEARRAY* args = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    VARIANT* v = static_cast<VARIANT*>(args->pvData);
    V_VT(&v[0]) = VT_I4; V_I4(&v[0]) = 600;
    V_VT(&v[1]) = VT_I4; V_I4(&v[1]) = 100;
    double start = Now();
    ComPtr<ILanguageExtender> ext;
    if (FAILED(CoCreateInstance(CLSID_ZummerDoc, nullptr, CLSCTX_INPROC_SERVER, IID_ILanguageExtender,
                                reinterpret_cast<void**>(ext.GetAddressOf()))) ||
        FAILED(ext->CallAsProc(0, &args)))
        return -1;
    return static_cast<int>((Now() - start) / 1000);
}

// Median of `count` fresh processes of this program in child mode `mode`.
double ColdStartMicroseconds(const wchar_t* mode, int count) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::vector<double> runs;
    for (int r = 0; r < count; ++r) {
        std::wstring command = L"\"" + std::wstring(self) + L"\" " + mode;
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
    if (argc > 1 && std::strcmp(argv[1], "--cold-com") == 0) return ColdStartThroughCom();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    HMODULE module = LoadLibraryW(DllPath().c_str());
    if (!module) { std::fprintf(stderr, "bench: cannot load Zummer.dll\n"); return 1; }
    ComPtr<IClassFactory> factory;
    Export<GetClassObjectFn>(module, "DllGetClassObject")(CLSID_ZummerDoc, IID_IClassFactory,
                                                          reinterpret_cast<void**>(factory.GetAddressOf()));
    // First, while the heap holds no freed blocks of this size that the objects could reuse.
    const LiveObjectBytes bytes = BytesPerLiveObject(factory.Get(), 100000);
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
    // A row whose figure and floor are measured in turns.
    auto beside = [&rows](const char* name, const std::function<void()>& body, const char* floorName,
                          const std::function<void()>& floor) {
        const std::pair<double, double> ns = NsPerCallBeside(body, floor);
        rows.push_back({name, ns.first, floorName, ns.second});
    };
    beside("CallAsProc (real Beep)", [&] { ext->CallAsProc(0, &args); },
           "2 look-ups + 2 VariantChangeType + Beep", [&] {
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

    // Late-bound: through the object's IDispatch, against ITypeInfo::Invoke on the same
    // member with the same arguments.
    {
        _ZummerDoc* self = automation.Get();
        LONG found = 0;
        VARIANT findArgs[2];
        V_VT(&findArgs[0]) = VT_BYREF | VT_I4; V_I4REF(&findArgs[0]) = &found;  // last argument first
        V_VT(&findArgs[1]) = VT_BSTR; V_BSTR(&findArgs[1]) = name;
        DISPPARAMS params = {findArgs, nullptr, 2, 0};
        const DISPID findMethod = test::dispid::ILanguageExtender_FindMethod;
        beside("Invoke ILanguageExtender_FindMethod", [&] {
                   automation->Invoke(findMethod, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
               },
               "ITypeInfo::Invoke, same call", [&] {
                   typeInfo->Invoke(self, findMethod, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
               });

        // A script's variable, passed as VBScript passes it (VT_BYREF | VT_VARIANT): the object's
        // Invoke follows the reference and converts it to the parameter's type before the call.
        VARIANT variable;
        V_VT(&variable) = VT_I4; V_I4(&variable) = 0;
        VARIANT refArgs[2] = {findArgs[0], findArgs[1]};
        V_VT(&refArgs[0]) = VT_BYREF | VT_VARIANT; V_VARIANTREF(&refArgs[0]) = &variable;
        DISPPARAMS refParams = {refArgs, nullptr, 2, 0};
        beside("Invoke FindMethod, variable by reference", [&] {
                   automation->Invoke(findMethod, IID_NULL, 0, DISPATCH_METHOD, &refParams, nullptr, nullptr, nullptr);
               },
               "ITypeInfo::Invoke, typed reference", [&] {
                   typeInfo->Invoke(self, findMethod, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
               });

        BSTR text = SysAllocString(L"abc,def");
        LONG alias = 1;
        VARIANT termArgs[2];
        V_VT(&termArgs[0]) = VT_BYREF | VT_I4; V_I4REF(&termArgs[0]) = &alias;
        V_VT(&termArgs[1]) = VT_BYREF | VT_BSTR; V_BSTRREF(&termArgs[1]) = &text;
        DISPPARAMS termParams = {termArgs, nullptr, 2, 0};
        const DISPID termString = test::dispid::TermString;
        beside("Invoke TermString", [&] {
                   VARIANT r; VariantInit(&r);
                   automation->Invoke(termString, IID_NULL, 0, DISPATCH_METHOD, &termParams, &r, nullptr, nullptr);
                   VariantClear(&r);
               },
               "ITypeInfo::Invoke, same call", [&] {
                   VARIANT r; VariantInit(&r);
                   typeInfo->Invoke(self, termString, DISPATCH_METHOD, &termParams, &r, nullptr, nullptr);
                   VariantClear(&r);
               });

        DISPPARAMS none = {};
        const DISPID saveProperties = test::dispid::SaveProperties;
        auto trivial = [&] {
            automation->Invoke(saveProperties, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr);
        };
        beside("Invoke SaveProperties (trivial member)", trivial, "ITypeInfo::Invoke, same call", [&] {
            typeInfo->Invoke(self, saveProperties, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr);
        });

        // A peer: Wine's own Scripting.Dictionary, late-bound Count.
        CLSID dictionaryClsid;
        ComPtr<IDispatch> dictionary;
        if (SUCCEEDED(CLSIDFromProgID(L"Scripting.Dictionary", &dictionaryClsid)) &&
            SUCCEEDED(CoCreateInstance(dictionaryClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                       reinterpret_cast<void**>(dictionary.GetAddressOf())))) {
            LPOLESTR countName[] = {const_cast<LPOLESTR>(L"Count")};
            DISPID count = 0;
            dictionary->GetIDsOfNames(IID_NULL, countName, 1, 0, &count);
            beside("Invoke SaveProperties (trivial member)", trivial, "peer: Scripting.Dictionary Count", [&] {
                VARIANT r; VariantInit(&r);
                dictionary->Invoke(count, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &r, nullptr, nullptr);
            });
        }
        SysFreeString(text);
    }

    for (const Row& r : rows) std::printf("row\t%s\t%.1f\t%s\t%.1f\n", r.name, r.ns, r.floorName, r.floorNs);

    // Bytes per live object.
    {
        const int count = 20000;
        std::vector<IUnknown*> objects(count);
        SIZE_T before = PrivateBytes();
        for (auto& o : objects) factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&o));
        SIZE_T after = PrivateBytes();
        for (auto* o : objects) o->Release();
        std::printf("fact\tbytes per live object (%d live)\t%.1f\n", count,
                    static_cast<double>(after - before) / count);
        std::printf("fact\tbytes per live object, 10^5 live, committed\t%.1f\n", bytes.committed);
        std::printf("fact\tbytes per live object, 10^5 live, heap blocks\t%.1f\n", bytes.heapBlocks);
    }
    // Growth over 10^6 create/Init/GetInfo/CallAsProc/Done/release cycles, counted from the
    // end of the first 10^5 (heaps and caches warmed up).
    {
        const long cycles = 1000000, warmUp = 100000;
        SAFEARRAY* info = SafeArrayCreateVector(VT_VARIANT, 0, 1);
        SIZE_T warmBytes = 0;
        DWORD warmHandles = 0;
        long failures = 0;
        for (long cycle = 1; cycle <= cycles; ++cycle) {
            ComPtr<IInitDone> object;
            ComPtr<ILanguageExtender> calls;
            if (FAILED(factory->CreateInstance(nullptr, IID_IInitDone, reinterpret_cast<void**>(object.GetAddressOf()))) ||
                FAILED(object.As(&calls)) || object->Init(&conn) != S_OK || object->GetInfo(&info) != S_OK ||
                calls->CallAsProc(0, &args) != S_OK || object->Done() != S_OK)
                ++failures;
            if (cycle == warmUp) {
                calls.Reset();
                object.Reset();
                warmBytes = PrivateBytes();
                warmHandles = HandleCount();
            }
        }
        std::printf("fact\tprivate bytes growth, 10^6 cycles\t%lld\n",
                    static_cast<long long>(PrivateBytes()) - static_cast<long long>(warmBytes));
        std::printf("fact\thandle growth, 10^6 cycles\t%ld\n",
                    static_cast<long>(HandleCount()) - static_cast<long>(warmHandles));
        std::printf("fact\tfailed calls in the cycles\t%ld\n", failures);
        SafeArrayDestroy(info);
    }
    // The DLL file and what it imports.
    {
        WIN32_FILE_ATTRIBUTE_DATA data;
        GetFileAttributesExW(DllPath().c_str(), GetFileExInfoStandard, &data);
        std::printf("fact\tZummer.dll size, bytes\t%lu\n", data.nFileSizeLow);
        std::string imports;
        for (const std::string& dll : ImportedDlls(module)) imports += (imports.empty() ? "" : " ") + dll;
        std::printf("fact\tZummer.dll imports\t%s\n", imports.c_str());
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
        std::printf("fact\tDllRegisterServer, us (median of %d)\t%.0f\n", kRuns, Median(runs) / 1000);
    }
    std::printf("fact\tcold load to first tone, us (median of 7)\t%.0f\n", ColdStartMicroseconds(L"--cold", 7));
    // Registered by the runs above, in this build's view of the prefix.
    std::printf("fact\tcold CoCreateInstance to first tone, us (median of 3)\t%.0f\n",
                ColdStartMicroseconds(L"--cold-com", 3));

    typeInfo->Release();
    SafeArrayDestroy(args);
    SysFreeString(name);
    return 0;
}
