// The codec interface: every structure-aware codec turns a file into a stream
// set and a stream set back into the file's exact bytes. decode never runs on
// the object that encoded, so a stream set must describe itself completely.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qz7/bytes.hpp"
#include "qz7/errors.hpp"
#include "qz7/stats.hpp"

namespace qz7 {

// Ordered map from stream name (UTF-8) to bytes; keeps insertion order.
// Setting an existing name replaces its bytes in place.
class StreamSet {
 public:
  using Item = std::pair<std::string, Bytes>;
  Bytes& operator[](const std::string& name);
  void set(const std::string& name, Bytes value) { (*this)[name] = std::move(value); }
  const Bytes* find(const std::string& name) const;
  // The stream's bytes; KeyError naming it when absent.
  const Bytes& at(const std::string& name) const;
  bool contains(const std::string& name) const { return find(name) != nullptr; }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  std::vector<Item>::const_iterator begin() const { return items_.begin(); }
  std::vector<Item>::const_iterator end() const { return items_.end(); }
  std::vector<std::string> names() const;
  bool operator==(const StreamSet& o) const { return items_ == o.items_; }
  // The streams, in order, leaving the set empty.
  std::vector<Item> take_items() {
    std::vector<Item> out;
    out.swap(items_);
    return out;
  }

 private:
  std::vector<Item> items_;
};

struct EncodeResult {
  StreamSet streams;
  Stats stats;  // printed whole by the reports
  Bytes original;  // exactly the bytes encoded
};

struct ChunkResult {
  StreamSet streams;
  Stats stats;  // printed whole by the reports
};

// Back-end of a queryable codec's own blocks: LZMA2 ("auto") or zstd level
// 19 ("zstd"). Typed names are read once, by parse_block_backend.
enum class BlockBackend : uint8_t { Auto, Zstd };
// "auto" or "zstd"; ValueError "block_backend must be 'auto' or 'zstd', not
// '<value>'" otherwise.
BlockBackend parse_block_backend(const std::string& value);
const char* block_backend_name(BlockBackend value);

class BlockTrial;  // qz7/block_trial.hpp

class Codec {
 public:
  virtual ~Codec() = default;

  // Encodes the file at path (only its first max_lines lines when given).
  virtual EncodeResult encode(const std::string& path, std::optional<int64_t> max_lines = std::nullopt) = 0;
  // Restores the original bytes from a stream set.
  virtual Bytes decode(const StreamSet& streams) = 0;
  // The same bytes handed to sink piece by piece; codecs that can restore
  // part by part override it so a check never holds the whole output.
  virtual void decode_to(const StreamSet& streams, const std::function<void(BytesView)>& sink) {
    sink(decode(streams));
  }

  // Streamable codecs: one chunk of lines (without their newlines); trailing
  // tells whether the chunk ended with a newline. Each call stands alone.
  virtual bool offers_encode_lines() const { return false; }
  virtual ChunkResult encode_lines(const std::vector<std::string>& lines, bool trailing);

  // Queryable codecs: the same stream set as encode, built in bounded memory.
  virtual bool offers_encode_streaming() const { return false; }
  virtual EncodeResult encode_streaming(const std::string& path, std::optional<int64_t> row_group);

  // Streams whose bytes are already compressed; packed as stored.
  virtual std::vector<std::string> stored_streams() const { return {}; }

  // A codec that can measure its encode more cheaply for a bake-off makes
  // the measure, and encodes as the one it is given says (see BlockTrial);
  // the others make none and ignore it.
  virtual std::shared_ptr<BlockTrial> new_block_trial() const { return nullptr; }
  virtual void set_block_trial(std::shared_ptr<BlockTrial> /*trial*/) {}
};

using CodecPtr = std::unique_ptr<Codec>;

// The options a codec is built with, given once to its factory (the
// registry's make_codec); each codec reads only its own.
struct CodecOptions {
  std::optional<std::string> template_csv;
  std::string delimiter = ",";
  bool quote_aware = false;
  std::optional<int64_t> row_group;
  bool bloom = false;
  BlockBackend block_backend = BlockBackend::Auto;
  // A trial's slice: the length of the file it stands for (0: the input is
  // the file). Codecs that pick their coders by length pick as for that.
  uint64_t whole_size = 0;
  // Delimited tables: the first record names the columns (no guess).
  bool header_row = false;
  bool operator==(const CodecOptions&) const = default;
};

// Reads a file as the codecs see it: all its bytes, or with max_lines the
// first max_lines lines joined by "\n", plus "\n" when the file ended with one
// (a negative max_lines drops that many lines from the end).
Bytes read_input_lines(const std::string& path, std::optional<int64_t> max_lines);

// Splits bytes at "\n"; the empty piece after a final "\n" is dropped and
// the flag says whether it was there.
std::vector<std::string> split_lines(BytesView data, bool* trailing_newline);
// The same pieces as views into data.
std::vector<BytesView> split_line_views(BytesView data, bool* trailing_newline = nullptr);

}  // namespace qz7
