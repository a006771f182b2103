// JPEG XL frames through the shared libjxl: libqz7_dicom_jxl, opened by the
// dicom codec on the first frame it encodes or decodes.
#include <jxl/encode.h>
#include <jxl/encode_cxx.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "image_coder_table.hpp"
#include "jxl_frames.hpp"
#include "qz7/errors.hpp"
#include "qz7/plugin_api.hpp"

namespace qz7::dicom {

namespace {

using jxl_frames::as_floats;
using jxl_frames::pixel_format;

std::optional<Bytes> encode(const std::vector<uint16_t>& samples, const FrameShape& s, const JxlEffort& e) {
  if (s.bits < 1 || s.bits > 16) return std::nullopt;
  // libjxl 0.7's encoder aborts the process (a failed assertion) on a small
  // frame of one value other than 0 at efforts 8 and 9. The codec shifts
  // every frame to start at 0, so it never asks; any other caller's such
  // frame is refused here, left to the other coders.
  if (e.effort >= 8 && !samples.empty() && samples[0] != 0 &&
      std::all_of(samples.begin(), samples.end(), [&](uint16_t x) { return x == samples[0]; }))
    return std::nullopt;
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

const ImageCoder kCoder = {guarded_encode<encode>, guarded_decode<jxl_frames::decode>};

}  // namespace
}  // namespace qz7::dicom

extern "C" __attribute__((visibility("default"))) const qz7::dicom::ImageCoder* qz7_dicom_jxl_coder() {
  return &qz7::dicom::kCoder;
}
QZ7_PLUGIN_EXPORT(qz7_dicom_jxl_coder, qz7::dicom::ImageCoderFn);
