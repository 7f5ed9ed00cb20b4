// Blocks of whole pages straight from the system, for the large buffers a
// port pools (its pictures). Given back, they leave the process at once:
// the C heap would keep a freed block resident wherever it lies in its
// arenas, and would raise its own threshold for mapping large blocks, so a
// pool that lets a picture go after a burst would give nothing back.
#ifndef ORVA_REF_PAGES_H
#define ORVA_REF_PAGES_H

#include <cstddef>

namespace orva_ref {

// Below this a block comes from the C heap: a mapping costs a system call
// and, on Windows, 64 KiB of address space at least (the colour planes of a
// 640x360 picture are 60 KiB each).
constexpr std::size_t kMappedBlockBytes = 32u << 10;

// Zeroed pages for `bytes`, null when they cannot be had.
void* MapPages(std::size_t bytes);
void UnmapPages(void* block, std::size_t bytes);

}  // namespace orva_ref

#endif  // ORVA_REF_PAGES_H
