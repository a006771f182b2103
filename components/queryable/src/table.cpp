#include "table.hpp"

#include <functional>

#include <lzma.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>

#include "qz7/compression.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/varint.hpp"

namespace qz7::qtable {

namespace {
const char kMetaMagic[4] = {'Q', 'T', 'B', '1'};
constexpr uint64_t MAX_DECODED = uint64_t(1) << 34;
constexpr size_t FILE_CHUNK = size_t(1) << 20;

[[noreturn]] void corrupt(const std::string& what) { throw QZ7Error("corrupt queryable container: " + what); }

const char* term_text(uint8_t t) { return t == TERM_LF ? "\n" : t == TERM_CRLF ? "\r\n" : ""; }
}  // namespace

const char* type_name(int t) { return t == T_INT ? "int" : t == T_DEC ? "dec" : "str"; }

uint64_t rd_varint(BytesView buf, size_t& pos) {
  try {
    auto [v, next] = decode_varint(buf, pos);
    pos = next;
    return v;
  } catch (const Failure& e) {
    corrupt(std::string("bad varint (") + e.kind() + ")");
  }
}

BytesView rd_bytes(BytesView buf, size_t& pos, uint64_t n) {
  if (pos > buf.size() || n > buf.size() - pos) corrupt("length past the end of its buffer");
  BytesView out = buf.substr(pos, n);
  pos += n;
  return out;
}

static uint8_t rd_byte(BytesView buf, size_t& pos) {
  if (pos >= buf.size()) corrupt("cut off");
  return static_cast<uint8_t>(buf[pos++]);
}

// ---- records ---------------------------------------------------------------

RecordSplitter::RecordSplitter(bool crlf, bool quotes, std::string delimiter)
    : crlf_(crlf), quotes_(quotes), delim_(std::move(delimiter)) {
  if (delim_.empty()) delim_ = ",";
}

bool RecordSplitter::emit(const RecordSink& sink, uint8_t term) {
  Record r;
  if (term == TERM_LF && crlf_ && !buf_.empty() && buf_.back() == '\r') {
    buf_.pop_back();
    term = TERM_CRLF;
  }
  r.text = std::move(buf_);
  r.term = term;
  buf_.clear();
  state_ = 0;
  return sink(std::move(r));
}

bool RecordSplitter::feed(std::string_view chunk, const RecordSink& sink) {
  if (!quotes_) {
    size_t pos = 0;
    while (pos < chunk.size()) {
      size_t nl = chunk.find('\n', pos);
      if (nl == std::string_view::npos) {
        buf_.append(chunk.substr(pos));
        break;
      }
      buf_.append(chunk.substr(pos, nl - pos));
      if (!emit(sink, TERM_LF)) return false;
      pos = nl + 1;
    }
    return true;
  }
  // RFC 4180 states: 0 field start, 1 plain field, 2 inside quotes,
  // 3 a quote seen inside quotes (closing, or the first of a pair).
  const bool one = delim_.size() == 1;
  const char d0 = delim_[0];
  auto at_delim = [&](char c) {
    if (one) return c == d0;
    return buf_.size() >= delim_.size() && buf_.compare(buf_.size() - delim_.size(), delim_.size(), delim_) == 0;
  };
  for (char c : chunk) {
    if (c == '\n' && state_ != 2) {
      if (!emit(sink, TERM_LF)) return false;
      continue;
    }
    buf_.push_back(c);
    switch (state_) {
      case 0: state_ = c == '"' ? 2 : at_delim(c) ? 0 : 1; break;
      case 1: if (at_delim(c)) state_ = 0; break;
      case 2: if (c == '"') state_ = 3; break;
      default: state_ = c == '"' ? 2 : at_delim(c) ? 0 : 1; break;
    }
  }
  return true;
}

bool RecordSplitter::finish(const RecordSink& sink) {
  if (buf_.empty()) return true;
  return emit(sink, TERM_NONE);
}

void MemoryRecords::walk(const RecordSink& sink) {
  RecordSplitter sp(crlf_, quotes_, delim_);
  if (sp.feed(data_, sink)) sp.finish(sink);
}

void FileRecords::walk(const RecordSink& sink) {
  InputFile f(path_);
  RecordSplitter sp(crlf_, quotes_, delim_);
  Bytes chunk;
  while (f.read_chunk(chunk, FILE_CHUNK))
    if (!sp.feed(chunk, sink)) return;
  sp.finish(sink);
}

ModelPtr read_model(TableKind kind, BytesView blob, const std::vector<std::string>& names) {
  return kind == TableKind::Csv ? read_csv_model(blob) : read_json_model(blob, names);
}

// ---- values ----------------------------------------------------------------------

static bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool canon_int(std::string_view s, int64_t& v) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  std::string_view d = s.substr(i);
  if (!all_digits(d)) return false;
  if (d[0] == '0' && (d.size() > 1 || i == 1)) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool canon_dec(std::string_view s, int64_t& mant, uint32_t& scale) {
  bool neg = !s.empty() && s[0] == '-';
  std::string_view body = s.substr(neg ? 1 : 0);
  size_t dot = body.find('.');
  std::string_view ip = body.substr(0, dot);
  if (!all_digits(ip) || (ip.size() > 1 && ip[0] == '0')) return false;
  std::string digits(ip);
  scale = 0;
  if (dot != std::string_view::npos) {
    std::string_view fp = body.substr(dot + 1);
    if (!all_digits(fp) || fp.size() > 18) return false;
    digits += fp;
    scale = static_cast<uint32_t>(fp.size());
  }
  uint64_t u = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
  if (r.ec != std::errc() || u > uint64_t(INT64_MAX)) return false;
  if (neg && u == 0) return false;
  mant = neg ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
  return true;
}

std::string format_dec(int64_t mant, uint32_t scale) {
  if (scale == 0) return std::to_string(mant);
  bool neg = mant < 0;
  uint64_t u = neg ? uint64_t(0) - uint64_t(mant) : uint64_t(mant);
  std::string d = std::to_string(u);
  if (d.size() <= scale) d.insert(0, scale + 1 - d.size(), '0');
  d.insert(d.size() - scale, 1, '.');
  return neg ? "-" + d : d;
}

static double text_double(std::string_view s) {
  double d = 0;
  std::from_chars(s.data(), s.data() + s.size(), d);
  return d;
}

bool cell_number(int type, std::string_view text, long double& v) {
  if (type == T_INT) {
    int64_t i;
    if (!canon_int(text, i)) return false;
    v = static_cast<long double>(i);
    return true;
  }
  if (type == T_DEC) {
    int64_t m;
    uint32_t s;
    if (!canon_dec(text, m, s)) return false;
    v = static_cast<long double>(text_double(text));
    return true;
  }
  return false;
}

// ---- blocks -----------------------------------------------------------------------

enum : uint8_t { M_STORED = 0, M_LZMA2 = 1, M_ZSTD = 2 };

static std::optional<Bytes> lzma2_small(BytesView raw) {
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, 9)) return std::nullopt;
  // A dictionary no larger than the block keeps the encoder's set-up cheap;
  // the decoder's larger dictionary reads it all the same.
  uint32_t dict = 4096;
  while (dict < raw.size() && dict < (uint32_t(1) << 26)) dict <<= 1;
  opt.dict_size = dict;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  size_t cap = raw.size() + raw.size() / 16 + 1024;
  Bytes out(cap, '\0');
  size_t pos = 0;
  if (lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(raw.data()), raw.size(),
                             reinterpret_cast<uint8_t*>(out.data()), &pos, cap) != LZMA_OK)
    return std::nullopt;
  out.resize(pos);
  return out;
}

// Decodes a raw LZMA2 stream of exactly raw_len bytes. No match reaches
// further back than the output, so a dictionary of the output's size (at
// most the encoder's 64 MiB) is enough; the output grows as data arrives.
static Bytes lzma2_sized_decode(BytesView payload, uint64_t raw_len) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 6);
  uint32_t dict = 4096;
  while (dict < raw_len && dict < (uint32_t(1) << 26)) dict <<= 1;
  opt.dict_size = dict;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&s, filters) != LZMA_OK) corrupt("LZMA2 decoder set-up failed");
  struct End {
    lzma_stream& s;
    ~End() { lzma_end(&s); }
  } end{s};
  Bytes out(static_cast<size_t>(std::min<uint64_t>(raw_len + 1, 65536)), '\0');
  s.next_in = reinterpret_cast<const uint8_t*>(payload.data());
  s.avail_in = payload.size();
  s.next_out = reinterpret_cast<uint8_t*>(out.data());
  s.avail_out = out.size();
  while (true) {
    lzma_ret r = lzma_code(&s, LZMA_FINISH);
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK) corrupt("bad block (LZMAError)");
    if (s.avail_out == 0) {
      if (out.size() > raw_len) corrupt("block larger than its header says");
      size_t done = out.size();
      out.resize(static_cast<size_t>(std::min<uint64_t>(raw_len + 1, uint64_t(done) * 2)));
      s.next_out = reinterpret_cast<uint8_t*>(out.data()) + done;
      s.avail_out = out.size() - done;
    } else if (s.avail_in == 0) {
      corrupt("block cut off");
    }
  }
  out.resize(s.total_out);
  return out;
}

Bytes compress_block(BytesView raw, BlockBackend bb) {
  Bytes head;
  encode_varint(raw.size(), head);
  Bytes best(1, char(M_STORED));
  best += head;
  best += raw;
  if (raw.size() < 24) return best;
  std::optional<Bytes> payload;
  uint8_t method = M_LZMA2;
  if (bb == BlockBackend::Zstd) {
    payload = zstd_compress(raw, 19);
    method = M_ZSTD;
  } else {
    payload = lzma2_small(raw);
  }
  if (payload && 1 + head.size() + payload->size() < best.size()) {
    Bytes cand(1, char(method));
    cand += head;
    cand += *payload;
    return cand;
  }
  return best;
}

Bytes decompress_block(BytesView blk) {
  size_t pos = 0;
  uint8_t method = rd_byte(blk, pos);
  uint64_t raw_len = rd_varint(blk, pos);
  if (raw_len > MAX_BLOCK_RAW) corrupt("block larger than the block limit");
  BytesView payload = blk.substr(pos);
  Bytes out;
  try {
    switch (method) {
      case M_STORED: out = Bytes(payload); break;
      case M_LZMA2: out = lzma2_sized_decode(payload, raw_len); break;
      case M_ZSTD: out = zstd_decompress(payload, raw_len); break;
      default: corrupt("unknown block method");
    }
  } catch (const QZ7Error&) {
    throw;
  } catch (const Failure& e) {
    corrupt(std::string("bad block (") + e.kind() + ")");
  }
  if (out.size() != raw_len) corrupt("block size differs from its header");
  return out;
}

// ---- index ------------------------------------------------------------------------

static void put_u64le(uint64_t v, Bytes& out) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
static uint64_t get_u64le(BytesView b, size_t& pos) {
  BytesView s = rd_bytes(b, pos, 8);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[i]);
  return v;
}
static void put_double(double d, Bytes& out) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  put_u64le(u, out);
}
static double get_double(BytesView b, size_t& pos) {
  uint64_t u = get_u64le(b, pos);
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}

static bool has_bloom(const TableIndex& idx, size_t c) { return idx.bloom && idx.types[c] != T_DEC; }

Bytes write_index(const TableIndex& idx) {
  Bytes out(kMetaMagic, 4);
  out.push_back(static_cast<char>(idx.kind));
  out.push_back(static_cast<char>(idx.bloom ? 1 : 0));
  encode_varint(idx.model_blob.size(), out);
  out += idx.model_blob;
  encode_varint(idx.ncols(), out);
  for (size_t c = 0; c < idx.ncols(); ++c) {
    encode_varint(idx.names[c].size(), out);
    out += idx.names[c];
    out.push_back(static_cast<char>(idx.types[c]));
  }
  encode_varint(idx.nrows, out);
  encode_varint(idx.nstruct, out);
  encode_varint(idx.row_group, out);
  encode_varint(idx.groups.size(), out);
  for (const auto& g : idx.groups) {
    encode_varint(g.nrows, out);
    encode_varint(g.nexc, out);
    encode_varint(g.layout.len, out);
    encode_varint(g.exc.len, out);
    for (size_t c = 0; c < idx.ncols(); ++c) {
      const auto& cb = g.cols[c];
      encode_varint(cb.data.len, out);
      if (has_bloom(idx, c)) encode_varint(cb.bloom.len, out);
      if (idx.types[c] == T_STR) continue;
      out.push_back(cb.has_zone ? 1 : 0);
      if (!cb.has_zone) continue;
      if (idx.types[c] == T_INT) {
        encode_signed_varint(cb.imin, out);
        encode_signed_varint(cb.imax, out);
      } else {
        put_double(cb.dmin, out);
        put_double(cb.dmax, out);
      }
    }
  }
  return out;
}

TableIndex read_index(BytesView meta) {
  TableIndex idx;
  size_t pos = 0;
  if (rd_bytes(meta, pos, 4) != BytesView(kMetaMagic, 4)) corrupt("bad index magic");
  uint8_t kind = rd_byte(meta, pos);
  if (kind != 1 && kind != 2) corrupt("unknown table kind");
  idx.kind = static_cast<TableKind>(kind);
  uint8_t flags = rd_byte(meta, pos);
  if (flags > 1) corrupt("unknown index flags");
  idx.bloom = flags & 1;
  idx.model_blob = Bytes(rd_bytes(meta, pos, rd_varint(meta, pos)));
  uint64_t ncols = rd_varint(meta, pos);
  if (ncols > (meta.size() - pos) / 2) corrupt("column count past the end of the index");
  for (uint64_t c = 0; c < ncols; ++c) {
    idx.names.emplace_back(rd_bytes(meta, pos, rd_varint(meta, pos)));
    uint8_t t = rd_byte(meta, pos);
    if (t > 2) corrupt("unknown column type");
    idx.types.push_back(t);
  }
  idx.nrows = rd_varint(meta, pos);
  idx.nstruct = rd_varint(meta, pos);
  idx.row_group = rd_varint(meta, pos);
  if (idx.row_group == 0 || idx.row_group > uint64_t(MAX_ROW_GROUP)) corrupt("bad row-group size");
  uint64_t ngroups = rd_varint(meta, pos);
  if (ngroups > (meta.size() - pos) / 4) corrupt("row-group count past the end of the index");
  uint64_t off = 0, rows = 0, exc = 0;
  auto take = [&](BlockRef& r, uint64_t len) {
    if (len > (uint64_t(1) << 60) - off) corrupt("block offsets overflow");
    r.off = off;
    r.len = len;
    off += len;
  };
  for (uint64_t gi = 0; gi < ngroups; ++gi) {
    GroupInfo g;
    g.first_row = rows;
    g.nrows = rd_varint(meta, pos);
    g.nexc = rd_varint(meta, pos);
    if (g.nrows == 0 || g.nrows > idx.row_group || g.nexc > g.nrows) corrupt("bad row-group row counts");
    take(g.layout, rd_varint(meta, pos));
    take(g.exc, rd_varint(meta, pos));
    if ((g.nexc == 0) != (g.exc.len == 0)) corrupt("verbatim rows without their block");
    g.cols.resize(ncols);
    for (uint64_t c = 0; c < ncols; ++c) {
      auto& cb = g.cols[c];
      take(cb.data, rd_varint(meta, pos));
      if (has_bloom(idx, c)) take(cb.bloom, rd_varint(meta, pos));
      if (idx.types[c] == T_STR) continue;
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
        cb.zmin = static_cast<long double>(cb.imin);
        cb.zmax = static_cast<long double>(cb.imax);
      } else {
        cb.dmin = get_double(meta, pos);
        cb.dmax = get_double(meta, pos);
        cb.zmin = cb.dmin;
        cb.zmax = cb.dmax;
      }
    }
    rows += g.nrows;
    exc += g.nexc;
    idx.groups.push_back(std::move(g));
  }
  if (pos != meta.size()) corrupt("bytes after the index");
  if (rows != idx.nrows || idx.nstruct != rows - exc) corrupt("row counts disagree");
  idx.blocks_len = off;
  return idx;
}

// ---- encoder ----------------------------------------------------------------------

void ColumnTyper::add(std::string_view cell) {
  if (cell.empty()) return;
  any = true;
  int64_t v;
  uint32_t s;
  if (all_int && !canon_int(cell, v)) all_int = false;
  if (!all_int && all_dec && !canon_dec(cell, v, s)) all_dec = false;
}

int ColumnTyper::type() const {
  if (!any) return T_STR;
  if (all_int) return T_INT;
  if (all_dec) return T_DEC;
  return T_STR;
}

std::vector<ColumnTyper> type_pass(const RowModel& model, RecordInput& input, size_t skip,
                                   std::optional<std::vector<std::string>>* first_cells) {
  std::vector<ColumnTyper> t(model.ncols());
  std::vector<std::string> cells;
  std::vector<uint8_t> quoted;
  size_t i = 0;
  input.walk([&](Record&& r) {
    bool ok = model.fit(r.text, cells, quoted);
    if (i == 0 && first_cells && ok) *first_cells = cells;
    if (i >= skip && ok)
      for (size_t c = 0; c < t.size(); ++c) t[c].add(cells[c]);
    ++i;
    return true;
  });
  return t;
}

static uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}
static uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}
constexpr int kBloomHashes = 7;

static Bytes build_bloom(const std::vector<std::string>& keys) {
  uint64_t bits = std::max<uint64_t>(64, keys.size() * 10);
  bits = (bits + 7) / 8 * 8;
  Bytes out(1, char(kBloomHashes));
  Bytes arr(bits / 8, '\0');
  for (const auto& k : keys) {
    uint64_t h1 = fnv1a(k), h2 = mix64(h1) | 1;
    for (int i = 0; i < kBloomHashes; ++i) {
      uint64_t b = (h1 + uint64_t(i) * h2) % bits;
      arr[b / 8] = static_cast<char>(arr[b / 8] | (1 << (b % 8)));
    }
  }
  return out + arr;
}

static bool bloom_may_contain(BytesView bloom, std::string_view key) {
  if (bloom.size() < 2) return true;
  int k = static_cast<uint8_t>(bloom[0]);
  BytesView arr = bloom.substr(1);
  uint64_t bits = arr.size() * 8;
  uint64_t h1 = fnv1a(key), h2 = mix64(h1) | 1;
  for (int i = 0; i < k; ++i) {
    uint64_t b = (h1 + uint64_t(i) * h2) % bits;
    if (!(static_cast<uint8_t>(arr[b / 8]) & (1 << (b % 8)))) return false;
  }
  return true;
}

namespace {

struct GroupWriter {
  const RowModel& model;
  const std::vector<int>& types;
  const EncodeSettings& s;
  TableIndex& idx;
  Bytes& blocks;
  uint64_t off = 0;

  BlockRef put(const Bytes& raw, bool compress = true) {
    BlockRef r{off, 0};
    if (raw.empty()) return r;
    Bytes b = compress ? compress_block(raw, s.backend) : raw;
    r.len = b.size();
    blocks += b;
    off += b.size();
    return r;
  }

  static void put_presence(const std::vector<uint8_t>& present, size_t npresent, Bytes& raw) {
    size_t n = present.size();
    if (npresent == n) {
      raw.push_back(0);
    } else if (npresent == 0) {
      raw.push_back(2);
    } else {
      raw.push_back(1);
      Bytes bm((n + 7) / 8, '\0');
      for (size_t i = 0; i < n; ++i)
        if (present[i]) bm[i / 8] = static_cast<char>(bm[i / 8] | (1 << (i % 8)));
      raw += bm;
    }
  }

  void flush(std::vector<Record>& recs) {
    const size_t ncols = model.ncols();
    GroupInfo g;
    g.first_row = idx.nrows;
    g.nrows = recs.size();
    std::vector<std::vector<std::string>> cols(ncols);
    std::vector<uint8_t> qbits;
    bool any_quote = false;
    std::vector<std::pair<uint64_t, const std::string*>> excs;
    std::vector<std::string> cells;
    std::vector<uint8_t> quoted;
    for (size_t r = 0; r < recs.size(); ++r) {
      if (model.fit(recs[r].text, cells, quoted)) {
        for (size_t c = 0; c < ncols; ++c) cols[c].push_back(std::move(cells[c]));
        if (model.uses_quote_flags())
          for (uint8_t q : quoted) {
            qbits.push_back(q);
            any_quote |= q != 0;
          }
      } else {
        excs.emplace_back(r, &recs[r].text);
      }
    }
    g.nexc = excs.size();

    // Layout: terminators other than the usual one, and quote flags.
    uint64_t counts[3] = {0, 0, 0};
    for (const auto& r : recs) counts[r.term]++;
    uint8_t dflt = counts[TERM_CRLF] > counts[TERM_LF] ? TERM_CRLF : TERM_LF;
    if (dflt != TERM_LF || counts[TERM_LF] != recs.size() || any_quote) {
      Bytes lay(1, char(dflt));
      uint64_t nother = recs.size() - counts[dflt];
      encode_varint(nother, lay);
      uint64_t prev = 0;
      for (size_t r = 0; r < recs.size(); ++r)
        if (recs[r].term != dflt) {
          encode_varint(r - prev, lay);
          lay.push_back(static_cast<char>(recs[r].term));
          prev = r;
        }
      lay.push_back(any_quote ? 1 : 0);
      if (any_quote) {
        size_t per = (ncols + 7) / 8;
        size_t nfit = ncols ? qbits.size() / ncols : 0;
        Bytes bm(nfit * per, '\0');
        for (size_t i = 0; i < nfit; ++i)
          for (size_t c = 0; c < ncols; ++c)
            if (qbits[i * ncols + c]) bm[i * per + c / 8] = static_cast<char>(bm[i * per + c / 8] | (1 << (c % 8)));
        lay += bm;
      }
      g.layout = put(lay);
    } else {
      g.layout = BlockRef{off, 0};
    }

    std::vector<std::vector<Cell>> views;
    if (!excs.empty()) {
      Bytes ex;
      encode_varint(excs.size(), ex);
      uint64_t prev = 0;
      bool first = true;
      for (const auto& [r, text] : excs) {
        encode_varint(first ? r : r - prev - 1, ex);
        first = false;
        prev = r;
        encode_varint(text->size(), ex);
        ex += *text;
        views.push_back(model.view(*text));
      }
      g.exc = put(ex);
    } else {
      g.exc = BlockRef{off, 0};
    }

    g.cols.resize(ncols);
    for (size_t c = 0; c < ncols; ++c) {
      auto& cb = g.cols[c];
      const auto& vals = cols[c];
      const int t = types[c];
      Bytes raw;
      encode_varint(vals.size(), raw);
      std::vector<std::string> keys;
      bool zone = false;
      long double zmin = 0, zmax = 0;
      auto widen = [&](long double v, int64_t iv, double dv) {
        if (!zone || v < zmin) {
          zmin = v;
          cb.imin = iv;
          cb.dmin = dv;
        }
        if (!zone || v > zmax) {
          zmax = v;
          cb.imax = iv;
          cb.dmax = dv;
        }
        zone = true;
      };
      if (t == T_STR) {
        for (const auto& v : vals) encode_varint(v.size(), raw);
        for (const auto& v : vals) raw += v;
        if (s.bloom)
          for (const auto& v : vals) keys.push_back(model.display(c, v));
      } else {
        std::vector<uint8_t> present(vals.size());
        size_t np = 0;
        for (size_t i = 0; i < vals.size(); ++i) np += (present[i] = !vals[i].empty());
        put_presence(present, np, raw);
        std::vector<int64_t> mant;
        std::vector<uint32_t> scales;
        for (const auto& v : vals) {
          if (v.empty()) continue;
          int64_t m = 0;
          uint32_t sc = 0;
          if (t == T_INT) {
            canon_int(v, m);
            widen(static_cast<long double>(m), m, 0);
            if (s.bloom) keys.push_back(v);
          } else {
            canon_dec(v, m, sc);
            double d = text_double(v);
            widen(static_cast<long double>(d), 0, d);
            scales.push_back(sc);
          }
          mant.push_back(m);
        }
        for (uint32_t sc : scales) encode_varint(sc, raw);
        uint64_t prev = 0;
        for (int64_t m : mant) {
          encode_varint(zigzag(static_cast<int64_t>(uint64_t(m) - prev)), raw);
          prev = uint64_t(m);
        }
      }
      // Verbatim rows count in the zone maps and filters like any other row.
      for (const auto& v : views) {
        const Cell& cell = v[c];
        if (!cell) continue;
        if (t == T_STR) {
          if (s.bloom) keys.push_back(*cell);
          continue;
        }
        long double num;
        if (!cell_number(t, *cell, num)) continue;
        if (t == T_INT) {
          int64_t iv;
          canon_int(*cell, iv);
          widen(num, iv, 0);
          if (s.bloom) keys.push_back(*cell);
        } else {
          widen(num, 0, static_cast<double>(num));
        }
      }
      cb.has_zone = zone && t != T_STR;
      cb.zmin = zmin;
      cb.zmax = zmax;
      cb.data = put(raw);
      if (has_bloom(idx, c)) cb.bloom = put(build_bloom(keys), false);
    }
    idx.nrows += g.nrows;
    idx.nstruct += g.nrows - g.nexc;
    idx.groups.push_back(std::move(g));
    recs.clear();
  }
};

}  // namespace

TableOutput write_pass(const RowModel& model, TableKind kind, const std::vector<std::string>& names,
                       const std::vector<int>& types, RecordInput& input, size_t skip, const EncodeSettings& s) {
  TableIndex idx;
  idx.kind = kind;
  idx.bloom = s.bloom;
  idx.model_blob = model.serialize();
  idx.names = names;
  idx.types = types;
  uint64_t rg = s.row_group <= 0 ? uint64_t(DEFAULT_ROW_GROUP) : uint64_t(s.row_group);
  idx.row_group = std::min(rg, uint64_t(MAX_ROW_GROUP));
  TableOutput out;
  GroupWriter w{model, types, s, idx, out.blocks};
  std::vector<Record> recs;
  size_t i = 0;
  input.walk([&](Record&& r) {
    if (i++ < skip) return true;
    recs.push_back(std::move(r));
    if (recs.size() >= idx.row_group) w.flush(recs);
    return true;
  });
  if (!recs.empty()) w.flush(recs);
  out.meta = write_index(idx);
  out.rows = idx.nrows;
  out.structured = idx.nstruct;
  out.groups = idx.groups.size();
  return out;
}

// ---- engine -----------------------------------------------------------------------

namespace {

struct ColumnData {
  int type = T_STR;
  Bytes raw;
  std::vector<uint8_t> present;
  std::vector<int64_t> ival;    // per cell (0 when absent)
  std::vector<uint32_t> scale;  // decimal cells
  std::vector<std::pair<size_t, size_t>> span;  // text cells

  std::string stored(size_t i) const {
    if (type == T_STR) return raw.substr(span[i].first, span[i].second);
    if (!present[i]) return {};
    return type == T_INT ? std::to_string(ival[i]) : format_dec(ival[i], scale[i]);
  }
  std::string_view text_view(size_t i) const { return BytesView(raw).substr(span[i].first, span[i].second); }
};

ColumnData parse_column(int type, BytesView blk_raw, uint64_t nfit) {
  ColumnData d;
  d.type = type;
  d.raw = Bytes(blk_raw);
  BytesView b(d.raw);
  size_t pos = 0;
  uint64_t n = rd_varint(b, pos);
  if (n != nfit) corrupt("column block holds a different number of rows");
  if (type == T_STR) {
    if (n > b.size() - pos) corrupt("text column lengths past the end");
    std::vector<uint64_t> lens(n);
    uint64_t total = 0;
    for (auto& l : lens) {
      l = rd_varint(b, pos);
      if (l > b.size()) corrupt("text value past the end");
      total += l;
    }
    if (total != b.size() - pos) corrupt("text column size differs");
    d.span.resize(n);
    for (uint64_t i = 0; i < n; ++i) {
      d.span[i] = {pos, lens[i]};
      pos += lens[i];
    }
    return d;
  }
  uint8_t mode = rd_byte(b, pos);
  d.present.assign(n, 1);
  if (mode == 2) {
    std::fill(d.present.begin(), d.present.end(), 0);
  } else if (mode == 1) {
    BytesView bm = rd_bytes(b, pos, (n + 7) / 8);
    for (uint64_t i = 0; i < n; ++i) d.present[i] = (static_cast<uint8_t>(bm[i / 8]) >> (i % 8)) & 1;
  } else if (mode != 0) {
    corrupt("bad presence mode");
  }
  uint64_t np = 0;
  for (auto p : d.present) np += p;
  d.ival.assign(n, 0);
  if (type == T_DEC) {
    d.scale.assign(n, 0);
    for (uint64_t i = 0; i < n; ++i)
      if (d.present[i]) {
        uint64_t sc = rd_varint(b, pos);
        if (sc > 18) corrupt("bad decimal scale");
        d.scale[i] = static_cast<uint32_t>(sc);
      }
  }
  uint64_t prev = 0;
  for (uint64_t i = 0; i < n; ++i)
    if (d.present[i]) {
      prev += uint64_t(unzigzag(rd_varint(b, pos)));
      d.ival[i] = static_cast<int64_t>(prev);
    }
  (void)np;
  if (pos != b.size()) corrupt("bytes after column values");
  return d;
}

struct ExcRows {
  std::vector<uint64_t> rows;
  std::vector<Bytes> texts;
};

ExcRows parse_exceptions(BytesView raw, uint64_t nexc, uint64_t nrows) {
  ExcRows e;
  size_t pos = 0;
  uint64_t n = rd_varint(raw, pos);
  if (n != nexc) corrupt("verbatim row count differs");
  uint64_t r = 0;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t d = rd_varint(raw, pos);
    if (d >= nrows) corrupt("verbatim row out of range");
    r = i == 0 ? d : r + 1 + d;
    if (r >= nrows) corrupt("verbatim row out of range");
    e.rows.push_back(r);
    e.texts.emplace_back(rd_bytes(raw, pos, rd_varint(raw, pos)));
  }
  if (pos != raw.size()) corrupt("bytes after verbatim rows");
  return e;
}

// How one predicate tests a value.
struct Compiled {
  size_t col = 0;
  int type = T_STR;
  bool eq = false;
  // numeric
  bool has_lo = false, has_hi = false;
  long double lo = 0, hi = 0;
  bool eq_num = false;
  long double veq = 0;
  // text
  std::string slo, shi, seq;
};

std::string json_text(const Json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (j.is_number_integer() || j.is_number_unsigned()) return j.dump();
  if (j.is_number_float()) return repr_double(j.get<double>());
  if (j.is_boolean()) return j.get<bool>() ? "true" : "false";
  if (j.is_null()) return "";
  return j.dump();
}

bool is_open(const Json& j) { return j.is_null() || (j.is_string() && j.get_ref<const std::string&>().empty()); }

// A JSON value as a number; false when it is not one.
bool json_number(const Json& j, long double& v) {
  if (j.is_number_integer()) {
    v = static_cast<long double>(j.get<int64_t>());
    return true;
  }
  if (j.is_number_unsigned()) {
    v = static_cast<long double>(j.get<uint64_t>());
    return true;
  }
  if (j.is_number_float()) {
    v = j.get<double>();
    return true;
  }
  if (j.is_boolean()) {
    v = j.get<bool>() ? 1 : 0;
    return true;
  }
  if (!j.is_string()) return false;
  std::string s = strip(j.get<std::string>());
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (*b == '+') ++b;
  int64_t i;
  auto r = std::from_chars(b, e, i);
  if (r.ec == std::errc() && r.ptr == e) {
    v = static_cast<long double>(i);
    return true;
  }
  double d;
  auto r2 = std::from_chars(b, e, d);
  if (r2.ec == std::errc() && r2.ptr == e) {
    v = d;
    return true;
  }
  return false;
}

bool match_cell(const Compiled& p, const std::string& text, bool numeric_ok, long double num) {
  if (p.type == T_STR) {
    if (p.eq) return text == p.seq;
    if (p.has_lo && text < p.slo) return false;
    if (p.has_hi && text > p.shi) return false;
    return true;
  }
  if (p.eq) {
    if (p.eq_num) return numeric_ok && num == p.veq;
    return text == p.seq;
  }
  if (!numeric_ok) return false;
  if (p.has_lo && !(num >= p.lo)) return false;
  if (p.has_hi && !(num <= p.hi)) return false;
  return true;
}

}  // namespace

TableEngine::TableEngine(TableIndex idx, ByteSourcePtr source, uint64_t base)
    : idx_(std::move(idx)), src_(std::move(source)), base_(base) {
  model_ = read_model(idx_.kind, idx_.model_blob, idx_.names);
  if (model_->ncols() != idx_.ncols()) corrupt("column count differs from the row model");
  names_known_ = model_->has_names();
  if (base_ > src_->size() || idx_.blocks_len != src_->size() - base_) corrupt("block area size differs from the index");
}

void TableEngine::set_names(std::vector<std::string> names, bool header_is_data) {
  if (names.size() != idx_.ncols()) return;
  if (header_is_data) {
    auto h = model_->header_record();
    if (!h) return;
    header_row_ = model_->view(*h);
  }
  idx_.names = std::move(names);
  names_known_ = true;
}

size_t TableEngine::resolve(const ColumnKey& key) const {
  const int64_t n = static_cast<int64_t>(idx_.ncols());
  auto by_index = [&](int64_t i) -> size_t {
    int64_t j = i < 0 ? i + n : i;
    if (j < 0 || j >= n) throw KeyError("no such column: " + std::to_string(i));
    return static_cast<size_t>(j);
  };
  if (auto* i = std::get_if<int64_t>(&key)) return by_index(*i);
  const std::string& s = std::get<std::string>(key);
  if (names_known_)
    for (size_t c = 0; c < idx_.names.size(); ++c)
      if (idx_.names[c] == s) return c;
  std::string_view d(s);
  if (!d.empty() && d[0] == '-') d.remove_prefix(1);
  if (all_digits(d) && d.size() <= 18) return by_index(std::stoll(s));
  throw KeyError("no such column: '" + s + "'");
}

Bytes TableEngine::fetch(const BlockRef& ref, ScanCounters* counters) const {
  if (ref.len == 0) return {};
  Bytes b = src_->read(base_ + ref.off, ref.len);
  if (counters) {
    counters->block_bytes_read += ref.len;
    counters->requests += 1;
  }
  return b;
}

std::vector<Row> TableEngine::scan(const PredicateMap& where, const std::optional<Projection>& select,
                                   std::optional<int64_t> limit, ScanCounters& k,
                                   std::optional<std::pair<uint64_t, uint64_t>> only_groups) const {
  std::vector<Compiled> preds;
  for (const auto& [key, pr] : where) {
    Compiled c;
    c.col = resolve(key);
    c.type = idx_.types[c.col];
    const std::string& cname = idx_.names[c.col];
    if (pr.kind == Predicate::Kind::Equal) {
      c.eq = true;
      c.seq = json_text(pr.value);
      if (c.type != T_STR) c.eq_num = json_number(pr.value, c.veq);
    } else {
      auto bound = [&](const Json& j, bool& has, long double& num, std::string& txt) {
        if (is_open(j)) return;
        has = true;
        txt = json_text(j);
        if (c.type != T_STR && !json_number(j, num))
          throw ValueError("range bound " + j.dump() + " for column '" + utf8_replace_invalid(cname) +
                           "' is not a number");
      };
      bound(pr.lo, c.has_lo, c.lo, c.slo);
      bound(pr.hi, c.has_hi, c.hi, c.shi);
    }
    preds.push_back(std::move(c));
  }
  std::vector<size_t> proj;
  if (select)
    for (const auto& key : *select) proj.push_back(resolve(key));
  else
    for (size_t c = 0; c < idx_.ncols(); ++c) proj.push_back(c);

  k.total_groups = idx_.groups.size();
  k.total_block_bytes = idx_.blocks_len;
  std::vector<Row> out;
  const bool unlimited = !limit || *limit < 0;
  if (header_row_ && (!only_groups || only_groups->first == 0)) {
    bool ok = true;
    for (const auto& p : preds) {
      const Cell& cell = (*header_row_)[p.col];
      long double num = 0;
      ok = ok && cell && match_cell(p, *cell, cell_number(p.type, *cell, num), num);
    }
    if (ok) {
      k.matched++;
      if (unlimited || *limit > 0) {
        Row row;
        for (size_t c : proj) row.push_back((*header_row_)[c]);
        out.push_back(std::move(row));
      }
    }
  }
  for (size_t gi = 0; gi < idx_.groups.size(); ++gi) {
    const auto& g = idx_.groups[gi];
    if (only_groups && (gi < only_groups->first || gi > only_groups->second)) continue;
    if (!unlimited && out.size() >= static_cast<uint64_t>(*limit)) break;
    bool skip = false;
    for (const auto& p : preds) {
      if (p.type == T_STR) continue;
      const auto& cb = g.cols[p.col];
      if (p.eq && !p.eq_num) continue;
      if (!cb.has_zone) { skip = true; break; }
      if (p.eq) {
        if (p.veq < cb.zmin || p.veq > cb.zmax) { skip = true; break; }
        continue;
      }
      if ((p.has_lo && cb.zmax < p.lo) || (p.has_hi && cb.zmin > p.hi) ||
          (p.has_lo && p.has_hi && p.lo > p.hi)) { skip = true; break; }
    }
    if (!skip)
      for (const auto& p : preds) {
        if (!p.eq || g.cols[p.col].bloom.len == 0) continue;
        std::string key;
        if (p.type == T_STR) {
          key = p.seq;
        } else if (p.type == T_INT && p.eq_num) {
          long double r = p.veq;
          if (r != static_cast<long double>(static_cast<int64_t>(r)) || r < -9.3e18L || r > 9.3e18L) { skip = true; break; }
          key = std::to_string(static_cast<int64_t>(r));
        } else {
          continue;
        }
        Bytes bloom = fetch(g.cols[p.col].bloom, &k);
        if (!bloom_may_contain(bloom, key)) { skip = true; break; }
      }
    if (skip) continue;
    k.groups_scanned++;

    const uint64_t nfit = g.nrows - g.nexc;
    ExcRows exc;
    if (g.nexc) exc = parse_exceptions(decompress_block(fetch(g.exc, &k)), g.nexc, g.nrows);
    std::vector<int64_t> where_fit(g.nrows, -1);
    std::vector<int64_t> where_exc(g.nrows, -1);
    {
      size_t e = 0;
      int64_t f = 0;
      for (uint64_t r = 0; r < g.nrows; ++r) {
        if (e < exc.rows.size() && exc.rows[e] == r) where_exc[r] = static_cast<int64_t>(e++);
        else where_fit[r] = f++;
      }
    }
    std::vector<std::vector<Cell>> views(exc.texts.size());
    for (size_t e = 0; e < exc.texts.size(); ++e) views[e] = model_->view(exc.texts[e]);

    std::map<size_t, ColumnData> data;
    auto column = [&](size_t c) -> const ColumnData& {
      auto it = data.find(c);
      if (it != data.end()) return it->second;
      Bytes raw = g.cols[c].data.len ? decompress_block(fetch(g.cols[c].data, &k)) : Bytes();
      if (g.cols[c].data.len == 0) corrupt("missing column block");
      return data.emplace(c, parse_column(idx_.types[c], raw, nfit)).first->second;
    };
    auto fit_text = [&](size_t c, int64_t i) { return model_->display(c, column(c).stored(i)); };

    std::vector<uint8_t> hit(g.nrows, 1);
    size_t nhit = g.nrows;
    for (const auto& p : preds) {
      for (uint64_t r = 0; r < g.nrows; ++r) {
        if (!hit[r]) continue;
        bool ok;
        if (where_fit[r] >= 0) {
          const ColumnData& d = column(p.col);
          int64_t i = where_fit[r];
          long double num = 0;
          bool numeric = false;
          if (p.type == T_INT && d.present[i]) {
            numeric = true;
            num = static_cast<long double>(d.ival[i]);
          } else if (p.type == T_DEC && d.present[i]) {
            numeric = true;
            num = static_cast<long double>(text_double(d.stored(i)));
          }
          std::string text = (p.type == T_STR) ? model_->display(p.col, d.text_view(i))
                             : (numeric && !p.eq) ? std::string() : fit_text(p.col, i);
          ok = match_cell(p, text, numeric, num);
        } else {
          const Cell& cell = views[where_exc[r]][p.col];
          if (!cell) {
            ok = false;
          } else {
            long double num = 0;
            bool numeric = cell_number(p.type, *cell, num);
            ok = match_cell(p, *cell, numeric, num);
          }
        }
        if (!ok) {
          hit[r] = 0;
          --nhit;
        }
      }
      if (nhit == 0) break;
    }
    for (uint64_t r = 0; r < g.nrows; ++r) {
      if (!hit[r]) continue;
      k.matched++;
      if (!unlimited && out.size() >= static_cast<uint64_t>(*limit)) continue;
      Row row;
      row.reserve(proj.size());
      for (size_t c : proj) {
        if (where_fit[r] >= 0) row.emplace_back(fit_text(c, where_fit[r]));
        else row.push_back(views[where_exc[r]][c]);
      }
      out.push_back(std::move(row));
    }
  }
  return out;
}

Bytes TableEngine::decode_all() const {
  Bytes all;
  decode_to([&](BytesView piece) { all.append(piece); });
  return all;
}

void TableEngine::decode_to(const std::function<void(BytesView)>& sink) const {
  // Handed over one row group at a time, so a caller that checks or writes
  // the output as it comes never holds the whole table.
  Bytes out = model_->prefix();
  uint64_t total = 0;
  const size_t ncols = idx_.ncols();
  std::vector<std::string> storage(ncols);
  std::vector<std::string_view> cells(ncols);
  std::vector<uint8_t> quoted(ncols, 0);
  for (const auto& g : idx_.groups) {
    const uint64_t nfit = g.nrows - g.nexc;
    ExcRows exc;
    if (g.nexc) exc = parse_exceptions(decompress_block(fetch(g.exc, nullptr)), g.nexc, g.nrows);
    std::vector<uint8_t> terms(g.nrows, TERM_LF);
    Bytes qbm;
    size_t per = (ncols + 7) / 8;
    if (g.layout.len) {
      Bytes lay = decompress_block(fetch(g.layout, nullptr));
      size_t pos = 0;
      uint8_t dflt = rd_byte(lay, pos);
      if (dflt > 2) corrupt("bad terminator");
      std::fill(terms.begin(), terms.end(), dflt);
      uint64_t nother = rd_varint(lay, pos);
      if (nother > g.nrows) corrupt("bad terminator count");
      uint64_t r = 0;
      for (uint64_t i = 0; i < nother; ++i) {
        r += rd_varint(lay, pos);
        uint8_t t = rd_byte(lay, pos);
        if (r >= g.nrows || t > 2) corrupt("bad terminator entry");
        terms[r] = t;
      }
      if (rd_byte(lay, pos)) {
        if (!model_->uses_quote_flags()) corrupt("quote flags on a table without quoting");
        qbm = Bytes(rd_bytes(lay, pos, nfit * per));
      }
      if (pos != lay.size()) corrupt("bytes after the layout");
    }
    std::vector<ColumnData> cols;
    for (size_t c = 0; c < ncols; ++c) {
      if (g.cols[c].data.len == 0) corrupt("missing column block");
      cols.push_back(parse_column(idx_.types[c], decompress_block(fetch(g.cols[c].data, nullptr)), nfit));
    }
    size_t e = 0;
    uint64_t f = 0;
    for (uint64_t r = 0; r < g.nrows; ++r) {
      if (e < exc.rows.size() && exc.rows[e] == r) {
        out += exc.texts[e++];
      } else {
        for (size_t c = 0; c < ncols; ++c) {
          if (idx_.types[c] == T_STR) {
            cells[c] = cols[c].text_view(f);
          } else {
            storage[c] = cols[c].stored(f);
            cells[c] = storage[c];
          }
          quoted[c] = qbm.empty() ? 0 : (static_cast<uint8_t>(qbm[f * per + c / 8]) >> (c % 8)) & 1;
        }
        model_->rebuild(cells, quoted, out);
        ++f;
      }
      out += term_text(terms[r]);
      if (total + out.size() > MAX_DECODED) throw QZ7Error("decoded table exceeds the decode ceiling");
    }
    total += out.size();
    sink(out);
    out.clear();
  }
  if (!out.empty()) sink(out);
}

Json scan_stats(const ScanCounters& k) {
  return Json{{"matched", k.matched},
              {"groups_scanned", k.groups_scanned},
              {"total_groups", k.total_groups},
              {"groups_skipped", k.total_groups - k.groups_scanned},
              {"bytes_read", k.block_bytes_read},
              {"total_block_bytes", k.total_block_bytes}};
}

std::unique_ptr<TableEngine> engine_from_streams(const StreamSet& streams, TableKind kind, const std::string& what) {
  TableIndex idx = read_index(streams.at("meta"));
  if (idx.kind != kind) throw QZ7Error("corrupt queryable container: not " + what);
  return std::make_unique<TableEngine>(std::move(idx), std::make_shared<MemorySource>(streams.at("blocks")), 0);
}

}  // namespace qz7::qtable
