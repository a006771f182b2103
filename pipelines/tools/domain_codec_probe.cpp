// Bench helper: encodes one file with one codec in process, packs it as the
// container would, decodes it back and prints
//   <structured bytes> <encode s> <decode s> <mode> <xz -9e bytes> <xz -9e s> <xz -d s>
// with xz run in the same process on the same bytes (seconds: best of
// REPEAT runs). xz here is liblzma called as the xz program calls it (preset
// 9 extreme and its whole 64 MiB dictionary, liblzma's own allocation; the
// buffer decoder): not this project's xz path, whose table reuse and sizing
// are its own work, not xz's. Exit status 1 when the round trip differs. With a fourth
// argument "decode", encodes once and decodes REPEAT times (for profiling
// the decoder), printing the best decode time; with "split" instead, prints
// the best times of the two halves of a decode: unpacking the streams and
// the codec's own decode; with "codec", unpacks once and runs only the
// codec's decode REPEAT times (for profiling it alone). For instruction
// counts without the encoder's: "save DIR" writes the packed body and the
// xz -9e file of FILE into DIR; "saved-decode DIR" and "saved-xz DIR" then
// time REPEAT decodes of either, the same work as dec/xz compares.
#include <lzma.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "qz7/compression.hpp"
#include "qz7/container.hpp"
#include "qz7/core.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/version.hpp"

namespace {

qz7::Bytes xz9e(qz7::BytesView data) {
  qz7::Bytes out(lzma_stream_buffer_bound(data.size()), '\0');
  size_t pos = 0;
  if (lzma_easy_buffer_encode(9 | LZMA_PRESET_EXTREME, LZMA_CHECK_CRC64, nullptr,
                              reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                              reinterpret_cast<uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK)
    throw qz7::ValueError("xz -9e reference failed");
  out.resize(pos);
  return out;
}

qz7::Bytes xz_d(qz7::BytesView xz, size_t size) {
  std::unique_ptr<char[]> buf(new char[size + 1]);
  uint64_t memlimit = UINT64_MAX;
  size_t in_pos = 0, out_pos = 0;
  if (lzma_stream_buffer_decode(&memlimit, 0, nullptr, reinterpret_cast<const uint8_t*>(xz.data()), &in_pos, xz.size(),
                                reinterpret_cast<uint8_t*>(buf.get()), &out_pos, size + 1) != LZMA_OK)
    throw qz7::ValueError("xz -d reference failed");
  return qz7::Bytes(buf.get(), out_pos);
}

}  // namespace

int main(int argc, char** argv) {
  if (qz7::print_version_if_asked(argc, argv, "domain_codec_probe", std::cout)) return 0;
  if (argc < 3) {
    std::fprintf(stderr, "usage: domain_codec_probe DOMAIN FILE [REPEAT]\n");
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  const int repeat = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  try {
    // "decode" unpacks the body on every run, "codec" once before them.
    const bool unpack_each = argc > 4 && std::strcmp(argv[4], "decode") == 0;
    if (unpack_each || (argc > 4 && std::strcmp(argv[4], "codec") == 0)) {
      qz7::CodecPtr codec = qz7::make_codec(argv[1]);
      qz7::EncodeResult r = codec->encode(argv[2]);
      const qz7::Bytes body = qz7::pack(r.streams, 9, qz7::B_XZ, codec->stored_streams()).body;
      const qz7::StreamSet streams = qz7::unpack(body);
      double best = 1e30;
      for (int i = 0; i < repeat; ++i) {
        auto t0 = Clock::now();
        qz7::CodecPtr fresh = qz7::make_codec(argv[1]);
        qz7::Bytes back = unpack_each ? fresh->decode(qz7::unpack(body)) : fresh->decode(streams);
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
        if (back != r.original) return 1;
      }
      std::printf("%.6f\n", best);
      return 0;
    }
    if (argc > 5 && std::strcmp(argv[4], "save") == 0) {
      qz7::CodecPtr codec = qz7::make_codec(argv[1]);
      qz7::EncodeResult r = codec->encode(argv[2]);
      const std::string dir = argv[5];
      qz7::write_file(dir + "/body", qz7::pack(r.streams, 9, qz7::B_XZ, codec->stored_streams()).body);
      qz7::write_file(dir + "/xz", xz9e(r.original));
      return 0;
    }
    const bool saved_decode = argc > 5 && std::strcmp(argv[4], "saved-decode") == 0;
    if (saved_decode || (argc > 5 && std::strcmp(argv[4], "saved-xz") == 0)) {
      const qz7::Bytes original = qz7::read_file(argv[2]);
      const qz7::Bytes saved = qz7::read_file(std::string(argv[5]) + (saved_decode ? "/body" : "/xz"));
      double best = 1e30;
      for (int i = 0; i < repeat; ++i) {
        auto t0 = Clock::now();
        qz7::Bytes back = saved_decode ? qz7::make_codec(argv[1])->decode(qz7::unpack(saved))
                                       : xz_d(saved, original.size());
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
        if (back != original) return 1;
      }
      std::printf("%.6f\n", best);
      return 0;
    }
    if (argc > 4 && std::strcmp(argv[4], "split") == 0) {
      qz7::CodecPtr codec = qz7::make_codec(argv[1]);
      qz7::EncodeResult r = codec->encode(argv[2]);
      qz7::Bytes body = qz7::pack(r.streams, 9, qz7::B_XZ, codec->stored_streams()).body;
      double best_unpack = 1e30, best_decode = 1e30;
      for (int i = 0; i < repeat; ++i) {
        auto t0 = Clock::now();
        qz7::StreamSet streams = qz7::unpack(body);
        auto t1 = Clock::now();
        qz7::Bytes back = qz7::make_codec(argv[1])->decode(streams);
        auto t2 = Clock::now();
        best_unpack = std::min(best_unpack, std::chrono::duration<double>(t1 - t0).count());
        best_decode = std::min(best_decode, std::chrono::duration<double>(t2 - t1).count());
        if (back != r.original) return 1;
      }
      std::printf("%.6f %.6f\n", best_unpack, best_decode);
      return 0;
    }
    double enc_best = 1e30, dec_best = 1e30, xz_enc = 1e30, xz_dec = 1e30;
    size_t xz_size = 0;
    size_t size = 0;
    std::string mode;
    for (int i = 0; i < repeat; ++i) {
      auto t0 = Clock::now();
      qz7::CodecPtr codec = qz7::make_codec(argv[1]);
      qz7::EncodeResult r = codec->encode(argv[2]);
      qz7::Bytes body = qz7::pack(r.streams, 9, qz7::B_XZ, codec->stored_streams()).body;
      auto t1 = Clock::now();
      qz7::CodecPtr dec = qz7::make_codec(argv[1]);
      qz7::Bytes back = dec->decode(qz7::unpack(body));
      auto t2 = Clock::now();
      if (back != r.original) {
        std::fprintf(stderr, "error: round trip differs on %s\n", argv[2]);
        return 1;
      }
      enc_best = std::min(enc_best, std::chrono::duration<double>(t1 - t0).count());
      dec_best = std::min(dec_best, std::chrono::duration<double>(t2 - t1).count());
      size = qz7::MAGIC.size() + 1 + body.size();
      auto t3 = Clock::now();
      qz7::Bytes xz = xz9e(r.original);
      auto t4 = Clock::now();
      qz7::Bytes xz_back = xz_d(xz, r.original.size());
      auto t5 = Clock::now();
      if (xz_back != r.original) return 1;
      xz_size = xz.size();
      xz_enc = std::min(xz_enc, std::chrono::duration<double>(t4 - t3).count());
      xz_dec = std::min(xz_dec, std::chrono::duration<double>(t5 - t4).count());
      mode = r.stats.contains("mode") ? r.stats.at("mode").get<std::string>() : "?";
    }
    std::printf("%zu %.6f %.6f %s %zu %.6f %.6f\n", size, enc_best, dec_best, mode.c_str(), xz_size, xz_enc, xz_dec);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
