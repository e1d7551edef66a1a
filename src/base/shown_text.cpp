/*
 * Both quoting functions walk their bytes once, left to right, and build the result in a new
 * string. Tokens are judged byte by byte, so even well-formed UTF-8 in a token comes out as hex
 * escapes. File names are judged by whole sequences: utf8_length() decides where each one ends,
 * and is_utf8() steps through a text with the same answers.
 */
#include "base/shown_text.hpp"

namespace diag {

namespace {

constexpr char hex[] = "0123456789abcdef";

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Bytes shown in a $'...' run: control bytes, and those of no UTF-8 sequence.
bool escaped_at(std::string_view name, std::size_t i) {
  return is_control(static_cast<unsigned char>(name[i])) || utf8_length(name, i) == 0;
}

}  // namespace

// `at` must lie inside the text, since the first byte is read before any length is checked. The
// bytes c3 a9 give length 2 and value 3, then 3 << 6 | 0x29 = 0xe9, and 2 is returned.
std::size_t utf8_length(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(at);
  if (first < 0x80) return 1;
  std::size_t length;
  std::uint32_t value;
  // c0 and c1 are left out because they could only start overlong two-byte forms, so the range
  // check at the end needs no two-byte case.
  if (first >= 0xc2 && first <= 0xdf) {
    length = 2, value = first & 0x1fu;
  } else if (first >= 0xe0 && first <= 0xef) {
    length = 3, value = first & 0x0fu;
  } else if (first >= 0xf0 && first <= 0xf4) {
    length = 4, value = first & 0x07u;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to `length` bytes from `at` on.
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return 0;
    value = value << 6 | (byte(at + i) & 0x3fu);
  }
  // Overlong three- and four-byte forms, surrogates, and past U+10FFFF.
  if ((length == 3 && value < 0x800) || (length == 4 && value < 0x10000) || (value >= 0xd800 && value <= 0xdfff) ||
      value > 0x10ffff)
    return 0;
  return length;
}

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string shown_token(const char* data, std::size_t kept, std::uint64_t full_length) {
  std::string out = "\"";
  for (std::size_t i = 0; i < kept; ++i) {
    auto c = static_cast<unsigned char>(data[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  // The dots go inside the closing quote; a literal "..." at the end of a token looks the same.
  if (full_length > kept) out += "...";
  out += '"';
  return out;
}

std::string shown_file_name(std::string_view name) {
  bool plain = !name.empty() && is_utf8(name);
  for (char c : name) plain &= c != ' ' && !is_control(static_cast<unsigned char>(c));
  if (plain) return std::string(name);
  std::string out;
  bool in_quotes = false;  // inside '...'
  for (std::size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    if (escaped_at(name, i)) {
      if (in_quotes) out += '\'';
      in_quotes = false;
      out += "$'";
      // Takes in the whole run of neighbouring escaped bytes, so that they share one $'...'. One
      // byte at a time is enough, as a byte that starts no sequence is escaped alone.
      for (; i < name.size() && escaped_at(name, i); ++i) {
        switch (name[i]) {
          case '\t': out += "\\t"; break;
          case '\n': out += "\\n"; break;
          case '\v': out += "\\v"; break;
          case '\f': out += "\\f"; break;
          case '\r': out += "\\r"; break;
          default: {
            auto b = static_cast<unsigned char>(name[i]);
            out += "\\";
            // Three octal digits, top two bits first: 0xe9 gives 3, 5, 1.
            out += static_cast<char>('0' + (b >> 6));
            out += static_cast<char>('0' + ((b >> 3) & 7));
            out += static_cast<char>('0' + (b & 7));
          }
        }
      }
      out += '\'';
      continue;
    }
    if (c == '\'') {
      // Outside the quotes: \' , then on.
      if (in_quotes) out += '\'';
      in_quotes = false;
      out += "\\'";
      ++i;
      continue;
    }
    // Quotes open only when a byte needs them and stay open across ordinary characters, so a b
    // becomes 'a b' with one pair.
    if (!in_quotes) out += '\'';
    in_quotes = true;
    // A UTF-8 sequence goes whole.
    const std::size_t n = utf8_length(name, i);
    out.append(name, i, n);
    i += n;
  }
  if (in_quotes) out += '\'';
  if (out.empty()) out = "''";
  return out;
}

}  // namespace diag
