/*
 * Builds the messages for input that a case can't be read or counted from. Each starts with the
 * line and case number from where(), and takes its position and offending token from the reader,
 * so it must be called while the reader still holds them. The functions only return text;
 * reporting it is left to the caller.
 */
#include "case_driver.hpp"

namespace diag {

namespace {

std::string where(std::uint64_t line, std::uint64_t case_number) {
  return "line " + std::to_string(line) + ": case " + std::to_string(case_number) + ": ";
}

// Running out of input is told in words; any other fault shows the reader's token.
std::string found(const TokenReader& in) {
  return in.fault() == TokenFault::end_of_input ? std::string("end of input")
                                                : in.fault_token();
}

}  // namespace

std::string describe_count_fault(const TokenReader& in, std::uint64_t case_number,
                                 std::string_view program, std::uint64_t max_count) {
  std::string text = where(in.fault_line(), case_number) + "expected a count, found " + found(in);
  switch (in.fault()) {
    case TokenFault::negative_count:
      text += " (a count can't be negative)";
      break;
    case TokenFault::out_of_range:
      // A program with a limit below 64 bits names that limit instead, and the text built so far
      // is dropped. Only a limit of UINT64_MAX reaches the general wording.
      if (max_count < UINT64_MAX) return describe_count_beyond_range(in, case_number, program, max_count);
      text += ", which is out of range (at most 18446744073709551615)";
      break;
    default:
      break;
  }
  return text;
}

std::string describe_count_beyond_range(const TokenReader& in, std::uint64_t case_number,
                                        std::string_view program, std::uint64_t max_count) {
  // A fault of the reader (a count beyond 64 bits) carries its own line and
  // token; a count the reader accepted is the token it read last.
  bool from_fault = in.fault() == TokenFault::out_of_range;
  std::uint64_t line = from_fault ? in.fault_line() : in.last_token_line();
  std::string token = from_fault ? in.fault_token() : in.last_token_display();
  return where(line, case_number) + "the count " + token + " is beyond " + std::string(program) +
         "'s range of " + std::to_string(max_count) + " points a case; diagwide handles it";
}

// `point` is printed as given, so the caller settles whether numbering starts at 0 or 1.
std::string describe_point_fault(const TokenReader& in, std::uint64_t case_number, char axis,
                                 std::uint64_t point, std::uint64_t count) {
  std::string text = where(in.fault_line(), case_number) + "expected " + axis + " of point " +
                     std::to_string(point) + " of " + std::to_string(count) + ", found " +
                     found(in);
  if (in.fault() == TokenFault::out_of_range)
    text += ", which is out of range (-9223372036854775808 to 9223372036854775807)";
  return text;
}

// Doesn't look at the reader's fault: the input was well formed and only its total is too large,
// so the line comes from line_of_last_end().
std::string describe_total_beyond_range(const TokenReader& in, std::uint64_t case_number,
                                        std::string_view program, std::uint64_t count) {
  return where(in.line_of_last_end(), case_number) + "the pair total of its " +
         std::to_string(count) + " points reaches 2^32, beyond " + std::string(program) +
         "'s range; diagwide handles it";
}

}  // namespace diag
