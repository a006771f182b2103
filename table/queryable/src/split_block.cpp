/*
 * Encoding tries three ways of cutting text cells into parts, hands the parts to the caller's
 * chooser as parallel columns, and keeps the candidate the caller's measure calls smallest. Cells
 * that do not follow the commonest pattern go whole into a nested text block, with their row
 * numbers stored as gaps. Decoding reads the same fields in the same order, unpacks the parts on
 * demand because one may refer to another, then joins them row by row with two cursors, one over
 * the exceptions and one over the fitting rows. Writer and reader must therefore change together.
 */
#include "split_block.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

#include "qz7/errors.hpp"
#include "qz7/varint.hpp"
#include "cell_arena.hpp"
#include "table.hpp"

namespace qz7::qtable {

namespace {

[[noreturn]] void corrupt(const std::string& what) { throw QZ7Error("corrupt queryable container: " + what); }

// The values are written into the block, so renumbering breaks stored data. base_of also relies on
// the order, and the decoder refuses anything above PART_LAST.
enum PartKind : uint8_t {
  PART_TEXT = 0,        // the runs as they are
  PART_NUMBER = 1,      // decimal integers without leading zeros
  PART_PADDED = 2,      // decimal integers zero-padded to one width
  PART_HEX = 3,         // lower-case hexadecimal integers without leading zeros
  PART_HEX_PADDED = 4,  // lower-case hexadecimal integers zero-padded to one width
  PART_HEX_UPPER = 5,   // as 3 and 4, in upper case
  PART_HEX_UPPER_PADDED = 6,
  PART_INTEGER = 7,  // canonical integers as they are, signs and empty cells included
  PART_DECIMAL = 8,  // canonical decimals as they are, likewise
  PART_LAST = 8,
};
// How cells are cut: runs of digits and of other bytes, runs of letters
// and digits and of other bytes, or a wrapper of punctuation before and
// after the rest (three parts).
enum Cut : uint8_t { CUT_DIGITS = 0, CUT_WORDS = 1, CUT_WRAP = 2 };
constexpr size_t kMinCells = 16;
constexpr size_t kMaxParts = 32;
// Both limits keep a run's value within int64: 18 decimal digits stay below 10^18, and 15
// hexadecimal digits take 60 bits.
constexpr int kMaxDigits = 18;
constexpr int kMaxHexDigits = 15;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool inside(uint8_t cut, char c) { return cut == CUT_DIGITS ? is_digit(c) : is_word(c); }

// Where each run of a cell ends.
void runs_of(uint8_t cut, std::string_view s, std::vector<size_t>& ends) {
  // Digits against the rest, "N14228" gives ends 1 and 6. An empty cell gives no ends.
  ends.clear();
  for (size_t i = 0; i < s.size();) {
    const bool d = inside(cut, s[i]);
    size_t j = i + 1;
    while (j < s.size() && inside(cut, s[j]) == d) ++j;
    ends.push_back(j);
    i = j;
  }
}

bool all_of(std::string_view t, bool (*ok)(char)) { return !t.empty() && std::all_of(t.begin(), t.end(), ok); }
bool hex_lower(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
bool hex_upper(char c) { return is_digit(c) || (c >= 'A' && c <= 'F'); }

// The integer kind a part's runs all read as, else PART_TEXT; width gets
// their one width for the padded kinds.
uint8_t part_kind(const std::vector<std::string_view>& runs, uint8_t& width) {
  struct Base {
    bool (*ok)(char);
    int max_digits;
    uint8_t canonical, padded;
  };
  // Decimal is tried first, so runs made of digits alone do not become hexadecimal. A part mixing
  // "1f" and "A0" fits no base and stays text.
  static const Base bases[] = {{is_digit, kMaxDigits, PART_NUMBER, PART_PADDED},
                               {hex_lower, kMaxHexDigits, PART_HEX, PART_HEX_PADDED},
                               {hex_upper, kMaxHexDigits, PART_HEX_UPPER, PART_HEX_UPPER_PADDED}};
  for (const Base& base : bases) {
    bool fits = true, canonical = true, one_width = true;
    for (const auto& t : runs) {
      if (!all_of(t, base.ok) || t.size() > size_t(base.max_digits)) {
        fits = false;
        break;
      }
      if (t.size() > 1 && t[0] == '0') canonical = false;
      if (t.size() != runs[0].size()) one_width = false;
    }
    if (!fits) continue;
    // Needs at least one run; split_by ensures that by giving up before this call when too few
    // cells fit.
    width = static_cast<uint8_t>(runs[0].size());
    // Canonical wins over padded: "10", "20" need no stored width, while "07", "12" become padded
    // with width 2. "007", "1234" are neither and end as text.
    if (canonical) return base.canonical;
    if (one_width) return base.padded;
  }
  return PART_TEXT;
}

// Bytes a wrapper is made of: punctuation other than what numbers hold.
bool wrapper_byte(char c) {
  // Signs and points stay with the rest, so "$-12.50" yields "$" and "-12.50". Bytes from 0x80 up
  // are left out too, which keeps UTF-8 characters in one piece.
  return !is_word(c) && c != '-' && c != '+' && c != '.' && static_cast<unsigned char>(c) < 0x80;
}

int part_type(uint8_t kind) { return kind == PART_TEXT ? T_STR : kind == PART_DECIMAL ? T_DEC : T_INT; }

bool padded(uint8_t kind) { return kind == PART_PADDED || kind == PART_HEX_PADDED || kind == PART_HEX_UPPER_PADDED; }
// Meaningful for the digit-run kinds 1 to 6 alone; callers deal with text, integer and decimal
// parts beforehand.
int base_of(uint8_t kind) { return kind <= PART_PADDED ? 10 : 16; }

uint8_t get_u8(std::string_view b, size_t& pos) {
  if (pos >= b.size()) corrupt("cut off");
  return static_cast<uint8_t>(b[pos++]);
}

}  // namespace

namespace {

Bytes assemble(uint8_t cut, bool first_inside, const std::vector<uint8_t>& kind, const std::vector<uint8_t>& width,
               const std::vector<size_t>& exc, const std::vector<std::string_view>& cells,
               const std::vector<Bytes>& blocks) {
  Bytes b(1, char(TAG_SPLIT));
  encode_varint(cells.size(), b);
  b.push_back(static_cast<char>(cut));
  b.push_back(first_inside ? 1 : 0);
  encode_varint(kind.size(), b);
  for (size_t p = 0; p < kind.size(); ++p) {
    b.push_back(static_cast<char>(kind[p]));
    if (padded(kind[p])) b.push_back(static_cast<char>(width[p]));
  }
  encode_varint(exc.size(), b);
  // Rows ascend without repeats, so each gap is one less than the difference: rows 2, 3, 7 are
  // written as 2, 0, 3.
  for (size_t k = 0; k < exc.size(); ++k) encode_varint(k == 0 ? exc[k] : exc[k] - exc[k - 1] - 1, b);
  // Without exceptions not even a length is written, and the decoder skips this field on the same
  // condition.
  if (!exc.empty()) {
    std::vector<std::string_view> whole;
    for (size_t i : exc) whole.push_back(cells[i]);
    const Bytes nested = text_cells_block(whole);
    encode_varint(nested.size(), b);
    b += nested;
  }
  for (const Bytes& blk : blocks) {
    encode_varint(blk.size(), b);
    b += blk;
  }
  return b;
}

// Cells wrapped in the same punctuation ("...", $..., (...)%): the
// wrapper's two ends and the rest, typed as the column's cells are.
Bytes wrap_split(const std::vector<std::string_view>& cells, const BlockChooser& choose) {
  const size_t n = cells.size();
  std::map<std::string_view, size_t> heads, tails;
  for (const auto& c : cells) {
    // The tail scan stops at h, so a cell of nothing but wrapper bytes counts wholly as head and
    // its two ends cannot overlap.
    size_t h = 0, t = c.size();
    while (h < c.size() && wrapper_byte(c[h])) ++h;
    while (t > h && wrapper_byte(c[t - 1])) --t;
    ++heads[c.substr(0, h)];
    ++tails[c.substr(t)];
  }
  auto commonest = [](const std::map<std::string_view, size_t>& m) {
    std::string_view best;
    size_t count = 0;
    for (const auto& [k, v] : m)
      if (v > count) best = k, count = v;
    return std::string(best);
  };
  const std::string head = commonest(heads), tail = commonest(tails);
  if (head.empty() && tail.empty()) return {};
  // The ends are views of head and tail, the rest of the cells.
  std::vector<std::vector<std::string_view>> parts(3);
  std::vector<size_t> exc;
  for (size_t i = 0; i < n; ++i) {
    const std::string_view c = cells[i];
    // The length test comes first: with a quote at both ends, a cell that is a single quote would
    // match head and tail with the same byte. It becomes an exception instead.
    if (c.size() < head.size() + tail.size() || c.compare(0, head.size(), head) != 0 ||
        c.compare(c.size() - tail.size(), tail.size(), tail) != 0) {
      exc.push_back(i);
      continue;
    }
    parts[0].push_back(head);
    parts[1].push_back(c.substr(head.size(), c.size() - head.size() - tail.size()));
    parts[2].push_back(tail);
  }
  // At least seven eighths of the cells must fit; of 16 cells, 14 are enough and 13 are not. Head
  // and tail were counted separately, so the pair may fit fewer cells than either alone.
  if ((n - exc.size()) * 8 < n * 7) return {};
  bool ints = true, decs = true;
  for (const auto& t : parts[1]) {
    // Empty cells do not stop a part from being numeric, since integer and decimal parts can hold
    // them.
    if (t.empty()) continue;
    int64_t v;
    uint32_t sc;
    ints = ints && canon_int(t, v);
    decs = decs && canon_dec(t, v, sc);
  }
  std::vector<uint8_t> kind = {PART_TEXT, ints ? PART_INTEGER : decs ? PART_DECIMAL : PART_TEXT, PART_TEXT};
  std::vector<int> types;
  for (uint8_t k : kind) types.push_back(part_type(k));
  return assemble(CUT_WRAP, false, kind, std::vector<uint8_t>(3, 0), exc, cells, choose(types, parts));
}

Bytes split_by(uint8_t cut, const std::vector<std::string_view>& cells, const BlockChooser& choose) {
  if (cut == CUT_WRAP) return wrap_split(cells, choose);
  const size_t n = cells.size();
  // The commonest sequence of runs: whether it starts inside the class,
  // and how many runs.
  std::map<std::pair<bool, size_t>, size_t> shapes;
  std::vector<size_t> ends;
  for (const auto& c : cells) {
    if (c.empty()) continue;
    runs_of(cut, c, ends);
    // Runs alternate between the two classes, so the class of the first byte and the number of
    // runs fix the whole pattern.
    ++shapes[{inside(cut, c[0]), ends.size()}];
  }
  std::pair<bool, size_t> shape{false, 0};
  size_t fit = 0;
  for (const auto& [s, count] : shapes)
    if (count > fit) shape = s, fit = count;
  const size_t nparts = shape.second;
  // fit is weighed against all n cells, empty ones included, as those become exceptions. A single
  // run would split nothing.
  if (fit * 8 < n * 7 || nparts < 2 || nparts > kMaxParts) return {};
  std::vector<std::vector<std::string_view>> parts(nparts);
  std::vector<size_t> exc;
  for (size_t i = 0; i < n; ++i) {
    const std::string_view c = cells[i];
    if (!c.empty()) runs_of(cut, c, ends);
    if (c.empty() || inside(cut, c[0]) != shape.first || ends.size() != nparts) {
      exc.push_back(i);
      continue;
    }
    // Each run starts where the one before ended, so every part gets exactly one entry per fitting
    // cell and the columns stay equally long.
    for (size_t p = 0, at = 0; p < nparts; at = ends[p++]) parts[p].push_back(c.substr(at, ends[p] - at));
  }
  // Runs that read as integers are written as integers; the runs whose
  // decimal text differs (padded, hexadecimal) are written anew in arena.
  std::vector<uint8_t> kind(nparts, PART_TEXT), width(nparts, 0);
  std::vector<int> types(nparts, T_STR);
  CellArena arena;
  bool any = false;
  for (size_t p = 0; p < nparts; ++p) {
    kind[p] = part_kind(parts[p], width[p]);
    if (kind[p] == PART_TEXT) continue;
    any = true;
    types[p] = T_INT;
    for (auto& t : parts[p]) {
      // "00ff" becomes 255 and is replaced by "255"; setting bit 0x20 folds upper-case letters
      // onto lower case. A run already equal to its decimal text stays a view of the cell. The
      // arena has to live until choose has returned, because parts holds views into it.
      uint64_t v = 0;
      for (char ch : t) v = v * uint64_t(base_of(kind[p])) + uint64_t(is_digit(ch) ? ch - '0' : (ch | 0x20) - 'a' + 10);
      char buf[24];
      const std::string_view dec(buf, size_t(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
      if (dec != t) t = arena.keep(dec);
    }
  }
  // With every part still text, this cut offers no candidate.
  if (!any) return {};
  return assemble(cut, shape.first, kind, width, exc, cells, choose(types, parts));
}

}  // namespace

Bytes encode_split_block(const std::vector<std::string_view>& cells, const BlockChooser& choose,
                         const std::function<uint64_t(const Bytes&)>& size) {
  // An empty result means no split is offered, here because there are too few cells or below
  // because no cut fitted.
  if (cells.size() < kMinCells) return {};
  Bytes best;
  uint64_t best_size = UINT64_MAX;
  for (uint8_t cut : {CUT_DIGITS, CUT_WORDS, CUT_WRAP}) {
    Bytes b = split_by(cut, cells, choose);
    if (b.empty()) continue;
    const uint64_t sz = size(b);
    // The strict comparison keeps the earlier cut on a tie.
    if (sz < best_size) best_size = sz, best = std::move(b);
  }
  return best;
}

ColumnData decode_split_block(std::string_view b, size_t pos, uint64_t nfit, size_t col) {
  // The two reads are sequenced left to right, matching the order in which assemble writes the
  // bytes.
  const uint8_t cut = get_u8(b, pos), first_inside = get_u8(b, pos);
  const uint64_t nparts = rd_varint(b, pos);
  if (cut > CUT_WRAP || first_inside > 1 || nparts < 2 || nparts > kMaxParts || (cut == CUT_WRAP && nparts != 3))
    corrupt("bad split block");
  std::vector<uint8_t> kind(nparts), width(nparts, 0);
  for (uint64_t p = 0; p < nparts; ++p) {
    kind[p] = get_u8(b, pos);
    if (kind[p] > PART_LAST) corrupt("bad split block");
    if (padded(kind[p])) {
      width[p] = get_u8(b, pos);
      if (width[p] == 0 || width[p] > (base_of(kind[p]) == 10 ? kMaxDigits : kMaxHexDigits)) corrupt("bad split block");
    }
  }
  const uint64_t nexc = rd_varint(b, pos);
  if (nexc > nfit) corrupt("bad exception count");
  std::vector<uint64_t> exc(nexc);
  for (uint64_t k = 0; k < nexc; ++k) {
    const uint64_t gap = rd_varint(b, pos);
    if (gap >= nfit) corrupt("exception row out of range");
    // Undoes the gap coding: 2, 0, 3 become rows 2, 3, 7. Rows thus come out ascending, which the
    // single cursor e in the join below depends on.
    exc[k] = k == 0 ? gap : exc[k - 1] + 1 + gap;
    if (exc[k] >= nfit) corrupt("exception row out of range");
  }
  // Cells kept whole have no sibling columns, so any column reference from their block is refused.
  auto refuse = [](size_t) -> const ColumnData& { corrupt("bad nested block"); };
  ColumnData whole;
  if (nexc) {
    const std::string_view blk = rd_bytes(b, pos, rd_varint(b, pos));
    if (blk.empty() || (blk[0] != char(TAG_TEXT) && blk[0] != char(TAG_LINES))) corrupt("bad nested block");
    whole = decode_typed_column(T_STR, blk, nexc, col, refuse);
  }
  const uint64_t nf = nfit - nexc;
  std::vector<std::string_view> blocks(nparts);
  for (uint64_t p = 0; p < nparts; ++p) {
    // All blocks are located before any is decoded, since a part may refer to a later one.
    blocks[p] = rd_bytes(b, pos, rd_varint(b, pos));
    if (blocks[p].empty() || blocks[p][0] == char(TAG_SPLIT)) corrupt("bad nested block");
  }
  if (pos != b.size()) corrupt("bytes after the parts");
  // Parts may refer to one another: each is decoded when first needed.
  std::vector<std::optional<ColumnData>> part(nparts);
  int depth = 0;
  // A part is stored once decoded, so parts referring to each other in a circle would recurse
  // without end; the depth limit turns that into an error. A chain without a circle is at most
  // kMaxParts (32) deep and stays under it. The returned references hold because the vector is not
  // resized.
  std::function<const ColumnData&(size_t)> get = [&](size_t p) -> const ColumnData& {
    if (p >= nparts) corrupt("bad column reference");
    if (part[p]) return *part[p];
    if (++depth > 64) corrupt("column references nested too deep");
    ColumnData d = decode_typed_column(part_type(kind[p]), blocks[p], nf, p, get);
    --depth;
    // The join reads row f of every part, so each must hold exactly nf cells.
    if (d.n != nf) corrupt("part holds a different number of cells");
    part[p] = std::move(d);
    return *part[p];
  };
  for (uint64_t p = 0; p < nparts; ++p) get(p);
  ColumnData d;
  d.type = T_STR;
  d.rep = ColumnData::Text;
  d.n = nfit;
  d.span.resize(nfit);
  std::string t;
  uint64_t e = 0, f = 0;
  for (uint64_t i = 0; i < nfit; ++i) {
    const size_t at = d.raw.size();
    // e counts exceptions and f fitting rows already written, so e + f equals i at the top of each
    // turn.
    if (e < nexc && exc[e] == i) {
      whole.append(e++, d.raw);
    } else {
      for (uint64_t p = 0; p < nparts; ++p) {
        if (kind[p] == PART_TEXT || kind[p] == PART_INTEGER || kind[p] == PART_DECIMAL) {
          part[p]->append(f, d.raw);
          continue;
        }
        t.clear();
        part[p]->append(f, t);
        // An integer column can hold empty or negative cells, but a run of digits cannot.
        if (t.empty() || t[0] == '-') corrupt("bad digit run");
        if (base_of(kind[p]) == 16) {
          // The value in hexadecimal digits.
          uint64_t v = 0;
          // Nineteen decimal digits cannot overflow uint64, and the shift then refuses values
          // needing more than 15 hexadecimal digits.
          if (t.size() > 19 || std::from_chars(t.data(), t.data() + t.size(), v).ptr != t.data() + t.size() ||
              v >> (4 * kMaxHexDigits))
            corrupt("bad digit run");
          const char* digits = kind[p] == PART_HEX_UPPER || kind[p] == PART_HEX_UPPER_PADDED ? "0123456789ABCDEF"
                                                                                              : "0123456789abcdef";
          t.clear();
          // Digits come out lowest first and are reversed afterwards. The body runs at least once
          // so that zero gives "0".
          do {
            t.push_back(digits[v & 15]);
            v >>= 4;
          } while (v);
          std::reverse(t.begin(), t.end());
        }
        if (padded(kind[p])) {
          // Checked before the subtraction below, which would wrap around. With width 4, "ff" gets
          // two zeros and becomes "00ff".
          if (t.size() > width[p]) corrupt("bad digit run");
          d.raw.append(width[p] - t.size(), '0');
        }
        d.raw += t;
      }
      ++f;
    }
    // Spans hold 32-bit offsets and lengths, so the total is checked before the narrowing casts.
    if (d.raw.size() > UINT32_MAX) corrupt("text block too large");
    d.span[i] = {static_cast<uint32_t>(at), static_cast<uint32_t>(d.raw.size() - at)};
  }
  return d;
}

}  // namespace qz7::qtable
