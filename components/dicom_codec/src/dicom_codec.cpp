#include "qz7/dicom_codec.hpp"
#include "qz7/plugin_api.hpp"

#include <cstring>

namespace qz7 {

namespace {

constexpr char kPixelTag[] = "\xE0\x7F\x10\x00";  // (7FE0,0010), little endian
constexpr uint32_t kUndefinedLength = 0xFFFFFFFFu;

uint32_t u32le(BytesView s, size_t p) {
  return uint32_t(uint8_t(s[p])) | uint32_t(uint8_t(s[p + 1])) << 8 | uint32_t(uint8_t(s[p + 2])) << 16 |
         uint32_t(uint8_t(s[p + 3])) << 24;
}

struct PixelSpan {
  size_t start = 0, length = 0;
  size_t width = 1;
  bool found = false;
};

// The last pixel data element whose value fits in the file; explicit VR
// (OB/OW with a 4-byte length) or implicit VR (a 4-byte length at once).
PixelSpan find_pixels(BytesView d) {
  PixelSpan span;
  size_t from = (d.size() >= 132 && d.substr(128, 4) == "DICM") ? 132 : 0;
  size_t pos = d.rfind(BytesView(kPixelTag, 4));
  while (pos != BytesView::npos && pos >= from) {
    size_t vstart = 0;
    uint32_t len = 0;
    size_t width = 1;
    bool ok = false;
    if (pos + 12 <= d.size() && (d.substr(pos + 4, 2) == "OW" || d.substr(pos + 4, 2) == "OB") &&
        d[pos + 6] == 0 && d[pos + 7] == 0) {
      len = u32le(d, pos + 8);
      vstart = pos + 12;
      width = d[pos + 5] == 'W' ? 2 : 1;
      ok = true;
    } else if (pos + 8 <= d.size()) {
      len = u32le(d, pos + 4);
      vstart = pos + 8;
      width = 2;
      ok = true;
    }
    if (ok) {
      size_t avail = d.size() - vstart;
      if (len == kUndefinedLength) {  // encapsulated fragments: keep them whole
        span = {vstart, avail, 1, true};
        return span;
      }
      if (len <= avail) {
        if (len % width) width = 1;
        span = {vstart, len, width, true};
        return span;
      }
    }
    if (pos == 0) break;
    pos = d.rfind(BytesView(kPixelTag, 4), pos - 1);
  }
  return span;
}

}  // namespace

LosslessDICOM::LosslessDICOM() : StructuredCodec("DCM1", "dicom", false) {}

void LosslessDICOM::encode_structured(BytesView data, kit::MetaWriter& meta, StreamSet& out, Json& stats) {
  PixelSpan px = find_pixels(data);
  if (!px.found) px = {data.size(), 0, 1, false};
  Bytes pixels(data.substr(px.start, px.length));
  if (px.width == 2) {
    kit::delta_encode(pixels, 2, false);
    pixels = kit::shuffle_planes(pixels, 2);
  }
  meta.varint(px.width);
  out.set("head", Bytes(data.substr(0, px.start)));
  out.set("pixels", std::move(pixels));
  out.set("tail", Bytes(data.substr(px.start + px.length)));
  stats["header_bytes"] = px.start;
  stats["pixel_bytes"] = px.length;
  stats["word_bytes"] = px.width;
}

void LosslessDICOM::decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) {
  uint64_t width = meta.varint();
  if (width != 1 && width != 2) throw ValueError("bad pixel word width");
  const Bytes& head = in.at("head");
  const Bytes& pixels = in.at("pixels");
  const Bytes& tail = in.at("tail");
  out.put(head);
  if (width == 2) {
    Bytes words = kit::unshuffle_planes(pixels, 2);
    kit::delta_decode(words, 2, false);
    out.put(words);
  } else {
    out.put(pixels);
  }
  out.put(tail);
}

}  // namespace qz7

extern "C" qz7::Codec* qz7_create_dicom_codec(const qz7::CodecOptions*) { return new qz7::LosslessDICOM(); }
QZ7_PLUGIN_EXPORT(qz7_create_dicom_codec, qz7::CodecFactoryFn);
