// In-memory byte sources and sinks for the tests and the fuzz target: the
// reader, the driver and the writer run on them exactly as on descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/byte_io.hpp"

namespace diag {

// Serves a fixed byte string, at most `chunk` bytes per read, so tests can
// split tokens across reads at every possible place.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string data, std::size_t chunk = SIZE_MAX)
      : data_(std::move(data)), chunk_(chunk == 0 ? 1 : chunk) {}
  std::size_t read(char* buffer, std::size_t capacity) override;
  std::size_t reads() const { return reads_; }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t offset_ = 0;
  std::size_t reads_ = 0;
};

// Keeps everything written, and how many writes brought it.
class MemorySink final : public ByteSink {
 public:
  void write(const char* data, std::size_t size) override {
    text.append(data, size);
    ++writes;
  }
  std::string text;
  std::size_t writes = 0;
};

}  // namespace diag
