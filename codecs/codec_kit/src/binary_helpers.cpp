/*
 * Rearranges fixed-width binary records so that like bytes or small differences lie together, and
 * codes ascending tables of integers. The two plane functions undo each other, as do the two delta
 * functions, but only when given the same width and byte order; the output records neither, so the
 * caller has to keep them. Words of the delta pair pass through load_word and store_word as
 * uint64_t, so their arithmetic wraps rather than overflows.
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

// Byte planes and word differences for fixed-width records.

Bytes shuffle_planes(BytesView data, size_t width) {
  if (width == 0 || data.size() % width) throw ValueError("data is not a whole number of records");
  const size_t n = data.size() / width;
  Bytes out(data.size(), '\0');
  // Byte b of record r goes to b * n + r: at width 2, "aAbB" becomes "abAB".
  for (size_t r = 0; r < n; ++r)
    for (size_t b = 0; b < width; ++b) out[b * n + r] = data[r * width + b];
  return out;
}

Bytes unshuffle_planes(BytesView data, size_t width) {
  if (width == 0 || data.size() % width) throw ValueError("data is not a whole number of records");
  const size_t n = data.size() / width;
  Bytes out(data.size(), '\0');
  for (size_t r = 0; r < n; ++r)
    for (size_t b = 0; b < width; ++b) out[r * width + b] = data[b * n + r];
  return out;
}

namespace {
uint64_t load_word(const char* p, size_t width, bool big) {
  uint64_t v = 0;
  for (size_t b = 0; b < width; ++b) {
    uint64_t byte = static_cast<uint8_t>(p[big ? b : width - 1 - b]);
    v = (v << 8) | byte;
  }
  return v;
}
void store_word(char* p, size_t width, bool big, uint64_t v) {
  for (size_t b = 0; b < width; ++b) {
    p[big ? width - 1 - b : b] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
}
void check_words(const Bytes& data, size_t width) {
  if ((width != 2 && width != 4 && width != 8) || data.size() % width)
    throw ValueError("bad word width for differences");
}
}  // namespace

void delta_encode(Bytes& data, size_t width, bool big_endian) {
  check_words(data, width);
  uint64_t prev = 0;
  for (size_t i = 0; i < data.size(); i += width) {
    uint64_t v = load_word(&data[i], width, big_endian);
    // store_word keeps the low width bytes only, so differences wrap at the word size: at width 2,
    // 1 after 65535 is stored as 2, and decoding gets 65537, whose low two bytes are 1 again.
    store_word(&data[i], width, big_endian, v - prev);
    prev = v;
  }
}

void delta_decode(Bytes& data, size_t width, bool big_endian) {
  check_words(data, width);
  uint64_t prev = 0;
  for (size_t i = 0; i < data.size(); i += width) {
    prev += load_word(&data[i], width, big_endian);
    store_word(&data[i], width, big_endian, prev);
  }
}

// The table must be non-empty and strictly ascending, as each gap is stored less one: {3, 4, 9}
// gives the count 3, then 3 in zigzag form, then 0 and 4.
void put_value_table(const std::vector<int64_t>& table, Bytes& out) {
  encode_varint(table.size(), out);
  encode_varint(zigzag(table[0]), out);
  for (size_t i = 1; i < table.size(); ++i) encode_varint(uint64_t(table[i]) - uint64_t(table[i - 1]) - 1, out);
}

std::vector<int64_t> read_value_table(Reader& r, uint64_t max_size, int64_t lo, int64_t hi) {
  const uint64_t size = r.count();
  if (size < 2 || size > max_size) throw ValueError("bad value table");
  std::vector<int64_t> t(size);
  t[0] = unzigzag(r.varint());
  if (t[0] < lo || t[0] > hi) throw ValueError("bad value table");
  for (uint64_t i = 1; i < size; ++i) {
    // Unsigned: the distance to hi may not fit a signed word.
    const uint64_t step = r.varint();
    // The step is the gap less one, so a step equal to the distance would already land on hi + 1.
    if (step >= uint64_t(hi) - uint64_t(t[i - 1])) throw ValueError("bad value table");
    t[i] = int64_t(uint64_t(t[i - 1]) + step + 1);
  }
  return t;
}

}  // namespace qz7::kit
