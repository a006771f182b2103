// The dicom codec on real files and on a table of awkward synthetic ones:
// byte-identical round trips on a fresh decoder, the layout each input must
// take, and containers written by the earlier layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <functional>
#include <random>

#include "../src/bilevel_coder.hpp"
#include "../src/byte_model.hpp"
#include "../src/dicom_header.hpp"
#include "../src/dicom_prime.hpp"
#include "../src/dicom_rest.hpp"
#include "../src/image_coder_table.hpp"
#include "../src/image_coders.hpp"
#include "../src/model_coder.hpp"
#include "qz7/container.hpp"
#include "qz7/dicom_codec.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "qz7/numeric/backends.hpp"
#include "qz7/varint.hpp"
#include "qz7/process.hpp"

#include <zlib.h>

using namespace qz7;
namespace fs = std::filesystem;

namespace {

EncodeResult encode_bytes(const Bytes& data) {
  TempFile f(".dcm");
  write_file(f.path(), data);
  return LosslessDICOM().encode(f.path());
}

// Round trip on a fresh decoder, through the given layout.
EncodeResult expect_round_trip(const Bytes& data, const std::string& what, const std::string& layout) {
  SCOPED_TRACE(what);
  EncodeResult r = encode_bytes(data);
  EXPECT_EQ(r.stats.text_or("mode", ""), "structured");
  EXPECT_EQ(r.stats.text_or("layout", ""), layout);
  EXPECT_EQ(LosslessDICOM().decode(r.streams), data);
  return r;
}

// A small DICOM writer: preamble, meta group with the transfer syntax, the
// image pixel module and the pixel data.
struct Image {
  bool explicit_vr = true;
  bool big = false;
  uint16_t rows = 24, columns = 17, samples = 1, bits_allocated = 16, bits_stored = 16, pixel_rep = 0,
           planar = 0;
  int frames = 1;  // 0 writes no frame count
  bool encapsulated = false;
  bool odd_padding = false;
  bool still = false;  // every frame the same
  int levels = 0;      // when set, values take only this many levels, far apart
  bool palette = false;  // palette colour lookup tables in the header
  std::string photometric = "MONOCHROME2";
};

class Writer {
 public:
  Writer(bool explicit_vr, bool big) : explicit_(explicit_vr), big_(big) {}
  void u16(Bytes& o, uint16_t v, bool big) {
    o.push_back(static_cast<char>(big ? v >> 8 : v & 0xFF));
    o.push_back(static_cast<char>(big ? v & 0xFF : v >> 8));
  }
  void u32(Bytes& o, uint32_t v, bool big) {
    u16(o, static_cast<uint16_t>(big ? v >> 16 : v & 0xFFFF), big);
    u16(o, static_cast<uint16_t>(big ? v & 0xFFFF : v >> 16), big);
  }
  void element(Bytes& o, uint16_t g, uint16_t e, const char* vr, const Bytes& value, bool meta = false,
               uint32_t length = 0, bool force_length = false) {
    bool big = meta ? false : big_, expl = meta ? true : explicit_;
    u16(o, g, big);
    u16(o, e, big);
    uint32_t len = force_length ? length : static_cast<uint32_t>(value.size());
    std::string v(vr);
    if (expl) {
      o += v;
      if (v == "OB" || v == "OW" || v == "SQ" || v == "UN" || v == "UT") {
        o += Bytes(2, '\0');
        u32(o, len, big);
      } else {
        u16(o, static_cast<uint16_t>(len), big);
      }
    } else {
      u32(o, len, big);
    }
    o += value;
  }
  Bytes us(uint16_t v) {
    Bytes b;
    u16(b, v, big_);
    return b;
  }

 private:
  bool explicit_, big_;
};

Bytes make_dicom(const Image& im, std::mt19937& rng) {
  Writer w(im.explicit_vr, im.big);
  Bytes o(128, '\0');
  o += "DICM";
  std::string ts = im.encapsulated ? "1.2.840.10008.1.2.4.80" : !im.explicit_vr ? "1.2.840.10008.1.2"
                                                                  : im.big   ? "1.2.840.10008.1.2.2"
                                                                             : "1.2.840.10008.1.2.1";
  if (ts.size() % 2) ts.push_back('\0');
  w.element(o, 0x0002, 0x0010, "UI", ts, true);
  w.element(o, 0x0008, 0x0060, "CS", "MR");
  // A sequence of undefined length before the image module.
  {
    Bytes item;
    w.element(item, 0x0008, 0x0100, "SH", "T-1234");
    Bytes seq;
    w.u16(seq, 0xFFFE, im.big);
    w.u16(seq, 0xE000, im.big);
    w.u32(seq, static_cast<uint32_t>(item.size()), im.big);
    seq += item;
    w.u16(seq, 0xFFFE, im.big);
    w.u16(seq, 0xE0DD, im.big);
    w.u32(seq, 0, im.big);
    w.element(o, 0x0008, 0x1032, "SQ", seq, false, 0xFFFFFFFFu, true);
  }
  w.element(o, 0x0028, 0x0002, "US", w.us(im.samples));
  std::string pi = im.photometric;
  if (pi.size() % 2) pi.push_back(' ');
  w.element(o, 0x0028, 0x0004, "CS", pi);
  if (im.samples > 1) w.element(o, 0x0028, 0x0006, "US", w.us(im.planar));
  if (im.frames) {
    std::string n = std::to_string(im.frames);
    if (n.size() % 2) n.push_back(' ');
    w.element(o, 0x0028, 0x0008, "IS", n);
  }
  w.element(o, 0x0028, 0x0010, "US", w.us(im.rows));
  w.element(o, 0x0028, 0x0011, "US", w.us(im.columns));
  w.element(o, 0x0028, 0x0100, "US", w.us(im.bits_allocated));
  w.element(o, 0x0028, 0x0101, "US", w.us(im.bits_stored));
  w.element(o, 0x0028, 0x0102, "US", w.us(uint16_t(im.bits_stored - 1)));
  w.element(o, 0x0028, 0x0103, "US", w.us(im.pixel_rep));
  if (im.palette) {
    // Three 16-bit tables of 1024 entries: rising, falling, and a few steps.
    for (uint16_t t = 0; t < 3; ++t) {
      Bytes lut;
      for (uint32_t i = 0; i < 1024; ++i)
        w.u16(lut, uint16_t(t == 0 ? i * 64 : t == 1 ? 65535 - i * 64 : (i / 200) * 9000), im.big);
      w.element(o, 0x0028, uint16_t(0x1201 + t), "OW", lut);
    }
  }
  const int frames = std::max(im.frames, 1);
  const size_t n = size_t(im.rows) * im.columns * im.samples * frames;
  Bytes px;
  std::uniform_int_distribution<int> noise(-3, 3);
  for (size_t i = 0; i < n; ++i) {
    // Samples of a pixel alike (grey, mostly), as in colour images.
    const size_t p = i / im.samples, x = p % im.columns, y = (p / im.columns) % im.rows;
    int v = int(x * 7 + y * 5) + (im.still ? int((x * 31 + y * 17) % 7) - 3 : noise(rng));
    // Levels far apart; in colour, each level a colour of unlike samples.
    if (im.levels) v = im.samples == 3 ? (v / 9 % im.levels + 1) * int(37 + 71 * (i % 3)) : (v / 9 % im.levels) * 1021;
    if (im.bits_allocated == 1) {
      // A disc, each frame a little larger; bits from the lowest.
      const int r = int(im.rows / 3 + p / (size_t(im.rows) * im.columns));
      const int dx = int(x) - im.columns / 2, dy = int(y) - im.rows / 2;
      if (i % 8 == 0) px.push_back('\0');
      if (dx * dx + dy * dy < r * r) px.back() = static_cast<char>(px.back() | (1 << (i % 8)));
      continue;
    }
    if (im.bits_allocated == 32) {
      const uint32_t word = im.pixel_rep ? uint32_t(int32_t(v * 4099 - 70000)) : uint32_t(v * 4099 + 12);
      w.u32(px, word, im.big);
      continue;
    }
    if (im.bits_allocated == 8) {
      px.push_back(static_cast<char>(v & 0xFF));
      continue;
    }
    uint16_t word;
    if (im.pixel_rep) {
      word = static_cast<uint16_t>(int16_t(v - 90));  // negative and positive values
    } else {
      word = static_cast<uint16_t>(v + 1000) & static_cast<uint16_t>((1u << im.bits_stored) - 1);
    }
    if (im.bits_stored == 12 && (i % 97) == 0) word |= 0xF000;  // stray bits above the stored ones
    w.u16(px, word, im.big);
  }
  if (im.encapsulated) {
    Bytes frag;
    w.u16(frag, 0xFFFE, false);
    w.u16(frag, 0xE000, false);
    w.u32(frag, 0, false);
    w.u16(frag, 0xFFFE, false);
    w.u16(frag, 0xE000, false);
    w.u32(frag, static_cast<uint32_t>(px.size()), false);
    frag += px;
    w.u16(frag, 0xFFFE, false);
    w.u16(frag, 0xE0DD, false);
    w.u32(frag, 0, false);
    w.element(o, 0x7FE0, 0x0010, "OB", frag, false, 0xFFFFFFFFu, true);
    return o;
  }
  if (im.odd_padding || px.size() % 2) px.push_back(im.bits_allocated == 1 ? '\x5A' : '\0');
  w.element(o, 0x7FE0, 0x0010, im.bits_allocated <= 8 ? "OB" : "OW", px);
  w.element(o, 0xFFFC, 0xFFFC, "OB", Bytes(6, '\0'));  // trailing padding element
  return o;
}

// The file with its data set deflated (raw deflate with the given setting)
// under the deflated transfer syntax, and a few bytes after the stream.
Bytes deflated(const Bytes& file, int level, int mem_level, int strategy) {
  auto px = dicom::read_meta_group(file);
  EXPECT_TRUE(px);
  Writer w(true, false);
  Bytes meta(file.substr(0, 132));
  w.element(meta, 0x0002, 0x0010, "UI", Bytes("1.2.840.10008.1.2.1.99"), true);
  const Bytes body = file.substr(px->end);
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, mem_level, strategy), Z_OK);
  Bytes out(deflateBound(&z, uLong(body.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = uInt(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return meta + out + Bytes(2, '\0');
}

}  // namespace

TEST(DicomCodec, RealFilesRoundTripThroughImageCoders) {
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(std::string(QZ7_TESTDATA) + "/dicom")) {
    Bytes data = read_file(entry.path().string());
    EncodeResult r = encode_bytes(data);
    SCOPED_TRACE(entry.path().string());
    EXPECT_EQ(r.stats.text_or("mode", ""), "structured");
    ASSERT_TRUE(r.streams.contains("frames"));
    EXPECT_LT(r.streams.at("frames").size(), static_cast<uint64_t>(r.stats.integer_or("pixel_bytes", 0)) / 2);
    EXPECT_EQ(r.stats.integer_or("header_form", -1), 2) << "header tokens expected";
    EXPECT_EQ(LosslessDICOM().decode(r.streams), data);
    // The same input gives the same streams.
    EXPECT_TRUE(encode_bytes(data).streams == r.streams);
    ++seen;
  }
  EXPECT_GE(seen, 2);
}

// The image libraries take longer to load than a file of a few thousand
// samples takes to restore by the codec's own coders: such a file (fifteen
// 32-bit dose frames of 100 samples, twelve of which JPEG XL coded
// smallest, and fourteen JPEG-LS before the residual coder lost LZMA2's
// framing) is left to them, and comes out smaller than JPEG-LS made it.
// Larger frames still take JPEG XL (the stripes case below).
TEST(DicomCodec, FilesOfFewSamplesLeaveTheImageLibrariesAlone) {
  Bytes data = read_file(std::string(QZ7_TESTDATA) + "/wide/dicom/pydicom/rtdose.dcm");
  EncodeResult r = encode_bytes(data);
  const Stats& coders = r.stats.at("frame_coders").get<Stats>();
  EXPECT_EQ(coders.integer_or("jxl", 0), 0) << r.stats.render();
  EXPECT_EQ(coders.integer_or("jpegls", 0), 0) << r.stats.render();
  EXPECT_EQ(coders.integer_or("residual", 0), 15) << r.stats.render();
  // 876 bytes with fourteen JPEG-LS frames; framed in LZMA2, the residual
  // coder's would take some 120 bytes more.
  EXPECT_LT(r.streams.at("frames").size(), 876u);
  EXPECT_EQ(LosslessDICOM().decode(r.streams), data);
}

TEST(DicomCodec, AwkwardImagesRoundTrip) {
  struct Case {
    Case(std::string n, Image i, std::string l = "frames", std::string m = "")
        : name(std::move(n)), im(std::move(i)), layout(std::move(l)), coder_mark(std::move(m)) {}
    std::string name;
    Image im;
    std::string layout;
    std::string coder_mark;  // a frame_coders count that must be there
  };
  auto with = [](auto f) {
    Image im;
    f(im);
    return im;
  };
  std::vector<Case> cases = {
      {"unsigned16", Image{}},
      {"signed16", with([](Image& i) { i.pixel_rep = 1; })},
      {"twelve_in_sixteen", with([](Image& i) { i.bits_stored = 12; })},
      {"signed_twelve_stray_bits", with([](Image& i) { i.bits_stored = 12; i.pixel_rep = 1; })},
      {"big_endian", with([](Image& i) { i.big = true; i.pixel_rep = 1; })},
      {"big_endian_frames", with([](Image& i) { i.big = true; i.frames = 3; })},
      {"implicit_vr", with([](Image& i) { i.explicit_vr = false; })},
      {"multi_frame", with([](Image& i) { i.frames = 3; }), "frames", "model_from_previous"},
      {"multi_frame_still", with([](Image& i) { i.frames = 4; i.still = true; i.pixel_rep = 1; }), "frames", "constant"},
      {"rgb_interleaved", with([](Image& i) { i.samples = 3; i.bits_allocated = 8; i.bits_stored = 8; i.photometric = "RGB"; })},
      {"rgb_planar", with([](Image& i) { i.samples = 3; i.planar = 1; i.bits_allocated = 8; i.bits_stored = 8; i.photometric = "RGB"; })},
      {"rgb16_planar_frames", with([](Image& i) { i.samples = 3; i.planar = 1; i.frames = 2; i.photometric = "RGB"; })},
      {"rgb_few_colours", with([](Image& i) { i.samples = 3; i.bits_allocated = 8; i.bits_stored = 8; i.photometric = "RGB"; i.rows = 48; i.columns = 48; i.levels = 5; })},
      {"sparse_levels", with([](Image& i) { i.levels = 6; i.rows = 40; i.columns = 40; }), "frames", "value_table"},
      {"sparse_levels_frames", with([](Image& i) { i.levels = 6; i.frames = 3; i.pixel_rep = 1; })},
      {"palette_tables", with([](Image& i) { i.palette = true; i.photometric = "PALETTE COLOR"; i.levels = 9; }), "frames", "value_table"},
      {"palette_tables_big_endian", with([](Image& i) { i.palette = true; i.big = true; i.photometric = "PALETTE COLOR"; })},
      {"eight_bit_odd_size", with([](Image& i) { i.bits_allocated = 8; i.bits_stored = 8; i.rows = 7; i.columns = 5; i.odd_padding = true; })},
      {"one_pixel", with([](Image& i) { i.rows = 1; i.columns = 1; })},
      // More pixels than JPEG XL codes at once within the memory there is:
      // stripes of rows.
      {"large_frame_in_stripes", with([](Image& i) { i.bits_allocated = 8; i.bits_stored = 8; i.rows = 600; i.columns = 520; }), "frames", "jxl"},
      {"no_frame_count", with([](Image& i) { i.frames = 0; })},
      {"thirty_two_bit", with([](Image& i) { i.bits_allocated = 32; i.bits_stored = 32; })},
      {"thirty_two_bit_signed_big_frames", with([](Image& i) { i.bits_allocated = 32; i.bits_stored = 32; i.pixel_rep = 1; i.big = true; i.frames = 3; })},
      {"one_bit", with([](Image& i) { i.bits_allocated = 1; i.bits_stored = 1; i.rows = 16; i.columns = 16; })},
      // Frames of 35 bits: they start inside bytes, and the last byte and a
      // padding byte hold bits of no frame.
      {"one_bit_frames_across_bytes", with([](Image& i) { i.bits_allocated = 1; i.bits_stored = 1; i.rows = 7; i.columns = 5; i.frames = 5; })},
      {"one_bit_frames", with([](Image& i) { i.bits_allocated = 1; i.bits_stored = 1; i.rows = 32; i.columns = 24; i.frames = 4; }), "frames", "bilevel_from_previous"},
      {"two_level_frames", with([](Image& i) { i.levels = 2; i.rows = 40; i.columns = 40; i.frames = 3; }), "frames", "bilevel"},
      {"subsampled_colour_left_alone", with([](Image& i) { i.samples = 3; i.bits_allocated = 8; i.bits_stored = 8; i.photometric = "YBR_FULL_422"; }), "words"},
      {"encapsulated", with([](Image& i) { i.encapsulated = true; }), "encapsulated"},
  };
  std::mt19937 rng(29);
  int jxl_last = 0, other_last = 0;  // files whose last frame JPEG XL took, or another coder
  for (const auto& c : cases) {
    Bytes data = make_dicom(c.im, rng);
    EncodeResult r = expect_round_trip(data, c.name, c.layout);
    if (!c.coder_mark.empty()) {
      EXPECT_GT(r.stats.at("frame_coders").get<Stats>().integer_or(c.coder_mark, 0), 0) << c.name << " " << r.stats.render();
    }
    // Long tables in the header are coded apart (form 3).
    if (c.im.palette) {
      EXPECT_EQ(r.stats.integer_or("header_form", 0), 3) << c.name;
    }
    if (c.layout == "frames") {
      const Stats& coders = r.stats.at("frame_coders").get<Stats>();
      const int all = int(r.stats.integer_or("frames", 0));
      jxl_last += coders.integer_or("jxl", 0) == all;
      other_last += coders.integer_or("jpegls", 0) + coders.integer_or("residual", 0) + coders.integer_or("model", 0) == all;
      // The data set deflated: the same frames once inflated (the deflated
      // syntax is explicit VR little endian).
      for (int level : {Z_DEFAULT_COMPRESSION, 9}) {
        if (c.im.big || !c.im.explicit_vr) break;
        EncodeResult d = expect_round_trip(deflated(data, level, level == 9 ? 9 : 8, Z_DEFAULT_STRATEGY),
                                           c.name + " deflated", "deflated");
        EXPECT_EQ(d.stats.text_or("inflated_layout", ""), "frames") << c.name;
      }
    }
    // Cut inside the pixel data: the description no longer fits.
    expect_round_trip(data.substr(0, data.size() - 40), c.name + " cut", c.layout == "encapsulated" ? "words" : "words");
  }
  // Both ways of storing the last frame's length are taken.
  EXPECT_GT(jxl_last, 0);
  EXPECT_GT(other_last, 0);
  // A deflate setting that none of those tried reproduces: the words of
  // the file as it is.
  expect_round_trip(deflated(make_dicom(Image{}, rng), 6, 8, Z_HUFFMAN_ONLY), "huffman only", "words");
}

TEST(DicomCodec, ContainersOfTheEarlierLayoutsStillDecode) {
  const std::string legacy = std::string(QZ7_SOURCE_DIR) + "/codecs/dicom_codec/tests/legacy/";
  const std::string mr = std::string(QZ7_TESTDATA) + "/dicom/MR_small.dcm";
  const std::string wide = std::string(QZ7_TESTDATA) + "/wide/dicom/";
  struct Case {
    std::string container, original;
  };
  // DCM1 words; DCM2 frames: a JPEG XL frame at the full word depth,
  // JPEG-LS and from-previous frames, and 8-bit RGB JPEG XL frames, with the
  // header in its own stream; DCM3 the same frames with the header last in
  // meta and JPEG XL frames at their own depth; DCM4 model and residual
  // frames, 32-bit frames and a deflated data set, header blobs of the
  // general-purpose back-ends only; DCM5 model frames (grey, and colour
  // seeing the frame before) without the neighbourhood input; DCM6
  // residual frames in LZMA2 (beside JPEG-LS and model frames).
  for (const Case& c : {Case{"MR_small.dcm.qz7", mr}, Case{"MR_small.dcm2.qz7", mr},
                        Case{"multiframe_signed.dcm2.qz7", legacy + "multiframe_signed.dcm"},
                        Case{"rgb8_frames.dcm2.qz7", legacy + "rgb8_frames.dcm"}, Case{"MR_small.dcm3.qz7", mr},
                        Case{"multiframe_signed.dcm3.qz7", legacy + "multiframe_signed.dcm"},
                        Case{"rgb8_frames.dcm3.qz7", legacy + "rgb8_frames.dcm"}, Case{"MR_small.dcm4.qz7", mr},
                        Case{"multiframe_signed.dcm4.qz7", legacy + "multiframe_signed.dcm"},
                        Case{"rgb8_frames.dcm4.qz7", legacy + "rgb8_frames.dcm"},
                        Case{"image_dfl.dcm4.qz7", wide + "pydicom/image_dfl.dcm"},
                        Case{"rtdose.dcm4.qz7", wide + "pydicom/rtdose.dcm"}, Case{"MR_small.dcm5.qz7", mr},
                        Case{"rgb8_frames.dcm5.qz7", legacy + "rgb8_frames.dcm"},
                        Case{"rtdose.dcm6.qz7", wide + "pydicom/rtdose.dcm"},
                        Case{"multiframe_signed.dcm6.qz7", legacy + "multiframe_signed.dcm"}}) {
    SCOPED_TRACE(c.container);
    TempFile out(".dcm");
    ProcessResult r = run_process(std::string(QZ7_BIN_DIR) + "/qz7", {"decompress", legacy + c.container, out.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out.path()), read_file(c.original));
  }
}

// Element headers coded as tokens against the table of common tags, and
// values grouped by kind, give the same bytes back whatever the tags, VRs,
// lengths and syntax.
TEST(DicomCodec, HeaderTokensGiveTheHeadersBack) {
  struct Case {
    std::string name;
    bool explicit_vr, big;
    std::function<void(Writer&, Bytes&)> body;
    bool compact = true;  // the tokens are smaller than the headers
  };
  auto common = [](Writer& w, Bytes& o) {
    w.element(o, 0x0008, 0x0060, "CS", "CT");
    w.element(o, 0x0028, 0x0010, "US", w.us(512));
  };
  std::vector<Case> cases = {
      {"explicit_le", true, false, common},
      {"implicit_le", false, false, common},
      {"explicit_be", true, true, common},
      {"private_tags_and_unknown_vr", true, false,
       [](Writer& w, Bytes& o) {
         w.element(o, 0x0009, 0x0010, "LO", "ACME 1.0");
         w.element(o, 0x0009, 0x1001, "UN", Bytes(6, 'x'));
         w.element(o, 0x0029, 0x1010, "ZZ", "ab");  // a VR no table knows
       },
       false},
      {"vr_other_than_the_table", true, false,
       [](Writer& w, Bytes& o) {
         w.element(o, 0x0028, 0x0106, "US", w.us(0));  // table: SS
         w.element(o, 0x0028, 0x0010, "SS", Bytes(4, '\1'));  // odd length for the VR
       }},
      {"tags_out_of_order", true, false,
       [](Writer& w, Bytes& o) {
         w.element(o, 0x0028, 0x0010, "US", w.us(1));
         w.element(o, 0x0008, 0x0060, "CS", "MR");
         w.element(o, 0x0002, 0x0010, "UI", "1.2");  // group 2 outside the meta group
       }},
      {"long_form_with_reserved_bytes", true, false,
       [](Writer& w, Bytes& o) {
         o += Bytes("\x09\x00\x02\x10" "OB" "\x01\x02" "\x04\x00\x00\x00" "abcd", 16);
         w.element(o, 0x0018, 0x0015, "CS", Bytes(300, 'y'));  // a length of two varint bytes
       }},
      {"sequences_of_undefined_length", true, false,
       [](Writer& w, Bytes& o) {
         Bytes item;
         w.element(item, 0x0008, 0x0100, "SH", "T-12");
         Bytes seq;
         w.u16(seq, 0xFFFE, false);
         w.u16(seq, 0xE000, false);
         w.u32(seq, 0xFFFFFFFFu, false);
         seq += item;
         w.u16(seq, 0xFFFE, false);
         w.u16(seq, 0xE00D, false);
         w.u32(seq, 0, false);
         w.u16(seq, 0xFFFE, false);
         w.u16(seq, 0xE0DD, false);
         w.u32(seq, 0, false);
         w.element(o, 0x0008, 0x1140, "SQ", seq, false, 0xFFFFFFFFu, true);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w(c.explicit_vr, c.big);
    for (bool preamble : {true, false}) {
      Bytes head = preamble ? Bytes(128, '\7') + "DICM" : Bytes();
      w.element(head, 0x0002, 0x0010, "UI", "1.2.840.10008.1.2.1", true);
      c.body(w, head);
      auto split = dicom::split_header(head, preamble, c.explicit_vr, c.big);
      auto tokens = dicom::tokenize_headers(split.headers, preamble, c.explicit_vr, c.big);
      ASSERT_TRUE(tokens);
      if (c.compact) {
        EXPECT_LT(tokens->size(), split.headers.size());
      }
      EXPECT_EQ(dicom::untokenize_headers(*tokens, preamble, c.explicit_vr, c.big), split.headers);
      // Damaged tokens fail cleanly: cut short or with bytes to spare.
      if (tokens->size() > (preamble ? 133u : 1u)) {
        EXPECT_THROW(dicom::untokenize_headers(BytesView(*tokens).substr(0, tokens->size() - 1), preamble,
                                               c.explicit_vr, c.big),
                     Failure);
      }
      EXPECT_THROW(dicom::untokenize_headers(*tokens + "\x01", preamble, c.explicit_vr, c.big), Failure);
      // Values grouped by kind come back in element order, tail included.
      Bytes values = split.values + "tail";
      Bytes grouped = dicom::group_values(split.headers, values, preamble, c.explicit_vr, c.big);
      EXPECT_EQ(grouped.size(), values.size());
      EXPECT_EQ(dicom::ungroup_values(split.headers, grouped, preamble, c.explicit_vr, c.big), values);
      if (!split.values.empty()) {
        EXPECT_THROW(dicom::ungroup_values(split.headers, BytesView(split.values).substr(1), preamble,
                                           c.explicit_vr, c.big),
                     Failure);
      }
    }
  }
}

// The header packings other than tokens (one blob of the whole, under each
// of the five numeric back-ends; element headers and values as two blobs)
// decode in both frames layouts: last in meta, and as the "rest" stream of
// "DCM2".
TEST(DicomCodec, HeaderPackingsWithoutTokensDecode) {
  Bytes data = read_file(std::string(QZ7_TESTDATA) + "/dicom/MR_small.dcm");
  auto px = dicom::find_native_pixels(data);
  ASSERT_TRUE(px);
  BytesView head = BytesView(data).substr(0, px->start);
  BytesView tail = BytesView(data).substr(px->start + px->frames * px->rows * px->columns * px->samples * px->bits_allocated / 8);
  auto split = dicom::split_header(head, true, px->explicit_vr, px->big_endian);
  auto blob = [](const Bytes& b, int id = numeric::kBackendXz) {
    Bytes c = numeric::backend_compress(id, b);
    Bytes o(1, static_cast<char>(id));
    encode_varint(c.size(), o);
    return o + c;
  };
  const char flags = char(1 | (px->explicit_vr ? 2 : 0) | (px->big_endian ? 4 : 0));
  // These blobs keep their length even when last.
  std::vector<Bytes> packings = {std::string("\1") + flags + blob(split.headers) + blob(split.values + Bytes(tail))};
  for (int id = 0; id < numeric::kBackendCount; ++id) packings.push_back(Bytes(1, '\0') + blob(Bytes(head) + Bytes(tail), id));
  EncodeResult r = encode_bytes(data);
  const Bytes meta = r.streams.at("meta");
  const size_t packed = static_cast<size_t>(r.stats.integer_or("header_packed_bytes", 0));
  ASSERT_GT(packed, 0u);
  for (const Bytes& rest : packings) {
    StreamSet s = r.streams;
    s.set("meta", meta.substr(0, meta.size() - packed) + rest);
    EXPECT_EQ(LosslessDICOM().decode(s), data);
    s.set("meta", meta.substr(0, meta.size() - packed) + rest + "x");
    EXPECT_THROW(LosslessDICOM().decode(s), Failure);
  }
  Bytes old = read_file(std::string(QZ7_SOURCE_DIR) + "/codecs/dicom_codec/tests/legacy/MR_small.dcm2.qz7");
  StreamSet dcm2 = unpack(BytesView(old).substr(0, old.size() - INTEG_LEN), MAGIC.size() + 1);
  for (const Bytes& rest : packings) {
    dcm2.set("rest", rest);
    EXPECT_EQ(LosslessDICOM().decode(dcm2), data);
  }
}

namespace {
// The shape of a width x height frame of samples of `bits` bits, and a
// ramp of such samples (i x step, modulo 2^bits).
dicom::FrameShape frame_shape(uint32_t width, uint32_t height, uint32_t bits, uint32_t samples = 1) {
  dicom::FrameShape s;
  s.width = width;
  s.height = height;
  s.samples = samples;
  s.bytes = bits <= 8 ? 1 : 2;
  s.bits = bits;
  return s;
}

std::vector<uint16_t> ramp(const dicom::FrameShape& s, uint32_t step) {
  std::vector<uint16_t> v(s.count());
  for (size_t i = 0; i < v.size(); ++i) v[i] = uint16_t(i * step % (size_t(1) << s.bits));
  return v;
}
}  // namespace

// JPEG XL declares the samples' own depth: every depth from 1 to 16 bits
// gives the samples back exactly, the extremes of the range included, and a
// stream read at another depth or shape is refused.
TEST(DicomCodec, JpegXlFramesKeepEveryDepth) {
  std::mt19937 rng(7);
  for (uint32_t bits = 1; bits <= 16; ++bits) {
    for (uint32_t samples : {1u, 3u}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(samples) + " samples");
      const dicom::FrameShape s = frame_shape(13, 7, bits, samples);
      const uint32_t top = (1u << bits) - 1;
      std::vector<uint16_t> v(s.count());
      for (size_t i = 0; i < v.size(); ++i) v[i] = uint16_t(i < 2 ? (i ? top : 0) : rng() % (top + 1));
      dicom::JxlEffort quick;
      quick.effort = 3;
      auto coded = dicom::jxl_encode(v, s, quick);
      ASSERT_TRUE(coded);
      EXPECT_EQ(dicom::jxl_decode(*coded, s), v);
      dicom::FrameShape other = s;
      other.bits = bits == 16 ? 15 : bits + 1;
      EXPECT_THROW(dicom::jxl_decode(*coded, other), Failure);
      other = s;
      other.width += 1;
      EXPECT_THROW(dicom::jxl_decode(*coded, other), Failure);
    }
  }
}

// A frame of several groups is decoded on several threads: the samples are
// those of the one-thread decode, for grey and colour frames, wide, tall
// and both, and a damaged stream still fails cleanly (the threads stopped).
TEST(DicomCodec, JpegXlFramesOfSeveralGroupsDecodeOnThreads) {
  std::mt19937 rng(11);
  struct Case {
    uint32_t width, height, samples, bits;
  };
  for (const Case& c : {Case{600, 40, 1, 12}, Case{40, 530, 1, 16}, Case{300, 290, 3, 8}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" + std::to_string(c.samples));
    const dicom::FrameShape s = frame_shape(c.width, c.height, c.bits, c.samples);
    std::vector<uint16_t> v(s.count());
    const uint32_t top = (1u << c.bits) - 1;
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint16_t((i / c.samples % c.width * 7 + rng() % 64) & top);
    dicom::JxlEffort quick;
    quick.effort = 3;
    auto coded = dicom::jxl_encode(v, s, quick);
    ASSERT_TRUE(coded);
    for (unsigned threads : {1u, 2u, 4u}) EXPECT_EQ(dicom::jxl_decode(*coded, s, threads), v) << threads;
    Bytes damaged = coded->substr(0, coded->size() / 2);
    EXPECT_THROW(dicom::jxl_decode(damaged, s, 4), Failure);
  }
}

// A frame of one value other than 0, which makes libjxl's encoder abort at
// full effort, is refused instead (other coders take it); one of zeros codes.
TEST(DicomCodec, JpegXlRefusesAFrameOfOneValueAtFullEffort) {
  for (uint32_t side : {1u, 8u}) {
    const dicom::FrameShape s = frame_shape(side, side, 10);
    EXPECT_FALSE(dicom::jxl_encode(std::vector<uint16_t>(s.count(), 700), s, dicom::JxlEffort{})) << side;
    const std::vector<uint16_t> zeros(s.count(), 0);
    auto coded = dicom::jxl_encode(zeros, s, dicom::JxlEffort{});
    ASSERT_TRUE(coded) << side;
    EXPECT_EQ(dicom::jxl_decode(*coded, s), zeros);
  }
}

// A last JPEG XL frame's length is implied by its stream: its decoder
// refuses bytes past the end of the codestream.
TEST(DicomCodec, JpegXlRefusesBytesPastTheFrame) {
  const dicom::FrameShape s = frame_shape(9, 4, 12);
  const std::vector<uint16_t> v = ramp(s, 97);
  auto jxl = dicom::jxl_encode(v, s, dicom::JxlEffort{});
  ASSERT_TRUE(jxl);
  EXPECT_EQ(dicom::jxl_decode(*jxl, s), v);
  for (const Bytes& extra : {Bytes("x"), Bytes("\xFF\xD9"), Bytes(4, '\0'), *jxl})
    EXPECT_THROW(dicom::jxl_decode(*jxl + extra, s), Failure) << extra.size();
}

// A JPEG-LS frame must end with its end-of-image marker. The scan below (a
// 10 x 10 frame of 3-bit samples, from a container the fuzzer made) stops
// short of it, and kept CharLS decoding for seven seconds before it failed:
// it is refused at once, as are frames the encoder wrote with their marker
// cut off. Followed by the marker, the same scan is damage CharLS finds.
TEST(DicomCodec, JpegLsFramesWithoutTheirEndMarkerAreRefused) {
  const dicom::FrameShape s = frame_shape(10, 10, 3);
  const std::vector<uint16_t> v = ramp(s, 5);
  auto coded = dicom::jpegls_encode(v, s);
  ASSERT_TRUE(coded);
  EXPECT_EQ(dicom::jpegls_decode(*coded, s), v);
  const unsigned char scan[] = {
      0xff, 0xd8, 0xff, 0xf7, 0x00, 0x0b, 0x03, 0x00, 0x0a, 0x00, 0x0a, 0x01, 0x01, 0x11, 0x00, 0xff, 0xda, 0x00, 0x08,
      0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x3d, 0x11, 0xb5, 0xfd, 0xa4, 0xa5, 0x24, 0xa5, 0xda, 0x0b, 0xe4, 0xf6, 0x57,
      0x00, 0x66, 0x86, 0x58, 0xd9, 0x2e, 0xe1, 0x6b, 0xe4, 0x6f, 0x8f, 0x78, 0xe1, 0x75, 0xd2, 0xb3, 0x24};
  const Bytes hostile(reinterpret_cast<const char*>(scan), sizeof(scan));
  for (const Bytes& c : {hostile, coded->substr(0, coded->size() - 2), coded->substr(0, coded->size() - 1), Bytes()}) {
    try {
      dicom::jpegls_decode(c, s);
      ADD_FAILURE() << "decoded " << c.size() << " bytes";
    } catch (const Failure& e) {
      EXPECT_NE(std::string(e.what()).find("no end marker"), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(dicom::jpegls_decode(hostile + "\xFF\xD9", s), Failure);
}

// The model coder (with and without its neighbourhood input) gives every
// frame back exactly, with and without the frame before, whatever the shape
// and range (a lone pixel, the full 32 bits, colour); a cut stream or a
// reference of another size fails cleanly.
TEST(DicomCodec, ModelCoderFramesAreExact) {
  struct Case {
    uint32_t width, height, channels, top;
  };
  std::mt19937 rng(17);
  for (const Case& c : {Case{1, 1, 1, 1}, Case{13, 7, 1, 4095}, Case{20, 9, 3, 255}, Case{6, 5, 1, 0xFFFFFFFFu},
                        Case{31, 4, 3, 65535}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" + std::to_string(c.channels));
    for (bool near : {false, true}) {
      SCOPED_TRACE(near ? "near" : "without near");
      const dicom::ModelShape shape{c.width, c.height, c.channels, c.top, near};
      const size_t n = size_t(c.width) * c.height * c.channels;
      std::vector<uint32_t> before(n), frame(n);
      for (size_t i = 0; i < n; ++i) {
        before[i] = uint32_t(uint64_t(i * 2654435761u) % (uint64_t(c.top) + 1));
        // Mostly the frame before, sometimes anything, and the extremes.
        frame[i] = rng() % 4 ? before[i] : uint32_t(uint64_t(rng()) % (uint64_t(c.top) + 1));
      }
      frame[0] = c.top;
      if (n > 1) frame[n - 1] = 0;
      for (const std::vector<uint32_t>& ref : {std::vector<uint32_t>(), before}) {
        const Bytes coded = dicom::model_encode(frame, ref, shape);
        EXPECT_EQ(dicom::model_decode(coded, ref, shape), frame);
        // A cut stream decodes to something or fails, never past its end.
        for (const Bytes& bad : {coded.substr(0, coded.size() / 2), Bytes()}) {
          try {
            dicom::model_decode(bad, ref, shape);
          } catch (const Failure&) {
          }
        }
      }
      EXPECT_THROW(dicom::model_decode(dicom::model_encode(frame, {}, shape), std::vector<uint32_t>(n + 1), shape),
                   Failure);
    }
  }
}

// The neighbourhood input learns what its exact pattern of neighbours
// about the prediction tells: a frame drawn from a few levels in a texture
// that repeats (graphics, a dithered overlay) codes far smaller with it,
// while on a noisy ramp, where no pattern repeats, it costs next to nothing.
TEST(DicomCodec, ModelCoderNeighbourhoodLearnsDrawnFrames) {
  const uint32_t w = 96, h = 80;
  std::mt19937 rng(5);
  std::vector<uint32_t> drawn(size_t(w) * h), noisy(drawn.size());
  static constexpr uint32_t kTile[3][5] = {{0, 7, 15, 7, 0}, {15, 0, 7, 0, 15}, {7, 15, 0, 15, 7}};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const bool inside = (x / 24 + y / 20) % 2 == 0;
      drawn[size_t(y) * w + x] = inside ? kTile[y % 3][x % 5] : 20 + (x + y) / 44;
      noisy[size_t(y) * w + x] = std::min<uint32_t>(4095, 600 + x * 20 + y * 9 + rng() % 97);
    }
  auto size = [](const std::vector<uint32_t>& f, uint32_t top, bool near) {
    const dicom::ModelShape shape{w, h, 1, top, near};
    const Bytes coded = dicom::model_encode(f, {}, shape);
    EXPECT_EQ(dicom::model_decode(coded, {}, shape), f);
    return double(coded.size());
  };
  const double drawn_near = size(drawn, 24, true), drawn_plain = size(drawn, 24, false);
  const double noisy_near = size(noisy, 4095, true), noisy_plain = size(noisy, 4095, false);
  EXPECT_LT(drawn_near, 0.85 * drawn_plain) << drawn_near << " vs " << drawn_plain;
  EXPECT_LT(noisy_near, 1.01 * noisy_plain) << noisy_near << " vs " << noisy_plain;
}

// The model coder's bytes are part of the container format: these frames
// (every range from two bits to 32, colour, with and without the frame
// before) must code to exactly the bytes they always did, whatever is done
// to make the coder quicker: without the neighbourhood input (tags DCM4
// and DCM5) and with it (DCM6).
namespace {
struct GoldenFrame {
  uint32_t width, height, channels, top;
  bool reference;
  const char* sha256;
  const char* sha256_near;
};
// A ramp across the frame with some noise (integers only: the same frame on
// every build), over the frame's whole range; its reference is the frame
// with every fifth sample moved.
std::vector<uint32_t> golden_samples(const GoldenFrame& g, bool reference) {
  std::vector<uint32_t> v(size_t(g.width) * g.height * g.channels);
  uint64_t lcg = reference ? 7 : 3;
  for (size_t i = 0; i < v.size(); ++i) {
    lcg = lcg * 6364136223846793005u + 1442695040888963407u;
    const uint64_t c = i % g.channels, px = (i / g.channels) % g.width, y = i / g.channels / g.width;
    const uint64_t ramp = (px * 3 + y * 2 + c) * 65535 / (3 * g.width + 2 * g.height + g.channels);
    const int64_t noise = (reference && i % 5 != 0) ? 0 : int64_t((lcg >> 33) % 65) - 32;
    const int64_t f = std::clamp<int64_t>(int64_t(ramp) + noise * 64, 0, 65535);
    v[i] = uint32_t((unsigned __int128)uint64_t(f) * g.top / 65535);
  }
  return v;
}
}  // namespace

TEST(DicomCodec, ModelCoderBytesStayTheSame) {
  for (const GoldenFrame& g : {
           GoldenFrame{24, 16, 1, 4095, false, "10283631045744d3ed58d6cd212fd32106da901fce9787164512d5f9d7563f8c",
                        "04026864fb91c80bfbd558016c80dfc4f6b1e1a5193c3e4b3cdc4113a40b98b2"},
           GoldenFrame{16, 12, 3, 255, false, "9c1879e5b03e8c855c8b6674df42fea4aff0e65311a060ffe55cb12aa9c4367a",
                        "925d1c8a2873936c74aa5ba77e969edc02814007e383224c83d19ed331fb0e91"},
           GoldenFrame{20, 10, 1, 65535, true, "4f46cd42c9d62e7d1d3ffb75c98ca46e798f5afcee3fd6844f1814f17563c09f",
                        "0d6ae389d946427c74e5da1cf0494cc7c396fd9ff5eff7fb35539e469c45a80b"},
           GoldenFrame{12, 8, 1, 0xFFFFFFFFu, false, "def882ebb69a8550ef7bebe13bfa29f7012de0c2169db07f89f2de0ff0f0b2ec",
                        "9dc465d91e454f55de921ce834b4cc01a07d0889f71f6e88d284cbbabeae54ee"},
           GoldenFrame{12, 8, 3, 0xFFFFFFFFu, true, "467b7d4c330429a8dcf3626d5fa1cbb19768083d23b90b998dbbd0b486bca44b",
                        "5239fc85354a7ee25018b6a5a852b420f5a7f7373a9ceba6de0d310ade9a93ff"},
           GoldenFrame{32, 6, 1, 3, false, "5b46a59432b6556802cfb2de3f30c957bd5f11c151705542558aad928c1009bf",
                        "2d5ec7229c83c081bb9b8673c88e6646b07faaf178a21eada6c138a69516c6fa"},
           GoldenFrame{80, 64, 1, 1023, true, "10af64114e455a6e5ac052bad574b88ad76482e1d868d4d221370475cd548fcf",
                        "5add536aa2f9d30f8b4649de9b9a6d2ec41723659a4f43fc219d1a5c5e9a4b24"}}) {
    SCOPED_TRACE(std::to_string(g.width) + "x" + std::to_string(g.height) + "x" + std::to_string(g.channels) +
                 " top " + std::to_string(g.top));
    const std::vector<uint32_t> frame = golden_samples(g, false);
    const std::vector<uint32_t> ref = g.reference ? golden_samples(g, true) : std::vector<uint32_t>();
    for (bool near : {false, true}) {
      const dicom::ModelShape shape{g.width, g.height, g.channels, g.top, near};
      const Bytes coded = dicom::model_encode(frame, ref, shape);
      EXPECT_EQ(sha256_hex(coded), near ? g.sha256_near : g.sha256) << (near ? "near" : "without near");
      EXPECT_EQ(dicom::model_decode(coded, ref, shape), frame);
    }
  }
}

// The two-level coder gives masks back exactly, alone and with the frame
// before (a lone pixel, one row, one column, a disc that grows, noise); a
// cut stream or a reference of another size fails cleanly.
TEST(DicomCodec, BilevelCoderFramesAreExact) {
  struct Case {
    uint32_t width, height;
    bool noise;
  };
  std::mt19937 rng(23);
  for (const Case& c : {Case{1, 1, false}, Case{37, 1, false}, Case{1, 29, true}, Case{64, 48, false},
                        Case{33, 21, true}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const size_t n = size_t(c.width) * c.height;
    std::vector<uint32_t> before(n), frame(n);
    for (size_t i = 0; i < n; ++i) {
      const int dx = int(i % c.width) - int(c.width / 2), dy = int(i / c.width) - int(c.height / 2);
      const int r = int(std::min(c.width, c.height) / 3);
      before[i] = c.noise ? rng() % 2 : uint32_t(dx * dx + dy * dy < r * r);
      frame[i] = c.noise ? rng() % 2 : uint32_t(dx * dx + dy * dy < (r + 1) * (r + 1));
    }
    for (const std::vector<uint32_t>& ref : {std::vector<uint32_t>(), before}) {
      const Bytes coded = dicom::bilevel_encode(frame, ref, c.width, c.height);
      EXPECT_EQ(dicom::bilevel_decode(coded, ref, c.width, c.height), frame);
      if (!c.noise && n > 1000) {
        EXPECT_LT(coded.size(), n / 32) << "a disc takes few bytes";
      }
      // A cut stream decodes to something or fails, never past its end.
      for (const Bytes& bad : {coded.substr(0, coded.size() / 2), Bytes()}) {
        try {
          dicom::bilevel_decode(bad, ref, c.width, c.height);
        } catch (const Failure&) {
        }
      }
    }
    EXPECT_THROW(dicom::bilevel_decode(dicom::bilevel_encode(frame, {}, c.width, c.height),
                                       std::vector<uint32_t>(n + 1), c.width, c.height),
                 Failure);
  }
}

// The context-mixing coder of header bytes: exact round trips of every
// kind of header content (nothing, one byte, text, a real header, long
// runs, noise, repeats far apart), with and without the priming text;
// shorter than LZMA on a real header; and damaged streams fail cleanly:
// over the output limit, cut short, or with a size that no stream of that
// length can hold.
TEST(DicomCodec, ByteModelBlobsAreExact) {
  const Bytes ct = read_file(std::string(QZ7_TESTDATA) + "/dicom/CT_small.dcm").substr(0, 6300);
  std::mt19937 rng(5);
  Bytes noise(3000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  const Bytes prime(dicom::priming_text());
  for (const Bytes& data : {Bytes(), Bytes("A"), Bytes("ISO_IR 100 ORIGINAL\\PRIMARY\\AXIAL "), ct, Bytes(20000, '\0'),
                            noise, ct + noise + ct}) {
    SCOPED_TRACE(data.size());
    for (const Bytes& p : {Bytes(), prime}) {
      const Bytes c = dicom::byte_model_encode(data, p);
      EXPECT_EQ(dicom::byte_model_decode(c, data.size(), p), data);
      if (data.empty()) continue;
      EXPECT_THROW(dicom::byte_model_decode(c, data.size() - 1, p), Failure);
      try {
        const Bytes back = dicom::byte_model_decode(c.substr(0, c.size() / 2), data.size(), p);
        EXPECT_LE(back.size(), data.size());
      } catch (const Failure&) {
      }
    }
  }
  EXPECT_LT(dicom::byte_model_encode(ct, prime).size(), dicom::primed_lzma_compress(ct).size());
  // A size of a gigabyte in a stream of a few bytes.
  Bytes huge = encode_varint(uint64_t(1) << 30) + "abc";
  EXPECT_THROW(dicom::byte_model_decode(huge, uint64_t(1) << 31, {}), Failure);
}

// The context-mixing coder, slow to decode, takes a header of some 40 KB
// only in a file a thousand times larger, never alone (a small file) nor in
// a file of 2 MiB, whose restore it would slow down: the first blob's
// back-end is 8 (the model) or not; all give the header back.
TEST(DicomCodec, LargeHeadersAreModelledOnlyWhereTheirDecodeIsCheap) {
  Writer w(true, false);
  Bytes head(128, '\0');
  head += "DICM";
  w.element(head, 0x0002, 0x0010, "UI", Bytes("1.2.840.10008.1.2.1\0", 20), true);
  w.element(head, 0x0008, 0x0060, "CS", "MR");
  std::string text;
  std::mt19937 rng(9);
  for (int i = 0; text.size() < 40000; ++i)
    text += "sSliceArray.asSlice[" + std::to_string(i % 64) + "].dThickness = " + std::to_string(rng() % 5000) + "\n";
  if (text.size() % 2) text.push_back(' ');
  w.element(head, 0x0018, 0x9999, "UT", text);
  dicom::PixelLayout px;
  struct Case {
    uint64_t file;
    bool modelled;
  };
  for (const Case& c : {Case{head.size(), false}, Case{uint64_t(2) << 20, false}, Case{uint64_t(head.size()) * 1024, true}}) {
    SCOPED_TRACE(c.file);
    const Bytes packed = dicom::pack_rest(head, Bytes(), px, c.file);
    ASSERT_EQ(packed[0], '\2') << "header tokens expected";
    EXPECT_EQ(packed[2] == '\x08', c.modelled);
    EXPECT_EQ(dicom::unpack_rest(packed, head.size(), 5), head);
  }
}

// The primed raw LZMA of the header: exact round trips (empty input
// included), and damaged streams fail cleanly: cut short, with bytes to
// spare, or over the output limit.
TEST(DicomCodec, PrimedLzmaBlobsAreExact) {
  Bytes mr = read_file(std::string(QZ7_TESTDATA) + "/dicom/MR_small.dcm").substr(0, 1500);
  // The decoder's dictionary is sized to the priming text and the output:
  // headers below and above its least size, and one whose last bytes match
  // only the start of the priming text, a whole header further back.
  std::mt19937 rng(11);
  Bytes noise(5000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  const Bytes far = noise + Bytes("1.2.840.10008.1.2\0" "1.2.840.10008.1.2.1\0" "1.2.840.10008.1.2.2\0", 58);
  for (const Bytes& data : {Bytes(), Bytes("1.2.840.10008.1.2.1"), mr, mr + mr + mr, far}) {
    Bytes c = dicom::primed_lzma_compress(data);
    EXPECT_EQ(dicom::primed_lzma_decompress(c, data.size()), data);
    EXPECT_THROW(dicom::primed_lzma_decompress(c + "\x01", data.size()), Failure);
    if (data.empty()) continue;
    EXPECT_THROW(dicom::primed_lzma_decompress(c.substr(0, c.size() - 1), data.size()), Failure);
    EXPECT_THROW(dicom::primed_lzma_decompress(c, data.size() - 1), Failure);
  }
  // The header of a real file is packed this way, last in meta: a byte
  // more or less there fails.
  Bytes data = read_file(std::string(QZ7_TESTDATA) + "/dicom/MR_small.dcm");
  EncodeResult r = encode_bytes(data);
  const Bytes meta = r.streams.at("meta");
  for (const Bytes& bad : {meta + "x", meta.substr(0, meta.size() - 1)}) {
    StreamSet s = r.streams;
    s.set("meta", bad);
    EXPECT_THROW(LosslessDICOM().decode(s), Failure);
  }
}

// Damaged stream sets of the current layout fail cleanly (or decode to
// other bytes that the container's digest then refuses): every byte of
// meta changed in turn, and the frames cut short or grown.
TEST(DicomCodec, DamagedStreamSetsFailCleanly) {
  std::mt19937 rng(3);
  Image multi;
  multi.frames = 3;
  multi.still = true;
  Image bits;  // packed bits, frames across bytes
  bits.bits_allocated = bits.bits_stored = 1;
  bits.rows = 9;
  bits.frames = 3;
  Image colours;  // few colours
  colours.samples = 3;
  colours.bits_allocated = colours.bits_stored = 8;
  colours.rows = colours.columns = 64;
  colours.levels = 5;
  Image wide;  // 32-bit samples, big endian
  wide.bits_allocated = wide.bits_stored = 32;
  wide.big = true;
  wide.frames = 2;
  Image encapsulated;
  encapsulated.encapsulated = true;
  for (const Bytes& data : {read_file(std::string(QZ7_TESTDATA) + "/dicom/MR_small.dcm"), make_dicom(multi, rng),
                            make_dicom(bits, rng), make_dicom(colours, rng), make_dicom(wide, rng),
                            make_dicom(encapsulated, rng), deflated(make_dicom(Image{}, rng), 6, 8, Z_DEFAULT_STRATEGY)}) {
    EncodeResult r = encode_bytes(data);
    SCOPED_TRACE(r.stats.render());
    ASSERT_TRUE(r.streams.contains("frames"));
    ASSERT_FALSE(r.streams.at("frames").empty());
    const Bytes meta = r.streams.at("meta"), frames = r.streams.at("frames");
    auto decodes_or_fails = [&](const StreamSet& s) {
      try {
        LosslessDICOM().decode(s);
      } catch (const Failure&) {
      }
    };
    for (size_t i = 4; i < meta.size(); ++i) {
      StreamSet s = r.streams;
      Bytes m = meta;
      m[i] = static_cast<char>(m[i] ^ 0x5A);
      s.set("meta", m);
      decodes_or_fails(s);
    }
    for (const Bytes& f : {frames.substr(0, frames.size() / 2), frames + "xyz"}) {
      StreamSet s = r.streams;
      s.set("frames", f);
      EXPECT_THROW(LosslessDICOM().decode(s), Failure);
    }
  }
}
