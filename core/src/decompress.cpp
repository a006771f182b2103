// Restores any container. Outputs are written beside the target and moved
// into place only after the integrity trailer matched.
#include <iostream>

#include "qz7/core.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "qz7/plugin.hpp"

namespace qz7 {

size_t bundle_extract(const std::string& input_path, const std::string& output_path) {
  using Extract = size_t (*)(const std::string&, const std::string&);
  auto fn = reinterpret_cast<Extract>(load_plugin_symbol("qz7_bundle", "qz7_bundle_extract"));
  return fn(input_path, output_path);
}

namespace {

void write_checked(const Bytes& data, const std::optional<Bytes>& digest, const std::string& output_path,
                   const std::string& tag) {
  if (digest && sha256(data) != *digest)
    throw QZ7Error(
        "INTEGRITY CHECK FAILED -- decoded bytes do not match the embedded SHA-256 (corrupt file or tampered "
        "output); output discarded");
  AtomicOutput out(output_path);
  out.write(data);
  out.commit();
  std::cout << "[" << tag << "] decompressed -> " << output_path << " (" << with_commas(uint64_t(data.size()))
            << " bytes)" << std::endl;
  if (digest)
    std::cout << "  integrity: SHA-256 verified (decode == original)" << std::endl;
  else
    std::cout << "  (no integrity hash in file)" << std::endl;
}

}  // namespace

void decompress(const std::string& input_path, const std::string& output_path) {
  Bytes file = read_file(input_path);
  auto [body, digest] = split_integrity(file);
  if (body.size() < 5) throw QZ7Error("not an QZ-7 file (only " + std::to_string(body.size()) + " bytes)");
  if (body.substr(0, 4) == MAGIC_STREAM) {
    decompress_stream(body, output_path, digest);
    return;
  }
  if (body.substr(0, 4) != MAGIC) throw QZ7Error("not an QZ-7 file (bad magic " + byte_literal(body.substr(0, 4)) + ")");
  const int id = static_cast<uint8_t>(body[4]);
  if (id == BUNDLE_ID) {
    size_t k = bundle_extract(input_path, output_path);
    std::cout << "[bundle] extracted " << k << " entries -> " << output_path << std::endl;
    return;
  }
  if (id == RAW_ID) {
    if (body.size() < 6) throw QZ7Error("truncated raw container");
    Bytes data = backend_decompress(body.substr(6), static_cast<uint8_t>(body[5]));
    write_checked(data, digest, output_path, "raw");
    return;
  }
  auto domain = domain_of_id(id);
  if (!domain) throw QZ7Error("unknown codec id " + std::to_string(id));
  StreamSet streams = unpack(body, 5);
  Bytes data = make_codec(*domain)->decode(streams);
  write_checked(data, digest, output_path, *domain);
}

}  // namespace qz7
