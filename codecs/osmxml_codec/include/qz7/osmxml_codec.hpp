// Lossless codec for OSM XML files. Element blocks written in the canonical
// layout (two-blank indent, attributes id, version, timestamp[, lat, lon],
// tag/nd/member children) become delta- and vocabulary-coded records; every
// other line or block is stored verbatim. A block is only ever stored as a
// record when rendering its converted values reproduces its exact lines, so
// decoding gives back the input byte for byte.
#pragma once
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qz7/bytes.hpp"
#include "qz7/codec.hpp"
#include "qz7/json.hpp"
#include "qz7/text.hpp"

namespace qz7::osmxml {

// Block kinds, one opcode byte per block.
inline constexpr uint8_t OP_VERBATIM = 0;
inline constexpr uint8_t OP_NODE = 1;
inline constexpr uint8_t OP_WAY = 2;
inline constexpr uint8_t OP_REL = 3;

// Member type text -> code ("node" 0, "way" 1, "relation" 2); nullopt otherwise.
std::optional<uint64_t> member_type_code(std::string_view type);
// Code -> member type text; KeyError for a code other than 0, 1, 2.
const std::string& member_type_name(uint64_t code);

// Layout of every timestamp (UTC).
inline constexpr const char* EPOCH_FMT = "%Y-%m-%dT%H:%M:%SZ";

// Attribute pattern applied to an element's first line (Unicode \w).
inline constexpr const char* ATTR_RE = R"re((\w+)="([^"]*)")re";
// Whole-line child patterns.
inline constexpr const char* TAG_RE = R"re(^    <tag k="([^"]*)" v="([^"]*)"/>$)re";
inline constexpr const char* ND_RE = R"re(^    <nd ref="(\d+)"/>$)re";
inline constexpr const char* MEMBER_RE =
    R"re(^    <member type="(node|way|relation)" ref="(\d+)" role="([^"]*)"/>$)re";

// Largest decoded output decode() produces before failing with
// OutputLimitExceeded (a short vocabulary entry referenced by many tags can
// otherwise expand without bound).
inline constexpr uint64_t kMaxDecodedBytes = 16ULL << 30;
// Largest total of decompressed stream bytes deserialize() accepts.
inline constexpr uint64_t kMaxStreamBytes = 16ULL << 30;

using Field = std::optional<std::string>;  // attribute text, absent when missing
using Tag = std::pair<std::string, std::string>;

struct Member {
  std::string type;  // "node", "way" or "relation"
  int64_t ref = 0;
  std::string role;
  bool operator==(const Member&) const = default;
};

// One element record. Attribute fields hold the text between the quotes as
// written (the decoder fills them with the canonical texts of its numbers).
struct Element {
  Field id, version, ts, lat, lon;
  std::vector<Tag> tags;
  std::vector<int64_t> nds;       // ways
  std::vector<Member> members;    // relations
  bool operator==(const Element&) const = default;
};

struct Parsed {
  uint8_t op;
  Element record;
};

// Seconds since 1970-01-01T00:00:00Z of a timestamp in EPOCH_FMT (one- or
// two-digit fields, lower-case t/z accepted, years 1-9999); ValueError otherwise.
int64_t parse_ts(std::string_view text);
// The timestamp text of seconds (two-digit fields, upper-case T and Z);
// ValueError when the year falls outside 1-9999.
std::string fmt_ts(int64_t seconds);
// Coordinate text -> integer units of 1e-7 degree (nearest, ties to even);
// ValueError for text that is not a finite number or leaves the 64-bit range.
int64_t quant(std::string_view text);
// Units -> shortest decimal text with at most seven decimals ("0" for 0).
std::string fmt_coord(int64_t units);

// Encoder result: the eight streams, the block counts (ordered map of
// "verbatim"/"nodes"/"ways"/"relations" in first-seen order) and the exact
// bytes the streams describe.
struct EncodeOutput {
  StreamSet streams;
  Json counts = Json::object();
  Bytes raw;
};

// Insertion-ordered counting map.
class Counter {
 public:
  void add(const std::string& key);
  const std::vector<std::pair<std::string, uint64_t>>& items() const { return items_; }
  bool empty() const { return items_.empty(); }
  // Keys by falling count; equal counts keep first-seen order.
  std::vector<std::string> most_common() const;

 private:
  std::unordered_map<std::string, size_t> index_;
  std::vector<std::pair<std::string, uint64_t>> items_;
};

class OsmxmlCodec {
 public:
  OsmxmlCodec() = default;

  // (op, record) for a block whose first line opens a node, way or relation
  // and whose children all match the child patterns of that kind; nullopt
  // otherwise. Never fails.
  static std::optional<Parsed> parse_block(std::span<const std::string> lines);
  static std::vector<std::string> build_node(const Element& rec);
  static std::vector<std::string> build_way(const Element& rec);
  static std::vector<std::string> build_rel(const Element& rec);
  // The renderer of op's kind; nullopt for OP_VERBATIM or an unknown op.
  static std::optional<std::vector<std::string>> reconstruct(uint8_t op, const Element& rec);

  // Encodes the file (its first max_lines lines when given; a negative value
  // drops that many lines from the end). Input must be valid UTF-8
  // (UnicodeDecodeError otherwise). Adds to the object's counters.
  EncodeOutput encode(const std::string& input_path, std::optional<int64_t> max_lines = std::nullopt);
  EncodeOutput encode_bytes(BytesView data, std::optional<int64_t> max_lines = std::nullopt);

  // Restores the bytes from the eight streams. Uses no state of the object.
  // Fails (Failure subclasses only) on a missing stream, malformed or cut
  // data, a stream with unread bytes left at the end (a cut opcode stream),
  // or output beyond max_out.
  Bytes decode(const StreamSet& streams, uint64_t max_out = kMaxDecodedBytes) const;

  const Counter& tag_key_counter() const { return tag_key_counter_; }
  const Counter& role_counter() const { return role_counter_; }
  const std::vector<std::string>& tag_keys() const { return tag_keys_; }
  const std::vector<std::string>& roles() const { return roles_; }

 private:
  Counter tag_key_counter_;
  Counter role_counter_;
  std::vector<std::string> tag_keys_;
  std::unordered_map<std::string, uint64_t> tag_key_dict_;
  std::vector<std::string> roles_;
  std::unordered_map<std::string, uint64_t> role_dict_;
};

// Order of the eight streams in every stream set and benchmark container.
const std::vector<std::string>& stream_order();

// Benchmark container: varint 8, then per stream (fixed order) varint name
// length, ASCII name, varint payload length, .xz payload at preset.
struct StreamSize {
  uint64_t raw = 0;
  uint64_t packed = 0;
};
struct Serialized {
  Bytes blob;
  std::vector<std::pair<std::string, StreamSize>> sizes;
};
// KeyError when one of the eight streams is missing; entries beyond them are
// not written.
Serialized serialize(const StreamSet& streams, int64_t preset = 9);
// Reads a benchmark container. Every length is bounded by the bytes that
// remain, a name must be ASCII, every payload must be one complete .xz (or
// .lzma) stream, and the decompressed streams together may not exceed max_out.
StreamSet deserialize(BytesView blob, uint64_t max_out = kMaxStreamBytes);

struct RunResult {
  bool lossless = false;
  uint64_t blob_size = 0;
};
// Encodes, packs, unpacks, decodes and compares; prints the report to out.
RunResult run(const std::string& input_path, int64_t preset, std::optional<int64_t> max_lines,
              std::optional<int64_t> pbf_size, std::ostream& out);

// The program: argv words after the program name. Returns the exit status:
// 0 lossless, 2 when the round trip did not match; failures propagate.
inline constexpr int kExitLossy = 2;
int bench_main(const std::vector<std::string>& args, std::ostream& out);

}  // namespace qz7::osmxml
