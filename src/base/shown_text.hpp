// How bytes of the input and names of files are shown in messages, so that
// what a message shows can't act on the terminal it is written to and reads
// back as what was given.
//
// - A token is shown in double quotes: printable ASCII as it is, a quote or
//   a backslash escaped with a backslash, every other byte as \xNN; a token
//   longer than the bytes kept of it ends in "...".
// - A file name is shown as it is unless it is empty or holds white space,
//   control bytes or bytes that are not UTF-8; then it is quoted as the core
//   utilities quote it for a shell: in single quotes, a single quote as '\'',
//   and control bytes and bytes that are not UTF-8 in $'...' runs ('a b', '',
//   'a'$'\n''b', 'caf'$'\351''.txt').
// - utf8_length() tells the bytes of the UTF-8 sequence that starts at a
//   byte (1 for ASCII), or 0 where none does: a stray continuation byte, an
//   overlong form, a surrogate, a value past U+10FFFF, a sequence cut short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace diag {

// `kept` bytes of a token of `full_length` bytes.
std::string shown_token(const char* data, std::size_t kept, std::uint64_t full_length);

std::string shown_file_name(std::string_view name);

std::size_t utf8_length(std::string_view text, std::size_t at);
bool is_utf8(std::string_view text);

}  // namespace diag
