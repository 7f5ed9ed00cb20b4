/*
 * Takes zero-filled private mappings from the kernel and turns mmap's MAP_FAILED into the null
 * that callers test for.
 */
#include <sys/mman.h>

#include "ref_pages.h"

namespace orva_ref {

void* MapPages(std::size_t bytes) {
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

void UnmapPages(void* block, std::size_t bytes) {
  if (block != nullptr) munmap(block, bytes);
}

}  // namespace orva_ref
