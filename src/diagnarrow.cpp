// diagnarrow: diagwide's job with 32-bit counts and a single-precision
// quotient, for cases of at most 65535 points whose pair total stays below
// 2^32.
#include "program_main.hpp"

int main(int argc, char** argv) { return diag::program_main<diag::NarrowProgram>(argc, argv); }
