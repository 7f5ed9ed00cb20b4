// A host-side translation unit that reaches for the plug-in's own header.
// It must not build: a host knows the plug-in only through include/host/.
#include "qv_orva_filter.h"

int hostReachesPlugin() { return 0; }
