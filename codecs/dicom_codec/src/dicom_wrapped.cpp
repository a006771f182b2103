/*
 * Codes two kinds of DICOM file whose pixels are wrapped, so that each can be restored byte for
 * byte. Encapsulated pixel data is walked item by item: the values go back to back into the stream
 * "frames", the lengths and the packed header and tail into meta. A deflated data set is inflated,
 * a zlib setting that reproduces its stream is searched for, and the inflated file goes to the
 * inner layout. Both encoders return false before they write to meta or out. The decoders read
 * meta in the order it was written, so the two sides must change together.
 */
#include "dicom_wrapped.hpp"

#include <zlib.h>

#include <algorithm>

#include "dicom_header.hpp"
#include "dicom_rest.hpp"
#include "qz7/errors.hpp"
#include "qz7/executor.hpp"

namespace qz7::dicom {

namespace {

// The third byte is zero, so uses of it give the length 4: read as a C string it would end after
// two bytes.
constexpr char kItem[] = "\xFE\xFF\x00\xE0";          // (FFFE,E000), little endian
constexpr char kSequenceEnd[] = "\xFE\xFF\xDD\xE0";  // (FFFE,E0DD)

// The uint8_t casts keep bytes of 0x80 and above from sign-extending. The caller makes sure that
// four bytes are there at p.
uint32_t u32le(BytesView s, size_t p) {
  return uint32_t(uint8_t(s[p])) | uint32_t(uint8_t(s[p + 1])) << 8 | uint32_t(uint8_t(s[p + 2])) << 16 |
         uint32_t(uint8_t(s[p + 3])) << 24;
}

void put_u32le(Bytes& o, uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace

// Meta: the header size (up to the first item), the item count, each item's
// length, the sequence delimiter's length; then the packed header and tail.
// Stream "frames": the items' values back to back, as one opaque blob.
bool encode_encapsulated(BytesView data, kit::MetaWriter& meta, StreamSet& out, Stats& stats) {
  const std::optional<size_t> start = find_encapsulated_pixels(data);
  if (!start) return false;
  std::vector<uint32_t> lengths;
  size_t pos = *start;
  uint32_t end_length = 0;
  for (;;) {
    // The length check below keeps pos within data, so this difference does not wrap round.
    if (data.size() - pos < 8) return false;
    const BytesView tag = data.substr(pos, 4);
    const uint32_t length = u32le(data, pos + 4);
    pos += 8;
    if (tag == BytesView(kSequenceEnd, 4)) {
      // Kept as read, not assumed to be zero, so that decoding gives the same delimiter back. pos
      // now stands at the first byte of the tail.
      end_length = length;
      break;
    }
    // An undefined length (0xFFFFFFFF) is refused here too, unless that many bytes really follow.
    if (tag != BytesView(kItem, 4) || length > data.size() - pos) return false;
    lengths.push_back(length);
    pos += length;
  }
  meta.varint(*start);
  meta.varint(lengths.size());
  Bytes values;
  size_t at = *start;
  // With a start of 1000 and lengths 0 and 500, the values lie at 1008 (empty) and 1016, and at
  // ends at 1516, where the delimiter begins.
  for (uint32_t n : lengths) {
    meta.varint(n);
    values.append(data.substr(at + 8, n));
    at += 8 + n;
  }
  meta.varint(end_length);
  PixelLayout px;  // every compressed syntax is explicit VR little endian
  // The task reads start, pos and px by reference, so they must stay unchanged until rest.get().
  Task<Bytes> rest = Executor::shared().submit([&] { return pack_rest(data.substr(0, *start), data.substr(pos), px, data.size()); });
  const size_t value_bytes = values.size();
  out.set("frames", pack_opaque(values));
  const Bytes packed_rest = rest.get();
  // Written without a length, so it has to come last: the decoder takes all that remains of meta.
  for (char ch : packed_rest) meta.byte(uint8_t(ch));
  stats["header_form"] = int(uint8_t(packed_rest[0]));
  stats["header_packed_bytes"] = packed_rest.size();
  stats["header_bytes"] = *start;
  stats["fragments"] = lengths.size();
  stats["fragment_bytes"] = value_bytes;
  stats["fragment_backend"] = int(uint8_t(out.at("frames")[0]));
  return true;
}

void decode_encapsulated(const StreamSet& in, Reader& meta, kit::Output& out, int version) {
  const uint64_t head_size = meta.varint();
  const uint64_t count = meta.count();
  std::vector<uint32_t> lengths(count);
  uint64_t total = 0;
  for (uint32_t& n : lengths) {
    const uint64_t v = meta.varint();
    if (v > UINT32_MAX) throw ValueError("bad fragment length");
    n = uint32_t(v);
    total += n;
  }
  const uint64_t end_length = meta.varint();
  if (end_length > UINT32_MAX) throw ValueError("bad sequence delimiter");
  // Each item and the delimiter take 8 header bytes: lengths 0 and 500 need 500 + 8 * 3 = 524.
  // Checked before anything is unpacked, as total is then the limit for the frames blob.
  if (total + 8 * (count + 1) > out.limit()) throw ValueError("fragments exceed the declared size");
  const Bytes rest = unpack_rest(meta.take(meta.remaining()), out.limit(), version);
  if (head_size > rest.size()) throw ValueError("header longer than the rest stream");
  const Bytes values = unpack_opaque(in.at("frames"), total);
  // The limit only stops a blob that is too long; a short one would leave the last items without
  // their bytes.
  if (values.size() != total) throw ValueError("fragments are cut short");
  out.put(BytesView(rest).substr(0, head_size));
  size_t at = 0;
  Bytes item;
  for (uint32_t n : lengths) {
    item.assign(kItem, 4);
    put_u32le(item, n);
    out.put(item);
    out.put(BytesView(values).substr(at, n));
    at += n;
  }
  item.assign(kSequenceEnd, 4);
  put_u32le(item, uint32_t(end_length));
  out.put(item);
  out.put(BytesView(rest).substr(head_size));
}

namespace {

struct DeflateSetting {
  int level, mem_level, strategy;
};

struct Deflater {
  z_stream z{};
  bool live = false;
  explicit Deflater(const DeflateSetting& s) {
    // Negative window bits mean raw deflate, with no zlib header or checksum. The 15 is not stored
    // in meta, so encoding and decoding both depend on it staying the same.
    live = deflateInit2(&z, s.level, Z_DEFLATED, -15, s.mem_level, s.strategy) == Z_OK;
  }
  ~Deflater() {
    if (live) deflateEnd(&z);
  }
};

// Deflates input with the setting; with `expect`, stops at the first byte
// that differs from it and gives nothing back.
std::optional<Bytes> deflate_with(BytesView input, const DeflateSetting& s, const BytesView* expect) {
  Deflater d(s);
  if (!d.live) throw Failure("ZlibError", "cannot start deflate");
  Bytes out;
  constexpr size_t kStep = 1 << 16;
  size_t fed = 0;
  for (;;) {
    // An input of 150000 bytes goes in as 65536, 65536 and 18928, the last with Z_FINISH. Empty
    // input finishes on the first pass.
    const size_t take = std::min(kStep, input.size() - fed);
    d.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + fed));
    d.z.avail_in = uInt(take);
    fed += take;
    const int flush = fed == input.size() ? Z_FINISH : Z_NO_FLUSH;
    int r;
    // Output space left over means that deflate has taken the whole chunk, so next_in may move on;
    // when finishing, only Z_STREAM_END ends the loop.
    do {
      const size_t have = out.size();
      out.resize(have + kStep);
      d.z.next_out = reinterpret_cast<Bytef*>(out.data() + have);
      d.z.avail_out = uInt(kStep);
      r = deflate(&d.z, flush);
      out.resize(have + kStep - d.z.avail_out);
      if (r == Z_STREAM_ERROR) throw Failure("ZlibError", "deflate failed");
    } while (d.z.avail_out == 0 || (flush == Z_FINISH && r != Z_STREAM_END));
    // Tests only that the output so far is a prefix of expect, so a wrong setting can fail early.
    // A shorter result still passes, and the caller has to compare sizes.
    if (expect && (out.size() > expect->size() || expect->compare(0, out.size(), out) != 0)) return std::nullopt;
    if (flush == Z_FINISH) return out;
  }
}

// The settings tried, zlib's default first.
std::vector<DeflateSetting> settings() {
  // 55 settings in all: this one, then 3 memory levels by 2 strategies by 9 levels. The order
  // matters, as the search stops at the first match.
  std::vector<DeflateSetting> s = {{Z_DEFAULT_COMPRESSION, 8, Z_DEFAULT_STRATEGY}};
  for (int mem : {8, 9, 7})
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED})
      for (int level = 1; level <= 9; ++level) s.push_back({level, mem, strategy});
  return s;
}

}  // namespace

// Meta: the setting (level, memory level, strategy), the meta group's end,
// the bytes after the deflate stream, the inflated data set's size, then the
// layout of the file with its data set inflated.
bool encode_deflated(BytesView data, kit::MetaWriter& meta, StreamSet& out, Stats& stats, const InnerEncode& inner) {
  const std::optional<MetaGroup> group = read_meta_group(data);
  if (!group || !group->has_syntax || group->syntax != kDeflated) return false;
  const BytesView body = data.substr(group->end);
  // Inflated, within a bound that keeps memory near the input's size.
  const uint64_t cap = 2 * uint64_t(data.size()) + (uint64_t(32) << 20);
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  Bytes inflated;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = uInt(std::min<size_t>(body.size(), UINT32_MAX));
  int r = Z_OK;
  // The buffer grows to 64, 128, then 256 KiB and so on up to cap. Reaching cap before the stream
  // ends leaves r at Z_OK, which is refused below like a damaged stream.
  while (r == Z_OK && inflated.size() < cap) {
    const size_t have = inflated.size();
    const size_t room = std::min<uint64_t>(std::max<size_t>(have, 1 << 16), cap - have);
    inflated.resize(have + room);
    z.next_out = reinterpret_cast<Bytef*>(inflated.data() + have);
    z.avail_out = uInt(room);
    r = inflate(&z, Z_NO_FLUSH);
    inflated.resize(have + room - z.avail_out);
  }
  // What inflate left unread follows the deflate stream and is kept in meta as it is.
  const size_t used = body.size() - z.avail_in;
  inflateEnd(&z);
  if (r != Z_STREAM_END) return false;
  const BytesView stream = body.substr(0, used);
  std::optional<DeflateSetting> found;
  for (const DeflateSetting& s : settings()) {
    const std::optional<Bytes> again = deflate_with(inflated, s, &stream);
    if (again && again->size() == stream.size()) {
      found = s;
      break;
    }
  }
  if (!found) return false;
  // One is added because the default level is -1, which a byte could not hold; the decoder takes
  // it off again.
  meta.byte(uint8_t(found->level + 1));
  meta.byte(uint8_t(found->mem_level));
  meta.byte(uint8_t(found->strategy));
  meta.varint(group->end);
  meta.bytes(body.substr(used));
  meta.varint(inflated.size());
  // The meta group is copied unchanged, so it still names the deflated syntax although the data
  // set after it is now plain.
  const Bytes whole = Bytes(data.substr(0, group->end)) + inflated;
  inflated = Bytes();
  inner(whole, meta, out, stats);
  stats["deflate_level"] = found->level;
  // Taken from whole, since inflated has been emptied by now.
  stats["inflated_bytes"] = whole.size() - group->end;
  return true;
}

void decode_deflated(const StreamSet& in, Reader& meta, kit::Output& out, const InnerDecode& inner) {
  DeflateSetting s;
  s.level = int(meta.byte()) - 1;
  s.mem_level = meta.byte();
  s.strategy = meta.byte();
  if (s.level < -1 || s.level > 9 || s.mem_level < 1 || s.mem_level > 9 || s.strategy < 0 || s.strategy > Z_FIXED)
    throw ValueError("bad deflate setting");
  const uint64_t group_end = meta.varint();
  const BytesView post = kit::read_bytes(meta);
  const uint64_t inflated = meta.varint();
  // The inflated file is bounded as any output of these streams is.
  const uint64_t limit = kit::output_cap(in);
  // Compared by subtraction, after inflated is known to be within limit, so that no sum can
  // overflow.
  if (inflated > limit || group_end > limit - inflated) throw ValueError("inflated data set exceeds its bound");
  kit::Output whole(group_end + inflated);
  inner(in, meta, whole);
  const Bytes file = whole.take();
  // The bytes must be exactly those that were inflated, or deflating them again would give another
  // stream.
  if (file.size() != group_end + inflated) throw ValueError("inflated data set differs from its size");
  out.put(BytesView(file).substr(0, group_end));
  // Without expect the result is never empty: failures throw instead, so it can be dereferenced.
  const std::optional<Bytes> stream = deflate_with(BytesView(file).substr(group_end), s, nullptr);
  out.put(*stream);
  out.put(post);
}

}  // namespace qz7::dicom
