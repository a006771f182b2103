#include "image_coders.hpp"

#include <charls/charls.h>
#include <jxl/decode.h>
#include <jxl/decode_cxx.h>
#include <jxl/encode.h>
#include <jxl/encode_cxx.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "qz7/errors.hpp"

namespace qz7::dicom {

namespace {

// Depths below 16 bits travel as floats (v / (2^bits - 1)): the library
// scales integers of other widths to its depth, and floats are the one form
// whose conversion both ways is plain arithmetic, exact to well under half
// a step. A 16-bit depth takes the words as they are.
bool as_floats(const FrameShape& s) { return s.bits < 16; }

JxlPixelFormat pixel_format(const FrameShape& s) {
  return JxlPixelFormat{s.samples, as_floats(s) ? JXL_TYPE_FLOAT : JXL_TYPE_UINT16, JXL_LITTLE_ENDIAN, 0};
}

// Samples as the libraries take them: bytes or little-endian 16-bit words.
Bytes pack_samples(const std::vector<uint16_t>& v, uint32_t bytes) {
  Bytes out(v.size() * bytes, '\0');
  for (size_t i = 0; i < v.size(); ++i) {
    if (bytes == 1) {
      out[i] = static_cast<char>(v[i]);
    } else {
      out[2 * i] = static_cast<char>(v[i] & 0xFF);
      out[2 * i + 1] = static_cast<char>(v[i] >> 8);
    }
  }
  return out;
}

std::vector<uint16_t> unpack_samples(BytesView b, uint32_t bytes) {
  std::vector<uint16_t> v(b.size() / bytes);
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = bytes == 1 ? uint8_t(b[i]) : uint16_t(uint8_t(b[2 * i]) | uint8_t(b[2 * i + 1]) << 8);
  return v;
}

}  // namespace

std::optional<Bytes> jxl_encode(const std::vector<uint16_t>& samples, const FrameShape& s, const JxlEffort& e) {
  if (s.bits < 1 || s.bits > 16) return std::nullopt;
  // No worker threads: the caller codes several frames at once, and on a
  // busy machine the library's threads only cost time.
  auto enc = JxlEncoderMake(nullptr);
  if (!enc) return std::nullopt;
  JxlEncoderUseContainer(enc.get(), JXL_FALSE);
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = s.width;
  info.ysize = s.height;
  info.bits_per_sample = s.bits;
  info.exponent_bits_per_sample = 0;
  info.num_color_channels = s.samples;
  info.num_extra_channels = 0;
  info.alpha_bits = 0;
  info.uses_original_profile = JXL_TRUE;
  if (JxlEncoderSetBasicInfo(enc.get(), &info) != JXL_ENC_SUCCESS) return std::nullopt;
  JxlColorEncoding color;
  JxlColorEncodingSetToSRGB(&color, s.samples == 1 ? JXL_TRUE : JXL_FALSE);
  if (JxlEncoderSetColorEncoding(enc.get(), &color) != JXL_ENC_SUCCESS) return std::nullopt;
  JxlEncoderFrameSettings* fs = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
  if (!fs || JxlEncoderSetFrameLossless(fs, JXL_TRUE) != JXL_ENC_SUCCESS ||
      JxlEncoderFrameSettingsSetOption(fs, JXL_ENC_FRAME_SETTING_EFFORT, e.effort) != JXL_ENC_SUCCESS)
    return std::nullopt;
  if (e.predictor >= 0 &&
      (JxlEncoderFrameSettingsSetOption(fs, JXL_ENC_FRAME_SETTING_MODULAR_PREDICTOR, e.predictor) != JXL_ENC_SUCCESS ||
       JxlEncoderFrameSettingsSetFloatOption(fs, JXL_ENC_FRAME_SETTING_MODULAR_MA_TREE_LEARNING_PERCENT,
                                             e.tree_percent) != JXL_ENC_SUCCESS))
    return std::nullopt;
  JxlPixelFormat fmt = pixel_format(s);
  Bytes buf;
  if (as_floats(s)) {
    const float top = float((1u << s.bits) - 1);
    std::vector<float> f(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) f[i] = float(samples[i]) / top;
    buf.assign(reinterpret_cast<const char*>(f.data()), f.size() * sizeof(float));
  } else {
    buf = pack_samples(samples, 2);
  }
  if (JxlEncoderAddImageFrame(fs, &fmt, buf.data(), buf.size()) != JXL_ENC_SUCCESS) return std::nullopt;
  JxlEncoderCloseInput(enc.get());
  Bytes out(std::max<size_t>(4096, samples.size() + 1024), '\0');
  size_t used = 0;
  for (;;) {
    uint8_t* next = reinterpret_cast<uint8_t*>(out.data()) + used;
    size_t avail = out.size() - used;
    JxlEncoderStatus st = JxlEncoderProcessOutput(enc.get(), &next, &avail);
    used = next - reinterpret_cast<uint8_t*>(out.data());
    if (st == JXL_ENC_SUCCESS) break;
    if (st != JXL_ENC_NEED_MORE_OUTPUT) return std::nullopt;
    out.resize(out.size() * 2);
  }
  out.resize(used);
  return out;
}

std::vector<uint16_t> jxl_decode(BytesView coded, const FrameShape& s) {
  auto dec = JxlDecoderMake(nullptr);
  if (!dec) throw ValueError("cannot start the JPEG XL decoder");
  if (JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS)
    throw ValueError("cannot start the JPEG XL decoder");
  // Pixels come back exactly as coded, with no colour conversion.
  JxlDecoderSetKeepOrientation(dec.get(), JXL_TRUE);
  if (JxlDecoderSetInput(dec.get(), reinterpret_cast<const uint8_t*>(coded.data()), coded.size()) !=
      JXL_DEC_SUCCESS)
    throw ValueError("cannot read the JPEG XL frame");
  JxlDecoderCloseInput(dec.get());
  JxlPixelFormat fmt = pixel_format(s);
  Bytes buf;
  bool have_info = false, have_image = false;
  for (;;) {
    JxlDecoderStatus st = JxlDecoderProcessInput(dec.get());
    if (st == JXL_DEC_BASIC_INFO) {
      JxlBasicInfo info;
      if (JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS) throw ValueError("bad JPEG XL header");
      if (info.xsize != s.width || info.ysize != s.height || info.num_color_channels != s.samples ||
          info.num_extra_channels != 0 || info.bits_per_sample != s.bits ||
          info.exponent_bits_per_sample != 0 || !info.uses_original_profile)
        throw ValueError("JPEG XL frame does not match the pixel description");
      have_info = true;
    } else if (st == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
      if (!have_info || have_image) throw ValueError("bad JPEG XL frame");
      size_t need = 0;
      const size_t width = as_floats(s) ? sizeof(float) : 2;
      if (JxlDecoderImageOutBufferSize(dec.get(), &fmt, &need) != JXL_DEC_SUCCESS || need != s.count() * width)
        throw ValueError("JPEG XL frame does not match the pixel description");
      buf.assign(need, '\0');
      if (JxlDecoderSetImageOutBuffer(dec.get(), &fmt, buf.data(), buf.size()) != JXL_DEC_SUCCESS)
        throw ValueError("bad JPEG XL frame");
    } else if (st == JXL_DEC_FULL_IMAGE) {
      if (have_image) throw ValueError("JPEG XL stream holds more than one frame");
      have_image = true;
    } else if (st == JXL_DEC_SUCCESS) {
      // The frame must be the whole input: the stored length may be
      // implied, and bytes past the codestream would go unread.
      if (JxlDecoderReleaseInput(dec.get()) != 0) throw ValueError("JPEG XL frame holds unused bytes");
      break;
    } else {
      throw ValueError("damaged JPEG XL frame");
    }
  }
  if (!have_image) throw ValueError("JPEG XL stream holds no frame");
  if (!as_floats(s)) return unpack_samples(buf, 2);
  const float top = float((1u << s.bits) - 1);
  std::vector<uint16_t> v(s.count());
  for (size_t i = 0; i < v.size(); ++i) {
    float f;
    std::memcpy(&f, buf.data() + i * sizeof(float), sizeof f);
    // Out-of-range or NaN samples of a damaged stream are clamped; the
    // caller's range checks see them.
    f = std::clamp(f * top, 0.f, top);
    v[i] = f == f ? uint16_t(std::lround(f)) : 0;
  }
  return v;
}

std::optional<Bytes> jpegls_encode(const std::vector<uint16_t>& samples, const FrameShape& s) {
  try {
    charls::jpegls_encoder enc;
    enc.frame_info({s.width, s.height, static_cast<int32_t>(s.bits), static_cast<int32_t>(s.samples)});
    if (s.samples > 1) enc.interleave_mode(charls::interleave_mode::sample);
    Bytes src = pack_samples(samples, s.bits <= 8 ? 1 : 2);
    Bytes out(enc.estimated_destination_size(), '\0');
    enc.destination(out.data(), out.size());
    out.resize(enc.encode(src.data(), src.size()));
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<uint16_t> jpegls_decode(BytesView coded, const FrameShape& s) {
  try {
    charls::jpegls_decoder dec(coded.data(), coded.size(), true);
    const charls::frame_info& fi = dec.frame_info();
    if (fi.width != s.width || fi.height != s.height || fi.component_count != int32_t(s.samples) ||
        fi.bits_per_sample != int32_t(s.bits) || dec.near_lossless() != 0 ||
        (s.samples > 1 && dec.interleave_mode() != charls::interleave_mode::sample))
      throw ValueError("JPEG-LS frame does not match the pixel description");
    uint32_t bytes = s.bits <= 8 ? 1 : 2;
    if (dec.destination_size() != s.count() * bytes) throw ValueError("JPEG-LS frame does not match its size");
    Bytes buf(s.count() * bytes, '\0');
    dec.decode(buf.data(), buf.size());
    return unpack_samples(buf, bytes);
  } catch (const std::system_error& e) {
    throw ValueError(std::string("damaged JPEG-LS frame: ") + e.what());
  }
}

}  // namespace qz7::dicom
