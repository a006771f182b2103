// The codec's own benchmark: container in memory, round trip on a fresh
// object, comparison with plain xz, and the report.
#include <cstdio>

#include "qz7/compression.hpp"
#include "qz7/ndjson_shred_codec.hpp"
#include "qz7/text.hpp"

namespace qz7::ndjson_shred {

std::pair<Bytes, bench::StreamSizes> serialize(const StreamSet& streams, int preset) {
  return bench::serialize(streams, preset);
}

StreamSet deserialize(BytesView blob, uint64_t max_out) {
  return bench::deserialize(blob, bench::NameText::Utf8, max_out);
}

namespace {
std::string rjust(const std::string& s, size_t w) { return s.size() >= w ? s : std::string(w - s.size(), ' ') + s; }
}  // namespace

std::string run_report(const std::string& input_path, int preset, std::optional<int64_t> max_lines,
                       RunResult* result) {
  ShredJSON encoder;
  EncodeResult enc = encoder.encode(input_path, max_lines);
  auto [blob, sizes] = serialize(enc.streams, preset);
  // The container was just written: no stream can hold more than what went in.
  uint64_t written = 0;
  for (const auto& s : sizes) written += s.second.first;
  ShredJSON decoder;
  Bytes decoded = decoder.decode(deserialize(blob, written));
  Bytes plain = xz_compress(enc.original, preset);

  const Json& st = enc.stats;
  auto count = [&](const char* k) { return with_commas(st.at(k).get<uint64_t>()); };
  auto plain_n = [&](const char* k) { return std::to_string(st.at(k).get<uint64_t>()); };
  std::string out = "\n=== ndjson_shred_codec (shredded): " + bench::last_component(input_path) + " (" +
                    bench::scope_text(max_lines) + ") ===\n";
  out += "Original (scope):    " + rjust(with_commas(static_cast<uint64_t>(enc.original.size())), 14) + " bytes\n";
  out += "Lines: " + count("lines") + " | structured: " + count("structured") + " | verbatim: " + count("verbatim") +
         " | columns: " + plain_n("columns") + " | keys: " + plain_n("keys") + "\n";
  bench::Figures f;
  f.version = "QZ-7 v2";
  f.preset = preset;
  f.sizes = std::move(sizes);
  f.container_bytes = blob.size();
  f.xz_bytes = plain.size();
  f.raw = std::move(enc.original);
  f.decoded = std::move(decoded);
  out += bench::report_tail(f);
  if (result) *result = RunResult{f.raw == f.decoded, f.container_bytes, f.xz_bytes};
  return out;
}

RunResult run(const std::string& input_path, int preset, std::optional<int64_t> max_lines) {
  RunResult r;
  std::string report = run_report(input_path, preset, max_lines, &r);
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fflush(stdout);
  return r;
}

}  // namespace qz7::ndjson_shred
