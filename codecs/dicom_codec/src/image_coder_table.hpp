// The frame coders live in libraries of their own, opened on the first
// frame that needs one: a file whose frames are all JPEG-LS (or plain) never
// maps libjxl, and one whose frames are all JPEG XL never maps CharLS.
// Private to the dicom codec and those libraries.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "image_coders.hpp"
#include "qz7/plugin_api.hpp"

namespace qz7::dicom {

// Failures come back in fault (qz7/plugin_api.hpp), never as exceptions.
struct ImageCoder {
  // effort and lanes are read by JPEG XL only. Null in a decoder alone.
  std::optional<Bytes> (*encode)(const std::vector<uint16_t>& samples, const FrameShape& s, const JxlEffort& e,
                                 PluginFault* fault);
  std::vector<uint16_t> (*decode)(BytesView coded, const FrameShape& s, const Lanes& lanes, PluginFault* fault);
};
using ImageCoderFn = const ImageCoder* (*)();

// The table entries of a coder library: its encode and decode in plugin_guard.
template <auto Encode>
std::optional<Bytes> guarded_encode(const std::vector<uint16_t>& samples, const FrameShape& s, const JxlEffort& e,
                                    PluginFault* fault) {
  return plugin_guard(fault, [&] { return Encode(samples, s, e); });
}

template <auto Decode>
std::vector<uint16_t> guarded_decode(BytesView coded, const FrameShape& s, const Lanes& lanes, PluginFault* fault) {
  return plugin_guard(fault, [&] { return Decode(coded, s, lanes); });
}

inline constexpr const char* kJxlLibrary = "qz7_dicom_jxl";
inline constexpr const char* kJxlExport = "qz7_dicom_jxl_coder";
inline constexpr const char* kJpegLsLibrary = "qz7_dicom_jpegls";
inline constexpr const char* kJpegLsExport = "qz7_dicom_jpegls_coder";

// Samples as the libraries take them: bytes or little-endian 16-bit words.
inline Bytes pack_samples(const std::vector<uint16_t>& v, uint32_t bytes) {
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

inline std::vector<uint16_t> unpack_samples(BytesView b, uint32_t bytes) {
  std::vector<uint16_t> v(b.size() / bytes);
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = bytes == 1 ? uint8_t(b[i]) : uint16_t(uint8_t(b[2 * i]) | uint8_t(b[2 * i + 1]) << 8);
  return v;
}

}  // namespace qz7::dicom
