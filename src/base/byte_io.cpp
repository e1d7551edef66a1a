#include "base/byte_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/shown_text.hpp"

namespace diag {

namespace {

// Waits until `fd` is ready for `events`, as a blocking descriptor would
// have been; false if poll itself fails (errno set).
bool wait_until_ready(int fd, short events) {
  for (;;) {
    pollfd p{fd, events, 0};
    // POLLHUP and POLLERR also end this wait; the retried call then reports the condition.
    if (::poll(&p, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

bool wait_until_readable(int fd) { return wait_until_ready(fd, POLLIN); }

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, 0);
  while (r < 0 && errno == EINTR);
  // A failed poll, -1, counts as readable too, so the caller's read meets the fault.
  return r != 0;
}

void widen_pipe(int fd, int bytes) {
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) return;
  const int now = ::fcntl(fd, F_GETPIPE_SZ);
  // Past the system's bound for users (fs.pipe-max-size) the kernel says
  // EPERM, and the pipe stays as it was.
  if (now >= 0 && now < bytes) (void)::fcntl(fd, F_SETPIPE_SZ, bytes);
}

std::size_t FdSource::read(char* buffer, std::size_t capacity) {
  if (before_read_) before_read_();
  for (;;) {
    ssize_t got = ::read(fd_, buffer, capacity);
    if (got >= 0) {
      if (progress_) progress_->read(static_cast<std::size_t>(got));
      return static_cast<std::size_t>(got);
    }
    if (errno == EINTR) continue;
    // If the poll itself fails, errno is now poll's, and the message below gives that reason.
    if (would_block(errno) && wait_until_ready(fd_, POLLIN)) continue;
    throw EnvironmentError(what_ + ": " + std::strerror(errno));
  }
}

void FdSink::write(const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t put = ::write(fd_, data, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (would_block(errno) && wait_until_ready(fd_, POLLOUT)) continue;
      if (errno == EPIPE) throw BrokenPipe();
      throw EnvironmentError(std::string("can't write standard output: ") + std::strerror(errno));
    }
    // After a short write, say 3 of 10 bytes, the loop goes on with the remaining 7.
    data += put;
    size -= static_cast<std::size_t>(put);
  }
}

InputFile::InputFile(const std::string& path) {
  do {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) throw EnvironmentError(shown_file_name(path) + ": " + std::strerror(errno));
}

InputFile::~InputFile() { ::close(fd_); }

}  // namespace diag
