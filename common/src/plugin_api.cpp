#include "qz7/plugin_api.hpp"

#include <cstring>
#include <exception>
#include <new>
#include <string_view>

#include "qz7/errors.hpp"

namespace qz7 {

namespace {

// Copies text into a fixed field, cut at a character boundary so that a cut
// message is still valid UTF-8, and NUL-terminates it.
void copy_cut(char* field, size_t room, std::string_view text) noexcept {
  size_t n = text.size();
  if (n >= room) {
    n = room - 1;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

std::string_view field_text(const char* field, size_t room) noexcept {
  return std::string_view(field, ::strnlen(field, room));
}

}  // namespace

void record_plugin_fault(PluginFault* fault) noexcept {
  // Nowhere to put the failure: stopping beats reporting success.
  if (!fault) std::terminate();
  fault->raised = 1;
  try {
    throw;
  } catch (const std::exception& e) {
    try {
      copy_cut(fault->kind, sizeof fault->kind, kind_of(e));
    } catch (...) {  // no memory for the name
      copy_cut(fault->kind, sizeof fault->kind, "MemoryError");
    }
    copy_cut(fault->message, sizeof fault->message, e.what());
  } catch (...) {
    copy_cut(fault->kind, sizeof fault->kind, kGenericFailureKind);
    copy_cut(fault->message, sizeof fault->message, "unknown failure");
  }
}

void raise_plugin_fault(const PluginFault& fault) {
  if (!fault.raised) return;
  std::string kind(field_text(fault.kind, sizeof fault.kind));
  const std::string message(field_text(fault.message, sizeof fault.message));
  if (kind.empty()) kind = kGenericFailureKind;
  switch (error_kind(kind)) {
    case ErrorKind::ValueError: throw ValueError(message);
    case ErrorKind::QZ7Error: throw QZ7Error(message);
    case ErrorKind::UnicodeDecodeError: throw UnicodeDecodeError(message);
    case ErrorKind::KeyError: throw KeyError(message);
    case ErrorKind::IndexError: throw IndexError(message);
    case ErrorKind::OSError: throw OSError(message);
    case ErrorKind::FileNotFoundError: throw FileNotFoundError(message);
    case ErrorKind::GateRefusal: throw GateRefusal(message);
    case ErrorKind::NotQueryable: throw NotQueryable(message);
    case ErrorKind::ImportError: throw BindingError(message);
    case ErrorKind::MemoryError:
      // An allocation that failed stays one for the caller's handlers.
      if (message == std::bad_alloc().what()) throw std::bad_alloc();
      throw Failure(kind, message);
    case ErrorKind::EOFError:
    case ErrorKind::LZMAError:
    case ErrorKind::ZstdError:
    case ErrorKind::Other:
      break;
  }
  if (kind == "RuntimeError") throw RuntimeError(message);
  throw Failure(kind, message);
}

}  // namespace qz7
