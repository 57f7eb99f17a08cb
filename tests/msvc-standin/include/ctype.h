// Declarations of ucrtbase.dll functions that the UCRT's <ctype.h> has and Wine 8's lacks,
// named by libc++'s Windows locale support.
#include_next <ctype.h>
#ifndef STANDIN_CTYPE_ADDITIONS
#define STANDIN_CTYPE_ADDITIONS
#ifdef __cplusplus
extern "C" {
#endif
_ACRTIMP int __cdecl _islower_l(int, _locale_t);
_ACRTIMP int __cdecl _isupper_l(int, _locale_t);
#ifdef __cplusplus
}
#endif
#endif
