// The qz7 program: its parser, its dispatch and the handlers of the
// subcommands it runs itself. run() is the whole program minus process exit,
// so tests and other front ends can call it.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "qz7/argparse.hpp"

namespace qz7::cli {

// The command line speaks the common parser's names unqualified.
using argparse::Args;
using argparse::Argument;
using argparse::Kind;
using argparse::List;
using argparse::Nargs;
using argparse::option;
using argparse::Parser;
using argparse::positional;
using argparse::UsageExit;
using argparse::Value;

// The parser of the qz7 command line, built from the current codec table.
// Given the words to parse, only the subcommands named among them get their
// arguments: those words parse the same, and the rest is never built.
std::unique_ptr<Parser> build_parser(const std::vector<std::string>* words = nullptr);

// Runs one command line (the words after the program name) and returns the
// exit status. Failures that no handler catches are written to standard
// error and give status 1.
int run(const std::vector<std::string>& words);

// Resolves backslash escapes of a typed --delim ("\\t" -> tab, "\\x7c" -> "|",
// "\\u00a7", "\\N{SECTION SIGN}"); the result is UTF-8. Text that is not an
// escape is kept as typed, so a non-ASCII character stays one character.
// Malformed escapes raise ValueError.
std::string resolve_escapes(const std::string& typed);

// The info and integrity commands (they end the program through ExitRequest
// where their verdict is a non-zero status).
void cli_info(const std::string& path);
void cli_integrity(const std::string& path);

}  // namespace qz7::cli
