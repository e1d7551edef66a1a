/*
 * Turns raw input bytes into text that can be printed in a message. Tokens get double quotes and
 * backslash escapes; file names get shell-style quoting, and only when a space, a control byte or
 * emptiness calls for it. The two functions share no state, and each builds and returns a new
 * string.
 */
#include "shown_text.hpp"

namespace diag {

namespace {

constexpr char hex[] = "0123456789abcdef";

// Bytes from 0x80 up don't count as control, so UTF-8 names pass through unescaped.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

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
  // The dots go inside the closing quote: kept 3 of "12345" gives "123...".
  if (full_length > kept) out += "...";
  out += '"';
  return out;
}

std::string shown_file_name(std::string_view name) {
  bool plain = !name.empty();
  for (char c : name) plain &= c != ' ' && !is_control(static_cast<unsigned char>(c));
  if (plain) return std::string(name);
  std::string out;
  bool in_quotes = false;  // inside '...'
  // No increment here: each branch advances i itself.
  for (std::size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    if (is_control(c)) {
      if (in_quotes) out += '\'';
      in_quotes = false;
      out += "$'";
      // A run of control bytes shares one $'...' group.
      for (; i < name.size() && is_control(static_cast<unsigned char>(name[i])); ++i) {
        switch (name[i]) {
          case '\t': out += "\\t"; break;
          case '\n': out += "\\n"; break;
          case '\v': out += "\\v"; break;
          case '\f': out += "\\f"; break;
          case '\r': out += "\\r"; break;
          default: {
            auto b = static_cast<unsigned char>(name[i]);
            out += "\\";
            // Three octal digits: 0x1b gives \033.
            out += static_cast<char>('0' + (b >> 6));
            out += static_cast<char>('0' + ((b >> 3) & 7));
            out += static_cast<char>('0' + (b & 7));
          }
        }
      }
      out += '\'';
      continue;
    }
    // A quote can't stand inside '...', so "it's a" becomes 'it'\''s a'.
    if (c == '\'') {
      // Outside the quotes: \' , then on.
      if (in_quotes) out += '\'';
      in_quotes = false;
      out += "\\'";
      ++i;
      continue;
    }
    if (!in_quotes) out += '\'';
    in_quotes = true;
    out += name[i++];
  }
  if (in_quotes) out += '\'';
  // Reached only for an empty name.
  if (out.empty()) out = "''";
  return out;
}

}  // namespace diag
