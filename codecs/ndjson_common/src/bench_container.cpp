/*
 * Packs a codec's streams into one byte container and words the benchmark report. The container is
 * a varint stream count, then for each stream a length-prefixed name and a length-prefixed xz
 * payload; serialize writes that layout and deserialize walks it in the same order. The report
 * side takes a filled Figures and turns it into a size table, a comparison with plain LZMA and a
 * byte-for-byte verdict.
 */
#include "qz7/bench_container.hpp"

#include <algorithm>

#include "qz7/compression.hpp"
#include "qz7/text.hpp"
#include "qz7/varint.hpp"

namespace qz7::bench {

std::pair<Bytes, StreamSizes> serialize(const StreamSet& streams, int preset) {
  Bytes blob;
  StreamSizes sizes;
  encode_varint(streams.size(), blob);
  for (const auto& [name, data] : streams) {
    Bytes payload = xz_compress(data, preset);
    sizes.push_back({name, {data.size(), payload.size()}});
    encode_varint(name.size(), blob);
    blob += name;
    encode_varint(payload.size(), blob);
    blob += payload;
  }
  return {std::move(blob), std::move(sizes)};
}

namespace {

// Up to n bytes at pos (fewer when the blob ends first); pos moves past them.
BytesView take_upto(BytesView blob, size_t& pos, uint64_t n) {
  // Needs pos <= blob.size(), or the subtraction wraps; since k is capped at avail, pos still
  // satisfies this on return.
  size_t avail = blob.size() - pos;
  size_t k = n < avail ? static_cast<size_t>(n) : avail;
  BytesView out = blob.substr(pos, k);
  pos += k;
  return out;
}

}  // namespace

// Bytes after the last counted stream are ignored. If a name occurs twice, the later data replaces
// the earlier, yet both count towards max_out.
StreamSet deserialize(BytesView blob, NameText names, uint64_t max_out) {
  StreamSet out;
  auto [count, pos] = decode_varint(blob, 0);
  uint64_t total = 0;
  for (uint64_t i = 0; i < count; ++i) {
    auto [name_len, p1] = decode_varint(blob, pos);
    pos = p1;
    std::string name(take_upto(blob, pos, name_len));
    if (names == NameText::Utf8 && !is_valid_utf8(name))
      throw UnicodeDecodeError("stream name is not valid UTF-8");
    auto [payload_len, p2] = decode_varint(blob, pos);
    pos = p2;
    BytesView payload = take_upto(blob, pos, payload_len);
    if (payload.empty()) throw Failure("LZMAError", "Compressed data ended before the end-of-stream marker was reached");
    // max_out is one budget for all streams together: with 100 allowed and 60 used by the first,
    // the second may inflate to 40.
    Bytes data = xz_decompress(payload, max_out - total);
    total += data.size();
    out[name] = std::move(data);
  }
  return out;
}

std::string last_component(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string scope_text(std::optional<int64_t> max_lines) {
  if (max_lines && *max_lines != 0) return "first " + with_commas(*max_lines) + " lines";
  return "full file";
}

namespace {

std::string rjust(const std::string& s, size_t w) { return s.size() >= w ? s : std::string(w - s.size(), ' ') + s; }
std::string ljust(const std::string& s, size_t w) { return s.size() >= w ? s : s + std::string(w - s.size(), ' '); }

}  // namespace

std::string report_tail(const Figures& f) {
  std::string out = "\nStreams (raw -> lzma):\n";
  std::vector<size_t> order(f.sizes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indices by compressed size, largest first; stability keeps streams of equal size in
  // container order.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return f.sizes[a].second.second > f.sizes[b].second.second; });
  for (size_t i : order) {
    const auto& [name, rc] = f.sizes[i];
    out += "  " + ljust(name, 14) + " " + rjust(with_commas(rc.first), 14) + " -> " + rjust(with_commas(rc.second), 12) +
           "\n";
  }
  const double raw = static_cast<double>(f.raw.size());
  const double blob = static_cast<double>(f.container_bytes);
  const double xz = static_cast<double>(f.xz_bytes);
  auto share = [&](double n) {
    // Avoids dividing by a raw size of zero.
    if (f.raw.empty()) return std::string("  (original is empty)");
    return "  (" + fixed(n / raw * 100, 2) + "% of original)";
  };
  out += "\n" + f.version + " lossless:    " + rjust(with_commas(f.container_bytes), 14) + " bytes" + share(blob) + "\n";
  out += "plain LZMA (preset" + std::to_string(f.preset) + "): " + rjust(with_commas(f.xz_bytes), 14) + " bytes" +
         share(xz) + "\n";
  // The margin is the loser's size over the winner's: 150 bytes of xz against a 100-byte container
  // gives 50.0% and 1.50x. A tie takes the LZMA branch with 0.0%.
  if (f.container_bytes < f.xz_bytes)
    out += "Winner: " + f.version + " WINS by " + fixed((xz / blob - 1) * 100, 1) + "%  (" + fixed(xz / blob, 2) + "x)\n";
  else
    out += "Winner: LZMA WINS by " + fixed((blob / xz - 1) * 100, 1) + "%\n";
  const bool lossless = f.raw == f.decoded;
  out += std::string("\nLOSSLESS (byte-for-byte): ") + (lossless ? "True" : "False") + "\n";
  if (!lossless) {
    size_t n = std::min(f.raw.size(), f.decoded.size());
    size_t i = 0;
    while (i < n && f.raw[i] == f.decoded[i]) ++i;
    // i == n means one output is a prefix of the other, so only the lengths are reported.
    if (i < n) {
      // Shows up to 30 bytes before the difference and 30 from it on: i = 10 gives lo = 0 and a
      // 40-byte window.
      size_t lo = i >= 30 ? i - 30 : 0;
      auto slice = [&](const Bytes& b) { return byte_literal(BytesView(b).substr(lo, i + 30 - lo)); };
      out += "  first diff @ " + std::to_string(i) + ": " + slice(f.raw) + " vs " + slice(f.decoded) + "\n";
    }
    out += "  len original=" + std::to_string(f.raw.size()) + " decoded=" + std::to_string(f.decoded.size()) + "\n";
  }
  return out;
}

int64_t parse_int_word(const std::string& word) {
  size_t i = 0;
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) ++i;
  // At most 18 digits, leading zeros included, so stoll cannot overflow 64 bits; an empty word or
  // a lone sign fails too.
  bool ok = i < word.size() && word.size() - i <= 18;
  for (size_t j = i; ok && j < word.size(); ++j) ok = word[j] >= '0' && word[j] <= '9';
  if (!ok) throw ValueError("invalid literal for int() with base 10: '" + word + "'");
  return std::stoll(word);
}

}  // namespace qz7::bench
