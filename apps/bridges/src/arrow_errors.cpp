/*
 * Maps a failed Arrow status to one thrown exception, its type picked by status code and its text
 * taken from Arrow's message and detail.
 */
#include "qz7/bridges/arrow_errors.hpp"

#include <string>

namespace qz7::bridges {

void raise_status(const arrow::Status& status) {
  std::string msg = status.message();
  // Arrow puts the errno text in the detail, so without this step the search for "[errno 2]"
  // (ENOENT) below could miss an absent file.
  if (status.detail()) msg += ". Detail: " + status.detail()->ToString();
  switch (status.code()) {
    case arrow::StatusCode::IOError:
      if (msg.find("[errno 2]") != std::string::npos) throw FileNotFoundError(msg);
      throw OSError(msg);
    case arrow::StatusCode::KeyError: throw KeyError(msg);
    case arrow::StatusCode::IndexError: throw IndexError(msg);
    case arrow::StatusCode::TypeError: throw ArrowError("ArrowTypeError", msg);
    case arrow::StatusCode::NotImplemented: throw ArrowError("ArrowNotImplementedError", msg);
    case arrow::StatusCode::CapacityError: throw ArrowError("ArrowCapacityError", msg);
    case arrow::StatusCode::OutOfMemory: throw ArrowError("ArrowMemoryError", msg);
    case arrow::StatusCode::Invalid: throw ArrowError("ArrowInvalid", msg);
    // ToString prefixes the code's name, which the shared kind here would otherwise lose.
    default: throw ArrowError("ArrowException", status.ToString());
  }
}

}  // namespace qz7::bridges
