// Blocks of whole pages straight from the system, for the large buffers a
// port holds or pools (its pictures, its start reserve, a probe for room).
// Given back, they leave the process at once. The C heap would keep a
// freed block resident wherever it lies in its arenas, and glibc raises
// its threshold for mapping a block to the size of each large one freed:
// after a port's start reserve of some MiB, every smaller block of the
// host's process would come from arenas that never shrink.
#ifndef ORVA_REF_PAGES_H
#define ORVA_REF_PAGES_H

#include <cstddef>
#include <utility>

namespace orva_ref {

// Below this a block comes from the C heap: a mapping costs a system call
// and, on Windows, 64 KiB of address space at least (the colour planes of a
// 640x360 picture are 60 KiB each).
constexpr std::size_t kMappedBlockBytes = 32u << 10;

// Zeroed pages for `bytes`, null when they cannot be had.
void* MapPages(std::size_t bytes);
void UnmapPages(void* block, std::size_t bytes);

// Pages held until reset or destroyed; empty when they could not be had.
class PageBlock {
 public:
  PageBlock() = default;
  explicit PageBlock(std::size_t bytes) : data_(MapPages(bytes)), size_(data_ ? bytes : 0) {}
  PageBlock(PageBlock&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  PageBlock& operator=(PageBlock&& other) noexcept {
    if (this != &other) {
      reset();
      std::swap(data_, other.data_);
      std::swap(size_, other.size_);
    }
    return *this;
  }
  PageBlock(const PageBlock&) = delete;
  PageBlock& operator=(const PageBlock&) = delete;
  ~PageBlock() { reset(); }

  void reset() {
    UnmapPages(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }
  explicit operator bool() const { return data_ != nullptr; }
  void* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace orva_ref

#endif  // ORVA_REF_PAGES_H
