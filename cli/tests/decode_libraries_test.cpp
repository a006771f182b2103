// What a restore maps: every library loaded costs start-up time, which is
// most of a small container's decompress. Codec plug-ins link only what
// their decoders always need; encoders, image coders and the numeric
// optimizer come on demand. Checked on the plug-ins' own dependency lists
// and on the libraries the qz7 program actually loads while restoring.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>

#include "qz7/files.hpp"
#include "qz7/process.hpp"
#include "qz7/testkit.hpp"

namespace {

const std::string kBin = QZ7_BIN_DIR;
const std::string kData = QZ7_TESTDATA;

// A program found on PATH, or "".
std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  return "";
}

// Base names ("libz.so.1") of the libraries a shared object lists as needed.
std::set<std::string> needed_by(const std::string& readelf, const std::string& lib) {
  qz7::ProcessResult r = qz7::run_process(readelf, {"-d", "-W", lib});
  if (r.status != 0) ADD_FAILURE() << "readelf -d " << lib << ": " << r.err;
  std::set<std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    auto a = line.find('['), b = line.find(']');
    if (a != std::string::npos && b != std::string::npos && b > a) out.insert(line.substr(a + 1, b - a - 1));
  }
  return out;
}

// Whether a base name is that of library stem ("libz" matches "libz.so.1",
// not "libzstd.so.1").
bool is_library(const std::string& name, const std::string& stem) {
  return name.compare(0, stem.size() + 3, stem + ".so") == 0;
}

std::string joined(const std::set<std::string>& names) {
  std::string s;
  for (const auto& n : names) s += n + " ";
  return s;
}

TEST(DecodeLibraries, CodecPluginsLinkOnlyWhatEveryDecodeNeeds) {
  struct Case {
    std::string plugin;
    std::vector<std::string> absent;
  };
  std::vector<Case> cases = {
      // Frame coders: libqz7_dicom_jxl and libqz7_dicom_jpegls; header
      // blobs through libqz7_common.
      {"libdicom_codec.so", {"libjxl", "libhwy", "libcharls", "liblcms2", "libqz7_numeric"}},
      // brotli's encoder and bzip2 through libqz7_common; CRC-32 from liblzma.
      {"liblog_codec.so", {"libz", "libbrotlienc", "libbrotlidec", "libbz2"}},
      // The difference transforms come from libqz7_numeric.
      {"libembed_codec.so", {"libqz7_optimize_lib", "libfftw3", "liblapacke", "liblapack", "libblas"}},
      // Back-ends that decodes meet, each alone.
      {"libqz7_brotli_decoder.so", {"libbrotlienc", "libz", "libbz2"}},
      {"libqz7_bzip2.so", {"libbrotlienc", "libbrotlidec", "libz"}},
      {"libqz7_zlib.so", {"libbrotlienc", "libbrotlidec", "libbz2"}},
  };
  const std::string readelf = on_path("readelf");
  if (readelf.empty()) GTEST_SKIP() << "no readelf on PATH";
  for (const auto& c : cases) {
    const std::set<std::string> needed = needed_by(readelf, kBin + "/" + c.plugin);
    ASSERT_TRUE(needed.count("libqz7_common.so")) << c.plugin << " lists " << joined(needed);
    for (const auto& stem : c.absent)
      for (const auto& n : needed) EXPECT_FALSE(is_library(n, stem)) << c.plugin << " needs " << n;
  }
}

// The libraries a run loaded, from the dynamic linker's own account.
std::set<std::string> loaded_by(const qz7::ProcessResult& r) {
  std::set<std::string> out;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    auto at = line.find("file=");
    if (at == std::string::npos) continue;
    std::string name = line.substr(at + 5);
    name = name.substr(0, name.find_first_of(" \t"));
    out.insert(qz7::basename_of(name));
  }
  return out;
}

TEST(DecodeLibraries, RestoringRealFilesLoadsNoEncoderOrOptimizer) {
  struct Case {
    std::string domain, file;
    std::vector<std::string> absent;
  };
  // Whatever back-end each stream ended with (log streams never use zlib),
  // none of these is needed.
  std::vector<Case> cases = {
      {"log", "logs/postfix.log",
       {"libz", "libbrotlienc", "libqz7_compression_extra", "libjxl", "libcharls", "libqz7_optimize_lib"}},
      {"embed", "npy/sp500-volume.npy",
       {"libqz7_optimize_lib", "libfftw3", "liblapacke", "libgfortran", "libbrotlienc", "libjxl"}},
      {"dicom", "dicom/CT_small.dcm", {"libqz7_optimize_lib", "libfftw3", "libz", "libbz2", "libqz7_compression_extra"}},
  };
  qz7::testkit::Scratch dir("qz7_decode_libraries");
  for (const auto& c : cases) {
    const std::string input = kData + "/" + c.file, packed = dir("packed.qz7"), back = dir("back");
    qz7::ProcessResult made = qz7::run_process(kBin + "/qz7", {"compress", c.domain, input, packed});
    ASSERT_EQ(made.status, 0) << c.file << ": " << made.err;
    qz7::ProcessOptions o;
    o.env = {"LD_DEBUG=files"};
    qz7::ProcessResult r = qz7::run_process(kBin + "/qz7", {"decompress", packed, back}, o);
    ASSERT_EQ(r.status, 0) << c.file << ": " << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
    EXPECT_EQ(qz7::read_file(back), qz7::read_file(input)) << c.file;
    const std::set<std::string> loaded = loaded_by(r);
    ASSERT_TRUE(loaded.count("libc.so.6")) << c.file << ": no account of loaded libraries";
    // The one-executable program holds the codecs and back-ends itself.
    if (QZ7_ONE_EXECUTABLE_PROGRAM) {
      for (const auto& n : loaded) EXPECT_FALSE(is_library(n, "libqz7_common")) << c.file << " loaded " << n;
    }
    for (const auto& stem : c.absent)
      for (const auto& n : loaded) EXPECT_FALSE(is_library(n, stem)) << c.file << " loaded " << n;
  }
}

}  // namespace
