// Plain NDJSON shredding codec: a standalone path-shredding codec without
// derivation, for strict UTF-8 text.
//
// Lines that are JSON objects already in canonical compact form are shredded
// by path into a token tape, a key vocabulary and per-path value columns;
// every other line is stored verbatim. Seven streams; layout in
// docs/ndjson_shred_streams.md.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "qz7/bench_driver.hpp"
#include "qz7/codec.hpp"
#include "qz7/compression.hpp"
#include "qz7/json_canon.hpp"
#include "qz7/shred_lines.hpp"
#include "qz7/tape_walk.hpp"

namespace qz7 {

namespace ndjson_shred {

constexpr uint8_t T_LEAF = tape::T_LEAF;
constexpr uint8_t T_OBJECT = tape::T_OBJECT;
constexpr uint8_t T_ARRAY = tape::T_ARRAY;

// Most containers open at once, for the encoder's reader and the decoder's
// walk alike, so that every line the encoder shreds decodes. Deeper fails
// with a RecursionError failure (json::DepthError).
constexpr size_t kMaxNesting = 100000;

// Default ceiling on what one stream set may decode to.
constexpr uint64_t kDefaultMaxOutput = uint64_t{16} << 30;

// The canonical compact form of a value (UTF-8 text).
inline std::string cdump(const json::Document& doc, uint32_t node = 0) { return json::cdump(doc, node); }

// The seven streams back to the bytes; reads nothing else. KeyError (missing
// stream), IndexError, UnicodeDecodeError, json::DepthError, or
// OutputLimitExceeded beyond max_out bytes.
Bytes decode_streams(const StreamSet& streams, uint64_t max_out = kDefaultMaxOutput);

}  // namespace ndjson_shred

class ShredJSON : public Codec {
 public:
  ShredJSON();

  // Whole file, or its first max_lines lines (a negative count keeps all but
  // the last |max_lines|). Starts from empty fields on every call, so a
  // second encode returns what a fresh object would. UnicodeDecodeError for
  // bytes that are not UTF-8; OSError when the file cannot be read;
  // json::DepthError for a candidate line nested deeper than kMaxNesting.
  EncodeResult encode(const std::string& path, std::optional<int64_t> max_lines = std::nullopt) override;
  // Pure: see ndjson_shred::decode_streams.
  Bytes decode(const StreamSet& streams) override;

  void set_max_output(uint64_t max_out) { max_output_ = max_out; }

  // Steps of the encoder, exposed for tests.
  uint32_t key_id(BytesView name);
  uint32_t col_id(const std::string& path);
  void emit(const json::Document& doc, uint32_t node, std::string& path, Bytes& tape);

  const std::vector<std::string>& key_list() const { return keys_.list(); }
  const std::vector<std::vector<std::string>>& columns() const { return columns_; }

 private:
  void reset();

  ndjson::KeyVocab keys_;
  std::unordered_map<std::string, uint32_t> path_map_;
  std::vector<std::vector<std::string>> columns_;
  uint64_t max_output_ = ndjson_shred::kDefaultMaxOutput;
};

namespace ndjson_shred {

// Benchmark container with UTF-8 stream names.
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

}  // namespace ndjson_shred
}  // namespace qz7
