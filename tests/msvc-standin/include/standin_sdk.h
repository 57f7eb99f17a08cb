// Force-included before every source: what makes Wine's headers act as the Windows SDK's under
// clang-cl. Test builds only; a real Visual C++ build has the SDK and needs none of this.
#pragma once
// WCHAR as wchar_t (Wine's default is char16_t), as in the SDK.
#define WINE_UNICODE_NATIVE
// GetExceptionCode()/GetExceptionInformation() as the compiler's intrinsics for __try/__except.
#define USE_COMPILER_EXCEPTIONS
// Wine's MIDL_INTERFACE carries no __declspec(uuid): __uuidof takes its template form, whose
// GUID constants are inline variables (emitted only where used, as the SDK's uuid attributes).
#ifdef __cplusplus
#define __WINE_UUID_ATTR inline
#endif
// Interlocked functions that Wine's winnt.h defines inline and clang-cl has as builtins: Wine's
// definitions under other names, the builtins kept.
#if defined(__x86_64__) || defined(_M_X64)
#define _InterlockedCompareExchange128 __standin_wine_InterlockedCompareExchange128
#else
#define _InterlockedAnd64 __standin_wine_InterlockedAnd64
#define _InterlockedOr64 __standin_wine_InterlockedOr64
#define _InterlockedXor64 __standin_wine_InterlockedXor64
#define _InterlockedIncrement64 __standin_wine_InterlockedIncrement64
#define _InterlockedDecrement64 __standin_wine_InterlockedDecrement64
#define _InterlockedExchangeAdd64 __standin_wine_InterlockedExchangeAdd64
#define _InterlockedExchangePointer __standin_wine_InterlockedExchangePointer
#define _InterlockedCompareExchangePointer __standin_wine_InterlockedCompareExchangePointer
#endif
// Wine 8's C headers have no struct timespec, which libc++'s thread support names.
#ifndef _TIMESPEC_DEFINED
#define _TIMESPEC_DEFINED
struct timespec { long long tv_sec; long tv_nsec; };
#endif
// The SDK's headers and uuid.lib have IID_INoMarshal; Wine 8's do not (uuid.c defines it).
#ifdef __cplusplus
extern "C" const struct _GUID IID_INoMarshal;
#else
extern const struct _GUID IID_INoMarshal;
#endif
