// The qz7_arrow command line: one container to an IPC stream file, a
// Feather file, or a printed data frame. Parsing follows the usual
// option-parser conventions (unique prefixes, --opt=value, -- ends options).
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "qz7/bridges/qz7_arrow.hpp"
#include "qz7/errors.hpp"
#include "qz7/error_line.hpp"

namespace qz7::bridges {

namespace {

const char* const kProg = "qz7_arrow";
const char* const kUsage =
    "usage: qz7_arrow [-h] [--to {ipc,feather,pandas,polars}] [--out OUT]\n"
    "                 [--columns [COLUMNS ...]]\n"
    "                 qz7\n";
const char* const kHelp =
    "\n"
    "Bridge an QZ-7 queryable archive to the Arrow ecosystem.\n"
    "\n"
    "positional arguments:\n"
    "  qz7\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --to {ipc,feather,pandas,polars}\n"
    "  --out OUT\n"
    "  --columns [COLUMNS ...]\n";

// Thrown by parse and caught in qz7_arrow_main. It does not derive from std::exception, so a
// handler for that type would not take it.
struct UsageError {
  std::string message;
};

struct Args {
  std::string qz7;
  std::string to = "pandas";
  std::optional<std::string> out;
  // Unset means every column. An empty list, from --columns with no words after it, is a different
  // request: a table that has rows but no columns.
  std::optional<std::vector<std::string>> columns;
  bool help = false;
};

// A lone "-" counts as a positional, while "-5" counts as an option.
bool looks_like_option(const std::string& w) { return w.size() > 1 && w[0] == '-'; }

// Unknown words are collected and reported together at the end, but a missing or invalid option
// value throws at once, even when --help is also given.
Args parse(const std::vector<std::string>& words) {
  static const std::vector<std::string> options = {"--help", "--to", "--out", "--columns"};
  static const std::vector<std::string> targets = {"ipc", "feather", "pandas", "polars"};
  Args a;
  std::vector<std::string> positionals, unknown;
  bool only_positionals = false;
  for (size_t i = 0; i < words.size(); i++) {
    const std::string& w = words[i];
    if (only_positionals || !looks_like_option(w)) {
      positionals.push_back(w);
      continue;
    }
    // This also ends a --columns list, which would otherwise take the container's name as a
    // column: "--columns a b -- t.qz7" gives columns a and b and the positional t.qz7.
    if (w == "--") {
      only_positionals = true;
      continue;
    }
    if (w == "-h") {
      a.help = true;
      continue;
    }
    std::string name = w, value;
    bool inline_value = false;
    // Split at the first '=', so "--out=a=b" gives the name "--out" and the value "a=b".
    if (auto eq = w.find('='); eq != std::string::npos && w.rfind("--", 0) == 0) {
      name = w.substr(0, eq);
      value = w.substr(eq + 1);
      inline_value = true;
    }
    std::vector<std::string> matches;
    for (const auto& o : options)
      if (o == name) matches = {o};
    // Prefixes are tried when no exact name fits, so "--o" finds "--out". The length test keeps a
    // bare "--", left over from a word such as "--=x", from matching every option.
    if (matches.empty() && name.rfind("--", 0) == 0 && name.size() > 2)
      for (const auto& o : options)
        if (o.rfind(name, 0) == 0) matches.push_back(o);
    // The four present options differ in their first letter, so a prefix can become ambiguous once
    // an option is added that shares one.
    if (matches.size() > 1) {
      std::string list;
      for (size_t k = 0; k < matches.size(); k++) list += (k ? ", " : "") + matches[k];
      throw UsageError{"ambiguous option: " + name + " could match " + list};
    }
    if (matches.empty()) {
      unknown.push_back(w);
      continue;
    }
    const std::string& opt = matches[0];
    if (opt == "--help") {
      a.help = true;
      continue;
    }
    if (opt == "--columns") {
      std::vector<std::string> cols;
      // The inline form names one column and is not split: "--columns=a,b" asks for a single
      // column called "a,b".
      if (inline_value) cols.push_back(value);
      else
        while (i + 1 < words.size() && !looks_like_option(words[i + 1])) cols.push_back(words[++i]);
      // A repeated --columns replaces the earlier list and does not add to it.
      a.columns = cols;
      continue;
    }
    if (!inline_value) {
      // A value that starts with a dash has to be given inline, as in "--out=-x".
      if (i + 1 >= words.size() || looks_like_option(words[i + 1]))
        throw UsageError{"argument " + opt + ": expected one argument"};
      value = words[++i];
    }
    if (opt == "--to") {
      bool ok = false;
      for (const auto& t : targets) ok = ok || t == value;
      if (!ok)
        throw UsageError{"argument --to: invalid choice: '" + value +
                         "' (choose from 'ipc', 'feather', 'pandas', 'polars')"};
      a.to = value;
    } else {
      a.out = value;
    }
  }
  // Help comes before the checks below, so it works without a container name and beside unknown
  // words.
  if (a.help) return a;
  if (positionals.empty()) throw UsageError{"the following arguments are required: qz7"};
  a.qz7 = positionals[0];
  // Surplus positionals go behind the unknown options whatever their order on the line: "t.qz7 y
  // --foo" reports "--foo y".
  for (size_t k = 1; k < positionals.size(); k++) unknown.push_back(positionals[k]);
  if (!unknown.empty()) {
    std::string list;
    for (size_t k = 0; k < unknown.size(); k++) list += (k ? " " : "") + unknown[k];
    throw UsageError{"unrecognized arguments: " + list};
  }
  return a;
}

}  // namespace

int qz7_arrow_main(int argc, char** argv) {
  // An argc of 0 gives an empty list instead of stepping past the end of argv.
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  Args args;
  try {
    args = parse(words);
  } catch (const UsageError& e) {
    std::cerr << kUsage << kProg << ": error: " << e.message << "\n";
    // Status 2 marks a wrong command line, and status 1 below a failure while reading or writing.
    return 2;
  }
  if (args.help) {
    std::cout << kUsage << kHelp;
    return 0;
  }
  try {
    ReadOptions options;
    options.columns = args.columns;
    if (args.to == "ipc" || args.to == "feather") {
      // An empty --out counts as not given. The suffix is appended, not swapped in: "t.qz7"
      // becomes "t.qz7.arrow".
      std::string out = args.out && !args.out->empty() ? *args.out
                                                       : args.qz7 + (args.to == "ipc" ? ".arrow" : ".feather");
      uint64_t size = args.to == "ipc" ? write_ipc(args.qz7, out, options) : write_feather(args.qz7, out, options);
      std::cout << "wrote " << size << " bytes -> " << out << std::endl;
    } else {
      auto frame = args.to == "polars" ? to_polars(args.qz7, options) : to_pandas(args.qz7, options);
      std::cout << frame->to_string() << std::endl;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << error_line(e) << std::endl;
    return 1;
  }
}

}  // namespace qz7::bridges
