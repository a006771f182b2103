// The Python that carries pyarrow (the data-frame targets) and DuckDB's
// engine (the attachment), found at run time: nothing of it is compiled in,
// so an installation runs wherever that Python lives.
#pragma once
#include <string>

namespace qz7::bridges {

struct PythonRuntime {
  std::string interpreter;    // the python3 that was asked
  std::string libpython;      // its shared library
  std::string home;           // sys.base_prefix
  std::string duckdb_module;  // the duckdb package's engine; empty when missing
};

// The setting that names the interpreter; without it, python3 on PATH.
inline constexpr const char* kPythonSetting = "QZ7_PYTHON";

// Asks the interpreter once. Throws BindingError naming the interpreter and
// the setting when it cannot be run or has no shared library.
const PythonRuntime& python_runtime();

// Loads the interpreter's library for the whole process (extension modules
// and the data-frame plug-ins resolve its symbols globally).
void load_python_library();

}  // namespace qz7::bridges
