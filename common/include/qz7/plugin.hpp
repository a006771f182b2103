// Plug-ins at heavy outside libraries: shared objects opened with dlopen from
// the program's own installation directory, never from the current directory
// or the library search path.
#pragma once
#include <cstdint>
#include <string>

namespace qz7 {

// Directory that holds the running program and its plug-ins (from dladdr of
// this code: the program's own file when linked into it, the plug-in's when
// a plug-in carries it).
std::string install_dir();

// Opens lib<name>.so from install_dir() (kept open for the process) and
// returns the address of symbol. Throws BindingError with dlerror() as the
// reason when either step fails.
void* load_plugin_symbol(const std::string& name, const std::string& symbol);

// The same for a versioned export: also reads <symbol>_abi from the library
// and fails with BindingError when it is missing or differs from abi.
void* load_plugin_export(const std::string& name, const std::string& symbol, uint32_t abi);

}  // namespace qz7
