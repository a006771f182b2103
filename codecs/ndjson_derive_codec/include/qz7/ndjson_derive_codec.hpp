// NDJSON derivation codec, domain "json" (codec id 1).
//
// Lines that are JSON objects already in canonical compact form are shredded
// by path into a token tape and per-path value columns; a string leaf that a
// fixed rule table rebuilds exactly from the latest values stored at the
// rule's source paths becomes a one-byte token and a rule id; every other
// line is stored verbatim. Text is ISO-8859-1 (one byte, one character), so
// any bytes round-trip. Stream layout: docs/ndjson_derive_streams.md.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qz7/bench_driver.hpp"
#include "qz7/codec.hpp"
#include "qz7/compression.hpp"
#include "qz7/json_canon.hpp"
#include "qz7/shred_lines.hpp"
#include "qz7/tape_walk.hpp"

namespace qz7 {

namespace ndjson_derive {

// Tape tokens, one byte each (the first three shared with the plain
// shredding codec, see qz7/tape_walk.hpp).
constexpr uint8_t T_LEAF = tape::T_LEAF;
constexpr uint8_t T_OBJECT = tape::T_OBJECT;
constexpr uint8_t T_ARRAY = tape::T_ARRAY;
constexpr uint8_t T_DERIVED = 3;

// Most containers open at once in a line the encoder reads; a candidate line
// nested deeper fails the whole encode with a RecursionError failure.
constexpr size_t kMaxNesting = 1000;

// Default ceiling on what one stream set may decode to.
constexpr uint64_t kDefaultMaxOutput = uint64_t{16} << 30;

// The rebuild of a rule: a quotation mark, literals[0], content of
// sources[0], literals[1], ..., literals[n], a quotation mark.
struct DeriveRule {
  std::string tgt;
  std::vector<std::string> literals;
  std::vector<std::string> sources;
};

inline constexpr std::string_view API_BASE = "https://api.github.com";
inline constexpr std::string_view AVATAR_BASE = "https://avatars.githubusercontent.com";
inline constexpr std::string_view WEB_BASE = "https://github.com";

// The 15 rules for GitHub event records; a rule's id is its position. Built
// on first use (not while every run of the program starts).
const std::vector<DeriveRule>& rules();
// Target path -> rule id.
const std::unordered_map<std::string, uint32_t>& rule_by_path();

// Content of a leaf text: the characters of a JSON string (escapes
// resolved), any other leaf text unchanged. ValueError for a text that
// begins with a quotation mark but is not one JSON string. *wide is set when
// an escape spelled a character above U+00FF.
std::string leaf_content(BytesView text, bool* wide = nullptr);

// The stream set of codec id 1 back to its bytes; reads nothing else. Fails
// with KeyError (missing stream), IndexError (a read or reference past the
// end), ValueError, or OutputLimitExceeded beyond max_out bytes.
Bytes decode_streams(const StreamSet& streams, uint64_t max_out = kDefaultMaxOutput);
// The same bytes handed to sink in pieces (what the sink got before a
// failure is not to be used).
void decode_streams_to(const StreamSet& streams, const std::function<void(BytesView)>& sink,
                       uint64_t max_out = kDefaultMaxOutput);

// How a large stream set is cut into runs of lines that decode side by side
// (same bytes, same failure as one run). piece_work is about the output of
// one run; threads 0 means as many as suit the processor. Tests make runs
// tiny to cut everywhere.
struct Split {
  size_t piece_work = size_t(1) << 19;
  unsigned threads = 0;
};
void decode_streams_to(const StreamSet& streams, const std::function<void(BytesView)>& sink, uint64_t max_out,
                       const Split& split);

}  // namespace ndjson_derive

class ShredDeriveJSON : public Codec {
 public:
  ShredDeriveJSON();

  // Whole file (its first max_lines lines when given; a negative count
  // keeps all but the last |max_lines|). FileNotFoundError/OSError when the
  // file cannot be read.
  EncodeResult encode(const std::string& path, std::optional<int64_t> max_lines = std::nullopt) override;
  // Pure: depends on the stream set alone; see ndjson_derive::decode_streams.
  Bytes decode(const StreamSet& streams) override;
  void decode_to(const StreamSet& streams, const std::function<void(BytesView)>& sink) override;

  bool offers_encode_lines() const override { return true; }
  // One chunk of lines (no LF inside); starts from empty state every call.
  ChunkResult encode_lines(const std::vector<std::string>& lines, bool trailing) override;

  // Ceiling on decoded output (default ndjson_derive::kDefaultMaxOutput).
  void set_max_output(uint64_t max_out) { max_output_ = max_out; }

  // Steps of the encoder, exposed for tests; they work on the current state.
  uint32_t key_id(BytesView key);
  uint32_t col_id(const std::string& path);
  std::string derive(uint32_t ruleid, const std::vector<uint32_t>& source_colids) const;
  void emit(const json::Document& doc, uint32_t node, std::string& path, Bytes& tape);

  const std::vector<std::string>& key_list() const { return keys_.list(); }
  size_t column_count() const { return col_blob_.size(); }
  // The leaf texts stored in column c, in tape order.
  std::vector<std::string> column_texts(uint32_t c) const;
  uint64_t derived_count() const { return derived_count_; }

 private:
  void reset();
  // Lines as views; release hands the column texts to the streams.
  ChunkResult encode_views(const std::vector<BytesView>& lines, bool trailing, bool release);

  ndjson::KeyVocab keys_;
  std::unordered_map<std::string, uint32_t> path_map_;
  // Column c's leaf texts joined by LF, and how many there are.
  std::vector<std::string> col_blob_;
  std::vector<uint64_t> col_count_;
  std::vector<std::string> last_content_;
  std::vector<bool> has_content_;
  uint64_t derived_count_ = 0;
  uint64_t max_output_ = ndjson_derive::kDefaultMaxOutput;
};

namespace ndjson_derive {

// Benchmark container with ISO-8859-1 stream names.
std::pair<Bytes, bench::StreamSizes> serialize(const StreamSet& streams, int preset = 9);
StreamSet deserialize(BytesView blob, uint64_t max_out = bench::kDefaultMaxOutput);

using RunResult = bench::RunResult;

// What sets this codec's benchmark and pack programs apart.
const bench::Program& bench_program();

// Encodes, packs, unpacks, decodes on a fresh object, compares with the
// encoded bytes and with plain xz; the benchmark report as text (the
// benchmark program prints it). Every failure passes to the caller.
std::string run_report(const std::string& input_path, int preset, std::optional<int64_t> max_lines,
                       RunResult* result);

}  // namespace ndjson_derive
}  // namespace qz7
