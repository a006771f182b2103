#include "qz7/ndjson_shred_codec.hpp"

#include "qz7/compression.hpp"
#include "qz7/files.hpp"
#include "qz7/text.hpp"
#include "qz7/varint.hpp"

namespace qz7 {

using namespace ndjson_shred;

ShredJSON::ShredJSON() = default;

void ShredJSON::reset() {
  key_vocab_.clear();
  key_list_.clear();
  path_map_.clear();
  columns_.clear();
}

uint32_t ShredJSON::_key_id(BytesView name) {
  std::string kt;
  json::write_string(name, kt);
  auto it = key_vocab_.find(kt);
  if (it != key_vocab_.end()) return it->second;
  uint32_t id = static_cast<uint32_t>(key_list_.size());
  key_vocab_.emplace(kt, id);
  key_list_.push_back(std::move(kt));
  return id;
}

uint32_t ShredJSON::_col_id(const std::string& path) {
  auto it = path_map_.find(path);
  if (it != path_map_.end()) return it->second;
  uint32_t id = static_cast<uint32_t>(columns_.size());
  path_map_.emplace(path, id);
  columns_.emplace_back();
  return id;
}

void ShredJSON::_emit(const json::Document& doc, uint32_t node, std::string& path, Bytes& tape) {
  tape::shred(
      doc, node, path, tape, [&](const std::string& key) { return _key_id(key); },
      [&](uint32_t id, const std::string& leaf_path) {
        uint32_t cid = _col_id(leaf_path);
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
  std::vector<std::string> lines = split_lines(data, &trailing);
  if (data.empty()) lines.assign(1, std::string());
  if (max_lines) {
    const int64_t n = static_cast<int64_t>(lines.size());
    int64_t keep = *max_lines >= 0 ? std::min(*max_lines, n) : std::max<int64_t>(0, n + *max_lines);
    if (keep < n) {
      lines.resize(static_cast<size_t>(keep));
      data.clear();
      for (size_t i = 0; i < lines.size(); ++i) {
        if (i) data.push_back('\n');
        data += lines[i];
      }
      if (trailing) data.push_back('\n');
    }
  }

  Bytes flags, tape;
  std::vector<const std::string*> verbatim;
  uint64_t n_struct = 0;
  const json::ReadOptions opts{json::Text::Utf8, kMaxNesting};
  std::string walk_path;
  for (const std::string& line : lines) {
    bool structured = false;
    json::Document doc;
    if (!line.empty() && line[0] == '{') {
      try {
        doc = json::read(line, opts);
        structured = doc.root().kind == json::Kind::Object && json::cdump(doc) == line;
      } catch (const json::DepthError&) {
        throw;
      } catch (const ValueError&) {
        structured = false;
      }
    }
    if (structured) {
      _emit(doc, 0, walk_path, tape);
      flags.push_back('\x01');
      ++n_struct;
    } else {
      flags.push_back('\x00');
      verbatim.push_back(&line);
    }
  }

  Bytes meta;
  encode_varint(lines.size(), meta);
  meta.push_back(trailing ? '\x01' : '\x00');
  Bytes keyvocab, value_index, values, verb;
  for (size_t i = 0; i < key_list_.size(); ++i) {
    if (i) keyvocab.push_back('\n');
    keyvocab += key_list_[i];
  }
  encode_varint(columns_.size(), value_index);
  for (size_t c = 0; c < columns_.size(); ++c) {
    Bytes blob;
    for (size_t i = 0; i < columns_[c].size(); ++i) {
      if (i) blob.push_back('\n');
      blob += columns_[c][i];
    }
    encode_varint(blob.size(), value_index);
    if (c) values.push_back('\0');
    values += blob;
  }
  for (size_t i = 0; i < verbatim.size(); ++i) {
    if (i) verb.push_back('\n');
    verb += *verbatim[i];
  }

  EncodeResult r;
  r.streams.set("meta", std::move(meta));
  r.streams.set("flags", std::move(flags));
  r.streams.set("tape", std::move(tape));
  r.streams.set("keyvocab", std::move(keyvocab));
  r.streams.set("value_index", std::move(value_index));
  r.streams.set("values", std::move(values));
  r.streams.set("verbatim", std::move(verb));
  r.stats = Json::object();
  r.stats["lines"] = static_cast<uint64_t>(lines.size());
  r.stats["structured"] = n_struct;
  r.stats["verbatim"] = static_cast<uint64_t>(verbatim.size());
  r.stats["columns"] = static_cast<uint64_t>(columns_.size());
  r.stats["keys"] = static_cast<uint64_t>(key_list_.size());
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
  const Bytes& meta = s.at("meta");
  auto [n_lines, p] = decode_varint(meta, 0);
  if (p >= meta.size()) throw IndexError("meta stream ends after the line count");
  const bool trailing = meta[p] == 1;
  BytesView flags = s.at("flags");
  BytesView tape_bytes = s.at("tape");
  std::vector<BytesView> keys = tape::split_all(utf8_checked(s.at("keyvocab"), "keyvocab"));
  std::vector<BytesView> verbatim = tape::split_all(utf8_checked(s.at("verbatim"), "verbatim"));
  const Bytes& value_index = s.at("value_index");
  std::vector<std::vector<BytesView>> cols;
  for (BytesView blob : tape::cut_columns(value_index, s.at("values")))
    cols.push_back(tape::split_all(utf8_checked(blob, "values")));
  std::vector<size_t> cursors(cols.size(), 0);

  Bytes out;
  auto put = [&](BytesView piece) {
    if (piece.size() > max_out - out.size())
      throw OutputLimitExceeded("decoded output exceeds " + std::to_string(max_out) + " bytes");
    out.append(piece.data(), piece.size());
  };
  auto scalar = [&](uint8_t tok, size_t& tpos) {
    if (tok != T_LEAF) return false;
    auto [c, next] = decode_varint(tape_bytes, tpos);
    tpos = next;
    if (c >= cols.size()) throw IndexError("column id out of range");
    if (cursors[c] >= cols[c].size()) throw IndexError("column has no text left");
    put(cols[c][cursors[c]++]);
    return true;
  };
  size_t tpos = 0, vbi = 0;
  for (uint64_t i = 0; i < n_lines; ++i) {
    if (i >= flags.size()) throw IndexError("flags stream shorter than the line count");
    if (i) put("\n");
    if (flags[i] == 0) {
      if (vbi >= verbatim.size()) throw IndexError("verbatim stream has too few lines");
      put(verbatim[vbi++]);
    } else {
      tpos = tape::unshred(tape_bytes, tpos, keys, kMaxNesting, put, scalar);
    }
  }
  if (trailing) put("\n");
  return out;
}

}  // namespace ndjson_shred
}  // namespace qz7
