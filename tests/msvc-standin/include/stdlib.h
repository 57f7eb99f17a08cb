// Declarations of ucrtbase.dll functions that the UCRT's <stdlib.h> has and Wine 8's lacks,
// named by libc++'s Windows locale support.
#include_next <stdlib.h>
#ifndef STANDIN_STDLIB_ADDITIONS
#define STANDIN_STDLIB_ADDITIONS
#ifndef MB_CUR_MAX
#define MB_CUR_MAX ___mb_cur_max_func()
#endif
#ifdef __cplusplus
extern "C" {
#endif
_ACRTIMP float __cdecl _strtof_l(const char*, char**, _locale_t);
_ACRTIMP double __cdecl _strtod_l(const char*, char**, _locale_t);
#ifdef __cplusplus
}
#endif
#endif
