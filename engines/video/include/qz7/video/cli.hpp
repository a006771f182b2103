// Command line of the video codec: compress, decompress and verify.
#pragma once
#include <ostream>
#include <string>
#include <vector>

namespace qz7::video {

extern const char* const USAGE;

// Runs one subcommand given the words after the program name (or after
// "qz7 video"), writing its lines to out (the program's standard output), and
// returns the exit status: 0, or 1 with the usage text for an unknown
// subcommand. Failures are not caught: they reach the caller.
int main(const std::vector<std::string>& words, std::ostream& out);

}  // namespace qz7::video
