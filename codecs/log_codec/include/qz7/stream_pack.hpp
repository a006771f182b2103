// Back-end of the log and vcf codecs: the codec's own sub-streams packed into
// one stored stream, each compressed by whichever method is smallest on it.
// Layout of one entry: varint raw length, method byte, varint payload
// length, payload. Methods: 0 stored, 1 LZMA2 (raw, one parameter byte
// lc | lp << 3 | pb << 5 and one dictionary-size byte before the data),
// 2 zstd, 3 bzip2, 4 brotli, 5 the text model (text_model.hpp). A priming
// text (fixed per codec and stream kind, never stored) is the LZMA2 preset
// dictionary.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "qz7/bytes.hpp"
#include "qz7/codec_kit.hpp"
#include "qz7/errors.hpp"
#include "qz7/side_job.hpp"
#include "qz7/varint.hpp"

namespace qz7::spack {

struct Options {
  std::string_view prime;  // LZMA2 preset dictionary; empty for none
  bool brotli = true;      // false: LZMA2 and bzip2 only (a size estimate)
  // Without brotli's slow pass, whose time on short streams exceeds that
  // of the general compressors at their best: LZMA2 in its normal mode
  // (rather than the fast one, which brotli otherwise outdoes), and bzip2.
  bool quick = false;
  // false: bzip2 is not tried (it decodes several times slower than the
  // others, for callers whose restore time matters more than its gain).
  bool bzip2 = true;
  // Set by another thread: the result is no longer wanted, and put() may
  // stop early, storing the data as it is.
  const std::atomic<bool>* stop = nullptr;
  // The LZMA2 encoder's tables stay within this many bytes (0: no bound):
  // a long stream is then coded with a shorter dictionary.
  uint64_t memory = 0;
  // The text model is tried too (streams up to kModelMax): it decodes
  // several times slower than the others, for callers whose inputs are
  // short enough that its gain outweighs that.
  bool model = false;
};
constexpr size_t kModelMax = 1u << 20;

// Appends the entry of data to out; returns the method kept (0 stored).
uint8_t put(Bytes& out, BytesView data, const Options& opt = {});
// The codec's "pack" stream is stored as it is, without the container
// back-end's check: seal prepends the CRC-32 of the pack (4 bytes, little
// endian); open verifies it and returns the pack, ValueError on a mismatch.
Bytes seal(BytesView pack);
BytesView open(BytesView sealed);

// bzip2 with its block size fitted to the data.
Bytes bz2_small(BytesView data);
// One zstd frame with its parameters sized to the data (prime: a raw
// dictionary, for estimates only).
Bytes zstd_small(BytesView data, int level, std::string_view prime = {});
// The same within memory bytes of encoder tables (0: no bound): a long
// stream is then coded with a shorter window.
Bytes zstd_within(BytesView data, int level, uint64_t memory, std::string_view prime = {});
// A fast estimate of a stream's packed size, for choosing between layouts
// before packing any of them in earnest; prime as for the real packing.
size_t quick_size(BytesView data, std::string_view prime = {});
// Reads one entry; the raw length must not exceed cap.
Bytes get(Reader& r, uint64_t cap, std::string_view prime = {});

// A codec's ordered sub-streams as one pack: a mode byte, then for mode 0
// one entry per sub-stream (the priming text applies to the first), for
// mode 1 a single entry holding every sub-stream as varint length + bytes
// (primed as a whole), for mode 2 the digit-heavy sub-streams in one entry
// of the numeric model (qz7/numtext.hpp) and the others as a mode 0 or 1
// pack. The encoder uses mode 1 when the sub-streams are short in total,
// where the per-entry cost weighs.
class Packer {
 public:
  void add(BytesView b) { parts_.emplace_back(b); }
  void add(Bytes&& b) { parts_.push_back(std::move(b)); }
  // Entries without bzip2 (Options::bzip2).
  void without_bzip2() { bzip2_ = false; }
  // Entries may take the text model (Options::model).
  void with_model() { model_ = true; }
  // combine_max: the largest total packed as one entry (0: 32 KiB).
  // quick: as Options::quick, for every entry. memory: what the encoders
  // packing long sub-streams side by side may hold together (0: a few
  // times the sub-streams' size, at least 48 MiB).
  Bytes finish(std::string_view prime = {}, size_t combine_max = 0, bool quick = false, uint64_t memory = 0) const;
  // quick_size of the sub-streams together.
  size_t quick_size(std::string_view prime = {}) const;

 private:
  std::vector<Bytes> parts_;
  bool bzip2_ = true;
  bool model_ = false;
};

// Reads what Packer wrote, sub-stream by sub-stream; total bounds the
// single entry of mode 1, cap each sub-stream. The long entries decode on
// other threads from the start; next() waits only for the one it returns,
// so a caller can work on the early sub-streams meanwhile. pack must
// outlive the Unpacker.
class Unpacker {
 public:
  Unpacker(BytesView pack, uint64_t total, std::string_view prime = {});
  ~Unpacker();
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;
  Bytes next(uint64_t cap);
  // True when every sub-stream was read and nothing trails.
  bool done() const;

 private:
  Reader r_;
  std::string_view prime_;
  bool combined_ = false;
  // Mode 2: which sub-streams the numeric model holds, and those decoded.
  bool mixed_ = false;
  std::vector<bool> is_num_;
  std::vector<Bytes> nums_;
  std::vector<Bytes> eager_;  // mode 0: every entry, decoded at once
  size_t eager_at_ = 0;
  size_t index_ = 0, num_at_ = 0;
  void check_nums() const;
  // The general entries (mode 0 or 1), from r_ to its end.
  void decode_plain(uint64_t total);
  Bytes all_;
  size_t at_ = 0;
  // Entries still decoding (by entry; null once finished or when decoded
  // in turn), and the numeric entry. Last: they write into the members
  // above, so they end first.
  std::vector<std::unique_ptr<kit::SideJob>> jobs_;
  std::unique_ptr<kit::SideJob> nums_job_;
};

// The first `end` in [p, stop), or null. Column values are mostly a few
// bytes long: those are looked at in turn, which costs less than a call.
inline const char* find_end(const char* p, const char* stop, char end) {
  for (int k = 0; k < 8; ++k, ++p) {
    if (p == stop) return nullptr;
    if (*p == end) return p;
  }
  return static_cast<const char*>(std::memchr(p, end, static_cast<size_t>(stop - p)));
}

// Reads the pieces of an unpacked column stream, each ended by `end`; a
// stream that runs out fails instead of giving an empty piece.
class Pieces {
 public:
  explicit Pieces(const Bytes& b) : b_(b) {}
  std::string_view next(char end = '\n') {
    const char* const at = b_.data() + p_;
    const char* const e = find_end(at, b_.data() + b_.size(), end);
    if (!e) throw ValueError("column stream used up");
    const size_t len = static_cast<size_t>(e - at);
    p_ += len + 1;
    return {at, len};
  }
  bool done() const { return p_ >= b_.size(); }

 private:
  const Bytes& b_;
  size_t p_ = 0;
};

// Text built piece by piece (a decoder's lines before they go out): its
// appends are inline, unlike std::string's, as they run once per value.
class TextBuf {
 public:
  explicit TextBuf(size_t reserve) { grow_to(std::max<size_t>(reserve, 256)); }
  void put(const char* p, size_t n) {
    if (n > cap_ - size_) grow_to(size_ + n);
    kit::copy_short(buf_.get() + size_, p, n);
    size_ += n;
  }
  void put(std::string_view v) { put(v.data(), v.size()); }
  void put(char c) {
    if (size_ == cap_) grow_to(size_ + 1);
    buf_[size_++] = c;
  }
  size_t size() const { return size_; }
  BytesView view() const { return {buf_.get(), size_}; }
  void clear() { size_ = 0; }

 private:
  void grow_to(size_t need);  // at least doubles
  std::unique_ptr<char[]> buf_;
  size_t size_ = 0, cap_ = 0;
};

}  // namespace qz7::spack
