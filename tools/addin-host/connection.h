// The host's connection object, handed to the add-in's Init: an IDispatch that answers the two
// calls an add-in makes by name. It prints each message the way the host shows it, or, for
// --check, records every call and question the add-in puts to it.
#pragma once

#include <vector>

#include "host.h"

namespace host {

// One call of RegisterProfileAs or AddError as the add-in made it.
struct Message {
    std::wstring name;               // kRegisterProfileAs or kAddError
    std::vector<VARTYPE> types;      // the arguments' types, first argument first
    std::vector<std::wstring> args;  // the arguments as text
    std::wstring malformed;          // why the host refused the call, or empty
};

class Connection final : public IDispatch {
public:
    // `print`: show each message on standard output; otherwise only record it.
    explicit Connection(bool print = true) : print_(print) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // References held by others; the host's own object (on the stack) is not counted.
    LONG References() const { return refs_; }
    const std::vector<Message>& Messages() const { return messages_; }
    // Whatever else the add-in asked of the connection: other names, DISPIDs and interfaces.
    const std::vector<std::wstring>& Others() const { return others_; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** typeInfo) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO*, UINT* argError) override;

private:
    HRESULT Refuse(const std::wstring& name, const std::wstring& why, HRESULT hr);

    LONG refs_ = 0;
    bool print_;
    std::vector<Message> messages_;
    std::vector<std::wstring> others_;
};

}  // namespace host
