// Byte sources and sinks: the only places where the programs touch file
// descriptors.
//
// A ByteSource hands out the next bytes of the input, block by block; a
// ByteSink takes output bytes.  The programs use the descriptor versions below;
// the tests and the fuzz target use in-memory versions of their own, so the
// reader, the driver and the writer run unchanged on bytes held in memory.
//
// Faults of the environment are thrown, never returned: an unreadable input or
// an unwritable output throws EnvironmentError, and a closed output pipe
// (EPIPE, seen only when SIGPIPE is ignored) throws BrokenPipe, which ends the
// program quietly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace diag {

class EnvironmentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class BrokenPipe : public std::runtime_error {
 public:
  BrokenPipe() : std::runtime_error("broken pipe") {}
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most `capacity` bytes into `buffer`; returns how many were read,
  // 0 only at the end of input.  May return fewer than asked for: bytes are
  // handed on as soon as they arrive, which keeps interactive use working.
  virtual std::size_t read(char* buffer, std::size_t capacity) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all `size` bytes or throws.
  virtual void write(const char* data, std::size_t size) = 0;
};

// Hears of the input's bytes as they are read: the --progress status line
// (output/progress.hpp), told by every reader of a file descriptor.
class ReadWatcher {
 public:
  virtual void read(std::size_t bytes) = 0;

 protected:
  ~ReadWatcher() = default;
};

// Whether a read of `fd` failed only because the descriptor is in
// non-blocking mode and has nothing yet.
bool would_block(int error);
// Waits until a read of `fd` would not wait, as a blocking descriptor would
// have: for one in non-blocking mode that said EAGAIN.  False if poll itself
// fails (errno set).
bool wait_until_readable(int fd);
// Whether a read of `fd` would return now, without waiting: input is there,
// or its end, or a fault the read will say.
bool readable_now(int fd);

// A pipe read from is widened to `bytes` (when it is narrower and the
// system allows): its writer then waits for room less often, and each read
// finds more.  Anything else, and a refusal, is left as it is.
inline constexpr int wide_pipe_bytes = 1 << 20;
void widen_pipe(int fd, int bytes = wide_pipe_bytes);

// Reads a file descriptor with read(2), retrying on EINTR, and waiting with
// poll(2) when a descriptor in non-blocking mode has nothing yet (a parent
// may hand one over).  `before_read`, when set, runs before every read: the
// driver uses it to push pending output lines out before the program can
// block waiting for more input.  `progress`, when set, hears of every read.
// A read fault throws EnvironmentError with "`what`: reason", as in "can't
// read standard input: Is a directory".
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd, std::string what = "can't read standard input",
                    std::function<void()> before_read = {}, ReadWatcher* progress = nullptr)
      : fd_(fd), what_(std::move(what)), before_read_(std::move(before_read)), progress_(progress) {}
  std::size_t read(char* buffer, std::size_t capacity) override;

 private:
  int fd_;
  std::string what_;
  std::function<void()> before_read_;
  ReadWatcher* progress_;
};

// Writes a file descriptor with write(2), retrying on EINTR and short writes,
// and waiting with poll(2) while a non-blocking descriptor is full.
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void write(const char* data, std::size_t size) override;

 private:
  int fd_;
};

// A file operand, open for reading until destroyed.  Opening throws
// EnvironmentError with "PATH: reason" ("cases.txt: No such file or
// directory").
class InputFile {
 public:
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace diag
