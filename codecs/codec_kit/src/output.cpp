/*
 * Collects decoded bytes in a buffer that may not pass a fixed limit and, if a sink is set, passes
 * them on in pieces. Writing goes on at cur_ and must stop at end_, which set_end places at the
 * buffer's end, the piece boundary or the limit, whichever comes first. A step that moves the
 * buffer or changes what is held therefore has to set both again.
 */
#include "qz7/codec_kit.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <new>
#include <unordered_map>

#include "qz7/compression.hpp"
#include "qz7/errors.hpp"

namespace qz7::kit {

// Decoded output under its ceiling, handed on in pieces; metadata writing.

uint64_t output_cap(const StreamSet& streams) {
  uint64_t total = 0;
  for (const auto& [name, bytes] : streams) total += bytes.size();
  // Compared by division, so the product in the next line cannot overflow.
  if (total >= (kOutputCeiling - kOutputAllowance) / kOutputRatio) return kOutputCeiling;
  return std::min(kOutputCeiling, kOutputAllowance + kOutputRatio * total);
}

void Output::overflow() { throw ValueError("decoded output exceeds its declared size"); }

void Output::set_end() {
  const size_t h = held();
  size_t stop = data_.size();
  if (sink_ && piece_ < stop) stop = std::max(piece_, h);
  const uint64_t left = limit_ - size();
  if (stop - h > left) stop = h + size_t(left);
  end_ = data_.data() + stop;
}

void Output::grow(uint64_t bytes) {
  const size_t h = held();
  // Doubling keeps growth amortized; never more than the limit lets come.
  uint64_t want = std::max<uint64_t>(bytes, std::max<uint64_t>(uint64_t(data_.size()) * 2, 4096));
  // The limit caps the doubling but not bytes itself, which put_slow has already checked against
  // it.
  want = std::min<uint64_t>(want, std::max<uint64_t>(bytes, limit_ - handed_));
  if (want > data_.size()) data_.resize(size_t(want));
  cur_ = data_.data() + h;
  set_end();
}

void Output::reserve_limit() {
  const size_t h = held();
  // Takes the room but leaves the size alone; resizes in grow then stay in this block and copy
  // nothing.
  data_.reserve(limit_ - handed_);
  cur_ = data_.data() + h;
  set_end();
}

void Output::put_slow(BytesView b) {
  const size_t n = b.size();
  if (n > limit_ - size()) overflow();
  // Only with nothing held, or these bytes would overtake earlier ones.
  if (sink_ && held() == 0 && n >= piece_) {
    pass_on(b);  // a whole piece already (a decoder's own batch): no copy
    set_end();
    return;
  }
  if (n > data_.size() - held()) grow(uint64_t(held()) + n);
  if (n) std::memcpy(cur_, b.data(), n);
  cur_ += n;
  if (sink_ && held() >= piece_)
    hand_over();
  else
    set_end();
}

void Output::adopt(Bytes&& b) {
  // The buffer is taken over only as the whole output so far; otherwise its bytes are copied in by
  // put.
  if (sink_ || held() != 0 || b.size() > limit_ - size()) {
    put(BytesView(b));
    return;
  }
  data_ = std::move(b);
  cur_ = data_.data() + data_.size();
  set_end();
}

void Output::hand_over() {
  if (!sink_ || held() == 0) return;
  pass_on(BytesView(data_.data(), held()));
  cur_ = data_.data();
  set_end();
}

void Output::pass_on(BytesView b) {
  (*sink_)(b);
  handed_ += b.size();
}

Bytes Output::take() {
  data_.resize(held());
  Bytes whole = std::move(data_);
  data_.clear();
  cur_ = end_ = data_.data();
  return whole;
}

void MetaWriter::bytes(BytesView b) {
  encode_varint(b.size(), out_);
  out_.append(b);
}

BytesView read_bytes(Reader& r) { return r.take(r.varint()); }

}  // namespace qz7::kit
