// A host-side translation unit: everything a host compiles against.
#include "host/orva_interface.h"
#include "host/qv_common.h"
#include "host/qv_filter_interfaces.h"
#include "host/qv_plugin_exports.h"
#include "host/qv_result_codes.h"

int hostReachesHost() { return static_cast<int>(kOrvaRequiredFunctions != 0); }
