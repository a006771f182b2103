// The benchmark and pack programs of the NDJSON codecs: one body, set apart
// per codec by a Program.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
  std::function<std::string(const Json& stats)> counts_tail;
};

// Encodes, packs, unpacks, decodes on a fresh codec object, compares with
// the encoded bytes and with plain xz; the report as text.
std::string run_report(const Program& p, const std::string& input_path, int preset,
                       std::optional<int64_t> max_lines, RunResult* result);
// The same, printed on standard output.
RunResult run(const Program& p, const std::string& input_path, int preset, std::optional<int64_t> max_lines);

// main of the benchmark program: [input] [preset] [max_lines]; exit status
// kExitLossless, kExitLossy, or kExitFailure with "error: Kind: message" on
// standard error and no report.
int bench_main(const Program& p, int argc, char** argv);
// main of the pack helper: pack INPUT OUTPUT [PRESET] | unpack CONTAINER OUTPUT.
int pack_main(const Program& p, int argc, char** argv);

}  // namespace qz7::bench
