/*
 * Pins the back-end ids to their names and offered order, then puts each back-end through the same
 * round-trip and failure checks. Its output is also decoded by the command-line tool at the same
 * index in kBackendDecoders, so an encoder and decoder that merely agree with each other do not
 * pass.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "backend_tools.hpp"
#include "qz7/compression.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/numeric/backends.hpp"
#include "qz7/testkit.hpp"

using namespace qz7;
using namespace qz7::numeric;

namespace {
using testkit::pipe_through;

// The fixed seed gives the same 30000 bytes on every run. A ramp of period 50 plus noise from 0 to
// 6 keeps values within 0 to 55.
Bytes sample() {
  Bytes s;
  std::mt19937 rng(11);
  for (int i = 0; i < 30000; ++i) s.push_back(static_cast<char>(rng() % 7 + (i % 50)));
  return s;
}
}  // namespace

TEST(Backends, TableNamesAndOfferedOrder) {
  // The offered order differs from id order: xz, bz2, zlib, zstd, brotli.
  EXPECT_EQ(offered_backends(), (std::vector<int>{0, 2, 3, 1, 4}));
  const char* names[] = {"xz", "zstd", "bz2", "zlib", "brotli"};
  for (int id = 0; id < 5; ++id) EXPECT_STREQ(backend_name(id), names[id]);
  EXPECT_THROW(backend_name(5), KeyError);
  EXPECT_THROW(backend_compress(-1, "x"), KeyError);
  EXPECT_THROW(backend_decompress(7, "x", 10), KeyError);
}

TEST(Backends, EveryBackendRoundTripsAndTheRealToolDecodesIt) {
  const auto& tools = numeric::testing::kBackendDecoders;
  Bytes data = sample();
  for (int id : offered_backends()) {
    for (const Bytes& d : {Bytes(), Bytes("a"), data}) {
      Bytes c = backend_compress(id, d);
      EXPECT_EQ(backend_decompress(id, c, d.size()), d) << backend_name(id);
      EXPECT_EQ(pipe_through(tools[id], c), d) << backend_name(id);
    }
  }
  // Video's variant of back-end 0 (no extreme flag) decodes the same way.
  BackendOptions plain{false};
  EXPECT_EQ(backend_decompress(0, backend_compress(0, data, plain), data.size(), plain), data);
  // Comparing bytes shows that the option reaches the encoder, which a round trip alone would not.
  EXPECT_EQ(backend_compress(0, data), lzma2_raw_compress(data, 9, true));
  EXPECT_EQ(backend_compress(0, data, plain), lzma2_raw_compress(data, 9, false));
}

TEST(Backends, DamagedStreamsAndOversizedOutputsFail) {
  Bytes data = sample();
  for (int id : offered_backends()) {
    Bytes c = backend_compress(id, data);
    EXPECT_THROW(backend_decompress(id, c.substr(0, c.size() / 2), data.size()), Failure) << id;
    // A limit one byte too small must fail instead of returning shortened data.
    EXPECT_THROW(backend_decompress(id, c, data.size() - 1), Failure) << id;
    EXPECT_THROW(backend_decompress(id, "garbage bytes here", 1000), Failure) << id;
  }
  // A zstd frame handed to another back-end fails.
  EXPECT_THROW(backend_decompress(0, backend_compress(1, data), data.size()), Failure);
}
