// The codec's own benchmark: container in memory, round trip on a fresh
// object, comparison with plain xz, and the report.
#include "qz7/ndjson_shred_codec.hpp"

namespace qz7::ndjson_shred {

std::pair<Bytes, bench::StreamSizes> serialize(const StreamSet& streams, int preset) {
  return bench::serialize(streams, preset);
}

StreamSet deserialize(BytesView blob, uint64_t max_out) {
  return bench::deserialize(blob, bench::NameText::Utf8, max_out);
}

const bench::Program& bench_program() {
  static const bench::Program p{
      "ndjson_shred_pack", "ndjson_shred_codec (shredded)", "QZ-7 v2", bench::NameText::Utf8,
      [] { return std::make_unique<ShredJSON>(); },
      [](const Stats& st) { return " | keys: " + std::to_string(static_cast<uint64_t>(st.at("keys").as_integer())); }};
  return p;
}

std::string run_report(const std::string& input_path, int preset, std::optional<int64_t> max_lines,
                       RunResult* result) {
  return bench::run_report(bench_program(), input_path, preset, max_lines, result);
}

}  // namespace qz7::ndjson_shred
