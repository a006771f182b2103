// Test-only codec: stores the file as one stream and flips a bit when
// decoding, so every output it makes must be refused by the gate.
#include "qz7/codec.hpp"
#include "qz7/files.hpp"
#include "qz7/plugin_api.hpp"

namespace {

class Broken : public qz7::Codec {
 public:
  qz7::EncodeResult encode(const std::string& path, std::optional<int64_t> max_lines) override {
    qz7::EncodeResult r;
    r.original = qz7::read_input_lines(path, max_lines);
    r.streams["data"] = r.original;
    return r;
  }
  qz7::Bytes decode(const qz7::StreamSet& s) override {
    qz7::Bytes b = s.at("data");
    if (!b.empty()) b[0] ^= 1;
    return b;
  }
};

}  // namespace

// Installed in place of libdicom_codec.so, so it carries that library's export.
extern "C" __attribute__((visibility("default"))) qz7::Codec* qz7_create_dicom_codec(const qz7::CodecOptions*) {
  return new Broken();
}
QZ7_PLUGIN_EXPORT(qz7_create_dicom_codec, qz7::CodecFactoryFn);
