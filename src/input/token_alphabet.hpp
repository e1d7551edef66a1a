// The token alphabet: which bytes separate tokens and which may stand in one.
// Every reading path (the portable one, the vector kernels, the careful path
// for the unusual), the tests and the fuzz target's model take it from here,
// so a change to the grammar is one edit.
//
// - White space is the C locale's: ' ', and '\t' through '\r' (\t, \n, \v,
//   \f, \r).  Only '\n' ends a line, for the line numbers of messages.
// - A valid token is an optional sign ('+' or '-') followed by one or more
//   decimal digits, and nothing else.
// - Any other byte (bytes from 0x80 on included) makes its token invalid.
#pragma once

namespace diag::alphabet {

// White space is one byte and one range: that is all the vector classifiers
// test for, so the two must stay a description of the list below.
inline constexpr char blank = ' ';
inline constexpr char space_first = '\t';
inline constexpr char space_last = '\r';
inline constexpr char white_space[] = {' ', '\t', '\n', '\v', '\f', '\r'};
inline constexpr char line_end = '\n';
inline constexpr char minus = '-';
inline constexpr char plus = '+';
inline constexpr char digit_first = '0';
inline constexpr char digit_last = '9';

// A table of the list, for the byte-at-a-time paths: one load, no branch.
struct SpaceTable {
  bool space[256] = {};
  constexpr SpaceTable() {
    for (char c : white_space) space[static_cast<unsigned char>(c)] = true;
  }
};
inline constexpr SpaceTable space_table{};

constexpr bool is_space(char c) { return space_table.space[static_cast<unsigned char>(c)]; }
constexpr bool is_digit(char c) { return c >= digit_first && c <= digit_last; }
constexpr bool is_sign(char c) { return c == minus || c == plus; }

// The list and the byte-and-range form agree on every byte.
constexpr bool space_forms_agree() {
  for (int c = 0; c < 256; ++c) {
    bool ranged = c == blank || (c >= space_first && c <= space_last);
    if (ranged != space_table.space[c]) return false;
  }
  return true;
}
static_assert(space_forms_agree());

}  // namespace diag::alphabet
