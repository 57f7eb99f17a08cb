// Wine's <math.h> gives the classification functions as C macros only; the Windows SDK's UCRT
// gives C++ functions, which libc++'s <cmath> names. The same functions, from the compiler.
#include_next <math.h>
#if defined(__cplusplus) && !defined(STANDIN_MATH_OVERLOADS)
#define STANDIN_MATH_OVERLOADS
#undef isnan
#undef isinf
#undef isfinite
inline bool isnan(float x) { return __builtin_isnan(x); }
inline bool isnan(double x) { return __builtin_isnan(x); }
inline bool isnan(long double x) { return __builtin_isnan(x); }
inline bool isinf(float x) { return __builtin_isinf(x); }
inline bool isinf(double x) { return __builtin_isinf(x); }
inline bool isinf(long double x) { return __builtin_isinf(x); }
inline bool isfinite(float x) { return __builtin_isfinite(x); }
inline bool isfinite(double x) { return __builtin_isfinite(x); }
inline bool isfinite(long double x) { return __builtin_isfinite(x); }
#endif
