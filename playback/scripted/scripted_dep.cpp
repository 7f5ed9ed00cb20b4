/*
 * Returns the constant its callers were compiled with, for them to compare.
 */
#include "scripted_dep.h"

extern "C" int scripted_dep_value() { return SCRIPTED_DEP_MAGIC; }
