/*
 * Replaces the program's global operator new and delete with malloc and free, adding a per-thread
 * switch that makes one throwing allocation fail while other threads carry on.
 */
#include "boundary_allocator.h"

#include <cstdlib>
#include <new>

namespace {
// Allocations on this thread still to pass before one fails; -1: none fails.
thread_local int t_allocationsBeforeFailure = -1;
}  // namespace

void qvtest::failNextAllocation() { t_allocationsBeforeFailure = 0; }
void qvtest::allowAllocations() { t_allocationsBeforeFailure = -1; }

void* operator new(std::size_t size) {
  if (t_allocationsBeforeFailure == 0) {
    // Disarmed before the throw, so code that handles the failure can allocate again.
    t_allocationsBeforeFailure = -1;
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would look like exhausted memory, so zero bytes become one.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The non-throwing forms pair with the same free.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // The switch is not consulted here, so an armed failure waits for a throwing form.
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
