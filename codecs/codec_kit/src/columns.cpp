/*
 * Codes a list of texts as one column and reads it back. encode_column parses the values as
 * integers and decimals, writes a leading sample in each form that fits, and codes the whole
 * column in the form whose sample compresses best. The result starts with a form byte and a count,
 * from which the Column constructor picks its branch. That constructor checks the whole buffer
 * once, so that later reading of lengths and ids can go without checks. Values are views of the
 * input buffer or of the column's own arena, so the buffer must outlive the Column.
 */
#include "qz7/codec_kit.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <new>
#include <unordered_map>

#include "qz7/compression.hpp"
#include "qz7/errors.hpp"

namespace qz7::kit {

// Columns of values: the plain, dictionary, integer and scaled forms.

namespace {

// The first byte of a coded column. write_form takes it from ColumnForm and the Column constructor
// compares it with these, so the two sets have to agree.
constexpr uint8_t kPlain = 0, kDict = 1, kInt = 2, kMixed = 3, kScaled = 4;
constexpr size_t kColumnSampleBytes = 256 * 1024;
constexpr int kColumnProbeLevel = 3;
// With 18 digits in all and at least one before the point, 17 is the largest scale; it is also the
// last index of kPow10.
constexpr size_t kMaxScale = 17;
constexpr int64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000,
                              10000000000, 100000000000, 1000000000000, 10000000000000, 100000000000000,
                              1000000000000000, 10000000000000000, 100000000000000000};

// Decimal integers that print back identically: optional "-", no leading
// zero, no "-0", at most 18 digits (so every delta fits in 64 bits).
bool canonical_int(std::string_view s, int64_t* v) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  size_t digits = s.size() - i;
  if (digits == 0 || digits > 18) return false;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  if (s[i] == '0' && (digits > 1 || i == 1)) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Decimals with exactly `scale` fraction digits that print back identically
// (no leading zero in the integer part, no negative zero, at most 18 digits
// in all); *v is the value times 10^scale.
bool canonical_decimal(std::string_view s, size_t scale, int64_t* v) {
  size_t dot = s.find('.');
  if (dot == std::string_view::npos || s.size() - dot - 1 != scale) return false;
  std::string_view whole = s.substr(0, dot);
  bool neg = !whole.empty() && whole[0] == '-';
  if (neg) whole.remove_prefix(1);
  std::string_view frac = s.substr(dot + 1);
  if (whole.empty() || whole.size() + scale > 18 || (whole[0] == '0' && whole.size() > 1)) return false;
  int64_t acc = 0;
  for (char c : whole) {
    if (c < '0' || c > '9') return false;
    acc = acc * 10 + (c - '0');
  }
  for (char c : frac) {
    if (c < '0' || c > '9') return false;
    acc = acc * 10 + (c - '0');
  }
  if (neg && acc == 0) return false;
  *v = neg ? -acc : acc;
  return true;
}

void print_decimal(int64_t v, size_t scale, std::string& out) {
  char tmp[24];
  // Negated as an unsigned number, so that even the lowest int64_t has a magnitude.
  uint64_t mag = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  // The sign is written on its own because the quotient can be zero: -50 at scale 2 must print as
  // "-0.50".
  if (v < 0) out.push_back('-');
  auto r = std::to_chars(tmp, tmp + sizeof tmp, mag / uint64_t(kPow10[scale]));
  out.append(tmp, r.ptr);
  out.push_back('.');
  r = std::to_chars(tmp, tmp + sizeof tmp, mag % uint64_t(kPow10[scale]));
  // to_chars drops leading zeros of the fraction, so they are put back: 1005 at scale 2 has the
  // remainder 5, padded to "05", giving "10.05".
  out.append(scale - size_t(r.ptr - tmp), '0');
  out.append(tmp, r.ptr);
}

}  // namespace

namespace {

// Numbers of a column at one scale (0: integers): which values are
// canonical, and their values times 10^scale.
struct Numbers {
  size_t scale = 0;
  size_t count = 0;
  // An entry here counts only where ok is set at the same index.
  std::vector<int64_t> v;
  std::vector<bool> ok;
};

Numbers parse_numbers(const std::vector<std::string_view>& values, size_t scale) {
  Numbers num;
  num.scale = scale;
  num.v.resize(values.size());
  num.ok.resize(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    num.ok[i] = scale ? canonical_decimal(values[i], scale, &num.v[i]) : canonical_int(values[i], &num.v[i]);
    num.count += num.ok[i];
  }
  return num;
}

// The most common count of digits after a ".", 0 when none.
size_t common_scale(const std::vector<std::string_view>& values) {
  size_t hist[kMaxScale + 1] = {};
  for (auto v : values) {
    size_t dot = v.find('.');
    if (dot != std::string_view::npos && v.size() - dot - 1 <= kMaxScale) ++hist[v.size() - dot - 1];
  }
  size_t scale = 0;
  // Texts without a point are not counted, and a tie goes to the smaller scale. "1.25", "3.5" and
  // "2.75" give 2. A text ending in its point counts under 0 and so competes with the real scales.
  for (size_t k = 1; k <= kMaxScale; ++k)
    if (hist[k] > hist[scale]) scale = k;
  return scale;
}

// The first m values in one form; num holds the numbers the form needs.
Bytes write_form(const std::vector<std::string_view>& values, size_t m, ColumnForm form, const Numbers* num) {
  Bytes out;
  out.push_back(static_cast<char>(form));
  encode_varint(m, out);
  switch (form) {
    case ColumnForm::kPlain:
      // All lengths come before the first text, so the reader can add them up to find where the
      // texts start and end.
      for (size_t i = 0; i < m; ++i) encode_varint(values[i].size(), out);
      for (size_t i = 0; i < m; ++i) out.append(values[i]);
      break;
    case ColumnForm::kDict: {
      std::unordered_map<std::string_view, uint64_t> index;
      std::vector<std::string> vocab;
      Bytes ids;
      for (size_t i = 0; i < m; ++i) {
        // Ids follow first appearance: "b", "a", "b" gives the vocabulary b, a and the ids 0, 1,
        // 0. The vocabulary is written before the ids, so the reader knows its size when it checks
        // them.
        auto [it, fresh] = index.try_emplace(values[i], vocab.size());
        if (fresh) vocab.emplace_back(values[i]);
        encode_varint(it->second, ids);
      }
      out += encode_vocab(vocab);
      out += ids;
      break;
    }
    case ColumnForm::kInt: {
      int64_t prev = 0;
      for (size_t i = 0; i < m; ++i) {
        encode_signed_varint(num->v[i] - prev, out);  // both below 10^18: no overflow
        prev = num->v[i];
      }
      break;
    }
    case ColumnForm::kMixed:
    case ColumnForm::kScaled: {
      if (form == ColumnForm::kScaled) encode_varint(num->scale, out);
      int64_t prev = 0;
      for (size_t i = 0; i < m; ++i) {
        if (num->ok[i]) {
          // The low bit tells a number from a text. After 100, the number 103 has difference 3,
          // zigzag 6, and is written as 12; the text "n/a" is written as 7 and its three bytes.
          // Differences stay below 2 * 10^18 in size, so the shift loses no bit.
          encode_varint(zigzag(num->v[i] - prev) << 1, out);
          // Only numbers move prev. A text between two numbers leaves it alone, and the reader
          // must do the same.
          prev = num->v[i];
        } else {
          encode_varint((uint64_t(values[i].size()) << 1) | 1, out);
          out.append(values[i]);
        }
      }
      break;
    }
  }
  return out;
}

bool any_nul(const std::vector<std::string_view>& values) {
  for (auto v : values)
    if (v.find('\0') != std::string_view::npos) return true;
  return false;
}

}  // namespace

// Codes in the form asked for, without a trial. Plain and mixed take any values, the latter
// keeping as text what is not a canonical integer; the other forms throw when the values do not
// fit them.
Bytes encode_column_as(const std::vector<std::string_view>& values, ColumnForm form) {
  Numbers num;
  switch (form) {
    case ColumnForm::kPlain:
      break;
    case ColumnForm::kDict:
      if (any_nul(values)) throw ValueError("dictionary values cannot hold 0x00");
      break;
    case ColumnForm::kInt:
      num = parse_numbers(values, 0);
      if (num.count != values.size()) throw ValueError("not all values are integers");
      break;
    case ColumnForm::kMixed:
      num = parse_numbers(values, 0);
      break;
    case ColumnForm::kScaled:
      num = parse_numbers(values, common_scale(values));
      if (num.scale == 0) throw ValueError("no decimals to scale");
      break;
  }
  return write_form(values, values.size(), form, &num);
}

Bytes encode_column(const std::vector<std::string_view>& values) {
  const size_t n = values.size();
  // Which forms fit, each tried on a leading sample: the smallest after a
  // quick zstd pass wins (raw sizes say little about compressed sizes).
  Numbers ints = parse_numbers(values, 0);
  Numbers decs;
  size_t scale = common_scale(values);
  if (scale) decs = parse_numbers(values, scale);
  struct Candidate {
    ColumnForm form;
    const Numbers* num;
  };
  // The order matters on a tie: the comparison below is strict, so the earlier candidate stays.
  // Scaled and mixed forms are tried only if at least half the values are canonical numbers, and
  // mixed only if some value is not an integer.
  std::vector<Candidate> cands;
  if (n > 0 && ints.count == n) cands.push_back({ColumnForm::kInt, &ints});
  if (scale && decs.count * 2 >= n) cands.push_back({ColumnForm::kScaled, &decs});
  if (ints.count * 2 >= n && ints.count < n) cands.push_back({ColumnForm::kMixed, &ints});
  if (!any_nul(values)) cands.push_back({ColumnForm::kDict, nullptr});
  cands.push_back({ColumnForm::kPlain, nullptr});
  // The extra 1 per value lets empty values use up the sample too: a column of empty texts stops
  // at 262144 values.
  size_t m = 0, sampled = 0;
  while (m < n && sampled < kColumnSampleBytes) sampled += values[m++].size() + 1;
  size_t best = 0, best_size = SIZE_MAX;
  // Plain always fits, so a single candidate is plain and needs no trial.
  if (cands.size() > 1) {
    for (size_t i = 0; i < cands.size(); ++i) {
      size_t z = zstd_compress(write_form(values, m, cands[i].form, cands[i].num), kColumnProbeLevel).size();
      if (z < best_size) {
        best_size = z;
        best = i;
      }
    }
  }
  return write_form(values, n, cands[best].form, cands[best].num);
}

// Each entry of ends is the position just past a value, and must not go backwards: "abcd" with
// ends 1, 1, 4 holds "a", "" and "bcd".
Column::Column(std::string arena, const std::vector<uint64_t>& ends) : arena_(std::move(arena)) {
  n_ = ends.size();
  uint64_t at = 0;
  for (const uint64_t end : ends) {
    if (end < at || end > arena_.size()) throw ValueError("column value out of range");
    at = end;
  }
  // While every end fits 32 bits, the ends are kept and views are made on demand; for a larger
  // arena the views are listed at once.
  if (arena_.size() <= UINT32_MAX) {
    form_ = Form::kEnds;
    ends_.assign(ends.begin(), ends.end());
    first_bytes_ = bytes_ = arena_.data();
    return;
  }
  values_.reserve(n_);
  at = 0;
  for (const uint64_t end : ends) {
    values_.push_back(std::string_view(arena_).substr(at, end - at));
    at = end;
  }
  listed_ = true;
}

// Builds the list on the first call and keeps it. It starts from first_ and first_bytes_ rather
// than cursor_ and bytes_, so values already read past are listed too. That first call fills
// values_ without a lock, so two threads must not make it together.
const std::vector<std::string_view>& Column::values() const {
  if (listed_) return values_;
  const char* cur = first_;
  const char* at = first_bytes_;
  values_.reserve(n_);
  for (size_t i = 0; i < n_; ++i) {
    if (form_ == Form::kEnds) {
      values_.push_back(std::string_view(at, size_t(arena_.data() + ends_[i] - at)));
      at = arena_.data() + ends_[i];
    } else if (form_ == Form::kPlain) {
      const uint64_t len = long_varint(cur);
      values_.push_back(std::string_view(at, len));
      at += len;
    } else {
      values_.push_back(vocab_[long_varint(cur)]);
    }
  }
  listed_ = true;
  return values_;
}

// Has no end check: it may run only over bytes that check_varints has already walked. Seven bits
// come per byte, lowest first: 0x96 0x01 is 22 + (1 << 7) = 150.
uint64_t Column::long_varint(const char*& p) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const uint8_t b = static_cast<uint8_t>(*p++);
    v |= uint64_t(b & 0x7F) << shift;
    if (b < 0x80) return v;
  }
}

namespace {

// Reads n varints from buf at pos with the checks of Reader::varint (and
// its failures), one-byte ones inline; calls each(value) and returns the
// position after the last.
template <typename Each>
size_t check_varints(BytesView buf, size_t pos, uint64_t n, Each&& each) {
  const size_t size = buf.size();
  for (uint64_t i = 0; i < n; ++i) {
    if (pos < size && static_cast<uint8_t>(buf[pos]) < 0x80) {
      each(uint64_t(static_cast<uint8_t>(buf[pos++])));
      continue;
    }
    auto [v, next] = decode_varint(buf, pos);
    pos = next;
    each(v);
  }
  return pos;
}

}  // namespace

Column::Column(BytesView buf) {
  Reader r(buf);
  uint8_t mode = r.byte();
  uint64_t n = r.count(1);
  n_ = n;
  if (mode == kPlain) {
    // The lengths, then the bytes: every length is checked against the
    // bytes here, and both are read again by next().
    form_ = Form::kPlain;
    uint64_t total = 0;
    const size_t bytes_at = check_varints(buf, r.pos(), n, [&](uint64_t len) {
      // The sum sticks at the maximum instead of wrapping, since a wrapped total could look small
      // enough to pass the size check below.
      total = len > UINT64_MAX - total ? UINT64_MAX : total + len;
    });
    if (total > buf.size() - bytes_at) throw ValueError("length exceeds input size");
    first_ = cursor_ = buf.data() + r.pos();
    first_bytes_ = bytes_ = buf.data() + bytes_at;
    // Moves the reader past the texts, so the check for trailing bytes at the end serves this form
    // as well.
    r = Reader(buf, bytes_at + total);
  } else if (mode == kDict) {
    form_ = Form::kDict;
    // Entries end with 0x00: the values are views of buf itself.
    Reader head(buf, r.pos());
    const uint64_t words = head.varint();
    // An entry takes at least its closing 0x00, so a count above the bytes left cannot be true;
    // refusing it here keeps the reserve below within the input's size.
    if (words > head.remaining()) throw ValueError("vocabulary count exceeds input size");
    size_t pos = head.pos();
    vocab_.reserve(words);
    for (uint64_t i = 0; i < words; ++i) {
      const size_t end = buf.find('\0', pos);
      if (end == BytesView::npos) throw ValueError("unterminated vocabulary entry");
      vocab_.push_back(buf.substr(pos, end - pos));
      pos = end + 1;
    }
    if (n > buf.size() - pos) throw ValueError("column count exceeds input size");
    const uint64_t vocab_size = vocab_.size();
    const size_t end = check_varints(buf, pos, n, [&](uint64_t id) {
      // values() indexes vocab_ with these ids unchecked, so a bad one has to be refused here.
      if (id >= vocab_size) throw ValueError("column id out of range");
    });
    first_ = cursor_ = buf.data() + pos;
    r = Reader(buf, end);
  } else if (mode == kInt || mode == kMixed || mode == kScaled) {
    // The number forms are decoded in full by the constructor, so values() has nothing left to
    // build.
    listed_ = true;
    values_.reserve(n);
    size_t scale = 0;
    if (mode == kScaled) {
      uint64_t k = r.varint();
      if (k == 0 || k > kMaxScale) throw ValueError("bad decimal scale");
      scale = k;
    }
    // Integers are printed into the arena; texts of the mixed form stay in buf.
    struct Span {
      bool in_buf;
      size_t at, len;
    };
    // Positions rather than views: arena_ may move while it grows, so views into it are made only
    // once the last number is printed.
    std::vector<Span> spans;
    spans.reserve(n);
    // Room for most columns' texts at once (at most 21 bytes a value);
    // reserved, not touched, so a generous guess costs nothing.
    arena_.reserve(std::min<uint64_t>(n * 21, uint64_t(1) << 26));
    int64_t prev = 0;
    char tmp[24];
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t word = r.varint();
      int64_t delta;
      if (mode != kInt) {
        if (word & 1) {
          uint64_t len = word >> 1;
          size_t at = r.pos();
          r.take(len);
          spans.push_back({true, at, len});
          continue;
        }
        delta = unzigzag(word >> 1);
      } else {
        delta = unzigzag(word);
      }
      int64_t v;
      // A stored difference can be any 64-bit value, so unlike in write_form the sum can overflow.
      if (__builtin_add_overflow(prev, delta, &v)) throw ValueError("column integer overflows");
      size_t start = arena_.size();
      if (scale) {
        // Eighteen nines is the widest number canonical_decimal accepts.
        if (v < -999999999999999999 || v > 999999999999999999) throw ValueError("decimal out of range");
        print_decimal(v, scale, arena_);
      } else {
        auto res = std::to_chars(tmp, tmp + sizeof tmp, v);
        arena_.append(tmp, res.ptr);
      }
      spans.push_back({false, start, arena_.size() - start});
      prev = v;
    }
    for (const auto& sp : spans)
      values_.push_back(sp.in_buf ? buf.substr(sp.at, sp.len) : std::string_view(arena_).substr(sp.at, sp.len));
  } else {
    throw ValueError("unknown column mode " + std::to_string(mode));
  }
  if (!r.done()) throw ValueError("trailing bytes after column");
}

void Column::used_up() { throw IndexError("column used up"); }

std::vector<std::string_view> split_views(BytesView data, bool* trailing) { return split_line_views(data, trailing); }

}  // namespace qz7::kit
