/*
 * Shreds JSON lines into a token tape and one LF-separated text column per leaf path, and puts a
 * rule id on the tape instead of a leaf's text when a fixed rule rebuilds that text from other
 * leaves. Both encode and encode_lines go through encode_views, which resets the state, runs emit
 * on the parsed documents, then writes the rule table and gathers the streams. Columns and latest
 * contents carry over from line to line within one call. The decoder replays the tape in the same
 * order, so what emit stores, and when, must stay in step with it.
 */
#include "qz7/ndjson_derive_codec.hpp"

#include "qz7/compression.hpp"
#include "qz7/files.hpp"
#include "qz7/tape_walk.hpp"
#include "qz7/varint.hpp"

namespace qz7 {
namespace ndjson_derive {

// A rule's position here is the id written to the tape and its place in the rules stream. Each
// rule has one literal more than it has sources, since the sources go between the literals: with
// "/u/" and "?" around an id of 42, the text ends in /u/42?.
const std::vector<DeriveRule>& rules() {
  static const std::vector<DeriveRule> table = [] {
    const std::string api(API_BASE), avatar(AVATAR_BASE), web(WEB_BASE);
    return std::vector<DeriveRule>{
        {"/repo/url", {api + "/repos/", ""}, {"/repo/name"}},
        {"/actor/url", {api + "/users/", ""}, {"/actor/login"}},
        {"/actor/avatar_url", {avatar + "/u/", "?"}, {"/actor/id"}},
        {"/actor/display_login", {"", ""}, {"/actor/login"}},
        {"/org/url", {api + "/orgs/", ""}, {"/org/login"}},
        {"/org/avatar_url", {avatar + "/u/", "?"}, {"/org/id"}},
        {"/payload/commits/*/url", {api + "/repos/", "/commits/", ""}, {"/repo/name", "/payload/commits/*/sha"}},
        {"/payload/pull_request/_links/self/href",
         {api + "/repos/", "/pulls/", ""},
         {"/repo/name", "/payload/pull_request/number"}},
        {"/payload/pull_request/_links/html/href",
         {web + "/", "/pull/", ""},
         {"/repo/name", "/payload/pull_request/number"}},
        {"/payload/pull_request/_links/issue/href",
         {api + "/repos/", "/issues/", ""},
         {"/repo/name", "/payload/pull_request/number"}},
        {"/payload/pull_request/_links/comments/href",
         {api + "/repos/", "/issues/", "/comments"},
         {"/repo/name", "/payload/pull_request/number"}},
        {"/payload/pull_request/_links/review_comments/href",
         {api + "/repos/", "/pulls/", "/comments"},
         {"/repo/name", "/payload/pull_request/number"}},
        {"/payload/pull_request/_links/review_comment/href", {api + "/repos/", "/pulls/comments{/number}"}, {"/repo/name"}},
        {"/payload/pull_request/_links/commits/href",
         {api + "/repos/", "/pulls/", "/commits"},
         {"/repo/name", "/payload/pull_request/number"}},
        {"/payload/pull_request/_links/statuses/href",
         {api + "/repos/", "/statuses/", ""},
         {"/repo/name", "/payload/pull_request/head/sha"}},
};
  }();
  return table;
}

// Target paths in the table must be unique: emplace keeps the first entry, so a second rule for
// the same path would never be tried.
const std::unordered_map<std::string, uint32_t>& rule_by_path() {
  static const std::unordered_map<std::string, uint32_t> index = [] {
    std::unordered_map<std::string, uint32_t> m;
    for (uint32_t i = 0; i < rules().size(); ++i) m.emplace(rules()[i].tgt, i);
    return m;
  }();
  return index;
}

namespace {

// Content of a string leaf text without escapes: the bytes between the
// quotes. Returns false when the general reader is needed.
bool plain_string_content(BytesView text, BytesView& inner) {
  // The caller has checked the opening quote, so the scan starts at 1. For "ab" with its quotes,
  // the closing one is at 3 of size 4 and the content is the 2 bytes from 1; a lone quote falls
  // through to false.
  for (size_t i = 1; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      if (i + 1 != text.size()) return false;
      inner = text.substr(1, i - 1);
      return true;
    }
    if (c == '\\' || c < 0x20) return false;
  }
  return false;
}

}  // namespace

std::string leaf_content(BytesView text, bool* wide) {
  if (wide) *wide = false;
  if (text.empty() || text[0] != '"') return std::string(text);
  BytesView inner;
  if (plain_string_content(text, inner)) return std::string(inner);
  return json::read_string(text, json::Text::Latin1, wide);
}

}  // namespace ndjson_derive

using namespace ndjson_derive;

ShredDeriveJSON::ShredDeriveJSON() = default;

void ShredDeriveJSON::reset() {
  keys_.clear();
  path_map_.clear();
  col_blob_.clear();
  col_count_.clear();
  last_content_.clear();
  has_content_.clear();
  derived_count_ = 0;
}

uint32_t ShredDeriveJSON::key_id(BytesView key) { return keys_.id(key); }

// The next id is the column count, so the four vectors must grow together and be cleared together
// with the map. Growth can move the blobs: take references to them only after this call.
uint32_t ShredDeriveJSON::col_id(const std::string& path) {
  auto it = path_map_.find(path);
  if (it != path_map_.end()) return it->second;
  uint32_t id = static_cast<uint32_t>(col_blob_.size());
  path_map_.emplace(path, id);
  col_blob_.emplace_back();
  col_count_.push_back(0);
  last_content_.emplace_back();
  has_content_.push_back(false);
  return id;
}

// A source with no stored leaf yet contributes one NUL byte, as in the decoder. Contents go in
// unescaped; the comparison in emit decides whether the result can stand for the leaf.
std::string ShredDeriveJSON::derive(uint32_t ruleid, const std::vector<uint32_t>& source_colids) const {
  const auto& lits = rules()[ruleid].literals;
  std::string out = "\"";
  for (size_t i = 0; i < source_colids.size(); ++i) {
    out += lits[i];
    uint32_t c = source_colids[i];
    if (has_content_[c]) out += last_content_[c];
    else out.push_back('\0');
  }
  out += lits.back();
  out.push_back('"');
  return out;
}

// The count tells a column without texts, such as one made only as a rule's source, from one
// holding a single empty text.
std::vector<std::string> ShredDeriveJSON::column_texts(uint32_t c) const {
  std::vector<std::string> out;
  if (col_count_.at(c) == 0) return out;
  return split(col_blob_[c], '\n');
}

void ShredDeriveJSON::emit(const json::Document& doc, uint32_t node, std::string& path, Bytes& tape) {
  std::vector<uint32_t> src_cols;
  auto leaf = [&](uint32_t id, const std::string& leaf_path) {
    const json::Node& n = doc.nodes[id];
    std::string text = json::cdump(doc, id);
    auto rule = rule_by_path().find(leaf_path);
    if (rule != rule_by_path().end()) {
      src_cols.clear();
      // Looking up the sources creates their columns if needed, so derive can index them and the
      // rule table later finds their ids.
      for (const auto& sp : rules()[rule->second].sources) src_cols.push_back(col_id(sp));
      // Only a byte-for-byte match is replaced, so a rule that guesses wrong costs no data. The
      // sources are the latest stored leaves, perhaps from an earlier line. A derived leaf returns
      // before the contents are updated, and the decoder likewise leaves them alone.
      if (derive(rule->second, src_cols) == text) {
        tape.push_back(static_cast<char>(T_DERIVED));
        encode_varint(rule->second, tape);
        ++derived_count_;
        return;
      }
    }
    uint32_t cid = col_id(leaf_path);
    tape.push_back(static_cast<char>(T_LEAF));
    encode_varint(cid, tape);
    std::string& blob = col_blob_[cid];
    // The separator goes before every text but the first, so a column of n texts holds n - 1 LFs
    // and the last text ends with the blob.
    if (col_count_[cid]++) blob.push_back('\n');
    blob += text;
    // The reader already resolved a string's escapes.
    last_content_[cid] = n.kind == json::Kind::String ? n.text : text;
    has_content_[cid] = true;
  };
  tape::shred(doc, node, path, tape, [&](const std::string& key) { return key_id(key); }, leaf);
}

ChunkResult ShredDeriveJSON::encode_lines(const std::vector<std::string>& lines, bool trailing) {
  return encode_views(ndjson::line_views(lines), trailing, false);
}

ChunkResult ShredDeriveJSON::encode_views(const std::vector<BytesView>& lines, bool trailing, bool release) {
  reset();
  Bytes tape;
  ndjson::LineSplit split = ndjson::split_lines_by_form(
      lines, json::ReadOptions{json::Text::Latin1, kMaxNesting},
      [&](const json::Document& doc, std::string& path) { emit(doc, 0, path, tape); });

  ChunkResult r;
  Bytes table;
  // Written after the lines, because column ids are known only then. A rule with two empty
  // literals and source column 5 becomes the bytes 2, 0, 0, 1, 5.
  encode_varint(rules().size(), table);
  for (const auto& rule : rules()) {
    encode_varint(rule.literals.size(), table);
    for (const auto& lit : rule.literals) {
      encode_varint(lit.size(), table);
      table += lit;
    }
    encode_varint(rule.sources.size(), table);
    for (const auto& sp : rule.sources) {
      auto it = path_map_.find(sp);
      // A source without a column means its rule was never tried, so no tape token names that rule
      // and the 0 is just a filler.
      encode_varint(it == path_map_.end() ? 0 : it->second, table);
    }
  }

  r.stats = ndjson::line_stats(lines.size(), split, col_blob_.size(), keys_);
  r.stats["derived"] = derived_count_;
  // A whole file's columns go into the values stream instead of being
  // copied beside it; a chunk's stay readable for column_texts.
  std::vector<std::string> blobs = release ? std::move(col_blob_) : col_blob_;
  // Puts back one empty blob per column after the move, so that existing ids still index the
  // vector.
  if (release) col_blob_.assign(blobs.size(), std::string());
  r.streams = ndjson::line_streams(lines.size(), trailing, split, std::move(tape), keys_, std::move(blobs),
                                   {{"rules", std::move(table)}});
  return r;
}

EncodeResult ShredDeriveJSON::encode(const std::string& path, std::optional<int64_t> max_lines) {
  Bytes data = read_file(path);
  bool trailing = false;
  const std::vector<BytesView> lines = ndjson::lines_in_scope(data, max_lines, &trailing);
  // The lines are views into data, so data may be moved into the result only after this call.
  ChunkResult chunk = encode_views(lines, trailing, true);
  EncodeResult r;
  r.streams = std::move(chunk.streams);
  r.stats = std::move(chunk.stats);
  r.original = std::move(data);
  return r;
}

Bytes ShredDeriveJSON::decode(const StreamSet& streams) { return decode_streams(streams, max_output_); }

// The sink may already have received earlier pieces when a damaged set or the output ceiling makes
// this throw.
void ShredDeriveJSON::decode_to(const StreamSet& streams, const std::function<void(BytesView)>& sink) {
  decode_streams_to(streams, sink, max_output_);
}

}  // namespace qz7
