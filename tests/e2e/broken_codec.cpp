// Test-only program: the qz7 command line whose dicom codec stores the file
// as one stream and flips a bit when decoding, so every output it makes must
// be refused by the gate.
#include <string>
#include <vector>

#include "qz7/cli/cli.hpp"
#include "qz7/codec.hpp"
#include "qz7/files.hpp"
#include "registry_hooks.hpp"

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

int main(int argc, char** argv) {
  qz7::set_codec_override([](const std::string& domain, const qz7::CodecOptions&) -> qz7::CodecPtr {
    if (domain == "dicom") return std::make_unique<Broken>();
    return nullptr;
  });
  qz7::install_cleanup_on_signals();
  return qz7::cli::run(std::vector<std::string>(argv + 1, argv + argc));
}
