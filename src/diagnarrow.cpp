// diagnarrow: diagwide's job with 32-bit counts and a single-precision
// quotient, for cases of at most 65535 points whose pair total stays below
// 2^32.
#include "case_driver.hpp"

int main(int argc, char** argv) { return diag::program_main<diag::NarrowWidths>(argc, argv); }
