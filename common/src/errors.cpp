/*
 * Translates between error names, exceptions and ErrorKind values. One function looks a name up in
 * a table; the other two classify a caught exception, as an enum value or as text. Those two test
 * the same types in the same order, so a change to one belongs in the other as well.
 */
#include "qz7/errors.hpp"

#include <new>
#include <utility>

namespace qz7 {

ErrorKind error_kind(std::string_view name) noexcept {
  static constexpr std::pair<std::string_view, ErrorKind> kNames[] = {
      {"ValueError", ErrorKind::ValueError},     {"QZ7Error", ErrorKind::QZ7Error},
      {"UnicodeDecodeError", ErrorKind::UnicodeDecodeError},
      {"KeyError", ErrorKind::KeyError},         {"IndexError", ErrorKind::IndexError},
      {"OSError", ErrorKind::OSError},           {"FileNotFoundError", ErrorKind::FileNotFoundError},
      {"EOFError", ErrorKind::EOFError},         {"MemoryError", ErrorKind::MemoryError},
      {"LZMAError", ErrorKind::LZMAError},       {"ZstdError", ErrorKind::ZstdError},
      {"GateRefusal", ErrorKind::GateRefusal},   {"NotQueryable", ErrorKind::NotQueryable},
      {"ImportError", ErrorKind::ImportError},
  };
  for (const auto& [n, k] : kNames)
    if (n == name) return k;
  // Names match exactly, case included. "RuntimeError", the fallback text of kind_of, is not in
  // the table and so gives Other, the same answer error_kind_of has for such an exception.
  return ErrorKind::Other;
}

ErrorKind error_kind_of(const std::exception& e) noexcept {
  if (auto* f = dynamic_cast<const Failure*>(&e)) return f->kind_id();
  // The casts match derived types too: std::bad_array_new_length counts as MemoryError. A plain
  // std::logic_error matches none of them and ends as Other.
  if (dynamic_cast<const std::bad_alloc*>(&e)) return ErrorKind::MemoryError;
  if (dynamic_cast<const std::out_of_range*>(&e)) return ErrorKind::IndexError;
  if (dynamic_cast<const std::invalid_argument*>(&e)) return ErrorKind::ValueError;
  return ErrorKind::Other;
}

std::string kind_of(const std::exception& e) {
  if (auto* f = dynamic_cast<const Failure*>(&e)) return f->kind();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  return "RuntimeError";
}

}  // namespace qz7
