// Components loaded on demand: shared objects opened with dlopen from the
// program's own installation directory, never from the current directory or
// the library search path.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace qz7 {

// Directory that holds the running program's libraries (from dladdr of this
// library, so it is the same for the program and for in-process users).
std::string install_dir();

// Opens lib<name>.so from install_dir() (kept open for the process) and
// returns the address of symbol. Throws BindingError with dlerror() as the
// reason when either step fails.
void* load_plugin_symbol(const std::string& name, const std::string& symbol);

// The same for a versioned export: also reads <symbol>_abi from the library
// and fails with BindingError when it is missing or differs from abi.
void* load_plugin_export(const std::string& name, const std::string& symbol, uint32_t abi);

// A program linked as one executable holds some components itself: their
// exports are handed out from this table (built with the program, so no
// version check) and their libraries are never opened. The table must
// outlive every lookup; a later call replaces it.
struct BuiltinExport {
  const char* library;  // as load_plugin_export names it, without lib/.so
  const char* symbol;
  void* address;
};
void use_builtin_exports(const BuiltinExport* table, size_t count);

}  // namespace qz7
