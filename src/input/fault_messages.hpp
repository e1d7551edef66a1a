// The messages for the faults of the input: "line L: case C: ", then what
// was expected and what was found instead ("expected a count, found \"x\"
// (not an integer)").  The program's name and a file's path go before them
// elsewhere (program_main.hpp).
#pragma once

#include <cstdint>
#include <string>

#include "input/token_reader.hpp"

namespace diag {

std::string where(std::uint64_t line, std::uint64_t case_number);
std::string describe_count_fault(const Fault& fault, std::uint64_t case_number);
std::string describe_point_fault(const Fault& fault, std::uint64_t case_number, char axis, std::uint64_t point,
                                 std::uint64_t count);
// Of an input of bare points, one case with no count: "line L: ...".
std::string where(std::uint64_t line);
std::string describe_point_fault(const Fault& fault, char axis, std::uint64_t point);

}  // namespace diag
