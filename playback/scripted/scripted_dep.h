// The one function of libscripted_dep, a library that the with_dep variant
// needs and that lies only in that variant's own directory.
#ifndef SCRIPTED_DEP_H
#define SCRIPTED_DEP_H

#if defined(_WIN32)
#if defined(SCRIPTED_DEP_BUILD)
#define SCRIPTED_DEP_API __declspec(dllexport)
#else
#define SCRIPTED_DEP_API __declspec(dllimport)
#endif
#else
#define SCRIPTED_DEP_API __attribute__((visibility("default")))
#endif

#define SCRIPTED_DEP_MAGIC 0x5c1e

extern "C" SCRIPTED_DEP_API int scripted_dep_value();

#endif  // SCRIPTED_DEP_H
