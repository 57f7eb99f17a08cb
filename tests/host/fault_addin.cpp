// An add-in that misbehaves on request, for driving addin-host into its failure paths. It
// implements the host's two interfaces, one property "Volume" (alias "Громкость", readable and
// writable), the procedure "Call" (alias "Вызвать", no parameters) and the function "Add" (alias
// "Сложить", two parameters, the second with a default). The environment variable
// FAULT_ADDIN="<operation>:<fault>" makes one operation misbehave:
//   fail   return E_ACCESSDENIED
//   throw  let a C++ exception escape
//   abort  call abort()
//   crash  write through a null pointer (an access violation)
//   hang   never return (hang-second: only while a second object lives)
// DllMain's process attach is the operation "DllMain".
// Done posts a message through the connection before its own fault, so that a caller sees
// that Done was called.
// FAULT_ADDIN_BREAKS="<check>" breaks the one rule of the contract that addin-host --check
// judges under that ID (see Breaks below), and nothing else.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <wrl/client.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "AddInLib.h"
#include "fault_addin.h"

using Microsoft::WRL::ComPtr;

namespace {

HMODULE module;
LONG objects;
LONG locks;
// thread.apartments:shared: the one connection of the process, replaced by each Init.
IDispatch* shared;
// thread.apartments:latest: the connection of the latest Init, held without a reference, which
// every Done posts to (thread.apartments:forgets: and forgets).
IDispatch* latest;

constexpr wchar_t kProgId[] = L"AddInHost.FaultAddIn";

// The fault asked for `operation`, or empty.
std::string FaultFor(const char* operation) {
    char value[128];
    const DWORD length = GetEnvironmentVariableA("FAULT_ADDIN", value, sizeof value);
    if (length == 0 || length >= sizeof value) return {};
    const std::string setting(value, length);
    const std::string prefix = std::string(operation) + ":";
    return setting.compare(0, prefix.size(), prefix) == 0 ? setting.substr(prefix.size()) : std::string();
}

// Whether FAULT_ADDIN_BREAKS names `rule`.
bool Breaks(const char* rule) {
    char value[64];
    const DWORD length = GetEnvironmentVariableA("FAULT_ADDIN_BREAKS", value, sizeof value);
    return length > 0 && length < sizeof value && std::string(value, length) == rule;
}

HRESULT Misbehave(const char* operation) {
    const std::string fault = FaultFor(operation);
    if (fault.empty()) return S_OK;
    if (fault == "hang" || (fault == "hang-second" && objects > 1)) Sleep(INFINITE);
    if (fault == "hang-second") return S_OK;
    if (fault == "throw") throw std::runtime_error(std::string("fault add-in: ") + operation);
    if (fault == "abort") abort();
    if (fault == "crash") *static_cast<volatile int*>(nullptr) = 0;
    return E_ACCESSDENIED;
}

HRESULT StoreText(BSTR* out, const wchar_t* text) {
    if (!out) return E_POINTER;
    SysFreeString(*out);
    *out = SysAllocString(text);
    return *out ? S_OK : E_OUTOFMEMORY;
}

struct Method {
    const wchar_t* name;
    const wchar_t* alias;
    LONG params;
    bool function;
};
const Method kMethods[] = {{L"Call", L"Вызвать", 0, false}, {L"Add", L"Сложить", 2, true}};
constexpr LONG kMethodCount = 2;

class FaultAddIn final : public IInitDone, public ILanguageExtender {
public:
    FaultAddIn() { InterlockedIncrement(&objects); }
    ~FaultAddIn() { InterlockedDecrement(&objects); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (dead_) return E_UNEXPECTED;
        // obj.identity: every other IUnknown comes from the second interface.
        if (iid == IID_IUnknown && Breaks("obj.identity") && unknowns_++ % 2) *out = static_cast<ILanguageExtender*>(this);
        else if (iid == IID_IUnknown || iid == IID_IInitDone) *out = static_cast<IInitDone*>(this);
        else if (iid == IID_ILanguageExtender && !Breaks("obj.interfaces:extender")) *out = static_cast<ILanguageExtender*>(this);
        // obj.interfaces: any interface at all is answered.
        else if (Breaks("obj.interfaces")) *out = static_cast<IInitDone*>(this);
        else return E_NOINTERFACE;
        InterlockedIncrement(&refs_);
        return S_OK;
    }
    // obj.refcount: AddRef called by a client does not count (QueryInterface still does); the
    // object is then released too early. It is not freed, but answers nothing more.
    ULONG STDMETHODCALLTYPE AddRef() override {
        return Breaks("obj.refcount") ? static_cast<ULONG>(refs_) : InterlockedIncrement(&refs_);
    }
    ULONG STDMETHODCALLTYPE Release() override {
        if (dead_) return 0;
        const ULONG left = InterlockedDecrement(&refs_);
        if (left == 0 && Breaks("obj.refcount")) dead_ = true;
        else if (left == 0) delete this;
        return left;
    }

    // IInitDone
    HRESULT STDMETHODCALLTYPE Init(IDispatch* connection) override {
        HRESULT hr = Misbehave("Init");
        // thread.apartments: only one object at a time works.
        if (SUCCEEDED(hr) && Breaks("thread.apartments") && objects > 1) hr = E_FAIL;
        if (FAILED(hr)) return hr;
        // thread.apartments:shared: one connection for the whole process; a second thread's Init
        // releases the first thread's.
        if (Breaks("thread.apartments:shared")) {
            if (shared) shared->Release();
            shared = connection;
            if (shared) shared->AddRef();
            return hr;
        }
        if (Breaks("thread.apartments:latest") || Breaks("thread.apartments:forgets")) latest = connection;
        connection_ = connection;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Done() override {
        if (Breaks("thread.apartments:shared")) {
            Post(shared, L"Done");
            if (shared) shared->Release();
            shared = nullptr;
            return Misbehave("Done");
        }
        if (Breaks("thread.apartments:latest") || Breaks("thread.apartments:forgets")) {
            Post(latest, L"Done");
            if (Breaks("thread.apartments:forgets")) latest = nullptr;
        } else {
            Post(connection_.Get(), L"Done");
        }
        const HRESULT hr = Misbehave("Done");
        // life.connection: the connection is kept alive past Done.
        if (connection_ && Breaks("life.connection")) connection_->AddRef();
        connection_.Reset();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE GetInfo(SAFEARRAY** info) override {
        const HRESULT hr = Misbehave("GetInfo");
        if (FAILED(hr)) return hr;
        if (!info || !*info) return DISP_E_BADINDEX;
        VARIANT version;
        V_VT(&version) = VT_BSTR;
        V_BSTR(&version) = SysAllocString(L"1000");
        // life.info: the version is no number.
        if (Breaks("life.info")) {
            VariantClear(&version);
            V_VT(&version) = VT_BOOL;
            V_BOOL(&version) = VARIANT_TRUE;
        }
        LONG index = 0;
        const HRESULT put = SafeArrayPutElement(*info, &index, &version);
        VariantClear(&version);
        return put;
    }

    // ILanguageExtender
    HRESULT STDMETHODCALLTYPE RegisterExtensionAs(BSTR* name) override {
        const HRESULT hr = Misbehave("RegisterExtensionAs");
        return FAILED(hr) ? hr : StoreText(name, L"Fault");
    }
    // One property, Volume.
    HRESULT STDMETHODCALLTYPE GetNProps(LONG* count) override { *count = 1; return S_OK; }
    HRESULT STDMETHODCALLTYPE FindProp(BSTR name, LONG* number) override {
        *number = name && (lstrcmpW(name, L"Volume") == 0 || lstrcmpW(name, L"Громкость") == 0) ? 0 : -1;
        // ext.unknown: a name that no property has finds property 0.
        if (Breaks("ext.unknown")) *number = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetPropName(LONG number, LONG alias, BSTR* name) override {
        // ext.props: the property has no alias.
        if (number == 0 && alias == 1 && Breaks("ext.props")) return StoreText(name, L"");
        return StoreText(name, number != 0 ? L"" : alias == 0 ? L"Volume" : L"Громкость");
    }
    HRESULT STDMETHODCALLTYPE GetPropVal(LONG number, VARIANT* value) override {
        if (number != 0) return DISP_E_MEMBERNOTFOUND;
        VariantClear(value);
        V_VT(value) = VT_I4;
        V_I4(value) = volume_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetPropVal(LONG number, VARIANT* value) override {
        if (number != 0) return DISP_E_MEMBERNOTFOUND;
        VARIANT converted;
        VariantInit(&converted);
        const HRESULT hr = VariantChangeType(&converted, value, 0, VT_I4);
        if (SUCCEEDED(hr)) volume_ = V_I4(&converted);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE IsPropReadable(LONG number, LONG* flag) override { *flag = number == 0; return S_OK; }
    HRESULT STDMETHODCALLTYPE IsPropWritable(LONG number, LONG* flag) override { *flag = number == 0; return S_OK; }
    HRESULT STDMETHODCALLTYPE GetNMethods(LONG* count) override {
        const HRESULT hr = Misbehave("GetNMethods");
        *count = kMethodCount;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE FindMethod(BSTR name, LONG* number) override {
        const HRESULT hr = Misbehave("FindMethod");
        *number = -1;
        for (LONG i = 0; i < kMethodCount && name; ++i)
            if (lstrcmpW(name, kMethods[i].name) == 0 || lstrcmpW(name, kMethods[i].alias) == 0) *number = i;
        // ext.methods: the second method's alias is not found.
        if (name && lstrcmpW(name, L"Сложить") == 0 && Breaks("ext.methods")) *number = -1;
        if (name && lstrcmpW(name, L"CALL") == 0 && Breaks("ext.unique:case")) *number = 1;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE GetMethodName(LONG number, LONG alias, BSTR* name) override {
        // ext.unique: the second method's alias is the first one's name (FindMethod then finds
        // only one of them), or that name in other letters' case.
        if (number == 1 && alias == 1 && Breaks("ext.unique")) return StoreText(name, kMethods[0].name);
        if (number == 1 && alias == 1 && Breaks("ext.unique:case")) return StoreText(name, L"CALL");
        // ext.range: a number past the last is given the first method's name.
        if (number >= kMethodCount && Breaks("ext.range")) number = 0;
        if (number < 0 || number >= kMethodCount) return StoreText(name, L"");
        return StoreText(name, alias == 0 ? kMethods[number].name : kMethods[number].alias);
    }
    HRESULT STDMETHODCALLTYPE GetNParams(LONG number, LONG* count) override {
        *count = number >= 0 && number < kMethodCount ? kMethods[number].params : 0;
        // ext.defaults:count: Add is said to have one parameter more than GetParamDefValue knows.
        if (number == 1 && Breaks("ext.defaults:count")) ++*count;
        return S_OK;
    }
    // Add's second parameter defaults to 1; the others have none.
    HRESULT STDMETHODCALLTYPE GetParamDefValue(LONG number, LONG param, VARIANT* value) override {
        VariantClear(value);
        if (number < 0 || number >= kMethodCount || param < 0 || param >= kMethods[number].params)
            return DISP_E_MEMBERNOTFOUND;
        // ext.defaults: a parameter that exists is refused.
        if (number == 1 && param == 0 && Breaks("ext.defaults")) return E_INVALIDARG;
        // ext.defaults:null: "no default" said with Null rather than Empty.
        if (number == 1 && param == 0 && Breaks("ext.defaults:null")) V_VT(value) = VT_NULL;
        if (number == 1 && param == 1) {
            V_VT(value) = VT_I4;
            V_I4(value) = 1;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE HasRetVal(LONG number, LONG* flag) override {
        *flag = number >= 0 && number < kMethodCount && kMethods[number].function;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CallAsProc(LONG, SAFEARRAY**) override { return Misbehave("CallAsProc"); }
    HRESULT STDMETHODCALLTYPE CallAsFunc(LONG, VARIANT*, SAFEARRAY**) override { return Misbehave("CallAsFunc"); }

private:
    // AddError(0, "FaultAddIn", text, 0) on the connection, if there is one.
    void Post(IDispatch* connection, const wchar_t* text) {
        if (!connection) return;
        LPOLESTR name = const_cast<LPOLESTR>(L"AddError");
        DISPID id;
        if (FAILED(connection->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id))) return;
        VARIANT args[4];
        V_VT(&args[3]) = VT_I2; V_I2(&args[3]) = 0;
        // life.messages: the code is text.
        if (Breaks("life.messages")) { V_VT(&args[3]) = VT_BSTR; V_BSTR(&args[3]) = SysAllocString(L"0"); }
        V_VT(&args[2]) = VT_BSTR; V_BSTR(&args[2]) = SysAllocString(L"FaultAddIn");
        V_VT(&args[1]) = VT_BSTR; V_BSTR(&args[1]) = SysAllocString(text);
        V_VT(&args[0]) = VT_I2; V_I2(&args[0]) = 0;
        DISPPARAMS params = {args, nullptr, 4, 0};
        connection->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
        for (VARIANT& arg : args) VariantClear(&arg);
    }

    LONG refs_ = 1;
    LONG unknowns_ = 0;
    bool dead_ = false;
    LONG volume_ = 5;
    ComPtr<IDispatch> connection_;
};

class Factory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
        *out = this;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&locks) + 1; }
    ULONG STDMETHODCALLTYPE Release() override { return InterlockedDecrement(&locks) + 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        // obj.create: no object can be made.
        if (Breaks("obj.create")) return E_OUTOFMEMORY;
        FaultAddIn* object = new FaultAddIn;
        const HRESULT hr = object->QueryInterface(iid, out);
        object->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock) InterlockedIncrement(&locks);
        else InterlockedDecrement(&locks);
        return S_OK;
    }
};

Factory factory;

std::wstring ClassKey() {
    wchar_t clsid[40];
    StringFromGUID2(CLSID_FaultAddIn, clsid, 40);
    return std::wstring(L"CLSID\\") + clsid;
}

LONG SetValue(const std::wstring& key, const wchar_t* name, const std::wstring& data) {
    HKEY hkey;
    LONG error = RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &hkey, nullptr);
    if (error != ERROR_SUCCESS) return error;
    error = RegSetValueExW(hkey, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                           static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(hkey);
    return error;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        module = instance;
        Misbehave("DllMain");
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (clsid != CLSID_FaultAddIn) return CLASS_E_CLASSNOTAVAILABLE;
    return factory.QueryInterface(iid, out);
}

// life.unload: the DLL never says it can go.
STDAPI DllCanUnloadNow() { return objects == 0 && locks == 0 && !Breaks("life.unload") ? S_OK : S_FALSE; }

// Registers the class under HKEY_CLASSES_ROOT with the DLL's full path; a path that COM could
// not load (MAX_PATH or longer) is registered by its short name.
STDAPI DllRegisterServer() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(module, &path[0], static_cast<DWORD>(path.size()));
        if (length == 0) return HRESULT_FROM_WIN32(GetLastError());
        if (length < path.size()) { path.resize(length); break; }
        path.resize(path.size() * 2);
    }
    if (path.size() >= MAX_PATH) {
        std::wstring shortPath(path.size() + 1, L'\0');
        const DWORD length = GetShortPathNameW(path.c_str(), &shortPath[0], static_cast<DWORD>(shortPath.size()));
        if (length == 0 || length >= shortPath.size()) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
        path.assign(shortPath, 0, length);
    }
    wchar_t clsid[40];
    StringFromGUID2(CLSID_FaultAddIn, clsid, 40);
    LONG error = SetValue(ClassKey() + L"\\InprocServer32", nullptr, path);
    // reg.threading: the registration writes a model that puts the object in another apartment.
    const wchar_t* model = Breaks("reg.threading:free") ? L"Free" : L"Apartment";
    if (error == ERROR_SUCCESS) error = SetValue(ClassKey() + L"\\InprocServer32", L"ThreadingModel", model);
    if (error == ERROR_SUCCESS) error = SetValue(ClassKey() + L"\\ProgID", nullptr, kProgId);
    if (error == ERROR_SUCCESS) error = SetValue(std::wstring(kProgId) + L"\\CLSID", nullptr, clsid);
    return HRESULT_FROM_WIN32(error);
}

STDAPI DllUnregisterServer() {
    RegDeleteTreeW(HKEY_CLASSES_ROOT, ClassKey().c_str());
    RegDeleteTreeW(HKEY_CLASSES_ROOT, kProgId);
    return S_OK;
}
