// The interface and class identifiers of the platform's headers, one data section each (/Gw), as
// the SDK's uuid.lib gives them: a link keeps only those it uses. Wine's uuid library holds them
// all in one section, which would put some 26 KiB of identifiers into every module.
#define INITGUID
#include <windows.h>
#include <ole2.h>
#include <oaidl.h>
#include <ocidl.h>
#include <objidl.h>
#include <cguid.h>
#include <comcat.h>

// Declared by Wine's headers without a DEFINE_GUID; the second not declared at all.
DEFINE_GUID(GUID_NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
DEFINE_GUID(IID_INoMarshal, 0xecc8691b, 0xc1db, 0x4dc0, 0x85, 0x5e, 0x65, 0xf6, 0xc5, 0x51, 0xaf, 0x49);
