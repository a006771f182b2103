#include "dicom_header.hpp"

#include <string_view>

#include "qz7/errors.hpp"

namespace qz7::dicom {

namespace {

constexpr uint32_t kUndefined = 0xFFFFFFFFu;
constexpr uint32_t kPixelData = 0x7FE00010u;
constexpr uint32_t kItem = 0xFFFEE000u, kItemEnd = 0xFFFEE00Du, kSequenceEnd = 0xFFFEE0DDu;
constexpr int kMaxDepth = 32;

struct Syntax {
  bool little = true;
  bool explicit_vr = false;
};

struct Element {
  uint32_t tag = 0;
  uint32_t length = 0;
  size_t value = 0;  // offset of the value
};

class Walker {
 public:
  Walker(BytesView d, Syntax s) : d_(d), s_(s) {}

  uint16_t u16(size_t p) const {
    uint16_t a = uint8_t(d_[p]), b = uint8_t(d_[p + 1]);
    return s_.little ? uint16_t(a | b << 8) : uint16_t(a << 8 | b);
  }
  uint32_t u32(size_t p) const {
    uint32_t a = u16(p), b = u16(p + 2);
    return s_.little ? (a | b << 16) : (a << 16 | b);
  }

  // The element header at pos; false when it does not fit.
  bool element(size_t pos, Element& e) const {
    if (pos > d_.size() || d_.size() - pos < 8) return false;
    e.tag = uint32_t(u16(pos)) << 16 | u16(pos + 2);
    if ((e.tag >> 16) == 0xFFFE || !s_.explicit_vr) {  // items and delimiters never carry a VR
      e.length = u32(pos + 4);
      e.value = pos + 8;
      return true;
    }
    std::string_view vr = d_.substr(pos + 4, 2);
    static constexpr std::string_view kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                                 "SV", "UC", "UN", "UR", "UT", "UV"};
    bool long_form = false;
    for (auto v : kLong) long_form |= vr == v;
    if (long_form) {
      if (d_.size() - pos < 12) return false;
      e.length = u32(pos + 8);
      e.value = pos + 12;
    } else {
      e.length = u16(pos + 6);
      e.value = pos + 8;
    }
    return true;
  }

  // End of the value that starts at pos after an element of undefined
  // length: items up to the sequence delimiter. 0 when malformed.
  size_t skip_sequence(size_t pos, int depth) const {
    if (depth > kMaxDepth) return 0;
    for (;;) {
      Element e;
      if (!element(pos, e)) return 0;
      if (e.tag == kSequenceEnd) return e.value;
      if (e.tag != kItem) return 0;
      if (e.length != kUndefined) {
        if (e.length > d_.size() - e.value) return 0;
        pos = e.value + e.length;
        continue;
      }
      pos = skip_item(e.value, depth + 1);
      if (pos == 0) return 0;
    }
  }

  // End of an item of undefined length: elements up to the item delimiter.
  size_t skip_item(size_t pos, int depth) const {
    if (depth > kMaxDepth) return 0;
    for (;;) {
      Element e;
      if (!element(pos, e)) return 0;
      if (e.tag == kItemEnd) return e.value;
      pos = skip_value(e, depth);
      if (pos == 0) return 0;
    }
  }

  size_t skip_value(const Element& e, int depth) const {
    if (e.length == kUndefined) return skip_sequence(e.value, depth + 1);
    if (e.length > d_.size() - e.value) return 0;
    return e.value + e.length;
  }

 private:
  BytesView d_;
  Syntax s_;
};

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.back() == ' ' || v.back() == '\0')) v.remove_suffix(1);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  return v;
}

bool looks_explicit(BytesView d, size_t pos) {
  if (d.size() < pos + 6) return false;
  char a = d[pos + 4], b = d[pos + 5];
  return a >= 'A' && a <= 'Z' && b >= 'A' && b <= 'Z';
}

}  // namespace

std::optional<PixelLayout> find_native_pixels(BytesView d) {
  size_t pos = (d.size() >= 132 && d.substr(128, 4) == "DICM") ? 132 : 0;
  Syntax syntax{true, looks_explicit(d, pos)};
  // File meta group: always explicit VR little endian.
  {
    Walker meta(d, Syntax{true, true});
    bool saw_syntax = false;
    Element e;
    while (meta.element(pos, e) && (e.tag >> 16) == 0x0002) {
      if (e.length == kUndefined || e.length > d.size() - e.value) return std::nullopt;
      if (e.tag == 0x00020010) {
        std::string_view ts = trimmed(d.substr(e.value, e.length));
        saw_syntax = true;
        if (ts == "1.2.840.10008.1.2") syntax = {true, false};
        else if (ts == "1.2.840.10008.1.2.1") syntax = {true, true};
        else if (ts == "1.2.840.10008.1.2.2") syntax = {false, true};
        else return std::nullopt;  // compressed or deflated
      }
      pos = e.value + e.length;
    }
    if (!saw_syntax) syntax.explicit_vr = looks_explicit(d, pos);
  }
  Walker w(d, syntax);
  PixelLayout px;
  px.big_endian = !syntax.little;
  px.explicit_vr = syntax.explicit_vr;
  bool have_rows = false, have_columns = false, have_bits = false;
  std::string_view photometric;
  for (;;) {
    Element e;
    if (!w.element(pos, e)) return std::nullopt;
    if (e.tag == kPixelData) {
      if (e.length == kUndefined || e.length > d.size() - e.value) return std::nullopt;
      px.start = e.value;
      px.length = e.length;
      break;
    }
    if (e.tag > kPixelData) return std::nullopt;  // elements are in ascending order
    size_t next = w.skip_value(e, 0);
    if (next == 0) return std::nullopt;
    if ((e.tag >> 16) == 0x0028) {
      bool us = e.length == 2;
      switch (e.tag) {
        case 0x00280002: if (!us) return std::nullopt; px.samples = w.u16(e.value); break;
        case 0x00280004: photometric = trimmed(d.substr(e.value, e.length)); break;
        case 0x00280006: if (!us) return std::nullopt; px.planar = w.u16(e.value) == 1; break;
        case 0x00280010: if (!us) return std::nullopt; px.rows = w.u16(e.value); have_rows = true; break;
        case 0x00280011: if (!us) return std::nullopt; px.columns = w.u16(e.value); have_columns = true; break;
        case 0x00280100: if (!us) return std::nullopt; px.bits_allocated = w.u16(e.value); have_bits = true; break;
        case 0x00280101: if (!us) return std::nullopt; px.bits_stored = w.u16(e.value); break;
        case 0x00280103: if (!us) return std::nullopt; px.is_signed = w.u16(e.value) == 1; break;
        case 0x00280008: {
          std::string_view n = trimmed(d.substr(e.value, e.length));
          if (n.empty() || n.size() > 9) return std::nullopt;
          uint64_t v = 0;
          for (char c : n) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + uint64_t(c - '0');
          }
          px.frames = v;
          break;
        }
        default: break;
      }
    }
    pos = next;
  }
  if (!have_rows || !have_columns || !have_bits || px.rows == 0 || px.columns == 0 || px.frames == 0) return std::nullopt;
  if (px.bits_allocated != 8 && px.bits_allocated != 16) return std::nullopt;
  if (px.samples != 1 && px.samples != 3) return std::nullopt;
  // Subsampled colour keeps two luma samples per chroma pair: not one
  // sample of each kind per pixel.
  if (photometric.find("422") != std::string_view::npos || photometric.find("420") != std::string_view::npos)
    return std::nullopt;
  uint64_t per = px.frame_bytes();
  if (per == 0 || px.frames > px.length / per) return std::nullopt;
  return px;
}

namespace {

// Header size and value length of the element at p, as split_header reads
// it; false when the header does not fit.
bool split_element(BytesView d, size_t p, bool& in_meta, Syntax dataset, size_t& header, uint64_t& value) {
  if (d.size() < p + 8) return false;
  if (in_meta && !(d[p] == 0x02 && d[p + 1] == 0x00)) in_meta = false;
  Walker w(d, in_meta ? Syntax{true, true} : dataset);
  Element e;
  if (!w.element(p, e)) return false;
  header = e.value - p;
  value = e.length == kUndefined ? 0 : e.length;
  return true;
}

}  // namespace

SplitHeader split_header(BytesView head, bool preamble, bool explicit_vr, bool big_endian) {
  SplitHeader s;
  size_t p = 0;
  if (preamble) {
    if (head.size() < 132) return {Bytes(), Bytes(head)};
    s.headers.append(head.substr(0, 132));
    p = 132;
  }
  bool in_meta = true;
  const Syntax dataset{!big_endian, explicit_vr};
  for (;;) {
    size_t header;
    uint64_t value;
    if (!split_element(head, p, in_meta, dataset, header, value) || value > head.size() - p - header) break;
    s.headers.append(head.substr(p, header));
    s.values.append(head.substr(p + header, value));
    p += header + value;
  }
  s.values.append(head.substr(p));
  return s;
}

Bytes join_header(BytesView headers, BytesView values, bool preamble, bool explicit_vr, bool big_endian) {
  Bytes out;
  size_t h = 0, v = 0;
  if (preamble && !headers.empty()) {
    if (headers.size() < 132) throw ValueError("split header too short");
    out.append(headers.substr(0, 132));
    h = 132;
  }
  bool in_meta = true;
  const Syntax dataset{!big_endian, explicit_vr};
  while (h < headers.size()) {
    size_t header;
    uint64_t value;
    if (!split_element(headers, h, in_meta, dataset, header, value) || header > headers.size() - h)
      throw ValueError("damaged element header");
    if (value > values.size() - v) throw ValueError("element value passes the values");
    out.append(headers.substr(h, header));
    out.append(values.substr(v, value));
    h += header;
    v += value;
  }
  out.append(values.substr(v));
  return out;
}

}  // namespace qz7::dicom
