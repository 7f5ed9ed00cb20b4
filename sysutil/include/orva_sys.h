// The system-utility library: the few operating-system services the
// plug-in uses, behind one portable surface. Thread-safe.
#ifndef ORVA_SYS_H
#define ORVA_SYS_H

#include <cstddef>

#if defined(_WIN32)
#if defined(ORVA_SYS_BUILD)
#define ORVA_SYS_API __declspec(dllexport)
#else
#define ORVA_SYS_API __declspec(dllimport)
#endif
#else
#define ORVA_SYS_API __attribute__((visibility("default")))
#endif

typedef void* ORVA_MODULE;

extern "C" {
// snprintf that always terminates `buf` (when size > 0).
ORVA_SYS_API int ORVA_snprintf(char* buf, std::size_t size, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
// Decimal text to long, as atol; null gives 0. Saturates instead of
// overflowing.
ORVA_SYS_API long ORVA_atol(const char* text);
ORVA_SYS_API void ORVA_memzero(void* p, std::size_t size);
ORVA_SYS_API void ORVA_msleep(unsigned int ms);

// Opens a library by path (either separator). Its own directory is searched
// first for the libraries it depends on. Null on failure; ORVA_getlasterr
// then gives the system's code and ORVA_dlerror the loader's text.
ORVA_SYS_API ORVA_MODULE ORVA_dlopen(const char* path);
ORVA_SYS_API void* ORVA_dlsym(ORVA_MODULE module, const char* name);
ORVA_SYS_API int ORVA_dlclose(ORVA_MODULE module);
ORVA_SYS_API long ORVA_getlasterr();
// Text of the last failed ORVA_dlopen/ORVA_dlsym on this thread ("" if none).
ORVA_SYS_API const char* ORVA_dlerror();

// Test seam: every ORVA_msleep calls `hook` instead of sleeping while one is
// set (null restores sleeping).
typedef void (*ORVA_SleepHook)(unsigned int ms);
ORVA_SYS_API void ORVA_setSleepHook(ORVA_SleepHook hook);
}

#endif  // ORVA_SYS_H
