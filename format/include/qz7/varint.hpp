// Unsigned LEB128 varints (at most 10 bytes), zigzag signed varints and the
// vocabulary layout shared by every codec of the system.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qz7/bytes.hpp"

namespace qz7 {

constexpr int kMaxVarintBytes = 10;

// Appends the LEB128 form of n to out.
void encode_varint(uint64_t n, Bytes& out);
Bytes encode_varint(uint64_t n);

// Reads one varint at pos. Returns (value, position after it).
// A varint cut off by the end of buf fails with IndexError; one longer than
// 10 bytes or overflowing 64 bits fails with ValueError.
std::pair<uint64_t, size_t> decode_varint(BytesView buf, size_t pos);

// Zigzag then LEB128.
// Inline: codecs call these once per value.
inline uint64_t zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
inline int64_t unzigzag(uint64_t u) { return static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1)); }
void encode_signed_varint(int64_t n, Bytes& out);
Bytes encode_signed_varint(int64_t n);
std::pair<int64_t, size_t> decode_signed_varint(BytesView buf, size_t pos);

// A varint count, then each entry's bytes followed by 0x00.
Bytes encode_vocab(const std::vector<std::string>& words);
// Reads a vocabulary written by encode_vocab; the count is bounded by the
// bytes that remain, and an entry without its 0x00 fails with ValueError.
std::pair<std::vector<std::string>, size_t> decode_vocab(BytesView buf, size_t pos);
// The same entries as views of buf (which must outlive them).
std::pair<std::vector<std::string_view>, size_t> decode_vocab_views(BytesView buf, size_t pos);

// Cursor over a buffer that reads varints and byte runs with bounds checks.
class Reader {
 public:
  explicit Reader(BytesView buf, size_t pos = 0) : buf_(buf), pos_(pos) {}
  uint64_t varint();
  int64_t signed_varint();
  // A count that must not exceed what the rest of the buffer could hold
  // (at least min_bytes_each bytes per item).
  uint64_t count(size_t min_bytes_each = 1);
  uint8_t byte();
  BytesView take(uint64_t n);
  size_t pos() const { return pos_; }
  size_t remaining() const { return buf_.size() - pos_; }
  bool done() const { return pos_ >= buf_.size(); }

 private:
  BytesView buf_;
  size_t pos_;
};

}  // namespace qz7
