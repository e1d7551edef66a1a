/*
 * Copies a held string out in bounded pieces, moving an offset, and returns 0 at its end.
 */
#include "memory_io.hpp"

#include <algorithm>
#include <cstring>

namespace diag {

std::size_t MemorySource::read(char* buffer, std::size_t capacity) {
  ++reads_;
  std::size_t n = std::min({capacity, chunk_, data_.size() - offset_});
  std::memcpy(buffer, data_.data() + offset_, n);
  offset_ += n;
  return n;
}

}  // namespace diag
