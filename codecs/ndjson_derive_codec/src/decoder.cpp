// The pure stream decoder of codec id 1: every length and id is checked
// against what its stream holds, nothing is reserved on a count's word, the
// value walk keeps its own stack, and the output has a ceiling.
#include <bit>
#include <cstring>

#include "qz7/compression.hpp"
#include "qz7/ndjson_derive_codec.hpp"
#include "qz7/tape_walk.hpp"
#include "qz7/varint.hpp"

namespace qz7::ndjson_derive {
namespace {

// Index of the first byte at or after i that is a quotation mark, a
// backslash or below 0x20 (s.size() when none). Eight bytes at a time: every
// leaf string is scanned, and this scan was most of the decoder's time.
size_t plain_run(BytesView s, size_t i) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // Per byte, the high bit marks a zero byte (quote, backslash) or one
      // below 0x20; bytes above a true mark may be marked falsely, so only
      // the lowest mark counts.
      const uint64_t q = w ^ (kOnes * '"'), b = w ^ (kOnes * '\\');
      const uint64_t hit = (((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w)) & kHighs;
      if (hit) return i + size_t(std::countr_zero(hit) >> 3);
    }
  }
  while (i < s.size() && s[i] != '"' && s[i] != '\\' && static_cast<unsigned char>(s[i]) >= 0x20) ++i;
  return i;
}

// Position of the first LF at or after i (npos when none). Most texts are
// short: the first 16 bytes are looked at in place, the rest by memchr.
size_t line_end(BytesView s, size_t i) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    for (int k = 0; k < 2 && i + 8 <= s.size(); ++k, i += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      const uint64_t x = w ^ (kOnes * '\n');
      const uint64_t hit = (x - kOnes) & ~x & kHighs;  // lowest mark exact
      if (hit) return i + size_t(std::countr_zero(hit) >> 3);
    }
  }
  return s.find('\n', i);
}

struct Rule {
  std::vector<BytesView> literals;
  std::vector<uint64_t> sources;
};

// A column's LF-separated texts, read in order as the tape asks for them
// (no per-value index is built: a whole file has millions of values).
struct Column {
  BytesView blob;
  size_t pos = 0;
  bool done = false;

  BytesView next() {
    if (done) throw IndexError("column has no text left");
    const size_t p = line_end(blob, pos);
    if (p == BytesView::npos) {
      done = true;
      return blob.substr(pos);
    }
    BytesView text = blob.substr(pos, p - pos);
    pos = p + 1;
    return text;
  }
};

// Content of the latest stored leaf of a column.
struct Content {
  std::string owned;
  BytesView text;
  bool present = false;
  bool wide = false;
};

class Decoder {
 public:
  Decoder(const StreamSet& s, uint64_t max_out) : out_(max_out) { parse(s); }

  Bytes run() {
    restore(nullptr);
    return out_.take();
  }

  // The output in pieces of about kPiece bytes: a whole file is never held,
  // and each piece is still in cache when the caller hashes and writes it.
  void run_to(const std::function<void(BytesView)>& sink) {
    out_.reserve(kPiece + kPiece / 4);
    restore(&sink);
    out_.hand_over(sink);
  }

 private:
  static constexpr size_t kPiece = size_t(1) << 18;

  void restore(const std::function<void(BytesView)>* sink) {
    ndjson::restore_lines(meta_, flags_, verbatim_, out_, [this, sink] {
      if (sink && out_.held() >= kPiece) out_.hand_over(*sink);
      tpos_ = tape::unshred(
          tape_, tpos_, keys_, tape::kNoDepthLimit, [this](BytesView p) { put(p); },
          [this](uint8_t tok, size_t& tpos) { return scalar(tok, tpos); });
    });
  }

  void parse(const StreamSet& s) {
    meta_ = ndjson::read_meta(s.at("meta"));
    flags_ = s.at("flags");
    tape_ = s.at("tape");
    keys_ = tape::split_all(s.at("keyvocab"));
    verbatim_ = tape::split_all(s.at("verbatim"));

    Reader rr(s.at("rules"));
    const uint64_t n_rules = rr.varint();
    for (uint64_t r = 0; r < n_rules; ++r) {
      Rule rule;
      const uint64_t n_lit = rr.varint();
      for (uint64_t i = 0; i < n_lit; ++i) {
        uint64_t len = rr.varint();
        rule.literals.push_back(rr.take(std::min<uint64_t>(len, rr.remaining())));
      }
      const uint64_t n_src = rr.varint();
      for (uint64_t i = 0; i < n_src; ++i) rule.sources.push_back(rr.varint());
      rules_.push_back(std::move(rule));
    }

    const Bytes& value_index = s.at("value_index");
    for (BytesView blob : tape::cut_columns(value_index, s.at("values"))) cols_.push_back(Column{blob});
    contents_ = std::vector<Content>(cols_.size());
  }

  void put(BytesView piece) { out_.put(piece); }

  uint64_t tape_varint(size_t& tpos) {
    if (tpos < tape_.size() && static_cast<uint8_t>(tape_[tpos]) < 0x80) return static_cast<uint8_t>(tape_[tpos++]);
    auto [v, next] = decode_varint(tape_, tpos);
    tpos = next;
    return v;
  }

  bool scalar(uint8_t tok, size_t& tpos) {
    if (tok == T_LEAF) {
      leaf(tape_varint(tpos));
      return true;
    }
    if (tok == T_DERIVED) {
      derived(tape_varint(tpos));
      return true;
    }
    return false;
  }

  void leaf(uint64_t c) {
    if (c >= cols_.size()) throw IndexError("column id out of range");
    BytesView text = cols_[c].next();
    put(text);
    Content& ct = contents_[c];
    ct.present = true;
    ct.wide = false;
    if (text.empty() || text[0] != '"') {
      ct.text = text;
      return;
    }
    // Most strings hold no escape: their content is a slice of the stream.
    const size_t i = plain_run(text, 1);
    if (i + 1 == text.size() && text[i] == '"') {
      ct.text = text.substr(1, i - 1);
      return;
    }
    ct.owned = json::read_string(text, json::Text::Latin1, &ct.wide);
    ct.text = ct.owned;
  }

  void derived(uint64_t r) {
    if (r >= rules_.size()) throw IndexError("rule id out of range");
    const Rule& rule = rules_[r];
    if (rule.literals.empty() || rule.literals.size() < rule.sources.size())
      throw IndexError("rule has too few literal parts");
    uint64_t size = 2;
    for (size_t i = 0; i < rule.sources.size(); ++i) {
      size += rule.literals[i].size();
      const uint64_t c = rule.sources[i];
      if (c < contents_.size() && contents_[c].present) {
        if (contents_[c].wide) throw ValueError("derived value holds a character above U+00FF");
        size += contents_[c].text.size();
      } else {
        size += 1;
      }
    }
    size += rule.literals.back().size();
    out_.ensure_room(size);
    put("\"");
    for (size_t i = 0; i < rule.sources.size(); ++i) {
      put(rule.literals[i]);
      const uint64_t c = rule.sources[i];
      if (c < contents_.size() && contents_[c].present) put(contents_[c].text);
      else put(BytesView("\0", 1));
    }
    put(rule.literals.back());
    put("\"");
  }

  ndjson::Meta meta_;
  BytesView flags_, tape_;
  std::vector<BytesView> keys_, verbatim_;
  std::vector<Rule> rules_;
  std::vector<Column> cols_;
  std::vector<Content> contents_;
  size_t tpos_ = 0;
  ndjson::CappedOutput out_;
};

}  // namespace

Bytes decode_streams(const StreamSet& streams, uint64_t max_out) { return Decoder(streams, max_out).run(); }

void decode_streams_to(const StreamSet& streams, const std::function<void(BytesView)>& sink, uint64_t max_out) {
  Decoder(streams, max_out).run_to(sink);
}

}  // namespace qz7::ndjson_derive
