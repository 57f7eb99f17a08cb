/*
 * Plays the host's side of a dispatch call. Names resolve to DISPIDs through one table, and Invoke
 * goes back through it, records the arguments, runs the test's hook and then succeeds or fails as
 * the test has set. A failure is a plain HRESULT or an exception whose details are written at once
 * or left to a callback. That callback finds its connection and code in a thread-local record, so
 * it must run on the thread that called Invoke, before another deferred failure there overwrites
 * the record.
 */
#include "recording_connection.h"

#include <sstream>

namespace test {
namespace {
// A name's DISPID is its index here plus one: RegisterProfileAs is 1, AddError is 2. The loop
// bound in GetIDsOfNames and the range check in Invoke must change with this table.
const wchar_t* const kNames[] = {L"RegisterProfileAs", L"AddError"};

// The exception a deferred fill-in completes: the caller runs it on this thread, after Invoke.
struct Pending {
    RecordingConnection* connection = nullptr;
    SCODE scode = S_OK;
};
thread_local Pending pending;

void Fill(EXCEPINFO* out, const RecordingConnection::Exception& raised, SCODE scode) {
    out->wCode = raised.wCode;
    // An EXCEPINFO names its error by wCode or by scode, not both, so a nonzero wCode leaves scode
    // at S_OK.
    out->scode = raised.wCode ? S_OK : scode;
    out->bstrSource = raised.source.empty() ? nullptr : SysAllocString(raised.source.c_str());
    out->bstrDescription = raised.description.empty() ? nullptr : SysAllocString(raised.description.c_str());
}

HRESULT STDAPICALLTYPE FillInLate(EXCEPINFO* out) {
    // The record is cleared after one fill-in, so a second run ends here and is not counted.
    if (!pending.connection) return E_UNEXPECTED;
    ++pending.connection->fillIns;
    Fill(out, pending.connection->exception, pending.scode);
    out->pfnDeferredFillIn = nullptr;
    pending = Pending();
    return S_OK;
}
}  // namespace

Arg I2(short value) { return Arg{VT_I2, value, {}}; }
Arg Text(const wchar_t* value) { return Arg{VT_BSTR, 0, value}; }

std::string Describe(const Arg& arg) {
    std::ostringstream out;
    out << "vt=" << arg.vt;
    if (arg.vt == VT_BSTR) {
        out << " text(" << arg.text.size() << " units)";
    } else {
        out << " " << arg.number;
    }
    return out.str();
}

std::vector<Call> RecordingConnection::CallsOf(const std::wstring& name) const {
    std::vector<Call> result;
    for (const Call& call : calls)
        if (call.name == name) result.push_back(call);
    return result;
}

HRESULT RecordingConnection::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
        *object = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG RecordingConnection::AddRef() { return InterlockedIncrement(&refs_); }
// Reaching zero deletes nothing, because the test owns the object.
ULONG RecordingConnection::Release() { return InterlockedDecrement(&refs_); }

HRESULT RecordingConnection::GetTypeInfoCount(UINT* count) {
    *count = 0;
    return S_OK;
}

HRESULT RecordingConnection::GetTypeInfo(UINT, LCID, ITypeInfo** typeInfo) {
    *typeInfo = nullptr;
    return DISP_E_BADINDEX;
}

HRESULT RecordingConnection::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
    if (count != 1) return DISP_E_UNKNOWNNAME;
    for (DISPID id = 0; id < 2; ++id) {
        if (wcscmp(names[0], kNames[id]) == 0 && !missing.count(kNames[id])) {
            ids[0] = id + 1;
            return S_OK;
        }
    }
    ids[0] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
}

HRESULT RecordingConnection::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                    EXCEPINFO* exception, UINT*) {
    if (id < 1 || id > 2) return DISP_E_MEMBERNOTFOUND;
    Call call;
    call.name = kNames[id - 1];
    call.flags = flags;
    // With cArgs 3 this reads rgvarg[2], [1], [0].
    for (UINT i = params->cArgs; i-- > 0;) {  // rgvarg holds the last argument first
        const VARIANT& v = params->rgvarg[i];
        Arg arg;
        arg.vt = V_VT(&v);
        if (arg.vt == VT_I2) arg.number = V_I2(&v);
        if (arg.vt == VT_I4) arg.number = V_I4(&v);
        if (arg.vt == VT_BSTR) arg.text.assign(V_BSTR(&v), SysStringLen(V_BSTR(&v)));
        call.args.push_back(arg);
    }
    calls.push_back(call);
    if (result) {  // a result the component must discard
        V_VT(result) = VT_BSTR;
        V_BSTR(result) = SysAllocString(L"result to discard");
    }
    // The hook runs before the failure lookup, so it can still change how this very call ends.
    if (onCall) onCall(call.name);

    auto failure = failures.find(call.name);
    if (failure == failures.end()) return S_OK;
    // A caller that passes no EXCEPINFO gets the plain failure code, even with raiseException set.
    if (raiseException && exception) {
        if (this->exception.deferred) {
            pending = Pending{this, failure->second};
            exception->pfnDeferredFillIn = &FillInLate;
        } else {
            Fill(exception, this->exception, failure->second);
        }
        return DISP_E_EXCEPTION;
    }
    return failure->second;
}

}  // namespace test
