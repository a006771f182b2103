/*
 * Carries out one subcommand given as a list of words. Compressing loads a column, builds the
 * container in memory and publishes it after a trial decode; decompressing writes the restored
 * values as an array or as lines of text; verifying decodes and reports. optimize_main picks the
 * handler from the first word, and the handlers find their file operands at fixed positions after
 * it. Failures leave as exceptions, so a handler that returns has succeeded with status 0, and
 * status 1 comes from an unrecognised subcommand.
 */
#include <cmath>
#include <cstdlib>
#include <ostream>

#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/json.hpp"
#include "qz7/numeric/npy.hpp"
#include "qz7/optimize/optimize.hpp"

namespace qz7::optimize {

namespace {
// The result refers into w, so the list must outlive it. Index 0 is the subcommand itself, which
// puts IN at 1 and OUT at 2.
const std::string& word(const std::vector<std::string>& w, size_t i, const char* what) {
  if (i >= w.size()) throw IndexError(std::string("missing ") + what + " argument");
  return w[i];
}

double parse_float_word(const std::string& s) {
  // Decimal text with optional surrounding blanks, as well as inf and nan;
  // hexadecimal forms are not numbers here.
  size_t a = s.find_first_not_of(" \t\n\r\f\v"), b = s.find_last_not_of(" \t\n\r\f\v");
  std::string t = a == std::string::npos ? "" : s.substr(a, b - a + 1);
  char* end = nullptr;
  // The 0.0 is a placeholder: whatever skips strtod here also makes the next test throw. That test
  // further demands that strtod used the whole text, so "0.01x" is refused instead of being read
  // as 0.01.
  double v = t.empty() || t.find_first_of("xX") != std::string::npos ? 0.0 : std::strtod(t.c_str(), &end);
  if (t.empty() || end != t.c_str() + t.size() || t.find_first_of("xX") != std::string::npos)
    throw ValueError("could not convert string to float: '" + s + "'");
  return v;
}

// Case matters: a name ending in ".NPY" does not match and gets text lines.
bool ends_with_npy(const std::string& s) { return s.size() >= 4 && s.compare(s.size() - 4, 4, ".npy") == 0; }

int cmd_compress(const std::vector<std::string>& w, std::ostream& out) {
  Column col = load_column(word(w, 1, "IN"));
  double frac = 0.0;
  // The first --bound wins and needs a word after it. Without the option frac stays 0, which
  // compress_column takes as lossless.
  for (size_t i = 0; i < w.size(); ++i)
    if (w[i] == "--bound") {
      frac = parse_float_word(word(w, i + 1, "--bound value"));
      break;
    }
  Bytes blob = compress_column(col, frac);
  const std::string& out_path = word(w, 2, "OUT");
  // The output appears only once the bytes on disk have decoded again.
  AtomicOutput file(out_path);
  file.write(blob);
  // The read-back below opens the file by its path, so the bytes must have left this object's
  // buffer first.
  file.flush();
  // A device or FIFO is written in place and cannot be read back: check the
  // bytes written instead.
  Meta meta = decompress_column(file.in_place() ? blob : read_file(file.temp_path())).second;
  // A failed decode throws before this point, so the output is never committed in that case.
  file.commit();
  std::string line = "wrote " + out_path + "  " + std::to_string(blob.size()) + " bytes  method=" + meta.method +
                     " codec=" + meta.codec + " mode=" + mode_name(meta.mode);
  if (meta.mode == Mode::Bounded) line += " max_err=" + std::to_string(meta.max_abs_error);
  out << line << "\n";
  // The certificate covers the same bytes that were written. Its computation decodes blob once
  // more, and the line shows the first 16 of its 64 hex digits.
  if (meta.mode == Mode::Bounded) {
    Json cert = bound_certificate(blob);
    out << "certificate: " << cert["certificate_sha256"].get<std::string>().substr(0, 16) << " ...\n";
  }
  return 0;
}

int cmd_decompress(const std::vector<std::string>& w, std::ostream& out) {
  // The whole container is decoded and checked before the output is opened, so a damaged input
  // throws without touching OUT.
  auto [col, meta] = decompress_column(read_file(word(w, 1, "IN")));
  const std::string& out_path = word(w, 2, "OUT");
  AtomicOutput file(out_path);
  if (ends_with_npy(out_path)) {
    file.write(numeric::make_npy_int64(col));
  } else {
    Bytes text;
    for (int64_t v : col) {
      text += std::to_string(v);
      text.push_back('\n');
      // Text is handed over in pieces of about 1 MiB, so a long column does not need all its lines
      // in memory at once. The write after the loop carries the rest, which is empty for an empty
      // column.
      if (text.size() >= (1 << 20)) {
        file.write(text);
        text.clear();
      }
    }
    file.write(text);
  }
  file.commit();
  out << "wrote " << out_path << "  " << col.size() << " values  (" << meta.method << "/" << meta.codec << ", "
      << mode_name(meta.mode) << ")\n";
  return 0;
}

int cmd_verify(const std::vector<std::string>& w, std::ostream& out) {
  Bytes blob = read_file(word(w, 1, "IN"));
  // Throws on any mismatch, so reaching the OK line is itself the result of the check.
  auto [col, meta] = decompress_column(blob);
  out << "OK  integrity verified  " << col.size() << " values  " << render_map(meta.to_json()) << "\n";
  if (meta.mode == Mode::Bounded) out << "bound certificate: " << render_map(bound_certificate(blob)) << "\n";
  return 0;
}
}  // namespace

const std::string& usage_text() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const std::string text =
      "qz7_optimize \xE2\x80\x94 QZ-7 adaptive numeric/columnar compressor with a never-worse\n"
      "guarantee, a brotli back-end, signal predictors, and an auditable BOUNDED (lossy)\n"
      "mode.\n"
      "\n"
      "Built from the outcome of a broad sweep of compression pipelines over many kinds\n"
      "of data (27 data tiers, 12,555 pipelines): the wins come from a cheap TRANSFORM\n"
      "pre-stage followed by a strong entropy back-end, chosen per column, with the\n"
      "guarantee that the output is never larger than a plain general-compressor\n"
      "baseline. Signal columns also get a linear-predictive or spectral model.\n"
      "Numeric columns can opt into BOUNDED mode, which guarantees a maximum absolute\n"
      "error and comes with a tamper-evident certificate of the honoured bound.\n"
      "\n"
      "Everything here is standard, publishable signal processing and entropy coding\n"
      "(delta, linear prediction, FFT, byte-plane reordering, xz/zstd/bz2/zlib/brotli).\n"
      "It uses no other engine of the product, and the container carries a SHA-256\n"
      "integrity trailer like the product's other containers.\n"
      "\n"
      "CLI:  qz7-optimize compress  in.npy  out.qz7o  [--bound 0.01]\n"
      "      qz7-optimize decompress in.qz7o out.npy\n"
      "      qz7-optimize verify     in.qz7o\n";
  return text;
}

int optimize_main(const std::vector<std::string>& words, std::ostream& out) {
  // Giving no words counts as asking for help and succeeds; an unknown subcommand prints the same
  // text but yields 1.
  if (words.empty()) {
    out << usage_text() << "\n" << std::flush;
    return 0;
  }
  // The array and file facilities are built in, so they are never missing.
  const std::string& cmd = words[0];
  int status;
  if (cmd == "compress") status = cmd_compress(words, out);
  else if (cmd == "decompress") status = cmd_decompress(words, out);
  else if (cmd == "verify") status = cmd_verify(words, out);
  else {
    out << usage_text() << "\n";
    status = 1;
  }
  // An exception from a handler skips this flush, so a caller that catches it must flush out
  // itself before reporting.
  out << std::flush;
  return status;
}

}  // namespace qz7::optimize
