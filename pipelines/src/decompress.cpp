// Restores any container. Outputs are written beside the target and moved
// into place only after the integrity trailer matched. Raw and streaming
// containers are read from the file piece by piece and decoded to the output
// in bounded memory; other codecs decode whole, as their formats require.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "qz7/core.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "qz7/plugin_api.hpp"
#include "qz7/progress.hpp"
#include "qz7/bundle.hpp"
#include "qz7/varint.hpp"

namespace qz7 {

size_t bundle_extract(const std::string& input_path, const std::string& output_path) {
  return bundle::extract(input_path, output_path).size();
}

namespace {

const char kMismatch[] =
    "INTEGRITY CHECK FAILED -- decoded bytes do not match the embedded SHA-256 (corrupt file or tampered "
    "output); output discarded";

// The bytes of a container body: a file read by ranges, or memory.
class Body {
 public:
  virtual ~Body() = default;
  virtual uint64_t size() const = 0;
  // Up to n bytes at off (fewer only at the end).
  virtual Bytes read(uint64_t off, uint64_t n) const = 0;
};

class MemBody : public Body {
 public:
  explicit MemBody(BytesView b) : b_(b) {}
  uint64_t size() const override { return b_.size(); }
  Bytes read(uint64_t off, uint64_t n) const override {
    if (off >= b_.size()) return {};
    return Bytes(b_.substr(off, n));
  }

 private:
  BytesView b_;
};

class FileBody : public Body {
 public:
  FileBody(int fd, uint64_t size, std::string path) : fd_(fd), size_(size), path_(std::move(path)) {}
  uint64_t size() const override { return size_; }
  Bytes read(uint64_t off, uint64_t n) const override {
    if (off >= size_) return {};
    n = std::min<uint64_t>(n, size_ - off);
    Bytes out(n, '\0');
    size_t done = 0;
    while (done < n) {
      ssize_t got = ::pread(fd_, out.data() + done, n - done, static_cast<off_t>(off + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw OSError(errno_message(errno, path_));
      if (got == 0) throw QZ7Error("container changed while it was read");
      done += static_cast<size_t>(got);
    }
    return out;
  }

 private:
  int fd_;
  uint64_t size_;
  std::string path_;
};

// Hashes and writes decoded pieces on a second thread, so the decoder goes
// on with the next piece meanwhile. The first piece is taken at once (a
// small output never starts the thread); later ones are copied into a few
// reused buffers, at most kDepth waiting; a piece over kCopyLimit is taken
// at once, after those before it, rather than held twice.
class PipedWriter {
 public:
  PipedWriter(Sha256& sha, AtomicOutput& out) : sha_(sha), out_(out) {}
  PipedWriter(const PipedWriter&) = delete;
  PipedWriter& operator=(const PipedWriter&) = delete;
  ~PipedWriter() { stop(); }

  void push(BytesView piece) {
    if (!started_ && !first_done_) {
      first_done_ = true;
      take(piece);
      return;
    }
    if (piece.size() > kCopyLimit) {
      drain();
      take(piece);
      return;
    }
    std::unique_lock<std::mutex> lock(m_);
    if (!started_) {
      started_ = true;
      thread_ = std::thread([this] { run(); });
    }
    room_.wait(lock, [&] { return queue_.size() < kDepth || error_; });
    if (error_) std::rethrow_exception(error_);
    Bytes buf;
    if (!spare_.empty()) {
      buf = std::move(spare_.back());
      spare_.pop_back();
    }
    buf.assign(piece.data(), piece.size());
    queue_.push_back(std::move(buf));
    ready_.notify_one();
  }

  // Everything pushed is hashed and written (or its failure raised).
  void finish() {
    drain();
    stop();
  }

 private:
  static constexpr size_t kDepth = 4;
  static constexpr size_t kCopyLimit = size_t(4) << 20;

  void take(BytesView piece) {
    sha_.update(piece);
    out_.write(piece);
  }

  void drain() {
    if (!started_) return;
    std::unique_lock<std::mutex> lock(m_);
    room_.wait(lock, [&] { return (queue_.empty() && !busy_) || error_; });
    if (error_) std::rethrow_exception(error_);
  }

  void stop() {
    if (!started_) return;
    {
      std::lock_guard<std::mutex> lock(m_);
      stopping_ = true;
    }
    ready_.notify_one();
    thread_.join();
    started_ = false;
  }

  void run() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      ready_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      if (stopping_ || error_) return;  // after finish the queue is empty; on a failure it is dropped
      Bytes buf = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      std::exception_ptr failed;
      try {
        take(buf);
      } catch (...) {
        failed = std::current_exception();
      }
      lock.lock();
      busy_ = false;
      if (failed) error_ = failed;
      spare_.push_back(std::move(buf));
      room_.notify_one();
      if (error_) return;
    }
  }

  Sha256& sha_;
  AtomicOutput& out_;
  bool first_done_ = false;
  bool started_ = false;
  std::mutex m_;
  std::condition_variable ready_, room_;
  std::deque<Bytes> queue_;
  std::vector<Bytes> spare_;
  bool busy_ = false;
  bool stopping_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

DecompressReport decode_stream_frames(const Body& body, const std::string& output_path,
                                      const std::optional<Bytes>& expected) {
  if (body.size() < 5) throw IndexError("index out of range");
  const Bytes head = body.read(0, 16);
  const int id = static_cast<uint8_t>(head[4]);
  auto domain = domain_of_id(id);
  if (!domain) throw QZ7Error("unknown codec id " + std::to_string(id));
  uint64_t pos = decode_varint(head, 5).second;
  CodecPtr decoder = make_codec(*domain);
  Sha256 digest;
  // Decoded bytes go to a temporary file beside the output, which replaces
  // the output only after the digest matched.
  AtomicOutput out(output_path);
  const uint64_t end = body.size();
  // Counted in container bytes read: the restored size is not known ahead.
  Progress progress("restoring " + basename_of(output_path) + ", container read", end);
  while (pos < end) {
    const Bytes len_bytes = body.read(pos, 10);
    auto [n, p] = decode_varint(len_bytes, 0);
    pos += p;
    if (n == 0 || n > end - pos) throw QZ7Error("frame length out of range");
    const Bytes payload = body.read(pos, n);
    pos += n;
    Bytes bytes;
    if (static_cast<uint8_t>(payload[0]) == 1) {
      if (payload.size() < 2) throw QZ7Error("truncated raw frame");
      bytes = backend_decompress(BytesView(payload).substr(2), backend_of_id(static_cast<uint8_t>(payload[1])));
    } else {
      bytes = decoder->decode(unpack(payload, 1));
    }
    digest.update(bytes);
    out.write(bytes);
    progress.set(pos);
  }
  progress.finish();
  Bytes actual = digest.digest();
  if (expected && actual != *expected)
    throw QZ7Error("INTEGRITY CHECK FAILED -- decoded stream does not match the embedded SHA-256; output discarded");
  out.commit();
  DecompressReport report;
  report.form = DecompressReport::Form::line_stream;
  report.domain = *domain;
  report.output_path = output_path;
  // A streaming container cut at a frame boundary still decodes; without its
  // trailer nothing proves it whole, and the report says so.
  report.integrity_checked = expected.has_value();
  return report;
}

DecompressReport decode_raw(const Body& body, const std::optional<Bytes>& digest, const std::string& output_path) {
  if (body.size() < 6) throw QZ7Error("truncated raw container");
  const Backend backend = backend_of_id(static_cast<uint8_t>(body.read(5, 1)[0]));
  uint64_t pos = 6;
  Sha256 sha;
  AtomicOutput out(output_path);
  Progress progress("restoring " + basename_of(output_path) + ", container read", body.size());
  const uint64_t total = backend_decompress_to(
      [&](char* buf, size_t room) -> size_t {
        Bytes piece = body.read(pos, room);
        pos += piece.size();
        progress.set(pos);
        std::memcpy(buf, piece.data(), piece.size());
        return piece.size();
      },
      [&](BytesView piece) {
        sha.update(piece);
        out.write(piece);
      },
      backend);
  progress.finish();
  if (digest && sha.digest() != *digest) throw QZ7Error(kMismatch);
  out.commit();
  DecompressReport report;
  report.form = DecompressReport::Form::raw;
  report.output_path = output_path;
  report.bytes = total;
  report.integrity_checked = digest.has_value();
  return report;
}

DecompressReport decompress_body(const Body& body, const std::optional<Bytes>& digest, const std::string& input_path,
                                 const std::string& output_path, const std::function<Bytes()>& whole_body) {
  if (body.size() < 5) throw QZ7Error("not an QZ-7 file (only " + std::to_string(body.size()) + " bytes)");
  const Bytes head = body.read(0, 5);
  const BytesView magic = BytesView(head).substr(0, 4);
  if (magic == MAGIC_STREAM) return decode_stream_frames(body, output_path, digest);
  if (magic != MAGIC) throw QZ7Error("not an QZ-7 file (bad magic " + byte_literal(magic) + ")");
  const int id = static_cast<uint8_t>(head[4]);
  if (id == BUNDLE_ID) {
    DecompressReport report;
    report.form = DecompressReport::Form::bundle;
    report.entries = bundle_extract(input_path, output_path);
    report.output_path = output_path;
    return report;
  }
  if (id == RAW_ID) return decode_raw(body, digest, output_path);
  auto domain = domain_of_id(id);
  if (!domain) throw QZ7Error("unknown codec id " + std::to_string(id));
  StreamSet streams = unpack(whole_body(), 5);
  // Codecs that restore part by part (the queryable ones, row group by row
  // group) never hold the whole output; the others hand it over at once.
  Sha256 sha;
  uint64_t total = 0;
  AtomicOutput out(output_path);
  {
    Progress progress("restoring " + basename_of(output_path), 0);
    PipedWriter writer(sha, out);
    make_codec(*domain)->decode_to(streams, [&](BytesView piece) {
      writer.push(piece);
      total += piece.size();
      progress.set(total);
    });
    writer.finish();
  }
  streams = StreamSet();
  if (digest && sha.digest() != *digest) throw QZ7Error(kMismatch);
  out.commit();
  DecompressReport report;
  report.domain = *domain;
  report.output_path = output_path;
  report.bytes = total;
  report.integrity_checked = digest.has_value();
  return report;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

DecompressReport decompress(const std::string& input_path, const std::string& output_path) {
  Fd f;
  struct stat st {};
  f.fd = ::open(input_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // A pipe or device: read it once, whole.
    Bytes file = read_file(input_path);
    const auto [body, digest] = split_integrity(file);
    MemBody mb(body);
    return decompress_body(mb, digest, input_path, output_path, [&mb] { return mb.read(0, mb.size()); });
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  FileBody whole_file(f.fd, size, input_path);
  std::optional<Bytes> digest;
  uint64_t body_len = size;
  if (size >= INTEG_LEN) {
    const Bytes tail = whole_file.read(size - INTEG_LEN, INTEG_LEN);
    auto [rest, d] = split_integrity(tail);
    if (d) {
      digest = d;
      body_len = size - INTEG_LEN;
    }
  }
  FileBody body(f.fd, body_len, input_path);
  return decompress_body(body, digest, input_path, output_path, [&] { return body.read(0, body_len); });
}

DecompressReport decompress_stream(BytesView blob, const std::string& output_path,
                                   const std::optional<Bytes>& expected) {
  return decode_stream_frames(MemBody(blob), output_path, expected);
}

}  // namespace qz7
