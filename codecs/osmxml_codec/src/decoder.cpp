// Decoder: walks the opcodes, reads each record from the stream of its kind,
// undoes the deltas and renders the canonical lines. Every read is bounded by
// its stream; a stream left with unread bytes means the opcode stream was cut.
#include "osmxml_internal.hpp"
#include "qz7/compression.hpp"
#include "qz7/errors.hpp"
#include "qz7/varint.hpp"

namespace qz7::osmxml {

namespace {

// The sum is taken on unsigned values because signed overflow is undefined. It undoes wrap_sub()
// of the encoder: the largest int64 plus a delta of 1 gives the smallest one.
int64_t wrap_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Checks before copying, so text that reaches a record is valid UTF-8. The second argument only
// completes the error message.
std::string utf8_text(BytesView b, const char* what) {
  if (!is_valid_utf8(b)) throw UnicodeDecodeError(std::string("'utf-8' codec can't decode ") + what);
  return std::string(b);
}

// The position of a word in the returned list is the index that records use for it, so the order
// must be kept as stored.
std::vector<std::string> read_vocab(BytesView buf, const char* what) {
  auto words = decode_vocab(buf, 0).first;
  for (const auto& w : words) utf8_text(w, what);
  return words;
}

// Output lines joined by "\n", with a ceiling on the total size.
class Output {
 public:
  explicit Output(uint64_t max_out) : max_(max_out) {}
  void line(std::string_view s) {
    // Every line but the first costs one extra byte for the newline in front of it.
    uint64_t add = s.size() + (any_ ? 1 : 0);
    // The test subtracts instead of adding: out_ never grows past max_, so the difference cannot
    // wrap, whereas a sum could.
    if (add > max_ - out_.size()) throw OutputLimitExceeded("decoded output exceeds " + std::to_string(max_) + " bytes");
    if (any_) out_.push_back('\n');
    out_ += s;
    any_ = true;
  }
  void lines(const std::vector<std::string>& ls) {
    for (const auto& l : ls) line(l);
  }
  // Moves the buffer out, so it is to be called once, after the last line. The final newline
  // counts against the ceiling too.
  Bytes finish(bool trailing_nl) {
    if (trailing_nl) {
      if (out_.size() >= max_) throw OutputLimitExceeded("decoded output exceeds " + std::to_string(max_) + " bytes");
      out_.push_back('\n');
    }
    return std::move(out_);
  }

 private:
  uint64_t max_;
  Bytes out_;
  // Needed besides out_.empty(): after an empty first line the buffer is still empty, yet the next
  // line must be preceded by a newline.
  bool any_ = false;
};

void check_used_up(const Reader& r, const char* name) {
  if (!r.done())
    throw ValueError(std::string("stream '") + name + "' has " + std::to_string(r.remaining()) +
                     " unread bytes (opcode stream cut short?)");
}

}  // namespace

// The opcodes give the order of the blocks, while the fields of each block come from the stream of
// its kind. Within a record the fields must be read in the order encode_bytes() writes them, since
// nothing in the streams marks where one field ends and another begins.
Bytes OsmxmlCodec::decode(const StreamSet& streams, uint64_t max_out) const {
  const Bytes& meta = streams.at("meta");
  if (meta.empty()) throw IndexError("index out of range: empty 'meta' stream");
  // Only the byte 1 turns the final newline on; any other value leaves it off.
  const bool trailing_nl = meta[0] == '\x01';
  const Bytes& opcodes = streams.at("opcodes");
  // Both word lists are decoded before the records, because tags and members refer to them by
  // index.
  const auto tag_keys = read_vocab(streams.at("tag_keys"), "a tag key");
  const auto roles = read_vocab(streams.at("roles"), "a role");
  Reader nodes(streams.at("nodes"));
  Reader ways(streams.at("ways"));
  Reader relations(streams.at("relations"));
  Reader verbatim(streams.at("verbatim"));

  // Shared by all three record kinds; the reader passed in decides which stream the tags come
  // from. It empties the list first, since rec is reused from one record to the next.
  auto get_tags = [&](Reader& r, std::vector<Tag>& tags) {
    uint64_t n = r.count(2);  // a key index and a length at least
    tags.clear();
    for (uint64_t k = 0; k < n; ++k) {
      uint64_t key = r.varint();
      uint64_t len = r.varint();
      BytesView value = r.take(len);
      if (key >= tag_keys.size()) throw IndexError("tag key index " + std::to_string(key) + " out of range");
      tags.emplace_back(tag_keys[key], utf8_text(value, "a tag value"));
    }
  };

  // Running values for the deltas, zero at the start as in the encoder. Each kind has its own.
  // last_nd and last_mref carry over from one way or relation to the next and are not reset per
  // record.
  int64_t last_node_id = 0, last_node_ts = 0, last_way_id = 0, last_way_ts = 0, last_nd = 0;
  int64_t last_rel_id = 0, last_rel_ts = 0, last_mref = 0;
  Output out(max_out);
  Element rec;
  for (char c : opcodes) {
    const auto op = static_cast<uint8_t>(c);
    if (op == OP_VERBATIM) {
      // An entry can hold several lines. It is split again so that each passes through out.line(),
      // which adds the separators and checks the size; an empty entry still yields one empty line.
      BytesView text = verbatim.take(verbatim.varint());
      if (!is_valid_utf8(text)) throw UnicodeDecodeError("'utf-8' codec can't decode a verbatim entry");
      size_t start = 0;
      for (;;) {
        size_t nl = text.find('\n', start);
        if (nl == BytesView::npos) {
          out.line(text.substr(start));
          break;
        }
        out.line(text.substr(start, nl - start));
        start = nl + 1;
      }
      continue;
    }
    // rec is reused, so whatever a kind does not fill must be cleared. Tags are cleared in
    // get_tags(), and id, version and timestamp are overwritten in each branch.
    rec.nds.clear();
    rec.members.clear();
    rec.lat.reset();
    rec.lon.reset();
    if (op == OP_NODE) {
      last_node_id = wrap_add(last_node_id, nodes.signed_varint());
      rec.version = std::to_string(nodes.varint());
      last_node_ts = wrap_add(last_node_ts, nodes.signed_varint());
      // Coordinates are stored as whole units rather than as deltas, so there is no running value
      // for them.
      rec.lat = fmt_coord(nodes.signed_varint());
      rec.lon = fmt_coord(nodes.signed_varint());
      get_tags(nodes, rec.tags);
      rec.id = std::to_string(last_node_id);
      // fmt_ts() throws when the summed timestamp falls outside years 1 to 9999.
      rec.ts = fmt_ts(last_node_ts);
      out.lines(build_node(rec));
    } else if (op == OP_WAY) {
      last_way_id = wrap_add(last_way_id, ways.signed_varint());
      rec.version = std::to_string(ways.varint());
      last_way_ts = wrap_add(last_way_ts, ways.signed_varint());
      // The argument is the fewest bytes one reference can take, a varint being at least one byte
      // long.
      uint64_t n = ways.count(1);
      for (uint64_t k = 0; k < n; ++k) {
        // References 100, 101, 99 arrive as 100, 1, -2 when the running value starts at zero.
        last_nd = wrap_add(last_nd, ways.signed_varint());
        rec.nds.push_back(last_nd);
      }
      get_tags(ways, rec.tags);
      rec.id = std::to_string(last_way_id);
      rec.ts = fmt_ts(last_way_ts);
      out.lines(build_way(rec));
    } else {  // OP_REL and every other value
      last_rel_id = wrap_add(last_rel_id, relations.signed_varint());
      rec.version = std::to_string(relations.varint());
      last_rel_ts = wrap_add(last_rel_ts, relations.signed_varint());
      // Three is the least a member can take: one byte each for type, reference and role.
      uint64_t n = relations.count(3);
      for (uint64_t k = 0; k < n; ++k) {
        uint64_t type = relations.varint();
        last_mref = wrap_add(last_mref, relations.signed_varint());
        uint64_t role = relations.varint();
        // Throws KeyError for a type code above 2.
        const std::string& type_name = member_type_name(type);
        if (role >= roles.size()) throw IndexError("role index " + std::to_string(role) + " out of range");
        rec.members.push_back({type_name, last_mref, roles[role]});
      }
      get_tags(relations, rec.tags);
      rec.id = std::to_string(last_rel_id);
      rec.ts = fmt_ts(last_rel_ts);
      out.lines(build_rel(rec));
    }
  }
  check_used_up(nodes, "nodes");
  check_used_up(ways, "ways");
  check_used_up(relations, "relations");
  check_used_up(verbatim, "verbatim");
  return out.finish(trailing_nl);
}

}  // namespace qz7::osmxml
