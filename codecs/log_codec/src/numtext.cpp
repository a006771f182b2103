#include "qz7/numtext.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "qz7/errors.hpp"
#include "qz7/range_coder_core.hpp"
#include "qz7/varint.hpp"

namespace qz7::numtext {

namespace {

constexpr int kProbBits = 12;
constexpr uint16_t kProbInit = 1u << (kProbBits - 1);
constexpr int kAdapt = 4;
constexpr size_t kMaxTab = 1u << 14;  // fields past this share one slot
constexpr size_t kMaxComma = 16;
constexpr int kMaxDigits = 18;
constexpr int kMaxScale = 15;
constexpr int kMaxBits = 60;  // mantissas below 10^18 < 2^60
// Mantissa bits under the leading one: all modelled (one tree per length)
// up to kSmallBits of them, else the top kTopBits modelled and the rest sent
// as they are (the low digits of measurements are close to uniform).
constexpr int kSmallBits = 8;
constexpr int kTopBits = 4;

using Prob = uint16_t;

class Encoder {
 public:
  explicit Encoder(Bytes& out) : core_(out) {}
  [[gnu::always_inline]] void bit(Prob& stored, int b) {
    uint32_t p = stored ^ kProbInit;
    core_.split<kProbBits>(p, !b);
    p = b ? p - (p >> kAdapt) : p + (((1u << kProbBits) - p) >> kAdapt);
    stored = static_cast<Prob>(p ^ kProbInit);
  }
  // Bits without a model (about as likely 0 as 1), high first.
  void direct(uint64_t v, int n) { core_.direct(v, n); }
  void flush() { core_.flush(); }

 private:
  RangeEncoderCore core_;
};

// Past the end the coder reads zeros (and at_end tells).
class Decoder {
 public:
  Decoder(const uint8_t* p, const uint8_t* end)
      : core_(std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p)), 5) {}
  [[gnu::always_inline]] int bit(Prob& stored) {
    uint32_t p = stored ^ kProbInit;
    const int b = core_.split<kProbBits>(p) ? 0 : 1;
    p = b ? p - (p >> kAdapt) : p + (((1u << kProbBits) - p) >> kAdapt);
    stored = static_cast<Prob>(p ^ kProbInit);
    return b;
  }
  uint64_t direct(int n) { return core_.direct(n); }
  // True when the coder read exactly up to the end of its payload.
  bool at_end() const { return core_.at_end() && core_.over() == 0; }

 private:
  RangeDecoderCore core_;
};

// What a slot (field and list position of the line) saw last.
struct Slot {
  uint64_t m = 0;
  uint8_t sign = 2;    // 2: no number yet
  uint8_t scale = 16;  // 16: none
  uint8_t blen = 61;   // 61: none
  uint8_t eqh = 0;     // last two "same as before" outcomes
  uint8_t sep = 0;
  bool has = false;
  bool has_sep = false;
};

struct Number {
  uint64_t m = 0;
  uint8_t neg = 0, scale = 0;
};

// The large tables of a model (below), kept for the next one: a fresh
// mapping reads as zero and costs a page fault only where a payload's
// contexts reach (most of its 270 KB never are), clearing a used block
// costs less than faulting it in again. One spare block is kept; it is
// given back cleared (the model clears the rows it used).
class Tables {
 public:
  static constexpr size_t kBlen = 16 * 62 * 64;  // (scale 16 x previous length 62) x 64-node tree
  static constexpr size_t kNear = 16 * 62 * 4;   // (scale 16 x previous length 62) x 4-node tree: length step
  static constexpr size_t kSmall = (kSmallBits + 2) * (1u << kSmallBits);  // length up to kSmallBits + 1 x tree
  static constexpr size_t kTop = 61 * (1u << kTopBits);  // length 61 x tree of kTopBits
  static constexpr size_t kLit = 256 * 256;              // previous byte x 256-node tree
  static constexpr size_t kBytes = (kBlen + kNear + kSmall + kTop + kLit) * sizeof(Prob);

  static Prob* take() {
    {
      std::lock_guard<std::mutex> lock(mu());
      if (void* b = std::exchange(spare(), nullptr)) return static_cast<Prob*>(b);
    }
    void* m = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    return static_cast<Prob*>(m);
  }
  static void give_back(Prob* b) {
    {
      std::lock_guard<std::mutex> lock(mu());
      if (!spare()) {
        spare() = b;
        return;
      }
    }
    ::munmap(b, kBytes);
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static void*& spare() {
    static void* b = nullptr;
    return b;
  }
};

// The probabilities, shared by every part of a payload. Each is held XOR
// kProbInit, so zeroed memory is the initial state.
struct Model {
  std::array<Prob, 512> kind{};
  std::array<Prob, 16 * 4> eq{};
  std::array<Prob, 8 * 3> sign{};
  std::array<Prob, 4 * 2> form{};  // sign and scale as the slot's last
  std::array<Prob, 17 * 16> scale{};
  std::array<Prob, 4> same_sep{};
  Prob* blen;
  Prob* near;
  Prob* small;
  Prob* top;
  Prob* lit;
  // The rows of the two largest tables that were used (a payload reaches
  // few of them), so that only those are cleared for the next model.
  std::array<bool, 16 * 62> blen_used{};
  std::array<bool, 256> lit_used{};
  Model() {
    blen = Tables::take();
    near = blen + Tables::kBlen;
    small = near + Tables::kNear;
    top = small + Tables::kSmall;
    lit = top + Tables::kTop;
  }
  ~Model() {
    for (size_t i = 0; i < blen_used.size(); ++i)
      if (blen_used[i]) std::memset(blen + i * 64, 0, 64 * sizeof(Prob));
    std::memset(near, 0, (Tables::kNear + Tables::kSmall + Tables::kTop) * sizeof(Prob));
    for (size_t i = 0; i < lit_used.size(); ++i)
      if (lit_used[i]) std::memset(lit + i * 256, 0, 256 * sizeof(Prob));
    Tables::give_back(blen);
  }
  Prob* blen_row(unsigned lctx) {
    blen_used[lctx] = true;
    return blen + lctx * 64u;
  }
  Prob* lit_row(uint8_t prev) {
    lit_used[prev] = true;
    return lit + prev * 256u;
  }
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
};

// Line position: tab-separated field t, comma-list element c.
struct Position {
  std::vector<std::array<Slot, kMaxComma>> slots;
  size_t t = 0, c = 0;
  uint8_t prev = 0;
  bool after_number = false;
  // The slot of the number just coded, by index: slots may grow since.
  size_t last_t = 0, last_c = 0;

  void reset() {
    slots.clear();
    t = c = 0;
    prev = 0;
    after_number = false;
  }
  Slot& slot() {
    const size_t ti = t < kMaxTab ? t : kMaxTab - 1;
    if (ti >= slots.size()) slots.resize(ti + 1);
    return slots[ti][c < kMaxComma ? c : kMaxComma - 1];
  }
  // The slot of the number just coded; only while after_number.
  Slot& last() { return slots[last_t][last_c]; }
  void literal(uint8_t ch) {
    if (after_number) {
      last().sep = ch;
      last().has_sep = true;
    }
    after_number = false;
    if (ch == '\n') {
      t = c = 0;
    } else if (ch == '\t') {
      ++t;
      c = 0;
    } else if (ch == ',') {
      ++c;
    }
    prev = ch;
  }
  void number(Slot& s, const Number& n, bool same, uint8_t last_char) {
    s.eqh = static_cast<uint8_t>(((s.eqh << 1) | (same ? 1 : 0)) & 3);
    s.m = n.m;
    s.sign = n.neg;
    s.scale = n.scale;
    s.blen = static_cast<uint8_t>(std::bit_width(n.m));
    s.has = true;
    last_t = t < kMaxTab ? t : kMaxTab - 1;
    last_c = c < kMaxComma ? c : kMaxComma - 1;
    after_number = true;
    prev = last_char;
  }
};

size_t comma_ctx(size_t c, size_t cap) { return c < cap ? c : cap - 1; }

// A number at data[i]: "-"?, digits without a leading zero (or one "0"),
// optionally "." and digits; at most 18 digits, 15 after the point. skip:
// how many characters to leave as bytes when none starts here.
bool parse(BytesView d, size_t i, Number& n, size_t& len, size_t& skip) {
  skip = 1;
  size_t j = i;
  n.neg = 0;
  if (d[j] == '-') {
    n.neg = 1;
    ++j;
  }
  size_t k = j;
  while (k < d.size() && d[k] >= '0' && d[k] <= '9') ++k;
  const size_t ints = k - j;
  if (ints == 0) return false;
  if (ints > static_cast<size_t>(kMaxDigits)) {
    skip = k - i;  // one long digit run: bytes, without rescanning it
    return false;
  }
  if (ints > 1 && d[j] == '0') return false;
  uint64_t m = 0;
  for (size_t q = j; q < k; ++q) m = m * 10 + static_cast<uint64_t>(d[q] - '0');
  n.scale = 0;
  if (k + 1 < d.size() && d[k] == '.' && d[k + 1] >= '0' && d[k + 1] <= '9') {
    size_t f = k + 1;
    while (f < d.size() && d[f] >= '0' && d[f] <= '9') ++f;
    const size_t fr = f - k - 1;
    if (fr <= static_cast<size_t>(kMaxScale) && ints + fr <= static_cast<size_t>(kMaxDigits)) {
      for (size_t q = k + 1; q < f; ++q) m = m * 10 + static_cast<uint64_t>(d[q] - '0');
      n.scale = static_cast<uint8_t>(fr);
      k = f;
    }
  }
  n.m = m;
  len = k - i;
  return true;
}

// The text of n into buf (at least 48 bytes); returns its length. Two
// digits at a time, copied in fixed-size blocks (past the digits, buf and
// the digits' buffer have room): this runs once per number of the output.
size_t print(const Number& n, char* buf) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  // At most 19 digits (m < 2^60) or scale + 1 <= 16, right-aligned at end.
  char digits[48] = {};
  char* const end = digits + 24;
  char* d = end;
  uint64_t m = n.m;
  while (m >= 100) {
    d -= 2;
    std::memcpy(d, kPairs + (m % 100) * 2, 2);
    m /= 100;
  }
  if (m >= 10) {
    d -= 2;
    std::memcpy(d, kPairs + m * 2, 2);
  } else {
    *--d = static_cast<char>('0' + m);
  }
  // At least one digit before the point.
  while (end - d < n.scale + 1) *--d = '0';
  const size_t nd = static_cast<size_t>(end - d), ints = nd - n.scale;
  size_t o = n.neg;
  buf[0] = '-';
  std::memcpy(buf + o, d, 24);
  o += ints;
  if (n.scale) {
    buf[o++] = '.';
    std::memcpy(buf + o, d + ints, 16);
    o += n.scale;
  }
  return o;
}

template <typename Coder>
struct Tree {
  // bits of v, high first, through a binary tree of probabilities.
  static void put(Coder& e, Prob* p, int bits, uint32_t v) {
    uint32_t node = 1;
    for (int b = bits - 1; b >= 0; --b) {
      const int x = (v >> b) & 1;
      e.bit(p[node], x);
      node = node << 1 | static_cast<uint32_t>(x);
    }
  }
};

[[gnu::always_inline]] inline uint32_t tree_get(Decoder& d, Prob* p, int bits) {
  uint32_t node = 1;
  for (int b = 0; b < bits; ++b) node = node << 1 | static_cast<uint32_t>(d.bit(p[node]));
  return node - (1u << bits);
}

void put_number(Encoder& e, Model& md, const Position& pos, Slot& s, const Number& n, bool& same) {
  const size_t cc = comma_ctx(pos.c, 4);
  same = s.has && s.m == n.m && s.sign == n.neg && s.scale == n.scale;
  if (s.has) {
    e.bit(md.eq[cc * 4 + s.eqh], same);
    if (same) return;
    const bool form = s.sign == n.neg && s.scale == n.scale;
    e.bit(md.form[cc * 2 + (s.scale ? 1 : 0)], form);
    if (!form) {
      e.bit(md.sign[comma_ctx(pos.c, 8) * 3 + s.sign], n.neg);
      Tree<Encoder>::put(e, &md.scale[s.scale * 16u], 4, n.scale);
    }
  } else {
    e.bit(md.sign[comma_ctx(pos.c, 8) * 3 + s.sign], n.neg);
    Tree<Encoder>::put(e, &md.scale[s.scale * 16u], 4, n.scale);
  }
  const int bl = std::bit_width(n.m);
  const unsigned lctx = n.scale * 62u + s.blen;
  // The length as a step from the slot's last (same, one more, one
  // less), else in full.
  const uint32_t step = !s.has ? 3 : bl == s.blen ? 0 : bl == s.blen + 1 ? 1 : bl + 1 == s.blen ? 2 : 3;
  if (s.has) Tree<Encoder>::put(e, &md.near[lctx * 4u], 2, step);
  if (step == 3) Tree<Encoder>::put(e, md.blen_row(lctx), 6, static_cast<uint32_t>(bl));
  if (bl <= 1) return;
  const int under = bl - 1;
  if (under <= kSmallBits) {
    Tree<Encoder>::put(e, &md.small[static_cast<size_t>(under) << kSmallBits], under,
                       static_cast<uint32_t>(n.m & ((uint64_t(1) << under) - 1)));
    return;
  }
  const int rest = under - kTopBits;
  Tree<Encoder>::put(e, &md.top[static_cast<size_t>(bl) << kTopBits], kTopBits,
                     static_cast<uint32_t>((n.m >> rest) & ((1u << kTopBits) - 1)));
  e.direct(n.m, rest);
}

Number get_number(Decoder& d, Model& md, const Position& pos, const Slot& s, bool& same) {
  const size_t cc = comma_ctx(pos.c, 4);
  same = false;
  Number n;
  bool form = false;
  if (s.has) {
    same = d.bit(md.eq[cc * 4 + s.eqh]) != 0;
    if (same) return Number{s.m, s.sign, s.scale};
    form = d.bit(md.form[cc * 2 + (s.scale ? 1 : 0)]) != 0;
  }
  if (form) {
    n.neg = s.sign;
    n.scale = s.scale;
  } else {
    n.neg = static_cast<uint8_t>(d.bit(md.sign[comma_ctx(pos.c, 8) * 3 + s.sign]));
    n.scale = static_cast<uint8_t>(tree_get(d, &md.scale[s.scale * 16u], 4));
  }
  const unsigned lctx = n.scale * 62u + s.blen;
  const uint32_t step = s.has ? tree_get(d, &md.near[lctx * 4u], 2) : 3;
  const int bl = step == 0   ? s.blen
                 : step == 1 ? s.blen + 1
                 : step == 2 ? s.blen - 1
                             : static_cast<int>(tree_get(d, md.blen_row(lctx), 6));
  if (bl < 0 || bl > kMaxBits) throw ValueError("corrupt numeric stream (bad number length)");
  if (bl == 0) return n;
  const int under = bl - 1;
  if (under <= kSmallBits) {
    n.m = (uint64_t(1) << under) | tree_get(d, &md.small[static_cast<size_t>(under) << kSmallBits], under);
    return n;
  }
  const int rest = under - kTopBits;
  uint64_t m = (uint64_t(1) << kTopBits) | tree_get(d, &md.top[static_cast<size_t>(bl) << kTopBits], kTopBits);
  n.m = m << rest | d.direct(rest);
  return n;
}

void put_literal(Encoder& e, Model& md, Position& pos, uint8_t ch) {
  if (pos.after_number && pos.last().has_sep) {
    const bool hit = pos.last().sep == ch;
    e.bit(md.same_sep[comma_ctx(pos.c, 4)], hit);
    if (hit) return pos.literal(ch);
  }
  Tree<Encoder>::put(e, md.lit_row(pos.prev), 8, ch);
  pos.literal(ch);
}

uint8_t get_literal(Decoder& d, Model& md, Position& pos) {
  uint8_t ch;
  if (pos.after_number && pos.last().has_sep && d.bit(md.same_sep[comma_ctx(pos.c, 4)])) {
    ch = pos.last().sep;
  } else {
    ch = static_cast<uint8_t>(tree_get(d, md.lit_row(pos.prev), 8));
  }
  pos.literal(ch);
  return ch;
}

}  // namespace

double digit_share(BytesView data) {
  if (data.empty()) return 0;
  size_t n = 0;
  for (char ch : data) n += (ch >= '0' && ch <= '9');
  return static_cast<double>(n) / static_cast<double>(data.size());
}

Bytes encode(const std::vector<BytesView>& parts, std::vector<size_t>* costs) {
  Bytes out;
  encode_varint(parts.size(), out);
  for (BytesView p : parts) encode_varint(p.size(), out);
  Encoder e(out);
  Model md;
  Position pos;
  if (costs) costs->clear();
  for (BytesView d : parts) {
    const size_t at = out.size();
    pos.reset();
    size_t i = 0, bytes_until = 0;
    while (i < d.size()) {
      Number n;
      size_t len = 0, skip = 1;
      // A byte always follows a number (a "-" there goes as a byte).
      const bool num = !pos.after_number && i >= bytes_until && parse(d, i, n, len, skip);
      Slot& s = pos.slot();
      if (!pos.after_number) e.bit(md.kind[pos.prev * 2u + (s.has ? 1 : 0)], num);
      if (num) {
        bool same = false;
        put_number(e, md, pos, s, n, same);
        i += len;
        pos.number(s, n, same, static_cast<uint8_t>(d[i - 1]));
      } else {
        if (i >= bytes_until) bytes_until = i + skip;
        put_literal(e, md, pos, static_cast<uint8_t>(d[i]));
        ++i;
      }
    }
    if (costs) costs->push_back(out.size() - at);
  }
  e.flush();
  return out;
}

std::vector<Bytes> decode(BytesView payload, uint64_t cap) {
  Reader r(payload);
  const uint64_t count = r.count();
  std::vector<uint64_t> sizes;
  uint64_t total = 0;
  for (uint64_t k = 0; k < count; ++k) {
    sizes.push_back(r.varint());
    if (sizes.back() > cap || (total += sizes.back()) > cap)
      throw ValueError("numeric stream larger than the output allows");
  }
  const auto* base = reinterpret_cast<const uint8_t*>(payload.data());
  Decoder d(base + r.pos(), base + payload.size());
  Model md;
  Position pos;
  std::vector<Bytes> parts;
  parts.reserve(sizes.size());
  // Room past the written bytes for one number as print writes it.
  constexpr size_t kSlack = 48;
  for (uint64_t size : sizes) {
    pos.reset();
    // The output grows as it is decoded, never from the announced size
    // alone; written in place, cut to its length at the end.
    Bytes out;
    out.resize(std::min<uint64_t>(size, 1u << 16) + kSlack);
    size_t n = 0;
    while (n < size) {
      if (out.size() - n < kSlack) out.resize(std::min<uint64_t>(size, out.size() * 2) + kSlack);
      // A byte always follows a number: no slot is looked up for it.
      if (pos.after_number) {
        out[n++] = static_cast<char>(get_literal(d, md, pos));
        continue;
      }
      Slot& s = pos.slot();
      if (d.bit(md.kind[pos.prev * 2u + (s.has ? 1 : 0)])) {
        bool same = false;
        const Number num = get_number(d, md, pos, s, same);
        const size_t len = print(num, out.data() + n);
        if (len > size - n) throw ValueError("corrupt numeric stream (number past the end)");
        n += len;
        pos.number(s, num, same, static_cast<uint8_t>(out[n - 1]));
      } else {
        out[n++] = static_cast<char>(get_literal(d, md, pos));
      }
    }
    out.resize(n);
    parts.push_back(std::move(out));
  }
  if (!d.at_end()) throw ValueError("corrupt numeric stream (length differs)");
  return parts;
}

}  // namespace qz7::numtext
