/*
 * Turns a DICOM file into a set of streams and back without loss. Encoding tries the layouts from
 * the most specific to the plain words one, which takes any input, and writes the chosen layout as
 * a byte ahead of that layout's own metadata. Decoding first picks a reader by the tag that opens
 * the meta stream, then lets the layout byte choose the matching decoder. A deflated file runs
 * through the same choice once more on its inflated data, with a flag that stops further nesting.
 */
#include "qz7/compression.hpp"
#include "qz7/dicom_codec.hpp"
#include "qz7/plugin_api.hpp"

#include <algorithm>
#include <bit>
#include <atomic>
#include <cstring>
#include <exception>
#include <future>
#include <thread>

#include "dicom_frames.hpp"
#include "dicom_header.hpp"
#include "dicom_wrapped.hpp"

namespace qz7 {

namespace {

// The tag's last byte is zero, so views of it are built with an explicit length of 4; a length
// found by its terminator would be 3.
constexpr char kPixelTag[] = "\xE0\x7F\x10\x00";  // (7FE0,0010), little endian
constexpr uint32_t kUndefinedLength = 0xFFFFFFFFu;

// Layouts of the structured stream set after the tag (from "DCM2"; the
// last two from "DCM4").
enum Layout : uint8_t { kWords = 0, kFrames = 1, kEncapsulated = 2, kDeflated = 3 };

// The caller must make sure that p + 4 bytes exist. The casts through uint8_t keep bytes above
// 0x7F from being sign-extended into the higher ones.
uint32_t u32le(BytesView s, size_t p) {
  return uint32_t(uint8_t(s[p])) | uint32_t(uint8_t(s[p + 1])) << 8 | uint32_t(uint8_t(s[p + 2])) << 16 |
         uint32_t(uint8_t(s[p + 3])) << 24;
}

struct PixelSpan {
  size_t start = 0, length = 0;
  size_t width = 1;
  bool found = false;
};

// The words layout (and the only one of "DCM1"): the last pixel data
// element after the header whose value fits in the file; explicit VR (OB/OW
// with a 4-byte length) or implicit VR (a 4-byte length at once).
PixelSpan find_pixels(BytesView d) {
  PixelSpan span;
  // With the DICM mark at offset 128, a match inside the first 132 bytes cannot be an element, so
  // the search stops there.
  size_t from = (d.size() >= 132 && d.substr(128, 4) == "DICM") ? 132 : 0;
  size_t pos = d.rfind(BytesView(kPixelTag, 4));
  while (pos != BytesView::npos && pos >= from) {
    size_t vstart = 0;
    uint32_t len = 0;
    size_t width = 1;
    bool ok = false;
    // Explicit form: tag, two letters, two zero bytes, then the length, so a tag at 200 has its
    // value at 212. Anything else is read as the implicit form, with its value at 208.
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
      // Both branches checked that vstart lies within the file, so this cannot wrap.
      size_t avail = d.size() - vstart;
      if (len == kUndefinedLength) {  // encapsulated fragments: keep them whole
        span = {vstart, avail, 1, true};
        return span;
      }
      // A length that runs past the end means that the four tag bytes turned up by chance, and the
      // search goes on to an earlier match.
      if (len <= avail) {
        // An odd length cannot be split into 16-bit words: 5 bytes marked OW are kept as plain
        // bytes.
        if (len % width) width = 1;
        span = {vstart, len, width, true};
        return span;
      }
    }
    // pos - 1 would wrap to the largest value and start the search from the end again.
    if (pos == 0) break;
    pos = d.rfind(BytesView(kPixelTag, 4), pos - 1);
  }
  return span;
}

void encode_words(BytesView data, kit::MetaWriter& meta, StreamSet& out, Stats& stats) {
  PixelSpan px = find_pixels(data);
  // Without pixel data the whole file becomes the head, and the other two streams stay empty.
  if (!px.found) px = {data.size(), 0, 1, false};
  Bytes pixels(data.substr(px.start, px.length));
  // Differences are taken between words first, then the bytes are split into planes; decode_words
  // has to undo these in the reverse order.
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

void decode_words(const StreamSet& in, Reader& meta, kit::Output& out) {
  uint64_t width = meta.varint();
  if (width != 1 && width != 2) throw ValueError("bad pixel word width");
  const Bytes& head = in.at("head");
  const Bytes& pixels = in.at("pixels");
  const Bytes& tail = in.at("tail");
  out.put(head);
  if (width == 2) {
    // Checked before the planes are joined, which needs two of equal size.
    if (pixels.size() % 2) throw ValueError("pixel words are not whole");
    Bytes words = kit::unshuffle_planes(pixels, 2);
    kit::delta_decode(words, 2, false);
    out.put(words);
  } else {
    out.put(pixels);
  }
  out.put(tail);
}


// Reads the stream sets written before frames were coded as images.
class LegacyDICOM : public kit::StructuredCodec {
 public:
  // This tag has no layout byte, so its metadata goes straight to decode_words rather than through
  // decode_layout.
  LegacyDICOM() : StructuredCodec("DCM1", "dicom", false) {}

 protected:
  void encode_structured(BytesView data, kit::MetaWriter& meta, StreamSet& out, Stats& stats) override {
    encode_words(data, meta, out, stats);
  }
  void decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) override {
    decode_words(in, meta, out);
  }
};

// The version limits which layouts are accepted: from 4 on all four, before that only words and
// frames. A deflated layout inside another one is refused as unknown.
void decode_layout(const StreamSet& in, Reader& meta, kit::Output& out, int version, bool inflated = false) {
  const uint8_t layout = meta.byte();
  if (layout == kWords) return decode_words(in, meta, out);
  if (layout == kFrames) return dicom::decode_frames(in, meta, out, version);
  if (version >= 4 && layout == kEncapsulated) return dicom::decode_encapsulated(in, meta, out, version);
  if (version >= 4 && layout == kDeflated && !inflated)
    return dicom::decode_deflated(in, meta, out, [version](const StreamSet& s, Reader& m, kit::Output& o) {
      decode_layout(s, m, o, version, true);
    });
  throw ValueError("unknown dicom layout");
}

// The first layout that takes the file: its native frames, its
// encapsulated fragments, its deflated data set inflated, else the words.
void encode_layout(BytesView data, kit::MetaWriter& meta, StreamSet& out, Stats& stats, bool inflated = false) {
  if (auto px = dicom::find_native_pixels(data, inflated)) {
    meta.byte(kFrames);
    dicom::encode_frames(data, *px, meta, out, stats);
    stats["layout"] = "frames";
    return;
  }
  if (!inflated) {
    // Collected apart from the caller's objects, because the layout byte has to come first and is
    // known only once one of the two encoders accepts the file.
    kit::MetaWriter m;
    StreamSet s;
    Stats st;
    uint8_t layout = kEncapsulated;
    bool taken = dicom::encode_encapsulated(data, m, s, st);
    if (!taken) {
      layout = kDeflated;
      taken = dicom::encode_deflated(data, m, s, st, [](BytesView d, kit::MetaWriter& mm, StreamSet& ss, Stats& js) {
        encode_layout(d, mm, ss, js, true);
      });
    }
    if (taken) {
      meta.byte(layout);
      for (char c : m.data()) meta.byte(uint8_t(c));
      for (auto& [name, bytes] : s.take_items()) out.set(name, std::move(bytes));
      // Keeps the layout chosen for the inflated data before the next line overwrites that entry.
      if (layout == kDeflated) st["inflated_layout"] = st.text_or("layout", "");
      st["layout"] = layout == kDeflated ? "deflated" : "encapsulated";
      stats.merge(st);
      return;
    }
  }
  meta.byte(kWords);
  encode_words(data, meta, out, stats);
  stats["layout"] = "words";
}

// Reads the stream sets of an earlier tag "DCM<version>": 2, the header in
// its own stream; 3, frames of 8 and 16 bits through the image coders only;
// 4, header blobs of the general-purpose back-ends only; 5, model frames
// without the neighbourhood input; 6, residual frames in LZMA2.
class EarlierDicom : public kit::StructuredCodec {
 public:
  explicit EarlierDicom(int version)
      : StructuredCodec("DCM" + std::to_string(version), "dicom", false), version_(version) {}

 protected:
  // Earlier tags are only read; new files are written through LosslessDICOM.
  void encode_structured(BytesView, kit::MetaWriter&, StreamSet&, Stats&) override {
    throw ValueError("the DCM" + std::to_string(version_) + " layout is read only");
  }
  void decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) override {
    decode_layout(in, meta, out, version_);
  }

 private:
  int version_;
};

}  // namespace

// This tag and dicom::kVersion must change together: decode hands every version from 2 up to
// kVersion - 1 to EarlierDicom, and decode_structured reads the rest as kVersion.
LosslessDICOM::LosslessDICOM() : StructuredCodec("DCM7", "dicom", false) {}

Bytes LosslessDICOM::decode(const StreamSet& streams) {
  // A missing meta stream or a tag that matches no earlier version falls through to the base
  // class.
  const Bytes* meta = streams.find("meta");
  if (meta && meta->compare(0, 4, "DCM1") == 0) return LegacyDICOM().decode(streams);
  for (int version = 2; version < dicom::kVersion; ++version)
    if (meta && meta->compare(0, 4, "DCM" + std::to_string(version)) == 0) return EarlierDicom(version).decode(streams);
  return StructuredCodec::decode(streams);
}

// Of the streams that encode_frames writes, this one holds only frames already coded; frames kept
// as they are go to "plain", which is not listed.
std::vector<std::string> LosslessDICOM::stored_streams() const { return {"frames"}; }

void LosslessDICOM::encode_structured(BytesView data, kit::MetaWriter& meta, StreamSet& out, Stats& stats) {
  encode_layout(data, meta, out, stats);
}

void LosslessDICOM::decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) {
  decode_layout(in, meta, out, dicom::kVersion);
}

}  // namespace qz7

// The options are ignored, and no pointer to the new codec is kept here, so releasing it is up to
// the receiver.
extern "C" qz7::Codec* qz7_create_dicom_codec(const qz7::CodecOptions*) { return new qz7::LosslessDICOM(); }
QZ7_PLUGIN_EXPORT(qz7_create_dicom_codec, qz7::CodecFactoryFn);
