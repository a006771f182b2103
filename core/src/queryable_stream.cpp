// Bounded-memory encode of a queryable codec with every codec setting the
// whole-file route takes (quote-aware fields, bloom filters, the block
// back-end), verified before anything is written.
#include <iostream>

#include "qz7/core.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "report.hpp"

namespace qz7 {

uint64_t compress_queryable_streaming(const std::string& domain, const std::string& given_path,
                                      const std::string& output_path, const CompressOptions& o) {
  check_output_path(output_path);
  const RepeatableInput input(given_path);
  const std::string& input_path = input.path();
  CodecOptions eo;
  eo.delimiter = o.delimiter;
  eo.quote_aware = o.quote_aware;
  eo.row_group = o.row_group;
  eo.bloom = o.bloom;
  eo.block_backend = o.block_backend;
  CodecPtr encoder = make_codec(domain, eo);
  Stopwatch clock;
  EncodeResult enc = encoder->encode_streaming(input_path, o.row_group);
  Bytes body = pack(enc.streams, o.preset, o.backend, encoder->stored_streams()).body;
  enc.streams = StreamSet();  // the body holds it now

  {
    // The decoded pieces are compared with the file as it is read again.
    CodecOptions vo;
    vo.delimiter = o.delimiter;
    CodecPtr verifier = make_codec(domain, vo);
    InputFile in(input_path);
    Bytes buf;
    size_t pos = 0;
    bool same = true;
    verifier->decode_to(unpack(body), [&](BytesView piece) {
      while (same && !piece.empty()) {
        if (pos == buf.size()) {
          if (!in.read_chunk(buf, size_t(1) << 20)) {
            same = false;  // the decoded copy is longer than the file
            return;
          }
          pos = 0;
        }
        const size_t n = std::min(piece.size(), buf.size() - pos);
        same = BytesView(buf).substr(pos, n) == piece.substr(0, n);
        pos += n;
        piece.remove_prefix(n);
      }
    });
    if (same && (pos != buf.size() || in.read_chunk(buf, 1))) same = false;  // shorter than the file
    if (!same) {
      std::cout << kRefusal << std::endl;
      throw GateRefusal("reconstruction mismatch");
    }
  }

  const uint64_t input_size = file_size(input_path);
  AtomicOutput out(output_path);
  out.write(MAGIC);
  out.write(Bytes(1, static_cast<char>(codec_id_of(domain))));
  out.write(body);
  out.write(sha256_file(input_path) + INTEG_MAGIC);
  const uint64_t total = out.bytes_written();
  out.commit();

  std::cout << "[" << domain << " stream] " << (o.label ? *o.label : basename_of(given_path)) << "\n"
            << "  original : " << size14(input_size) << " bytes\n"
            << "  QZ-7     : " << size14(total) << " bytes  (" << percent_of(total, input_size)
            << ")  [bounded-memory]\n"
            << "  stats    : " << render_map(enc.stats) << "\n"
            << "  LOSSLESS (byte-for-byte): True   (" << clock.seconds() << "s)" << std::endl;
  return total;
}

}  // namespace qz7
