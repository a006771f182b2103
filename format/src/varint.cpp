/*
 * Turns integers and word lists into bytes and back. The free decoding functions take a position
 * and return the one after what they read, while Reader keeps that position itself. Counts and
 * lengths taken from the input are compared with the bytes left before they size an allocation or
 * a slice.
 */
#include "qz7/varint.hpp"

#include "qz7/errors.hpp"

namespace qz7 {

void encode_varint(uint64_t n, Bytes& out) {
  // Seven bits a byte, lowest first, the top bit set on all but the last: 300 becomes 0xAC 0x02.
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

Bytes encode_varint(uint64_t n) {
  Bytes out;
  encode_varint(n, out);
  return out;
}

std::pair<uint64_t, size_t> decode_varint(BytesView buf, size_t pos) {
  uint64_t value = 0;
  for (int i = 0; i < kMaxVarintBytes; ++i) {
    if (pos >= buf.size()) throw IndexError("truncated varint");
    uint8_t b = static_cast<uint8_t>(buf[pos++]);
    uint64_t part = b & 0x7F;
    // Nine bytes carry 63 bits, so the tenth may add only bit 63; more would be shifted out
    // unnoticed.
    if (i == 9 && part > 1) throw ValueError("varint overflows 64 bits");
    value |= part << (7 * i);
    if (!(b & 0x80)) return {value, pos};
  }
  throw ValueError("varint longer than 10 bytes");
}

// Zigzag keeps small negatives short: -1 becomes 1 and 1 becomes 2, one byte each.
void encode_signed_varint(int64_t n, Bytes& out) { encode_varint(zigzag(n), out); }

Bytes encode_signed_varint(int64_t n) { return encode_varint(zigzag(n)); }

std::pair<int64_t, size_t> decode_signed_varint(BytesView buf, size_t pos) {
  auto [u, next] = decode_varint(buf, pos);
  return {unzigzag(u), next};
}

// A word must not contain 0x00, because the reader ends an entry at the first one.
Bytes encode_vocab(const std::vector<std::string>& words) {
  // Sized once: a vocabulary may hold a whole document's template.
  size_t total = 10;
  for (const auto& w : words) total += w.size() + 1;
  Bytes out;
  out.reserve(total);
  encode_varint(words.size(), out);
  for (const auto& w : words) {
    out += w;
    out.push_back('\0');
  }
  return out;
}

std::pair<std::vector<std::string_view>, size_t> decode_vocab_views(BytesView buf, size_t pos) {
  auto [n, p] = decode_varint(buf, pos);
  // An entry takes at least its 0x00, so this bound holds for valid input and is checked before
  // reserve allocates.
  if (n > buf.size() - p) throw ValueError("vocabulary count exceeds input size");
  std::vector<std::string_view> words;
  words.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    const size_t end = buf.find('\0', p);
    if (end == BytesView::npos) throw ValueError("unterminated vocabulary entry");
    words.push_back(buf.substr(p, end - p));
    p = end + 1;
  }
  return {std::move(words), p};
}

std::pair<std::vector<std::string>, size_t> decode_vocab(BytesView buf, size_t pos) {
  auto [views, end] = decode_vocab_views(buf, pos);
  return {std::vector<std::string>(views.begin(), views.end()), end};
}

uint64_t Reader::varint() {
  auto [v, next] = decode_varint(buf_, pos_);
  pos_ = next;
  return v;
}

int64_t Reader::signed_varint() { return unzigzag(varint()); }

uint64_t Reader::count(size_t min_bytes_each) {
  uint64_t n = varint();
  // Zero would divide by zero below. Dividing also avoids the overflow of multiplying: 10 bytes
  // left at 4 each allow a count of 2.
  if (min_bytes_each == 0) min_bytes_each = 1;
  if (n > remaining() / min_bytes_each) throw ValueError("count exceeds input size");
  return n;
}

uint8_t Reader::byte() {
  if (pos_ >= buf_.size()) throw IndexError("unexpected end of input");
  return static_cast<uint8_t>(buf_[pos_++]);
}

BytesView Reader::take(uint64_t n) {
  if (n > remaining()) throw ValueError("length exceeds input size");
  BytesView v = buf_.substr(pos_, n);
  pos_ += n;
  return v;
}

}  // namespace qz7
