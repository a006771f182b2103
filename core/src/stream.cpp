// Line-chunk streaming compress and the streaming container reader. Memory
// holds one chunk (writing) or one frame (reading) of decoded data.
#include <iostream>
#include <optional>

#include "qz7/core.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "qz7/varint.hpp"
#include "report.hpp"

namespace qz7 {
namespace {

class FileSource : public StreamSource {
 public:
  explicit FileSource(const std::string& path) : in_(path) {}
  size_t read(char* buf, size_t n) override {
    size_t got = std::fread(buf, 1, n, in_.handle());
    if (got == 0 && std::ferror(in_.handle())) throw OSError("read failed");
    return got;
  }

 private:
  InputFile in_;
};

// Cuts a source into chunks of whole lines, each line with its newline.
class LineChunker {
 public:
  LineChunker(StreamSource& src, int64_t chunk_lines, size_t max_bytes)
      : src_(src), per_chunk_(chunk_lines < 1 ? 1 : chunk_lines), max_bytes_(max_bytes) {}

  // The next chunk, or false at the end of the source.
  bool next(Bytes& chunk) {
    chunk.clear();
    int64_t lines = 0;
    while (lines < per_chunk_ && chunk.size() < max_bytes_) {
      if (pos_ == buf_.size() && !refill()) break;
      size_t nl = buf_.find('\n', pos_);
      if (nl == Bytes::npos) {
        const size_t take = std::min(buf_.size() - pos_, max_bytes_ - chunk.size());
        chunk.append(buf_, pos_, take);
        pos_ += take;
        continue;  // the line goes on in the next read
      }
      chunk.append(buf_, pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      ++lines;
    }
    return !chunk.empty();
  }

 private:
  bool refill() {
    buf_.resize(1 << 16);
    size_t got = src_.read(buf_.data(), buf_.size());
    buf_.resize(got);
    pos_ = 0;
    return got > 0;
  }

  StreamSource& src_;
  int64_t per_chunk_;
  size_t max_bytes_;
  Bytes buf_;
  size_t pos_ = 0;
};

std::string streamable_list() {
  std::string s = "[";
  bool first = true;
  for (const auto& d : streamable_domains()) {  // std::set: alphabetical
    if (!first) s += ", ";
    first = false;
    s += "'" + d + "'";
  }
  return s + "]";
}

uint64_t compress_stream_impl(const std::string& domain, StreamSource& src, const std::string& output_path,
                              const StreamOptions& o, const std::string& name) {
  if (!is_streamable(domain))
    throw ValueError("domain '" + domain + "' does not support streaming (use " + streamable_list() + ")");
  CodecOptions eo;
  eo.delimiter = o.delimiter;
  eo.quote_aware = o.quote_aware;
  CodecPtr encoder = make_codec(domain, eo);
  CodecOptions vo;
  vo.delimiter = o.delimiter;
  CodecPtr verifier = make_codec(domain, vo);
  Stopwatch clock;

  Sha256 digest;
  uint64_t in_bytes = 0, frames = 0, raw_frames = 0;
  bool verified = true;

  // The container appears only once it is complete, so a failure part-way
  // never leaves one that restores a shorter file.
  AtomicOutput out(output_path);
  Bytes header = MAGIC_STREAM;
  header.push_back(static_cast<char>(codec_id_of(domain)));
  encode_varint(o.chunk_lines < 0 ? 0 : static_cast<uint64_t>(o.chunk_lines), header);
  out.write(header);

  LineChunker chunks(src, o.chunk_lines, kMaxChunkBytes);
  Bytes chunk;
  while (chunks.next(chunk)) {
    digest.update(chunk);
    bool trailing = false;
    std::vector<std::string> lines = split_lines(chunk, &trailing);
    ChunkResult enc = encoder->encode_lines(lines, trailing);
    lines.clear();
    Bytes body = pack(enc.streams, o.preset, o.backend).body;
    enc.streams = StreamSet();
    if (verifier->decode(unpack(body)) != chunk) verified = false;
    // The raw frame keeps to the whole-file raw candidate's memory: a
    // chunk-sized dictionary would cost about 12 bytes per chunk byte.
    Bytes raw = backend_compress(chunk, o.backend, o.preset, kRawXzMemCap);
    Bytes frame;
    if (raw.size() + 1 < body.size()) {
      encode_varint(raw.size() + 2, frame);
      frame.push_back('\x01');
      frame.push_back(static_cast<char>(o.backend));
      out.write(frame);
      out.write(raw);
      ++raw_frames;
    } else {
      encode_varint(body.size() + 1, frame);
      frame.push_back('\x00');
      out.write(frame);
      out.write(body);
    }
    in_bytes += chunk.size();
    ++frames;
  }
  out.write(digest.digest() + INTEG_MAGIC);
  const uint64_t total = out.bytes_written();
  out.commit();

  std::cout << "[" << domain << "/stream] " << name << "\n"
            << "  original : " << size14(in_bytes) << " bytes   (" << frames << " frames x "
            << with_commas(o.chunk_lines) << " lines, " << raw_frames << " raw-fallback)\n"
            << "  QZ-7     : " << size14(total) << " bytes  (" << percent_of(total, in_bytes) << ")\n"
            << "  LOSSLESS (byte-for-byte): " << (verified ? "True" : "False") << "   (" << clock.seconds()
            << "s, peak memory ~ one chunk)" << std::endl;
  if (!verified) {
    std::cout << "  !! REFUSING TO TRUST THIS OUTPUT" << std::endl;
    throw GateRefusal("reconstruction mismatch");
  }
  return total;
}

}  // namespace

uint64_t compress_stream(const std::string& domain, const std::string& input_path, const std::string& output_path,
                         const StreamOptions& o) {
  if (!is_streamable(domain))
    throw ValueError("domain '" + domain + "' does not support streaming (use " + streamable_list() + ")");
  FileSource src(input_path);
  std::string name = o.label && !o.label->empty() ? *o.label : basename_of(input_path);
  return compress_stream_impl(domain, src, output_path, o, name);
}

uint64_t compress_stream(const std::string& domain, StreamSource& source, const std::string& output_path,
                         const StreamOptions& o) {
  std::string name = o.label && !o.label->empty() ? *o.label : "stream";
  return compress_stream_impl(domain, source, output_path, o, name);
}

}  // namespace qz7
