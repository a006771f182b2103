/*
 * Turns a table's index into bytes and back. write_index and read_index walk one untagged layout
 * in the same order, so a change to one needs the matching change in the other. The flag byte
 * comes early because it decides which later fields exist and how wide they are. Block offsets are
 * not stored: the reader rebuilds them by adding up lengths in the order layout, verbatim rows,
 * then data and bloom for each column. The read helpers share one position that moves past what
 * they consume.
 */
#include "table_internal.hpp"

#include <xxhash.h>

#include <charconv>
#include <cmath>

namespace qz7::qtable {
using namespace table_detail;

namespace {
// Four bare characters with no ending zero, so the length 4 has to be passed wherever this is
// used.
const char kMetaMagic[4] = {'Q', 'T', 'B', '1'};
}  // namespace

// ---- index ------------------------------------------------------------------------

static void put_u64le(uint64_t v, Bytes& out) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
static uint64_t get_u64le(BytesView b, size_t& pos) {
  BytesView s = rd_bytes(b, pos, 8);
  uint64_t v = 0;
  // Starts at the highest byte so that byte 0 ends up lowest. Without the uint8_t cast, a char
  // above 0x7f could sign-extend and spoil the upper bits.
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[i]);
  return v;
}
static void put_double(double d, Bytes& out) {
  uint64_t u;
  // Copies the bit pattern, so negative zero, infinities and NaN come back exactly.
  std::memcpy(&u, &d, 8);
  put_u64le(u, out);
}
static double get_double(BytesView b, size_t& pos) {
  uint64_t u = get_u64le(b, pos);
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}

static void put_u32le(uint32_t v, Bytes& out) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
// Returns 64 bits with the upper half zero, ready for BlockRef's hash and for the masked
// comparison in block_hash_matches.
static uint64_t get_u32le(BytesView b, size_t& pos) {
  BytesView s = rd_bytes(b, pos, 4);
  uint64_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint64_t(static_cast<uint8_t>(s[i])) << (8 * i);
  return v;
}

// A decimal zone in a compact index: the double's shortest decimal as
// digits m and exponent e (m * 10^e), which reads back as the very double;
// u8 0 then that pair, or u8 1 and the raw double where it has no such
// form (not finite, negative zero).
static void put_zone_double(double d, Bytes& out) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view t(buf, size_t(r.ptr - buf));
  const size_t e = t.find('e');
  std::string digits;
  for (char c : t.substr(0, e))
    if (c >= '0' && c <= '9') digits += c;
  int64_t m = 0, exp10 = 0;
  // The order of these tests matters: "inf" and "nan" contain no 'e', and the npos test stops t[e
  // + 1] from being reached for them. The plus sign is skipped because from_chars does not accept
  // one.
  bool ok = std::isfinite(d) && !(d == 0 && std::signbit(d)) && e != std::string_view::npos && digits.size() <= 18 &&
            std::from_chars(digits.data(), digits.data() + digits.size(), m).ec == std::errc() &&
            std::from_chars(t.data() + e + 1 + (t[e + 1] == '+'), t.data() + t.size(), exp10).ec == std::errc();
  if (ok) {
    // Scientific form has its point after the first digit, so moving it behind the last one lowers
    // the exponent by the digit count less one. For 12.5 the text is "1.25e+01", the digits are
    // 125 and the exponent becomes 1 - 2 = -1, giving 125 * 10^-1. The digits carry no sign, so it
    // is put back from d.
    exp10 -= static_cast<int64_t>(digits.size()) - 1;
    out.push_back(0);
    encode_signed_varint(d < 0 ? -m : m, out);
    encode_signed_varint(exp10, out);
    return;
  }
  out.push_back(1);
  put_double(d, out);
}

static double get_zone_double(BytesView b, size_t& pos) {
  const uint8_t how = rd_byte(b, pos);
  if (how == 1) return get_double(b, pos);
  if (how != 0) corrupt("bad zone value");
  try {
    auto [m, p1] = decode_signed_varint(b, pos);
    auto [e, p2] = decode_signed_varint(b, p1);
    pos = p2;
    // Finite doubles lie roughly between 1e-324 and 1e308, so the pairs put_zone_double writes
    // stay well inside this range.
    if (e < -400 || e > 400) corrupt("bad zone value");
    // Goes back through text, such as "125e-1", because from_chars rounds correctly and returns
    // the very double; multiplying by a power of ten could be off in the last bit.
    const std::string t = std::to_string(m) + "e" + std::to_string(e);
    double d = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), d);
    if (r.ec != std::errc() && r.ec != std::errc::result_out_of_range) corrupt("bad zone value");
    return d;
  } catch (const Failure& x) {
    corrupt(std::string("bad zone value (") + x.kind() + ")");
  }
}

// The algorithm and the seed 0 are part of the stored format: changing either makes existing
// checksums fail.
uint64_t block_hash(BytesView b) { return XXH64(b.data(), b.size(), 0); }

// A compact index keeps just the low 32 bits of a block's hash, so the fresh hash is cut the same
// way before comparing.
bool block_hash_matches(const TableIndex& idx, BytesView b, uint64_t hash) {
  const uint64_t h = block_hash(b);
  return (idx.compact ? (h & 0xFFFFFFFFu) : h) == hash;
}

// Writer and reader both ask this to know whether a bloom reference is in the stream, so the two
// cannot drift apart. Decimal columns have none, even with the flag set.
bool table_detail::has_bloom(const TableIndex& idx, size_t c) { return idx.bloom && idx.types[c] != T_DEC; }

Bytes write_index(const TableIndex& idx) {
  Bytes out(kMetaMagic, 4);
  out.push_back(static_cast<char>(idx.kind));
  // One bit per option: bloom, checksums, typed and compact together give 1 + 2 + 4 + 8 = 15. With
  // names_implied the sum is 31, the highest value read_index accepts.
  out.push_back(static_cast<char>((idx.bloom ? 1 : 0) | (idx.checksums ? 2 : 0) | (idx.typed ? 4 : 0) |
                                  (idx.compact ? 8 : 0) | (idx.names_implied ? 16 : 0)));
  auto put_ref = [&](const BlockRef& r) {
    encode_varint(r.len, out);
    if (idx.checksums && idx.compact) put_u32le(static_cast<uint32_t>(r.hash), out);
    else if (idx.checksums) put_u64le(r.hash, out);
  };
  encode_varint(idx.model_blob.size(), out);
  out += idx.model_blob;
  encode_varint(idx.ncols(), out);
  for (size_t c = 0; c < idx.ncols(); ++c) {
    if (!idx.names_implied) {
      encode_varint(idx.names[c].size(), out);
      out += idx.names[c];
    }
    out.push_back(static_cast<char>(idx.types[c]));
  }
  encode_varint(idx.nrows, out);
  encode_varint(idx.nstruct, out);
  encode_varint(idx.row_group, out);
  encode_varint(idx.groups.size(), out);
  for (const auto& g : idx.groups) {
    encode_varint(g.nrows, out);
    encode_varint(g.nexc, out);
    put_ref(g.layout);
    put_ref(g.exc);
    for (size_t c = 0; c < idx.ncols(); ++c) {
      const auto& cb = g.cols[c];
      put_ref(cb.data);
      if (has_bloom(idx, c)) put_ref(cb.bloom);
      if (idx.types[c] == T_STR) {
        // An untyped index has no zone byte at all for text columns, not even a 0.
        if (!idx.typed) continue;
        // 2 marks a zone whose smax is a cut-off prefix of the real maximum. zone_rules_out then
        // keeps groups for texts that begin with smax, since such a text may still be below the
        // true end.
        out.push_back(!cb.has_zone ? 0 : cb.smax_cut ? 2 : 1);
        if (!cb.has_zone) continue;
        encode_varint(cb.smin.size(), out);
        out += cb.smin;
        encode_varint(cb.smax.size(), out);
        out += cb.smax;
        continue;
      }
      out.push_back(cb.has_zone ? 1 : 0);
      if (!cb.has_zone) continue;
      if (idx.types[c] == T_INT) {
        encode_signed_varint(cb.imin, out);
        encode_signed_varint(cb.imax, out);
      } else if (idx.compact) {
        put_zone_double(cb.dmin, out);
        put_zone_double(cb.dmax, out);
      } else {
        put_double(cb.dmin, out);
        put_double(cb.dmax, out);
      }
    }
  }
  // The index ends with its own checksum, so a damaged zone map, row count
  // or block length is caught before any of it is used.
  if (idx.checksums) put_u64le(block_hash(out), out);
  return out;
}

// Counts and lengths are checked against the bytes that remain before they size anything. Bad
// input ends in corrupt(), so a returned index has passed the checks below.
TableIndex read_index(BytesView meta, uint64_t blocks_len) {
  TableIndex idx;
  size_t pos = 0;
  if (rd_bytes(meta, pos, 4) != BytesView(kMetaMagic, 4)) corrupt("bad index magic");
  uint8_t kind = rd_byte(meta, pos);
  if (kind != 1 && kind != 2) corrupt("unknown table kind");
  idx.kind = static_cast<TableKind>(kind);
  uint8_t flags = rd_byte(meta, pos);
  // An unknown bit could change the layout of what follows, so it is refused rather than ignored.
  if (flags > 31) corrupt("unknown index flags");
  idx.bloom = flags & 1;
  idx.checksums = flags & 2;
  idx.typed = flags & 4;
  idx.compact = flags & 8;
  idx.names_implied = flags & 16;
  if (idx.checksums) {
    if (meta.size() < pos + 8) corrupt("index cut off");
    // A separate position for the last eight bytes; pos has to stay just after the flags.
    size_t tail = meta.size() - 8;
    if (get_u64le(meta, tail) != block_hash(meta.substr(0, meta.size() - 8)))
      corrupt("index checksum mismatch (the container is damaged)");
    // With the checksum cut off, the bounds checks and the final end test below see the index
    // fields alone.
    meta = meta.substr(0, meta.size() - 8);
  }
  idx.model_blob = Bytes(rd_bytes(meta, pos, rd_varint(meta, pos)));
  uint64_t ncols = rd_varint(meta, pos);
  // A column takes at least a name length and a type byte, or just the type when names are
  // implied. With 10 bytes left and stored names, 5 columns is the most. Dividing avoids the
  // overflow that multiplying a huge count could cause.
  if (ncols > (meta.size() - pos) / (idx.names_implied ? 1 : 2)) corrupt("column count past the end of the index");
  for (uint64_t c = 0; c < ncols; ++c) {
    if (!idx.names_implied) idx.names.emplace_back(rd_bytes(meta, pos, rd_varint(meta, pos)));
    uint8_t t = rd_byte(meta, pos);
    if (t > 2) corrupt("unknown column type");
    idx.types.push_back(t);
  }
  idx.nrows = rd_varint(meta, pos);
  idx.nstruct = rd_varint(meta, pos);
  idx.row_group = rd_varint(meta, pos);
  if (idx.row_group == 0 || idx.row_group > uint64_t(MAX_ROW_GROUP)) corrupt("bad row-group size");
  uint64_t ngroups = rd_varint(meta, pos);
  // A group takes four varints and one per column at least, and each of its
  // column blocks one byte of the block area at least.
  if (ngroups > (meta.size() - pos) / (4 + ncols)) corrupt("row-group count past the end of the index");
  if (ncols && ngroups > blocks_len / ncols) corrupt("block area size differs from the index");
  uint64_t off = 0, rows = 0, exc = 0;
  // Gives a block the next free offset. The length was already read as the argument, so the hash
  // read here follows it, as put_ref wrote them. Accepted lengths keep off within both limits, so
  // the subtractions cannot wrap: with blocks_len 100 and off 90, a length of 20 is refused
  // because 10 bytes remain.
  auto take = [&](BlockRef& r, uint64_t len) {
    if (len > (uint64_t(1) << 60) - off) corrupt("block offsets overflow");
    if (len > blocks_len - off) corrupt("block area size differs from the index");
    r.off = off;
    r.len = len;
    off += len;
    if (idx.checksums) r.hash = idx.compact ? get_u32le(meta, pos) : get_u64le(meta, pos);
  };
  for (uint64_t gi = 0; gi < ngroups; ++gi) {
    GroupInfo g;
    g.first_row = rows;
    g.nrows = rd_varint(meta, pos);
    g.nexc = rd_varint(meta, pos);
    // nexc may not exceed nrows because scan_group subtracts the two to count fitting rows, and
    // that would wrap.
    if (g.nrows == 0 || g.nrows > idx.row_group || g.nexc > g.nrows) corrupt("bad row-group row counts");
    take(g.layout, rd_varint(meta, pos));
    take(g.exc, rd_varint(meta, pos));
    if ((g.nexc == 0) != (g.exc.len == 0)) corrupt("verbatim rows without their block");
    g.cols.resize(ncols);
    for (uint64_t c = 0; c < ncols; ++c) {
      auto& cb = g.cols[c];
      take(cb.data, rd_varint(meta, pos));
      if (has_bloom(idx, c)) take(cb.bloom, rd_varint(meta, pos));
      if (idx.types[c] == T_STR) {
        if (!idx.typed) continue;
        uint8_t hz = rd_byte(meta, pos);
        if (hz > 2) corrupt("bad zone flag");
        cb.has_zone = hz != 0;
        cb.smax_cut = hz == 2;
        if (!hz) continue;
        cb.smin = std::string(rd_bytes(meta, pos, rd_varint(meta, pos)));
        cb.smax = std::string(rd_bytes(meta, pos, rd_varint(meta, pos)));
        continue;
      }
      uint8_t hz = rd_byte(meta, pos);
      if (hz > 1) corrupt("bad zone flag");
      cb.has_zone = hz;
      if (!hz) continue;
      if (idx.types[c] == T_INT) {
        try {
          auto [a, p1] = decode_signed_varint(meta, pos);
          auto [b, p2] = decode_signed_varint(meta, p1);
          pos = p2;
          cb.imin = a;
          cb.imax = b;
        } catch (const Failure& e) {
          corrupt(std::string("bad zone value (") + e.kind() + ")");
        }
        // zmin and zmax are not stored; they are filled from the typed ends for numeric columns,
        // while text columns leave them untouched.
        cb.zmin = static_cast<long double>(cb.imin);
        cb.zmax = static_cast<long double>(cb.imax);
      } else {
        cb.dmin = idx.compact ? get_zone_double(meta, pos) : get_double(meta, pos);
        cb.dmax = idx.compact ? get_zone_double(meta, pos) : get_double(meta, pos);
        cb.zmin = cb.dmin;
        cb.zmax = cb.dmax;
      }
    }
    // The running total becomes the next group's first_row: groups of 1000, 1000 and 500 rows
    // start at 0, 1000 and 2000.
    rows += g.nrows;
    exc += g.nexc;
    idx.groups.push_back(std::move(g));
  }
  if (pos != meta.size()) corrupt("bytes after the index");
  // nstruct counts the rows that are not kept verbatim, so it must equal the total less the
  // verbatim ones.
  if (rows != idx.nrows || idx.nstruct != rows - exc) corrupt("row counts disagree");
  if (idx.names_implied) {
    // Known once the model is read (placeholder names stand in meanwhile).
    ModelPtr m = read_model(idx.kind, idx.model_blob, std::vector<std::string>(idx.types.size()));
    std::optional<std::vector<std::string>> names = m->implied_names();
    if (!names || names->size() != idx.types.size()) corrupt("column names do not follow from the row model");
    idx.names = std::move(*names);
  }
  // Keeps the sum of the block lengths, which may be smaller than the argument but not larger.
  idx.blocks_len = off;
  return idx;
}

}  // namespace qz7::qtable
