#include "qz7/jsondoc_codec.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qz7 {

namespace {

constexpr char kNumberMark = '\x01';
// Keys of the value columns: object keys, other strings, numbers.
constexpr std::string_view kKeyText = "key", kStringText = "str", kNumberText = "num";

bool number_char(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bit i set when p[i] is '"' or the number mark, for 64 bytes at p.
uint64_t marks_of(const char* p) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), mark = _mm_set1_epi8(kNumberMark);
  uint64_t bits = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, mark));
    bits |= uint64_t(uint32_t(_mm_movemask_epi8(hit))) << (16 * k);
  }
  return bits;
#else
  uint64_t bits = 0;
  for (int k = 0; k < 64; ++k) bits |= uint64_t(p[k] == '"' || p[k] == kNumberMark) << k;
  return bits;
#endif
}

// Walks a document as split takes it apart: text(t) for the skeleton's
// bytes, value(v) per string content or number.
template <typename Text, typename Value>
void take_apart(std::string_view doc, Text&& text, Value&& value) {
  size_t i = 0;
  const size_t n = doc.size();
  while (i < n) {
    char c = doc[i];
    if (c == '"') {
      size_t j = i + 1;
      while (j < n && doc[j] != '"') j += doc[j] == '\\' ? 2 : 1;
      if (j >= n) {
        text(doc.substr(i));
        break;
      }
      text(std::string_view("\"\""));
      value(doc.substr(i + 1, j - i - 1));
      i = j + 1;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t j = i;
      while (j < n && number_char(doc[j])) ++j;
      text(std::string_view(&kNumberMark, 1));
      value(doc.substr(i, j - i));
      i = j;
    } else {
      text(std::string_view(&doc[i], 1));
      ++i;
    }
  }
}

// The whole document is one "line". A string "..." leaves "" in the
// skeleton, a number leaves 0x01; an unterminated string stays as it is.
class SkeletonModel : public kit::LineModel {
 public:
  bool split(std::string_view doc, std::string& tmpl, std::vector<std::string_view>& values) const override {
    if (doc.find(kNumberMark) != std::string_view::npos) return false;
    // Counted first, so that neither grows past its size: the two hold
    // more than twice the document.
    size_t text_size = 0, value_count = 0;
    take_apart(doc, [&](std::string_view t) { text_size += t.size(); }, [&](std::string_view) { ++value_count; });
    tmpl.reserve(tmpl.size() + text_size);
    values.reserve(values.size() + value_count);
    take_apart(
        doc,
        [&](std::string_view t) {
          if (t.size() == 1)
            tmpl.push_back(t[0]);
          else
            tmpl.append(t);
        },
        [&](std::string_view v) { values.push_back(v); });
    return true;
  }

  void parse(std::string_view tmpl, std::vector<std::string_view>& literals,
             std::vector<std::string>& keys) const override {
    collect(tmpl, literals, keys);
  }

  void parse_views(std::string_view tmpl, std::vector<std::string_view>& literals,
                   std::vector<std::string_view>& keys, std::vector<std::string>& /*storage*/) const override {
    collect(tmpl, literals, keys);
  }

  std::string_view walk_slots(std::string_view tmpl, SlotVisitor& visit, Scratch& /*scratch*/) const override {
    Slot batch[256];
    size_t held = 0;
    const std::string_view rest = scan_marks(tmpl, [&](std::string_view literal, std::string_view key) {
      batch[held++] = {literal, key};
      if (held == std::size(batch)) {
        visit.slots(batch, held);
        held = 0;
      }
    });
    if (held) visit.slots(batch, held);
    return rest;
  }

 private:
  template <typename Keys>
  static void collect(std::string_view tmpl, std::vector<std::string_view>& literals, Keys& keys) {
    // Exact room first: a document's template has a slot per value.
    const size_t slots = size_t(std::count(tmpl.begin(), tmpl.end(), '"')) / 2 +
                         size_t(std::count(tmpl.begin(), tmpl.end(), kNumberMark));
    literals.reserve(literals.size() + slots + 1);
    keys.reserve(keys.size() + slots);
    literals.push_back(scan(tmpl, [&](std::string_view literal, std::string_view key) {
      literals.push_back(literal);
      keys.emplace_back(key);
    }));
  }

  // What scan does, for decoding: the quotes and number marks are found 64
  // bytes at a time (a whole document's skeleton goes through here, a value
  // every few bytes).
  template <typename OnSlot>
  static std::string_view scan_marks(std::string_view tmpl, OnSlot&& slot) {
    const char* const base = tmpl.data();
    const size_t n = tmpl.size();
    size_t start = 0;  // of the literal before the next value
    size_t skip = 0;   // marks before this were taken (a pair's closing quote)
    for (size_t block = 0; block < n; block += 64) {
      uint64_t bits;
      if (n - block >= 64) {
        bits = marks_of(base + block);
      } else {
        char tail[64] = {};
        std::memcpy(tail, base + block, n - block);
        bits = marks_of(tail);
      }
      if (skip > block) bits &= skip - block >= 64 ? 0 : ~uint64_t(0) << (skip - block);
      while (bits) {
        const size_t i = block + size_t(__builtin_ctzll(bits));
        bits &= bits - 1;
        if (base[i] == kNumberMark) {
          slot(std::string_view(base + start, i - start), kNumberText);
          start = i + 1;
          continue;
        }
        if (i + 1 >= n || base[i + 1] != '"') return tmpl.substr(start);  // unterminated: the rest is literal
        size_t k = i + 2;
        while (k < n && json_space(base[k])) ++k;
        slot(std::string_view(base + start, i + 1 - start), k < n && base[k] == ':' ? kKeyText : kStringText);
        start = i + 1;
        skip = i + 2;
        bits &= skip - block >= 64 ? 0 : ~uint64_t(0) << (skip - block);
      }
    }
    return tmpl.substr(start);
  }

  // Calls slot(literal, key) per value; returns the literal after the last.
  // A document's template holds a slot per string and number: the key texts
  // are literals, never built per slot. Only '"' and the number mark
  // matter, so the scan jumps between them.
  template <typename Slot>
  static std::string_view scan(std::string_view tmpl, Slot&& slot) {
    const char* const base = tmpl.data();
    const size_t n = tmpl.size();
    auto next_of = [&](char c, size_t from) -> size_t {
      if (from >= n) return n;
      const void* p = std::memchr(base + from, c, n - from);
      return p ? size_t(static_cast<const char*>(p) - base) : n;
    };
    size_t start = 0, quote = next_of('"', 0), mark = next_of(kNumberMark, 0);
    while (true) {
      const size_t i = std::min(quote, mark);
      if (i >= n) break;
      if (i == quote) {
        if (i + 1 >= n || tmpl[i + 1] != '"') break;  // unterminated: the rest is literal
        size_t k = i + 2;
        while (k < n && json_space(tmpl[k])) ++k;
        slot(tmpl.substr(start, i + 1 - start), k < n && tmpl[k] == ':' ? kKeyText : kStringText);
        start = i + 1;
        quote = next_of('"', i + 2);
      } else {
        slot(tmpl.substr(start, i - start), kNumberText);
        start = i + 1;
        mark = next_of(kNumberMark, i + 1);
      }
    }
    return tmpl.substr(start);
  }
};

const SkeletonModel& doc_model() {
  static const SkeletonModel model;
  return model;
}

}  // namespace

JSONDoc::JSONDoc() : StructuredCodec("JSD1", "jsondoc", false) { streamed_decode(); }

void JSONDoc::encode_structured(BytesView data, kit::MetaWriter& meta, StreamSet& out, Stats& stats) {
  std::vector<std::string_view> doc{data};
  kit::encode_template_lines(doc, doc_model(), meta, out, stats);
  stats.erase("lines");
  stats.erase("templates");
}

void JSONDoc::decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) {
  kit::decode_template_lines(in, meta, doc_model(), out, false);
}

}  // namespace qz7
