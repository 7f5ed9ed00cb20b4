/*
 * Reserves and commits pages together, and frees the whole reservation, for which MEM_RELEASE
 * requires size 0.
 */
#include <windows.h>

#include "ref_pages.h"

namespace orva_ref {

void* MapPages(std::size_t bytes) {
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void UnmapPages(void* block, std::size_t) {
  if (block != nullptr) VirtualFree(block, 0, MEM_RELEASE);
}

}  // namespace orva_ref
