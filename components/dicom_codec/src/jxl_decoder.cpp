// JPEG XL frames decoded by libjxl's decoder linked in whole, with its C++
// runtime: libqz7_dicom_jxl_dec, opened by the dicom codec on the first
// frame it decodes. Opening it maps this one library; the shared libjxl
// brings eight, whose symbol bindings (the C++ runtime's above all) took
// longer than decoding a small frame. Built from the same sources and
// Debian patches as the shared libjxl, with ours on top
// (scripts/build_jxl_decoder.sh, scripts/jxl_decoder.patch), it decodes
// alike. It encodes nothing. The one-executable qz7 links these objects in
// and finds the table among its built-in exports.
#include "image_coder_table.hpp"
#include "jxl_frames.hpp"
#include "qz7/plugin_api.hpp"

namespace qz7::dicom {
namespace {
const ImageCoder kDecoder = {nullptr, guarded_decode<jxl_frames::decode>};
}  // namespace
}  // namespace qz7::dicom

extern "C" __attribute__((visibility("default"))) const qz7::dicom::ImageCoder* qz7_dicom_jxl_decoder() {
  return &qz7::dicom::kDecoder;
}
QZ7_PLUGIN_EXPORT(qz7_dicom_jxl_decoder, qz7::dicom::ImageCoderFn);
