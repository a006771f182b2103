// The benchmark and pack programs of the NDJSON codecs: one body, set apart
// per codec by a Program.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "qz7/bench_container.hpp"
#include "qz7/codec.hpp"
#include "qz7/text.hpp"

namespace qz7::bench {

struct RunResult {
  bool lossless = false;
  uint64_t container_bytes = 0;
  uint64_t xz_bytes = 0;
};

// What sets one codec's benchmark apart from another's.
struct Program {
  std::string pack_name;  // e.g. "ndjson_derive_pack", for the usage line
  std::string title;      // report heading, e.g. "ndjson_derive_codec (shred+derive)"
  std::string version;    // e.g. "QZ-7 v3"
  NameText names = NameText::Latin1;
  std::function<std::unique_ptr<Codec>()> make_codec;
  // Text after "| columns: N" on the counts line, from the encode stats.
  std::function<std::string(const Stats& stats)> counts_tail;
};

// Encodes, packs, unpacks, decodes on a fresh codec object, compares with
// the encoded bytes and with plain xz; the report as text.
std::string run_report(const Program& p, const std::string& input_path, int preset,
                       std::optional<int64_t> max_lines, RunResult* result);
// The same, written to out and flushed.
RunResult run(const Program& p, const std::string& input_path, int preset, std::optional<int64_t> max_lines,
              std::ostream& out);

// main of the benchmark program: [input] [preset] [max_lines]; out and err
// are the program's standard output and error. Exit status kExitLossless or
// kExitLossy with the report on out, or kExitFailure with "error: Kind:
// message" on err and no report.
int bench_main(const Program& p, int argc, char** argv, std::ostream& out, std::ostream& err);
// main of the pack helper: pack INPUT OUTPUT [PRESET] | unpack CONTAINER
// OUTPUT; the usage line and failures go to err (the program's standard error).
int pack_main(const Program& p, int argc, char** argv, std::ostream& err);

}  // namespace qz7::bench
