// One failure hierarchy for the whole system. A failure carries a kind name
// (the word printed in messages such as "corrupt backend stream (LZMAError)")
// and one line of text. Only the outermost layer turns failures into
// messages, exit statuses or HTTP replies.
#pragma once
#include <stdexcept>
#include <string>
#include <string_view>

namespace qz7 {

// The kinds that code tells apart; every other kind name is Other. Branch on
// these, never on the name, which is only for messages.
enum class ErrorKind {
  Other, ValueError, QZ7Error, UnicodeDecodeError, KeyError, IndexError, OSError, FileNotFoundError,
  EOFError, MemoryError, LZMAError, ZstdError, GateRefusal, NotQueryable, ImportError
};
ErrorKind error_kind(std::string_view name) noexcept;

class Failure : public std::runtime_error {
 public:
  Failure(std::string kind, const std::string& message)
      : std::runtime_error(message), kind_(std::move(kind)), id_(error_kind(kind_)) {}
  // The kind's name, as messages print it.
  const std::string& kind() const noexcept { return kind_; }
  ErrorKind kind_id() const noexcept { return id_; }
  std::string message() const { return what(); }

 private:
  std::string kind_;
  ErrorKind id_;
};

// A bad value: bad arguments, bad queries, malformed input.
class ValueError : public Failure {
 public:
  explicit ValueError(const std::string& m) : Failure("ValueError", m) {}
 protected:
  ValueError(std::string kind, const std::string& m) : Failure(std::move(kind), m) {}
};

// Malformed or untrusted container input, engine failures.
class QZ7Error : public ValueError {
 public:
  explicit QZ7Error(const std::string& m) : ValueError("QZ7Error", m) {}
};

// Text that is not valid in its encoding (a kind of value error).
class UnicodeDecodeError : public ValueError {
 public:
  explicit UnicodeDecodeError(const std::string& m) : ValueError("UnicodeDecodeError", m) {}
};

class KeyError : public Failure {
 public:
  explicit KeyError(const std::string& m) : Failure("KeyError", m) {}
};

class IndexError : public Failure {
 public:
  explicit IndexError(const std::string& m) : Failure("IndexError", m) {}
};

// Operating-system failures: files that cannot be opened, read or written.
class OSError : public Failure {
 public:
  explicit OSError(const std::string& m) : Failure("OSError", m) {}
 protected:
  OSError(std::string kind, const std::string& m) : Failure(std::move(kind), m) {}
};

class FileNotFoundError : public OSError {
 public:
  explicit FileNotFoundError(const std::string& m) : OSError("FileNotFoundError", m) {}
};

// The verification gate refused an output: exit status 2.
class GateRefusal : public Failure {
 public:
  explicit GateRefusal(const std::string& m) : Failure("GateRefusal", m) {}
  static constexpr int exit_status = 2;
};

// A file that the queryable readers cannot query.
class NotQueryable : public Failure {
 public:
  explicit NotQueryable(const std::string& m) : Failure("NotQueryable", m) {}
};

// A component that is loaded on first use could not be found or loaded.
class BindingError : public Failure {
 public:
  explicit BindingError(const std::string& m) : Failure("ImportError", m) {}
};

// A failure of some other kind whose name is given (e.g. "RuntimeError").
class RuntimeError : public Failure {
 public:
  explicit RuntimeError(const std::string& m) : Failure("RuntimeError", m) {}
};

// Kind name of any exception: the failure's kind, or a generic name.
std::string kind_of(const std::exception& e);
// The same as an ErrorKind.
ErrorKind error_kind_of(const std::exception& e) noexcept;

}  // namespace qz7
