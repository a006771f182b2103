// Line-chunk streaming compress and the streaming container reader. Memory
// holds a few chunks (writing: as many as are encoded at once, plus two) or
// one frame (reading) of decoded data.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "qz7/budget_pool.hpp"
#include "qz7/core.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "qz7/progress.hpp"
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
  for (const auto& d : STREAMABLE()) {  // std::set: alphabetical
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

// Encodes chunks on several threads, each with an encoder and a verifier of
// its own (one codec object never serves two threads). A chunk's frame
// depends on the chunk alone, so the container is the same whatever thread
// made which frame.
class FrameWorkers {
 public:
  FrameWorkers(const std::string& domain, const StreamOptions& o, size_t threads) : domain_(domain), o_(o) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  FrameWorkers(const FrameWorkers&) = delete;
  FrameWorkers& operator=(const FrameWorkers&) = delete;
  // Chunks not started yet are dropped (after a failure nobody waits for
  // them); those being encoded are finished.
  ~FrameWorkers() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stopping_ = true;
      queue_.clear();
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }

  std::future<Frame> submit(Bytes chunk) {
    Task task([this, chunk = std::move(chunk)](Codecs& c) {
      if (!c.encoder) {
        CodecOptions eo;
        eo.delimiter = o_.delimiter;
        eo.quote_aware = o_.quote_aware;
        c.encoder = make_codec(domain_, eo);
        CodecOptions vo;
        vo.delimiter = o_.delimiter;
        c.verifier = make_codec(domain_, vo);
      }
      return frame_of(chunk, *c.encoder, *c.verifier);
    });
    std::future<Frame> f = task.get_future();
    {
      std::lock_guard<std::mutex> lock(m_);
      queue_.push_back(std::move(task));
    }
    ready_.notify_one();
    return f;
  }

 private:
  // A worker's own codec objects, built by its first task.
  struct Codecs {
    CodecPtr encoder, verifier;
  };
  using Task = std::packaged_task<Frame(Codecs&)>;

  void run() {
    Codecs codecs;
    for (;;) {
      Task task;
      {
        std::unique_lock<std::mutex> lock(m_);
        ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task(codecs);  // a failure goes to the task's future
    }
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
  std::condition_variable ready_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Threads that encode chunks: the encode workers (qz7/budget_pool.hpp), as
// many as the memory a chunk takes while it is encoded allows within
// kStreamMemory.
size_t frame_threads() { return std::clamp<size_t>(kStreamMemory / kChunkWorkingMemory, 1, encode_workers()); }

uint64_t compress_stream_impl(const std::string& domain, StreamSource& src, const std::string& output_path,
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

  // Chunks are read and hashed in order here, encoded on the workers, and
  // their frames written in order here: at most two chunks more than there
  // are workers are held at once, whatever the input's size.
  const size_t threads = frame_threads();
  std::deque<std::future<Frame>> pending;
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
    FrameWorkers workers(domain, o, threads);
    LineChunker chunks(src, o.chunk_lines, kMaxChunkBytes);
    Bytes chunk;
    while (chunks.next(chunk)) {
      digest.update(chunk);
      in_bytes += chunk.size();
      pending.push_back(workers.submit(std::move(chunk)));
      chunk = Bytes();
      progress.set(in_bytes);
      while (pending.size() >= threads + 2 ||
             (!pending.empty() && pending.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready))
        write_next();
    }
    while (!pending.empty()) write_next();
  }
  progress.finish();
  out.write(digest.digest() + INTEG_MAGIC);
  const uint64_t total = out.bytes_written();
  out.commit();

  std::cout << "[" << domain << "/stream] " << name << "\n"
            << "  original : " << size14(in_bytes) << " bytes   (" << frames << " frames x "
            << with_commas(o.chunk_lines) << " lines, " << raw_frames << " raw-fallback)\n"
            << "  QZ-7     : " << size14(total) << " bytes  (" << percent_of(total, in_bytes) << ")\n"
            << "  LOSSLESS (byte-for-byte): " << (verified ? "True" : "False") << "   (" << clock.seconds()
            << "s, peak memory ~ " << threads + 2 << " chunks)" << std::endl;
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
  struct stat st {};
  const uint64_t size = ::stat(input_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
  return compress_stream_impl(domain, src, output_path, o, name, size);
}

uint64_t compress_stream(const std::string& domain, StreamSource& source, const std::string& output_path,
                         const StreamOptions& o) {
  std::string name = o.label && !o.label->empty() ? *o.label : "stream";
  return compress_stream_impl(domain, source, output_path, o, name, 0);
}

}  // namespace qz7
