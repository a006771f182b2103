// Arrow results turned into the system's failures, so that callers see one
// exception hierarchy: a missing file is FileNotFoundError, other I/O
// errors OSError, invalid data "ArrowInvalid" (a ValueError), and so on with
// Arrow's own error names as kinds.
#pragma once
#include <arrow/result.h>
#include <arrow/status.h>

#include "qz7/errors.hpp"

namespace qz7::bridges {

// An Arrow failure whose kind is Arrow's error name (ArrowInvalid,
// ArrowTypeError, ArrowNotImplementedError, ...); a kind of value error.
class ArrowError : public ValueError {
 public:
  ArrowError(std::string kind, const std::string& message) : ValueError(std::move(kind), message) {}
};

[[noreturn]] void raise_status(const arrow::Status& status);

inline void check(const arrow::Status& status) {
  if (!status.ok()) raise_status(status);
}

template <typename T>
T unwrap(arrow::Result<T> result) {
  if (!result.ok()) raise_status(result.status());
  return std::move(result).ValueOrDie();
}

}  // namespace qz7::bridges
