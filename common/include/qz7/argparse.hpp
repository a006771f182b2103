// A small subcommand argument parser whose help, usage and error output
// follow the conventional layout ("usage: ...", "positional arguments:",
// "options:"). Help and version go to standard output with status 0; usage
// errors go to standard error with status 2. Both end parsing by throwing
// UsageExit after the text has been written.
#pragma once
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qz7::argparse {

using List = std::vector<std::string>;
// An attribute of the parsed record: absent, text, integer, flag or list.
using Value = std::variant<std::monostate, std::string, int64_t, bool, List>;

// The parsed-arguments record: the chosen subcommand and one attribute per
// argument of that subcommand (attributes of other subcommands do not exist).
struct Args {
  std::string cmd;
  std::map<std::string, Value> values;

  bool has(const std::string& dest) const { return values.count(dest) != 0; }
  // Absent (or not an attribute of this subcommand) gives nothing.
  std::optional<std::string> text(const std::string& dest) const;
  std::optional<int64_t> integer(const std::string& dest) const;
  bool flag(const std::string& dest) const;
  std::optional<List> list(const std::string& dest) const;
};

// Thrown after help, version or a usage error has been written.
struct UsageExit {
  int status;
};

enum class Nargs { One, Optional, OneOrMore, Remainder };
enum class Kind { Text, Int, Flag, Help, Version };

struct Argument {
  std::vector<std::string> flags;  // empty for a positional
  std::string dest;
  Kind kind = Kind::Text;
  Nargs nargs = Nargs::One;
  bool append = false;  // repeatable option: a list in command-line order
  std::vector<std::string> choices;
  Value default_value;  // monostate: absent
  std::string metavar;  // display name of the value
  std::optional<std::string> help;
};

class Parser {
 public:
  explicit Parser(std::string prog, std::optional<std::string> description = std::nullopt);

  // Positional: Parser::positional("input"); option: Parser::option({"--preset"}, "preset").
  Parser& add(Argument a);
  void set_version(std::string text) { version_ = std::move(text); }
  // Subcommands; the selector is required and stored under sub_dest.
  Parser& add_subcommand(const std::string& name, std::optional<std::string> help = std::nullopt);
  void set_sub_dest(std::string dest) { sub_dest_ = std::move(dest); }

  Args parse(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) const;

  std::string format_usage() const;
  std::string format_help() const;
  const std::string& prog() const { return prog_; }

 private:
  struct Sub {
    std::string name;
    std::optional<std::string> help;
    std::unique_ptr<Parser> parser;
  };

  [[noreturn]] void fail(std::ostream& err, const std::string& message) const;
  const Argument* resolve(const std::string& word, std::string* explicit_value, bool* has_explicit,
                          std::ostream& err) const;
  bool looks_like_option(const std::string& word) const;
  Value convert(const Argument& a, const std::string& word, std::ostream& err) const;
  // Parses a subcommand's words into args; returns the words it did not accept.
  List parse_own(const std::vector<std::string>& words, Args& args, std::ostream& out, std::ostream& err) const;

  std::string prog_;
  std::optional<std::string> description_;
  std::vector<Argument> args_;
  std::optional<std::string> version_;
  std::vector<Sub> subs_;
  std::string sub_dest_ = "cmd";
};

// Convenience builders.
Argument positional(const std::string& name, std::optional<std::string> help = std::nullopt);
Argument option(const std::string& flag, const std::string& dest, std::optional<std::string> help = std::nullopt);

}  // namespace qz7::argparse
