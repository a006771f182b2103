// Helpers the typed column blocks' source files share (integer streams,
// dates, encoders and decoders each live in their own file).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qz7/errors.hpp"
#include "table.hpp"
#include "typed.hpp"

namespace qz7::qtable::typed_detail {

const int64_t kPow10[19] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000,
                            10000000000LL, 100000000000LL, 1000000000000LL, 10000000000000LL,
                            100000000000000LL, 1000000000000000LL, 10000000000000000LL,
                            100000000000000000LL, 1000000000000000000LL};

[[noreturn]] inline void corrupt(const std::string& what) { throw QZ7Error("corrupt queryable container: " + what); }

// Hot-loop varint reader; same bytes as rd_varint.
inline uint64_t get_varint(std::string_view b, size_t& pos) {
  uint64_t v = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (pos >= b.size()) corrupt("varint cut off");
    const uint8_t c = static_cast<uint8_t>(b[pos++]);
    v |= uint64_t(c & 0x7f) << shift;
    if (!(c & 0x80)) return v;
  }
  corrupt("varint too long");
}
inline uint8_t get_u8(std::string_view b, size_t& pos) {
  if (pos >= b.size()) corrupt("cut off");
  return static_cast<uint8_t>(b[pos++]);
}

// Size a candidate would have after a back-end, estimated by a fast one.
size_t estimate(const Bytes& b);
void put_planes(const std::vector<uint64_t>& u, Bytes& out);
void get_planes(std::string_view b, size_t& pos, uint64_t n, std::vector<uint64_t>& u);

void format_date(uint8_t form, int64_t v, std::string& out);
bool parse_date(uint8_t form, std::string_view s, int64_t& v);

// Words [start, start + count) of a text split at single spaces; false
// when it has fewer.
bool word_run(std::string_view t, size_t start, size_t count, std::string_view& out);

constexpr size_t kMaxWord = 16;

}  // namespace qz7::qtable::typed_detail
