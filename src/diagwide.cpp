// diagwide: for each case of points on standard input, the share of ordered
// pairs of points that lie on a common diagonal, counted in 64 bits and
// divided in double precision.
#include "program_main.hpp"

int main(int argc, char** argv) { return diag::program_main<diag::WideProgram>(argc, argv); }
