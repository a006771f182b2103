/*
 * Finds a python3, asks it in a child process where its home, shared library and _duckdb module
 * are, and loads that library into this process. The answer is worked out once and kept for the
 * life of the process. Loading goes through the same lookup, so callers need no set-up call first.
 */
#include "qz7/bridges/python_runtime.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "qz7/errors.hpp"
#include "qz7/process.hpp"
#include "qz7/text.hpp"

namespace qz7::bridges {

namespace {

// A non-empty setting wins and is returned unchecked; otherwise the first PATH directory with an
// executable python3 does. An empty result means none was found.
std::string find_interpreter() {
  if (const char* set = std::getenv(kPythonSetting); set && *set) return set;
  const char* path = std::getenv("PATH");
  for (const std::string& dir : split(path ? path : "/usr/bin:/bin", ':')) {
    if (dir.empty()) continue;  // never the current directory
    const std::string candidate = dir + "/python3";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Prints one answer per line, with "-" for a missing one, so that ask can read them by position.
const char kAsk[] =
    "import sys, sysconfig, importlib.util\n"
    "print(sys.base_prefix)\n"
    "so = sysconfig.get_config_var('INSTSONAME') or ''\n"
    "shared = sysconfig.get_config_var('Py_ENABLE_SHARED')\n"
    "print(sysconfig.get_config_var('LIBDIR') + '/' + so if shared and so else '-')\n"
    "spec = importlib.util.find_spec('_duckdb')\n"
    "print(spec.origin if spec and spec.origin else '-')\n";

PythonRuntime ask() {
  const std::string hint = std::string(" (set ") + kPythonSetting + " to a python3 with pyarrow)";
  PythonRuntime r;
  r.interpreter = find_interpreter();
  if (r.interpreter.empty()) throw BindingError("no python3 found on PATH" + hint);
  ProcessOptions options;
  options.timeout_seconds = 60;
  const ProcessResult p = run_process(r.interpreter, {"-c", kAsk}, options);
  const std::vector<std::string> lines = split(p.out, '\n');
  if (p.status != 0 || lines.size() < 3)
    throw BindingError("cannot ask " + r.interpreter + " where Python lives: " + strip(p.err) + hint);
  r.home = lines[0];
  if (lines[1] == "-") throw BindingError(r.interpreter + " has no shared libpython" + hint);
  r.libpython = lines[1];
  if (lines[2] != "-") r.duckdb_module = lines[2];
  return r;
}

}  // namespace

const PythonRuntime& python_runtime() {
  static std::once_flag once;
  static PythonRuntime runtime;
  static std::string failure;
  // A BindingError is stored and thrown anew on each call, without starting Python again. Any
  // other exception leaves the flag unset, so the next call retries.
  std::call_once(once, [] {
    try {
      runtime = ask();
    } catch (const BindingError& e) {
      failure = e.what();
    }
  });
  if (!failure.empty()) throw BindingError(failure);
  return runtime;
}

void load_python_library() {
  const PythonRuntime& r = python_runtime();
  // RTLD_NOLOAD first picks up a copy already in the process and makes its symbols global; only if
  // there is none is the library loaded.
  if (!dlopen(r.libpython.c_str(), RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD) &&
      !dlopen(r.libpython.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
    const char* err = dlerror();
    throw BindingError("cannot load " + r.libpython + ": " + (err ? err : "unknown reason"));
  }
}

}  // namespace qz7::bridges
