// Byte strings are std::string: cheap to slice through string_view and to
// hand to every compression library.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qz7 {
using Bytes = std::string;
using BytesView = std::string_view;

// What fill(buffer, cap) wrote (it returns the length) into a scratch
// buffer of a worst-case cap, as a string of just that length: the scratch
// is neither zero-filled (its unused pages are never touched) nor kept as
// the result's capacity.
template <class Fill>
Bytes written_within(size_t cap, Fill fill) {
  std::unique_ptr<char[]> buf(new char[cap]);
  const size_t n = fill(buf.get(), cap);
  return Bytes(buf.get(), n);
}
}  // namespace qz7
