#include "image_coders.hpp"

#include "image_coder_table.hpp"
#include "qz7/plugin_api.hpp"

namespace qz7::dicom {

namespace {

const ImageCoder& jxl() {
  static const ImageCoder* coder = load_plugin_function<ImageCoderFn>(kJxlLibrary, kJxlExport)();
  return *coder;
}

const ImageCoder& jpegls() {
  static const ImageCoder* coder = load_plugin_function<ImageCoderFn>(kJpegLsLibrary, kJpegLsExport)();
  return *coder;
}

}  // namespace

std::optional<Bytes> jxl_encode(const std::vector<uint16_t>& samples, const FrameShape& s, const JxlEffort& e) {
  return jxl().encode(samples, s, e);
}

std::vector<uint16_t> jxl_decode(BytesView coded, const FrameShape& s, unsigned threads) {
  return jxl().decode(coded, s, threads);
}

std::optional<Bytes> jpegls_encode(const std::vector<uint16_t>& samples, const FrameShape& s) {
  return jpegls().encode(samples, s, JxlEffort{});
}

std::vector<uint16_t> jpegls_decode(BytesView coded, const FrameShape& s) { return jpegls().decode(coded, s, 1); }

}  // namespace qz7::dicom
