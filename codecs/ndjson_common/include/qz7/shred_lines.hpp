// The line framing that the NDJSON shredding codecs share: which lines are
// shredded and which are kept verbatim, the key vocabulary, and the meta,
// flags, keyvocab, value_index, values and verbatim streams. What each codec
// does with a shredded line's leaves stays with the codec.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <unordered_map>
#include <vector>

#include "qz7/bytes.hpp"
#include "qz7/codec.hpp"
#include "qz7/text.hpp"
#include "qz7/json_canon.hpp"
#include "qz7/varint.hpp"

namespace qz7::ndjson {

// The lines of data (an empty file is one empty line). With max_lines, only
// the first max_lines lines are kept (a negative count keeps all but the
// last |max_lines|) and data is cut to what they span. The lines are views
// into data, which must outlive them unchanged.
std::vector<BytesView> lines_in_scope(Bytes& data, std::optional<int64_t> max_lines, bool* trailing);
// Views of a chunk's lines.
std::vector<BytesView> line_views(const std::vector<std::string>& lines);

// Per line a flag byte: 1 for a JSON object already in canonical compact
// form (handed to emit with an empty path), 0 for a line kept verbatim.
// A line nested deeper than opts allows fails the whole call (DepthError).
struct LineSplit {
  Bytes flags;
  std::vector<BytesView> verbatim;
  uint64_t structured = 0;
};
LineSplit split_lines_by_form(const std::vector<BytesView>& lines, const json::ReadOptions& opts,
                              const std::function<void(const json::Document&, std::string& path)>& emit);

// Keys in the compact form of a JSON string, numbered in order of first use.
class KeyVocab {
 public:
  uint32_t id(BytesView key);
  const std::vector<std::string>& list() const { return list_; }
  void clear() {
    ids_.clear();
    list_.clear();
  }

 private:
  std::unordered_map<std::string, uint32_t> ids_;
  std::vector<std::string> list_;
};

// Texts joined by LF.
Bytes join_lf(const std::vector<std::string>& texts);
Bytes join_lf(const std::vector<BytesView>& texts);

// Varint line count, then 1 when the last line ends with LF, else 0.
Bytes meta_stream(uint64_t n_lines, bool trailing);

// value_index (varint column count, then each column's byte length) and
// values (the columns joined by NUL). Each blob is released once copied,
// so a whole file's columns are not held twice.
void column_streams(std::vector<std::string> blobs, Bytes& value_index, Bytes& values);

// The stream set of a shredded chunk: meta, flags, tape, keyvocab, then the
// codec's own streams (extra, in order), then value_index, values, verbatim.
StreamSet line_streams(uint64_t n_lines, bool trailing, LineSplit& split, Bytes tape, const KeyVocab& keys,
                       std::vector<std::string> column_blobs,
                       std::vector<std::pair<std::string, Bytes>> extra = {});

// The counts every shredding codec reports: lines, structured, verbatim,
// columns, keys (in that order).
Stats line_stats(uint64_t n_lines, const LineSplit& split, uint64_t columns, const KeyVocab& keys);

// Decoded output with a ceiling: OutputLimitExceeded past max_out bytes.
// A decoder that streams hands what it holds over now and then; the ceiling
// counts every byte put.
class CappedOutput {
 public:
  explicit CappedOutput(uint64_t max_out) : max_out_(max_out) {}
  // Fails unless n more bytes fit.
  void ensure_room(uint64_t n) const {
    if (n > max_out_ - size()) exceeded();
  }
  void put(BytesView piece) {
    ensure_room(piece.size());
    out_.append(piece.data(), piece.size());
  }
  // Bytes put so far, handed over or held.
  uint64_t size() const { return handed_ + out_.size(); }
  size_t held() const { return out_.size(); }
  void reserve(size_t n) { out_.reserve(n); }
  // Counts n bytes that reached the receiver some other way, under the
  // same ceiling.
  void count_handed(uint64_t n) {
    ensure_room(n);
    handed_ += n;
  }
  // Continues in buf's storage (its bytes are dropped): a decoder that
  // makes many outputs reuses their buffers.
  void reuse(Bytes buf) {
    buf.clear();
    out_ = std::move(buf);
  }
  // Gives the bytes held to sink and keeps the buffer for what follows.
  template <class Sink>
  void hand_over(Sink&& sink) {
    if (out_.empty()) return;
    sink(BytesView(out_));
    handed_ += out_.size();
    out_.clear();
  }
  Bytes take() { return std::move(out_); }

 private:
  [[noreturn]] void exceeded() const;
  uint64_t max_out_;
  uint64_t handed_ = 0;
  Bytes out_;
};

// Meta stream read back: the line count and the final-newline byte.
struct Meta {
  uint64_t n_lines = 0;
  bool trailing = false;
};
Meta read_meta(BytesView meta);

// Restores the lines: a verbatim line from verbatim, a shredded one by
// structured(), each checked against flags and verbatim.
void restore_lines(const Meta& meta, BytesView flags, const std::vector<BytesView>& verbatim, CappedOutput& out,
                   const std::function<void()>& structured);
// Lines [from, to) of the same, the first verbatim one among them at
// verbatim[vbi]; the final LF comes with the last line.
void restore_line_range(const Meta& meta, BytesView flags, const std::vector<BytesView>& verbatim, CappedOutput& out,
                        uint64_t from, uint64_t to, size_t vbi, const std::function<void()>& structured);

}  // namespace qz7::ndjson
