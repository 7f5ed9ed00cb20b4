// Where the direct targets cut their input into pushes: a small generator
// seeded by the input's first bytes, so a run is repeatable from its input.
#ifndef FUZZ_SPLITS_H
#define FUZZ_SPLITS_H

#include <cstddef>
#include <cstdint>

namespace qvfuzz {

class Splits {
 public:
  // Pieces are mostly up to `small` bytes, sometimes a TS packet's worth or
  // a datagram's (seven packets), else up to `large`.
  Splits(std::uint32_t seed, std::size_t small, std::size_t large)
      : m_state(seed * 2654435761u + 1), m_small(small), m_large(large) {}

  std::uint32_t next() {
    m_state ^= m_state << 13;
    m_state ^= m_state >> 17;
    m_state ^= m_state << 5;
    return m_state;
  }
  std::size_t piece() {
    const std::uint32_t r = next();
    switch (r & 3) {
      case 0:
        return 1 + (r >> 8) % m_small;
      case 1:
        return 188;
      case 2:
        return 7 * 188;
      default:
        return 1 + (r >> 8) % m_large;
    }
  }

 private:
  std::uint32_t m_state;
  const std::size_t m_small;
  const std::size_t m_large;
};

}  // namespace qvfuzz

#endif  // FUZZ_SPLITS_H
