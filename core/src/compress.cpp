// Whole-file compress, bounded-memory queryable encode and verify: every
// output passes the verification gate before anything is written.
#include <iostream>

#include "qz7/core.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "report.hpp"

namespace qz7 {
namespace {

bool is_queryable_domain(const std::string& d) {
  const DomainInfo* info = find_domain(d);
  return info && info->queryable;
}

// Compares a decoded copy, handed over in pieces, with a file read as a
// stream, so neither side needs to be held whole.
class FileComparer {
 public:
  explicit FileComparer(const std::string& path) : in_(path) {}
  void feed(BytesView piece) {
    while (equal_ && !piece.empty()) {
      if (pos_ == buf_.size()) {
        if (!in_.read_chunk(buf_, 1 << 20)) {
          equal_ = false;  // decoded copy is longer than the file
          return;
        }
        pos_ = 0;
      }
      size_t n = std::min(piece.size(), buf_.size() - pos_);
      if (BytesView(buf_).substr(pos_, n) != piece.substr(0, n)) equal_ = false;
      pos_ += n;
      piece.remove_prefix(n);
    }
  }
  // True when everything fed matched and the file has nothing more.
  bool finish() {
    if (!equal_) return false;
    if (pos_ < buf_.size()) return false;
    return !in_.read_chunk(buf_, 1);
  }

 private:
  InputFile in_;
  Bytes buf_;
  size_t pos_ = 0;
  bool equal_ = true;
};

[[noreturn]] void refuse() {
  std::cout << kRefusal << std::endl;
  throw GateRefusal("reconstruction mismatch");
}

}  // namespace

uint64_t compress(const std::string& domain, const std::string& given_path, const std::string& output_path,
                  const CompressOptions& o) {
  check_output_path(output_path);
  const RepeatableInput input(given_path);
  const std::string& input_path = input.path();
  const std::string name = o.label ? *o.label : basename_of(given_path);
  CodecOptions co;
  co.template_csv = o.template_csv;
  co.delimiter = o.delimiter;
  co.quote_aware = o.quote_aware;
  co.row_group = o.row_group;
  co.bloom = o.bloom;
  co.block_backend = o.block_backend;
  CodecPtr encoder = make_codec(domain, co);
  Stopwatch clock;
  EncodeResult enc = encoder->encode(input_path, o.max_lines);
  Bytes body = pack(enc.streams, o.preset, o.backend, encoder->stored_streams()).body;
  const int id = codec_id_of(domain);

  {
    CodecOptions vo;
    vo.delimiter = o.delimiter;
    CodecPtr verifier = make_codec(domain, vo);
    Bytes decoded = verifier->decode(unpack(body));
    if (decoded != enc.original) refuse();
    // A whole-file encode must restore the file itself, not just what the
    // codec says it read.
    if (!o.max_lines) {
      FileComparer cmp(input_path);
      cmp.feed(decoded);
      if (!cmp.finish()) refuse();
    }
  }

  Bytes raw = MAGIC + static_cast<char>(RAW_ID) + static_cast<char>(o.backend) +
              backend_compress(enc.original, o.backend, o.preset);
  const uint64_t structured_len = MAGIC.size() + 1 + body.size();
  std::string method;
  bool keep_raw = false;
  if (raw.size() < structured_len) {
    if (o.keep_queryable && is_queryable_domain(domain)) {
      method = domain + " transform (kept queryable; raw would be " + with_commas(uint64_t(raw.size())) + " B)";
    } else {
      keep_raw = true;
      method = "RAW-LZMA fallback";
      if (is_queryable_domain(domain) && !o.quiet)
        std::cout << "  note: RAW fallback won on size -- this file will NOT be queryable in place (use "
                     "keep_queryable/--keep-queryable to keep the queryable encoding)"
                  << std::endl;
    }
  } else {
    method = domain + " transform";
  }

  AtomicOutput out(output_path);
  if (keep_raw) {
    out.write(raw);
  } else {
    out.write(MAGIC);
    out.write(Bytes(1, static_cast<char>(id)));
    out.write(body);
  }
  out.write(sha256(enc.original) + INTEG_MAGIC);
  const uint64_t total = out.bytes_written();
  out.commit();

  if (!o.quiet) {
    std::cout << "[" << domain << "] " << name << "\n"
              << "  original : " << size14(enc.original.size()) << " bytes\n"
              << "  QZ-7     : " << size14(total) << " bytes  (" << percent_of(total, enc.original.size()) << ")  ["
              << method << "]\n"
              << "  vs structured " << with_commas(structured_len) << " / raw-lzma " << with_commas(uint64_t(raw.size()))
              << "\n"
              << "  stats    : " << render_map(enc.stats) << "\n"
              << "  LOSSLESS (byte-for-byte): True   (" << clock.seconds() << "s)" << std::endl;
  }
  return total;
}

uint64_t compress_queryable_streaming(const std::string& domain, const std::string& given_path,
                                      const std::string& output_path, int preset, const std::string& delimiter,
                                      int backend, std::optional<int64_t> row_group,
                                      const std::optional<std::string>& label) {
  check_output_path(output_path);
  const RepeatableInput input(given_path);
  const std::string& input_path = input.path();
  CodecOptions eo;
  eo.delimiter = delimiter;
  eo.row_group = row_group;
  CodecPtr encoder = make_codec(domain, eo);
  Stopwatch clock;
  EncodeResult enc = encoder->encode_streaming(input_path, row_group);
  Bytes body = pack(enc.streams, preset, backend, encoder->stored_streams()).body;
  enc.streams = StreamSet();  // the body holds it now

  {
    CodecOptions vo;
    vo.delimiter = delimiter;
    CodecPtr verifier = make_codec(domain, vo);
    FileComparer cmp(input_path);
    verifier->decode_to(unpack(body), [&](BytesView piece) { cmp.feed(piece); });
    if (!cmp.finish()) refuse();
  }

  const uint64_t input_size = file_size(input_path);
  AtomicOutput out(output_path);
  out.write(MAGIC);
  out.write(Bytes(1, static_cast<char>(codec_id_of(domain))));
  out.write(body);
  out.write(sha256_file(input_path) + INTEG_MAGIC);
  const uint64_t total = out.bytes_written();
  out.commit();

  std::cout << "[" << domain << " stream] " << (label ? *label : basename_of(given_path)) << "\n"
            << "  original : " << size14(input_size) << " bytes\n"
            << "  QZ-7     : " << size14(total) << " bytes  (" << percent_of(total, input_size)
            << ")  [bounded-memory]\n"
            << "  stats    : " << render_map(enc.stats) << "\n"
            << "  LOSSLESS (byte-for-byte): True   (" << clock.seconds() << "s)" << std::endl;
  return total;
}

bool verify(const std::string& domain, const std::string& input_path, const VerifyOptions& o) {
  CodecOptions eo;
  eo.template_csv = o.template_csv;
  eo.delimiter = o.delimiter;
  eo.quote_aware = o.quote_aware;
  CodecPtr encoder = make_codec(domain, eo);
  EncodeResult enc = encoder->encode(input_path, o.max_lines);
  Bytes body = pack(enc.streams, o.preset).body;
  CodecOptions vo;
  vo.delimiter = o.delimiter;
  Bytes rec = make_codec(domain, vo)->decode(unpack(body));
  const bool ok = rec == enc.original;
  std::cout << "[" << domain << "] " << basename_of(input_path) << ": original=" << with_commas(uint64_t(enc.original.size()))
            << "  qz7=" << with_commas(uint64_t(body.size() + 5)) << "  LOSSLESS=" << (ok ? "True" : "False")
            << std::endl;
  if (ok) return true;
  const Bytes& a = enc.original;
  size_t n = std::min(a.size(), rec.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == rec[i]) continue;
    size_t lo = i >= 30 ? i - 30 : 0;
    auto range = [&](const Bytes& b) { return BytesView(b).substr(lo, std::min(b.size(), i + 30) - lo); };
    std::cout << "  first diff @ " << i << ": " << byte_literal(range(a)) << " vs " << byte_literal(range(rec))
              << std::endl;
    break;
  }
  throw GateRefusal("reconstruction mismatch");
}

}  // namespace qz7
