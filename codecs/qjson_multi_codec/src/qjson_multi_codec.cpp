/*
 * Splits a JSON-lines file by template and puts it together again. Encoding takes a key for each
 * line, ranks the keys by frequency, sends the lines of the kept ones to one shard per template
 * and the rest to a verbatim list, then runs QueryableJSON over each shard. The line map written
 * along the way is the only record of the original order. Decoding restores the shards first and
 * then walks that map, taking the next unused line of whichever source each entry names.
 */
#include "qz7/json.hpp"
#include "qz7/qjson_multi_codec.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <unordered_map>

#include "qz7/files.hpp"
#include "qz7/qjson_codec.hpp"
#include "qz7/varint.hpp"
#include "qz7/plugin_api.hpp"

namespace qz7 {

namespace {

// Pieces between newlines; a final newline ends the last line instead of
// starting an empty one. Zero bytes are one empty line.
std::vector<std::string_view> cut_lines(BytesView data, bool& trailing) {
  // The pieces are views into data, so the buffer must stay alive and unchanged while they are
  // used.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t p = data.find('\n', start);
    if (p == BytesView::npos) {
      lines.push_back(data.substr(start));
      break;
    }
    lines.push_back(data.substr(start, p - start));
    start = p + 1;
  }
  trailing = !data.empty() && data.back() == '\n';
  // The scan leaves an empty piece after a final newline. Only that one is dropped: "a\n\n" still
  // gives "a" and one empty line.
  if (trailing) lines.pop_back();
  return lines;
}

// Every piece between newlines, an empty last one included.
std::vector<std::string_view> all_pieces(BytesView data) {
  // The empty last piece must stay, because join_lines writes no closing newline: a text "a\n"
  // stands for the two lines "a" and "".
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t p = data.find('\n', start);
    if (p == BytesView::npos) {
      out.push_back(data.substr(start));
      return out;
    }
    out.push_back(data.substr(start, p - start));
    start = p + 1;
  }
}

// Newlines go between lines only. No lines and one empty line both give empty text, so the reader
// needs the line map to tell them apart.
Bytes join_lines(const std::vector<std::string_view>& lines, size_t begin, size_t end) {
  size_t total = 0;
  for (size_t i = begin; i < end; ++i) total += lines[i].size() + 1;
  Bytes out;
  out.reserve(total);
  for (size_t i = begin; i < end; ++i) {
    if (i > begin) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

// The line's template as one hashable text (length-prefixed segments), or
// nothing when the line fits no template.
std::optional<std::string> template_key(std::string_view line) {
  std::vector<std::string> segments;
  try {
    // An exception from split_line only means that this line goes to verbatim; it does not end the
    // encoding.
    segments = split_line(line).first;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (segments.empty()) return std::nullopt;
  std::string key;
  for (const auto& s : segments) {
    // Without the lengths, the segments "ab","c" and "a","bc" would share one key and two
    // templates would be merged.
    encode_varint(s.size(), key);
    key += s;
  }
  return key;
}

// round(x, 3) with ties to even on the exact binary value: glibc's printf
// rounds the exact value correctly.
double round3(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", x);
  return std::strtod(buf, nullptr);
}

// The colon ends the number, so the prefix of template 1 does not match the streams of template
// 10.
std::string prefix_of(int64_t i) { return "t" + std::to_string(i) + ":"; }

// Templates above this count are no encoding of ours; rejecting them first
// keeps a hostile "meta" from driving the loops below.
void check_template_count(uint64_t k) {
  if (k > MultiTemplateJSON::MAX_TEMPLATES)
    throw IndexError("template count " + std::to_string(k) + " out of range (at most " +
                     std::to_string(MultiTemplateJSON::MAX_TEMPLATES) + ")");
}

}  // namespace

MultiTemplateJSON::MultiTemplateJSON(std::optional<int64_t> row_group, BlockBackend block_backend)
    : row_group_(row_group), block_backend_(block_backend) {}

EncodeResult MultiTemplateJSON::encode(const std::string& path, std::optional<int64_t> max_lines) {
  // No row group for this call, so the one given to the constructor applies.
  return encode(path, max_lines, std::nullopt);
}

EncodeResult MultiTemplateJSON::encode(const std::string& path, std::optional<int64_t> max_lines,
                                       std::optional<int64_t> row_group) {
  // The line views, the shards and the verbatim list all point into this buffer, so it can be
  // moved away only after their last use.
  Bytes data = read_file(path);
  bool trailing = false;
  std::vector<std::string_view> lines = cut_lines(data, trailing);

  EncodeResult res;
  if (max_lines) {
    size_t n = lines.size();
    size_t keep;
    if (*max_lines >= 0) {
      keep = std::min<uint64_t>(n, static_cast<uint64_t>(*max_lines));
    } else {
      // -m keeps all lines but the last m.
      uint64_t drop = static_cast<uint64_t>(-(*max_lines + 1)) + 1;
      // The drop count is built as -(m+1)+1 because negating INT64_MIN directly would overflow.
      // With max_lines -2 and 5 lines, drop is 2 and 3 lines stay; dropping as many lines as there
      // are, or more, leaves none.
      keep = drop >= n ? 0 : n - drop;
    }
    lines.resize(keep);
    // The original has to be the shortened text here, since that is what decode gives back. The
    // final newline follows the file even when its last lines are cut: "a\nb\n" limited to one
    // line becomes "a\n".
    res.original = join_lines(lines, 0, lines.size());
    if (trailing) res.original.push_back('\n');
  }

  // Template of every line; ids in order of first occurrence.
  constexpr uint32_t kNone = UINT32_MAX;
  std::unordered_map<std::string, uint32_t> ids;
  std::vector<uint32_t> line_key(lines.size(), kNone);
  std::vector<uint64_t> counts;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto key = template_key(lines[i]);
    if (!key) continue;
    // The next free id is offered for each key but used only when the key is new, so ids stay
    // dense and index counts directly.
    auto [it, fresh] = ids.try_emplace(std::move(*key), static_cast<uint32_t>(counts.size()));
    if (fresh) counts.push_back(0);
    ++counts[it->second];
    line_key[i] = it->second;
  }
  // From here on only ids and counts matter, so the key texts are released.
  ids.clear();

  // Most frequent first; equal counts keep first-occurrence order.
  std::vector<uint32_t> ranking(counts.size());
  for (uint32_t i = 0; i < ranking.size(); ++i) ranking[i] = i;
  // The sort has to be stable, or templates with equal counts could change places and the slot
  // numbers would not follow first occurrence.
  std::stable_sort(ranking.begin(), ranking.end(), [&](uint32_t a, uint32_t b) { return counts[a] > counts[b]; });
  std::vector<int> slot(counts.size(), -1);
  size_t kept = 0;
  // With counts 5, 20, 20 the ranking is 1, 2, 0: ids 1 and 2 get slots 0 and 1, and id 0 stays at
  // -1 as it has fewer than MIN_ROWS lines. Since counts fall along the ranking, the slots have no
  // gaps.
  for (size_t r = 0; r < ranking.size() && r < MAX_TEMPLATES; ++r)
    if (counts[ranking[r]] >= MIN_ROWS) slot[ranking[r]] = static_cast<int>(kept++);

  Bytes line_map;
  std::vector<std::vector<std::string_view>> shards(kept);
  std::vector<std::string_view> verbatim;
  for (size_t i = 0; i < lines.size(); ++i) {
    // A line without a template and a line whose template was not kept both end up as -1.
    int t = line_key[i] == kNone ? -1 : slot[line_key[i]];
    if (t < 0) {
      encode_varint(0, line_map);
      verbatim.push_back(lines[i]);
    } else {
      // Entries are shifted by one because 0 marks a verbatim line. Shards and verbatim are filled
      // in file order, which lets decode work with simple cursors.
      encode_varint(static_cast<uint64_t>(t) + 1, line_map);
      shards[t].push_back(lines[i]);
    }
  }

  // A row group of 0 counts as not given and falls back to the object's own.
  QueryableJSON sub(row_group && *row_group != 0 ? row_group : row_group_, block_backend_);

  StreamSet streams;
  std::vector<std::string> stored;
  int64_t structured = 0;
  for (size_t t = 0; t < kept; ++t) {
    EncodeResult part;
    {
      // The sub-encoder reads a path: an exclusive 0600 file that the guard
      // removes on every way out of this scope.
      TempFile shard(".qj2", "qz7_qj2_");
      write_file(shard.path(), join_lines(shards[t], 0, shards[t].size()));
      part = sub.encode(shard.path());
    }
    // Swapping with an empty vector frees the shard's memory at once, where clear() would keep its
    // capacity.
    std::vector<std::string_view>().swap(shards[t]);
    const StatValue& s = part.stats.at("structured");
    // Checked before the value is added to the total below, so a statistic of another type stops
    // the encoding.
    if (!s.holds<int64_t>() && !s.holds<uint64_t>())
      throw ValueError("sub-encoder statistic 'structured' is not an integer");
    std::string prefix = prefix_of(static_cast<int64_t>(t));
    for (const auto& [name, bytes] : part.streams) streams.set(prefix + name, bytes);
    stored.push_back(prefix + "blocks");
    // Adds the sub-encoder's own count and not the shard size, so coverage reflects what it
    // reports as structured.
    structured += s.as_integer();
  }

  Bytes meta;
  encode_varint(lines.size(), meta);
  meta.push_back(trailing ? '\x01' : '\x00');
  encode_varint(kept, meta);
  streams.set("meta", std::move(meta));
  streams.set("line_map", std::move(line_map));
  Bytes verb = join_lines(verbatim, 0, verbatim.size());
  streams.set("verbatim", std::move(verb));

  const size_t n = lines.size();
  res.streams = std::move(streams);
  res.stats = Stats();
  res.stats["rows"] = n;
  res.stats["templates"] = kept;
  res.stats["verbatim"] = verbatim.size();
  res.stats["structured"] = structured;
  // No lines count as full coverage, which also avoids 0/0.
  res.stats["coverage"] = n == 0 ? 1.0 : round3(static_cast<double>(structured) / static_cast<double>(n));
  // Without a line limit the file's own bytes are the original. The move comes last because the
  // views above pointed into them.
  if (!max_lines) res.original = std::move(data);
  // Set only once everything has succeeded, so an encode that throws leaves the earlier names in
  // place.
  stored_ = std::move(stored);
  return res;
}

MultiTemplateJSON::Meta MultiTemplateJSON::split_meta(const StreamSet& streams) {
  const Bytes& meta = streams.at("meta");
  auto [n, p] = decode_varint(meta, 0);
  // p is the position just after the row count and must lie inside meta before the flag byte there
  // is read.
  if (p >= meta.size()) throw IndexError("index out of range: meta ends before its trailing byte");
  uint8_t trailing = static_cast<uint8_t>(meta[p]);
  auto [k, q] = decode_varint(meta, p + 1);
  (void)q;
  return {n, trailing, k};
}

StreamSet MultiTemplateJSON::sub_streams(const StreamSet& streams, int64_t template_index) {
  std::string prefix = prefix_of(template_index);
  StreamSet out;
  // Names without the prefix, such as "line_map", are skipped, so an index with no streams gives
  // an empty set.
  for (const auto& [name, bytes] : streams)
    if (name.compare(0, prefix.size(), prefix) == 0) out.set(name.substr(prefix.size()), bytes);
  return out;
}

Bytes MultiTemplateJSON::decode(const StreamSet& streams) {
  Meta m = split_meta(streams);
  // Must come before the vectors below, which are sized by this count.
  check_template_count(m.templates);
  QueryableJSON sub;

  // Sized once and not grown later, so the texts stay in place and the views taken from them in
  // lines remain valid.
  std::vector<Bytes> decoded(m.templates);
  std::vector<std::vector<std::string_view>> lines(m.templates);
  for (uint64_t t = 0; t < m.templates; ++t) {
    decoded[t] = sub.decode(sub_streams(streams, static_cast<int64_t>(t)));
    lines[t] = all_pieces(decoded[t]);
  }
  const Bytes& verb_stream = streams.at("verbatim");
  std::vector<std::string_view> verbatim = all_pieces(verb_stream);
  const Bytes& line_map = streams.at("line_map");
  // Each entry takes at least one byte: a count the stream cannot hold is
  // refused before anything is sized by it.
  if (m.rows > line_map.size())
    throw IndexError("index out of range: line map holds fewer than " + std::to_string(m.rows) + " entries");

  std::vector<size_t> cursor(m.templates, 0);
  size_t verb_cursor = 0;
  size_t total = 0;
  for (const auto& d : decoded) total += d.size() + 1;
  Bytes out;
  // Only a hint for the allocation, capped at 2^30 bytes; longer output still grows as needed.
  out.reserve(std::min<uint64_t>(total + verb_stream.size() + m.rows + 1, uint64_t(1) << 30));
  size_t pos = 0;
  for (uint64_t i = 0; i < m.rows; ++i) {
    auto [t, next] = decode_varint(line_map, pos);
    pos = next;
    std::string_view line;
    if (t == 0) {
      if (verb_cursor >= verbatim.size()) throw IndexError("list index out of range: verbatim line " + std::to_string(verb_cursor));
      line = verbatim[verb_cursor++];
    } else {
      if (t > m.templates)
        throw IndexError("list index out of range: line map entry " + std::to_string(t) + " with " +
                         std::to_string(m.templates) + " templates");
      // Entry t belongs to template t - 1, as 0 is taken by verbatim.
      size_t& c = cursor[t - 1];
      if (c >= lines[t - 1].size())
        throw IndexError("list index out of range: line " + std::to_string(c) + " of template " + std::to_string(t - 1));
      line = lines[t - 1][c++];
    }
    // The newline goes before each line but the first, so the end of the output depends on the
    // trailing flag alone.
    if (i) out.push_back('\n');
    out.append(line);
  }
  if (m.trailing) out.push_back('\n');
  return out;
}

std::vector<MultiTemplateJSON::TemplateInfo> MultiTemplateJSON::templates(const StreamSet& streams) const {
  uint64_t k = split_meta(streams).templates;
  check_template_count(k);
  QueryableJSON sub;
  std::vector<TemplateInfo> out;
  for (uint64_t t = 0; t < k; ++t) {
    StreamSet part = sub_streams(streams, static_cast<int64_t>(t));
    // With the prefix removed, "meta" here is the template's own stream and not the outer one read
    // above.
    Json meta = QueryableJSON::parse_meta(part.at("meta"));
    if (!meta.contains("n_struct")) throw KeyError("'n_struct'");
    out.push_back({static_cast<int64_t>(t), sub.field_names(part), meta["n_struct"].get<int64_t>()});
  }
  return out;
}

QueryResult MultiTemplateJSON::query(const StreamSet& streams, int64_t template_index, const PredicateMap& predicates,
                                     const std::optional<Projection>& projection) const {
  QueryableJSON sub;
  return sub.query(sub_streams(streams, template_index), predicates, projection);
}

}  // namespace qz7

extern "C" qz7::Codec* qz7_create_qjson2_codec(const qz7::CodecOptions* opts) {
  // A null pointer means default options.
  const qz7::CodecOptions options = opts ? *opts : qz7::CodecOptions{};
  // The object is created with new and handed over as a raw pointer, so releasing it is up to the
  // caller.
  return new qz7::MultiTemplateJSON(options.row_group, options.block_backend);
}
QZ7_PLUGIN_EXPORT(qz7_create_qjson2_codec, qz7::CodecFactoryFn);
