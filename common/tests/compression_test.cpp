#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "qz7/compression.hpp"
#include "qz7/text.hpp"
#include "qz7/files.hpp"
#include "qz7/testkit.hpp"

using namespace qz7;

namespace {
Bytes sample() {
  Bytes s;
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) s += "line " + std::to_string(rng() % 1000) + "\n";
  return s;
}

using testkit::pipe_through;
}  // namespace

struct Codec {
  const char* name;
  Bytes (*comp)(BytesView);
  Bytes (*decomp)(BytesView, uint64_t);
  const char* tool;  // decodes with the real command-line tool
};

TEST(Compression, EveryLibraryRoundTripsAndItsToolAgrees) {
  Codec cases[] = {
      {"xz", [](BytesView d) { return xz_compress(d, 6); }, xz_decompress, "xz -dc"},
      {"zstd", [](BytesView d) { return zstd_compress(d, 19); }, zstd_decompress, "zstd -dc"},
      {"bz2", [](BytesView d) { return bz2_compress(d); }, bz2_decompress, "bzip2 -dc"},
      {"gzip", [](BytesView d) { return gzip_compress(d); }, gzip_decompress, "gzip -dc"},
      {"zlib", [](BytesView d) { return zlib_compress(d); }, zlib_decompress,
       "python3 -c 'import sys,zlib;sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()))'"},
      {"brotli", [](BytesView d) { return brotli_compress(d); }, brotli_decompress, "brotli -dc"},
      {"lzma2raw", [](BytesView d) { return lzma2_raw_compress(d, 9, true); }, lzma2_raw_decompress,
       "xz --format=raw --lzma2=preset=9e -dc"},
  };
  Bytes data = sample();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Bytes& d : {Bytes(), Bytes("x"), data}) {
      Bytes z = c.comp(d);
      EXPECT_EQ(c.decomp(z, kUnlimited), d);
    }
    EXPECT_EQ(pipe_through(c.tool, c.comp(data)), data);
  }
}

TEST(Compression, OutputLimitIsExactAndTruncationFails) {
  Bytes data = sample();
  Bytes xz = xz_compress(data, 6), zs = zstd_compress(data, 3), bz = bz2_compress(data);
  EXPECT_EQ(xz_decompress(xz, data.size()), data);
  EXPECT_THROW(xz_decompress(xz, data.size() - 1), OutputLimitExceeded);
  EXPECT_EQ(zstd_decompress(zs, data.size()), data);
  EXPECT_THROW(zstd_decompress(zs, data.size() - 1), OutputLimitExceeded);
  EXPECT_THROW(bz2_decompress(bz, 100), OutputLimitExceeded);
  // A payload cut short is an error, never a silent prefix.
  try {
    xz_decompress(BytesView(xz).substr(0, xz.size() / 2), kUnlimited);
    FAIL();
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), "LZMAError");
  }
  EXPECT_THROW(zstd_decompress(BytesView(zs).substr(0, zs.size() / 2), kUnlimited), Failure);
  EXPECT_THROW(bz2_decompress(BytesView(bz).substr(0, bz.size() / 2), kUnlimited), Failure);
  // Trailing bytes after an .xz stream are ignored.
  EXPECT_EQ(xz_decompress(xz + "garbage", kUnlimited), data);
  try {
    xz_decompress("not xz at all", kUnlimited);
    FAIL();
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), "LZMAError");
  }
}
