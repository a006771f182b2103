// Byte strings are std::string: cheap to slice through string_view and to
// hand to every compression library.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qz7 {
using Bytes = std::string;
using BytesView = std::string_view;
}  // namespace qz7
