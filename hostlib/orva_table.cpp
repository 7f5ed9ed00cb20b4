/*
 * Fills a library's function table by symbol name, and turns function sets, one bit per table
 * position, into counts and readable lists.
 */
#include "hostlib/orva_table.h"

namespace qvhost {

// A null library makes every entry null, so the returned set is 0.
std::uint32_t orvaFillTable(ORVA_MODULE library, tagOrvaInterface& table) {
#define QV_HOSTLIB_FILL(name, required)                                \
  table.ORVA_FILTER_##name = reinterpret_cast<PFN_ORVA_FILTER_##name>( \
      library != nullptr ? ORVA_dlsym(library, "ORVA_FILTER_" #name) : nullptr);
  ORVA_FUNCTION_LIST(QV_HOSTLIB_FILL)
#undef QV_HOSTLIB_FILL
  return orvaPresentFunctions(table);
}

int orvaFunctionCount(std::uint32_t set) {
  int n = 0;
  // Each pass clears the lowest set bit: 10110 becomes 10100, 10000, then 0, so n is 3.
  for (set &= kOrvaAllFunctions; set != 0; set &= set - 1) ++n;
  return n;
}

std::string orvaFunctionNames(std::uint32_t set) {
  std::string names;
  for (std::uint32_t id = 0; id < ORVA_FUNCTION_COUNT; ++id) {
    if ((set & (std::uint32_t{1} << id)) == 0) continue;
    if (!names.empty()) names += ", ";
    names += orvaFunctionName(id);
  }
  return names;
}

}  // namespace qvhost
