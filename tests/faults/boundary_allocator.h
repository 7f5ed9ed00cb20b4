// The host's allocator for the boundary test: this program's operator new,
// which the module's allocations bind to, fails once on request.
#ifndef BOUNDARY_ALLOCATOR_H
#define BOUNDARY_ALLOCATOR_H

namespace qvtest {
// The next allocation on the calling thread throws std::bad_alloc.
void failNextAllocation();
// No allocation on the calling thread fails.
void allowAllocations();
}  // namespace qvtest

#endif  // BOUNDARY_ALLOCATOR_H
