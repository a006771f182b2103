/*
 * Stores tables as independently compressed row groups and answers filtered scans over them. On
 * encoding, records are split, column types are settled, and write_pass buffers rows until
 * GroupWriter turns them into layout, verbatim-row, column and bloom blocks, with the index
 * serialized last. On reading, read_index checks the index and recovers block offsets by summing
 * lengths, so writer and reader must keep exactly the same block order. TableEngine then skips
 * groups by zone maps and bloom filters, decodes columns on demand, and merges fitting and
 * verbatim rows back into row order.
 */
#include "table.hpp"

#include "column_choice.hpp"

#include <xxhash.h>

#include <functional>
#include <future>
#include <system_error>

#include <lzma.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <optional>
#include <map>
#include <mutex>
#include <thread>

#include "qz7/backend_table.hpp"
#include "qz7/compression.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/numbers.hpp"
#include "qz7/varint.hpp"
#include "typed.hpp"

namespace qz7::qtable {

namespace {
const char kMetaMagic[4] = {'Q', 'T', 'B', '1'};
// 2^34 bytes, or 16 GiB. The limit is applied while a group is being rebuilt and again to the
// running total over groups, so a small container cannot expand without bound.
constexpr uint64_t MAX_DECODED = uint64_t(1) << 34;
constexpr size_t FILE_CHUNK = size_t(1) << 20;

// Being noreturn lets callers end a branch with it: rd_varint, for example, has no return value to
// give after its catch block.
[[noreturn]] void corrupt(const std::string& what) { throw QZ7Error("corrupt queryable container: " + what); }

const char* term_text(uint8_t t) { return t == TERM_LF ? "\n" : t == TERM_CRLF ? "\r\n" : ""; }
}  // namespace

const char* type_name(int t) { return t == T_INT ? "int" : t == T_DEC ? "dec" : "str"; }

// Moves pos only after a successful decode, and turns a decoding failure into the container error
// that the other readers here raise.
uint64_t rd_varint(BytesView buf, size_t& pos) {
  try {
    auto [v, next] = decode_varint(buf, pos);
    pos = next;
    return v;
  } catch (const Failure& e) {
    corrupt(std::string("bad varint (") + e.kind() + ")");
  }
}

// The remaining space is compared with n by subtraction because pos + n could wrap around for a
// huge n read from the data. The result is a view into buf, so buf has to outlive it.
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
  // feed reads delim_[0] in quoted mode, so the delimiter must never be empty.
  if (delim_.empty()) delim_ = ",";
}

// Hands the buffered record to the sink and resets the splitter for the next one. With crlf_ set,
// "a\r" ended by a newline becomes the text "a" with TERM_CRLF; without it, the carriage return
// stays in the text. A record ended by the end of input keeps its carriage return either way.
bool RecordSplitter::emit(const RecordSink& sink, uint8_t term) {
  Record r;
  if (term == TERM_LF && crlf_ && !buf_.empty() && buf_.back() == '\r') {
    buf_.pop_back();
    term = TERM_CRLF;
  }
  r.text = std::move(buf_);
  r.term = term;
  // A moved-from string has an unspecified value, so it is cleared before the next record is
  // collected in it.
  buf_.clear();
  state_ = 0;
  return sink(std::move(r));
}

// A record may span calls: buf_ and state_ carry the unfinished part over to the next chunk. A
// false return means the sink asked to stop, and whatever is left of the chunk is dropped.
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
  // A delimiter of several characters is recognised by the tail of the buffer, which is why the
  // current character is appended before the state changes. This also finds a delimiter split
  // between two chunks.
  auto at_delim = [&](char c) {
    if (one) return c == d0;
    return buf_.size() >= delim_.size() && buf_.compare(buf_.size() - delim_.size(), delim_.size(), delim_) == 0;
  };
  for (char c : chunk) {
    // A newline inside quotes is part of the field. In state 3 the quote before it has proved to
    // be a closing one, so the record ends there.
    if (c == '\n' && state_ != 2) {
      if (!emit(sink, TERM_LF)) return false;
      continue;
    }
    buf_.push_back(c);
    switch (state_) {
      case 0: state_ = c == '"' ? 2 : at_delim(c) ? 0 : 1; break;
      case 1: if (at_delim(c)) state_ = 0; break;
      case 2: if (c == '"') state_ = 3; break;
      // After a quote inside quotes, a second quote returns to state 2, so "" stays inside the
      // field. A delimiter starts a new field, and other characters continue as plain text.
      default: state_ = c == '"' ? 2 : at_delim(c) ? 0 : 1; break;
    }
  }
  return true;
}

// Text left without a final newline is a record with TERM_NONE, even when a quote is still open.
// Input that ends in a newline leaves an empty buffer and adds no extra record.
bool RecordSplitter::finish(const RecordSink& sink) {
  if (buf_.empty()) return true;
  return emit(sink, TERM_NONE);
}

void MemoryRecords::walk(const RecordSink& sink) {
  RecordSplitter sp(crlf_, quotes_, delim_);
  if (sp.feed(data_, sink)) sp.finish(sink);
}

// Each walk opens the file again, so the same input can be passed first to type_pass and then to
// write_pass. Chunk borders need not fall on record borders. When the sink stops the walk, finish
// is skipped.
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

// Accepts just the spelling that printing the integer would give back, so a cell can be stored as
// a number without losing its text. "-5" and "0" pass; "007", "+5", "-0" and the empty text do
// not.
bool canon_int(std::string_view s, int64_t& v) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  std::string_view d = s.substr(i);
  if (!all_digits(d)) return false;
  if (d[0] == '0' && (d.size() > 1 || i == 1)) return false;
  // Digits alone do not prove that the value fits: from_chars reports an error for a number
  // outside int64_t, and the cell is then not an integer.
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Splits a decimal text into mantissa and scale, so that the pair gives back the text with its
// trailing zeros: "1.50" is 150 at scale 2, while "1.5" is 15 at scale 1. A text without a point
// has scale 0. Texts such as ".5", "5." and "01.5" are refused because the pair could not tell
// them from the usual spelling.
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
    // Eighteen fraction digits at most, so scales run from 0 to 18; the tables in Bound are sized
    // by this.
    if (!all_digits(fp) || fp.size() > 18) return false;
    digits += fp;
    scale = static_cast<uint32_t>(fp.size());
  }
  uint64_t u = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
  if (r.ec != std::errc() || u > uint64_t(INT64_MAX)) return false;
  // A mantissa of zero cannot hold a sign, so "-0.00" would come back as "0.00" and is refused.
  if (neg && u == 0) return false;
  mant = neg ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
  return true;
}

// Inverse of canon_dec. For mantissa -5 at scale 2 the digits "5" are padded to "005", the point
// goes in before the last two, and the sign is put back: "-0.05".
std::string format_dec(int64_t mant, uint32_t scale) {
  if (scale == 0) return std::to_string(mant);
  bool neg = mant < 0;
  // Negated as an unsigned value because the smallest int64_t has no positive counterpart.
  uint64_t u = neg ? uint64_t(0) - uint64_t(mant) : uint64_t(mant);
  std::string d = std::to_string(u);
  // Padding to scale + 1 digits leaves at least one digit before the point.
  if (d.size() <= scale) d.insert(0, scale + 1 - d.size(), '0');
  d.insert(d.size() - scale, 1, '.');
  return neg ? "-" + d : d;
}

static double text_double(std::string_view s) {
  double d = 0;
  std::from_chars(s.data(), s.data() + s.size(), d);
  return d;
}

// Gives false for text columns and for cells not in canonical form, and leaves v alone then. A
// decimal goes through the nearest double, so two long decimals can give the same v.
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
constexpr BackendId kBlockRows[] = {
    {M_STORED, Method::stored, "stored"}, {M_LZMA2, Method::lzma2_raw, "lzma2"}, {M_ZSTD, Method::zstd, "zstd"}};
constexpr BackendTable kBlockMethods{kBlockRows};

// A block's zstd frame carries its checksum.
static Bytes zstd_block(BytesView raw) {
  EncodeParams p;
  p.level = 19;
  p.checksum = true;
  return method_encode(Method::zstd, raw, p);
}

// A failed encoding yields nothing instead of an error, and the caller falls back to zstd or to
// the stored form.
static std::optional<Bytes> lzma2_small(BytesView raw) {
  // A dictionary no larger than the block keeps the encoder's set-up cheap;
  // the decoder's larger dictionary reads it all the same.
  try {
    EncodeParams p;
    p.fitted = true;
    return method_encode(Method::lzma2_raw, raw, p);
  } catch (const Failure&) {
    return std::nullopt;
  }
}

// Decodes a raw LZMA2 stream of exactly raw_len bytes. No match reaches
// further back than the output, so a dictionary of the output's size (at
// most the encoder's 64 MiB) is enough; the output grows as data arrives.
static Bytes lzma2_sized_decode(BytesView payload, uint64_t raw_len) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 6);
  // Doubles from 4 KiB until the output fits or 64 MiB is reached. For raw_len 100000 it passes
  // 65536 and stops at 131072.
  uint32_t dict = 4096;
  while (dict < raw_len && dict < (uint32_t(1) << 26)) dict <<= 1;
  opt.dict_size = dict;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&s, filters) != LZMA_OK) corrupt("LZMA2 decoder set-up failed");
  // Frees the decoder on every way out, including the exceptions thrown by corrupt inside the
  // loop.
  struct End {
    lzma_stream& s;
    ~End() { lzma_end(&s); }
  } end{s};
  // One byte more than the stated length is allowed for, so that a stream that is too long fills
  // it and is noticed. The start is capped at 64 KiB, so a false length in the header does not
  // cost a large allocation up front.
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
      // With a stated length of 10 the buffer holds 11 bytes; if all 11 are filled, the stream is
      // longer than stated.
      if (out.size() > raw_len) corrupt("block larger than its header says");
      size_t done = out.size();
      out.resize(static_cast<size_t>(std::min<uint64_t>(raw_len + 1, uint64_t(done) * 2)));
      // resize may move the buffer, so the output pointer is taken anew, just past the bytes
      // already decoded.
      s.next_out = reinterpret_cast<uint8_t*>(out.data()) + done;
      s.avail_out = out.size() - done;
    } else if (s.avail_in == 0) {
      corrupt("block cut off");
    }
  }
  // The result may still be shorter than raw_len; decompress_block compares the two lengths.
  out.resize(s.total_out);
  return out;
}

// Blocks of these lengths make their two candidates on two threads; past
// the upper one the encoders' tables grow large, and the columns already
// keep the cores busy.
constexpr size_t kBlockSideBySide = 8u << 10;
constexpr size_t kBlockSideBySideMax = 256u << 10;

// The smaller of the stored block and the block of payload by method.
static Bytes smaller_block(BytesView raw, const std::optional<Bytes>& payload, uint8_t method) {
  // A block is the method byte, the raw length as a varint, then the payload. Both candidates
  // carry the same head, so comparing the payload with the raw bytes is enough to choose. On a tie
  // the stored form is kept, which needs no decoding.
  Bytes head;
  encode_varint(raw.size(), head);
  if (payload && payload->size() < raw.size()) {
    Bytes cand(1, char(method));
    cand += head;
    cand += *payload;
    return cand;
  }
  Bytes stored(1, char(M_STORED));
  stored += head;
  stored += raw;
  return stored;
}

// zstd decodes several times faster than LZMA: it is kept where it comes
// within 1% of LZMA's size (on typed blocks it often does, or wins).
Bytes auto_block(BytesView raw, std::optional<Bytes> lzma, Bytes zstd) {
  // With an LZMA size of 1000, a zstd size of 1010 is still accepted and 1011 is not. Either
  // winner can still lose to the stored form in smaller_block.
  if (!lzma || zstd.size() * 100 <= lzma->size() * 101) return smaller_block(raw, std::move(zstd), M_ZSTD);
  return smaller_block(raw, lzma, M_LZMA2);
}

// Chooses the form of one block. lzma_made is an LZMA2 payload of this same raw text that the
// caller already has; it saves encoding it again. trial may be null, and in flush it is shared by
// tasks on several threads.
Bytes compress_block(BytesView raw, BlockBackend bb, TableBlockTrial* trial, std::optional<Bytes> lzma_made) {
  // Below 24 bytes no encoder is tried and the block is stored.
  if (raw.size() < 24) return smaller_block(raw, std::nullopt, M_STORED);
  if (bb == BlockBackend::Zstd) return smaller_block(raw, zstd_block(raw), M_ZSTD);
  if (trial && raw.size() >= TableBlockTrial::kDeferFrom) {
    // While the trial is deferring, just the LZMA candidate is made and the block is built from
    // it. The raw text, the payload and the block size are given to the trial, in this order:
    // begin_deferred before the encoding and note_deferred after it.
    if (trial->deferring()) {
      trial->begin_deferred(raw);
      std::optional<Bytes> lzma = lzma_made ? std::move(lzma_made) : lzma2_small(raw);
      Bytes block = smaller_block(raw, lzma, M_LZMA2);
      trial->note_deferred(raw, std::move(lzma), block.size());
      return block;
    }
    if (auto block = trial->settled_block(raw)) return std::move(*block);
  }
  // Both are made in full whichever is kept; a long block makes them side
  // by side (the choice compares sizes only, so it is the same).
  std::future<Bytes> zstd_job;
  if (raw.size() >= kBlockSideBySide && raw.size() <= kBlockSideBySideMax) {
    try {
      // The task holds a view of raw, not a copy. A future from std::async waits for its task when
      // destroyed, so raw stays valid for the task even if the LZMA encoding below throws.
      zstd_job = std::async(std::launch::async, [raw] { return zstd_block(raw); });
    } catch (const std::system_error&) {
      // No thread to be had: made in turn below.
    }
  }
  std::optional<Bytes> lzma = lzma_made ? std::move(lzma_made) : lzma2_small(raw);
  Bytes z = zstd_job.valid() ? zstd_job.get() : zstd_block(raw);
  return auto_block(raw, std::move(lzma), std::move(z));
}

Bytes decompress_block(BytesView blk) {
  size_t pos = 0;
  uint8_t method = rd_byte(blk, pos);
  uint64_t raw_len = rd_varint(blk, pos);
  // Checked before decoding, since the length sizes the output buffer and comes straight from the
  // data.
  if (raw_len > MAX_BLOCK_RAW) corrupt("block larger than the block limit");
  BytesView payload = blk.substr(pos);
  Bytes out;
  try {
    const BackendId* row = kBlockMethods.by_id(method);
    if (!row) corrupt("unknown block method");
    // LZMA2 blocks decode with a dictionary fitted to their stated length.
    out = row->method == Method::lzma2_raw ? lzma2_sized_decode(payload, raw_len)
                                           : method_decode(row->method, payload, raw_len);
  } catch (const QZ7Error&) {
    throw;
  } catch (const Failure& e) {
    corrupt(std::string("bad block (") + e.kind() + ")");
  }
  // The exact length is demanded of every method, so a stored block cut short is refused here as
  // well.
  if (out.size() != raw_len) corrupt("block size differs from its header");
  return out;
}

// ---- index ------------------------------------------------------------------------

static void put_u64le(uint64_t v, Bytes& out) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Built from the highest byte down with shifts, so the result does not depend on the byte order of
// the machine.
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

static void put_u32le(uint32_t v, Bytes& out) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
// Returned as 64 bits so that it can go straight into BlockRef::hash, where the upper half is then
// zero.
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
  // Shortest scientific form, for example "1.25e+01" for 12.5. The digits are gathered without
  // sign and point as "125", and the sign is put back when m is written.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view t(buf, size_t(r.ptr - buf));
  const size_t e = t.find('e');
  std::string digits;
  for (char c : t.substr(0, e))
    if (c >= '0' && c <= '9') digits += c;
  int64_t m = 0, exp10 = 0;
  // The tests run left to right and stop at the first failure, so the text after 'e' is read just
  // when an 'e' was found. A plus sign is stepped over because from_chars does not accept one.
  bool ok = std::isfinite(d) && !(d == 0 && std::signbit(d)) && e != std::string_view::npos && digits.size() <= 18 &&
            std::from_chars(digits.data(), digits.data() + digits.size(), m).ec == std::errc() &&
            std::from_chars(t.data() + e + 1 + (t[e + 1] == '+'), t.data() + t.size(), exp10).ec == std::errc();
  if (ok) {
    // The printed exponent belongs to a number with one digit before the point; taking off the
    // other digits makes m a whole number. For 12.5 this is 1 - 2 = -1, so 125 and -1 are written.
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
    // Bounds the exponent before the text is built; finite doubles need nothing outside this
    // range.
    if (e < -400 || e > 400) corrupt("bad zone value");
    const std::string t = std::to_string(m) + "e" + std::to_string(e);
    double d = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), d);
    if (r.ec != std::errc() && r.ec != std::errc::result_out_of_range) corrupt("bad zone value");
    return d;
  } catch (const Failure& x) {
    corrupt(std::string("bad zone value (") + x.kind() + ")");
  }
}

uint64_t block_hash(BytesView b) { return XXH64(b.data(), b.size(), 0); }

// A compact index holds only the low 32 bits of a hash, so the computed hash is cut down before
// comparing. Comparing all 64 bits would reject nearly every intact block.
bool block_hash_matches(const TableIndex& idx, BytesView b, uint64_t hash) {
  const uint64_t h = block_hash(b);
  return (idx.compact ? (h & 0xFFFFFFFFu) : h) == hash;
}

// Doubles the quotes inside, so a"b becomes "a""b".
static std::string quote_field(std::string_view text) {
  std::string q = "\"";
  for (char ch : text) {
    if (ch == '"') q += '"';
    q += ch;
  }
  return q + '"';
}

static Cell as_field(const Cell& cell) {
  // A cell known only by its text (a verbatim row, a header row that is
  // data): quoted when it holds what would end or open a field.
  if (!cell || cell->find_first_of(",\"\r\n") == std::string::npos) return cell;
  return quote_field(*cell);
}

// Decides whether a column has a bloom reference in the index at all, so write_index, read_index
// and flush must agree on it. Decimal columns have none: 1.5 and 1.50 are equal numbers but would
// be two different keys.
static bool has_bloom(const TableIndex& idx, size_t c) { return idx.bloom && idx.types[c] != T_DEC; }

// The layout has no field tags: read_index must take the same fields in the same order, under the
// same flags. Block offsets are not written. The reader adds up the lengths, so references appear
// in the order in which GroupWriter::flush stores the blocks.
Bytes write_index(const TableIndex& idx) {
  Bytes out(kMetaMagic, 4);
  out.push_back(static_cast<char>(idx.kind));
  out.push_back(static_cast<char>((idx.bloom ? 1 : 0) | (idx.checksums ? 2 : 0) | (idx.typed ? 4 : 0) |
                                  (idx.compact ? 8 : 0)));
  auto put_ref = [&](const BlockRef& r) {
    encode_varint(r.len, out);
    if (idx.checksums && idx.compact) put_u32le(static_cast<uint32_t>(r.hash), out);
    else if (idx.checksums) put_u64le(r.hash, out);
  };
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
    put_ref(g.layout);
    put_ref(g.exc);
    for (size_t c = 0; c < idx.ncols(); ++c) {
      const auto& cb = g.cols[c];
      put_ref(cb.data);
      if (has_bloom(idx, c)) put_ref(cb.bloom);
      if (idx.types[c] == T_STR) {
        if (!idx.typed) continue;
        // The flag byte is 0 for no zone, 1 for whole texts and 2 for a maximum that was cut. The
        // reader needs the last case because a cut maximum lies below the real one.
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

// Parses the index and checks it as it goes, since later code uses its counts and offsets as array
// sizes and positions. Errors are thrown as corruption; no partly filled index is returned.
TableIndex read_index(BytesView meta) {
  TableIndex idx;
  size_t pos = 0;
  if (rd_bytes(meta, pos, 4) != BytesView(kMetaMagic, 4)) corrupt("bad index magic");
  uint8_t kind = rd_byte(meta, pos);
  if (kind != 1 && kind != 2) corrupt("unknown table kind");
  idx.kind = static_cast<TableKind>(kind);
  uint8_t flags = rd_byte(meta, pos);
  if (flags > 15) corrupt("unknown index flags");
  idx.bloom = flags & 1;
  idx.checksums = flags & 2;
  idx.typed = flags & 4;
  idx.compact = flags & 8;
  // The checksum is tested before the fields that follow are read, and is then cut off the view,
  // so the closing test for left-over bytes does not see it.
  if (idx.checksums) {
    if (meta.size() < pos + 8) corrupt("index cut off");
    size_t tail = meta.size() - 8;
    if (get_u64le(meta, tail) != block_hash(meta.substr(0, meta.size() - 8)))
      corrupt("index checksum mismatch (the container is damaged)");
    meta = meta.substr(0, meta.size() - 8);
  }
  // The length varint is an argument, so it is read first; pos is passed by reference and already
  // points past it when rd_bytes takes the body.
  idx.model_blob = Bytes(rd_bytes(meta, pos, rd_varint(meta, pos)));
  uint64_t ncols = rd_varint(meta, pos);
  // A column needs at least two bytes here, one for the name length and one for the type. With 100
  // bytes left, a count above 50 cannot be true and is refused before the loop starts.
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
  // A group takes at least four bytes: two row counts and the lengths of the layout and verbatim
  // blocks.
  if (ngroups > (meta.size() - pos) / 4) corrupt("row-group count past the end of the index");
  uint64_t off = 0, rows = 0, exc = 0;
  // Gives a block its offset from the lengths before it. With lengths 10, 0 and 25 the offsets are
  // 0, 10 and 10, and the next block starts at 35. The cap at 2^60 keeps the sum from wrapping.
  // The hash is read after the length, as put_ref wrote them.
  auto take = [&](BlockRef& r, uint64_t len) {
    if (len > (uint64_t(1) << 60) - off) corrupt("block offsets overflow");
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
    // Groups are never empty, and verbatim rows cannot outnumber the rows. The second rule keeps
    // nrows - nexc, computed in many places below, from wrapping.
    if (g.nrows == 0 || g.nrows > idx.row_group || g.nexc > g.nrows) corrupt("bad row-group row counts");
    take(g.layout, rd_varint(meta, pos));
    take(g.exc, rd_varint(meta, pos));
    // The verbatim block exists exactly when there are verbatim rows; readers look at nexc alone
    // before fetching it.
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
        cb.zmin = static_cast<long double>(cb.imin);
        cb.zmax = static_cast<long double>(cb.imax);
      } else {
        cb.dmin = idx.compact ? get_zone_double(meta, pos) : get_double(meta, pos);
        cb.dmax = idx.compact ? get_zone_double(meta, pos) : get_double(meta, pos);
        cb.zmin = cb.dmin;
        cb.zmax = cb.dmax;
      }
    }
    rows += g.nrows;
    exc += g.nexc;
    idx.groups.push_back(std::move(g));
  }
  if (pos != meta.size()) corrupt("bytes after the index");
  // The totals in the head must equal the sums over the groups, so a missing or repeated group is
  // noticed.
  if (rows != idx.nrows || idx.nstruct != rows - exc) corrupt("row counts disagree");
  // The sum of all block lengths, which the TableEngine constructor compares with the size of the
  // block area.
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

// A column with no filled cell counts as text, although both number flags are still set.
int ColumnTyper::type() const {
  if (!any) return T_STR;
  if (all_int) return T_INT;
  if (all_dec) return T_DEC;
  return T_STR;
}

// First of the two passes over the input. Records that do not fit the row model have no say in a
// column's type, and neither do the first skip records. first_cells is set just when the very
// first record fits, so the caller can tell a usable header row from none.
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

// Ten bits per key, at least 64, rounded up to whole bytes: 3 keys give 64 bits, and 100 keys give
// 1000 bits in 125 bytes. The hash count goes in front of the bit array. Repeated keys set the
// same bits again, but they do count towards the size.
static Bytes build_bloom(const std::vector<std::string>& keys) {
  uint64_t bits = std::max<uint64_t>(64, keys.size() * 10);
  bits = (bits + 7) / 8 * 8;
  Bytes out(1, char(kBloomHashes));
  Bytes arr(bits / 8, '\0');
  for (const auto& k : keys) {
    // The seven positions are steps of h2 from h1. Setting the lowest bit keeps h2 from being
    // zero, which would put all seven on one bit.
    uint64_t h1 = fnv1a(k), h2 = mix64(h1) | 1;
    for (int i = 0; i < kBloomHashes; ++i) {
      uint64_t b = (h1 + uint64_t(i) * h2) % bits;
      arr[b / 8] = static_cast<char>(arr[b / 8] | (1 << (b % 8)));
    }
  }
  return out + arr;
}

// False is certain, true is not. It must compute the positions just as build_bloom does, taking
// the bit count from the array's length and the hash count from its first byte. A filter without a
// bit array rules nothing out, and the test also avoids a division by zero.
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

// Runs fn(0..n-1) on up to the machine's cores (or max_workers threads);
// the first exception is
// rethrown once all have stopped.
size_t cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// Callers must make fn(i) write to its own slot, as the order of the calls is not fixed. With a
// single worker everything runs on the calling thread, and an exception then leaves directly.
void parallel_for(size_t n, const std::function<void(size_t)>& fn, size_t max_workers = 0) {
  const size_t workers = std::min<size_t>(n, max_workers ? max_workers : cores());
  if (workers <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::exception_ptr err;
  std::mutex mu;
  std::vector<std::thread> pool;
  for (size_t w = 0; w < workers; ++w)
    pool.emplace_back([&] {
      for (size_t i; (i = next++) < n;) {
        try {
          fn(i);
        } catch (...) {
          std::lock_guard<std::mutex> lock(mu);
          if (!err) err = std::current_exception();
          // Moves the counter to the end so that no further items start; those already running are
          // finished.
          next = n;
        }
      }
    });
  for (auto& t : pool) t.join();
  if (err) std::rethrow_exception(err);
}

// Runs produce(0..n-1) on up to `workers` threads, at most `window` items
// ahead of the consumer, and hands the results to consume(i, result) in
// index order on the calling thread, so output can be written while later
// items are still being made. consume returning false stops the run. The
// first failure in index order (of produce or consume) is rethrown once
// every worker has stopped.
template <typename T>
void ordered_parallel(size_t n, size_t workers, size_t window, const std::function<T(size_t)>& produce,
                      const std::function<bool(size_t, T&&)>& consume) {
  workers = std::min(workers, n);
  if (workers <= 1) {
    for (size_t i = 0; i < n; ++i)
      if (!consume(i, produce(i))) return;
    return;
  }
  // A window smaller than the number of workers would leave some of them idle.
  window = std::max(window, workers);
  struct Slot {
    std::optional<T> value;
    std::exception_ptr err;
  };
  std::vector<Slot> slots(n);
  std::mutex mu;
  std::condition_variable cv;
  size_t next = 0, taken = 0;
  bool stop = false;
  std::vector<std::thread> pool;
  auto work = [&] {
    for (;;) {
      size_t i;
      {
        std::unique_lock<std::mutex> lock(mu);
        // Holds workers back so that finished results do not pile up behind a slow item. With a
        // window of 8 and 3 items taken, items up to index 10 may start.
        cv.wait(lock, [&] { return stop || next >= n || next < taken + window; });
        if (stop || next >= n) return;
        i = next++;
      }
      Slot s;
      try {
        s.value.emplace(produce(i));
      } catch (...) {
        // A failure is kept in the item's slot and not thrown from the thread, which would end the
        // program. The consumer meets it when it reaches that index, after all earlier results
        // have been used.
        s.err = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mu);
      slots[i] = std::move(s);
      cv.notify_all();
    }
  };
  for (size_t w = 0; w < workers; ++w) pool.emplace_back(work);
  // Must run on every way out of the loop: destroying a thread that has not been joined ends the
  // program. The notify wakes workers that are waiting for the window to move.
  auto finish = [&] {
    {
      std::lock_guard<std::mutex> lock(mu);
      stop = true;
    }
    cv.notify_all();
    for (auto& t : pool) t.join();
  };
  try {
    for (size_t i = 0; i < n; ++i) {
      Slot s;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return slots[i].value || slots[i].err; });
        s = std::move(slots[i]);
        slots[i] = Slot();
        // Counts the item as taken before consume runs, so the workers can start another while
        // this result is being written.
        taken = i + 1;
      }
      cv.notify_all();
      if (s.err) std::rethrow_exception(s.err);
      if (!consume(i, std::move(*s.value))) break;
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

// Zone map and bloom keys of one column of a group.
struct ColumnStats {
  bool zone = false;
  long double zmin = 0, zmax = 0;
  int64_t imin = 0, imax = 0;
  double dmin = 0, dmax = 0;
  std::string smin, smax;
  std::vector<std::string> keys;

  // The first value sets both ends, because zone is still false. Each end keeps the integer and
  // double forms of the same cell together; write_index stores just the form that suits the
  // column's type.
  void widen(long double v, int64_t iv, double dv) {
    if (!zone || v < zmin) zmin = v, imin = iv, dmin = dv;
    if (!zone || v > zmax) zmax = v, imax = iv, dmax = dv;
    zone = true;
  }
  // Compares bytes as Compiled::match_text does. A different order here would let zones skip
  // groups that hold matches.
  void widen_text(std::string_view t) {
    if (!zone || t < smin) smin = t;
    if (!zone || t > smax) smax = t;
    zone = true;
  }
};

// Cells below which a group's columns are chosen on one thread.
constexpr size_t kSmallGroupCells = 16384;

struct GroupWriter {
  const RowModel& model;
  const std::vector<int>& types;
  const EncodeSettings& s;
  TableIndex& idx;
  Bytes& blocks;
  uint64_t off = 0;

  // Cells of one group, split by the row model.
  struct Split {
    std::vector<std::vector<std::string>> cols;
    std::vector<uint8_t> qbits;
    bool any_quote = false;
    std::vector<std::pair<uint64_t, const std::string*>> excs;
    std::vector<std::vector<Cell>> views;  // of the verbatim rows
  };

  // Appends one block and returns its reference. off counts the bytes stored so far, and the order
  // of the calls fixes the offsets the reader will work out. An empty block takes no space; its
  // length of 0 means that there is none.
  BlockRef put_stored(const Bytes& b) {
    BlockRef r{off, 0, block_hash({})};
    if (b.empty()) return r;
    r.len = b.size();
    r.hash = block_hash(b);
    blocks += b;
    off += b.size();
    return r;
  }

  // One byte tells how the rest is to be read: 0 when every cell is filled, 2 when none is, 1 when
  // a bitmap follows with the lowest bit first. With 10 rows the bitmap takes 2 bytes.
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

  // Fitting rows go into columns without their row number; it is recovered later from the gaps
  // that verbatim rows leave. excs points into recs, so the records must stay in place until
  // exceptions_block has run. views has one entry for each entry of excs, in the same order.
  Split split_rows(const std::vector<Record>& recs) const {
    const size_t ncols = model.ncols();
    Split sp;
    sp.cols.resize(ncols);
    for (auto& c : sp.cols) c.reserve(recs.size());
    std::vector<std::string> cells;
    std::vector<uint8_t> quoted;
    for (size_t r = 0; r < recs.size(); ++r) {
      if (model.fit(recs[r].text, cells, quoted)) {
        for (size_t c = 0; c < ncols; ++c) sp.cols[c].push_back(std::move(cells[c]));
        if (model.uses_quote_flags())
          for (uint8_t q : quoted) {
            sp.qbits.push_back(q);
            sp.any_quote |= q != 0;
          }
      } else {
        sp.excs.emplace_back(r, &recs[r].text);
        sp.views.push_back(model.view(recs[r].text));
      }
    }
    return sp;
  }

  // Terminators other than the usual one, and quote flags; empty when
  // every terminator is LF and nothing is quoted.
  Bytes layout_block(const std::vector<Record>& recs, const Split& sp) const {
    const size_t ncols = model.ncols();
    uint64_t counts[3] = {0, 0, 0};
    for (const auto& r : recs) counts[r.term]++;
    // The more frequent of LF and CRLF becomes the default, and LF wins a tie. A last row without
    // a terminator is listed as an exception.
    uint8_t dflt = counts[TERM_CRLF] > counts[TERM_LF] ? TERM_CRLF : TERM_LF;
    if (dflt == TERM_LF && counts[TERM_LF] == recs.size() && !sp.any_quote) return {};
    Bytes lay(1, char(dflt));
    encode_varint(recs.size() - counts[dflt], lay);
    uint64_t prev = 0;
    for (size_t r = 0; r < recs.size(); ++r)
      if (recs[r].term != dflt) {
        // Distances between the rows that differ, the first counted from row 0. If rows 2 and 4
        // differ, 2 and 2 are written.
        encode_varint(r - prev, lay);
        lay.push_back(static_cast<char>(recs[r].term));
        prev = r;
      }
    lay.push_back(sp.any_quote ? 1 : 0);
    if (sp.any_quote) {
      // Each fitting row starts on a new byte, so a row's flags are found without reading the
      // others. With 10 columns a row takes 2 bytes, and column 9 is bit 1 of the second.
      size_t per = (ncols + 7) / 8;
      size_t nfit = ncols ? sp.qbits.size() / ncols : 0;
      Bytes bm(nfit * per, '\0');
      for (size_t i = 0; i < nfit; ++i)
        for (size_t c = 0; c < ncols; ++c)
          if (sp.qbits[i * ncols + c]) bm[i * per + c / 8] = static_cast<char>(bm[i * per + c / 8] | (1 << (c % 8)));
      lay += bm;
    }
    return lay;
  }

  static Bytes exceptions_block(const Split& sp) {
    if (sp.excs.empty()) return {};
    Bytes ex;
    encode_varint(sp.excs.size(), ex);
    uint64_t prev = 0;
    bool first = true;
    for (const auto& [r, text] : sp.excs) {
      // Rows are in rising order and no row comes twice, so the gap is stored less one. Rows 3, 4
      // and 9 give 3, 0 and 4, which parse_exceptions undoes with r + 1 + d.
      encode_varint(first ? r : r - prev - 1, ex);
      first = false;
      prev = r;
      encode_varint(text->size(), ex);
      ex += *text;
    }
    return ex;
  }

  // The block of a column in the untyped layout (containers without typed
  // blocks are no longer written, but the layout is the typed text block's).
  Bytes plain_column(size_t c, const std::vector<std::string>& vals) const {
    Bytes raw;
    encode_varint(vals.size(), raw);
    if (types[c] == T_STR) {
      for (const auto& v : vals) encode_varint(v.size(), raw);
      for (const auto& v : vals) raw += v;
      return raw;
    }
    std::vector<uint8_t> present(vals.size());
    size_t np = 0;
    for (size_t i = 0; i < vals.size(); ++i) np += (present[i] = !vals[i].empty());
    put_presence(present, np, raw);
    std::vector<int64_t> mant;
    for (const auto& v : vals) {
      if (v.empty()) continue;
      int64_t m = 0;
      uint32_t sc = 0;
      if (types[c] == T_INT) canon_int(v, m);
      else canon_dec(v, m, sc), encode_varint(sc, raw);
      mant.push_back(m);
    }
    uint64_t prev = 0;
    for (int64_t m : mant) {
      // Stores the step from the value before it, zigzag coded so that small steps down stay
      // short: 10, 12, 9 has the steps 10, 2, -3 and gives 20, 4, 5. The subtraction is unsigned
      // because the distance between two int64_t values can overflow.
      encode_varint(zigzag(static_cast<int64_t>(uint64_t(m) - prev)), raw);
      prev = uint64_t(m);
    }
    return raw;
  }

  // Zone map and bloom keys over every cell of the column, verbatim rows
  // included (they count like any other row).
  ColumnStats column_stats(size_t c, const Split& sp) const {
    ColumnStats st;
    const int t = types[c];
    auto add = [&](std::string_view v, bool fitting) {
      if (t == T_STR) {
        // Zones and keys hold the texts a query compares.
        std::string shown = fitting ? model.display(c, v) : std::string(v);
        // For text columns an empty cell counts too and can be the minimum, since a query may ask
        // for the empty text. Number columns leave empty cells out.
        if (idx.typed) st.widen_text(shown);
        if (s.bloom) st.keys.push_back(std::move(shown));
        return;
      }
      if (v.empty()) return;
      int64_t m;
      uint32_t sc;
      if (t == T_INT) {
        if (!canon_int(v, m)) return;
        st.widen(static_cast<long double>(m), m, 0);
        if (s.bloom) st.keys.emplace_back(v);
      } else {
        if (!canon_dec(v, m, sc)) return;
        double d = text_double(v);
        st.widen(static_cast<long double>(d), 0, d);
      }
    };
    for (const auto& v : sp.cols[c]) add(v, true);
    for (const auto& v : sp.views)
      if (v[c]) add(*v[c], false);
    return st;
  }

  // Turns the collected records into one group, stores its blocks and empties recs for the next.
  // Must not be called with no records, because read_index refuses a group without rows.
  void flush(std::vector<Record>& recs) {
    const size_t ncols = model.ncols();
    GroupInfo g;
    g.first_row = idx.nrows;
    g.nrows = recs.size();
    Split sp = split_rows(recs);
    g.nexc = sp.excs.size();
    // The layout, the exceptions and the columns are encoded and compressed
    // on the cores, then laid out in that order.
    Bytes layout = layout_block(recs, sp);
    Bytes excs = exceptions_block(sp);
    std::vector<Bytes> data(ncols);
    std::vector<ColumnStats> stats(ncols);
    // Model blocks are entropy coded already; the zstd profile keeps to
    // blocks that zstd alone decodes.
    std::vector<std::optional<Bytes>> lzma(ncols);
    if (idx.typed)
      data = choose_column_blocks(
          types, sp.cols, s.backend == BlockBackend::Auto,
          [&](size_t n, const std::function<void(size_t)>& fn) {
            // Small groups are not worth a thread each.
            parallel_for(n, fn, recs.size() * ncols < kSmallGroupCells ? 1 : 0);
          },
          true, &lzma);
    // Tasks 0 and 1 are the layout and the verbatim rows, and task c + 2 is column c. Each writes
    // to its own elements, so no lock is needed here. Nothing is appended to blocks until all of
    // them are done.
    parallel_for(ncols + 2, [&](size_t task) {
      if (task < 2) {
        Bytes& b = task == 0 ? layout : excs;
        if (!b.empty()) b = compress_block(b, s.backend, s.trial);
        return;
      }
      const size_t c = task - 2;
      Bytes raw = idx.typed ? std::move(data[c]) : plain_column(c, sp.cols[c]);
      data[c] = compress_block(raw, s.backend, s.trial, std::move(lzma[c]));
      stats[c] = column_stats(c, sp);
    });
    // The order of these calls is part of the format: layout, verbatim rows, then for each column
    // its data followed by its bloom filter. write_index lists the lengths in this order, and
    // read_index derives the offsets from it.
    g.layout = put_stored(layout);
    g.exc = put_stored(excs);
    g.cols.resize(ncols);
    for (size_t c = 0; c < ncols; ++c) {
      auto& cb = g.cols[c];
      const ColumnStats& st = stats[c];
      cb.has_zone = st.zone && (types[c] != T_STR || idx.typed);
      cb.zmin = st.zmin;
      cb.zmax = st.zmax;
      cb.imin = st.imin;
      cb.imax = st.imax;
      cb.dmin = st.dmin;
      cb.dmax = st.dmax;
      if (types[c] == T_STR && cb.has_zone) {
        // A cut minimum is still a lower bound, as a prefix never sorts after the whole text. A
        // cut maximum is no upper bound any more, so the cut is recorded for zone_rules_out.
        cb.smin = std::string(st.smin.substr(0, MAX_TEXT_ZONE));
        cb.smax = std::string(st.smax.substr(0, MAX_TEXT_ZONE));
        cb.smax_cut = st.smax.size() > MAX_TEXT_ZONE;
      }
      cb.data = put_stored(data[c]);
      if (has_bloom(idx, c)) cb.bloom = put_stored(build_bloom(st.keys));
    }
    idx.nrows += g.nrows;
    idx.nstruct += g.nrows - g.nexc;
    idx.groups.push_back(std::move(g));
    // The verbatim rows in sp point into these records, so they are released last.
    recs.clear();
  }
};

}  // namespace

// Second pass over the input. types must come from the same records with the same skip, since
// column cells are stored in the form their type promises. Rows are held for one group at a time,
// but the finished blocks stay in memory.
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
  // The writer keeps references to idx and out.blocks and fills both, so neither may be replaced
  // while it is in use.
  GroupWriter w{model, types, s, idx, out.blocks};
  std::vector<Record> recs;
  size_t i = 0;
  input.walk([&](Record&& r) {
    if (i++ < skip) return true;
    recs.push_back(std::move(r));
    if (recs.size() >= idx.row_group) w.flush(recs);
    return true;
  });
  // The last group is usually shorter than the others. A table without rows gets no group at all.
  if (!recs.empty()) w.flush(recs);
  // Comes after the last flush, because the index needs the final row counts and all block
  // references.
  out.meta = write_index(idx);
  out.rows = idx.nrows;
  out.structured = idx.nstruct;
  out.groups = idx.groups.size();
  return out;
}

EncodeResult encode_table(const RowModel& model, TableKind kind, const std::vector<std::string>& names,
                          const std::vector<int>& types, RecordInput& input, size_t skip, int64_t row_group,
                          bool bloom, BlockBackend block_backend, std::optional<bool> header,
                          TableBlockTrial* trial) {
  EncodeSettings s;
  s.trial = trial;
  // Brought into range here as well as in write_pass, so that the statistics report the group size
  // really used.
  s.row_group = row_group <= 0 ? DEFAULT_ROW_GROUP : std::min(row_group, MAX_ROW_GROUP);
  s.bloom = bloom;
  s.backend = block_backend;
  TableOutput t = write_pass(model, kind, names, types, input, skip, s);
  EncodeResult res;
  res.streams.set("meta", std::move(t.meta));
  res.streams.set("blocks", std::move(t.blocks));
  Json coltypes = Json::array();
  for (int ty : types) coltypes.push_back(type_name(ty));
  res.stats = Json{{"rows", t.rows},
                   {"structured", t.structured},
                   {"verbatim", t.rows - t.structured},
                   {"columns", types.size()},
                   {"row_groups", t.groups},
                   {"row_group", s.row_group}};
  if (header) res.stats["header"] = *header;
  res.stats["coltypes"] = coltypes;
  return res;
}

// ---- engine -----------------------------------------------------------------------

namespace {

struct ExcRows {
  std::vector<uint64_t> rows;
  std::vector<Bytes> texts;
};

// Gives back row numbers in strictly rising order, which the merging loops and the binary search
// in decode_group depend on.
ExcRows parse_exceptions(BytesView raw, uint64_t nexc, uint64_t nrows) {
  ExcRows e;
  size_t pos = 0;
  uint64_t n = rd_varint(raw, pos);
  if (n != nexc) corrupt("verbatim row count differs");
  uint64_t r = 0;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t d = rd_varint(raw, pos);
    // Bounding the gap first keeps r + 1 + d from wrapping, so the second range test can be relied
    // on.
    if (d >= nrows) corrupt("verbatim row out of range");
    r = i == 0 ? d : r + 1 + d;
    if (r >= nrows) corrupt("verbatim row out of range");
    e.rows.push_back(r);
    e.texts.emplace_back(rd_bytes(raw, pos, rd_varint(raw, pos)));
  }
  if (pos != raw.size()) corrupt("bytes after verbatim rows");
  return e;
}

}  // namespace

// One entry for each scale from 0 to 18, the range canon_dec allows.
constexpr int kScales = 19;
// 2^100 is about 1.27 * 10^30: above every int64_t mantissa, and above every value computed digit
// by digit below, which has at most 30 digits.
const __int128 kHuge = static_cast<__int128>(1) << 100;

// A predicate number as an exact decimal, with floor(value * 10^s) for
// every scale s a stored decimal may have, so that typed cells (a mantissa
// and a scale) compare exactly with integer operations.
struct Bound {
  bool nan = false;
  qnum::Decimal dec;
  double approx = 0;  // rounded like the decimal zone maps
  __int128 fl[kScales] = {};
  bool exact[kScales] = {};

  static std::optional<Bound> of(const std::string& text) {
    auto d = qnum::parse_decimal(text);
    if (!d) return std::nullopt;
    Bound b;
    b.dec = *d;
    b.nan = d->kind == qnum::Decimal::NaN;
    for (int s = 0; s < kScales; ++s) {
      if (d->kind == qnum::Decimal::PosInf) {
        b.fl[s] = kHuge;
        continue;
      }
      if (d->kind == qnum::Decimal::NegInf) {
        b.fl[s] = -kHuge;
        continue;
      }
      // For 12.5 the digits are 125 and exp is 2. At scale 0, k is 2, so the floor is 12 with a
      // fraction left over. At scale 1, k is 3, and the floor is exactly 125. Digits missing on
      // the right are filled with zeros.
      const int64_t k = d->exp + s;  // integer digits of |value| * 10^s
      __int128 ip = 0;
      bool frac;
      if (k > 30) {
        // Too large to equal or exceed any stored mantissa at this scale, so the exact digits do
        // not matter. Marking it as having a fraction makes equality fail.
        ip = kHuge;
        frac = true;
      } else {
        for (int64_t i = 0; i < k; ++i) ip = ip * 10 + (i < int64_t(d->digits.size()) ? d->digits[size_t(i)] - '0' : 0);
        frac = int64_t(d->digits.size()) > std::max<int64_t>(k, 0);
      }
      // The floor of a negative number with a fraction is one lower: -12.5 at scale 0 gives -13.
      b.fl[s] = d->neg ? -ip - (frac ? 1 : 0) : ip;
      b.exact[s] = !frac;
    }
    if (b.nan) {
      b.approx = std::numeric_limits<double>::quiet_NaN();
    } else if (d->kind != qnum::Decimal::Finite) {
      b.approx = d->kind == qnum::Decimal::PosInf ? HUGE_VAL : -HUGE_VAL;
    } else {
      std::string_view t = qnum::strip_ascii(text);
      if (!t.empty() && t[0] == '+') t.remove_prefix(1);
      auto r = std::from_chars(t.data(), t.data() + t.size(), b.approx);
      // from_chars leaves its result alone when the number does not fit a double, so the limit it
      // tends to is chosen by hand: infinity for a huge value, zero for a tiny one.
      if (r.ec == std::errc::result_out_of_range)
        b.approx = d->exp > 0 ? (d->neg ? -HUGE_VAL : HUGE_VAL) : 0.0;
    }
    return b;
  }
  // value(m, s) >= this / <= this / == this
  bool below_or_at(int64_t m, int s) const { return !nan && m <= fl[s]; }
  // For the bound 12.5 at scale 0 the floor is 12 and not exact, so 12 fails and 13 passes. At
  // scale 1 it is 125 and exact, so 125 itself passes. A NaN bound matches nothing.
  bool above_or_at(int64_t m, int s) const { return !nan && (m > fl[s] || (m == fl[s] && exact[s])); }
  bool equals(int64_t m, int s) const { return !nan && exact[s] && m == fl[s]; }
};

// How one predicate tests a value.
struct Compiled {
  size_t col = 0;
  int type = T_STR;
  bool eq = false;
  bool has_lo = false, has_hi = false;
  std::optional<Bound> lo, hi, veq;  // numeric columns (veq: an equality value that is a number)
  std::string slo, shi, seq;          // texts

  bool eq_num() const { return veq.has_value(); }
  // A number cell (mantissa, scale) of a numeric column.
  bool match_number(int64_t m, int s) const {
    // An equality with a value that is no number cannot hold for a number cell.
    if (eq) return veq ? veq->equals(m, s) : false;
    if (has_lo && !lo->above_or_at(m, s)) return false;
    if (has_hi && !hi->below_or_at(m, s)) return false;
    return true;
  }
  bool match_text(std::string_view t) const {
    if (eq) return t == seq;
    if (has_lo && t < slo) return false;
    if (has_hi && t > shi) return false;
    return true;
  }
  // A cell given as text (verbatim rows, the header row, typed blocks of
  // text columns): numbers of the column's type compare as numbers.
  bool match_cell(std::string_view text) const {
    if (type == T_STR) return match_text(text);
    int64_t m = 0;
    uint32_t s = 0;
    const bool numeric = type == T_INT ? canon_int(text, m) : canon_dec(text, m, s);
    // On a number column an equality value that is no number is compared as text, so verbatim
    // cells such as "n/a" can still be found.
    if (eq && !veq) return text == seq;
    // A cell that is no number of the column's type lies in no range and equals no number.
    if (!numeric) return false;
    return match_number(m, static_cast<int>(s));
  }
};

namespace {

std::string json_text(const Json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (j.is_number_integer() || j.is_number_unsigned()) return j.dump();
  if (j.is_number_float()) return repr_double(j.get<double>());
  if (j.is_boolean()) return j.get<bool>() ? "true" : "false";
  if (j.is_null()) return "";
  return j.dump();
}

// A null or empty bound leaves that side of the range open. In an equality the same values mean
// the empty text.
bool is_open(const Json& j) { return j.is_null() || (j.is_string() && j.get_ref<const std::string&>().empty()); }

// A predicate value as an exact number (the shared reading of predicate
// texts); nothing when it is not one.
std::optional<Bound> json_bound(const Json& j) {
  if (j.is_boolean()) return Bound::of(j.get<bool>() ? "1" : "0");
  if (j.is_number() || j.is_string()) return Bound::of(json_text(j));
  return std::nullopt;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// Takes over the index and checks that it belongs to this model and this source. base is where the
// block area starts; it is compared with the size first, so that the subtraction cannot wrap, and
// the area has to reach exactly to the end.
TableEngine::TableEngine(TableIndex idx, ByteSourcePtr source, uint64_t base)
    : idx_(std::move(idx)), src_(std::move(source)), base_(base) {
  model_ = read_model(idx_.kind, idx_.model_blob, idx_.names);
  if (model_->ncols() != idx_.ncols()) corrupt("column count differs from the row model");
  names_known_ = model_->has_names();
  if (base_ > src_->size() || idx_.blocks_len != src_->size() - base_) corrupt("block area size differs from the index");
}

// Does nothing when the number of names is wrong, or when the header is said to be data but the
// model has none. With header_is_data the header also becomes a row of its own, which the scans
// put before all groups.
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

// A name is tried before a number, so a column named "2" is found by that text even if it is not
// at index 2. Otherwise a text of digits is an index, and negative ones count from the end: -1 is
// the last column.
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
  // At most 18 digits always fit in 64 bits, so stoll cannot overflow here.
  if (all_digits(d) && d.size() <= 18) return by_index(std::stoll(s));
  throw KeyError("no such column: '" + s + "'");
}

// The one way to a block's bytes, which keeps the checksum test and the read counters in one
// place. It runs on several threads at once during scans, so the source has to allow reads side by
// side. Blocks of length 0 cause no request.
Bytes TableEngine::fetch(const BlockRef& ref, ScanCounters* counters) const {
  if (ref.len == 0) return {};
  Bytes b = src_->read(base_ + ref.off, ref.len);
  if (counters) {
    counters->block_bytes_read += ref.len;
    counters->requests += 1;
  }
  if (idx_.checksums && !block_hash_matches(idx_, b, ref.hash))
    corrupt("block checksum mismatch (the container is damaged)");
  return b;
}

// Reads every block just for the checksum test in fetch; a mismatch is thrown. Without checksums
// nothing is read.
void TableEngine::verify_blocks() const {
  if (!idx_.checksums) return;
  for (const auto& g : idx_.groups) {
    fetch(g.layout, nullptr);
    fetch(g.exc, nullptr);
    for (const auto& cb : g.cols) {
      fetch(cb.data, nullptr);
      fetch(cb.bloom, nullptr);
    }
  }
}

namespace {
// The decoded column blocks of one row group, each read on first use.
class GroupColumns {
 public:
  GroupColumns(const TableIndex& idx, const GroupInfo& g, ScanCounters* k,
               std::function<Bytes(const BlockRef&, ScanCounters*)> fetch)
      : idx_(idx), g_(g), k_(k), fetch_(std::move(fetch)), cols_(idx.ncols()), raw_(idx.ncols()) {}
  // Reads and unpacks the blocks of the columns in `want` not yet held, on
  // up to `threads` threads (the unpacking is most of a block's cost).
  // Reads, unpacks and decodes the columns in `want` not yet held, with
  // the columns they refer to, on up to `threads` threads: the blocks side
  // by side, then the columns a level of references at a time.
  void prefetch(const std::vector<size_t>& want, size_t threads) {
    // With one thread the columns are left to be read one by one on demand.
    if (threads < 2) return;
    const size_t ncols = cols_.size();
    std::vector<size_t> set, frontier;
    std::vector<uint8_t> in(ncols, 0);
    auto add = [&](size_t c) {
      // Skips columns already held or already queued, so a column referred to by several others is
      // read once.
      if (c < ncols && !in[c] && !cols_[c] && g_.cols[c].data.len) {
        in[c] = 1;
        frontier.push_back(c);
      }
    };
    for (size_t c : want) add(c);
    std::vector<size_t> ref(ncols, SIZE_MAX);
    for (int round = 0; !frontier.empty() && round <= 64; ++round) {
      std::vector<size_t> todo;
      for (size_t c : frontier)
        if (!raw_[c]) todo.push_back(c);
      // One counter for each block, summed after the threads have ended, because the shared
      // counter is not guarded.
      std::vector<ScanCounters> ks(todo.size());
      parallel_for(
          todo.size(), [&](size_t i) { raw_[todo[i]] = decompress_block(fetch_(g_.cols[todo[i]].data, &ks[i])); },
          threads);
      if (k_)
        for (const auto& k : ks) {
          k_->block_bytes_read += k.block_bytes_read;
          k_->requests += k.requests;
        }
      std::vector<size_t> next;
      frontier.swap(next);
      for (size_t c : next) {
        set.push_back(c);
        if (idx_.typed) ref[c] = block_reference(*raw_[c]);
        // A referenced column joins the next round. If A refers to B and B to C, the rounds read
        // A, then B, then C.
        if (ref[c] != SIZE_MAX) add(ref[c]);
      }
    }
    if (!idx_.typed || !frontier.empty()) return;  // references too deep: left to the reads one by one
    // Level of each column: one more than the column it refers to.
    std::vector<int> level(ncols, -1);
    int top = 0;
    for (size_t c : set) {
      int depth = 0;
      size_t at = c;
      while (at < ncols && in[at] && ref[at] < ncols && in[ref[at]] && depth <= 64) at = ref[at], ++depth;
      if (depth > 64) return;  // a cycle: refused by the reads one by one
      level[c] = depth;
      top = std::max(top, depth);
    }
    // In order of level, so a column's reference is always taken up
    // before it: a worker waits only on a column another one is decoding.
    std::vector<size_t> order(set);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return level[a] < level[b]; });
    (void)top;
    const uint64_t nfit = g_.nrows - g_.nexc;
    std::vector<ColumnData> done(ncols);
    std::vector<uint8_t> ready(ncols, 0);
    std::mutex mu;
    std::condition_variable cv;
    bool failed = false;
    std::atomic<size_t> next{0};
    parallel_for(
        std::min(order.size(), threads),
        [&](size_t) {
          for (size_t i; (i = next++) < order.size();) {
            const size_t c = order[i];
            try {
              done[c] = decode_typed_column(idx_.types[c], *raw_[c], nfit, c, [&](size_t k) -> const ColumnData& {
                if (k >= ncols) corrupt("bad column reference");
                if (cols_[k]) return *cols_[k];
                // Waiting is allowed only for a column of a lower level. Such a column comes
                // earlier in the order, so another worker has it in hand or has finished it, and
                // two workers cannot wait for each other.
                if (!in[k] || level[k] >= level[c]) corrupt("bad column reference");
                std::unique_lock<std::mutex> lock(mu);
                cv.wait(lock, [&] { return ready[k] || failed; });
                if (failed && !ready[k]) corrupt("bad column reference");
                return done[k];
              });
            } catch (...) {
              std::lock_guard<std::mutex> lock(mu);
              // Wakes the workers that wait for this column; it will never become ready, and
              // without this they would sleep for ever.
              failed = true;
              cv.notify_all();
              throw;
            }
            std::lock_guard<std::mutex> lock(mu);
            ready[c] = 1;
            cv.notify_all();
          }
        },
        threads);
    for (size_t c : set) {
      cols_[c] = std::move(done[c]);
      raw_[c].reset();
    }
  }
  // Decodes a column on first use and keeps it. The reference stays valid because cols_ is never
  // resized. Typed blocks can call back in here for the columns they refer to, so it must run on
  // one thread.
  const ColumnData& operator()(size_t c) {
    if (c >= cols_.size()) corrupt("bad column reference");
    if (cols_[c]) return *cols_[c];
    // Blocks may refer to other columns; a chain of references is short
    // in anything the encoder writes.
    if (++depth_ > 64) corrupt("column references nested too deep");
    struct Leave {
      int& d;
      ~Leave() { --d; }
    } leave{depth_};
    if (g_.cols[c].data.len == 0) corrupt("missing column block");
    const uint64_t nfit = g_.nrows - g_.nexc;
    Bytes raw = raw_[c] ? std::move(*raw_[c]) : decompress_block(fetch_(g_.cols[c].data, k_));
    raw_[c].reset();
    if (idx_.typed)
      cols_[c] = decode_typed_column(idx_.types[c], raw, nfit, c, [this](size_t k) -> const ColumnData& { return (*this)(k); });
    else
      cols_[c] = decode_plain_column(idx_.types[c], raw, nfit);
    return *cols_[c];
  }
  // Hands a decoded column over; call once all columns are decoded.
  ColumnData take(size_t c) {
    (*this)(c);
    // Leaves a moved-from column behind that still counts as held. It may be called once for a
    // column, and not before all others that could refer to it are decoded.
    return std::move(*cols_[c]);
  }

 private:
  const TableIndex& idx_;
  const GroupInfo& g_;
  ScanCounters* k_;
  std::function<Bytes(const BlockRef&, ScanCounters*)> fetch_;
  std::vector<std::optional<ColumnData>> cols_;
  std::vector<std::optional<Bytes>> raw_;  // unpacked ahead by prefetch
  int depth_ = 0;
};

// Whether a group's zone maps rule a predicate out.
bool zone_rules_out(const Compiled& p, const ColumnBlock& cb, bool typed) {
  // Text zones are compared by bytes. Suppose the maximum was cut to "abc": "abd" lies above every
  // cell, but "abcx" may not, because the whole maximum could be "abcz". A text that starts with a
  // cut maximum therefore never rules the group out.
  if (p.type == T_STR) {
    if (!typed || !cb.has_zone) return false;
    auto above_max = [&](const std::string& t) {  // t > every cell
      if (!cb.smax_cut) return t > cb.smax;
      return t > cb.smax && !starts_with(t, cb.smax);
    };
    auto below_max = [&](const std::string& t) {  // every cell < t
      if (!cb.smax_cut) return cb.smax < t;
      return cb.smax < t && !starts_with(t, cb.smax);
    };
    if (p.eq) return p.seq < cb.smin || above_max(p.seq);
    if (p.has_lo && below_max(p.slo)) return true;
    if (p.has_hi && cb.smin > p.shi) return true;
    return false;
  }
  // Such an equality compares texts, about which a number zone says nothing.
  if (p.eq && !p.eq_num()) return false;
  // On a number column no zone means that the group has no number in it, and what is left to test
  // here needs one.
  if (!cb.has_zone) return true;
  if (p.type == T_INT) {
    if (p.eq) return !p.veq->nan && !(p.veq->below_or_at(cb.imin, 0) && p.veq->above_or_at(cb.imax, 0));
    if (p.has_lo && !p.lo->nan && !p.lo->above_or_at(cb.imax, 0)) return true;
    if (p.has_hi && !p.hi->nan && !p.hi->below_or_at(cb.imin, 0)) return true;
  } else {
    // Decimal zones hold rounded doubles; rounding keeps order, so comparing
    // them with the rounded bounds never skips a group that could match.
    if (p.eq) return p.veq->approx < cb.dmin || p.veq->approx > cb.dmax;
    if (p.has_lo && cb.dmax < p.lo->approx) return true;
    if (p.has_hi && cb.dmin > p.hi->approx) return true;
  }
  // A range whose lower bound is above its upper bound matches nothing in any group.
  if (p.has_lo && p.has_hi && qnum::compare(p.lo->dec, p.hi->dec) == 1) return true;
  return false;
}

}  // namespace

// Resolves the columns and prepares the bounds once for each scan, so errors in a predicate show
// before any block is read. A range bound that is no number is an error on a number column; an
// equality value that is none is allowed and compared as text.
std::vector<TableEngine::Compiled_> TableEngine::compile(const PredicateMap& where) const {
  std::vector<Compiled_> out;
  for (const auto& [key, pr] : where) {
    auto c = std::make_shared<Compiled>();
    c->col = resolve(key);
    c->type = idx_.types[c->col];
    const std::string& cname = idx_.names[c->col];
    if (pr.kind == Predicate::Kind::Equal) {
      c->eq = true;
      c->seq = json_text(pr.value);
      if (c->type != T_STR) c->veq = json_bound(pr.value);
    } else {
      auto bound = [&](const Json& j, bool& has, std::optional<Bound>& num, std::string& txt) {
        if (is_open(j)) return;
        has = true;
        txt = json_text(j);
        if (c->type == T_STR) return;
        num = json_bound(j);
        if (!num)
          throw ValueError("range bound " + j.dump() + " for column '" + utf8_replace_invalid(cname) +
                           "' is not a number");
      };
      bound(pr.lo, c->has_lo, c->lo, c->slo);
      bound(pr.hi, c->has_hi, c->hi, c->shi);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Zone maps are tested for all predicates first, because they cost no reading. Bloom filters are
// fetched after that, and only for equalities.
bool TableEngine::group_ruled_out(const GroupInfo& g, const std::vector<Compiled_>& preds, ScanCounters& k) const {
  for (const auto& p : preds)
    if (zone_rules_out(*p, g.cols[p->col], idx_.typed)) return true;
  for (const auto& pp : preds) {
    const Compiled& p = *pp;
    if (!p.eq || g.cols[p.col].bloom.len == 0) continue;
    std::string key;
    if (p.type == T_STR) {
      key = p.seq;
    } else if (p.type == T_INT && p.eq_num()) {
      // No integer equals 2.5 or a number beyond 64 bits, so the group is out without a read.
      // Otherwise the key is the canonical text, as column_stats stored it: a query for 5.0 looks
      // up "5".
      if (p.veq->nan || !p.veq->exact[0] || p.veq->fl[0] < INT64_MIN || p.veq->fl[0] > INT64_MAX) return true;
      key = std::to_string(static_cast<int64_t>(p.veq->fl[0]));
    } else {
      continue;
    }
    Bytes bloom = fetch(g.cols[p.col].bloom, &k);
    if (!bloom_may_contain(bloom, key)) return true;
  }
  return false;
}

namespace {

// Filters `sel` (fitting-row indexes) by one predicate on a decoded column.
void filter_column(const Compiled& p, const ColumnData& d, const RowModel& model, bool plain_display,
                   std::vector<uint32_t>& sel) {
  size_t out = 0;
  std::string buf;
  auto shown = [&](uint32_t i) -> std::string_view {
    buf.clear();
    d.append(i, buf);
    if (!plain_display) buf = model.display(p.col, buf);
    return buf;
  };
  if (d.rep == ColumnData::Dict) {
    // Each distinct text is tested once.
    std::vector<uint8_t> ok(d.span.size());
    for (size_t e = 0; e < d.span.size(); ++e) {
      std::string_view t = std::string_view(d.raw).substr(d.span[e].first, d.span[e].second);
      std::string disp = plain_display ? std::string() : model.display(p.col, t);
      ok[e] = p.type == T_STR ? p.match_text(plain_display ? t : disp) : p.match_cell(plain_display ? t : disp);
    }
    // The selection is compacted in place. That works because out never runs ahead of the element
    // being read, and it keeps the rows in rising order.
    for (uint32_t i : sel)
      if (ok[d.code[i]]) sel[out++] = i;
    sel.resize(out);
    return;
  }
  if (d.rep == ColumnData::Num && p.type != T_STR && !(p.eq && !p.eq_num())) {
    for (uint32_t i : sel) {
      if (!d.is_value(i)) continue;  // missing: no number
      // Integers and bare mantissas count as scale 0; in decimal form each cell has its own scale.
      const int s = d.form == FORM_DEC ? d.scale[i] : 0;
      if (p.match_number(d.ival[i], s)) sel[out++] = i;
    }
    sel.resize(out);
    return;
  }
  for (uint32_t i : sel) {
    std::string_view t;
    bool ok;
    if (p.type != T_STR) {
      ok = p.match_text(shown(i));  // an equality with a value that is no number
    } else if (plain_display && d.view(i, t)) {
      ok = p.match_text(t);
    } else {
      ok = p.match_text(shown(i));
    }
    if (ok) sel[out++] = i;
  }
  sel.resize(out);
}

}  // namespace

// Filters one group and builds at most row_cap result rows, while matched still counts all
// matches. A row_cap of 0 thus just counts. With as_text the rows are joined into one text,
// otherwise they are returned cell by cell. A group ruled out returns with scanned false but keeps
// the bytes read for its bloom filters.
TableEngine::GroupResult TableEngine::scan_group(size_t gi, const std::vector<Compiled_>& preds,
                                                 const std::vector<size_t>& proj, uint64_t row_cap, bool as_text,
                                                 size_t col_threads) const {
  GroupResult res;
  const GroupInfo& g = idx_.groups[gi];
  ScanCounters& k = res.counters;
  if (group_ruled_out(g, preds, k)) return res;
  res.scanned = true;
  const uint64_t nfit = g.nrows - g.nexc;
  ExcRows exc;
  if (g.nexc) exc = parse_exceptions(decompress_block(fetch(g.exc, &k)), g.nexc, g.nrows);
  std::vector<std::vector<Cell>> views(exc.texts.size());
  for (size_t e = 0; e < exc.texts.size(); ++e) views[e] = model_->view(exc.texts[e]);
  GroupColumns column(idx_, g, &k, [this](const BlockRef& r, ScanCounters* c) { return fetch(r, c); });
  const bool plain_display = idx_.kind == TableKind::Csv;

  // Fitting rows and verbatim rows are filtered apart, then merged back into
  // row order.
  std::vector<uint32_t> sel(nfit);
  for (uint64_t i = 0; i < nfit; ++i) sel[i] = static_cast<uint32_t>(i);
  std::vector<uint32_t> esel(exc.rows.size());
  for (size_t e = 0; e < esel.size(); ++e) esel[e] = static_cast<uint32_t>(e);
  if (nfit && col_threads > 1) {
    std::vector<size_t> want;
    for (const auto& p : preds) want.push_back(p->col);
    column.prefetch(want, col_threads);
  }
  for (const auto& p : preds) {
    // A predicate's column is asked for only while fitting rows remain, so a selective first
    // predicate can save the reading of later columns.
    if (!sel.empty()) filter_column(*p, column(p->col), *model_, plain_display, sel);
    size_t out = 0;
    for (uint32_t e : esel) {
      const Cell& cell = views[e][p->col];
      // A cell missing from a verbatim row matches no predicate.
      if (cell && p->match_cell(*cell)) esel[out++] = e;
    }
    esel.resize(out);
    if (sel.empty() && esel.empty()) break;
  }
  res.matched = sel.size() + esel.size();
  k.matched = res.matched;
  const uint64_t take = std::min<uint64_t>(res.matched, row_cap);
  if (take == 0) return res;

  Bytes qbm;
  const size_t per = (idx_.ncols() + 7) / 8;
  // Text output shows a missing cell as the empty text: no quote flags needed.
  const bool fields = !as_text && cells_as_fields_ && model_->uses_quote_flags();
  if (!as_text && (unquoted_empty_missing_ || fields) && model_->uses_quote_flags()) qbm = quote_flags(g, nfit, &k);
  std::vector<const ColumnData*> pc;
  if (!sel.empty()) {
    if (col_threads > 1) column.prefetch(proj, col_threads);
    for (size_t c : proj) pc.push_back(&column(c));
  }
  // Fitting row i lies at group row fit_row[i] (verbatim rows in between).
  // Verbatim rows given as rows keep a missing cell apart from an empty
  // text where the fitting rows do (predicates above saw them as text).
  if (!as_text && (unquoted_empty_missing_ || fields) && model_->uses_quote_flags())
    for (uint32_t e : esel) views[e] = model_->view_missing_apart(exc.texts[e]);
  std::vector<uint32_t> fit_row;
  if (!esel.empty() && !sel.empty()) {
    fit_row.reserve(nfit);
    size_t e = 0;
    // Maps fitting rows to group rows. With 4 rows of which row 1 is verbatim, the result is 0, 2,
    // 3. It is built only when both kinds have matches, as otherwise there is nothing to merge.
    for (uint64_t r = 0; r < g.nrows; ++r) {
      if (e < exc.rows.size() && exc.rows[e] == r) ++e;
      else fit_row.push_back(static_cast<uint32_t>(r));
    }
  }
  size_t a = 0, b = 0;
  std::string buf;
  if (as_text) {
    std::string& out = res.text;
    // Row ends are needed just when the caller may have to cut the text at a row limit.
    const bool want_ends = row_cap != UINT64_MAX;
    if (want_ends) res.ends.reserve(take);
    for (uint64_t n = 0; n < take; ++n) {
      bool from_fit;
      // Takes whichever row comes first in the group. Both selections are in rising order, so
      // comparing their heads is enough.
      if (a < sel.size() && b < esel.size()) from_fit = fit_row[sel[a]] < exc.rows[esel[b]];
      else from_fit = a < sel.size();
      if (from_fit) {
        const uint32_t i = sel[a++];
        for (size_t j = 0; j < proj.size(); ++j) {
          if (j) out += ',';
          if (plain_display) {
            pc[j]->append(i, out);
          } else {
            buf.clear();
            pc[j]->append(i, buf);
            out += model_->display(proj[j], buf);
          }
        }
      } else {
        const uint32_t e = esel[b++];
        for (size_t j = 0; j < proj.size(); ++j) {
          if (j) out += ',';
          if (const Cell& cell = views[e][proj[j]]) out += *cell;
        }
      }
      out += '\n';
      if (want_ends) res.ends.push_back(out.size());
      // Room for all the rows at the first row's length, plus a little (a
      // long first row reserves no more than 64 MiB; past that it grows).
      if (n == 0) {
        const uint64_t guess = uint64_t(out.size()) * take + uint64_t(out.size()) * take / 8;
        out.reserve(static_cast<size_t>(std::min<uint64_t>(guess, uint64_t(64) << 20)));
      }
    }
    return res;
  }
  res.rows.reserve(take);
  while (res.rows.size() < take) {
    bool from_fit;
    if (a < sel.size() && b < esel.size()) from_fit = fit_row[sel[a]] < exc.rows[esel[b]];
    else from_fit = a < sel.size();
    Row row;
    row.reserve(proj.size());
    if (from_fit) {
      const uint32_t i = sel[a++];
      for (size_t j = 0; j < proj.size(); ++j) {
        const size_t c = proj[j];
        buf.clear();
        pc[j]->append(i, buf);
        std::string text = plain_display ? buf : model_->display(c, buf);
        // Column c of fitting row i is bit c % 8 of byte i * per + c / 8, the place layout_block
        // put it. Without flags every cell counts as unquoted.
        const bool quoted = !qbm.empty() && ((static_cast<uint8_t>(qbm[i * per + c / 8]) >> (c % 8)) & 1);
        if (unquoted_empty_missing_ && text.empty() && !quoted) row.emplace_back(std::nullopt);
        else if (fields && quoted) row.emplace_back(quote_field(text));
        else row.emplace_back(std::move(text));
      }
    } else {
      const uint32_t e = esel[b++];
      for (size_t c : proj) {
        const Cell& cell = views[e][c];
        if (fields && cell && cell->empty()) row.emplace_back(quote_field(""));  // a quoted empty field
        else row.push_back(fields ? as_field(cell) : cell);
      }
    }
    res.rows.push_back(std::move(row));
  }
  return res;
}

std::vector<size_t> TableEngine::projection(const std::optional<Projection>& select) const {
  std::vector<size_t> proj;
  if (select)
    for (const auto& key : *select) proj.push_back(resolve(key));
  else
    for (size_t c = 0; c < idx_.ncols(); ++c) proj.push_back(c);
  return proj;
}

// Both ends of the range are included.
std::vector<size_t> TableEngine::groups_to_scan(std::optional<std::pair<uint64_t, uint64_t>> only_groups) const {
  std::vector<size_t> todo;
  for (size_t gi = 0; gi < idx_.groups.size(); ++gi)
    if (!only_groups || (gi >= only_groups->first && gi <= only_groups->second)) todo.push_back(gi);
  return todo;
}

// A header row that is data matches like any row, on its texts.
bool TableEngine::header_row_matches(const std::vector<Compiled_>& preds) const {
  for (const auto& p : preds) {
    const Cell& cell = (*header_row_)[p->col];
    if (!cell || !p->match_cell(*cell)) return false;
  }
  return true;
}

// Writes matching rows as comma-separated lines in table order, passing the sink whole rows in
// pieces. A missing or negative limit means no limit. k.matched counts all matches, also those
// beyond the limit, so groups are still scanned after the limit is reached.
void TableEngine::scan_text(const PredicateMap& where, const std::optional<Projection>& select,
                            std::optional<int64_t> limit, ScanCounters& k,
                            const std::function<void(std::string_view)>& sink) const {
  const std::vector<Compiled_> preds = compile(where);
  const std::vector<size_t> proj = projection(select);
  k.total_groups = idx_.groups.size();
  k.total_block_bytes = idx_.blocks_len;
  const uint64_t cap = !limit || *limit < 0 ? UINT64_MAX : static_cast<uint64_t>(*limit);
  std::atomic<uint64_t> shown{0};
  std::string head;
  if (header_row_) {
    if (header_row_matches(preds)) {
      k.matched++;
      if (cap > 0) {
        for (size_t j = 0; j < proj.size(); ++j) {
          if (j) head += ',';
          if (const Cell& cell = (*header_row_)[proj[j]]) head += *cell;
        }
        head += '\n';
        shown = 1;
      }
    }
  }
  const std::vector<size_t> todo = groups_to_scan(std::nullopt);
  // Groups are spread over the cores; when fewer groups than cores can
  // match (by their zone maps), each unpacks its column blocks on the cores
  // left over.
  size_t live = 0;
  for (size_t gi : todo) {
    bool out = false;
    for (const auto& p : preds) out = out || zone_rules_out(*p, idx_.groups[gi].cols[p->col], idx_.typed);
    live += !out;
  }
  // With 16 cores and 3 groups left after the zone maps, 3 workers run, and each has 5 threads for
  // its columns.
  const size_t workers = std::min(cores(), std::max<size_t>(live, 1));
  const size_t col_threads = std::max<size_t>(1, cores() / workers);
  std::string pending = std::move(head);
  // Output leaves in pieces of about this size.
  constexpr size_t kFlush = size_t(1) << 20;
  ordered_parallel<GroupResult>(
      todo.size(), workers, 2 * workers,
      [&](size_t i) {
        // Rows already shown bound the rows this group can still add; once
        // the limit is reached groups are only counted.
        const uint64_t before = shown.load();
        const uint64_t room = cap == UINT64_MAX ? UINT64_MAX : cap - std::min(cap, before);
        return scan_group(todo[i], preds, proj, room, true, col_threads);
      },
      [&](size_t, GroupResult&& r) {
        k.block_bytes_read += r.counters.block_bytes_read;
        k.requests += r.counters.requests;
        if (!r.scanned) return true;
        k.groups_scanned++;
        k.matched += r.matched;
        if (r.text.empty()) return true;
        const uint64_t now = shown.load();
        const uint64_t room = cap == UINT64_MAX ? UINT64_MAX : cap - std::min(cap, now);
        std::string_view text = r.text;
        uint64_t rows = r.ends.size();
        if (cap != UINT64_MAX && rows > room) {
          // ends holds the length of the text after each row. With ends 6, 13, 20 and room for 2
          // rows, the first 13 bytes are kept.
          text = text.substr(0, room ? r.ends[room - 1] : 0);
          rows = room;
        }
        if (cap != UINT64_MAX) shown = now + rows;
        // Short texts are gathered to save calls. When the next one would reach the limit, the
        // gathered text goes out first to keep the order.
        if (pending.size() + text.size() < kFlush) {
          pending += text;
        } else {
          if (!pending.empty()) sink(pending);
          pending.clear();
          sink(text);
        }
        return true;
      });
  if (!pending.empty()) sink(pending);
}

// Returns rows in table order. Under a limit it stops reading early, so the counters then describe
// the part that was read and matched is the number of rows returned.
std::vector<Row> TableEngine::scan(const PredicateMap& where, const std::optional<Projection>& select,
                                   std::optional<int64_t> limit, ScanCounters& k,
                                   std::optional<std::pair<uint64_t, uint64_t>> only_groups) const {
  const std::vector<Compiled_> preds = compile(where);
  const std::vector<size_t> proj = projection(select);

  k.total_groups = idx_.groups.size();
  k.total_block_bytes = idx_.blocks_len;
  std::vector<Row> out;
  const bool unlimited = !limit || *limit < 0;
  k.limited = !unlimited;
  const uint64_t cap = unlimited ? UINT64_MAX : static_cast<uint64_t>(*limit);
  // A limited scan looks for one row past the limit, to tell whether more
  // rows matched than it returns.
  const uint64_t want = unlimited ? UINT64_MAX : cap + 1;
  // The header row stands before group 0, so a scan of a later range of groups leaves it out;
  // otherwise it would be returned once for each range.
  if (header_row_ && (!only_groups || only_groups->first == 0)) {
    if (header_row_matches(preds)) {
      k.matched++;
      if (want > 0) {
        Row row;
        for (size_t c : proj)
          row.push_back(cells_as_fields_ && model_->uses_quote_flags() ? as_field((*header_row_)[c])
                                                                       : (*header_row_)[c]);
        out.push_back(std::move(row));
      }
    }
  }
  const std::vector<size_t> todo = groups_to_scan(only_groups);

  // Groups run on the cores in waves; results are taken in group order, and
  // a group is only taken while the limit is not yet reached before it, as
  // a one-at-a-time scan would.
  const size_t wave = unlimited ? std::max<size_t>(todo.size(), 1)
                                : std::max<size_t>(2, std::thread::hardware_concurrency());
  size_t done = 0;
  for (size_t start = 0; start < todo.size(); start += wave) {
    if (out.size() >= want) break;
    const size_t n = std::min(wave, todo.size() - start);
    std::vector<GroupResult> res(n);
    // No group needs to give more rows than are missing before the wave. Together the groups of a
    // wave can exceed this, and the loop below drops the surplus.
    const uint64_t room = want - out.size();
    parallel_for(n, [&](size_t i) { res[i] = scan_group(todo[start + i], preds, proj, room); });
    done = start + n;
    for (auto& r : res) {
      // Bytes of every group read count, also of one read past the limit.
      k.block_bytes_read += r.counters.block_bytes_read;
      k.requests += r.counters.requests;
      if (!r.scanned) {
        k.groups_pruned++;
        continue;
      }
      k.groups_scanned++;
      if (out.size() >= want) continue;
      if (unlimited) k.matched += r.matched;
      for (auto& row : r.rows) {
        if (out.size() >= want) break;
        out.push_back(std::move(row));
      }
    }
  }
  if (!unlimited) {
    k.groups_unread = todo.size() - done;
    // With a limit of 10, up to 11 rows are collected. An eleventh proves that more matched; it is
    // removed again and limit_reached is set.
    if (out.size() > cap) {
      out.resize(cap);
      k.limit_reached = true;
    }
    k.matched = out.size();
  }
  return out;
}

// Steps over the terminator list to reach the flags, as they have no offset of their own. Empty
// means that no cell in the group was quoted.
Bytes TableEngine::quote_flags(const GroupInfo& g, uint64_t nfit, ScanCounters* counters) const {
  if (!g.layout.len) return Bytes();
  Bytes lay = decompress_block(fetch(g.layout, counters));
  size_t pos = 0;
  if (rd_byte(lay, pos) > 2) corrupt("bad terminator");
  uint64_t nother = rd_varint(lay, pos);
  if (nother > g.nrows) corrupt("bad terminator count");
  for (uint64_t i = 0; i < nother; ++i) {
    rd_varint(lay, pos);
    rd_byte(lay, pos);
  }
  if (!rd_byte(lay, pos)) return Bytes();
  return Bytes(rd_bytes(lay, pos, nfit * ((idx_.ncols() + 7) / 8)));
}

// Gives a caller whole decoded columns, together with the verbatim rows, their cells and, if asked
// for, the quote flags. A column listed twice is shared, not decoded twice.
DecodedGroup TableEngine::decode_group_columns(size_t gi, const std::vector<size_t>& cols, bool want_quote_flags,
                                               ScanCounters* k) const {
  if (gi >= idx_.groups.size()) throw IndexError("row group out of range");
  const GroupInfo& g = idx_.groups[gi];
  DecodedGroup out;
  const uint64_t nfit = g.nrows - g.nexc;
  if (g.nexc) {
    ExcRows exc = parse_exceptions(decompress_block(fetch(g.exc, k)), g.nexc, g.nrows);
    out.exc_rows = std::move(exc.rows);
    for (const auto& t : exc.texts) out.exc_cells.push_back(model_->view_missing_apart(t));
  }
  if (want_quote_flags && model_->uses_quote_flags() && nfit) out.quote_flags = quote_flags(g, nfit, k);
  GroupColumns column(idx_, g, k, [this](const BlockRef& r, ScanCounters* c) { return fetch(r, c); });
  for (size_t c : cols) {
    if (c >= idx_.ncols()) throw IndexError("column out of range");
    // All columns are decoded before the first is taken, because a column still to be decoded may
    // refer to one that would already have been moved away.
    if (nfit) column(c);
  }
  std::vector<std::shared_ptr<const ColumnData>> taken(idx_.ncols());
  for (size_t c : cols) {
    if (!taken[c]) {
      if (nfit) {
        taken[c] = std::make_shared<const ColumnData>(column.take(c));
      } else {
        auto none = std::make_shared<ColumnData>();
        // A group of verbatim rows alone has no fitting cells, so the column stays empty and
        // carries its type only.
        none->type = idx_.types[c];
        taken[c] = none;
      }
    }
    out.cols.push_back(taken[c]);
  }
  return out;
}

Bytes TableEngine::decode_all() const {
  Bytes all;
  decode_to([&](BytesView piece) { all.append(piece); });
  return all;
}

// Rebuilds the original text of one group, byte for byte, from columns, verbatim rows and
// terminators. It counts nothing and returns the whole group as one piece.
Bytes TableEngine::decode_group(const GroupInfo& g, size_t col_threads) const {
  const size_t ncols = idx_.ncols();
  const uint64_t nfit = g.nrows - g.nexc;
  ExcRows exc;
  if (g.nexc) exc = parse_exceptions(decompress_block(fetch(g.exc, nullptr)), g.nexc, g.nrows);
  // A group without a layout block has LF after every row and no quoted cells, so this is the
  // complete default.
  std::vector<uint8_t> terms(g.nrows, TERM_LF);
  Bytes qbm;
  const size_t per = (ncols + 7) / 8;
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
      // The distances add up from row 0, as layout_block wrote them: 2 and 2 mean rows 2 and 4.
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
  GroupColumns column(idx_, g, nullptr, [this](const BlockRef& r, ScanCounters* c) { return fetch(r, c); });
  if (col_threads > 1 && nfit) {
    std::vector<size_t> all(ncols);
    for (size_t c = 0; c < ncols; ++c) all[c] = c;
    column.prefetch(all, col_threads);
  }

  std::vector<const ColumnData*> cols(ncols);
  // Run on one thread, since GroupColumns has no lock. The pointers stay valid while column lives,
  // and the parallel parts below only read through them.
  for (size_t c = 0; c < ncols; ++c) cols[c] = &column(c);
  // Cells held as numbers are written out a column at a time (a tight loop
  // each, side by side when there are threads to spare); the rows then
  // take every cell as text.
  std::vector<Bytes> shown(ncols);
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> shown_at(ncols);
  parallel_for(
      ncols,
      [&](size_t c) {
        if (cols[c]->rep != ColumnData::Num) return;
        format_cells(*cols[c], shown[c], shown_at[c]);
      },
      col_threads);
  // Where each column's cells lie as text, for rows joined as they are.
  struct Cells {
    const char* base = nullptr;
    const std::pair<uint32_t, uint32_t>* at = nullptr;
    const uint32_t* code = nullptr;
    std::string_view get(uint64_t i) const {
      const auto& s = at[code ? code[i] : i];
      return {base + s.first, s.second};
    }
  };
  std::optional<std::vector<std::string>> join;
  // A quoted cell needs the row model to write it, so the quick way of joining is open only to
  // groups without quote flags.
  if (qbm.empty()) join = model_->plain_join();
  std::vector<Cells> src(ncols);
  if (join) {
    for (size_t c = 0; c < ncols; ++c) {
      const ColumnData& d = *cols[c];
      if (d.rep == ColumnData::Num) src[c] = {shown[c].data(), shown_at[c].data(), nullptr};
      else src[c] = {d.raw.data(), d.span.data(), d.rep == ColumnData::Dict ? d.code.data() : nullptr};
    }
  }
  // The same rows, sized first and then copied into place.
  auto joined = [&](uint64_t r0, uint64_t r1, size_t e, uint64_t f, Bytes& out) {
    const std::vector<std::string>& j = *join;
    uint64_t fixed = 0;
    for (const auto& t : j) fixed += t.size();
    uint64_t total = 0;
    {
      size_t e2 = e;
      uint64_t f2 = f;
      for (uint64_t r = r0; r < r1; ++r) {
        if (e2 < exc.rows.size() && exc.rows[e2] == r) {
          total += exc.texts[e2++].size();
        } else {
          total += fixed;
          for (size_t c = 0; c < ncols; ++c) total += src[c].get(f2).size();
          ++f2;
        }
        total += terms[r] == TERM_CRLF ? 2 : terms[r] == TERM_LF ? 1 : 0;
        // Tested while adding up, before any memory is taken for the result.
        if (total > MAX_DECODED) throw QZ7Error("decoded table exceeds the decode ceiling");
      }
    }
    out.resize(static_cast<size_t>(total));
    char* p = out.data();
    auto put = [&p](std::string_view t) {
      std::memcpy(p, t.data(), t.size());
      p += t.size();
    };
    for (uint64_t r = r0; r < r1; ++r) {
      if (e < exc.rows.size() && exc.rows[e] == r) {
        put(exc.texts[e++]);
      } else {
        // join has one more text than there are columns: the first stands before the first cell,
        // and entry c + 1 follows cell c.
        put(j[0]);
        for (size_t c = 0; c < ncols; ++c) {
          put(src[c].get(f));
          put(j[c + 1]);
        }
        ++f;
      }
      put(term_text(terms[r]));
    }
  };
  // Rows [r0, r1), the first verbatim one at e and fitting one at f.
  auto rows = [&](uint64_t r0, uint64_t r1, size_t e, uint64_t f, Bytes& out) {
    if (join) {
      joined(r0, r1, e, f, out);
      return;
    }
    // Room for short cells, so that the text is not moved as it grows
    // (pages reserved and not written cost nothing).
    out.reserve(static_cast<size_t>(std::min<uint64_t>((r1 - r0) * (ncols + 1) * 16, MAX_DECODED)));
    std::vector<std::string_view> cells(ncols);
    std::vector<uint8_t> quoted(ncols, 0);
    for (uint64_t r = r0; r < r1; ++r) {
      if (e < exc.rows.size() && exc.rows[e] == r) {
        out += exc.texts[e++];
      } else {
        for (size_t c = 0; c < ncols; ++c) {
          if (cols[c]->rep == ColumnData::Num) cells[c] = std::string_view(shown[c]).substr(shown_at[c][f].first, shown_at[c][f].second);
          else cols[c]->view(f, cells[c]);
          quoted[c] = qbm.empty() ? 0 : (static_cast<uint8_t>(qbm[f * per + c / 8]) >> (c % 8)) & 1;
        }
        model_->rebuild(cells, quoted, out);
        ++f;
      }
      out += term_text(terms[r]);
      if (out.size() > MAX_DECODED) throw QZ7Error("decoded table exceeds the decode ceiling");
    }
  };
  // Long groups are written in pieces side by side when there are threads
  // to spare.
  const size_t pieces = col_threads > 1 && g.nrows >= 8192 ? col_threads : 1;
  std::vector<Bytes> part(pieces);
  parallel_for(pieces, [&](size_t p) {
    const uint64_t r0 = g.nrows * p / pieces, r1 = g.nrows * (p + 1) / pieces;
    // e is the number of verbatim rows before r0, so r0 - e fitting rows come before it. With
    // verbatim rows 3, 4 and 9 and r0 = 8, e is 2 and the piece starts at fitting row 6.
    const size_t e = static_cast<size_t>(std::lower_bound(exc.rows.begin(), exc.rows.end(), r0) - exc.rows.begin());
    rows(r0, r1, e, r0 - e, part[p]);
  });
  if (pieces == 1) return std::move(part[0]);
  uint64_t total = 0;
  for (const auto& piece : part) total += piece.size();
  if (total > MAX_DECODED) throw QZ7Error("decoded table exceeds the decode ceiling");
  Bytes out;
  out.reserve(static_cast<size_t>(total));
  for (const auto& piece : part) out += piece;
  return out;
}

void TableEngine::decode_to(const std::function<void(BytesView)>& sink) const {
  // Handed over one row group at a time, so a caller that checks or writes
  // the output as it comes never holds the whole table (a few groups are
  // decoded ahead on the cores). Bloom filters play no part in the
  // output; they are checked here so that a restore (and so `integrity`)
  // proves every byte a query may rely on.
  for (const auto& g : idx_.groups)
    for (const auto& cb : g.cols) fetch(cb.bloom, nullptr);
  // Text that stands before the first row. A table without groups has nothing to attach it to, so
  // it is then sent alone.
  Bytes prefix = model_->prefix();
  uint64_t total = 0;
  if (idx_.groups.empty() && !prefix.empty()) sink(prefix);
  const size_t workers = cores();
  // Fewer groups than cores: each group's columns are decoded side by side.
  const size_t col_threads = idx_.groups.size() < workers ? workers / std::max<size_t>(1, idx_.groups.size()) : 1;
  ordered_parallel<Bytes>(
      idx_.groups.size(), workers, 2 * workers,
      [&](size_t i) { return decode_group(idx_.groups[i], col_threads); },
      [&](size_t, Bytes&& p) {
        if (!prefix.empty()) {
          p.insert(0, prefix);  // the header goes out with the first group
          prefix.clear();
        }
        // Adds up the groups, since each of them may stay below the ceiling while the table does
        // not.
        total += p.size();
        if (total > MAX_DECODED) throw QZ7Error("decoded table exceeds the decode ceiling");
        sink(p);
        return true;
      });
}

// Under a limit some groups were never looked at, so only those ruled out count as skipped and the
// unread ones are listed apart. Without a limit, every group that was not scanned was skipped.
Json scan_stats(const ScanCounters& k) {
  Json j{{"matched", k.matched},
         {"groups_scanned", k.groups_scanned},
         {"total_groups", k.total_groups},
         {"groups_skipped", k.limited ? k.groups_pruned : k.total_groups - k.groups_scanned},
         {"bytes_read", k.block_bytes_read},
         {"total_block_bytes", k.total_block_bytes}};
  if (k.limited) {
    j["groups_unread_at_limit"] = k.groups_unread;
    j["limit_reached"] = k.limit_reached;
  }
  return j;
}

// Opens a container held in memory, whose block stream has no data in front of it, hence base 0.
// The kind in the index must be the one the caller expects, as it decides which row model reads
// the blob.
std::unique_ptr<TableEngine> engine_from_streams(const StreamSet& streams, TableKind kind, const std::string& what) {
  TableIndex idx = read_index(streams.at("meta"));
  if (idx.kind != kind) throw QZ7Error("corrupt queryable container: not " + what);
  return std::make_unique<TableEngine>(std::move(idx), std::make_shared<MemorySource>(streams.at("blocks")), 0);
}

}  // namespace qz7::qtable
