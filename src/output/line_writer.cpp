#include "output/line_writer.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdint>

#include "base/shown_text.hpp"

namespace diag {

std::size_t format_statistic(double value, char* out, int digits) {
  // to_chars in general form with a precision is defined as printf's %g with
  // that precision in the C locale, and is exact: it rounds the binary value.
  auto result = std::to_chars(out, out + max_line_chars - 1, value, std::chars_format::general, digits);
  // The room is ample for any double in this form with up to 17 digits.
  assert(result.ec == std::errc{});
  return static_cast<std::size_t>(result.ptr - out);
}

std::size_t format_count(u128 value, char* out) {
  // Nineteen digits at a time from the bottom, in 64-bit pieces, since
  // to_chars takes no 128-bit integers.
  constexpr std::uint64_t ten19 = 10000000000000000000u;
  std::uint64_t pieces[3];
  int count = 0;
  do {
    pieces[count++] = static_cast<std::uint64_t>(value % ten19);
    value /= ten19;
  } while (value != 0);
  char* p = std::to_chars(out, out + max_line_chars, pieces[count - 1]).ptr;
  for (int i = count - 2; i >= 0; --i) {
    // Later pieces keep their leading zeros: 19 digits each.
    char digits[19];
    char* end = std::to_chars(digits, digits + 19, pieces[i]).ptr;
    auto length = static_cast<std::size_t>(end - digits);
    std::fill(p, p + (19 - length), '0');
    std::copy(digits, end, p + (19 - length));
    p += 19;
  }
  return static_cast<std::size_t>(p - out);
}

LineWriter::LineWriter(ByteSink& sink, std::size_t capacity)
    : sink_(sink),
      buffer_(new char[std::max(capacity, 2 * max_line_chars)]),
      next_(buffer_.get()),
      limit_(buffer_.get() + std::max(capacity, 2 * max_line_chars)) {}

namespace {

constexpr char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void append_base64(std::string& out, std::string_view bytes) {
  auto byte = [&](std::size_t i) { return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0u; };
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (std::size_t k = 0; k < 4; ++k)
      out += k <= bytes.size() - i ? base64_digits[(group >> (18 - 6 * k)) & 63] : '=';
  }
}

// The input's name as a field: in TSV a tab, newline, carriage return or
// backslash is escaped with a backslash; in JSON, as a JSON string, or, if it
// is not UTF-8 (which a JSON string must be), as {"bytes":BASE64}.
void append_name(std::string& out, std::string_view name, Records records) {
  if (records == Records::json) {
    if (!is_utf8(name)) {
      out += "{\"bytes\":\"";
      append_base64(out, name);
      out += "\"}";
      return;
    }
    out += '"';
  }
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (records == Records::tsv) {
      if (c == '\t') out += "\\t";
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\\') out += "\\\\";
      else out += c;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\u00";
      out += hex[byte >> 4];
      out += hex[byte & 15];
    } else {
      out += c;
    }
  }
  if (records == Records::json) out += '"';
}

}  // namespace

void LineWriter::put_record(const LineFormat& format, std::uint64_t case_number, std::uint64_t points,
                            u128 pair_total, double statistic) {
  // One buffer for every record: no allocation a case once it has grown.
  std::string& line = record_;
  line.clear();
  char number[max_line_chars];
  auto decimal = [&](u128 v) { line.append(number, format_count(v, number)); };
  auto value = [&] {
    if (format.records == Records::json && !format.digits_given) {
      // The shortest digits that give the double back.
      auto result = std::to_chars(number, number + sizeof number, statistic);
      line.append(number, result.ptr);
    } else {
      line.append(number, format_statistic(statistic, number, format.digits));
    }
  };
  // Each field after a tab (TSV) or its name (JSON).
  static constexpr const char* json_names[] = {"{\"input\":", ",\"case\":", ",\"points\":", ",\"pairs\":",
                                               ",\"statistic\":"};
  const bool tsv = format.records == Records::tsv;
  auto field = [&](int i) {
    if (!tsv)
      line += json_names[i];
    else if (i != 0)
      line += '\t';
  };
  field(0);
  append_name(line, format.input, format.records);
  field(1);
  decimal(case_number);
  field(2);
  decimal(points);
  field(3);
  decimal(pair_total);
  field(4);
  value();
  if (!tsv) line += '}';
  put_text(line);
  lines_.store(lines_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void LineWriter::put_text(std::string_view text) {
  if (static_cast<std::size_t>(limit_ - next_) < text.size() + 1) flush();
  if (static_cast<std::size_t>(limit_ - buffer_.get()) < text.size() + 1) {
    // Longer than the buffer (a very long name): out on its own.
    std::string line(text);
    line += '\n';
    write_out(line.data(), line.size());
    return;
  }
  next_ = std::copy(text.begin(), text.end(), next_);
  *next_++ = '\n';
}

void LineWriter::put_lines(std::string_view text, std::uint64_t lines) {
  if (static_cast<std::size_t>(limit_ - next_) < text.size()) flush();
  if (static_cast<std::size_t>(limit_ - buffer_.get()) < text.size()) {
    write_out(text.data(), text.size());
  } else {
    next_ = std::copy(text.begin(), text.end(), next_);
  }
  lines_.store(lines_.load(std::memory_order_relaxed) + lines, std::memory_order_relaxed);
}

void LineWriter::flush() {
  if (!pending()) return;
  // Rewind before writing: a write that throws leaves nothing behind to be
  // written twice by a later flush.
  std::size_t size = static_cast<std::size_t>(next_ - buffer_.get());
  next_ = buffer_.get();
  write_out(buffer_.get(), size);
}

void LineWriter::write_out(const char* data, std::size_t size) {
  if (!guard_) {
    sink_.write(data, size);
    return;
  }
  guard_->before_output();
  struct After {
    OutputGuard* guard;
    ~After() { guard->after_output(); }
  } after{guard_};
  sink_.write(data, size);
}

}  // namespace diag
