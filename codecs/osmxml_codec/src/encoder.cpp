// Encoder: cuts the text into blocks, keeps the blocks that are exactly the
// canonical rendering of their converted values as records, writes the
// eight streams.
#include <algorithm>
#include <numeric>

#include "osmxml_internal.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/varint.hpp"

namespace qz7::osmxml {

// index_ maps a key to its place in items_. For a new key that place is the current size, which is
// exactly where the next line appends it, so items_ keeps the order of first appearance.
void Counter::add(const std::string& key) {
  auto [it, fresh] = index_.try_emplace(key, items_.size());
  if (fresh) items_.emplace_back(key, 0);
  ++items_[it->second].second;
}

// Sorts positions by falling count. The stable sort leaves ties in order of first appearance: a
// twice, b five times, c twice gives b, a, c. Frequent words thus get small indexes, which take
// fewer varint bytes, and equal input gives equal output.
std::vector<std::string> Counter::most_common() const {
  std::vector<size_t> order(items_.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return items_[a].second > items_[b].second; });
  std::vector<std::string> out;
  out.reserve(order.size());
  for (size_t i : order) out.push_back(items_[i].first);
  return out;
}

// The order in which serialize() writes the streams; the names are also the keys under which the
// encoder stores them and the decoder looks them up.
const std::vector<std::string>& stream_order() {
  static const std::vector<std::string> order = {"meta",  "opcodes", "tag_keys",  "roles",
                                                 "nodes", "ways",    "relations", "verbatim"};
  return order;
}

namespace {

// Converted values of a structured element.
struct Numbers {
  int64_t id = 0;
  int64_t version = 0;
  int64_t seconds = 0;
  int64_t lat = 0;
  int64_t lon = 0;
};

struct Block {
  // A block is verbatim until the first pass has proved that it can be rendered back; rec and num
  // are filled only then.
  uint8_t op = OP_VERBATIM;
  size_t first = 0;  // index of the first line
  size_t count = 0;  // number of lines
  Element rec;
  Numbers num;
};

// Wrapping difference: deltas are taken modulo 2^64 and added back the same
// way, so any two 64-bit values round-trip.
int64_t wrap_sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Converts the record's texts to numbers and replaces them by the texts the
// decoder will write. False when a value does not convert or cannot be stored
// (negative version, a key or role with U+0000).
bool convert(uint8_t op, Element& r, Numbers& n) {
  // A record without one of these attributes has no numbers to store, so its block stays verbatim.
  if (!r.id || !r.version || !r.ts) return false;
  auto id = canonical_int(*r.id, true);
  auto version = canonical_int(*r.version, false);
  auto secs = try_parse_ts(*r.ts);
  if (!id || !version || !secs) return false;
  n.id = *id;
  n.version = *version;
  n.seconds = *secs;
  // The text is replaced by its canonical spelling. If the source was spelled differently, the
  // later comparison of lines fails and the block is kept verbatim.
  r.ts = fmt_ts(*secs);
  if (op == OP_NODE) {
    if (!r.lat || !r.lon) return false;
    auto lat = try_quant(*r.lat);
    auto lon = try_quant(*r.lon);
    if (!lat || !lon) return false;
    n.lat = *lat;
    n.lon = *lon;
    r.lat = fmt_coord(*lat);
    r.lon = fmt_coord(*lon);
  }
  for (const auto& t : r.tags)
    if (has_nul(t.first)) return false;
  for (const auto& m : r.members)
    if (has_nul(m.role)) return false;
  return true;
}

// The sizes are compared first because std::equal with three iterators would read past the end of
// a shorter b.
bool equal_lines(const std::vector<std::string>& a, std::span<const std::string> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Keys go out as dictionary indexes, values as length and bytes. The lookup finds every key,
// because the first pass counted the keys of each kept record before the dictionary was built.
void put_tags(Bytes& out, const std::vector<Tag>& tags, const std::unordered_map<std::string, uint64_t>& dict) {
  encode_varint(tags.size(), out);
  for (const auto& [k, v] : tags) {
    encode_varint(dict.at(k), out);
    encode_varint(v.size(), out);
    out += v;
  }
}

}  // namespace

EncodeOutput OsmxmlCodec::encode(const std::string& input_path, std::optional<int64_t> max_lines) {
  return encode_bytes(read_file(input_path), max_lines);
}

EncodeOutput OsmxmlCodec::encode_bytes(BytesView data, std::optional<int64_t> max_lines) {
  // Checked up front because the decoder insists on valid UTF-8 in verbatim entries, tag values
  // and word lists.
  if (!is_valid_utf8(data)) throw UnicodeDecodeError("'utf-8' codec can't decode the input: invalid UTF-8");
  bool trailing_nl = false;
  std::vector<std::string> lines = split_lines(data, &trailing_nl);
  if (lines.empty() && !trailing_nl) lines.emplace_back();  // an empty file is one empty line

  EncodeOutput result;
  if (max_lines) {
    auto n = static_cast<int64_t>(lines.size());
    // A negative limit counts from the end: of 10 lines, -3 keeps 7 and -20 keeps none. A limit
    // above the number of lines keeps them all.
    int64_t keep = *max_lines >= 0 ? std::min(*max_lines, n) : std::max<int64_t>(0, n + *max_lines);
    lines.resize(static_cast<size_t>(keep));
    // raw is put together the way the decoder will do it, lines joined by newlines, so that the
    // two can be compared byte for byte.
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) result.raw.push_back('\n');
      result.raw += lines[i];
    }
    // The final newline follows the whole input, even when its last lines were cut off; the meta
    // stream carries the same flag.
    if (trailing_nl) result.raw.push_back('\n');
  } else {
    result.raw.assign(data);
  }

  // First pass: blocks, structured test, counting.
  std::vector<Block> blocks;
  const std::span<const std::string> all(lines);
  size_t i = 0;
  while (i < lines.size()) {
    std::string_view s = lstrip_space(lines[i]);
    Block b;
    b.first = i;
    // Only the start of the line is looked at, so a longer name such as "<nodes" passes too. That
    // does no harm, since the block must still survive the comparison below.
    if (!(s.starts_with("<node") || s.starts_with("<way") || s.starts_with("<relation"))) {
      b.count = 1;
    } else if (rstrip_space(s).ends_with("/>")) {
      // A self-closing element is complete on its own line.
      b.count = 1;
    } else {
      // The name ends at the first blank or '>', so "<way id=..." looks for a line that starts
      // with "</way>".
      std::string_view name = s.substr(1);
      name = name.substr(0, name.find(' '));
      name = name.substr(0, name.find('>'));
      std::string closing = "</" + std::string(name) + ">";
      size_t j = i + 1;
      while (j < lines.size() && !lstrip_space(lines[j]).starts_with(closing)) ++j;
      // The closing line belongs to the block. Without one, the block runs to the end of the
      // input.
      b.count = (j < lines.size() ? j + 1 : lines.size()) - i;
    }
    auto span = all.subspan(b.first, b.count);
    if (auto parsed = parse_block(span)) {
      Numbers num;
      if (convert(parsed->op, parsed->record, num)) {
        auto rendered = reconstruct(parsed->op, parsed->record);
        // This comparison makes the format lossless: a record is kept only if the decoder's own
        // rendering gives back the source lines. A latitude written "49.60" would come back as
        // "49.6", so its block stays verbatim.
        if (rendered && equal_lines(*rendered, span)) {
          b.op = parsed->op;
          b.rec = std::move(parsed->record);
          b.num = num;
          // Counting waits until the block is accepted, so words from blocks that stay verbatim
          // are not added to the word lists.
          for (const auto& t : b.rec.tags) tag_key_counter_.add(t.first);
          for (const auto& m : b.rec.members) role_counter_.add(m.role);
        }
      }
    }
    i += b.count;
    blocks.push_back(std::move(b));
  }

  // Indexes depend on the final counts, so they are fixed only after all blocks have been seen;
  // this is why writing needs a second pass.
  tag_keys_ = tag_key_counter_.most_common();
  tag_key_dict_.clear();
  for (size_t k = 0; k < tag_keys_.size(); ++k) tag_key_dict_[tag_keys_[k]] = k;
  roles_ = role_counter_.most_common();
  role_dict_.clear();
  for (size_t k = 0; k < roles_.size(); ++k) role_dict_[roles_[k]] = k;

  // Second pass: writing.
  Bytes opcodes, verbatim, nodes, ways, relations;
  opcodes.reserve(blocks.size());
  int64_t last_node_id = 0, last_node_ts = 0, last_way_id = 0, last_way_ts = 0, last_nd = 0;
  int64_t last_rel_id = 0, last_rel_ts = 0, last_mref = 0;
  // Indexed by opcode, like counts, so the order of the names must follow the values of the OP_
  // constants.
  static const char* const kCountNames[4] = {"verbatim", "nodes", "ways", "relations"};
  uint64_t counts[4] = {0, 0, 0, 0};
  std::vector<uint8_t> first_seen;
  for (const auto& b : blocks) {
    opcodes.push_back(static_cast<char>(b.op));
    // Remembers the order in which kinds first occur; the result's counts are filled in that
    // order, and a kind that never occurs gets no entry.
    if (counts[b.op]++ == 0) first_seen.push_back(b.op);
    const Numbers& n = b.num;
    switch (b.op) {
      case OP_VERBATIM: {
        // The length covers the joining newlines as well: two lines of 5 and 7 bytes give 1 + 5 +
        // 7 = 13.
        size_t len = b.count - 1;
        for (size_t k = 0; k < b.count; ++k) len += lines[b.first + k].size();
        encode_varint(len, verbatim);
        for (size_t k = 0; k < b.count; ++k) {
          if (k) verbatim.push_back('\n');
          verbatim += lines[b.first + k];
        }
        break;
      }
      case OP_NODE:
        encode_signed_varint(wrap_sub(n.id, last_node_id), nodes);
        encode_varint(static_cast<uint64_t>(n.version), nodes);
        // Plain subtraction cannot overflow here, as try_parse_ts() only returns times in years 1
        // to 9999. Ids and references span all 64 bits and need wrap_sub().
        encode_signed_varint(n.seconds - last_node_ts, nodes);
        encode_signed_varint(n.lat, nodes);
        encode_signed_varint(n.lon, nodes);
        put_tags(nodes, b.rec.tags, tag_key_dict_);
        last_node_id = n.id;
        last_node_ts = n.seconds;
        break;
      case OP_WAY:
        encode_signed_varint(wrap_sub(n.id, last_way_id), ways);
        encode_varint(static_cast<uint64_t>(n.version), ways);
        encode_signed_varint(n.seconds - last_way_ts, ways);
        encode_varint(b.rec.nds.size(), ways);
        for (int64_t ref : b.rec.nds) {
          encode_signed_varint(wrap_sub(ref, last_nd), ways);
          // Moved on for each reference and kept for the next way, matching the decoder.
          last_nd = ref;
        }
        put_tags(ways, b.rec.tags, tag_key_dict_);
        last_way_id = n.id;
        last_way_ts = n.seconds;
        break;
      default:
        encode_signed_varint(wrap_sub(n.id, last_rel_id), relations);
        encode_varint(static_cast<uint64_t>(n.version), relations);
        encode_signed_varint(n.seconds - last_rel_ts, relations);
        encode_varint(b.rec.members.size(), relations);
        for (const auto& m : b.rec.members) {
          // The code is always found, because match_member() takes the type from the same table
          // that member_type_code() searches.
          encode_varint(*member_type_code(m.type), relations);
          encode_signed_varint(wrap_sub(m.ref, last_mref), relations);
          last_mref = m.ref;
          encode_varint(role_dict_.at(m.role), relations);
        }
        put_tags(relations, b.rec.tags, tag_key_dict_);
        last_rel_id = n.id;
        last_rel_ts = n.seconds;
        break;
    }
  }
  for (uint8_t op : first_seen) result.counts[kCountNames[op]] = counts[op];

  StreamSet& st = result.streams;
  // One byte that says whether the text ends in a newline; the joined lines alone could not tell.
  st.set("meta", Bytes(1, trailing_nl ? '\x01' : '\x00'));
  st.set("opcodes", std::move(opcodes));
  st.set("tag_keys", encode_vocab(tag_keys_));
  st.set("roles", encode_vocab(roles_));
  st.set("nodes", std::move(nodes));
  st.set("ways", std::move(ways));
  st.set("relations", std::move(relations));
  st.set("verbatim", std::move(verbatim));
  return result;
}

}  // namespace qz7::osmxml
