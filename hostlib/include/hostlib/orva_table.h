// The function table of a playback library, filled from its exports the
// way a filter's loader fills it, for host-side programs and tests that
// call a library directly.
#ifndef QV_HOSTLIB_ORVA_TABLE_H
#define QV_HOSTLIB_ORVA_TABLE_H

#include <cstdint>
#include <string>

#include "host/orva_interface.h"
#include "orva_sys.h"

namespace qvhost {

// The set of all 29 functions.
inline constexpr std::uint32_t kOrvaAllFunctions = (std::uint32_t{1} << ORVA_FUNCTION_COUNT) - 1;

// Sets every entry of `table` to the library's export "ORVA_FILTER_<name>",
// null where the library has none. `library` is an open ORVA_dlopen (or
// dlopen) handle and must stay open while the table is used. Returns the
// set of functions present (ORVA_FN_BIT).
std::uint32_t orvaFillTable(ORVA_MODULE library, tagOrvaInterface& table);

// How many functions `set` holds.
int orvaFunctionCount(std::uint32_t set);

// The names of the functions in `set`, in table order, joined with ", ".
std::string orvaFunctionNames(std::uint32_t set);

}  // namespace qvhost

#endif  // QV_HOSTLIB_ORVA_TABLE_H
