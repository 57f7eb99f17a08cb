// A host connection object for tests: an IDispatch that knows RegisterProfileAs and AddError,
// records every call made on it and counts its own references. It can be told to lack a
// method, to fail a call (also with a dispatch exception), and to run code from inside a call
// (to re-enter the component the way a host may).
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace test {

struct Arg {
    VARTYPE vt = VT_EMPTY;
    long number = 0;     // VT_I2, VT_I4
    std::wstring text;   // VT_BSTR
    bool operator==(const Arg& other) const {
        return vt == other.vt && number == other.number && text == other.text;
    }
};
Arg I2(short value);
Arg Text(const wchar_t* value);
std::string Describe(const Arg& arg);

struct Call {
    std::wstring name;
    WORD flags = 0;
    std::vector<Arg> args;  // first argument first
};

class RecordingConnection : public IDispatch {
public:
    RecordingConnection() = default;
    RecordingConnection(const RecordingConnection&) = delete;
    RecordingConnection& operator=(const RecordingConnection&) = delete;
    virtual ~RecordingConnection() = default;

    // References that others hold: the object itself (owned by the test) does not count.
    LONG References() const { return refs_; }

    std::vector<Call> calls;
    std::set<std::wstring> missing;             // names GetIDsOfNames does not know
    std::map<std::wstring, HRESULT> failures;   // what Invoke returns for a name
    bool raiseException = false;                // failures come as DISP_E_EXCEPTION with this scode
    // What such an exception carries.
    struct Exception {
        std::wstring source = L"host";
        std::wstring description = L"the host refused the call";
        WORD wCode = 0;         // when set, the exception names this code and no scode
        bool deferred = false;  // code and texts come only from pfnDeferredFillIn
    } exception;
    LONG fillIns = 0;           // how often the deferred fill-in ran
    std::function<void(const std::wstring&)> onCall;  // runs inside Invoke, after recording

    // The calls of one name.
    std::vector<Call> CallsOf(const std::wstring& name) const;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** typeInfo) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO* exception, UINT* argError) override;

private:
    LONG refs_ = 0;
};

}  // namespace test
