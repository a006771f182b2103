// Benchmark container (eight .xz-compressed streams in fixed order) and the
// benchmark run with its report.
#include <charconv>
#include <chrono>
#include <iostream>

#include "osmxml_internal.hpp"
#include "qz7/compression.hpp"
#include "qz7/errors.hpp"
#include "qz7/varint.hpp"

namespace qz7::osmxml {

// Blob layout: a varint count of streams, then for each one a varint name length, the name, a
// varint payload length and the payload. For "meta" that is 4, the four letters, the packed size
// and the packed bytes. deserialize() reads the fields in exactly this order, so both must change
// together.
Serialized serialize(const StreamSet& streams, int64_t preset) {
  if (preset < 0 || preset > 9) throw Failure("LZMAError", "Invalid compression preset: " + std::to_string(preset));
  Serialized s;
  encode_varint(stream_order().size(), s.blob);
  for (const auto& name : stream_order()) {
    const Bytes& data = streams.at(name);
    Bytes payload = xz_compress(data, static_cast<int>(preset));
    // Raw and packed sizes are noted in stream order, which is also the order of the rows in the
    // report of run().
    s.sizes.emplace_back(name, StreamSize{data.size(), payload.size()});
    encode_varint(name.size(), s.blob);
    s.blob += name;
    encode_varint(payload.size(), s.blob);
    s.blob += payload;
  }
  return s;
}

// Rebuilds the streams from names stored in the blob, so it does not depend on stream_order().
// max_out limits the decompressed size of all streams together, not of each one.
StreamSet deserialize(BytesView blob, uint64_t max_out) {
  Reader r(blob);
  const uint64_t n = r.varint();
  StreamSet out;
  uint64_t total = 0;
  for (uint64_t k = 0; k < n; ++k) {
    BytesView name = r.take(r.varint());
    // Stream names are plain ASCII; a byte above 0x7F ends the read with an error before the
    // payload is touched.
    for (unsigned char c : name)
      if (c > 0x7F) throw UnicodeDecodeError("'ascii' codec can't decode a stream name byte");
    BytesView payload = r.take(r.varint());
    // Even an empty stream packs to a non-empty .xz container with header and footer, so a
    // zero-length payload cannot have come from serialize().
    if (payload.empty()) throw Failure("LZMAError", "Compressed data ended before the end-of-stream marker was reached");
    // Each stream may use only what earlier ones left of the budget: with max_out 100 and a first
    // stream of 60 bytes, the second gets 40.
    Bytes data = xz_decompress(payload, max_out - total);
    total += data.size();
    out.set(std::string(name), std::move(data));
  }
  return out;
}

namespace {

// Text already as wide as the column is returned whole, never cut, so a large number shifts its
// row but keeps its digits.
std::string pad_left(const std::string& s, size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

std::string pad_right(const std::string& s, size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// A path without a slash is its own last component; one that ends in a slash gives an empty
// string.
std::string last_component(const std::string& path) {
  size_t p = path.rfind('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

double mb(uint64_t n) { return static_cast<double>(n) / 1048576.0; }

}  // namespace

// Shows the surroundings of the first differing byte and both lengths. When one text is a prefix
// of the other the loop finds nothing, and the length line alone tells them apart.
std::string diff_report(BytesView original, BytesView decoded) {
  std::string o;
  size_t common = std::min(original.size(), decoded.size());
  for (size_t i = 0; i < common; ++i) {
    if (original[i] != decoded[i]) {
      // The window starts up to 40 bytes before the difference and ends 40 after its start. For i
      // = 100 it covers bytes 60 to 139; for i = 10 it starts at 0 and is 50 bytes long. The test
      // on i keeps the unsigned subtraction from wrapping.
      size_t lo = i >= 40 ? i - 40 : 0;
      auto slice = [&](BytesView b) { return b.substr(std::min(lo, b.size()), i + 40 - lo); };
      o += "  first diff at byte " + std::to_string(i) + ":\n";
      o += "    orig: " + byte_literal(slice(original)) + "\n";
      o += "    dec : " + byte_literal(slice(decoded)) + "\n";
      break;
    }
  }
  o += "  len original=" + std::to_string(original.size()) + " decoded=" + std::to_string(decoded.size()) + "\n";
  return o;
}

// Encodes, packs, unpacks and decodes in one go, then reports. A mismatch is not an exception: it
// comes back as lossless = false, and the diff is added to the report.
RunResult run(const std::string& input_path, int64_t preset, std::optional<int64_t> max_lines,
              std::optional<int64_t> pbf_size, std::ostream& os) {
  using Clock = std::chrono::steady_clock;
  auto since = [](Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); };

  OsmxmlCodec codec;
  const auto t0 = Clock::now();
  EncodeOutput enc = codec.encode(input_path, max_lines);
  // All three times are measured from t0 and so are cumulative; the report subtracts neighbours to
  // get the cost of each step.
  const double t_enc = since(t0);
  Serialized ser = serialize(enc.streams, preset);
  const double t_ser = since(t0);
  // Decoding starts from the packed blob rather than from enc.streams, so the container format and
  // the compression are part of the round trip being checked.
  const Bytes decoded = codec.decode(deserialize(ser.blob));
  // The reference is enc.raw, the text that was really encoded. With a line limit that is only the
  // kept part of the input file.
  const bool lossless = decoded == enc.raw;
  const double t_dec = since(t0);

  const Bytes& original = enc.raw;
  const uint64_t blob_size = ser.blob.size();
  std::string scope = max_lines && *max_lines != 0 ? "first " + with_commas(*max_lines) + " lines" : "full file";
  std::string o;
  o += "\n=== osmxml_codec: " + last_component(input_path) + " (" + scope + ") ===\n";
  o += "Original (scope):    " + pad_left(with_commas(uint64_t{original.size()}), 14) + " bytes\n";
  o += "Counts: " + render_map(enc.counts) + "\n";
  o += "\nStreams (raw -> lzma):\n";
  for (const auto& [name, sz] : ser.sizes)
    o += "  " + pad_right(name, 12) + " " + pad_left(with_commas(sz.raw), 14) + " -> " +
         pad_left(with_commas(sz.packed), 12) + "\n";
  o += "\nQZ-7 lossless:       " + pad_left(with_commas(blob_size), 14) + " bytes  (" + fixed(mb(blob_size), 2) +
       " MB)\n";
  // An absent or zero size leaves the comparison out, which also keeps zero from being a divisor
  // below.
  if (pbf_size && *pbf_size != 0) {
    const auto pbf = static_cast<double>(*pbf_size);
    const auto blob = static_cast<double>(blob_size);
    o += "PBF baseline:        " + pad_left(with_commas(*pbf_size), 14) + " bytes  (" + fixed(pbf / 1048576.0, 2) +
         " MB)\n";
    // The percentage is how much larger the loser is than the winner: a blob of 80 against a PBF
    // of 100 gives 100 / 80 - 1, or 25%. Equal sizes take the second branch with 0%.
    if (blob < pbf)
      o += "  QZ-7 beats PBF by " + fixed((pbf / blob - 1) * 100, 1) + "%\n";
    else
      o += "  PBF beats QZ-7 by " + fixed((blob / pbf - 1) * 100, 1) + "%\n";
  }
  o += std::string("\nLOSSLESS (byte-for-byte): ") + (lossless ? "True" : "False") + "\n";
  o += "timings: encode " + fixed(t_enc, 1) + "s, +serialize " + fixed(t_ser - t_enc, 1) + "s, +decode/verify " +
       fixed(t_dec - t_ser, 1) + "s\n";
  if (!lossless) o += diff_report(original, decoded);
  os << o << std::flush;
  return {lossless, blob_size};
}

namespace {

// A decimal integer as Python's int() reads it (blanks around, one sign).
int64_t parse_int_word(const std::string& word) {
  std::string_view s = rstrip_space(lstrip_space(word));
  std::string_view d = s;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) d.remove_prefix(1);
  bool ok = !d.empty();
  for (char c : d) ok = ok && c >= '0' && c <= '9';
  int64_t v = 0;
  if (ok) {
    // std::from_chars accepts a leading minus but no plus, so the plus is dropped here. A doubled
    // sign such as "+-5" has already failed the digit test.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // A number beyond 64 bits sets r.ec and ends in the same ValueError as text that is no number.
    ok = r.ec == std::errc() && r.ptr == s.data() + s.size();
  }
  if (!ok) throw ValueError("invalid literal for int() with base 10: '" + word + "'");
  return v;
}

}  // namespace

// Arguments are positional and each has a default. Failures leave as exceptions for the caller to
// turn into an exit status; only a finished run returns a value here.
int bench_main(const std::vector<std::string>& args, std::ostream& out) {
  std::string input = args.size() > 0 ? args[0] : "data_sets/luxembourg.osm";
  int64_t preset = args.size() > 1 ? parse_int_word(args[1]) : 9;
  std::optional<int64_t> max_lines;
  if (args.size() > 2) {
    int64_t v = parse_int_word(args[2]);
    // Zero means no limit, so max_lines stays unset. A negative value is passed on, and the
    // encoder then drops that many lines from the end.
    if (v != 0) max_lines = v;
  }
  std::optional<int64_t> pbf;
  if (args.size() > 3) pbf = parse_int_word(args[3]);
  RunResult r = run(input, preset, max_lines, pbf, out);
  return r.lossless ? 0 : kExitLossy;
}

}  // namespace qz7::osmxml
