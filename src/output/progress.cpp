/*
 * Builds the status text from the byte count, the line writer's case count and the elapsed time,
 * and writes it straight to the descriptor. Each read leads to update(), which returns early until
 * the interval has passed; on a terminal it then cuts the text to whole fields and keeps a copy.
 * before_output() erases the drawn line and after_output() draws it again from that copy. The two
 * must be called as a pair on one thread, since the first takes the mutex and the second releases
 * it.
 */
#include "output/progress.hpp"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace diag {

namespace {

// "512 B", "12.3 KiB", "45.6 MiB", "1.2 GiB".
int put_size(char* out, std::size_t room, double bytes) {
  static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  // Stops at the last unit, so larger sizes stay in TiB: 1536 bytes give 1.5 KiB, 2048 TiB stay
  // 2048.0 TiB.
  while (bytes >= 1024 && unit + 1 < std::size(units)) {
    bytes /= 1024;
    ++unit;
  }
  if (unit == 0) return std::snprintf(out, room, "%.0f %s", bytes, units[unit]);
  return std::snprintf(out, room, "%.1f %s", bytes, units[unit]);
}

}  // namespace

std::size_t fitting_end(const std::size_t* ends, std::size_t fields, std::size_t width) {
  std::size_t end = 0;
  // Relies on ascending ends to stop at the first field too wide: ends 9, 18, 34 with width 20
  // give 18.
  for (std::size_t i = 0; i < fields && ends[i] <= width; ++i) end = ends[i];
  return end;
}

Progress::Progress(std::string_view program, std::uint64_t total_bytes, const LineWriter& lines, int fd)
    : program_(program),
      total_(total_bytes),
      lines_(lines),
      fd_(fd),
      terminal_(::isatty(fd) == 1),
      start_(std::chrono::steady_clock::now()),
      last_(start_) {}

std::uint64_t Progress::total_of(const std::vector<std::string_view>& inputs) {
  std::uint64_t total = 0;
  auto add = [&total](const struct stat& info) {
    if (!S_ISREG(info.st_mode)) return false;
    total += static_cast<std::uint64_t>(info.st_size);
    return true;
  };
  if (inputs.empty()) {
    struct stat info {};
    return ::fstat(STDIN_FILENO, &info) == 0 && add(info) ? total : 0;
  }
  for (std::string_view input : inputs) {
    struct stat info {};
    bool ok = input == "-" ? ::fstat(STDIN_FILENO, &info) == 0 : ::stat(std::string(input).c_str(), &info) == 0;
    // One input of unknown size makes the whole total unknown, and update() then leaves out the
    // total and percentage.
    if (!ok || !add(info)) return 0;
  }
  return total;
}

bool Progress::shares_terminal_with(int output_fd) const {
  struct stat out {}, err {};
  // For a terminal, st_rdev names the device itself, so descriptors opened separately on it still
  // match.
  return terminal_ && ::isatty(output_fd) == 1 && ::fstat(output_fd, &out) == 0 && ::fstat(fd_, &err) == 0 &&
         out.st_rdev == err.st_rdev;
}

void Progress::before_output() {
  mutex_.lock();
  if (drawn_) put("\r\x1b[K", 4);
}

void Progress::after_output() noexcept {
  if (drawn_) put(shown_, shown_size_);
  mutex_.unlock();
}

void Progress::put(const char* text, std::size_t size) const {
  for (std::size_t done = 0; done < size;) {
    ssize_t put = ::write(fd_, text + done, size - done);
    if (put <= 0) return;  // best effort: nobody may be reading
    done += static_cast<std::size_t>(put);
  }
}

void Progress::update(bool last) {
  auto now = std::chrono::steady_clock::now();
  // last_ starts at start_, so a run shorter than the interval shows only the line from finish().
  if (!last && now - last_ < interval) return;
  last_ = now;
  double seconds = std::chrono::duration<double>(now - start_).count();
  // The text takes at most 255 bytes; the erase and the newline fit after.
  char line[256 + 8];
  std::size_t at = 0;
  auto room = [&] { return std::size_t{256} - at; };
  auto advance = [&](int n) { at += n > 0 ? std::min(static_cast<std::size_t>(n), room() - 1) : 0; };
  if (terminal_) line[at++] = '\r';
  // The fields, each ending where the next starts: the program, the bytes
  // read, of how many, the cases, the rate.
  std::size_t ends[status_fields];
  std::size_t fields = 0;
  advance(std::snprintf(line + at, room(), "%.*s:", static_cast<int>(program_.size()), program_.data()));
  ends[fields++] = at;
  line[at++] = ' ';
  advance(put_size(line + at, room(), static_cast<double>(bytes_)));
  ends[fields++] = at;
  // Also keeps the percentage from dividing by zero.
  if (total_ != 0) {
    advance(std::snprintf(line + at, room(), " of "));
    advance(put_size(line + at, room(), static_cast<double>(total_)));
    advance(std::snprintf(line + at, room(), " (%.0f%%)", 100.0 * static_cast<double>(bytes_) / static_cast<double>(total_)));
    ends[fields++] = at;
  }
  std::uint64_t cases = lines_.lines();
  advance(std::snprintf(line + at, room(), ", %llu case%s", static_cast<unsigned long long>(cases),
                        cases == 1 ? "" : "s"));
  ends[fields++] = at;
  advance(std::snprintf(line + at, room(), ", "));
  // The rate is the average since the start, not that of the last interval.
  advance(put_size(line + at, room(), seconds > 0 ? static_cast<double>(bytes_) / seconds : 0.0));
  advance(std::snprintf(line + at, room(), "/s"));
  ends[fields++] = at;
  if (!terminal_) {
    line[at++] = '\n';
    put(line, at);
    return;
  }
  // On a terminal, the fields that fit its width less a column, so that the
  // line never wraps (the text is ASCII: a byte a column).
  winsize size{};
  if (::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    // The fields' ends from after the '\r'.
    for (std::size_t i = 0; i < fields; ++i) ends[i] -= 1;
    // The '\r' takes a byte but no column: at width 80, fields may end by column 79, and the 1 is
    // added back for it.
    at = 1 + fitting_end(ends, fields, size.ws_col - 1u);
  }
  // Waits here while answers are going out, so shown_ and drawn_ never change between the erase
  // and the redraw.
  std::lock_guard<std::mutex> lock(mutex_);
  std::memcpy(line + at, "\x1b[K", 3);
  at += 3;
  std::memcpy(shown_, line, at);
  shown_size_ = at;
  // The last line stays on screen: with drawn_ false, later output neither erases nor redraws it.
  drawn_ = !last;
  if (last) line[at++] = '\n';
  put(line, at);
}

}  // namespace diag
