// Line-chunk streaming compress and the streaming container reader. Memory
// holds a few chunks (writing: as many as are encoded at once, plus two) or
// one frame (reading) of decoded data.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "qz7/budget_pool.hpp"
#include "qz7/core.hpp"
#include "qz7/executor.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "qz7/progress.hpp"
#include "qz7/refusal.hpp"
#include "qz7/varint.hpp"
#include "raw_fallback.hpp"
#include "report.hpp"

namespace qz7 {
namespace {

// What one chunk takes at most while it is encoded (its bytes, lines,
// streams, body, decoded copy and raw frame's encoder), and what the
// chunks encoded at once may take together.
constexpr size_t kChunkWorkingMemory = size_t(160) << 20;
constexpr size_t kStreamMemory = size_t(1536) << 20;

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

// One chunk's frame: its payload (kind byte first) and what the report
// and the verdict need of it.
struct Frame {
  Bytes payload;
  bool raw = false;
  bool verified = true;
};

// Chunks up to this size have their raw frame made outright; larger ones
// only where an estimate on a sample says it may come out smaller than
// the structured one.
constexpr size_t kRawFrameOutright = size_t(256) << 10;

// Encodes chunks on the shared executor, each task with an encoder and a
// verifier of its own (one codec object never serves two threads at once;
// a finished task leaves its pair to the next). A chunk's frame depends on
// the chunk alone, so the container is the same whatever thread made which
// frame.
class FrameWorkers {
 public:
  FrameWorkers(const std::string& domain, const StreamOptions& o) : domain_(domain), o_(o) {}
  FrameWorkers(const FrameWorkers&) = delete;
  FrameWorkers& operator=(const FrameWorkers&) = delete;
  // Chunks not started yet are skipped (after a failure nobody waits for
  // them); those being encoded are finished, as their tasks use this.
  ~FrameWorkers() {
    stopping_ = true;
    Executor::shared().help_until([this] {
      std::lock_guard<std::mutex> lock(m_);
      return in_flight_ == 0;
    });
  }

  Task<Frame> submit(Bytes chunk) {
    {
      std::lock_guard<std::mutex> lock(m_);
      ++in_flight_;
    }
    return Executor::shared().submit([this, chunk = std::move(chunk)] {
      struct Leave {
        FrameWorkers& w;
        ~Leave() {
          std::lock_guard<std::mutex> lock(w.m_);
          --w.in_flight_;
        }
      } leave{*this};
      if (stopping_) return Frame{};
      std::unique_ptr<Codecs> c = take_codecs();
      Frame f = frame_of(chunk, *c->encoder, *c->verifier);
      std::lock_guard<std::mutex> lock(m_);
      spare_.push_back(std::move(c));
      return f;
    });
  }

 private:
  struct Codecs {
    CodecPtr encoder, verifier;
  };

  std::unique_ptr<Codecs> take_codecs() {
    {
      std::lock_guard<std::mutex> lock(m_);
      if (!spare_.empty()) {
        std::unique_ptr<Codecs> c = std::move(spare_.back());
        spare_.pop_back();
        return c;
      }
    }
    auto c = std::make_unique<Codecs>();
    CodecOptions eo;
    eo.delimiter = o_.delimiter;
    eo.quote_aware = o_.quote_aware;
    c->encoder = make_codec(domain_, eo);
    CodecOptions vo;
    vo.delimiter = o_.delimiter;
    c->verifier = make_codec(domain_, vo);
    return c;
  }

  Frame frame_of(const Bytes& chunk, Codec& encoder, Codec& verifier) const {
    bool trailing = false;
    std::vector<std::string> lines = split_lines(chunk, &trailing);
    ChunkResult enc = encoder.encode_lines(lines, trailing);
    std::vector<std::string>().swap(lines);
    Bytes body = pack(enc.streams, o_.preset, o_.backend).body;
    enc.streams = StreamSet();
    Frame f;
    f.verified = verifier.decode(unpack(body)) == chunk;
    // The raw frame keeps to the whole-file raw candidate's memory: a
    // chunk-sized dictionary would cost about 12 bytes per chunk byte.
    std::optional<Bytes> raw;
    if (chunk.size() <= kRawFrameOutright ||
        raw::estimate(raw::Source{"", chunk, chunk.size()}, o_.backend, o_.preset).low + 1 < body.size())
      raw = backend_compress(chunk, o_.backend, o_.preset, kRawXzMemCap);
    if (raw && raw->size() + 1 < body.size()) {
      f.raw = true;
      f.payload.reserve(raw->size() + 2);
      f.payload.push_back('\x01');
      f.payload.push_back(static_cast<char>(o_.backend));
      f.payload += *raw;
    } else {
      f.payload.reserve(body.size() + 1);
      f.payload.push_back('\x00');
      f.payload += body;
    }
    return f;
  }

  const std::string domain_;
  const StreamOptions o_;
  std::mutex m_;
  std::vector<std::unique_ptr<Codecs>> spare_;
  size_t in_flight_ = 0;
  std::atomic<bool> stopping_{false};
};

// Chunks encoded at once: no more than the encode workers
// (qz7/budget_pool.hpp), and as many as the memory a chunk takes while it
// is encoded allows within kStreamMemory.
size_t frame_threads() { return std::clamp<size_t>(kStreamMemory / kChunkWorkingMemory, 1, encode_workers()); }

CompressReport compress_stream_impl(const std::string& domain, StreamSource& src, const std::string& output_path,
                                    const StreamOptions& o, const std::string& name, uint64_t input_size) {
  if (!is_streamable(domain))
    throw ValueError("domain '" + domain + "' does not support streaming (use " + streamable_list() + ")");
  // The codecs are built once up front, so a missing component fails before
  // any output exists; the workers build their own.
  {
    CodecOptions eo;
    eo.delimiter = o.delimiter;
    eo.quote_aware = o.quote_aware;
    make_codec(domain, eo);
  }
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

  // Chunks are read and hashed in order here, encoded on the executor (at
  // most `threads` at once), and their frames written in order here: with
  // the chunk being read and the frame being written, at most two chunks
  // more than that are held at once, whatever the input's size.
  const size_t threads = frame_threads();
  std::deque<Task<Frame>> pending;
  auto write_next = [&] {
    Frame f = pending.front().get();
    pending.pop_front();
    Bytes len;
    encode_varint(f.payload.size(), len);
    out.write(len);
    out.write(f.payload);
    raw_frames += f.raw;
    verified = verified && f.verified;
    ++frames;
  };
  Progress progress("compressing " + name, input_size);
  {
    FrameWorkers workers(domain, o);
    LineChunker chunks(src, o.chunk_lines, kMaxChunkBytes);
    Bytes chunk;
    while (chunks.next(chunk)) {
      digest.update(chunk);
      in_bytes += chunk.size();
      pending.push_back(workers.submit(std::move(chunk)));
      chunk = Bytes();
      progress.set(in_bytes);
      while (pending.size() > threads || (!pending.empty() && pending.front().ready()))
        write_next();
    }
    while (!pending.empty()) write_next();
  }
  progress.finish();
  out.write(digest.digest() + INTEG_MAGIC);
  const uint64_t total = out.bytes_written();
  out.commit();

  CompressReport report;
  report.route = CompressReport::Route::line_stream;
  report.domain = domain;
  report.name = name;
  report.original_size = in_bytes;
  report.container_size = total;
  report.frames = frames;
  report.chunk_lines = o.chunk_lines;
  report.raw_frames = raw_frames;
  report.verified = verified;
  report.peak_chunks = threads + 2;
  report.seconds = clock.seconds();
  // The output is in place already: the report says not to trust it.
  if (!verified) throw ReportedRefusal("reconstruction mismatch", report.text() + "  !! REFUSING TO TRUST THIS OUTPUT\n");
  return report;
}

}  // namespace

CompressReport compress_stream(const std::string& domain, const std::string& input_path,
                               const std::string& output_path, const StreamOptions& o) {
  if (!is_streamable(domain))
    throw ValueError("domain '" + domain + "' does not support streaming (use " + streamable_list() + ")");
  FileSource src(input_path);
  std::string name = o.label && !o.label->empty() ? *o.label : basename_of(input_path);
  struct stat st {};
  const uint64_t size = ::stat(input_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
  return compress_stream_impl(domain, src, output_path, o, name, size);
}

CompressReport compress_stream(const std::string& domain, StreamSource& source, const std::string& output_path,
                               const StreamOptions& o) {
  std::string name = o.label && !o.label->empty() ? *o.label : "stream";
  return compress_stream_impl(domain, source, output_path, o, name, 0);
}

}  // namespace qz7
