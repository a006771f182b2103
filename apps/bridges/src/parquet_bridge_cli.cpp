// The parquet_bridge command line: words read by position, one option
// (--cluster-by NAME,NAME,...) picked out by hand.
#include <iostream>
#include <vector>

#include "qz7/bridges/parquet_bridge.hpp"
#include "qz7/errors.hpp"
#include "qz7/refusal.hpp"
#include "qz7/text.hpp"

namespace qz7::bridges {

namespace {

const char* const kUsage =
    "\n"
    "Lakehouse adapter: re-encode a Parquet/ORC file into an QZ-7 qcolumnar container\n"
    "(smaller than Parquet-zstd, queryable, value-exact), and back.\n"
    "\n"
    "Honest contract -- VALUE-exact, not byte-exact-Parquet:\n"
    "  QZ-7's whole-file gate reconstructs the *original bytes* of whatever it compresses.\n"
    "  A Parquet file's internal page compression + Thrift footer are NOT bit-reproducible\n"
    "  (same boundary as already-encapsulated DICOM), so we do NOT try to round-trip the\n"
    "  Parquet *bytes*. Instead we render the table to a deterministic CSV and compress THAT\n"
    "  with qcolumnar; the QZ-7 file round-trips that CSV byte-for-byte, i.e. the table values\n"
    "  exactly. The Arrow schema is stored alongside so the table can be re-materialised with\n"
    "  its original column types (`from_qz7(..., as_table=True)`), independent of CSV type\n"
    "  inference. Float columns round-trip through their exact text rendering.\n"
    "\n"
    "CLI:\n"
    "    parquet_bridge to   table.parquet  table.qz7\n"
    "    parquet_bridge from table.qz7      table.csv      # value-exact CSV\n"
    "\n";

// Prints the help to standard output, not the error stream, and returns 2, which run passes on as
// its own result so that a misuse differs from the 0 of a finished conversion.
int usage() {
  std::cout << kUsage << std::flush;
  return 2;
}

// Element 0 is the program name, so a command and a source make three words. Both are copied from
// their fixed positions before the option is cut out, so --cluster-by has to come after them.
int run(std::vector<std::string> words) {
  if (words.size() < 3) return usage();
  const std::string command = words[1];
  const std::string source = words[2];
  std::optional<std::vector<std::string>> cluster;
  for (size_t i = 0; i < words.size(); i++) {
    if (words[i] == "--cluster-by") {
      // Without its value the option would be taken for the output's name.
      if (i + 1 == words.size()) return usage();
      cluster = split(words[i + 1], ',');
      // Removing the option and its value together moves a later output name back to index 3: in
      // "parquet_bridge to t.parquet --cluster-by a,b t.qz7" words 3 and 4 go, and t.qz7 becomes
      // words[3].
      words.erase(words.begin() + static_cast<std::ptrdiff_t>(i), words.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      break;
    }
  }
  // Stays empty when no fourth word is left, which leaves the conversion to settle the output
  // name; the summary lines therefore print the name it returned.
  std::optional<std::string> out;
  if (words.size() > 3) out = words[3];
  if (command == "to") {
    const auto show = [](const std::string& lines) { std::cout << lines << std::flush; };
    ToQz7Result r = to_qz7(source, out, std::nullopt, cluster, show);
    std::cout << source << " -> " << r.out << ": " << with_commas(r.rows) << " rows x " << r.cols
              << " cols  parquet " << with_commas(r.source_bytes) << " -> qz7 " << with_commas(r.qz7) << "  ("
              << fixed(r.ratio, 2) << "x)" << std::endl;
    return 0;
  }
  if (command == "from") {
    std::string csv = from_qz7(source, out, [](const std::string& lines) { std::cout << lines << std::flush; });
    std::cout << source << " -> " << csv << " (value-exact table CSV)" << std::endl;
    return 0;
  }
  return usage();
}

}  // namespace

// The handler passes no exception object on, so report_tool_failure has to be called inside the
// catch block, while the exception is still the current one.
int parquet_bridge_main(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  try {
    return run(std::move(words));
  } catch (...) {
    return report_tool_failure(std::cout, std::cerr);
  }
}

}  // namespace qz7::bridges
