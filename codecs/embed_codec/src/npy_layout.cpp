/*
 * Turns the text header of a .npy file into a list of element fields, and uses that list to store
 * an array as columns of byte planes or to rebuild it. The header reader gives up by returning a
 * layout without fields, which the encoder treats as plain bytes; the decoder throws instead when
 * its metadata does not fit. Encoder and decoder must mirror each other: the same order of fields,
 * metadata and streams, with differences taken before the planes are split and undone after they
 * are joined.
 */
#include "npy_layout.hpp"

#include <charconv>
#include <string_view>

#include "qz7/errors.hpp"

namespace qz7::embed {

namespace {

// One dtype text such as '<i8', '|u1', '<M8[D]', '<U10'; size 0 when it is
// not one.
Field type_field(std::string_view t) {
  Field f{0, kPlanes, t[1], t[0] == '>'};
  if (t.size() < 3 || std::string_view("<>|=").find(t[0]) == std::string_view::npos) return f;
  size_t n = 0;
  const char* end = t.data() + t.size();
  auto r = std::from_chars(t.data() + 2, end, n);
  if (r.ec != std::errc() || n == 0 || n > kMaxFieldBytes) return f;
  // Only a bracketed unit may follow the number: '<M8[D]' gives 8 bytes, while '<i4x' keeps size 0
  // and is refused.
  if (r.ptr != end && *r.ptr != '[') return f;
  char kind = t[1];
  // NumPy counts U in characters of four bytes each, so '<U10' is 40 bytes.
  if (kind == 'U') n *= 4;
  f.size = n;
  bool integer = kind == 'i' || kind == 'u' || kind == 'M' || kind == 'm';
  // Dates and time spans (M, m) are stored as integers, so they take differences too. One-byte
  // integers and all other kinds stay plain planes.
  if (integer && (n == 2 || n == 4 || n == 8)) f.transform = t[0] == '>' ? kDeltaBig : kDeltaLittle;
  return f;
}

// Quoted texts of s, in order ('...' only, as NumPy writes its header).
std::vector<std::string_view> quoted(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    size_t a = s.find('\'', i);
    if (a == std::string_view::npos) break;
    size_t b = s.find('\'', a + 1);
    if (b == std::string_view::npos) break;
    out.push_back(s.substr(a + 1, b - a - 1));
    i = b + 1;
  }
  return out;
}

}  // namespace

Layout read_layout(BytesView d) {
  Layout lay;
  if (d.size() < 10 || d.substr(0, 6) != "\x93NUMPY") return lay;
  size_t hlen, hstart;
  if (d[6] == 1) {
    // The length is little-endian: two bytes in version 1, four otherwise. Bytes 0x76 0x00 give
    // 118, so the header ends at 10 + 118 = 128.
    hlen = uint8_t(d[8]) | size_t(uint8_t(d[9])) << 8;
    hstart = 10;
  } else {
    if (d.size() < 12) return lay;
    hlen = uint8_t(d[8]) | size_t(uint8_t(d[9])) << 8 | size_t(uint8_t(d[10])) << 16 | size_t(uint8_t(d[11])) << 24;
    hstart = 12;
  }
  if (hlen > d.size() - hstart) return lay;
  // Set before the text is parsed, so a header whose type can't be read is still split from the
  // body. Earlier returns leave it 0, and everything counts as body.
  lay.header_end = hstart + hlen;
  std::string_view h = d.substr(hstart, hlen);
  size_t p = h.find("'descr':");
  if (p == std::string_view::npos) return lay;
  p += 8;
  while (p < h.size() && h[p] == ' ') ++p;
  if (p >= h.size()) return lay;
  if (h[p] == '\'') {
    size_t q = h.find('\'', p + 1);
    if (q == std::string_view::npos) return lay;
    Field f = type_field(h.substr(p + 1, q - p - 1));
    if (f.size) lay.fields.push_back(f);
    // Order and shape are read for a plain type only; a record keeps the defaults.
    lay.fortran = h.find("'fortran_order': True") != std::string_view::npos;
    size_t s = h.find("'shape': (");
    if (s != std::string_view::npos) {
      s += 10;
      size_t e = h.find(')', s);
      if (e == std::string_view::npos) return lay;
      std::string_view dims = h.substr(s, e - s);
      size_t i = 0;
      while (i < dims.size()) {
        while (i < dims.size() && (dims[i] == ' ' || dims[i] == ',')) ++i;
        if (i >= dims.size()) break;
        uint64_t v = 0;
        auto r = std::from_chars(dims.data() + i, dims.data() + dims.size(), v);
        if (r.ec != std::errc()) {
          // A dimension that isn't a number drops the whole shape rather than leaving part of it;
          // the fields stay.
          lay.shape.clear();
          break;
        }
        lay.shape.push_back(v);
        i = r.ptr - dims.data();
      }
    }
    return lay;
  }
  if (h[p] != '[') return lay;
  lay.record = true;
  // Record dtype: [('name', 'type'), ...]; nested or shaped fields are not
  // split (the element then stays plain bytes).
  size_t end = h.find("],", p);
  if (end == std::string_view::npos) return lay;
  std::string_view list = h.substr(p + 1, end - p - 1);
  size_t i = 0;
  // Collected apart from the layout, so that a return halfway leaves no fields: a partial list
  // would give a wrong element width.
  std::vector<Field> fields;
  while (i < list.size()) {
    size_t a = list.find('(', i);
    if (a == std::string_view::npos) break;
    size_t b = list.find(')', a);
    if (b == std::string_view::npos) return lay;
    std::string_view tuple = list.substr(a + 1, b - a - 1);
    // Nested or shaped entries hold brackets outside their quoted texts.
    auto q = quoted(tuple);
    size_t quoted_bytes = 0;
    for (auto t : q) quoted_bytes += t.size() + 2;
    size_t bare = 0;
    for (char c : tuple)
      if (c == '(' || c == '[') ++bare;
    // Brackets inside quotes, as in '<M8[D]', are taken off again. For ('a', '<i4', (2,)) the
    // tuple is cut at the first ')', and the inner '(' leaves a count of 1, so the record is not
    // split.
    for (auto t : q)
      for (char c : t)
        if (c == '(' || c == '[') --bare;
    if (bare != 0 || quoted_bytes > tuple.size()) return lay;
    if (q.size() != 2) return lay;
    Field f = type_field(q[1]);
    if (!f.size || fields.size() >= kMaxFields) return lay;
    fields.push_back(f);
    i = b + 1;
  }
  lay.fields = std::move(fields);
  return lay;
}

size_t width_of(const std::vector<Field>& fields) {
  size_t w = 0;
  for (const auto& f : fields) w += f.size;
  return w;
}

// ---- Byte-plane layout (the only one of "NPY1") ----

void encode_planes(BytesView data, kit::MetaWriter& meta, StreamSet& out, Stats& stats) {
  Layout lay = read_layout(data);
  BytesView body = data.substr(lay.header_end);
  size_t width = width_of(lay.fields);
  if (width == 0 || body.size() < width) {
    lay.fields.clear();
    width = 0;
  }
  // Whole elements only; the remainder goes to "tail". With 25-byte elements, a body of 2003 bytes
  // gives 80 elements and a tail of 3.
  size_t n = width ? body.size() / width : 0;
  Bytes planes;
  planes.reserve(n * width);
  size_t offset = 0;
  for (const auto& f : lay.fields) {
    Bytes col(n * f.size, '\0');
    // Gathers one field from every element, stepping by the element's width.
    for (size_t r = 0; r < n; ++r) col.replace(r * f.size, f.size, body.substr(r * width + offset, f.size));
    if (f.transform != kPlanes) kit::delta_encode(col, f.size, f.transform == kDeltaBig);
    planes += kit::shuffle_planes(col, f.size);
    offset += f.size;
  }
  meta.varint(lay.fields.size());
  for (const auto& f : lay.fields) {
    meta.varint(f.size);
    meta.byte(f.transform);
  }
  out.set("head", Bytes(data.substr(0, lay.header_end)));
  out.set("data", std::move(planes));
  out.set("tail", Bytes(body.substr(n * width)));
  stats["header_bytes"] = lay.header_end;
  stats["fields"] = lay.fields.size();
  stats["element_bytes"] = width;
  stats["elements"] = n;
}

void decode_planes(const StreamSet& in, Reader& meta, kit::Output& out) {
  uint64_t count = meta.varint();
  if (count > kMaxFields) throw ValueError("too many fields");
  std::vector<Field> fields;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t size = meta.varint();
    uint8_t t = meta.byte();
    // Zero sizes and unknown transforms are refused before the cast and the division by width
    // below.
    if (size == 0 || size > kMaxFieldBytes || t > kDeltaBig) throw ValueError("bad field layout");
    fields.push_back({size, static_cast<Transform>(t)});
  }
  const Bytes& planes = in.at("data");
  size_t width = width_of(fields);
  // Without fields there is no element to fill, so "data" must be empty.
  if (width == 0 ? !planes.empty() : planes.size() % width != 0) throw ValueError("data is not whole elements");
  size_t n = width ? planes.size() / width : 0;
  Bytes body(planes.size(), '\0');
  // offset is the field's place within an element, pos the start of its column within the planes.
  size_t offset = 0, pos = 0;
  for (const auto& f : fields) {
    Bytes col = kit::unshuffle_planes(BytesView(planes).substr(pos, n * f.size), f.size);
    if (f.transform != kPlanes) kit::delta_decode(col, f.size, f.transform == kDeltaBig);
    for (size_t r = 0; r < n; ++r) body.replace(r * width + offset, f.size, col, r * f.size, f.size);
    offset += f.size;
    pos += n * f.size;
  }
  out.put(in.at("head"));
  out.put(body);
  out.put(in.at("tail"));
}

}  // namespace qz7::embed
