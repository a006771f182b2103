/*
 * Reads DICOM element headers one after another, both to find the pixel data and to take header
 * bytes apart for compression and put them back. Walker decodes a single header at a given offset,
 * and its callers keep the position. On the coding side split_header separates headers from
 * values, tokenize_headers shrinks the former and group_values reorders the latter. Going back,
 * the headers have to be restored first, because ungroup_values and join_header find each value's
 * length and kind in them. Both directions step through elements by the same rules, so a change to
 * one needs the matching change in the other.
 */
#include "dicom_header.hpp"

#include <string_view>

#include <algorithm>

#include "dicom_tags.hpp"
#include "qz7/errors.hpp"
#include "qz7/varint.hpp"

namespace qz7::dicom {

namespace {

// A length of all ones says that the value is not counted but runs up to a delimiter.
constexpr uint32_t kUndefined = 0xFFFFFFFFu;
constexpr uint32_t kPixelData = 0x7FE00010u;
constexpr uint32_t kItem = 0xFFFEE000u, kItemEnd = 0xFFFEE00Du, kSequenceEnd = 0xFFFEE0DDu;
// Bounds the recursion between skip_value, skip_sequence and skip_item on damaged input. A nested
// sequence costs two levels when both it and its item have undefined length: started at depth 0,
// the 16th such item is at depth 32 and still passes, while a 17th sequence would be at 33 and is
// refused.
constexpr int kMaxDepth = 32;
constexpr std::string_view kImplicitLittle = "1.2.840.10008.1.2", kExplicitLittle = "1.2.840.10008.1.2.1",
                           kExplicitBig = "1.2.840.10008.1.2.2";

// The defaults mean implicit VR little endian. It is filled by position in places, so the order of
// the two fields matters.
struct Syntax {
  bool little = true;
  bool explicit_vr = false;
};

// One decoded element header. The group is in the upper 16 bits of tag, and length may still be
// kUndefined, so compare it before using it as a size.
struct Element {
  uint32_t tag = 0;
  uint32_t length = 0;
  size_t value = 0;  // offset of the value
};

class Walker {
 public:
  Walker(BytesView d, Syntax s) : d_(d), s_(s) {}

  // Does no bounds check: callers first make sure that the bytes are there. The casts to uint8_t
  // keep a byte such as 0x80 from being sign-extended into the upper half.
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
    // The first test keeps the unsigned subtraction from wrapping when pos is already past the
    // end.
    if (pos > d_.size() || d_.size() - pos < 8) return false;
    // A tag is two 16-bit numbers, group first in both byte orders, so u32 would not do. The
    // little endian bytes E0 7F 10 00 give 0x7FE00010 here, but u32 would give 0x00107FE0.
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
    // Long forms have two reserved bytes after the VR and then a 32-bit length, 12 bytes in all.
    // Other VRs, unknown ones included, are read with a 16-bit length in 8 bytes.
    if (long_form) {
      if (d_.size() - pos < 12) return false;
      e.length = u32(pos + 8);
      e.value = pos + 12;
    } else {
      // At most 0xFFFF, so a short form can never come out as kUndefined.
      e.length = u16(pos + 6);
      e.value = pos + 8;
    }
    return true;
  }

  // End of the value that starts at pos after an element of undefined
  // length: items up to the sequence delimiter. 0 when malformed.
  size_t skip_sequence(size_t pos, int depth) const {
    // 0 can stand for failure because a real end lies at least one 8-byte header into the data.
    if (depth > kMaxDepth) return 0;
    for (;;) {
      Element e;
      if (!element(pos, e)) return 0;
      if (e.tag == kSequenceEnd) return e.value;
      if (e.tag != kItem) return 0;
      // An item of known length is stepped over whole, without reading the elements in it; only an
      // undefined length needs the descent below.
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

  // End of the value of e, or 0 when it passes the data or its nesting is damaged. An undefined
  // length is read as a sequence of items whatever the VR. The subtraction cannot wrap, since
  // element() has checked that the header fits.
  size_t skip_value(const Element& e, int depth) const {
    if (e.length == kUndefined) return skip_sequence(e.value, depth + 1);
    if (e.length > d_.size() - e.value) return 0;
    return e.value + e.length;
  }

 private:
  BytesView d_;
  Syntax s_;
};

// Drops the padding that brings values to an even length, so that a UID stored with a closing NUL
// compares equal to the constants above. The result points into the argument's bytes.
std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.back() == ' ' || v.back() == '\0')) v.remove_suffix(1);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  return v;
}

// Guesses the syntax when none is named: an explicit header has two capital letters after the tag.
// In an implicit little endian header these bytes are the low half of the length, which would have
// to be at least 0x4141 (16705) to look the same.
bool looks_explicit(BytesView d, size_t pos) {
  if (d.size() < pos + 6) return false;
  char a = d[pos + 4], b = d[pos + 5];
  return a >= 'A' && a <= 'Z' && b >= 'A' && b <= 'Z';
}

}  // namespace

std::optional<MetaGroup> read_meta_group(BytesView d) {
  MetaGroup m;
  // Without the 128-byte preamble and its mark, reading starts at offset 0, and a file with no
  // meta group then gets end 0.
  size_t pos = (d.size() >= 132 && d.substr(128, 4) == "DICM") ? 132 : 0;
  // The meta group is explicit VR little endian even when the data set after it is not.
  Walker meta(d, Syntax{true, true});
  Element e;
  // The first element of another group ends the loop, and so does a header that does not fit;
  // neither is an error here.
  while (meta.element(pos, e) && (e.tag >> 16) == 0x0002) {
    if (e.length == kUndefined || e.length > d.size() - e.value) return std::nullopt;
    if (e.tag == 0x00020010) {
      m.syntax = Bytes(trimmed(d.substr(e.value, e.length)));
      m.has_syntax = true;
    }
    pos = e.value + e.length;
  }
  m.end = pos;
  return m;
}

std::optional<PixelLayout> find_native_pixels(BytesView d, bool deflated) {
  const std::optional<MetaGroup> meta = read_meta_group(d);
  if (!meta) return std::nullopt;
  size_t pos = meta->end;
  // Only a fallback, replaced below when the meta group names a syntax.
  Syntax syntax{true, looks_explicit(d, pos)};
  if (meta->has_syntax) {
    const Bytes& ts = meta->syntax;
    if (ts == kImplicitLittle) syntax = {true, false};
    else if (ts == kExplicitLittle || (deflated && ts == kDeflated)) syntax = {true, true};
    else if (ts == kExplicitBig) syntax = {false, true};
    else return std::nullopt;  // compressed, or deflated as it stands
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
    // Steps over whole sequences, so pixel data or image sizes nested in one, such as those of an
    // icon, are never taken for the top-level ones.
    size_t next = w.skip_value(e, 0);
    if (next == 0) return std::nullopt;
    if ((e.tag >> 16) == 0x0028) {
      // The numeric fields below must hold exactly one 16-bit value, which also makes the u16
      // reads stay within the value. Any other length gives up on the file.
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
          // The frame count is decimal text. Nine digits at most keep v below 10^9, so neither the
          // sum nor later arithmetic on it overflows.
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
  // A missing frame count leaves the default of 1, but rows, columns and bits allocated must have
  // been seen. Refusing zeros here also keeps the divisor below from being 0.
  if (!have_rows || !have_columns || !have_bits || px.rows == 0 || px.columns == 0 || px.frames == 0) return std::nullopt;
  if (px.bits_allocated != 1 && px.bits_allocated != 8 && px.bits_allocated != 16 && px.bits_allocated != 32)
    return std::nullopt;
  if (px.samples != 1 && px.samples != 3) return std::nullopt;
  if (px.bits_allocated == 1 && px.samples != 1) return std::nullopt;
  // Subsampled colour keeps two luma samples per chroma pair: not one
  // sample of each kind per pixel.
  if (photometric.find("422") != std::string_view::npos || photometric.find("420") != std::string_view::npos)
    return std::nullopt;
  // Bits of one frame (packed bits need not end on a byte).
  const uint64_t bits = uint64_t(px.rows) * px.columns * px.samples * px.bits_allocated;
  // Divides instead of multiplying, so a huge frame count cannot overflow. For 512 x 512 pixels of
  // 16 bits a frame has 4194304 bits, and a value of 1048576 bytes (8388608 bits) has room for 2
  // frames; 3 would be refused. Bytes beyond the last frame are allowed.
  if (px.frames > uint64_t(px.length) * 8 / bits) return std::nullopt;
  return px;
}

// Accepts a syntax that is named and is not one of the four uncompressed or deflated ones, then
// walks the top level as find_native_pixels does. A pixel data value of defined length yields
// nothing, as it has no items.
std::optional<size_t> find_encapsulated_pixels(BytesView d) {
  const std::optional<MetaGroup> meta = read_meta_group(d);
  if (!meta || !meta->has_syntax || meta->syntax == kImplicitLittle || meta->syntax == kExplicitLittle ||
      meta->syntax == kExplicitBig || meta->syntax == kDeflated)
    return std::nullopt;
  // Every compressed syntax is explicit VR little endian.
  Walker w(d, Syntax{true, true});
  size_t pos = meta->end;
  for (;;) {
    Element e;
    if (!w.element(pos, e)) return std::nullopt;
    if (e.tag == kPixelData) {
      if (e.length != kUndefined) return std::nullopt;
      return e.value;
    }
    if (e.tag > kPixelData) return std::nullopt;
    pos = w.skip_value(e, 0);
    if (pos == 0) return std::nullopt;
  }
}

namespace {

// Header size and value length of the element at p, as split_header reads
// it; false when the header does not fit.
bool split_element(BytesView d, size_t p, bool& in_meta, Syntax dataset, size_t& header, uint64_t& value) {
  if (d.size() < p + 8) return false;
  // Turns off at the first element outside group 0002 and is never turned on again. The raw bytes
  // are compared because the byte order to read with depends on the answer.
  if (in_meta && !(d[p] == 0x02 && d[p + 1] == 0x00)) in_meta = false;
  Walker w(d, in_meta ? Syntax{true, true} : dataset);
  Element e;
  if (!w.element(p, e)) return false;
  header = e.value - p;
  // Counting an undefined length as an empty value makes the first item inside the next element,
  // which is how sequences are flattened. A sequence of defined length stays one value, contents
  // and all.
  value = e.length == kUndefined ? 0 : e.length;
  return true;
}

}  // namespace

// No byte is dropped or changed: each one goes to headers or to values. A rows element of 10
// bytes, for example, puts its 8 header bytes in the one and its 2 value bytes in the other.
SplitHeader split_header(BytesView head, bool preamble, bool explicit_vr, bool big_endian) {
  SplitHeader s;
  size_t p = 0;
  if (preamble) {
    // Too short for a preamble: everything goes to the values and the headers stay empty. That is
    // why the functions reading the headers test for empty before they skip 132 bytes.
    if (head.size() < 132) return {Bytes(), Bytes(head)};
    s.headers.append(head.substr(0, 132));
    p = 132;
  }
  bool in_meta = true;
  const Syntax dataset{!big_endian, explicit_vr};
  for (;;) {
    size_t header;
    uint64_t value;
    // When the value does not fit, its header is not taken either; both become part of the rest
    // appended after the loop.
    if (!split_element(head, p, in_meta, dataset, header, value) || value > head.size() - p - header) break;
    s.headers.append(head.substr(p, header));
    s.values.append(head.substr(p + header, value));
    p += header + value;
  }
  s.values.append(head.substr(p));
  return s;
}

// Undoes split_header. The end of headers tells where splitting had stopped, so no count is
// needed, and the values not claimed by then are the unsplit rest.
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
    // v never passes values.size(), because each value is checked before it is added, so the
    // subtraction cannot wrap.
    if (value > values.size() - v) throw ValueError("element value passes the values");
    out.append(headers.substr(h, header));
    out.append(values.substr(v, value));
    h += header;
    v += value;
  }
  out.append(values.substr(v));
  return out;
}

namespace {

// Must list the same VRs as Walker::element. Headers are cut there and tokenized with this list,
// and a VR in only one of them would shift every header after it.
bool long_form_vr(std::string_view vr) {
  static constexpr std::string_view kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                               "SV", "UC", "UN", "UR", "UT", "UV"};
  return std::find(std::begin(kLong), std::end(kLong), vr) != std::end(kLong);
}

// The length a VR of fixed size usually has: one value. 0 when none.
uint32_t usual_length(std::string_view vr) {
  if (vr == "US" || vr == "SS") return 2;
  if (vr == "UL" || vr == "SL" || vr == "FL" || vr == "AT") return 4;
  if (vr == "FD") return 8;
  return 0;
}

// Length token: 0 the usual length (undefined for VRs without a fixed
// size), otherwise 1 + len / 2 for even lengths (values are padded to even
// lengths) and 1 + 2^31 + len / 2 for odd ones.
uint64_t length_token(uint32_t length, std::string_view vr) {
  uint32_t usual = usual_length(vr);
  // For US, length 2 gives token 0 and length 4 gives 1 + 2 = 3. An undefined length gives 0 where
  // the VR has no usual size; on a VR that has one it is coded as an odd length, giving 2^32,
  // which still fits the token.
  if (usual ? length == usual : length == kUndefined) return 0;
  return 1 + uint64_t(length >> 1) + (length & 1 ? uint64_t(1) << 31 : 0);
}

// Inverse of length_token, and it needs the same VR, as the meaning of token 0 depends on it.
uint32_t token_length(uint64_t token, std::string_view vr) {
  if (token == 0) {
    uint32_t usual = usual_length(vr);
    return usual ? usual : kUndefined;
  }
  const uint64_t c = token - 1;
  if (c > 0xFFFFFFFFull) throw ValueError("bad element length token");
  // The low 31 bits are half the length and bit 31 says that it was odd: token 3 gives c = 2 and
  // length 4.
  return uint32_t(c & 0x7FFFFFFF) << 1 | uint32_t(c >> 31);
}

// Predicts the next tag from a table that has to be sorted by tag. Coder and decoder both call
// advance after each tag, so their cursors agree and no position need be stored.
struct TagModel {
  const std::vector<TagInfo>& tags = known_tags();
  size_t cursor = 0;  // first table entry after the previous tag
  // Index of tag in the table, or tags.size().
  size_t find(uint32_t tag) const {
    auto it = std::lower_bound(tags.begin(), tags.end(), tag, [](const TagInfo& t, uint32_t v) { return t.tag < v; });
    return it != tags.end() && it->tag == tag ? size_t(it - tags.begin()) : tags.size();
  }
  // Also works for a tag that is not in the table: the cursor then goes to the first entry above
  // it.
  void advance(uint32_t tag) {
    cursor = size_t(std::upper_bound(tags.begin(), tags.end(), tag,
                                     [](uint32_t v, const TagInfo& t) { return v < t.tag; }) -
                    tags.begin());
  }
};

void put_u16(Bytes& o, uint32_t v, bool little) {
  o.push_back(static_cast<char>(little ? v & 0xFF : (v >> 8) & 0xFF));
  o.push_back(static_cast<char>(little ? (v >> 8) & 0xFF : v & 0xFF));
}

// Little endian writes the low half first, big endian the high half, matching Walker::u32.
void put_u32(Bytes& o, uint32_t v, bool little) {
  put_u16(o, little ? v & 0xFFFF : v >> 16, little);
  put_u16(o, little ? v >> 16 : v & 0xFFFF, little);
}

}  // namespace

// Tokens: the preamble as it is, a varint element count, then the tag run,
// the VR run (each with a varint length) and the length run. Tag token 0 is
// followed by the tag's difference from the previous tag as a zigzag
// varint; k > 0 names table entry
// cursor + unzigzag(k - 1). VR token 0 is the table's VR, 1 two VR bytes
// follow, 2 VR bytes and the two reserved bytes of a long form follow.
std::optional<Bytes> tokenize_headers(BytesView headers, bool preamble, bool explicit_vr, bool big_endian) {
  Bytes out, tags, vrs, lengths;
  size_t h = 0;
  if (preamble && !headers.empty()) {
    if (headers.size() < 132) return std::nullopt;
    out.append(headers.substr(0, 132));
    h = 132;
  }
  bool in_meta = true;
  TagModel model;
  uint32_t previous = 0;
  uint64_t count = 0;
  while (h < headers.size()) {
    // A header cut short yields nothing instead of an error, leaving the caller to store the
    // headers another way.
    if (headers.size() - h < 8) return std::nullopt;
    if (in_meta && !(headers[h] == 0x02 && headers[h + 1] == 0x00)) in_meta = false;
    const bool little = in_meta || !big_endian, expl = in_meta || explicit_vr;
    Walker w(headers, Syntax{little, expl});
    const uint32_t tag = uint32_t(w.u16(h)) << 16 | w.u16(h + 2);
    const size_t i = model.find(tag);
    const bool known = i < model.tags.size();
    if (known) {
      // The 1 added keeps token 0 free to mark a tag outside the table. The entry at the cursor
      // gives 1, and skipping one entry gives zigzag(1) + 1 = 3.
      encode_varint(zigzag(int64_t(i) - int64_t(model.cursor)) + 1, tags);
    } else {
      tags.push_back('\0');
      encode_varint(zigzag(int64_t(tag) - int64_t(previous)), tags);
    }
    previous = tag;
    model.advance(tag);
    std::string_view vr = known ? model.tags[i].vr : std::string_view();
    uint32_t length;
    if ((tag >> 16) == 0xFFFE || !expl) {
      length = w.u32(h + 4);
      h += 8;
      // Items and delimiters have no VR, so their undefined length gets token 0.
      if ((tag >> 16) == 0xFFFE) vr = {};
    } else {
      std::string_view actual = headers.substr(h + 4, 2);
      const bool lf = long_form_vr(actual);
      if (lf && headers.size() - h < 12) return std::nullopt;
      // The reserved bytes are normally zero. Others must be stored even when the VR is the
      // expected one, so this case is tested before the comparison with the table.
      const bool reserved = lf && (headers[h + 6] != 0 || headers[h + 7] != 0);
      if (reserved) {
        vrs.push_back('\2');
        vrs.append(headers.substr(h + 4, 4));
      } else if (actual == vr) {
        vrs.push_back('\0');
      } else {
        vrs.push_back('\1');
        vrs.append(actual);
      }
      // The length is coded against the VR really present, which the decoder also knows by the
      // time it reads the length.
      vr = actual;
      length = lf ? w.u32(h + 8) : w.u16(h + 6);
      h += lf ? 12 : 8;
    }
    encode_varint(length_token(length, vr), lengths);
    ++count;
  }
  // The length run goes last and has no size of its own: it takes up what is left.
  encode_varint(count, out);
  encode_varint(tags.size(), out);
  out += tags;
  encode_varint(vrs.size(), out);
  out += vrs;
  out += lengths;
  return out;
}

Bytes untokenize_headers(BytesView tokens, bool preamble, bool explicit_vr, bool big_endian) {
  Bytes out;
  size_t p = 0;
  if (preamble && !tokens.empty()) {
    if (tokens.size() < 132) throw ValueError("header tokens too short");
    out.append(tokens.substr(0, 132));
    p = 132;
  }
  if (p == tokens.size()) return out;
  Reader r(tokens, p);
  const uint64_t count = r.count(2);
  // The two takes must stay in this order, the order of the runs. What remains in r afterwards is
  // the length run.
  Reader tags(r.take(r.varint()));
  Reader vrs(r.take(r.varint()));
  Reader& lengths = r;
  bool in_meta = true;
  TagModel model;
  uint32_t previous = 0;
  for (uint64_t k = 0; k < count; ++k) {
    uint64_t t = tags.varint();
    uint32_t tag;
    std::string_view vr;
    if (t == 0) {
      int64_t v = int64_t(previous) + unzigzag(tags.varint());
      if (v < 0 || v > int64_t(0xFFFFFFFF)) throw ValueError("bad element tag token");
      tag = uint32_t(v);
    } else {
      int64_t i = int64_t(model.cursor) + unzigzag(t - 1);
      if (i < 0 || uint64_t(i) >= model.tags.size()) throw ValueError("bad element tag token");
      tag = model.tags[size_t(i)].tag;
      vr = model.tags[size_t(i)].vr;
    }
    previous = tag;
    model.advance(tag);
    // Has to come after the tag is decoded and before it is written, since it settles the byte
    // order and form of this very header.
    if (in_meta && (tag >> 16) != 0x0002) in_meta = false;
    const bool little = in_meta || !big_endian, expl = in_meta || explicit_vr;
    put_u16(out, tag >> 16, little);
    put_u16(out, tag & 0xFFFF, little);
    if ((tag >> 16) == 0xFFFE || !expl) {
      if ((tag >> 16) == 0xFFFE) vr = {};
      put_u32(out, token_length(lengths.varint(), vr), little);
      continue;
    }
    uint8_t form = vrs.byte();
    Bytes reserved(2, '\0');
    // Form 0 relies on the table's VR, so it is refused for a tag that the table does not know.
    if (form == 1 || form == 2) {
      vr = vrs.take(2);
      if (form == 2) reserved = Bytes(vrs.take(2));
    } else if (form != 0 || vr.size() != 2) {
      throw ValueError("bad element VR token");
    }
    const bool lf = long_form_vr(vr);
    // A short form has no reserved bytes that could be restored.
    if (form == 2 && !lf) throw ValueError("bad element VR token");
    out.append(vr);
    const uint32_t length = token_length(lengths.varint(), vr);
    if (lf) {
      out += reserved;
      put_u32(out, length, little);
    } else {
      // Also catches token 0 on a short VR without a usual size, such as LO: it stands for an
      // undefined length, which 16 bits cannot hold.
      if (length > 0xFFFF) throw ValueError("bad element length");
      put_u16(out, length, little);
    }
  }
  if (!tags.done() || !vrs.done() || !r.done()) throw ValueError("header tokens hold unused bytes");
  return out;
}

namespace {

constexpr int kKinds = 5;
constexpr int kBinary = 4;

// The numbers are also the order of the groups in the output of group_values, so coder and decoder
// must agree on them. Whatever is not listed, an empty VR included, counts as binary.
int value_kind(std::string_view vr) {
  if (vr == "UI") return 0;
  if (vr == "DS" || vr == "IS") return 1;
  if (vr == "DA" || vr == "TM" || vr == "DT") return 2;
  static constexpr std::string_view kText[] = {"AE", "AS", "CS", "LO", "LT", "PN", "SH", "ST", "UC", "UR", "UT"};
  if (std::find(std::begin(kText), std::end(kText), vr) != std::end(kText)) return 3;
  return 4;
}

struct ValueSlot {
  uint64_t length;
  int kind;
};

// Value length and kind of every element in the headers of split_header.
// Binary values of at least `apart` bytes count as empty (they are kept
// apart).
std::vector<ValueSlot> value_slots(BytesView headers, bool preamble, bool explicit_vr, bool big_endian,
                                   uint64_t apart = UINT64_MAX) {
  std::vector<ValueSlot> slots;
  size_t h = (preamble && !headers.empty()) ? 132 : 0;
  bool in_meta = true;
  const Syntax dataset{!big_endian, explicit_vr};
  const TagModel model;
  while (h < headers.size()) {
    size_t header;
    uint64_t value;
    if (!split_element(headers, h, in_meta, dataset, header, value) || header > headers.size() - h)
      throw ValueError("damaged element header");
    std::string_view vr;
    if (in_meta || explicit_vr) vr = headers.substr(h + 4, 2);  // unless an item or delimiter, below
    Walker w(headers, in_meta ? Syntax{true, true} : dataset);
    const uint32_t tag = uint32_t(w.u16(h)) << 16 | w.u16(h + 2);
    if ((tag >> 16) == 0xFFFE) {
      vr = {};
    } else if (!(in_meta || explicit_vr)) {
      // Implicit headers hold no VR, so it comes from the table; a tag missing there counts as
      // binary.
      size_t i = model.find(tag);
      if (i < model.tags.size()) vr = model.tags[i].vr;
    }
    const int kind = value_kind(vr);
    slots.push_back({kind == kBinary && value >= apart ? 0 : value, kind});
    // Moves past the header alone, as the values are not in these bytes.
    h += header;
  }
  return slots;
}

}  // namespace

// Expects values from which the binary ones kept apart are already gone: their slots have length 0
// and do not move v. Values "A" (UI), "B" (US) and "C" (UI) come out as "ACB", followed by the
// bytes no element claims.
Bytes group_values(BytesView headers, BytesView values, bool preamble, bool explicit_vr, bool big_endian,
                   uint64_t apart) {
  std::vector<ValueSlot> slots = value_slots(headers, preamble, explicit_vr, big_endian, apart);
  Bytes kinds[kKinds];
  size_t v = 0;
  for (const ValueSlot& s : slots) {
    if (s.length > values.size() - v) throw ValueError("element value passes the values");
    kinds[s.kind].append(values.substr(v, s.length));
    v += s.length;
  }
  Bytes out;
  for (const Bytes& k : kinds) out += k;
  out.append(values.substr(v));
  return out;
}

Bytes ungroup_values(BytesView headers, BytesView grouped, bool preamble, bool explicit_vr, bool big_endian,
                     uint64_t apart) {
  std::vector<ValueSlot> slots = value_slots(headers, preamble, explicit_vr, big_endian, apart);
  uint64_t size[kKinds] = {};
  for (const ValueSlot& s : slots) {
    size[s.kind] += s.length;
    // Checked at each step, so a damaged length is refused before the sums can grow large.
    if (size[s.kind] > grouped.size()) throw ValueError("element value passes the values");
  }
  // Start of each group, with the bytes after the last value beginning at start[kKinds].
  size_t start[kKinds + 1] = {};
  for (int k = 0; k < kKinds; ++k) {
    if (size[k] > grouped.size() - start[k]) throw ValueError("element value passes the values");
    start[k + 1] = start[k] + size_t(size[k]);
  }
  Bytes out;
  out.reserve(grouped.size());
  // Read positions that move through the groups while start stays as it is. Taking the elements in
  // header order from their own group restores the original order.
  size_t at[kKinds];
  std::copy(start, start + kKinds, at);
  for (const ValueSlot& s : slots) {
    out.append(grouped.substr(at[s.kind], size_t(s.length)));
    at[s.kind] += size_t(s.length);
  }
  out.append(grouped.substr(start[kKinds]));
  return out;
}

// Compares the slots with and without the limit: a length that changed to 0 marks a value kept
// apart. Offsets count the full values. With lengths 4, 1000 (binary) and 6 and a limit of 512,
// the result is (4, 1000).
std::vector<std::pair<size_t, size_t>> binary_values_apart(BytesView headers, bool preamble, bool explicit_vr,
                                                            bool big_endian, uint64_t apart) {
  std::vector<std::pair<size_t, size_t>> spans;
  const std::vector<ValueSlot> all = value_slots(headers, preamble, explicit_vr, big_endian);
  const std::vector<ValueSlot> kept = value_slots(headers, preamble, explicit_vr, big_endian, apart);
  size_t at = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (kept[i].length != all[i].length) spans.emplace_back(at, size_t(all[i].length));
    at += size_t(all[i].length);
  }
  return spans;
}

}  // namespace qz7::dicom
