// The typed column encodings of queryable tables (integer streams, scaled
// decimals, dates as offsets, dictionaries, references to earlier columns,
// plain text) for codecs that keep columns of text cells of their own.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qz7/bytes.hpp"

namespace qz7 {

// One instance serves one encode or one decode: columns go through it in
// order, so a column may be written as a reference to an earlier one of the
// same length. An encoder refers to the columns it is given (encode and
// remember), the vectors and their texts, where it could copy them, and so
// does a decoder to the columns it is asked to remember: both must outlive
// it.
class TypedTextColumns {
 public:
  enum class Role { Encode, Decode };
  explicit TypedTextColumns(Role role);
  ~TypedTextColumns();
  TypedTextColumns(const TypedTextColumns&) = delete;
  TypedTextColumns& operator=(const TypedTextColumns&) = delete;

  // The next column in the smallest exact encoding: a varint cell count,
  // then the typed block (before any back-end).
  Bytes encode(const std::vector<std::string_view>& cells);
  Bytes encode(std::vector<std::string_view>&& cells) = delete;
  // A column written in some other way takes its place in the order, so
  // later columns may still refer to it.
  void remember(const std::vector<std::string_view>& cells);
  void remember(std::vector<std::string_view>&& cells) = delete;
  // The next column's cells appended to arena back to back, where each
  // ends appended to ends. QZ7Error when the bytes are malformed or hold
  // more than max_cells cells.
  void decode(std::string_view block, uint64_t max_cells, std::string& arena, std::vector<uint64_t>& ends);

  static constexpr size_t kNearest = 4;  // earlier columns an encode may refer to

 private:
  void keep(const std::vector<std::string_view>& cells);
  void copy_waiting(size_t k);
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace qz7
