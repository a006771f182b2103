/*
 * Turns the lines of a file into seven streams and back. Encoding clears the fields, checks the
 * text, then walks the lines: emit writes the structure to the tape, key and column ids are handed
 * out at first use, and leaf texts gather in columns_ until they are joined into blobs. Decoding
 * reads no field but the output cap; it replays the tape and takes each leaf from the next unread
 * entry of its column, so entries must stay in tape order.
 */
#include "qz7/ndjson_shred_codec.hpp"

#include "qz7/compression.hpp"
#include "qz7/files.hpp"
#include "qz7/shred_lines.hpp"
#include "qz7/text.hpp"
#include "qz7/varint.hpp"

namespace qz7 {

using namespace ndjson_shred;

ShredJSON::ShredJSON() = default;

void ShredJSON::reset() {
  keys_.clear();
  path_map_.clear();
  columns_.clear();
}

uint32_t ShredJSON::key_id(BytesView name) { return keys_.id(name); }

uint32_t ShredJSON::col_id(const std::string& path) {
  auto it = path_map_.find(path);
  if (it != path_map_.end()) return it->second;
  // A column's id is its index in columns_, so path_map_ and columns_ must grow together.
  uint32_t id = static_cast<uint32_t>(columns_.size());
  path_map_.emplace(path, id);
  columns_.emplace_back();
  return id;
}

void ShredJSON::emit(const json::Document& doc, uint32_t node, std::string& path, Bytes& tape) {
  tape::shred(
      doc, node, path, tape, [&](const std::string& key) { return key_id(key); },
      [&](uint32_t id, const std::string& leaf_path) {
        uint32_t cid = col_id(leaf_path);
        tape.push_back(static_cast<char>(T_LEAF));
        encode_varint(cid, tape);
        columns_[cid].push_back(json::cdump(doc, id));
      });
}

EncodeResult ShredJSON::encode(const std::string& path, std::optional<int64_t> max_lines) {
  // Every call stands alone: ids and columns of an earlier call would
  // otherwise leak into this call's streams.
  reset();
  Bytes data = read_file(path);
  if (!is_valid_utf8(data)) throw UnicodeDecodeError("'utf-8' codec can't decode " + path + ": invalid UTF-8");
  bool trailing = false;
  // The call also cuts data to the lines in scope, so r.original below holds what was encoded, not
  // the whole file. The lines are views into data, which is therefore moved out last.
  std::vector<BytesView> lines = ndjson::lines_in_scope(data, max_lines, &trailing);

  Bytes tape;
  ndjson::LineSplit split = ndjson::split_lines_by_form(
      lines, json::ReadOptions{json::Text::Utf8, kMaxNesting},
      [&](const json::Document& doc, std::string& walk_path) { emit(doc, 0, walk_path, tape); });

  std::vector<std::string> blobs;
  blobs.reserve(columns_.size());
  for (const auto& column : columns_) blobs.push_back(ndjson::join_lf(column));

  EncodeResult r;
  r.stats = ndjson::line_stats(lines.size(), split, columns_.size(), keys_);
  r.streams = ndjson::line_streams(lines.size(), trailing, split, std::move(tape), keys_, std::move(blobs));
  r.original = std::move(data);
  return r;
}

Bytes ShredJSON::decode(const StreamSet& streams) { return decode_streams(streams, max_output_); }

namespace ndjson_shred {

namespace {

BytesView utf8_checked(BytesView b, const char* what) {
  if (!is_valid_utf8(b)) throw UnicodeDecodeError(std::string("'utf-8' codec can't decode the ") + what + " stream");
  return b;
}

}  // namespace

Bytes decode_streams(const StreamSet& s, uint64_t max_out) {
  const ndjson::Meta meta = ndjson::read_meta(s.at("meta"));
  BytesView flags = s.at("flags");
  BytesView tape_bytes = s.at("tape");
  std::vector<BytesView> keys = tape::split_all(utf8_checked(s.at("keyvocab"), "keyvocab"));
  std::vector<BytesView> verbatim = tape::split_all(utf8_checked(s.at("verbatim"), "verbatim"));
  const Bytes& value_index = s.at("value_index");
  std::vector<std::vector<BytesView>> cols;
  // Each blob is checked by itself, so a column length that cuts a character in two fails even
  // where the values stream as a whole is valid UTF-8.
  for (BytesView blob : tape::cut_columns(value_index, s.at("values")))
    cols.push_back(tape::split_all(utf8_checked(blob, "values")));
  // One read position per column, kept across lines: a column's entries run on from one line to
  // the next.
  std::vector<size_t> cursors(cols.size(), 0);

  ndjson::CappedOutput out(max_out);
  auto put = [&](BytesView piece) { out.put(piece); };
  auto scalar = [&](uint8_t tok, size_t& tpos) {
    // False hands the token back to unshred, which treats it as a container.
    if (tok != T_LEAF) return false;
    auto [c, next] = decode_varint(tape_bytes, tpos);
    tpos = next;
    if (c >= cols.size()) throw IndexError("column id out of range");
    if (cursors[c] >= cols[c].size()) throw IndexError("column has no text left");
    put(cols[c][cursors[c]++]);
    return true;
  };
  // The tape has no marks between lines, so each walk must start where the one before it stopped.
  size_t tpos = 0;
  ndjson::restore_lines(meta, flags, verbatim, out,
                       [&] { tpos = tape::unshred(tape_bytes, tpos, keys, kMaxNesting, put, scalar); });
  return out.take();
}

}  // namespace ndjson_shred
}  // namespace qz7
