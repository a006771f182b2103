#include "image_coders.hpp"

#include "image_coder_table.hpp"
#include "qz7/errors.hpp"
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
  PluginFault fault{};
  std::optional<Bytes> coded = jxl().encode(samples, s, e, &fault);
  raise_plugin_fault(fault);
  return coded;
}

std::vector<uint16_t> jxl_decode(BytesView coded, const FrameShape& s, unsigned threads) {
  PluginFault fault{};
  std::vector<uint16_t> samples = jxl().decode(coded, s, threads, &fault);
  raise_plugin_fault(fault);
  return samples;
}

std::optional<Bytes> jpegls_encode(const std::vector<uint16_t>& samples, const FrameShape& s) {
  PluginFault fault{};
  std::optional<Bytes> coded = jpegls().encode(samples, s, JxlEffort{}, &fault);
  raise_plugin_fault(fault);
  return coded;
}

std::vector<uint16_t> jpegls_decode(BytesView coded, const FrameShape& s) {
  PluginFault fault{};
  std::vector<uint16_t> samples = jpegls().decode(coded, s, 1, &fault);
  raise_plugin_fault(fault);
  return samples;
}

}  // namespace qz7::dicom
