// The bench command: one codec against the general-purpose compressors on
// one input, proven lossless first, printed as one ranked table.

#include <algorithm>
#include <cstring>
#include <iostream>
#include <sstream>

#include "qz7/cli/commands.hpp"
#include "qz7/compression.hpp"
#include "qz7/core.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/text.hpp"

namespace qz7::cli {

namespace {

std::string ljust(const std::string& s, size_t w) { return s.size() >= w ? s : s + std::string(w - s.size(), ' '); }
std::string rjust(const std::string& s, size_t w) { return s.size() >= w ? s : std::string(w - s.size(), ' ') + s; }

struct BenchRow {
  std::string label;
  uint64_t size;
};

}  // namespace

void cli_bench(const std::string& domain, const std::string& input_path, const std::optional<std::string>& template_csv,
               int64_t preset, std::optional<int64_t> max_lines, const std::string& delimiter, bool quote_aware) {
  CodecOptions eo;
  eo.template_csv = template_csv;
  eo.delimiter = delimiter;
  eo.quote_aware = quote_aware;
  CodecPtr encoder = make_codec(domain, eo);
  EncodeResult enc = encoder->encode(input_path, max_lines);
  const Bytes& data = enc.original;
  // Packed the way compress packs it, so the size is that of the container
  // compress would write.
  const Bytes body =
      pack(enc.streams, static_cast<int>(preset), B_XZ, encoder->stored_streams(), smallest_streams_for(data.size()))
          .body;
  enc.streams = StreamSet();

  CodecOptions vo;
  vo.delimiter = delimiter;
  CodecPtr decoder = make_codec(domain, vo);
  if (decoder->decode(unpack(body)) != data) throw RuntimeError("QZ-7 not lossless -- aborting bench");

  // Magic and codec id before the body, or the raw container compress would
  // write where it is smaller; the integrity trailer after either.
  const uint64_t structured = MAGIC.size() + 1 + body.size();
  const uint64_t raw = raw_container_size(data, B_XZ, static_cast<int>(preset), structured).value_or(UINT64_MAX);
  const uint64_t qz7_size = std::min(structured, raw) + INTEG_LEN;

  std::vector<BenchRow> rows = {
      {"QZ-7 (structure-aware)", qz7_size},
      {"gzip -9", gzip_compress(data, 9).size()},
      {"bzip2 -9", bz2_compress(data, 9).size()},
      {"xz/lzma -9", xz_compress(data, 9).size()},
      {"zstd -19", zstd_compress(data, 19).size()},
      {"brotli q11", brotli_compress(data, 11).size()},
  };
  std::stable_sort(rows.begin(), rows.end(), [](const BenchRow& a, const BenchRow& b) { return a.size < b.size; });

  const uint64_t n = data.size();
  // An empty input has no percentage; its sizes are shown against one byte.
  const double base = static_cast<double>(std::max<uint64_t>(n, 1));
  std::ostringstream out;
  out << "\n";
  const std::string scope = max_lines ? with_commas(*max_lines) + " lines" : "full";
  out << "=== QZ-7 bench: " << domain << " / " << basename_of(input_path) << " (" << scope << ") ===\n";
  out << "original: " << with_commas(n) << " bytes   |   QZ-7 lossless verified: True\n";
  out << ljust("method", 26) << " " << rjust("size", 14) << " " << rjust("ratio", 8) << " " << rjust("vs QZ-7", 9)
      << "\n";
  out << std::string(62, '-') << "\n";
  for (const auto& r : rows) {
    const bool ours = r.label == "QZ-7 (structure-aware)";
    const std::string vs =
        ours ? "--" : fixed(static_cast<double>(r.size) / static_cast<double>(qz7_size), 2) + "x";
    out << ljust(r.label, 26) << " " << rjust(with_commas(r.size), 14) << " "
        << rjust(fixed(static_cast<double>(r.size) / base * 100.0, 2), 7) << "% " << rjust(vs, 9) << "\n";
  }
  std::cout << out.str();
  std::cout.flush();
}

}  // namespace qz7::cli
