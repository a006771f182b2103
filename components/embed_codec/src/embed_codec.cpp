/*
 * Splits an array file into header, elements and leftover bytes, and regroups the elements by byte
 * position. The header text is parsed only when encoding, to choose an element width and a
 * transform. Both go into the meta stream, so decoding reads them from there and copies the header
 * back untouched.
 */
#include "qz7/embed_codec.hpp"

#include <charconv>

namespace qz7 {

namespace {

// Element transforms.
enum Transform : uint8_t { kPlanes = 0, kDeltaLittle = 1, kDeltaBig = 2 };
constexpr uint64_t kMaxWidth = 1u << 16;

// The defaults are the fallback for input that is not understood: no header, one-byte elements, no
// differences, hence an empty tail.
struct Layout {
  size_t header_end = 0;
  size_t width = 1;
  Transform transform = kPlanes;
};

// Size in bytes of one dtype text such as '<i8', '|u1', '<M8[D]', '<U10'.
size_t type_size(std::string_view t, char* kind, char* order) {
  if (t.size() < 3 || std::string_view("<>|=").find(t[0]) == std::string_view::npos) return 0;
  *order = t[0];
  *kind = t[1];
  size_t n = 0;
  // Parsing stops at the first non-digit, and the rest is ignored: '<M8[D]' gives 8.
  auto r = std::from_chars(t.data() + 2, t.data() + t.size(), n);
  if (r.ec != std::errc() || n == 0 || n > kMaxWidth) return 0;
  if (*kind == 'U') n *= 4;
  return n;
}

Layout read_layout(BytesView d) {
  Layout lay;
  if (d.size() < 10 || d.substr(0, 6) != "\x93NUMPY") return lay;
  size_t hlen, hstart;
  if (d[6] == 1) {
    hlen = uint8_t(d[8]) | size_t(uint8_t(d[9])) << 8;
    hstart = 10;
  } else {
    if (d.size() < 12) return lay;
    hlen = uint8_t(d[8]) | size_t(uint8_t(d[9])) << 8 | size_t(uint8_t(d[10])) << 16 | size_t(uint8_t(d[11])) << 24;
    hstart = 12;
  }
  // Compared by subtraction so that a huge length cannot wrap; the size checks above keep d.size()
  // at least hstart.
  if (hlen > d.size() - hstart) return lay;
  // Set before the dtype is read, so a later early return still splits off the header, with width
  // 1.
  lay.header_end = hstart + hlen;
  std::string_view h = d.substr(hstart, hlen);
  size_t p = h.find("'descr':");
  if (p == std::string_view::npos) return lay;
  p += 8;
  while (p < h.size() && h[p] == ' ') ++p;
  if (p >= h.size()) return lay;
  char kind = 0, order = 0;
  if (h[p] == '\'') {
    size_t q = h.find('\'', p + 1);
    if (q == std::string_view::npos) return lay;
    size_t n = type_size(h.substr(p + 1, q - p - 1), &kind, &order);
    if (!n) return lay;
    lay.width = n;
    // Other kinds, one-byte integers and records keep plain planes.
    if ((kind == 'i' || kind == 'u') && (n == 2 || n == 4 || n == 8))
      lay.transform = order == '>' ? kDeltaBig : kDeltaLittle;
    return lay;
  }
  if (h[p] != '[') return lay;
  // Record dtype: the sum of the quoted type texts of its fields.
  size_t end = h.find("],", p);
  if (end == std::string_view::npos) return lay;
  size_t total = 0, i = p;
  while (true) {
    size_t a = h.find('\'', i);
    if (a == std::string_view::npos || a > end) break;
    size_t b = h.find('\'', a + 1);
    if (b == std::string_view::npos || b > end) break;
    // Field names are quoted too, but add 0 unless they look like a type: [('x', '<f4'), ('y',
    // '<i2')] gives 0 + 4 + 0 + 2 = 6.
    total += type_size(h.substr(a + 1, b - a - 1), &kind, &order);
    i = b + 1;
  }
  if (total > 0 && total <= kMaxWidth) lay.width = total;
  return lay;
}

}  // namespace

LosslessEmbed::LosslessEmbed() : StructuredCodec("NPY1", "embed", false) {}

void LosslessEmbed::encode_structured(BytesView data, kit::MetaWriter& meta, StreamSet& out, Json& stats) {
  Layout lay = read_layout(data);
  BytesView body = data.substr(lay.header_end);
  // Only complete elements are transformed: a 10-byte body of width 4 gives 8 bytes here and a
  // tail of 2.
  size_t whole = body.size() - body.size() % lay.width;
  Bytes elems(body.substr(0, whole));
  if (lay.transform != kPlanes) kit::delta_encode(elems, lay.width, lay.transform == kDeltaBig);
  // decode_structured reads these two fields in the same order.
  meta.varint(lay.width);
  meta.byte(lay.transform);
  out.set("head", Bytes(data.substr(0, lay.header_end)));
  out.set("data", kit::shuffle_planes(elems, lay.width));
  out.set("tail", Bytes(body.substr(whole)));
  stats["header_bytes"] = lay.header_end;
  stats["element_bytes"] = lay.width;
  stats["elements"] = whole / lay.width;
}

void LosslessEmbed::decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) {
  uint64_t width = meta.varint();
  uint8_t transform = meta.byte();
  // Checked before use, since the width and transform come from the stream.
  if (width == 0 || width > kMaxWidth || transform > kDeltaBig) throw ValueError("bad element layout");
  const Bytes& data = in.at("data");
  // Undoes the encoder's steps in reverse: planes first, then differences, which need the elements
  // whole again.
  Bytes elems = kit::unshuffle_planes(data, width);
  if (transform != kPlanes) kit::delta_decode(elems, width, transform == kDeltaBig);
  out.put(in.at("head"));
  out.put(elems);
  out.put(in.at("tail"));
}

}  // namespace qz7

extern "C" qz7::Codec* qz7_create_codec(const qz7::CodecOptions*) { return new qz7::LosslessEmbed(); }
