/*
 * Packs columns of text values, templated lines and fixed-width binary words into compact streams,
 * and rebuilds the exact bytes from them. A line model splits each line into a template and its
 * values; the values are grouped by key into columns, and decoding draws them back in line order,
 * so both directions must visit lines and slots in the same sequence. Column encoding tries the
 * forms that fit on a sample and keeps the smallest. StructuredCodec frames all this with a tag, a
 * mode and a size, decodes its own result before accepting it, and stores the input raw when that
 * fails. Decoded bytes go through Output, which holds them to the declared size and can pass them
 * on in pieces.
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

// Bounds the decoded size by the size of the streams. The comparison divides first, so the product
// in the last line is reached only when it stays below the ceiling and cannot overflow. Encoder
// and decoder both use this bound, so the encoder does not keep a structured result that the
// decoder would refuse for its size.
uint64_t output_cap(const StreamSet& streams) {
  uint64_t total = 0;
  for (const auto& [name, bytes] : streams) total += bytes.size();
  if (total >= (kOutputCeiling - kOutputAllowance) / kOutputRatio) return kOutputCeiling;
  return std::min(kOutputCeiling, kOutputAllowance + kOutputRatio * total);
}

void Output::overflow() { throw ValueError("decoded output exceeds its declared size"); }

// Sets end_, the point up to which cur_ may advance, to the nearest of the buffer's end, the piece
// size when a sink is set, and the limit. With 100 bytes held in a 4096-byte buffer and 50 left
// under the limit, it lies at offset 150. It depends on cur_, data_ and handed_, so it has to be
// recomputed after a change to any of them.
void Output::set_end() {
  const size_t h = held();
  size_t stop = data_.size();
  // When more than a piece is already held, the stop is the held size, so end_ cannot fall behind
  // cur_.
  if (sink_ && piece_ < stop) stop = std::max(piece_, h);
  const uint64_t left = limit_ - size();
  if (stop - h > left) stop = h + size_t(left);
  end_ = data_.data() + stop;
}

// Takes the total number of bytes the buffer must hold, not the number to add. With a 4096-byte
// buffer, a need of 4100 and a limit of 5000 with nothing handed on, doubling asks for 8192 and
// the limit cuts that to 5000.
void Output::grow(uint64_t bytes) {
  // Taken before the resize, which may move the buffer and leave cur_ pointing into the old one.
  const size_t h = held();
  // Doubling keeps growth amortized; never more than the limit lets come.
  uint64_t want = std::max<uint64_t>(bytes, std::max<uint64_t>(uint64_t(data_.size()) * 2, 4096));
  want = std::min<uint64_t>(want, std::max<uint64_t>(bytes, limit_ - handed_));
  if (want > data_.size()) data_.resize(size_t(want));
  cur_ = data_.data() + h;
  set_end();
}

// Claims the capacity for all the output still to come but leaves the buffer's size alone. The
// resizes in grow() then stay within that capacity and copy nothing.
void Output::reserve_limit() {
  const size_t h = held();
  data_.reserve(limit_ - handed_);
  cur_ = data_.data() + h;
  set_end();
}

// Handles the writes that need a check, more room or a hand-over. The limit is tested before
// anything is copied or passed on, so a refused write leaves the output as it was.
void Output::put_slow(BytesView b) {
  const size_t n = b.size();
  if (n > limit_ - size()) overflow();
  // The shortcut needs an empty buffer: with bytes still held, the new ones would reach the sink
  // ahead of them.
  if (sink_ && held() == 0 && n >= piece_) {
    pass_on(b);  // a whole piece already (a decoder's own batch): no copy
    set_end();
    return;
  }
  if (n > data_.size() - held()) grow(uint64_t(held()) + n);
  // An empty view may carry a null pointer, which memcpy does not accept even for zero bytes.
  if (n) std::memcpy(cur_, b.data(), n);
  cur_ += n;
  if (sink_ && held() >= piece_)
    hand_over();
  else
    set_end();
}

// Gives the held bytes to the sink and starts again at the front of the same buffer. The view the
// sink gets is overwritten by later writes, so the sink must use or copy the bytes before it
// returns.
void Output::hand_over() {
  if (!sink_ || held() == 0) return;
  pass_on(BytesView(data_.data(), held()));
  cur_ = data_.data();
  // Comes after both handed_ and cur_ are updated; in between, the same bytes would count twice
  // against the limit.
  set_end();
}

void Output::pass_on(BytesView b) {
  (*sink_)(b);
  handed_ += b.size();
}

// Cuts off the unused tail that grow() added and moves the buffer out. Bytes already handed to a
// sink are not part of the result.
Bytes Output::take() {
  data_.resize(held());
  Bytes whole = std::move(data_);
  data_.clear();
  cur_ = end_ = data_.data();
  return whole;
}

void MetaWriter::bytes(BytesView b) {
  encode_varint(b.size(), out_);
  out_.append(b);
}

// Reads what MetaWriter::bytes wrote: a length, then that many bytes. The result is a view into
// the reader's buffer, so that buffer must outlive it.
BytesView read_bytes(Reader& r) { return r.take(r.varint()); }

// ---------------------------------------------------------------- columns

namespace {

// The first byte of an encoded column. write_form gets it by casting a ColumnForm and the Column
// constructor compares it with these, so the two sets must agree, and changing a number makes
// columns already written unreadable.
constexpr uint8_t kPlain = 0, kDict = 1, kInt = 2, kMixed = 3, kScaled = 4;
constexpr size_t kColumnSampleBytes = 256 * 1024;
constexpr int kColumnProbeLevel = 3;
// One whole digit and 17 fraction digits make the 18 that canonical_decimal allows. It is also the
// last index of kPow10, so raising it means extending that table.
constexpr size_t kMaxScale = 17;
constexpr int64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000,
                              10000000000, 100000000000, 1000000000000, 10000000000000, 100000000000000,
                              1000000000000000, 10000000000000000, 100000000000000000};

// Decimal integers that print back identically: optional "-", no leading
// zero, no "-0", at most 18 digits (so every delta fits in 64 bits).
bool canonical_int(std::string_view s, int64_t* v) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  size_t digits = s.size() - i;
  // Values below 10^18 differ by less than 2 * 10^18, well under the signed 64-bit maximum of
  // about 9.22 * 10^18.
  if (digits == 0 || digits > 18) return false;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  // Refuses "007" and "-0", which would print back as "7" and "0"; a lone "0" passes.
  if (s[i] == '0' && (digits > 1 || i == 1)) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Decimals with exactly `scale` fraction digits that print back identically
// (no leading zero in the integer part, no negative zero, at most 18 digits
// in all); *v is the value times 10^scale.
bool canonical_decimal(std::string_view s, size_t scale, int64_t* v) {
  size_t dot = s.find('.');
  // The dot found is the first one; a second dot lands in the fraction and fails the digit check
  // there.
  if (dot == std::string_view::npos || s.size() - dot - 1 != scale) return false;
  std::string_view whole = s.substr(0, dot);
  bool neg = !whole.empty() && whole[0] == '-';
  if (neg) whole.remove_prefix(1);
  std::string_view frac = s.substr(dot + 1);
  // Refuses ".5" for its missing whole part and "01.5" for its leading zero, while "0.5" passes.
  if (whole.empty() || whole.size() + scale > 18 || (whole[0] == '0' && whole.size() > 1)) return false;
  // Whole and fraction digits run into one number: "12.50" at scale 2 gives 1250.
  int64_t acc = 0;
  for (char c : whole) {
    if (c < '0' || c > '9') return false;
    acc = acc * 10 + (c - '0');
  }
  for (char c : frac) {
    if (c < '0' || c > '9') return false;
    acc = acc * 10 + (c - '0');
  }
  // A negative zero such as "-0.00" would lose its sign as an integer.
  if (neg && acc == 0) return false;
  *v = neg ? -acc : acc;
  return true;
}

// Reverses canonical_decimal for a scale from 1 to kMaxScale. For -1205 at scale 2 it writes "-",
// then 12, the dot and the remainder 5 padded to "05", giving "-12.05".
void print_decimal(int64_t v, size_t scale, std::string& out) {
  char tmp[24];
  // Negating in unsigned arithmetic is defined for the lowest int64_t too.
  uint64_t mag = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  if (v < 0) out.push_back('-');
  auto r = std::to_chars(tmp, tmp + sizeof tmp, mag / uint64_t(kPow10[scale]));
  out.append(tmp, r.ptr);
  out.push_back('.');
  r = std::to_chars(tmp, tmp + sizeof tmp, mag % uint64_t(kPow10[scale]));
  // The division drops the fraction's leading zeros, so they are put back up to the scale.
  out.append(scale - size_t(r.ptr - tmp), '0');
  out.append(tmp, r.ptr);
}


}  // namespace

namespace {

// Numbers of a column at one scale (0: integers): which values are
// canonical, and their values times 10^scale.
struct Numbers {
  size_t scale = 0;
  // How many entries of ok are set. encode_column weighs the numeric forms by it, and the integer
  // form requires it to equal the number of values.
  size_t count = 0;
  // An entry means something only where ok is set at the same index.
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
  // Counts by the digits that would follow the first dot, without checking that they are digits;
  // parse_numbers decides later which values really fit the scale.
  size_t hist[kMaxScale + 1] = {};
  for (auto v : values) {
    size_t dot = v.find('.');
    if (dot != std::string_view::npos && v.size() - dot - 1 <= kMaxScale) ++hist[v.size() - dot - 1];
  }
  // The strict comparison keeps the smaller scale on a tie. For "1.5", "2.25" and "3.75" the
  // counts are one at scale 1 and two at scale 2, so 2 is returned.
  size_t scale = 0;
  for (size_t k = 1; k <= kMaxScale; ++k)
    if (hist[k] > hist[scale]) scale = k;
  return scale;
}

// The first m values in one form; num holds the numbers the form needs.
Bytes write_form(const std::vector<std::string_view>& values, size_t m, ColumnForm form, const Numbers* num) {
  // Every form starts with its mode byte and the count m; what follows must match the reading
  // order in Column's constructor.
  Bytes out;
  out.push_back(static_cast<char>(form));
  encode_varint(m, out);
  switch (form) {
    case ColumnForm::kPlain:
      // All lengths come first and the texts after them, which is why Column keeps separate
      // positions for lengths and bytes.
      for (size_t i = 0; i < m; ++i) encode_varint(values[i].size(), out);
      for (size_t i = 0; i < m; ++i) out.append(values[i]);
      break;
    case ColumnForm::kDict: {
      // Ids are given in order of first appearance: "a", "b", "a" gives the vocabulary a, b and
      // the ids 0, 1, 0. The map's keys are views, so no text is copied for a repeated value.
      std::unordered_map<std::string_view, uint64_t> index;
      std::vector<std::string> vocab;
      Bytes ids;
      for (size_t i = 0; i < m; ++i) {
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
        // Stores differences, the first against 0: 100, 103, 101 becomes 100, 3, -2. This relies
        // on the caller having checked that every value is an integer.
        encode_signed_varint(num->v[i] - prev, out);  // both below 10^18: no overflow
        prev = num->v[i];
      }
      break;
    }
    case ColumnForm::kMixed:
    case ColumnForm::kScaled: {
      // Only the scaled form records a scale; apart from that, both forms share the layout below.
      if (form == ColumnForm::kScaled) encode_varint(num->scale, out);
      int64_t prev = 0;
      for (size_t i = 0; i < m; ++i) {
        if (num->ok[i]) {
          // The low bit tells a number from a text. A difference of 2 becomes 4 in zigzag form and
          // is written as 8. Differences stay below 2 * 10^18, so neither doubling overflows 64
          // bits.
          encode_varint(zigzag(num->v[i] - prev) << 1, out);
          prev = num->v[i];
        } else {
          // A 3-byte text is written as 7, then its bytes. prev stays as it is, so the next number
          // is still measured from the last number, as the decoder does.
          encode_varint((uint64_t(values[i].size()) << 1) | 1, out);
          out.append(values[i]);
        }
      }
      break;
    }
  }
  return out;
}

// Dictionary entries are ended by 0x00, so a value holding that byte would be cut in two when read
// back.
bool any_nul(const std::vector<std::string_view>& values) {
  for (auto v : values)
    if (v.find('\0') != std::string_view::npos) return true;
  return false;
}

}  // namespace

// Writes the form the caller names, with no sampling, and throws when the values cannot be held in
// it. The mixed form takes any values, because those that are no integers go in as text.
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
  // Scale 0 means that no decimal form is worth trying, and decs then stays empty and unused.
  size_t scale = common_scale(values);
  if (scale) decs = parse_numbers(values, scale);
  struct Candidate {
    ColumnForm form;
    const Numbers* num;
  };
  std::vector<Candidate> cands;
  // Whether a form fits is judged on all the values, not on the sample, so the winner can hold the
  // whole column. The scaled and mixed forms need at least half the values to be numbers; with
  // fewer, they are not tried.
  if (n > 0 && ints.count == n) cands.push_back({ColumnForm::kInt, &ints});
  if (scale && decs.count * 2 >= n) cands.push_back({ColumnForm::kScaled, &decs});
  if (ints.count * 2 >= n && ints.count < n) cands.push_back({ColumnForm::kMixed, &ints});
  if (!any_nul(values)) cands.push_back({ColumnForm::kDict, nullptr});
  // The plain form can hold any bytes, so there is at least one candidate even for values with
  // 0x00.
  cands.push_back({ColumnForm::kPlain, nullptr});
  // Counting one extra byte per value lets empty values use up the sample too. The value that
  // crosses the limit is still included.
  size_t m = 0, sampled = 0;
  while (m < n && sampled < kColumnSampleBytes) sampled += values[m++].size() + 1;
  size_t best = 0, best_size = SIZE_MAX;
  // With one candidate the trial compression would decide nothing.
  if (cands.size() > 1) {
    for (size_t i = 0; i < cands.size(); ++i) {
      size_t z = zstd_compress(write_form(values, m, cands[i].form, cands[i].num), kColumnProbeLevel).size();
      // On a tie the earlier candidate wins, so the order of the pushes above is a preference.
      if (z < best_size) {
        best_size = z;
        best = i;
      }
    }
  }
  return write_form(values, n, cands[best].form, cands[best].num);
}

// Builds a column from texts the caller has already laid out in one string. The column takes that
// string over, and the values are views into it, so it must not change afterwards.
Column::Column(std::string arena, const std::vector<std::pair<size_t, size_t>>& spans) : arena_(std::move(arena)) {
  values_.reserve(spans.size());
  for (const auto& [at, len] : spans) {
    // The start is tested first, so the subtraction for the length cannot wrap.
    if (at > arena_.size() || len > arena_.size() - at) throw ValueError("column value out of range");
    values_.push_back(std::string_view(arena_).substr(at, len));
  }
  n_ = values_.size();
  listed_ = true;
}

// Plain and dictionary columns are listed only when someone asks for the whole list. The walk
// starts from first_ and not from cursor_, so it gives all values however many have been drawn
// already.
const std::vector<std::string_view>& Column::values() const {
  if (listed_) return values_;
  const char* cur = first_;
  const char* at = first_bytes_;
  values_.reserve(n_);
  for (size_t i = 0; i < n_; ++i) {
    if (form_ == Form::kPlain) {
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

// Reads a number seven bits at a time, lowest first, and moves p past it: bytes 0xAC 0x02 give 44
// + 256 = 300. It has no bounds check, so p must stand on a number that the constructor has
// already walked with check_varints.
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
    // When the input is used up this test fails as well, and decode_varint deals with the missing
    // byte.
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

// Reads an encoded column and checks it in full before any value is drawn. Plain and dictionary
// columns keep only positions in buf and read their values later; the numeric forms are expanded
// here. Values may be views into buf, so buf must outlive the column.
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
      // The sum stops at the maximum instead of wrapping, so huge lengths cannot add up to a small
      // total that passes the next check.
      total = len > UINT64_MAX - total ? UINT64_MAX : total + len;
    });
    if (total > buf.size() - bytes_at) throw ValueError("length exceeds input size");
    // first_ keeps the start of the lengths for values(), while cursor_ begins there for drawing
    // values one at a time.
    first_ = cursor_ = buf.data() + r.pos();
    first_bytes_ = bytes_ = buf.data() + bytes_at;
    // Moves the reader past the texts, so that the test for trailing bytes at the end covers this
    // form too.
    r = Reader(buf, bytes_at + total);
  } else if (mode == kDict) {
    form_ = Form::kDict;
    // Entries end with 0x00: the values are views of buf itself.
    Reader head(buf, r.pos());
    const uint64_t words = head.varint();
    // Every entry takes at least its ending 0x00, so a larger count cannot be true; checking first
    // also bounds the reserve below.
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
    // Checks every id once here, because values() later indexes the vocabulary without a check.
    const size_t end = check_varints(buf, pos, n, [&](uint64_t id) {
      if (id >= vocab_size) throw ValueError("column id out of range");
    });
    first_ = cursor_ = buf.data() + pos;
    r = Reader(buf, end);
  } else if (mode == kInt || mode == kMixed || mode == kScaled) {
    listed_ = true;
    values_.reserve(n);
    size_t scale = 0;
    if (mode == kScaled) {
      uint64_t k = r.varint();
      // Keeps the scale within kPow10; print_decimal also relies on it being at least 1.
      if (k == 0 || k > kMaxScale) throw ValueError("bad decimal scale");
      scale = k;
    }
    // Integers are printed into the arena; texts of the mixed form stay in buf.
    struct Span {
      bool in_buf;
      size_t at, len;
    };
    // Holds offsets and not views, since the arena may move as it grows. The views are made after
    // the loop, when it no longer changes.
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
          // Moves the reader past the text; only its place is kept.
          r.take(len);
          spans.push_back({true, at, len});
          continue;
        }
        delta = unzigzag(word >> 1);
      } else {
        delta = unzigzag(word);
      }
      int64_t v;
      // Differences read from input can be of any size, so the running sum is checked, where the
      // encoder needs no such check.
      if (__builtin_add_overflow(prev, delta, &v)) throw ValueError("column integer overflows");
      size_t start = arena_.size();
      if (scale) {
        // The same 18 digits that canonical_decimal accepts, so no encoded value is refused.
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
  // A column must use its input exactly; leftover bytes mean the count and the data disagree.
  if (!r.done()) throw ValueError("trailing bytes after column");
}

void Column::used_up() { throw IndexError("column used up"); }

std::vector<std::string_view> split_views(BytesView data, bool* trailing) { return split_line_views(data, trailing); }

// --------------------------------------------------------- template engine

namespace {

struct TemplateInfo {
  uint64_t uses = 0;
  // The template's place in order of discovery, used as the last tie-breaker when sorting.
  size_t first_seen = 0;
  // The lowest index of a seed line that gave this template; SIZE_MAX sorts templates without a
  // seed after the seeded ones.
  size_t seed_rank = SIZE_MAX;
  std::vector<size_t> cols;  // column per value slot
};

}  // namespace

// Replaces each line by a template number and moves its values into columns shared by all
// templates that use the same key. The lines "a 1", "a 2", "b" under DigitModel give two
// templates, the ids 1, 1, 2 and one column holding 1 and 2. The line count goes to meta and the
// rest to the streams "tids", "tmpl", "vals" and, when needed, "verb", each with the prefix. The
// texts that lines views must stay alive until the end.
void encode_template_lines(const std::vector<std::string_view>& lines, const LineModel& model,
                           MetaWriter& meta, StreamSet& out, Json& stats, const std::string& prefix,
                           const std::vector<std::string>& seeds, ValueColumnCodec* columns) {
  std::unordered_map<std::string, size_t> index;
  // Points at the keys inside index, whose addresses stay valid when the map rehashes.
  std::vector<const std::string*> names;
  std::vector<TemplateInfo> infos;
  std::vector<std::string> keys;
  std::unordered_map<std::string, size_t> key_col;
  // One column more than there are keys: the last takes the values of all keys that came after the
  // list was full.
  std::vector<std::vector<std::string_view>> cols(kMaxKeyColumns + 1);
  std::vector<std::string_view> verbatim;
  std::vector<size_t> line_tmpl;  // SIZE_MAX = verbatim
  line_tmpl.reserve(lines.size());

  std::vector<std::string_view> lits;
  std::vector<std::string> slot_keys;
  // Returns the number of a template and parses it only the first time, to learn which column each
  // slot feeds.
  auto intern = [&](std::string tmpl) -> size_t {
    auto [it, fresh] = index.try_emplace(std::move(tmpl), infos.size());
    if (!fresh) return it->second;
    names.push_back(&it->first);
    TemplateInfo info;
    info.first_seen = infos.size();
    lits.clear();
    slot_keys.clear();
    model.parse(it->first, lits, slot_keys);
    for (const auto& k : slot_keys) {
      auto kit = key_col.find(k);
      size_t c;
      if (kit != key_col.end()) {
        c = kit->second;
      } else if (keys.size() < kMaxKeyColumns) {
        c = keys.size();
        keys.push_back(k);
        key_col[k] = c;
      } else {
        // The key is left out of the list, and the decoder sends any key it does not find there to
        // this same shared column.
        c = kMaxKeyColumns;
      }
      info.cols.push_back(c);
    }
    infos.push_back(std::move(info));
    return it->second;
  };

  std::string tmpl;
  std::vector<std::string_view> values;
  for (size_t r = 0; r < seeds.size(); ++r) {
    // Template texts are stored ended by 0x00, so one holding that byte could not be read back.
    if (seeds[r].find('\0') != std::string::npos) continue;
    tmpl.clear();
    values.clear();
    if (!model.split(seeds[r], tmpl, values)) continue;
    // Seeds are registered before any line but add no use, so a seed that no line matches is
    // dropped below.
    size_t t = intern(tmpl);
    infos[t].seed_rank = std::min(infos[t].seed_rank, r);
  }
  for (auto line : lines) {
    tmpl.clear();
    values.clear();
    size_t t = SIZE_MAX;
    if (line.find('\0') == std::string_view::npos && model.split(line, tmpl, values)) {
      t = intern(tmpl);
      // Decided before any value is stored, so a line that becomes verbatim leaves nothing behind
      // in the columns.
      if (infos[t].cols.size() != values.size()) t = SIZE_MAX;  // model disagrees with itself
    }
    if (t == SIZE_MAX) {
      verbatim.push_back(line);
    } else {
      ++infos[t].uses;
      // Values are appended in line order and then slot order; the decoder draws them in that same
      // order.
      for (size_t i = 0; i < values.size(); ++i) cols[infos[t].cols[i]].push_back(values[i]);
    }
    line_tmpl.push_back(t);
  }

  // Used templates only: seeded ones first, then by use count.
  std::vector<size_t> order;
  for (size_t t = 0; t < infos.size(); ++t)
    if (infos[t].uses) order.push_back(t);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const auto &x = infos[a], &y = infos[b];
    // Seeded templates keep the order of their seeds, and the others follow by falling use, so
    // frequent ones get small ids that take fewer bytes. The last comparison leaves no ties, which
    // makes the result independent of how std::sort treats equal elements.
    if (x.seed_rank != y.seed_rank) return x.seed_rank < y.seed_rank;
    if (x.uses != y.uses) return x.uses > y.uses;
    return x.first_seen < y.first_seen;
  });
  std::vector<uint64_t> id_of(infos.size(), 0);
  std::vector<std::string> vocab;
  for (size_t i = 0; i < order.size(); ++i) {
    // Ids start at 1 because 0 marks a verbatim line.
    id_of[order[i]] = i + 1;
    vocab.push_back(*names[order[i]]);
  }
  Bytes tids;
  for (size_t t : line_tmpl) encode_varint(t == SIZE_MAX ? 0 : id_of[t], tids);

  meta.varint(lines.size());
  out.set(prefix + "tids", std::move(tids));
  out.set(prefix + "tmpl", encode_vocab(vocab));
  if (!verbatim.empty()) out.set(prefix + "verb", encode_column(verbatim));
  // Value columns back to back in one stream: compressors model them as
  // well as separate streams and the per-stream overhead goes away.
  Bytes vals = encode_vocab(keys);
  size_t used_cols = 0, value_count = 0;
  Bytes blocks;
  for (size_t c = 0; c <= kMaxKeyColumns; ++c) {
    if (cols[c].empty()) continue;
    ++used_cols;
    value_count += cols[c].size();
    Bytes col = columns ? columns->encode(cols[c]) : encode_column(cols[c]);
    encode_varint(c, blocks);
    encode_varint(col.size(), blocks);
    blocks += col;
  }
  encode_varint(used_cols, vals);
  vals += blocks;
  out.set(prefix + "vals", std::move(vals));
  stats["lines"] = lines.size();
  stats["templates"] = vocab.size();
  stats["verbatim"] = verbatim.size();
  stats["columns"] = used_cols;
  stats["values"] = value_count;
}

// Rebuilds the lines by reading one template id per line and drawing the next value from the
// column of each slot. Counts are checked before they are used for memory or loops, and at the end
// all ids, values and verbatim lines must be used up. The streams must outlive the call, as
// templates and values are read as views into them.
void decode_template_lines(const StreamSet& in, Reader& meta, const LineModel& model, Output& out,
                           bool sep_first, const std::string& prefix, ValueColumnCodec* columns) {
  uint64_t n = meta.varint();
  const Bytes& tid_bytes = in.at(prefix + "tids");
  // Each line has an id of at least one byte, so more lines than bytes cannot be right.
  if (n > tid_bytes.size()) throw ValueError("line count exceeds template ids");
  Reader tids(tid_bytes);
  const Bytes& tmpl_bytes = in.at(prefix + "tmpl");
  auto [tmpls, tend] = decode_vocab_views(tmpl_bytes, 0);
  if (tend != tmpl_bytes.size()) throw ValueError("trailing bytes after vocabulary");
  const Bytes& val_bytes = in.at(prefix + "vals");
  auto [keys, kend] = decode_vocab(val_bytes, 0);
  if (keys.size() > kMaxKeyColumns) throw ValueError("too many value keys");
  std::unordered_map<std::string, size_t> key_col;
  for (size_t i = 0; i < keys.size(); ++i) key_col.emplace(keys[i], i);
  std::vector<std::unique_ptr<Column>> cols(kMaxKeyColumns + 1);
  Reader vr(val_bytes, kend);
  uint64_t present = vr.varint();
  if (present > kMaxKeyColumns + 1) throw ValueError("too many value columns");
  for (uint64_t k = 0; k < present; ++k) {
    uint64_t c = vr.varint();
    // Also refuses a second column with the same index, which would replace the first.
    if (c > kMaxKeyColumns || cols[c]) throw ValueError("bad value column index");
    BytesView b = vr.take(vr.varint());
    // Every value but a line's first follows a delimiter of the output.
    cols[c] = columns ? columns->decode(b, out.limit() + n) : std::make_unique<Column>(b);
  }
  if (!vr.done()) throw ValueError("trailing bytes after value columns");
  std::unique_ptr<Column> verb;
  if (const Bytes* b = in.find(prefix + "verb")) verb = std::make_unique<Column>(*b);
  // Values not yet taken: a template with more slots than this cannot be
  // used, which also bounds what the parsed templates may hold.
  uint64_t remaining = 0;
  for (const auto& c : cols)
    if (c) remaining += c->size();

  // A template's first use is walked straight to the output; from its
  // second use on, its literals and columns are kept.
  struct Parsed {
    // seen marks the first use and ready the second, so a template used once costs no kept lists.
    bool seen = false;
    bool ready = false;
    std::vector<std::string_view> lits;
    std::vector<Column*> cols;
  };
  std::vector<Parsed> parsed(tmpls.size());
  std::vector<std::string_view> slot_keys;
  std::vector<std::string> key_storage;
  LineModel::Scratch scratch;
  // Models hand back the same few key texts slot after slot, mostly at the
  // same address: the last ones resolved are looked up by address first.
  // Cleared before each template, as a model may reuse its key storage.
  struct Resolved {
    const char* at;
    size_t len;
    Column* col;
  };
  std::vector<Resolved> recent;
  // Looks the key up by its text and remembers the answer. A key missing from the list means the
  // shared last column, as in the encoder.
  auto resolve_new = [&](std::string_view k) -> Column* {
    auto it = key_col.find(std::string(k));
    size_t c = it == key_col.end() ? kMaxKeyColumns : it->second;
    if (!cols[c]) throw ValueError("template refers to a missing column");
    // Keeps at most eight entries, dropping the oldest, so the linear search in resolve stays
    // short.
    if (recent.size() >= 8) recent.erase(recent.begin());
    recent.push_back({k.data(), k.size(), cols[c].get()});
    return cols[c].get();
  };
  // Compares addresses, not texts, so an entry is good only while the key storage behind it is
  // unchanged.
  auto resolve = [&](std::string_view k) __attribute__((always_inline)) -> Column* {
    for (const auto& r : recent)
      if (r.at == k.data() && r.len == k.size()) return r.col;
    return resolve_new(k);
  };
  struct Emit final : LineModel::SlotVisitor {
    Output& out;
    uint64_t& remaining;
    decltype(resolve)& column_of;
    Emit(Output& o, uint64_t& r, decltype(resolve)& c) : out(o), remaining(r), column_of(c) {}
    void slots(const LineModel::Slot* batch, size_t n) override {
      // Checked before any value of the batch is drawn. The count spans all columns, so one column
      // may still run out by itself.
      if (n > remaining) throw ValueError("template needs more values than the columns hold");
      remaining -= n;
      // The values first, then the bytes: dictionary lookups miss the cache
      // often, and apart from the copies they do not wait on each other.
      constexpr size_t kRun = 256;
      const char* at_[kRun];
      size_t len[kRun];
      // A batch of 600 slots runs as 256, 256 and 88, each run filling the two small arrays and
      // then copying out.
      for (size_t at = 0; at < n; at += kRun) {
        const size_t m = std::min(kRun, n - at);
        const LineModel::Slot* run = batch + at;
        for (size_t k = 0; k < m; ++k) {
          const std::string_view v = column_of(run[k].key)->next();
          at_[k] = v.data();
          len[k] = v.size();
        }
        Output::Cursor put(out);
        for (size_t k = 0; k < m; ++k) {
          put.put(run[k].literal);
          put.put(BytesView(at_[k], len[k]));
        }
      }
    }
  } emit(out, remaining, resolve);
  for (uint64_t i = 0; i < n; ++i) {
    // Newlines go between lines. sep_first adds one before the first line, for output that
    // continues after an earlier line.
    if (i > 0 || sep_first) out.put('\n');
    uint64_t id = tids.varint();
    if (id == 0) {
      if (!verb) throw KeyError("'" + prefix + "verb'");
      out.put(verb->next());
      continue;
    }
    if (id > tmpls.size()) throw ValueError("template id out of range");
    Parsed& p = parsed[id - 1];
    if (!p.seen) {
      p.seen = true;
      recent.clear();
      // The visitor writes each literal and its value; the literal after the last slot comes back
      // as the result and is written here.
      out.put(model.walk_slots(tmpls[id - 1], emit, scratch));
      continue;
    }
    if (!p.ready) {
      slot_keys.clear();
      recent.clear();
      model.parse_views(tmpls[id - 1], p.lits, slot_keys, key_storage);
      // Literals surround the slots, so there is one more of them than keys; the loop below reads
      // lits[k + 1] without a check.
      if (p.lits.size() != slot_keys.size() + 1) throw ValueError("template does not parse");
      if (slot_keys.size() > remaining) throw ValueError("template needs more values than the columns hold");
      p.cols.reserve(slot_keys.size());
      for (auto k : slot_keys) p.cols.push_back(resolve(k));
      p.ready = true;
    }
    // Needed on every use, since earlier lines have lowered the number of values left.
    if (p.cols.size() > remaining) throw ValueError("template needs more values than the columns hold");
    remaining -= p.cols.size();
    out.put(p.lits[0]);
    for (size_t k = 0; k < p.cols.size(); ++k) {
      out.put(p.cols[k]->next());
      out.put(p.lits[k + 1]);
    }
  }
  if (!tids.done()) throw ValueError("trailing template ids");
  // A leftover value means that ids and columns do not belong together, even if the text looked
  // right so far.
  for (const auto& c : cols)
    if (c && !c->done()) throw ValueError("unused column values");
  if (verb && !verb->done()) throw ValueError("unused verbatim lines");
}

// ------------------------------------------------------------ line models

void LineModel::parse_views(std::string_view tmpl, std::vector<std::string_view>& literals,
                            std::vector<std::string_view>& keys, std::vector<std::string>& storage) const {
  // The default for models that only offer parse(): the keys are written to storage and then
  // viewed. The views are made after parse() is done, since a growing vector moves its strings.
  // The next call with the same storage invalidates them.
  storage.clear();
  parse(tmpl, literals, storage);
  keys.assign(storage.begin(), storage.end());
}

// Feeds a template's slots to the visitor in batches of up to 64; 130 slots arrive as 64, 64 and
// 2. The final literal has no value after it and is returned, so the caller must write it. What
// the visitor receives are views into the template and scratch, which it should not keep.
std::string_view LineModel::walk_slots(std::string_view tmpl, SlotVisitor& visit, Scratch& scratch) const {
  scratch.literals.clear();
  scratch.keys.clear();
  parse_views(tmpl, scratch.literals, scratch.keys, scratch.storage);
  if (scratch.literals.size() != scratch.keys.size() + 1) throw ValueError("template does not parse");
  Slot batch[64];
  size_t held = 0;
  for (size_t k = 0; k < scratch.keys.size(); ++k) {
    batch[held++] = {scratch.literals[k], scratch.keys[k]};
    if (held == std::size(batch)) {
      visit.slots(batch, held);
      held = 0;
    }
  }
  if (held) visit.slots(batch, held);
  return scratch.literals.back();
}

namespace {
// Stand in a template where a value was taken out. Their meaning depends on no literal text
// holding them, so split() turns down lines that do.
constexpr char kDigitMark = '\x01';
constexpr char kWordMark = '\x02';
// Matches the 18 digits canonical_int allows, so a taken-out run without leading zeros can be
// stored as an integer.
constexpr size_t kMaxDigitRun = 18;
constexpr size_t kMaxDigitKeys = 16;
constexpr size_t kMaxWordKeys = 4;
constexpr size_t kMinRandomToken = 20;
constexpr size_t kMaxFieldKeys = 64;
constexpr uint64_t kMaxFields = 1u << 16;
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

namespace {
// Hashes, keys and session ids: long blank-free tokens mixing letters and
// digits would make every line a template of its own.
bool random_looking(std::string_view tok) {
  if (tok.size() < kMinRandomToken) return false;
  bool digit = false, alpha = false;
  for (char c : tok) {
    digit |= is_digit(c);
    alpha |= (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  return digit && alpha;
}
}  // namespace

// Copies the line into tmpl and replaces values by marks: "worker=12" becomes "worker=" and a
// digit mark, with the value "12". Whole tokens are tried only at the start of a word, digit runs
// at any position. False means the line must be stored verbatim.
bool DigitModel::split(std::string_view line, std::string& tmpl, std::vector<std::string_view>& values) const {
  if (line.find(kDigitMark) != std::string_view::npos || line.find(kWordMark) != std::string_view::npos) return false;
  size_t i = 0;
  while (i < line.size()) {
    if (i == 0 || line[i - 1] == ' ') {
      size_t e = line.find(' ', i);
      if (e == std::string_view::npos) e = line.size();
      if (random_looking(line.substr(i, e - i))) {
        tmpl.push_back(kWordMark);
        values.push_back(line.substr(i, e - i));
        // Stops on the blank after the token, which the next round copies into the template.
        i = e;
        continue;
      }
      bool matched = false;
      for (const auto& pre : prefixes_) {
        if (line.substr(i, pre.size()) != pre) continue;
        size_t w = i + pre.size();
        size_t we = line.find(' ', w);
        if (we == std::string_view::npos) we = line.size();
        // A prefix with nothing after it gives no value, so the next prefix gets its turn.
        if (we == w) continue;
        tmpl.append(pre);
        tmpl.push_back(kWordMark);
        values.push_back(line.substr(w, we - w));
        i = we;
        matched = true;
        break;
      }
      if (matched) continue;
    }
    if (is_digit(line[i])) {
      size_t j = i;
      while (j < line.size() && is_digit(line[j])) ++j;
      if (j - i <= kMaxDigitRun) {
        tmpl.push_back(kDigitMark);
        values.push_back(line.substr(i, j - i));
      } else {
        // A longer run stays in the template as literal text.
        tmpl.append(line.substr(i, j - i));
      }
      i = j;
      continue;
    }
    tmpl.push_back(line[i++]);
  }
  return true;
}

namespace {

constexpr std::string_view kDigitKeys[kMaxDigitKeys] = {"d0", "d1", "d2",  "d3",  "d4",  "d5",  "d6",  "d7",
                                                        "d8", "d9", "d10", "d11", "d12", "d13", "d14", "d15"};
constexpr std::string_view kWordKeys[kMaxWordKeys] = {"w0", "w1", "w2", "w3"};

// Cuts a template at its marks and names each slot by its kind and position. "a", a digit mark, "
// b" and a word mark give the literals "a", " b", "" and the keys d0, w0. From the 16th digit slot
// on all share d15, and from the 4th word slot on all share w3. An empty literal is kept, so there
// is one more literal than there are keys.
template <typename Keys>
void parse_digit_template(std::string_view tmpl, std::vector<std::string_view>& literals, Keys& keys) {
  size_t start = 0, digits = 0, words = 0;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] != kDigitMark && tmpl[i] != kWordMark) continue;
    literals.push_back(tmpl.substr(start, i - start));
    if (tmpl[i] == kDigitMark)
      keys.emplace_back(kDigitKeys[std::min(digits++, kMaxDigitKeys - 1)]);
    else
      keys.emplace_back(kWordKeys[std::min(words++, kMaxWordKeys - 1)]);
    start = i + 1;
  }
  literals.push_back(tmpl.substr(start));
}

}  // namespace

void DigitModel::parse(std::string_view tmpl, std::vector<std::string_view>& literals,
                       std::vector<std::string>& keys) const {
  parse_digit_template(tmpl, literals, keys);
}

// Needs no storage, since the keys view constants. Their addresses stay the same from call to
// call, which suits the lookup by address in decode_template_lines.
void DigitModel::parse_views(std::string_view tmpl, std::vector<std::string_view>& literals,
                             std::vector<std::string_view>& keys, std::vector<std::string>& /*storage*/) const {
  parse_digit_template(tmpl, literals, keys);
}

// Cuts a line at the delimiter and uses the number of fields as its template: with a comma and
// quotes respected, a,"b,c",d gives three values and the template "3", or "3r" when a CR ended the
// line. Quotes stay in the values, so joining them with the delimiter restores the line.
bool DelimModel::split(std::string_view line, std::string& tmpl, std::vector<std::string_view>& values) const {
  // A CR before the line end stays out of the last field (CRLF tables).
  bool cr = !line.empty() && line.back() == '\r' && delim_.find('\r') == std::string::npos;
  if (cr) line.remove_suffix(1);
  if (delim_.empty()) {
    values.push_back(line);
  } else {
    size_t start = 0, i = 0;
    bool quoted = false;
    while (i < line.size()) {
      if (quote_aware_ && line[i] == '"') {
        // A doubled quote inside a quoted field flips the state twice and so leaves it quoted.
        quoted = !quoted;
        ++i;
      } else if (!quoted && line.compare(i, delim_.size(), delim_) == 0) {
        values.push_back(line.substr(start, i - start));
        i += delim_.size();
        start = i;
      } else {
        ++i;
      }
    }
    values.push_back(line.substr(start));
  }
  if (values.size() > kMaxFields) return false;
  tmpl = std::to_string(values.size());
  if (cr) tmpl.push_back('r');
  return true;
}

namespace {

// "0" to "63": the keys of the field columns.
const std::string_view* field_keys() {
  // Built once and kept for the life of the program. The views point into the other static array,
  // so it has to be built first and stay in place.
  static const auto names = [] {
    std::array<std::string, kMaxFieldKeys> texts;
    for (size_t k = 0; k < kMaxFieldKeys; ++k) texts[k] = std::to_string(k);
    return texts;
  }();
  static const auto views = [] {
    std::array<std::string_view, kMaxFieldKeys> v;
    for (size_t k = 0; k < kMaxFieldKeys; ++k) v[k] = names[k];
    return v;
  }();
  return views.data();
}

}  // namespace

void DelimModel::parse(std::string_view tmpl, std::vector<std::string_view>& literals,
                       std::vector<std::string>& keys) const {
  std::vector<std::string_view> views;
  std::vector<std::string> storage;
  parse_views(tmpl, literals, views, storage);
  for (auto k : views) keys.emplace_back(k);
}

// Expands a field count into slots: "3r" with a comma gives the keys 0, 1, 2 and the literals "",
// ",", "," and a CR. Fields from the 64th on share the last key. The delimiter literals view the
// model's own delim_, so the model must outlive them.
void DelimModel::parse_views(std::string_view tmpl, std::vector<std::string_view>& literals,
                             std::vector<std::string_view>& keys, std::vector<std::string>& /*storage*/) const {
  bool cr = !tmpl.empty() && tmpl.back() == 'r';
  if (cr) tmpl.remove_suffix(1);
  uint64_t n = 0;
  auto r = std::from_chars(tmpl.data(), tmpl.data() + tmpl.size(), n);
  // Accepts only what split() can produce: a plain number from 1 to kMaxFields, one field when
  // there is no delimiter, and no CR mark when the delimiter itself holds a CR.
  if (r.ec != std::errc() || r.ptr != tmpl.data() + tmpl.size() || n == 0 || n > kMaxFields ||
      (delim_.empty() && n != 1) || (cr && delim_.find('\r') != std::string::npos))
    throw ValueError("bad field-count template");
  const std::string_view* names = field_keys();
  literals.push_back("");
  for (uint64_t k = 0; k < n; ++k) {
    keys.push_back(names[std::min<uint64_t>(k, kMaxFieldKeys - 1)]);
    literals.push_back(k + 1 < n ? std::string_view(delim_) : cr ? std::string_view("\r") : std::string_view());
  }
}

// ---------------------------------------------------------- binary helpers

Bytes shuffle_planes(BytesView data, size_t width) {
  if (width == 0 || data.size() % width) throw ValueError("data is not a whole number of records");
  const size_t n = data.size() / width;
  Bytes out(data.size(), '\0');
  for (size_t r = 0; r < n; ++r)
    for (size_t b = 0; b < width; ++b) out[b * n + r] = data[r * width + b];
  return out;
}

Bytes unshuffle_planes(BytesView data, size_t width) {
  if (width == 0 || data.size() % width) throw ValueError("data is not a whole number of records");
  const size_t n = data.size() / width;
  Bytes out(data.size(), '\0');
  for (size_t r = 0; r < n; ++r)
    for (size_t b = 0; b < width; ++b) out[r * width + b] = data[b * n + r];
  return out;
}

namespace {
// Builds the value from its highest byte down, so the result does not depend on the host's byte
// order or on alignment.
uint64_t load_word(const char* p, size_t width, bool big) {
  uint64_t v = 0;
  for (size_t b = 0; b < width; ++b) {
    uint64_t byte = static_cast<uint8_t>(p[big ? b : width - 1 - b]);
    v = (v << 8) | byte;
  }
  return v;
}
// Writes the lowest byte first and drops what does not fit, so a value is stored modulo 2 to the
// power of 8 * width. The difference coding below relies on that.
void store_word(char* p, size_t width, bool big, uint64_t v) {
  for (size_t b = 0; b < width; ++b) {
    p[big ? width - 1 - b : b] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
}
void check_words(const Bytes& data, size_t width) {
  if ((width != 2 && width != 4 && width != 8) || data.size() % width)
    throw ValueError("bad word width for differences");
}
}  // namespace

// Replaces each word in place by its difference from the word before, the first from 0. At width 2
// the words 5, 3 become 5, 65534.
void delta_encode(Bytes& data, size_t width, bool big_endian) {
  check_words(data, width);
  uint64_t prev = 0;
  for (size_t i = 0; i < data.size(); i += width) {
    uint64_t v = load_word(&data[i], width, big_endian);
    store_word(&data[i], width, big_endian, v - prev);
    // Keeps the original word, which has just been overwritten in data.
    prev = v;
  }
}

void delta_decode(Bytes& data, size_t width, bool big_endian) {
  check_words(data, width);
  uint64_t prev = 0;
  for (size_t i = 0; i < data.size(); i += width) {
    // The sum is not cut to the word width, and need not be: carries only move upwards and
    // store_word keeps the low bytes. 5 + 65534 is 65539, whose low 16 bits are 3.
    prev += load_word(&data[i], width, big_endian);
    store_word(&data[i], width, big_endian, prev);
  }
}

// ------------------------------------------------------------ codec base

StructuredCodec::StructuredCodec(std::string tag, std::string name, bool streamable)
    : tag_(std::move(tag)), name_(std::move(name)), streamable_(streamable) {}

// Encodes, decodes the result again, and returns it only when every byte matches; otherwise the
// data is stored raw. An encode_structured that throws a Failure therefore loses compression and
// not data.
ChunkResult StructuredCodec::encode_bytes(BytesView data) {
  try {
    MetaWriter params;
    StreamSet body;
    Json st = Json::object();
    encode_structured(data, params, body, st);
    ChunkResult res;
    // The header is the tag, a mode byte, the original size and the codec's own parameters, in the
    // order decode_into reads them.
    Bytes meta = tag_;
    meta.push_back('\x01');
    encode_varint(data.size(), meta);
    meta += params.data();
    res.streams.set("meta", std::move(meta));
    for (auto& [name, bytes] : body.take_items()) res.streams.set(name, std::move(bytes));
    // Compared piece by piece: the check never holds a second whole copy.
    bool same = data.size() <= output_cap(res.streams);
    if (same) {
      uint64_t at = 0;
      decode_to(res.streams, [&](BytesView piece) {
        // Once same is false, nothing further is evaluated. That matters because at may by then
        // exceed the data's size, and the subtraction would wrap.
        same = same && piece.size() <= data.size() - at && data.substr(at, piece.size()) == piece;
        at += piece.size();
      });
      // Catches a result that matched as far as it went but stopped short.
      same = same && at == data.size();
    }
    if (same) {
      res.stats["mode"] = "structured";
      res.stats["bytes"] = data.size();
      // Merged last, so a codec that reports "mode" or "bytes" itself replaces the values above.
      res.stats.update(st);
      return res;
    }
  } catch (const Failure&) {
    // falls through to raw mode
  }
  // Starts from a new result, so no stream of the failed attempt is left in it.
  ChunkResult res;
  Bytes meta = tag_;
  meta.push_back('\x00');
  encode_varint(data.size(), meta);
  res.streams.set("meta", std::move(meta));
  res.streams.set("raw", Bytes(data));
  res.stats["mode"] = "raw";
  res.stats["bytes"] = data.size();
  return res;
}

EncodeResult StructuredCodec::encode(const std::string& path, std::optional<int64_t> max_lines) {
  Bytes original = read_input_lines(path, max_lines);
  ChunkResult r = encode_bytes(original);
  return EncodeResult{std::move(r.streams), std::move(r.stats), std::move(original)};
}

// Joins the lines with newlines and encodes them as one text: "a", "b" with trailing set gives
// "a\nb\n". Codecs that are not streamable are left to the base class.
ChunkResult StructuredCodec::encode_lines(const std::vector<std::string>& lines, bool trailing) {
  if (!streamable_) return Codec::encode_lines(lines, trailing);
  size_t total = trailing ? 1 : 0;
  for (const auto& l : lines) total += l.size() + 1;
  Bytes data;
  data.reserve(total);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) data.push_back('\n');
    data += lines[i];
  }
  if (trailing) data.push_back('\n');
  return encode_bytes(data);
}

namespace {

// A failure of the caller's sink (a full disk) is the caller's, never a
// malformed stream set: carried past the failure mapping unchanged.
struct SinkFailed {};
}  // namespace

Bytes StructuredCodec::decode(const StreamSet& streams) {
  Bytes whole;
  decode_into(streams, nullptr, whole);
  return whole;
}

// Decodes into the caller's sink piece by piece. Pieces can arrive before the final checks in
// decode_into have run, so the output counts as complete only once this call returns.
void StructuredCodec::decode_to(const StreamSet& streams, const std::function<void(BytesView)>& sink) {
  if (!streamed_decode_) {
    Codec::decode_to(streams, sink);
    return;
  }
  std::exception_ptr sink_error;
  const std::function<void(BytesView)> guarded = [&](BytesView piece) {
    try {
      sink(piece);
    } catch (...) {
      // The original exception is kept here and rethrown below with its own type. SinkFailed
      // derives from nothing, so the handlers in decode_into do not catch it.
      sink_error = std::current_exception();
      throw SinkFailed{};
    }
  };
  Bytes unused;
  try {
    decode_into(streams, &guarded, unused);
  } catch (const SinkFailed&) {
    std::rethrow_exception(sink_error);
  }
}

// Shared by decode and decode_to: with a sink the bytes go there and whole is left alone, without
// one they end up in whole. It checks the header, then runs the codec, then confirms that
// parameters and output were used exactly.
void StructuredCodec::decode_into(const StreamSet& streams, const std::function<void(BytesView)>* sink,
                                  Bytes& whole) {
  try {
    const Bytes& meta = streams.at("meta");
    Reader r(meta);
    // Taking no more than is there lets a meta shorter than the tag fail this comparison with its
    // clear message.
    if (r.take(std::min<size_t>(tag_.size(), r.remaining())) != tag_)
      throw ValueError("not a " + name_ + " stream set");
    uint8_t mode = r.byte();
    uint64_t size = r.varint();
    // Tested before Output is made, because reserve_limit claims memory for the whole declared
    // size.
    if (size > output_cap(streams)) throw ValueError("declared size exceeds what the streams can hold");
    if (mode == 0) {
      if (!r.done()) throw ValueError("trailing bytes in meta");
      const Bytes& raw = streams.at("raw");
      if (raw.size() != size) throw ValueError("raw stream size differs from the declared size");
      if (sink)
        (*sink)(raw);
      else
        whole = raw;
      return;
    }
    if (mode != 1) throw ValueError("unknown mode " + std::to_string(mode));
    // The declared size is the limit, so a codec that writes too much fails at the write that
    // exceeds it; writing too little is caught after decoding.
    Output out(size);
    if (sink)
      out.stream_to(sink, Output::kPiece);
    else
      out.reserve_limit();
    decode_structured(streams, r, out);
    if (!r.done()) throw ValueError("trailing bytes in meta");
    if (out.size() != size) throw ValueError("decoded size differs from the declared size");
    if (sink)
      out.finish();
    else
      whole = out.take();
  } catch (const Failure&) {
    // Passed on as they are, so their kind and message survive.
    throw;
  } catch (const std::bad_alloc&) {
    // Must stand before the general handler, as std::bad_alloc is itself a std::exception.
    throw ValueError("stream set too large to decode");
  } catch (const std::exception& e) {
    throw ValueError(std::string("malformed stream set: ") + e.what());
  }
}

}  // namespace qz7::kit
