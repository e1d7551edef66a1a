/*
 * Turns a Fault from the token reader into one line of text for the user. Each describe function
 * builds the same sequence: the place from where(), what was expected, what found() gives, and
 * then a reason. The reason comes from why() unless the kind needs wording that depends on the
 * value expected, such as its range or a hint about the --points option. Nothing here keeps state
 * or prints; the finished string goes back to the caller.
 */
#include "input/fault_messages.hpp"

namespace diag {

namespace {

std::string found(const Fault& fault) {
  // At the end of input there is no token to quote, so a fixed phrase stands in for it.
  return fault.kind == TokenFault::end_of_input ? std::string("end of input") : fault.token;
}

// Why a token that is not a number is no number.
std::string why(const Fault& fault) {
  switch (fault.kind) {
    case TokenFault::not_integer:
      return " (not an integer)";
    case TokenFault::byte_order_mark:
      return " (the input starts with a UTF-8 byte-order mark)";
    case TokenFault::compressed:
      return std::string(" (the input looks compressed with ") + fault.compressor + ": decompress it into the program, as " +
             fault.compressor + " -dc FILE does)";
    case TokenFault::comma_separated:
      return " (the input looks comma-separated: drop a header line and turn the commas into spaces, as tail -n +2 "
             "FILE | tr , ' ' does)";
    // Kinds without a general reason give an empty string, so callers can append the result
    // unchecked.
    default:
      return "";
  }
}

// A file of bare points read as cases goes wrong in its first case: its
// first x a negative count, or a count larger than the points that follow.
constexpr const char* bare_points_hint = "if the input is bare x y points, use --points";

}  // namespace

std::string where(std::uint64_t line, std::uint64_t case_number) {
  return "line " + std::to_string(line) + ": case " + std::to_string(case_number) + ": ";
}

std::string where(std::uint64_t line) { return "line " + std::to_string(line) + ": "; }

std::string describe_point_fault(const Fault& fault, char axis, std::uint64_t point) {
  std::string text = where(fault.line) + "expected " + axis + " of point " + std::to_string(point) + ", found " +
                     found(fault);
  // Handled before why(), which has no text for this kind: the limits are those of a signed 64-bit
  // coordinate.
  if (fault.kind == TokenFault::out_of_range)
    return text + ", which is out of range (-9223372036854775808 to 9223372036854775807)";
  return text + why(fault);
}

std::string describe_count_fault(const Fault& fault, std::uint64_t case_number) {
  std::string text = where(fault.line, case_number) + "expected a count, found " + found(fault);
  // Only case 1 gets the hint: a negative count in case 2 ends with just "(a count can't be
  // negative)".
  const bool first = case_number == 1;
  switch (fault.kind) {
    case TokenFault::negative_count:
      return text + " (a count can't be negative" + (first ? std::string("; ") + bare_points_hint : "") + ")";
    case TokenFault::out_of_range:
      return text + ", which is out of range (at most 18446744073709551615)";
    default:
      return text + why(fault);
  }
}

std::string describe_point_fault(const Fault& fault, std::uint64_t case_number, char axis, std::uint64_t point,
                                 std::uint64_t count) {
  std::string text = where(fault.line, case_number) + "expected " + axis + " of point " + std::to_string(point) +
                     " of " + std::to_string(count) + ", found " + found(fault);
  if (fault.kind == TokenFault::out_of_range)
    return text + ", which is out of range (-9223372036854775808 to 9223372036854775807)";
  // The first case ends short after coordinates came: as bare points would.
  if (fault.kind == TokenFault::end_of_input && case_number == 1 && (point > 1 || axis == 'y'))
    return text + " (" + bare_points_hint + ")";
  // An end of input at x of point 1 in case 1 also lands here, without the hint, since no
  // coordinate followed the count.
  return text + why(fault);
}

}  // namespace diag
