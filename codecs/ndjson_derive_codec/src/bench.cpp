// The codec's own benchmark: container in memory, round trip on a fresh
// object, comparison with plain xz, and the report.
#include "qz7/ndjson_derive_codec.hpp"
#include "qz7/text.hpp"

namespace qz7::ndjson_derive {

std::pair<Bytes, bench::StreamSizes> serialize(const StreamSet& streams, int preset) {
  return bench::serialize(streams, preset);
}

StreamSet deserialize(BytesView blob, uint64_t max_out) {
  return bench::deserialize(blob, bench::NameText::Latin1, max_out);
}

const bench::Program& bench_program() {
  static const bench::Program p{
      "ndjson_derive_pack", "ndjson_derive_codec (shred+derive)", "QZ-7 v3", bench::NameText::Latin1,
      [] { return std::make_unique<ShredDeriveJSON>(); },
      [](const Stats& st) { return " | derived leaves: " + with_commas(static_cast<uint64_t>(st.at("derived").as_integer())); }};
  return p;
}

std::string run_report(const std::string& input_path, int preset, std::optional<int64_t> max_lines,
                       RunResult* result) {
  return bench::run_report(bench_program(), input_path, preset, max_lines, result);
}

}  // namespace qz7::ndjson_derive
