/*
 * Runs a codec from the command line, either as a benchmark or as a pack/unpack tool. The
 * benchmark path goes from encode through serialize, deserialize and decode, compresses the same
 * input with plain xz, and hands all figures to report_tail. Both entry points catch exceptions,
 * print them as one error line and turn them into an exit code.
 */
#include "qz7/bench_driver.hpp"

#include <ostream>

#include "qz7/compression.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/error_line.hpp"

namespace qz7::bench {

namespace {
std::string rjust(const std::string& s, size_t w) { return s.size() >= w ? s : std::string(w - s.size(), ' ') + s; }
}  // namespace

std::string run_report(const Program& p, const std::string& input_path, int preset,
                       std::optional<int64_t> max_lines, RunResult* result) {
  // Encoder and decoder are separate instances, so whatever the decoder needs must travel through
  // the container, not through state left by encoding.
  std::unique_ptr<Codec> encoder = p.make_codec();
  EncodeResult enc = encoder->encode(input_path, max_lines);
  auto [blob, sizes] = serialize(enc.streams, preset);
  // The container was just written: no stream can hold more than what went in.
  uint64_t written = 0;
  for (const auto& s : sizes) written += s.second.first;
  std::unique_ptr<Codec> decoder = p.make_codec();
  Bytes decoded = decoder->decode(deserialize(blob, p.names, written));
  Bytes plain = xz_compress(enc.original, preset);

  const Stats& st = enc.stats;
  // The codec's stats must hold every key looked up below; counts_tail adds what is particular to
  // the program.
  auto number = [&](const char* k) { return static_cast<uint64_t>(st.at(k).as_integer()); };
  auto count = [&](const char* k) { return with_commas(number(k)); };
  std::string out = "\n=== " + p.title + ": " + last_component(input_path) + " (" + scope_text(max_lines) + ") ===\n";
  out += "Original (scope):    " + rjust(with_commas(static_cast<uint64_t>(enc.original.size())), 14) + " bytes\n";
  out += "Lines: " + count("lines") + " | structured: " + count("structured") + " | verbatim: " + count("verbatim") +
         " | columns: " + std::to_string(number("columns")) + p.counts_tail(st) + "\n";
  Figures f;
  f.version = p.version;
  f.preset = preset;
  f.sizes = std::move(sizes);
  f.container_bytes = blob.size();
  f.xz_bytes = plain.size();
  // Moved only now because the size line and the plain xz run above still read enc.original.
  f.raw = std::move(enc.original);
  f.decoded = std::move(decoded);
  out += report_tail(f);
  // report_tail leaves f unchanged, so the comparison can be repeated here; result may be null.
  if (result) *result = RunResult{f.raw == f.decoded, f.container_bytes, f.xz_bytes};
  return out;
}

RunResult run(const Program& p, const std::string& input_path, int preset, std::optional<int64_t> max_lines,
              std::ostream& out) {
  RunResult r;
  // The report is complete before anything is written, so a failure while encoding or decoding
  // leaves out untouched.
  std::string report = run_report(p, input_path, preset, max_lines, &r);
  out.write(report.data(), static_cast<std::streamsize>(report.size()));
  out.flush();
  return r;
}

int bench_main(const Program& p, int argc, char** argv, std::ostream& out, std::ostream& err) {
  try {
    std::string input = argc > 1 ? argv[1] : "2024-01-01-12.json/2024-01-01-12.json";
    int64_t preset = argc > 2 ? parse_int_word(argv[2]) : 9;
    std::optional<int64_t> max_lines;
    if (argc > 3) {
      int64_t m = parse_int_word(argv[3]);
      // Zero means no limit, the same as leaving the argument out.
      if (m != 0) max_lines = m;
    }
    // Checked while still 64 bits wide; after the cast to int, a huge value could land inside 0 to
    // 9.
    if (preset < 0 || preset > 9) throw Failure("LZMAError", "Invalid compression preset: " + std::to_string(preset));
    RunResult r = run(p, input, static_cast<int>(preset), max_lines, out);
    return r.lossless ? kExitLossless : kExitLossy;
  } catch (const std::exception& e) {
    err << error_line(e) << std::endl;
    return kExitFailure;
  }
}

int pack_main(const Program& p, int argc, char** argv, std::ostream& err) {
  try {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "pack" && (argc == 4 || argc == 5)) {
      int preset = argc == 5 ? static_cast<int>(parse_int_word(argv[4])) : 9;
      std::unique_ptr<Codec> enc = p.make_codec();
      EncodeResult r = enc->encode(argv[2]);
      // Opened only after encode has succeeded, so input that cannot be encoded never gets as far
      // as the output path.
      AtomicOutput out(argv[3]);
      out.write(serialize(r.streams, preset).first);
      out.commit();
      return 0;
    }
    if (mode == "unpack" && argc == 4) {
      Bytes blob = read_file(argv[2]);
      std::unique_ptr<Codec> dec = p.make_codec();
      // Decoding finishes before the output is opened, so a damaged container fails first.
      Bytes data = dec->decode(deserialize(blob, p.names));
      AtomicOutput out(argv[3]);
      out.write(data);
      out.commit();
      return 0;
    }
    // Reached for an unknown mode or a wrong argument count; it shares exit code 1 with failures.
    err << "usage: " << p.pack_name << " pack INPUT OUTPUT [PRESET] | unpack CONTAINER OUTPUT" << std::endl;
    return 1;
  } catch (const std::exception& e) {
    err << error_line(e) << std::endl;
    return 1;
  }
}

}  // namespace qz7::bench
