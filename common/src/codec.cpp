/*
 * Provides what codecs share: a set of named byte streams, fallbacks for optional encode methods,
 * the block back end's names, and line splitting. StreamSet keeps its streams in the order they
 * were first named and searches them one by one. The fallback encoders throw, so a codec must
 * override those it supports. Line reading builds on split_lines, which copies the views made by
 * split_line_views.
 */
#include "qz7/codec.hpp"

#include "qz7/files.hpp"

namespace qz7 {

// Adds an empty stream when the name is new; find and at leave the set unchanged.
Bytes& StreamSet::operator[](const std::string& name) {
  for (auto& it : items_)
    if (it.first == name) return it.second;
  items_.emplace_back(name, Bytes());
  return items_.back().second;
}

const Bytes* StreamSet::find(const std::string& name) const {
  for (const auto& it : items_)
    if (it.first == name) return &it.second;
  return nullptr;
}

const Bytes& StreamSet::at(const std::string& name) const {
  if (auto* b = find(name)) return *b;
  throw KeyError("'" + name + "'");
}

std::vector<std::string> StreamSet::names() const {
  std::vector<std::string> out;
  for (const auto& it : items_) out.push_back(it.first);
  return out;
}

ChunkResult Codec::encode_lines(const std::vector<std::string>&, bool) {
  throw RuntimeError("this codec does not encode line chunks");
}

BlockBackend parse_block_backend(const std::string& value) {
  if (value == "auto") return BlockBackend::Auto;
  if (value == "zstd") return BlockBackend::Zstd;
  throw ValueError("block_backend must be 'auto' or 'zstd', not '" + value + "'");
}

const char* block_backend_name(BlockBackend value) { return value == BlockBackend::Zstd ? "zstd" : "auto"; }

EncodeResult Codec::encode_streaming(const std::string&, std::optional<int64_t>) {
  throw RuntimeError("this codec has no bounded-memory encode");
}

// The views point into data, which must outlive them. A final newline opens no extra line: "a\n\n"
// gives "a" and "", and empty data gives no lines.
std::vector<BytesView> split_line_views(BytesView data, bool* trailing_newline) {
  std::vector<BytesView> lines;
  size_t start = 0;
  while (start < data.size()) {
    size_t p = data.find('\n', start);
    if (p == BytesView::npos) p = data.size();
    lines.push_back(data.substr(start, p - start));
    // Without a further newline p is the size, so start passes the end and the loop stops.
    start = p + 1;
  }
  if (trailing_newline) *trailing_newline = !data.empty() && data.back() == '\n';
  return lines;
}

std::vector<std::string> split_lines(BytesView data, bool* trailing_newline) {
  std::vector<std::string> lines;
  for (BytesView v : split_line_views(data, trailing_newline)) lines.emplace_back(v);
  return lines;
}

Bytes read_input_lines(const std::string& path, std::optional<int64_t> max_lines) {
  Bytes data = read_file(path);
  if (!max_lines) return data;
  bool trailing = false;
  auto lines = split_lines(data, &trailing);
  // A negative count drops that many lines from the end, as a slice would.
  int64_t want = *max_lines >= 0 ? *max_lines : static_cast<int64_t>(lines.size()) + *max_lines;
  // With 5 lines, -2 keeps 3, and -7 comes to -2 and is clamped to 0.
  size_t keep = want < 0 ? 0 : static_cast<size_t>(want);
  if (keep >= lines.size()) return data;
  Bytes out;
  for (size_t i = 0; i < keep; ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  // Follows the ending of the whole file, not of the last kept line: two lines of "a\nb\nc" give
  // "a\nb".
  if (trailing) out.push_back('\n');
  return out;
}

}  // namespace qz7
