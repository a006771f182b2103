#include "image_coders.hpp"

#include "image_coder_table.hpp"
#include "qz7/errors.hpp"
#include "qz7/executor.hpp"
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

// A coder library's parallel loops run on the process's executor.
bool executor_for_each(size_t n, size_t width, void (*fn)(void* ctx, size_t i), void* ctx) {
  try {
    Executor::shared().for_each(n, width, [&](size_t i) { fn(ctx, i); });
    return true;
  } catch (...) {
    return false;
  }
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
  std::vector<uint16_t> samples = jxl().decode(coded, s, Lanes{threads, executor_for_each}, &fault);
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
  // Every stream the encoder writes ends with the end-of-image marker. Some
  // scans cut short of it keep CharLS decoding a 100-sample frame for
  // seconds before it fails: such a frame is refused first.
  if (coded.size() < 2 || uint8_t(coded[coded.size() - 2]) != 0xFF || uint8_t(coded.back()) != 0xD9)
    throw ValueError("damaged JPEG-LS frame: no end marker");
  PluginFault fault{};
  std::vector<uint16_t> samples = jpegls().decode(coded, s, Lanes{}, &fault);
  raise_plugin_fault(fault);
  return samples;
}

}  // namespace qz7::dicom
