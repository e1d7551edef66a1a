/*
 * Moves bytes through file descriptors with plain system calls, trying again after a signal and
 * turning other failures into exceptions.
 */
#include "byte_io.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace diag {

std::size_t FdSource::read(char* buffer, std::size_t capacity) {
  if (before_read_) before_read_();
  for (;;) {
    ssize_t got = ::read(fd_, buffer, capacity);
    // A short read is returned as it is, and 0 means end of input.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    throw EnvironmentError(std::string("can't read standard input: ") + std::strerror(errno));
  }
}

void FdSink::write(const char* data, std::size_t size) {
  // write() may take only part of the data, so the rest is offered again.
  while (size > 0) {
    ssize_t put = ::write(fd_, data, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) throw BrokenPipe();
      throw EnvironmentError(std::string("can't write standard output: ") + std::strerror(errno));
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
}

}  // namespace diag
