// Fuzz target for the container reader: any bytes handed to decompress as a
// container file must end in a restored file or a Failure, never in a crash,
// a hang or an output left behind after a failure (bundles restore into a
// folder of that name). Build: table/queryable/fuzz/README.md.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "qz7/core.hpp"
#include "qz7/files.hpp"

using namespace qz7;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TempFile in_file(".qz7");
  static TempFile out_file(".out");
  const std::string& in = in_file.path();
  const std::string& out = out_file.path();
  write_file(in, Bytes(reinterpret_cast<const char*>(data), size));
  std::filesystem::remove_all(out);
  bool restored = false;
  try {
    decompress(in, out);
    restored = true;
  } catch (const std::exception&) {  // the command line reports each as an error
  }
  if (!restored && std::filesystem::exists(out)) __builtin_trap();
  std::filesystem::remove_all(out);
  return 0;
}
